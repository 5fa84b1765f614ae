#include "TILAnimationClock.h"

#include "TILGlide.h"
#include "TILTimeline.h"

#include <algorithm>

TILAnimationClock &TILAnimationClock::Instance()
{
    static TILAnimationClock instance;
    return instance;
}

TILAnimationClock::TILAnimationClock()
    : FTimer([this] { Step(); })
{
    // Built before the clock, the timeline is destroyed after it at exit, so the
    // clock's timer can still stop itself there.
    TILTimeline::Instance();
}

void TILAnimationClock::Animate(TILAnimated *animated)
{
    if (IsAnimating(animated))
        return;
    FAnimated.push_back(animated);
    if (!FTimer.IsActive())
        FTimer.Start(TILGlideStepInterval);
}

void TILAnimationClock::Forget(TILAnimated *animated)
{
    FAnimated.erase(std::remove(FAnimated.begin(), FAnimated.end(), animated), FAnimated.end());
    if (FAnimated.empty())
        FTimer.Stop();
}

bool TILAnimationClock::IsAnimating(const TILAnimated *animated) const
{
    return std::find(FAnimated.begin(), FAnimated.end(), animated) != FAnimated.end();
}

void TILAnimationClock::Step()
{
    ++FStepCount;
    // A copy, since a step may add or drop gauges; one dropped meanwhile is skipped.
    const std::vector<TILAnimated *> animated = FAnimated;
    for (TILAnimated *a : animated) {
        if (IsAnimating(a) && !a->AnimationStep())
            Forget(a);
    }
}

int TILAnimationClock::Settle(int maxSteps)
{
    int steps = 0;
    while (!FAnimated.empty() && steps < maxSteps) {
        Step();
        ++steps;
    }
    return steps;
}
