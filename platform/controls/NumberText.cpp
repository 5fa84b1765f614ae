/*
 * Reads a typed number by copying an optional sign, mantissa digits, a decimal point and an
 * optional exponent into an ASCII string that std::from_chars then converts. Blank text reads as a
 * successful zero. Any failure reports where the unreadable characters begin.
 */
#include "NumberText.h"

#include <charconv>
#include <string>

namespace {

bool IsDigit(QChar c)
{
    // Only ASCII digits count, so each one copies into the char buffer unchanged.
    return c >= u'0' && c <= u'9';
}

TNumberText Unreadable(qsizetype from)
{
    TNumberText result;
    result.errorStart = from;
    return result;
}

} // namespace

TNumberText ReadNumberText(const QString &text, QChar decimalSeparator)
{
    const qsizetype size = text.size();
    qsizetype i = 0;
    while (i < size && text[i].isSpace())
        ++i;
    if (i == size) {
        TNumberText zero;
        zero.ok = true;
        return zero;
    }

    const qsizetype start = i;
    std::string number; // in the form std::from_chars reads
    if (text[i] == u'+' || text[i] == u'-') {
        if (text[i] == u'-')
            number += '-';
        ++i;
    }
    int mantissaDigits = 0;
    while (i < size && IsDigit(text[i])) {
        number += static_cast<char>(text[i++].unicode());
        ++mantissaDigits;
    }
    // Either separator becomes '.': with ',' as the separator, "1,5" and "1.5" both read as 1.5.
    if (i < size && (text[i] == decimalSeparator || text[i] == u'.')) {
        number += '.';
        ++i;
        while (i < size && IsDigit(text[i])) {
            number += static_cast<char>(text[i++].unicode());
            ++mantissaDigits;
        }
    }
    // A sign or point without digits, as in "-" or ".", fails at the number's start.
    if (mantissaDigits == 0)
        return Unreadable(start);

    if (i < size && (text[i] == u'e' || text[i] == u'E')) {
        const qsizetype exponentStart = i;
        number += 'e';
        ++i;
        if (i < size && (text[i] == u'+' || text[i] == u'-')) {
            number += static_cast<char>(text[i++].unicode());
        }
        int exponentDigits = 0;
        while (i < size && IsDigit(text[i])) {
            number += static_cast<char>(text[i++].unicode());
            ++exponentDigits;
        }
        if (exponentDigits == 0)
            return Unreadable(exponentStart);
    }

    qsizetype end = i;
    while (end < size && text[end].isSpace())
        ++end;
    // For "12x" the error begins at 2, the 'x'.
    if (end < size)
        return Unreadable(end);

    TNumberText result;
    const auto [ptr, ec]
        = std::from_chars(number.data(), number.data() + number.size(), result.value);
    // A value beyond the range of a double makes from_chars fail, and the whole number is marked
    // as unreadable.
    if (ec != std::errc() || ptr != number.data() + number.size())
        return Unreadable(start);
    result.ok = true;
    return result;
}
