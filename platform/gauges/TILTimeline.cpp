/*
 * Keeps the list of active TILTimers and fires them by due time, then by activation order.
 * Activate, Deactivate and every dispatch end in Rearm, which points the single QBasicTimer at the
 * earliest due time. It stops that timer in manual time or when no timer is active. In manual time
 * RunDue moves Now through each due time in turn instead.
 */
#include "TILTimeline.h"

#include "Exceptions.h"
#include "TILTimer.h"

#include <QCoreApplication>
#include <QTimerEvent>

#include <algorithm>

namespace {
void StopBeforeApplicationEnds()
{
    // The event dispatcher dies with the application; a timer still armed then
    // could not be unregistered later.
    TILTimeline &timeline = TILTimeline::Instance();
    if (!timeline.Manual())
        timeline.SetManual(true);
}
} // namespace

TILTimeline &TILTimeline::Instance()
{
    static TILTimeline instance;
    return instance;
}

TILTimeline::TILTimeline()
{
    FClock.start();
}

qint64 TILTimeline::Now() const
{
    return FManual ? FManualNow : FOffset + FClock.elapsed();
}

void TILTimeline::SetManual(bool manual)
{
    if (manual == FManual)
        return;
    if (manual) {
        FManualNow = Now();
        FManual = true;
        FBasicTimer.stop();
    } else {
        FManual = false;
        // FOffset makes Now() go on from the manual time: with manual time 5000 and the clock at
        // 1200, FOffset is 3800 and Now() still reads 5000.
        FOffset = FManualNow - FClock.elapsed();
        Rearm();
    }
}

void TILTimeline::Advance(qint64 ms)
{
    if (!FManual || ms < 0)
        return;
    RunDue(FManualNow + ms, true);
}

void TILTimeline::Activate(TILTimer *timer)
{
    // Restarting an active timer gives it a fresh order, so it fires after others due at the same
    // moment; the vector still holds it once.
    timer->FOrder = ++FSequence;
    if (!timer->FActive) {
        timer->FActive = true;
        FActive.push_back(timer);
    }
    Rearm();
}

void TILTimeline::Deactivate(TILTimer *timer)
{
    timer->FActive = false;
    FActive.erase(std::remove(FActive.begin(), FActive.end(), timer), FActive.end());
    Rearm();
}

TILTimer *TILTimeline::Earliest() const
{
    TILTimer *earliest = nullptr;
    for (TILTimer *timer : FActive) {
        if (!earliest || timer->FDue < earliest->FDue
            || (timer->FDue == earliest->FDue && timer->FOrder < earliest->FOrder))
            earliest = timer;
    }
    return earliest;
}

void TILTimeline::RunDue(qint64 until, bool everyTick)
{
    // Saving and restoring the flag lets a tick that calls Advance nest a RunDue without clearing
    // the outer dispatch; Rearm waits for the outermost to finish.
    const bool wasDispatching = FDispatching;
    FDispatching = true;
    // Each pass looks the earliest timer up afresh: a tick may start, stop or
    // destroy timers, its own included.
    while (TILTimer *next = Earliest()) {
        if (next->FDue > until)
            break;
        if (everyTick) {
            FManualNow = next->FDue;
            next->FDue += next->FInterval;
        } else {
            // A late wake-up fires once and skips the missed ticks, keeping the phase.
            while (next->FDue <= until)
                next->FDue += next->FInterval;
        }
        Guarded([next] { next->FOnTick(); });
    }
    if (everyTick)
        FManualNow = std::max(FManualNow, until);
    FDispatching = wasDispatching;
    Rearm();
}

void TILTimeline::Rearm()
{
    if (FDispatching)
        return;
    TILTimer *next = FManual ? nullptr : Earliest();
    if (!next) {
        FBasicTimer.stop();
        return;
    }
    // Without a QCoreApplication nothing is armed; the next Activate or dispatch tries again.
    if (!QCoreApplication::instance())
        return;
    if (!FCleanupRegistered) {
        FCleanupRegistered = true;
        qAddPostRoutine(StopBeforeApplicationEnds);
    }
    const qint64 delay = std::max<qint64>(0, next->FDue - Now());
    // The delay is capped at 2^30 ms to fit an int; a wake-up before the due time fires nothing
    // and simply rearms.
    FBasicTimer.start(static_cast<int>(std::min<qint64>(delay, 1 << 30)), Qt::PreciseTimer, this);
}

void TILTimeline::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != FBasicTimer.timerId()) {
        QObject::timerEvent(event);
        return;
    }
    Guarded([this] { RunDue(Now(), false); });
}
