#include "FloatMath.h"

#include "Exceptions.h"

#include <cmath>
#include <limits>

long double CheckedDivide(long double dividend, long double divisor)
{
    if (std::isnan(dividend) || std::isnan(divisor))
        throw EInvalidOp();
    if (divisor == 0) {
        if (dividend == 0)
            throw EInvalidOp();
        throw EZeroDivide();
    }
    if (std::isinf(dividend) && std::isinf(divisor))
        throw EInvalidOp();
    const long double result = dividend / divisor;
    if (std::isinf(result) && !std::isinf(dividend))
        throw EOverflow();
    return result;
}

long double CheckedMultiply(long double a, long double b)
{
    if (std::isnan(a) || std::isnan(b))
        throw EInvalidOp();
    if ((std::isinf(a) && b == 0) || (std::isinf(b) && a == 0))
        throw EInvalidOp();
    const long double result = a * b;
    if (std::isinf(result) && !std::isinf(a) && !std::isinf(b))
        throw EOverflow();
    return result;
}

double CheckedToDouble(long double value)
{
    const double result = static_cast<double>(value);
    if (std::isinf(result) && !std::isinf(value))
        throw EOverflow();
    return result;
}

float CheckedToSingle(long double value)
{
    const float result = static_cast<float>(value);
    if (std::isinf(result) && !std::isinf(value))
        throw EOverflow();
    return result;
}

void CheckComparable(double a, double b)
{
    if (std::isnan(a) || std::isnan(b))
        throw EInvalidOp();
}
