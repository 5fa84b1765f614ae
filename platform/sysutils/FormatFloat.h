#pragma once

#include <QChar>
#include <QString>

// Formats a value by a display picture such as "#0.0#": "0" is a digit always
// shown, "#" a digit shown only when needed, "." the decimal separator. The
// value is rounded to the last place shown, halves away from zero.
//
// The digits after the separator set the decimals: as many as there are
// placeholders at most, and at least up to the last "0" ("#0.0#" gives one or
// two, "#0.#" none or one, "#0.00#" two or three). The "0"s of the integer part
// give its least number of digits. Text before the first placeholder and after
// the last one is copied as it stands ("#0.# MHz"). A picture without any
// placeholder shows the value in the general format. A value that rounds to
// zero shows without a sign; infinities and NaN show as "INF", "-INF", "NAN".
QString FormatFloat(const QString &picture, double value);
QString FormatFloat(const QString &picture, double value, QChar decimalSeparator);
