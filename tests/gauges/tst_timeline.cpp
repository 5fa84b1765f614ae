// The time source of the gauge timers: manual time for tests, real time
// otherwise, with the same phases in both.

#include "Exceptions.h"
#include "TILTimeline.h"
#include "TILTimer.h"

#include <QtTest>

#include <stdexcept>
#include <vector>

// Tests TILTimeline, the one shared instance, through TILTimer objects in two modes. In manual
// mode Advance moves time by hand and fires, in time order, every timer that falls due on the way.
// In real mode the timeline arms itself only while some timer runs. Because the instance outlives
// each test, every test starts in manual mode with no active timer, and a test that switches to
// real time switches back before it ends. Ticks record Now(), so the expected times are start plus
// multiples of the period.
class tst_Timeline : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void firesAtItsDueTime();
    void repeatsWithItsPhase();
    void restartBeginsAFullPeriod();
    void ticksComeInTimeOrder();
    void tickCanStopTimers();
    void tickCanDestroyItsTimer();
    void tickCanStartATimerThatFallsDueInTheSameAdvance();
    void throwingTickIsReportedAndTimeGoesOn();
    void realTimeArmsOnlyWhileATimerRuns();
    void realTimeTicks();
    void switchingKeepsThePhase();

private:
    // A reference to the shared instance: a timer left running or a mode left switched carries
    // over into the next test.
    TILTimeline &timeline = TILTimeline::Instance();
};

void tst_Timeline::init()
{
    // Runs before each test, so a test that left a timer active makes the next one fail here.
    timeline.SetManual(true);
    QCOMPARE(timeline.ActiveTimerCount(), 0);
}

void tst_Timeline::firesAtItsDueTime()
{
    std::vector<qint64> ticks;
    TILTimer timer([&] { ticks.push_back(timeline.Now()); });
    const qint64 start = timeline.Now();
    timer.Start(1500);
    QCOMPARE(timer.RemainingTime(), qint64(1500));
    timeline.Advance(1499);
    QVERIFY(ticks.empty());
    QCOMPARE(timer.RemainingTime(), qint64(1));
    timeline.Advance(1);
    QCOMPARE(ticks, std::vector<qint64>({ start + 1500 }));
    QCOMPARE(timeline.Now(), start + 1500);
}

void tst_Timeline::repeatsWithItsPhase()
{
    std::vector<qint64> ticks;
    TILTimer timer([&] { ticks.push_back(timeline.Now()); });
    const qint64 start = timeline.Now();
    timer.Start(1500);
    // Worked: ticks at 1500, 3000 and 4500; the next falls due at 6000, so 1400 remain at 4600.
    timeline.Advance(4600);
    QCOMPARE(ticks, std::vector<qint64>({ start + 1500, start + 3000, start + 4500 }));
    QVERIFY(timer.IsActive());
    QCOMPARE(timer.RemainingTime(), qint64(1400));
    timer.Stop();
    QVERIFY(!timer.IsActive());
    // A stopped timer reports -1, and further Advance calls add no ticks.
    QCOMPARE(timer.RemainingTime(), qint64(-1));
    timeline.Advance(5000);
    QCOMPARE(ticks.size(), size_t(3));
}

void tst_Timeline::restartBeginsAFullPeriod()
{
    std::vector<qint64> ticks;
    TILTimer timer([&] { ticks.push_back(timeline.Now()); });
    const qint64 start = timeline.Now();
    timer.Start(1500);
    timeline.Advance(1000);
    // Starting again at 1000 moves the due time to 1000 + 1500 = 2500 instead of keeping it at
    // 1500.
    timer.Start(1500);
    timeline.Advance(1499);
    QVERIFY(ticks.empty());
    timeline.Advance(1);
    QCOMPARE(ticks, std::vector<qint64>({ start + 2500 }));
}

void tst_Timeline::ticksComeInTimeOrder()
{
    std::vector<QString> order;
    TILTimer fast([&] { order.push_back(QStringLiteral("fast@%1").arg(timeline.Now())); });
    TILTimer slow([&] { order.push_back(QStringLiteral("slow@%1").arg(timeline.Now())); });
    const qint64 start = timeline.Now();
    fast.Start(10);
    slow.Start(25);
    timeline.Advance(50);
    auto at = [start](const char *name, qint64 t) {
        return QStringLiteral("%1@%2").arg(QLatin1String(name)).arg(start + t);
    };
    // At 50 both fall due; the one started first goes first.
    const std::vector<QString> expected { at("fast", 10), at("fast", 20), at("slow", 25),
        at("fast", 30), at("fast", 40), at("fast", 50), at("slow", 50) };
    QCOMPARE(order, expected);
}

void tst_Timeline::tickCanStopTimers()
{
    int aTicks = 0;
    int bTicks = 0;
    TILTimer b([&] { ++bTicks; });
    TILTimer a([&] {
        ++aTicks;
        // a fires at 10 and stops both timers, so b, due at 20, never fires, and the rest of the
        // Advance runs with no timer active.
        a.Stop();
        b.Stop();
    });
    a.Start(10);
    b.Start(20);
    timeline.Advance(100);
    QCOMPARE(aTicks, 1);
    QCOMPARE(bTicks, 0);
    QCOMPARE(timeline.ActiveTimerCount(), 0);
}

void tst_Timeline::tickCanDestroyItsTimer()
{
    int ticks = 0;
    auto *timer = new TILTimer([&] { ++ticks; });
    TILTimer killer([&] {
        delete timer;
        timer = nullptr;
    });
    killer.Start(5);
    timer->Start(5); // same moment, started later: runs after the killer, so never
    timeline.Advance(50);
    QCOMPARE(ticks, 0);
    // The null pointer shows that the killer's tick ran and deleted the timer.
    QVERIFY(!timer);
    // killer still repeats every 5, so it must be stopped for the active count to reach zero.
    killer.Stop();
    QCOMPARE(timeline.ActiveTimerCount(), 0);
}

void tst_Timeline::tickCanStartATimerThatFallsDueInTheSameAdvance()
{
    std::vector<qint64> ticks;
    const qint64 start = timeline.Now();
    TILTimer second([&] { ticks.push_back(timeline.Now()); });
    TILTimer first([&] {
        first.Stop();
        // Worked: first fires at 10 and starts second, which is then due at 10 + 30 = 40, then 70
        // and 100, all inside this same Advance.
        second.Start(30);
    });
    first.Start(10);
    timeline.Advance(100);
    QCOMPARE(ticks, std::vector<qint64>({ start + 40, start + 70, start + 100 }));
}

void tst_Timeline::throwingTickIsReportedAndTimeGoesOn()
{
    QStringList reports;
    SetExceptionHandler([&](const std::exception_ptr &e) { reports << ExceptionMessage(e); });
    int healthyTicks = 0;
    TILTimer throwing([] { throw std::runtime_error("tick failed"); });
    TILTimer healthy([&] { ++healthyTicks; });
    throwing.Start(10);
    healthy.Start(10);
    // Both fall due at 10, 20 and 30. Each throw reaches the handler, and the healthy timer still
    // gets all three ticks.
    timeline.Advance(30);
    // The handler captures the local list by reference, so it is cleared before the list goes
    // away.
    SetExceptionHandler(nullptr);
    QCOMPARE(reports, QStringList({ "tick failed", "tick failed", "tick failed" }));
    QCOMPARE(healthyTicks, 3);
}

void tst_Timeline::realTimeArmsOnlyWhileATimerRuns()
{
    timeline.SetManual(false);
    QVERIFY(!timeline.Armed());
    {
        TILTimer timer([] {});
        timer.Start(60000);
        QVERIFY(timeline.Armed());
        timer.Stop();
        QVERIFY(!timeline.Armed());
        timer.Start(60000);
        QVERIFY(timeline.Armed());
    } // destroyed while running
    // Destroying a running timer disarms the timeline just as Stop does.
    QVERIFY(!timeline.Armed());
    timeline.SetManual(true);
}

void tst_Timeline::realTimeTicks()
{
    timeline.SetManual(false);
    std::vector<qint64> ticks;
    TILTimer timer([&] { ticks.push_back(timeline.Now()); });
    const qint64 start = timeline.Now();
    timer.Start(20);
    // qWait runs the event loop, which is what delivers real-time ticks.
    QTest::qWait(400);
    const qint64 elapsed = timeline.Now() - start;
    timer.Stop();
    QVERIFY(!timeline.Armed());
    // Never early: each tick at or after its own due time on the 20 ms grid.
    for (size_t i = 0; i < ticks.size(); ++i)
        QVERIFY2(ticks[i] >= start + 20 * qint64(i + 1), qPrintable(QString::number(i)));
    // Worked: after about 400 ms of elapsed time there can be at most 20 ticks.
    QVERIFY(qint64(ticks.size()) <= elapsed / 20);
    // And not lagging: a busy machine may drop some ticks, not most of them.
    QVERIFY2(ticks.size() >= 8, qPrintable(QString::number(ticks.size())));
    // Returns to manual mode so the next test's init holds.
    timeline.SetManual(true);
}

void tst_Timeline::switchingKeepsThePhase()
{
    TILTimer timer([] {});
    timer.Start(1500);
    timeline.Advance(1000);
    QCOMPARE(timer.RemainingTime(), qint64(500));
    // The switch keeps the due time. Remaining starts at 500 and shrinks with real time, and the
    // lower bound of 400 allows 100 ms between the switch and the read.
    timeline.SetManual(false);
    QVERIFY(timeline.Armed());
    const qint64 remaining = timer.RemainingTime();
    QVERIFY2(remaining <= 500 && remaining >= 400, qPrintable(QString::number(remaining)));
    timeline.SetManual(true);
    QVERIFY(!timeline.Armed());
    // Back in manual mode time stands still, so the remaining time cannot have grown.
    QVERIFY(timer.RemainingTime() <= remaining);
    timer.Stop();
}

QTEST_GUILESS_MAIN(tst_Timeline)
#include "tst_timeline.moc"
