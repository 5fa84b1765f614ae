#include "FormatFloat.h"

#include "FloatFormat.h"

QString FormatFloat(const QString &picture, double value)
{
    return FormatFloat(picture, value, DecimalSeparator());
}

QString FormatFloat(const QString &, double value, QChar)
{
    // Placeholder until the display pictures land.
    return QString::number(value);
}
