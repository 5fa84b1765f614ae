#include "FloatFormat.h"

#include <QLocale>

QChar DecimalSeparator()
{
    const QString point = QLocale().decimalPoint();
    return point.isEmpty() ? QChar(u'.') : point.front();
}

QString FloatToStrF(double value, TFloatFormat format, int precision, int digits)
{
    return FloatToStrF(value, format, precision, digits, DecimalSeparator());
}

QString FloatToStrF(double value, TFloatFormat, int precision, int, QChar)
{
    // Placeholder until the general format lands.
    return QString::number(value, 'g', precision);
}
