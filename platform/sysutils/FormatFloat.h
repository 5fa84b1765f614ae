#pragma once

#include <QChar>
#include <QString>

// Formats a value by a display picture such as "#0.0#": "0" is a digit always
// shown, "#" a digit shown only when needed, "." the decimal separator. The
// value is rounded to the last place shown, halves away from zero.
QString FormatFloat(const QString &picture, double value);
QString FormatFloat(const QString &picture, double value, QChar decimalSeparator);
