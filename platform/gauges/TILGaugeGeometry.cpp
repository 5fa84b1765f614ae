/*
 * Numeric helpers that turn values into scale fractions and fractions into dial angles, with
 * GlideWrap doing the circular wrapping.
 */
#include "TILGaugeGeometry.h"

#include "TILGlide.h"

#include <algorithm>
#include <cmath>
#include <numbers>

double LimitToRange(double value, double min, double max)
{
    // Written as a negated >= so that NaN, which fails every comparison, returns min.
    if (!(value >= min))
        return min;
    if (value > max)
        return max;
    return value;
}

double ScaleFraction(double value, double min, double max)
{
    if (max == min || std::isnan(value))
        return 0.0;
    return std::clamp((value - min) / (max - min), 0.0, 1.0);
}

double DialSweep(double minAngle, double maxAngle)
{
    // Example: MinAngle 225 and MaxAngle -45 give a wrap of 270, so a 270° clockwise sweep. Equal
    // angles wrap to 0, which is read as a full circle.
    const double sweep = GlideWrap(minAngle - maxAngle, 360.0);
    return sweep == 0.0 ? 360.0 : sweep;
}

bool DialIsFullCircle(double minAngle, double maxAngle)
{
    return DialSweep(minAngle, maxAngle) == 360.0;
}

double DialStartFromTop(double minAngle)
{
    const double start = GlideWrap(90.0 - minAngle, 360.0);
    // Example: MinAngle 225 wraps 90 - 225 to 225, which is shifted to -135, i.e. 135°
    // counter-clockwise of the top.
    return start > 180.0 ? start - 360.0 : start;
}

double DialAngleOfFraction(double fraction, double minAngle, double maxAngle)
{
    const double angle = DialStartFromTop(minAngle) + fraction * DialSweep(minAngle, maxAngle);
    return DialIsFullCircle(minAngle, maxAngle) ? NormalizedAngle(angle) : angle;
}

QPointF DialPoint(double angleFromTop, double radius)
{
    const double rad = angleFromTop * std::numbers::pi / 180.0;
    // The cosine is negated because y grows downward, so angle 0 points up.
    return { radius * std::sin(rad), -radius * std::cos(rad) };
}

double NormalizedAngle(double angleFromTop)
{
    return GlideWrap(angleFromTop, 360.0);
}
