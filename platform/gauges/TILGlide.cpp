/*
 * Implements the damped-spring hand motion. GlideAim and GlidePlace set the target, GlideStep
 * advances one tick, and GlideWrap and GlideDistance keep circular positions in range and take the
 * shorter way round.
 */
#include "TILGlide.h"

#include <cmath>

namespace {
constexpr double RestSpeed = 0.00001;
constexpr double RestDistance = 0.1;
} // namespace

double GlideWrap(double value, double period)
{
    if (period <= 0)
        return value;
    double wrapped = std::fmod(value, period);
    if (wrapped < 0)
        wrapped += period;
    // fmod of a tiny negative number plus the period can round up to the period itself.
    return wrapped >= period ? 0.0 : wrapped;
}

double GlideDistance(double from, double to, double period)
{
    if (period <= 0)
        return to - from;
    // remainder rounds the quotient to the nearest integer. Example: from 350 to 10 with period
    // 360 gives 20, not -340.
    return std::remainder(to - from, period);
}

bool GlideStep(TILGlide &glide, double period)
{
    if (!glide.Moving)
        return false;
    const double d = GlideDistance(glide.Position, glide.Target, period);
    // Example: from rest with 10 units to go, the speed becomes 0.015 × 10 = 0.15; on the next
    // step, with 9.85 left, it becomes 0.84 × 0.15 + 0.015 × 9.85 ≈ 0.274.
    glide.Speed = (1.0 - TILGlideResistance) * glide.Speed + TILGlideAcceleration * d;
    if (std::fabs(glide.Speed) < RestSpeed && std::fabs(d) < RestDistance) {
        glide.Position = glide.Target;
        glide.Speed = 0;
        glide.Moving = false;
        return false;
    }
    glide.Position = GlideWrap(glide.Position + glide.Speed, period);
    return true;
}

void GlideAim(TILGlide &glide, double target, double period)
{
    target = GlideWrap(target, period);
    // A resting hand already on the target returns without setting Moving, so the clock is not
    // woken.
    if (!glide.Moving && glide.Position == target) {
        glide.Target = target;
        return;
    }
    glide.Target = target;
    glide.Moving = true;
}

void GlidePlace(TILGlide &glide, double target, double period)
{
    glide.Target = GlideWrap(target, period);
    glide.Position = glide.Target;
    glide.Speed = 0;
    glide.Moving = false;
}
