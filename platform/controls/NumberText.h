#pragma once

#include <QChar>
#include <QString>

// What an operator typed into a numeric field, read as a number.
struct TNumberText
{
    bool ok = false;
    double value = 0.0;
    // When !ok: where the characters that cannot be read begin; they run to the end.
    qsizetype errorStart = 0;
};

// Reads an optional sign, digits with the given decimal separator or ".", and an
// optional exponent ("1.5e-3"). Blanks around the number are allowed; an empty
// text reads as 0. A number too large or too small for a double cannot be read.
TNumberText ReadNumberText(const QString &text, QChar decimalSeparator);
