#pragma once

// The glide of a gauge hand: a damped spring stepped every 10 ms. Plain data and
// free functions, so the law can be stepped and checked without any widget.
//
// Positions are in the gauge's own unit: degrees for a dial, a fraction of the
// scale for a linear gauge. A period above 0 makes the positions circular (a
// full-circle dial): they stay in [0, period) and the distance still to go is
// taken the shorter way around, never more than half a period.

struct TILGlide
{
    double Position = 0; // where the hand is drawn
    double Target = 0; // where it is going
    double Speed = 0; // position units per step
    bool Moving = false; // false once the hand rests exactly on its target
};

inline constexpr double TILGlideAcceleration = 0.015;
inline constexpr double TILGlideResistance = 0.16;
inline constexpr int TILGlideStepInterval = 10; // milliseconds

// The signed distance from `from` to `to`: plain difference on a straight
// scale, the shorter way round (in [-period/2, period/2]) on a circular one.
double GlideDistance(double from, double to, double period);

// Puts `value` into [0, period) on a circular scale; unchanged when period is 0.
double GlideWrap(double value, double period);

// One step of the law:
//   d := target - position; speed := (1 - resistance) * speed + acceleration * d;
//   at |speed| < 0.00001 and |d| < 0.1 the hand lands on the target with speed 0;
//   otherwise position += speed.
// Returns whether the hand still moves afterwards. A hand at rest does nothing.
bool GlideStep(TILGlide &glide, double period = 0);

// Sends the hand towards `target`. A gliding hand keeps its speed and turns
// towards the new target; a hand already resting there stays at rest.
void GlideAim(TILGlide &glide, double target, double period = 0);

// Puts the hand on `target` at once, at rest.
void GlidePlace(TILGlide &glide, double target, double period = 0);
