#include "FloatFormat.h"

#include <QLocale>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

QChar DecimalSeparator()
{
    const QString point = QLocale().decimalPoint();
    return point.isEmpty() ? QChar(u'.') : point.front();
}

namespace {

__extension__ typedef unsigned __int128 u128;

constexpr int kDigits = 18;
constexpr std::uint64_t kLow = 100000000000000000ULL; // 10^17
constexpr std::uint64_t kHigh = 1000000000000000000ULL; // 10^18

template<std::size_t Count> constexpr std::array<u128, Count> makePowers(unsigned base)
{
    std::array<u128, Count> p {};
    p[0] = 1;
    for (std::size_t i = 1; i < Count; ++i)
        p[i] = p[i - 1] * base;
    return p;
}
constexpr auto kPow10 = makePowers<39>(10); // up to 10^38, the last below 2^128
constexpr auto kPow5 = makePowers<33>(5); // up to 5^32

// Rounds q (18 digits) up when the discarded part says so; `above` and `tie`
// describe the discarded part relative to one half of the last kept unit.
TDecimal18 finish(std::uint64_t q, int exponent, bool above, bool tie)
{
    if (above || (tie && (q & 1)))
        ++q;
    if (q == kHigh) {
        q = kLow;
        ++exponent;
    }
    return { q, exponent };
}

// The decimal exponent estimate may be one short, leaving 19 digits: the last
// one joins the rounding decision together with whatever lay below it.
TDecimal18 finishFrom19(u128 q, int exponent, bool restNonZero)
{
    const auto last = static_cast<unsigned>(q % 10);
    const auto kept = static_cast<std::uint64_t>(q / 10);
    return finish(
        kept, exponent + 1, last > 5 || (last == 5 && restNonZero), last == 5 && !restNonZero);
}

// Integer values below 2^128: the digits come from one exact division.
TDecimal18 fromInteger(u128 value)
{
    int count = 1;
    while (count < 39 && value >= kPow10[count])
        ++count;
    if (count <= kDigits) {
        const int shift = kDigits - count;
        return { static_cast<std::uint64_t>(value * kPow10[shift]), -shift };
    }
    const int drop = count - kDigits;
    const u128 unit = kPow10[drop];
    const auto q = static_cast<std::uint64_t>(value / unit);
    const u128 rest = value % unit;
    const u128 half = unit / 2;
    return finish(q, drop, rest > half, rest == half);
}

// Exact arithmetic on up to 1024-bit integers, for the values outside the fast
// ranges; nothing here needs more than the leading digits.
class BigInteger
{
public:
    explicit BigInteger(std::uint64_t value)
    {
        FLimbs[0] = static_cast<std::uint32_t>(value);
        FLimbs[1] = static_cast<std::uint32_t>(value >> 32);
        FSize = 2;
        normalize();
    }

    void multiply(std::uint64_t factor)
    {
        std::uint64_t carry = 0; // stays below 2^64: (2^32 - 1)(2^64 - 1) + 2^64 < 2^96
        for (int i = 0; i < FSize; ++i) {
            const u128 product = u128(FLimbs[i]) * factor + carry;
            FLimbs[i] = static_cast<std::uint32_t>(product);
            carry = static_cast<std::uint64_t>(product >> 32);
        }
        for (; carry; carry >>= 32)
            FLimbs[FSize++] = static_cast<std::uint32_t>(carry);
    }

    void multiplyByPowerOf5(int n)
    {
        for (; n >= 27; n -= 27)
            multiply(static_cast<std::uint64_t>(kPow5[27]));
        multiply(static_cast<std::uint64_t>(kPow5[n]));
    }

    void shiftLeft(int bits)
    {
        const int limbs = bits / 32;
        const int rest = bits % 32;
        if (rest) {
            std::uint32_t carry = 0;
            for (int i = 0; i < FSize; ++i) {
                const std::uint32_t limb = FLimbs[i];
                FLimbs[i] = (limb << rest) | carry;
                carry = limb >> (32 - rest);
            }
            if (carry)
                FLimbs[FSize++] = carry;
        }
        if (limbs) {
            std::memmove(&FLimbs[limbs], &FLimbs[0], sizeof(FLimbs[0]) * FSize);
            std::fill_n(&FLimbs[0], limbs, 0u);
            FSize += limbs;
        }
    }

    // this -= other, where other is not larger.
    void subtract(const BigInteger &other)
    {
        std::int64_t borrow = 0;
        for (int i = 0; i < FSize; ++i) {
            const std::int64_t difference = std::int64_t(FLimbs[i]) - limb(other, i) - borrow;
            FLimbs[i] = static_cast<std::uint32_t>(difference);
            borrow = difference < 0;
        }
        normalize();
    }

    int compare(const BigInteger &other) const
    {
        if (FSize != other.FSize)
            return FSize < other.FSize ? -1 : 1;
        for (int i = FSize - 1; i >= 0; --i) {
            if (FLimbs[i] != other.FLimbs[i])
                return FLimbs[i] < other.FLimbs[i] ? -1 : 1;
        }
        return 0;
    }

    int bitLength() const
    {
        return (FSize - 1) * 32 + static_cast<int>(std::bit_width(FLimbs[FSize - 1]));
    }

    // Bits from..from+63 as one number.
    std::uint64_t bitsAt(int from) const
    {
        const int first = from / 32;
        u128 window = 0;
        for (int i = 2; i >= 0; --i)
            window = (window << 32) | limb(*this, first + i);
        return static_cast<std::uint64_t>(window >> (from % 32));
    }

    // The leading 64 bits: this ≈ result × 2^exponent, exact when it has no more.
    std::uint64_t leadingBits(int &exponent) const
    {
        const int length = bitLength();
        if (length <= 64) {
            exponent = length - 64;
            return bitsAt(0) << (64 - length);
        }
        exponent = length - 64;
        return bitsAt(length - 64);
    }

    bool bit(int position) const { return (limb(*this, position / 32) >> (position % 32)) & 1; }

    bool anyBitBelow(int position) const
    {
        const int whole = position / 32;
        for (int i = 0; i < whole && i < FSize; ++i) {
            if (FLimbs[i])
                return true;
        }
        const std::uint32_t mask = (std::uint32_t(1) << (position % 32)) - 1;
        return (limb(*this, whole) & mask) != 0;
    }

private:
    static std::uint32_t limb(const BigInteger &n, int i) { return i < n.FSize ? n.FLimbs[i] : 0; }

    void normalize()
    {
        while (FSize > 1 && FLimbs[FSize - 1] == 0)
            --FSize;
    }

    // The largest: a significand shifted to just below 2^1024, then one carry limb.
    std::array<std::uint32_t, 36> FLimbs {};
    int FSize = 0;
};

// Values below about 1e-15: m × 2^e × 10^s = (m × 5^s) / 2^(-e-s), with s up to 342,
// about 850 bits; the quotient is the digits, the bits shifted out decide the rounding.
TDecimal18 fromSmall(std::uint64_t m, int e, int s)
{
    BigInteger scaled(m);
    scaled.multiplyByPowerOf5(s);
    const int shift = -e - s; // scaled >= 5^33 > 2^76 while the quotient is below 2^64
    const u128 q = scaled.bitsAt(shift);
    const bool halfBit = scaled.bit(shift - 1);
    const bool below = scaled.anyBitBelow(shift - 1);
    if (q >= kHigh)
        return finishFrom19(q, -s, halfBit || below);
    return finish(static_cast<std::uint64_t>(q), -s, halfBit && below, halfBit && !below);
}

// Integers with more than 74 trailing zero bits (every value from 2^127 up):
// m × 2^e / 10^n = (m × 2^(e-n)) / 5^n, n up to 291; the quotient (below 10^19)
// is estimated from the leading bits and then made exact.
TDecimal18 fromLarge(std::uint64_t m, int e, int n)
{
    BigInteger dividend(m);
    dividend.shiftLeft(e - n);
    BigInteger divisor(1);
    divisor.multiplyByPowerOf5(n);

    int dividendExponent;
    int divisorExponent;
    const std::uint64_t a = dividend.leadingBits(dividendExponent);
    const std::uint64_t b = divisor.leadingBits(divisorExponent);
    // Both truncations and the division together are off by less than 3 × 2^-63
    // relative, under 4 units of a quotient below 2^64: start safely below it.
    const long double estimate = std::floor(
        std::ldexp(static_cast<long double>(a) / b, dividendExponent - divisorExponent));
    std::uint64_t q = estimate > 4 ? static_cast<std::uint64_t>(estimate) - 4 : 0;

    BigInteger product = divisor;
    product.multiply(q);
    BigInteger rest = dividend;
    rest.subtract(product);
    while (rest.compare(divisor) >= 0) {
        rest.subtract(divisor);
        ++q;
    }
    const bool restNonZero = rest.compare(BigInteger(0)) != 0;
    rest.shiftLeft(1);
    const int half = rest.compare(divisor);
    if (q >= kHigh)
        return finishFrom19(q, n, restNonZero);
    return finish(q, n, half > 0, half == 0);
}

} // namespace

TDecimal18 RoundToDecimal18(double value)
{
    const auto bits = std::bit_cast<std::uint64_t>(value);
    const int biased = static_cast<int>((bits >> 52) & 0x7ff);
    std::uint64_t m = bits & ((std::uint64_t(1) << 52) - 1);
    if (biased == 0x7ff)
        return {};
    int e;
    if (biased == 0) {
        if (m == 0)
            return {};
        e = -1074;
    } else {
        m |= std::uint64_t(1) << 52;
        e = biased - 1075;
    }
    // Fewer significant bits keep more values in the fast ranges (50.0 = 25 × 2).
    const int zeros = std::countr_zero(m);
    m >>= zeros;
    e += zeros;

    if (e >= 0 && e <= 74) // m < 2^53, so m × 2^e < 2^127
        return fromInteger(u128(m) << e);

    // The value × 10^s for s = 17 - k, k the decimal exponent of the value.
    const int binaryExponent = static_cast<int>(std::bit_width(m)) - 1 + e; // floor(log2)
    // floor(b × log10 2), exact for every b a double has; the decimal exponent of
    // a value in [2^b, 2^(b+1)) is this or one more, leaving 18 or 19 digits.
    const int k = (binaryExponent * 78913) >> 18;
    const int s = kDigits - 1 - k;
    if (e > 0)
        return fromLarge(m, e, -s);
    // m × 5^s fits in 128 bits for s <= 32, that is down to about 1e-15.
    if (s > 32)
        return fromSmall(m, e, s);
    const u128 scaled = u128(m) * kPow5[s];
    const int shift = -e - s; // scaled / 2^shift is the value × 10^s
    if (shift <= 0) {
        const u128 q = scaled << -shift;
        if (q >= kHigh)
            return finishFrom19(q, -s, false);
        return { static_cast<std::uint64_t>(q), -s };
    }
    const u128 q = scaled >> shift;
    const u128 rest = scaled & ((u128(1) << shift) - 1);
    const u128 half = u128(1) << (shift - 1);
    if (q >= kHigh)
        return finishFrom19(q, -s, rest != 0);
    return finish(static_cast<std::uint64_t>(q), -s, rest > half, rest == half);
}

QString FloatToStrF(double value, TFloatFormat format, int precision, int digits)
{
    return FloatToStrF(value, format, precision, digits, DecimalSeparator());
}

QString FloatToStrF(double value, TFloatFormat, int precision, int digits, QChar decimalSeparator)
{
    if (std::isnan(value))
        return QStringLiteral("NAN");
    if (std::isinf(value))
        return value < 0 ? QStringLiteral("-INF") : QStringLiteral("INF");
    if (value == 0)
        return QStringLiteral("0");
    precision = std::clamp(precision, 1, kDigits);
    digits = std::clamp(digits, 0, 4);

    const TDecimal18 decimal = RoundToDecimal18(value);
    // Keep `precision` digits, halves up, from the 18 digits.
    const auto drop = static_cast<std::uint64_t>(kPow10[kDigits - precision]);
    std::uint64_t q = decimal.Significand / drop;
    if (precision < kDigits && decimal.Significand / (drop / 10) % 10 >= 5)
        ++q;
    // The value is 0.d × 10^E.
    int E = decimal.Exponent + kDigits;
    if (q == static_cast<std::uint64_t>(kPow10[precision])) {
        q /= 10;
        ++E;
    }
    while (q % 10 == 0)
        q /= 10;

    int count = 0;
    for (std::uint64_t rest = q; rest; rest /= 10)
        ++count;
    char16_t d[kDigits] = {};
    for (int i = count - 1; i >= 0; --i, q /= 10)
        d[i] = char16_t(u'0' + q % 10);

    const char16_t separator = decimalSeparator.unicode();
    char16_t out[48];
    int n = 0;
    if (value < 0)
        out[n++] = u'-';
    if (E >= 1 && E <= precision) {
        for (int i = 0; i < E; ++i)
            out[n++] = i < count ? d[i] : u'0';
        if (count > E) {
            out[n++] = separator;
            for (int i = E; i < count; ++i)
                out[n++] = d[i];
        }
    } else if (E >= -3 && E <= 0) {
        out[n++] = u'0';
        out[n++] = separator;
        for (int i = 0; i < -E; ++i)
            out[n++] = u'0';
        for (int i = 0; i < count; ++i)
            out[n++] = d[i];
    } else {
        out[n++] = d[0];
        if (count > 1) {
            out[n++] = separator;
            for (int i = 1; i < count; ++i)
                out[n++] = d[i];
        }
        out[n++] = u'E';
        int exponent = E - 1;
        if (exponent < 0) {
            out[n++] = u'-';
            exponent = -exponent;
        }
        char16_t e[8] = {};
        int width = 0;
        for (; exponent; exponent /= 10)
            e[width++] = char16_t(u'0' + exponent % 10);
        for (int i = width; i < digits; ++i)
            out[n++] = u'0';
        while (width)
            out[n++] = e[--width];
    }
    return QString(reinterpret_cast<const QChar *>(out), n);
}
