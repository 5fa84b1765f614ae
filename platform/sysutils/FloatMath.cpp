#include "FloatMath.h"

#include "Exceptions.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

static_assert(
    std::numeric_limits<long double>::digits == 64, "long double must be the x87 extended format");

namespace {

// A signaling NaN has the quiet bit (bit 62 of the significand) clear; nothing
// in the standard library tells the two NaNs apart.
bool isSignaling(long double value)
{
    if (!std::isnan(value))
        return false;
    unsigned char bytes[sizeof(long double)];
    std::memcpy(bytes, &value, sizeof(bytes));
    std::uint64_t significand;
    std::memcpy(&significand, bytes, sizeof(significand));
    return (significand & (std::uint64_t(1) << 62)) == 0;
}

void checkOperand(long double value)
{
    if (isSignaling(value))
        throw EInvalidOp();
}

// A finite value that became infinite in a narrower format overflowed.
template<typename T> T narrowed(long double value)
{
    checkOperand(value);
    const T result = static_cast<T>(value);
    if (std::isinf(result) && std::isfinite(value))
        throw EOverflow();
    return result;
}

} // namespace

long double CheckedDivide(long double dividend, long double divisor)
{
    checkOperand(dividend);
    checkOperand(divisor);
    if (std::isnan(dividend) || std::isnan(divisor))
        return dividend + divisor; // the quiet NaN goes through
    if (divisor == 0) {
        if (dividend == 0)
            throw EInvalidOp();
        if (std::isfinite(dividend))
            throw EZeroDivide();
        // ∞/0 is an exact infinity, not a division by zero.
    } else if (std::isinf(dividend) && std::isinf(divisor)) {
        throw EInvalidOp();
    }
    const long double result = dividend / divisor;
    if (std::isinf(result) && std::isfinite(dividend))
        throw EOverflow();
    return result;
}

long double CheckedMultiply(long double a, long double b)
{
    checkOperand(a);
    checkOperand(b);
    if (std::isnan(a) || std::isnan(b))
        return a + b;
    if ((std::isinf(a) && b == 0) || (std::isinf(b) && a == 0))
        throw EInvalidOp();
    const long double result = a * b;
    if (std::isinf(result) && std::isfinite(a) && std::isfinite(b))
        throw EOverflow();
    return result;
}

double CheckedToDouble(long double value)
{
    return narrowed<double>(value);
}

float CheckedToSingle(long double value)
{
    return narrowed<float>(value);
}

void CheckComparable(double a, double b)
{
    if (std::isnan(a) || std::isnan(b))
        throw EInvalidOp();
}

bool CheckedLess(double a, double b)
{
    CheckComparable(a, b);
    return a < b;
}
