#pragma once

#include <QBasicTimer>
#include <QElapsedTimer>
#include <QObject>

#include <vector>

class TILTimer;

// The one time source of every gauge timer in the process (the animation clock's
// 10 ms steps and the max-hold hands' reset timers).
//
// In a normal run the time is the monotonic clock, and a single QBasicTimer is
// armed for the earliest pending tick; with no TILTimer active nothing is armed,
// so an idle gauge causes no wake-ups.
//
// Tests switch it to manual time: the time then stands still until Advance(ms)
// moves it, firing every tick that falls due, in time order, each with Now() at
// its own due time. Phases are the same as in a normal run, only without
// sleeping. Example:
//     TILTimeline::Instance().SetManual(true);
//     ... gauge.SetValue(20);                    // a fall starts a reset timer
//     TILTimeline::Instance().Advance(1499);     // not yet
//     TILTimeline::Instance().Advance(1);        // the reset tick fires here
// Advancing also runs the animation clock's steps that fall in that time
// (150 steps for 1500 ms while hands glide).
class TILTimeline : public QObject
{
    Q_OBJECT

public:
    static TILTimeline &Instance();

    // Milliseconds on this timeline; only differences are meaningful.
    qint64 Now() const;

    bool Manual() const { return FManual; }
    // Switching keeps the time continuous and keeps every active timer's phase.
    void SetManual(bool manual);

    // Manual time only: moves the time forward by `ms`, firing what falls due.
    void Advance(qint64 ms);

    int ActiveTimerCount() const { return static_cast<int>(FActive.size()); }
    // Whether a real timer is pending (never in manual time).
    bool Armed() const { return FBasicTimer.isActive(); }

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    friend class TILTimer;

    TILTimeline();

    void Activate(TILTimer *timer);
    void Deactivate(TILTimer *timer);
    TILTimer *Earliest() const;
    void RunDue(qint64 until, bool everyTick);
    void Rearm();

    std::vector<TILTimer *> FActive;
    QBasicTimer FBasicTimer;
    QElapsedTimer FClock;
    qint64 FOffset = 0; // real time: Now() = FOffset + FClock.elapsed()
    qint64 FManualNow = 0; // manual time
    quint64 FSequence = 0; // orders timers falling due at the same moment
    bool FManual = false;
    bool FDispatching = false;
    bool FCleanupRegistered = false;
};
