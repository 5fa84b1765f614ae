#pragma once

#include <QChar>
#include <QString>

// The decimal separator of the user's locale, "." when the locale gives none.
QChar DecimalSeparator();

enum TFloatFormat { ffGeneral };

// General-format text of a value: `precision` significant digits, scientific
// notation with at least `digits` exponent digits outside the fixed range.
QString FloatToStrF(double value, TFloatFormat format, int precision, int digits);
QString FloatToStrF(double value, TFloatFormat format, int precision, int digits, QChar decimalSeparator);
