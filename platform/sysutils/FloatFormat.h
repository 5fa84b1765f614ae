#pragma once

#include <QChar>
#include <QString>
#include <QtGlobal>

// The decimal separator of the user's locale, "." when the locale gives none.
QChar DecimalSeparator();

enum TFloatFormat { ffGeneral };

// General-format text of a value: `precision` significant digits (1..18), taken
// from RoundToDecimal18's digits with halves rounded up and trailing zeros dropped;
// fixed notation for a decimal exponent E (value = 0.d × 10^E) from -3 to
// `precision`, scientific otherwise with at least `digits` (0..4) exponent digits.
// Arguments outside those ranges are clamped to them. 0 and -0 give "0"; NaN gives
// "NAN", infinities "INF" and "-INF". The form without a separator uses
// DecimalSeparator() as it stands at the time of the call.
QString FloatToStrF(double value, TFloatFormat format, int precision, int digits);
QString FloatToStrF(
    double value, TFloatFormat format, int precision, int digits, QChar decimalSeparator);

// The magnitude of a finite value rounded to 18 significant decimal digits, to
// nearest from its exact binary value (an exact tie to the even digit):
// |value| ≈ Significand × 10^Exponent, Significand in [10^17, 10^18); zero gives
// 0 and 0. The general format rounds from these digits, not from the exact
// value: a double a hair below 0.125 × 10^k can read as 0.13 × 10^k.
struct TDecimal18
{
    quint64 Significand = 0;
    int Exponent = 0;
};
TDecimal18 RoundToDecimal18(double value);
