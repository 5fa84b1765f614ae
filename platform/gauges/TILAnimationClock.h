#pragma once

#include "TILTimer.h"

#include <vector>

// Something whose hands the animation clock steps: a gauge.
class TILAnimated
{
public:
    // One glide step of every moving hand, repainting what moved. Returns
    // whether any hand still moves afterwards.
    virtual bool AnimationStep() = 0;

protected:
    ~TILAnimated() = default;
};

// The one animation clock of the process. It steps every gauge with a gliding
// hand every 10 ms and runs only while some hand glides: when the last hand
// comes to rest its timer stops, so an idle window costs no wake-ups.
//
// Gauges repaint what their hands swept once per frame of StepsPerFrame steps
// (and at the step where a glide ends): a 60 Hz display cannot show 100 frames
// a second, and painting each step would double the cost of a glide.
//
// Tests drive it without waiting: Step() does exactly what one tick does, and
// Settle() steps until every hand rests. Neither moves the TILTimeline's time,
// so no reset timer fires inside them; TILTimeline::Advance() moves the time and
// runs the steps that fall in it.
class TILAnimationClock
{
public:
    static TILAnimationClock &Instance();

    // Adds a gauge with a gliding hand; it is stepped until it reports rest.
    void Animate(TILAnimated *animated);
    // Drops a gauge (it rests, or it is being destroyed).
    void Forget(TILAnimated *animated);

    bool IsAnimating(const TILAnimated *animated) const;
    int AnimatedCount() const { return static_cast<int>(FAnimated.size()); }
    // Whether the clock's 10 ms timer is running.
    bool Running() const { return FTimer.IsActive(); }

    void Step();
    // Steps until all hands rest, at most maxSteps times; returns the steps taken.
    int Settle(int maxSteps = 100000);

    // Steps taken since the process started (ticks and Step() alike).
    quint64 StepCount() const { return FStepCount; }

    static constexpr int StepsPerFrame = 2;
    // Whether the step being taken ends a frame, so gauges repaint now.
    bool FrameDue() const { return FStepCount % StepsPerFrame == 0; }

private:
    TILAnimationClock();

    TILTimer FTimer;
    std::vector<TILAnimated *> FAnimated;
    quint64 FStepCount = 0;
};
