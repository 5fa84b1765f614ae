/*
 * Holds one timer's callback, interval, due time and order, while TILTimeline does all scheduling:
 * Start sets the due time from Now and registers the timer, and Stop and the destructor unregister
 * it.
 */
#include "TILTimer.h"

#include "TILTimeline.h"

#include <algorithm>

TILTimer::TILTimer(std::function<void()> onTick)
    : FOnTick(std::move(onTick))
{ }

TILTimer::~TILTimer()
{
    Stop();
}

void TILTimer::Start(int intervalMs)
{
    TILTimeline &timeline = TILTimeline::Instance();
    // A zero interval would make manual time fire forever at one instant.
    FInterval = std::max(1, intervalMs);
    FDue = timeline.Now() + FInterval;
    timeline.Activate(this);
}

void TILTimer::Stop()
{
    if (FActive)
        TILTimeline::Instance().Deactivate(this);
}

qint64 TILTimer::RemainingTime() const
{
    if (!FActive)
        return -1;
    return std::max<qint64>(0, FDue - TILTimeline::Instance().Now());
}
