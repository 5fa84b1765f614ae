#pragma once

#include <QtGlobal>

#include <functional>

// A repeating timer on the TILTimeline, owned by the object it serves (a member,
// like QBasicTimer). The callback runs on the GUI thread; anything it throws is
// handed to the exception report, never through Qt's frames.
class TILTimer
{
public:
    explicit TILTimer(std::function<void()> onTick);
    ~TILTimer();
    TILTimer(const TILTimer &) = delete;
    TILTimer &operator=(const TILTimer &) = delete;

    // Starts a full period from now; a running timer starts its period afresh.
    void Start(int intervalMs);
    void Stop();

    bool IsActive() const { return FActive; }
    int Interval() const { return FInterval; }
    // Milliseconds until the next tick, or -1 when stopped.
    qint64 RemainingTime() const;

private:
    friend class TILTimeline;

    std::function<void()> FOnTick;
    int FInterval = 0;
    qint64 FDue = 0;
    quint64 FOrder = 0;
    bool FActive = false;
};
