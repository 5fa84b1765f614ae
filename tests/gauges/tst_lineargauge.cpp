// The elevation gauge: limiting of its main value and its two lime max-hold
// hands with their 1500 ms reset timers, driven on manual time.

#include "TILAnimationClock.h"
#include "TILLinearGauge.h"
#include "TILLinearGaugeMinMaxHandElement.h"
#include "TILTimeline.h"

#include <QtTest>

#include <array>
#include <cmath>
#include <limits>
#include <memory>

namespace {
// Used by the written-value rows to check how writes of NaN are limited.
const double NaN = std::numeric_limits<double>::quiet_NaN();

// The linear gauge as the mount window lays it out.
struct Gauge
{
    // The fixture owns the gauge. The hand elements are created with the gauge as parent and are
    // kept here only as raw pointers.
    std::unique_ptr<TILLinearGauge> gauge = std::make_unique<TILLinearGauge>();
    TILLinearGaugeMinMaxHandElement *elMin = nullptr;
    TILLinearGaugeMinMaxHandElement *elMax = nullptr;

    // With load false, a test can change settings before calling Loaded itself, the point where
    // the first placements and the first hand-over happen.
    explicit Gauge(bool load = true)
    {
        gauge->resize(107, 216);
        // The scale is 0..90 with 33 as the value at load. Hand targets and positions are read as
        // fractions of it, so 33 shows as 33.0 / 90.
        gauge->SetMax(90);
        gauge->SetValue(33);
        gauge->SetMajorTicksCount(10);
        gauge->SetCaptionText(QStringLiteral("gElMinMax"));
        gauge->SetGlassVisible(false);
        gauge->SetHandColor(Qt::black);
        elMin = new TILLinearGaugeMinMaxHandElement(gauge.get());
        elMin->SetRangeMax(90);
        // Only elMin enables its own range 0..90. elMax leaves its range off, so its value of 70
        // is placed on 0..1, at the top end.
        elMin->SetRangeEnabled(true);
        elMin->SetValue(15);
        elMin->SetHandColor(QColor(0, 255, 0));
        elMax = new TILLinearGaugeMinMaxHandElement(gauge.get());
        elMax->SetRangeMax(90);
        elMax->SetValue(70);
        elMax->SetHandColor(QColor(0, 255, 0));
        if (load)
            gauge->Loaded();
    }

    // The order matters only for COMPARE_HANDS' messages, which name elMin as ndlElMin and the
    // other as ndlElMax.
    std::array<TILLinearGaugeMinMaxHandElement *, 2> Hands() const { return { elMin, elMax }; }
};

template<typename T> QString Show(const T &value)
{
    // Converts any compared value to text through QVariant, for failure messages.
    return QVariant::fromValue(value).toString();
}

void Advance(qint64 ms)
{
    // The timeline is manual, so timers fire only here, within the milliseconds advanced.
    TILTimeline::Instance().Advance(ms);
}

void Settle()
{
    // Brings running glides to rest, so tests can read final positions right after it.
    TILAnimationClock::Instance().Settle();
}
} // namespace

// Both lime hands must tell the same story; a failure names the hand.
#define COMPARE_HANDS(fixture, expr, expected)                                                     \
    for (TILLinearGaugeMinMaxHandElement * hand : (fixture).Hands()) {                             \
        const auto actual = hand->expr;                                                            \
        const auto wanted = (expected);                                                            \
        QVERIFY2(actual == wanted,                                                                 \
            qPrintable(QStringLiteral("%1: %2 is %3, expected %4")                                 \
                           .arg(QLatin1String(hand == (fixture).elMin ? "ndlElMin" : "ndlElMax"))  \
                           .arg(QLatin1String(#expr))                                              \
                           .arg(Show(actual))                                                      \
                           .arg(Show(wanted))));                                                   \
    }

class tst_LinearGauge : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void handDefaults();
    void firstPlacementThenHandOverOf33();
    void layoutValueTakenWithoutLimiting();
    void layoutValueHandedOverLimited();
    void valueWriteLimits_data();
    void valueWriteLimits();
    void equalValueChangesNothing();
    void emptyRangeShowsAtTheBottom();
    void mainHandGlidesFromRest();

    void risingHandsFollowWithoutATimer();
    void fallHoldsForExactly1500ms();
    void secondFallDropsAfterTheFirstFallsPeriod();
    void tickKeepsTheTimerRunning();
    void fallWhileTheTimerRunsDropsAtItsNextTick();
    void reachingTheHeldValueStopsTheTimer();
    void belowZeroCountsAsZero();
    void firstStartScenario();
    void autoResetDisabledHolds();
    void minimumModeHoldsTheLowest();
    void ownSettingsOnlyMatterBeforeTheFirstHandOver();
    void mouseAndWheelMoveNothing();
    void destroyedWithATimerRunning();
};

void tst_LinearGauge::initTestCase()
{
    // Manual time holds for the whole run, so every timer below fires only when a test advances
    // the timeline.
    TILTimeline::Instance().SetManual(true);
}

void tst_LinearGauge::cleanup()
{
    // Once a test's gauges are gone, no glide or timer of theirs is left.
    QCOMPARE(TILAnimationClock::Instance().AnimatedCount(), 0);
    QCOMPARE(TILTimeline::Instance().ActiveTimerCount(), 0);
}

void tst_LinearGauge::handDefaults()
{
    TILLinearGauge gauge;
    TILLinearGaugeMinMaxHandElement hand(&gauge);
    // Both hand elements start as max-hold hands with automatic reset, which places their own
    // values on 0..1 until a range is enabled.
    QCOMPARE(hand.Mode(), gmmMax);
    QVERIFY(hand.AutoResetEnabled());
    QCOMPARE(hand.AutoResetInterval(), 1500);
    QCOMPARE(hand.Held(), 0.0);
    QVERIFY(!hand.ResetTimerActive());
    QVERIFY(!hand.RangeEnabled());
}

void tst_LinearGauge::firstPlacementThenHandOverOf33()
{
    Gauge g(false);
    // Loaded is called here, apart from the fixture, so the checks see the state it leaves at
    // once.
    g.gauge->Loaded();
    // Placed at once from their own values: 15 of its enabled 0..90, and 70
    // within 0..1, that is the top end.
    QCOMPARE(g.elMin->HandPosition(), 15.0 / 90);
    QCOMPARE(g.elMax->HandPosition(), 1.0);
    // Then the gauge placed its main hand at 33 at once and handed 33 over.
    QCOMPARE(g.gauge->HandPosition(), 33.0 / 90);
    QVERIFY(!g.gauge->HandGliding());
    COMPARE_HANDS(g, Held(), 33.0);
    COMPARE_HANDS(g, LastValue(), 33.0);
    COMPARE_HANDS(g, ResetTimerActive(), false);
    COMPARE_HANDS(g, HandTarget(), 33.0 / 90);
    // Unlike the main hand, the min-max hands glide to the handed value from their own placements.
    COMPARE_HANDS(g, Gliding(), true);
    Settle();
    COMPARE_HANDS(g, HandPosition(), 33.0 / 90);
}

void tst_LinearGauge::layoutValueTakenWithoutLimiting()
{
    Gauge g(false);
    // Before Loaded, values are stored as written, whether in range or not.
    g.gauge->SetValue(120);
    QCOMPARE(g.gauge->Value(), 120.0);
    g.gauge->SetValue(-4);
    QCOMPARE(g.gauge->Value(), -4.0);
    // Nothing is handed over while the layout is read.
    COMPARE_HANDS(g, Held(), 0.0);
    COMPARE_HANDS(g, ResetTimerActive(), false);
    QVERIFY(!g.gauge->Gliding());
}

void tst_LinearGauge::layoutValueHandedOverLimited()
{
    Gauge g(false);
    g.gauge->SetValue(120);
    g.gauge->Loaded();
    // Loaded keeps the stored 120 but limits what it shows and hands over: the main hand sits at
    // the top and both hands get 90.
    QCOMPARE(g.gauge->Value(), 120.0);
    QCOMPARE(g.gauge->HandPosition(), 1.0);
    COMPARE_HANDS(g, LastValue(), 90.0);
    COMPARE_HANDS(g, Held(), 90.0);
    COMPARE_HANDS(g, HandTarget(), 1.0);
}

void tst_LinearGauge::valueWriteLimits_data()
{
    QTest::addColumn<double>("written");
    QTest::addColumn<double>("stored");
    QTest::newRow("inside") << 45.0 << 45.0;
    QTest::newRow("above max") << 100.0 << 90.0;
    QTest::newRow("below min") << -10.0 << 0.0;
    QTest::newRow("not a number") << NaN << 0.0;
    QTest::newRow("top") << 90.0 << 90.0;
}

void tst_LinearGauge::valueWriteLimits()
{
    QFETCH(double, written);
    QFETCH(double, stored);
    Gauge g;
    // Settling first lets the main hand rest at 33/90 before the write.
    Settle();
    g.gauge->SetValue(written);
    QCOMPARE(g.gauge->Value(), stored);
    QCOMPARE(g.gauge->HandTarget(), stored / 90);
    // A write only retargets the main hand; it moves on clock steps.
    QCOMPARE(g.gauge->HandPosition(), 33.0 / 90);
    // The hands are handed the limited value.
    COMPARE_HANDS(g, LastValue(), stored);
    Settle();
    QCOMPARE(g.gauge->HandPosition(), stored / 90);
    // 1500 ms covers the falls, whose hands hold 33 until the reset tick; rises are taken at once.
    Advance(1500);
    COMPARE_HANDS(g, Held(), stored);
}

void tst_LinearGauge::equalValueChangesNothing()
{
    Gauge g;
    Settle();
    g.gauge->SetValue(20); // a fall: the timers start
    // 700 of the 1500 ms pass before the equal writes.
    Advance(700);
    g.gauge->SetValue(20);
    g.gauge->SetValue(20.0);
    // Equal writes hand nothing over, so the running timers keep their phase.
    COMPARE_HANDS(g, ResetTimerRemaining(), qint64(800));
    COMPARE_HANDS(g, Held(), 33.0);
    // 700 + 800 = 1500, so the drop lands on the original fall's phase.
    Advance(800);
    COMPARE_HANDS(g, Held(), 20.0);
}

void tst_LinearGauge::emptyRangeShowsAtTheBottom()
{
    TILLinearGauge gauge;
    gauge.SetMin(5);
    gauge.SetMax(5);
    gauge.SetValue(5);
    gauge.Loaded();
    // Equal min and max give a scale fraction of 0, the bottom.
    QCOMPARE(gauge.HandPosition(), 0.0);
}

void tst_LinearGauge::mainHandGlidesFromRest()
{
    Gauge g;
    g.gauge->SetValue(0);
    Settle();
    // 0 to 90 is the whole unit scale, matching RunFromRest(0, 1) in tst_glide: 67 steps and a 5.4
    // % overshoot.
    g.gauge->SetValue(90); // the whole scale
    int steps = 0;
    double peak = 0;
    while (g.gauge->HandGliding()) {
        // The clock is stepped once per loop rather than settled, so the steps can be counted.
        TILAnimationClock::Instance().Step();
        ++steps;
        peak = std::max(peak, g.gauge->HandPosition());
    }
    QCOMPARE(steps, 67);
    QCOMPARE(qRound((peak - 1) * 1000), 54); // 5.4 % past the top
    // This uses == to require an exact landing on 1.
    QVERIFY(g.gauge->HandPosition() == 1.0);
}

void tst_LinearGauge::risingHandsFollowWithoutATimer()
{
    Gauge g;
    g.gauge->SetValue(0);
    Advance(1500); // the hands drop to 0; the timer runs on after its tick
    COMPARE_HANDS(g, Held(), 0.0);
    COMPARE_HANDS(g, ResetTimerActive(), true);
    // Each value rises above the held one, so it is taken at once and stops the running timer.
    for (double value : { 10.0, 20.0, 30.0 }) {
        g.gauge->SetValue(value);
        COMPARE_HANDS(g, Held(), value);
        COMPARE_HANDS(g, ResetTimerActive(), false);
        COMPARE_HANDS(g, HandTarget(), value / 90);
        Advance(400);
    }
    Settle();
    // Long after, nothing has dropped, because no timer is running after a rise.
    Advance(10000);
    COMPARE_HANDS(g, Held(), 30.0);
    COMPARE_HANDS(g, HandPosition(), 30.0 / 90);
    COMPARE_HANDS(g, ResetTimerActive(), false);
}

void tst_LinearGauge::fallHoldsForExactly1500ms()
{
    Gauge g;
    g.gauge->SetValue(40);
    Settle();
    COMPARE_HANDS(g, ResetTimerActive(), false);
    g.gauge->SetValue(30); // a fall after a rise
    COMPARE_HANDS(g, Held(), 40.0);
    COMPARE_HANDS(g, ResetTimerActive(), true);
    // The timer starts with a full 1500 ms at the fall.
    COMPARE_HANDS(g, ResetTimerRemaining(), qint64(1500));
    Advance(1499);
    COMPARE_HANDS(g, Held(), 40.0);
    COMPARE_HANDS(g, HandTarget(), 40.0 / 90);
    COMPARE_HANDS(g, HandPosition(), 40.0 / 90);
    // 1499 + 1 = 1500: the drop happens exactly at the period, to the latest value of 30.
    Advance(1);
    COMPARE_HANDS(g, Held(), 30.0);
    COMPARE_HANDS(g, HandTarget(), 30.0 / 90);
    Settle();
    COMPARE_HANDS(g, HandPosition(), 30.0 / 90);
}

void tst_LinearGauge::secondFallDropsAfterTheFirstFallsPeriod()
{
    Gauge g;
    g.gauge->SetValue(40);
    // The fall from 40 to 25 starts the timers.
    g.gauge->SetValue(25);
    Advance(700);
    g.gauge->SetValue(20); // the running timer keeps its phase
    COMPARE_HANDS(g, ResetTimerRemaining(), qint64(800));
    Advance(799);
    COMPARE_HANDS(g, Held(), 40.0);
    // This is 700 + 800 = 1500 ms after the fall to 25. The hand drops straight to 20 and never
    // shows 25.
    Advance(1);
    // 1500 ms after the fall to 25, straight to the latest value.
    COMPARE_HANDS(g, Held(), 20.0);
    COMPARE_HANDS(g, HandTarget(), 20.0 / 90);
}

void tst_LinearGauge::tickKeepsTheTimerRunning()
{
    Gauge g;
    g.gauge->SetValue(10);
    Advance(1500);
    COMPARE_HANDS(g, Held(), 10.0);
    COMPARE_HANDS(g, ResetTimerActive(), true);
    // After its tick, the timer restarts a full 1500 ms period rather than stopping.
    COMPARE_HANDS(g, ResetTimerRemaining(), qint64(1500));
    // Three more periods tick with nothing lower to drop to, so the held value stays at 10.
    Advance(1500 * 3);
    COMPARE_HANDS(g, ResetTimerActive(), true);
    COMPARE_HANDS(g, Held(), 10.0);
    g.gauge->SetValue(10); // equal to the value held: no hand-over, the timer runs on
    COMPARE_HANDS(g, ResetTimerActive(), true);
    COMPARE_HANDS(g, ResetTimerRemaining(), qint64(1500));
    g.gauge->SetValue(12); // the first hand-over finding the held value equal stops it
    COMPARE_HANDS(g, ResetTimerActive(), false);
}

void tst_LinearGauge::fallWhileTheTimerRunsDropsAtItsNextTick()
{
    Gauge g;
    g.gauge->SetValue(50);
    Advance(300);
    g.gauge->SetValue(20); // fall: the timer starts, ticking every 1500 ms from here
    Advance(1500);
    COMPARE_HANDS(g, Held(), 20.0);
    // This is 500 ms into the timer's next period.
    Advance(500);
    g.gauge->SetValue(15); // the timer runs on from the earlier fall
    // 1500 - 500 = 1000 ms remain until the tick that drops the hands to 15.
    COMPARE_HANDS(g, ResetTimerRemaining(), qint64(1000));
    Advance(999);
    COMPARE_HANDS(g, Held(), 20.0);
    Advance(1);
    COMPARE_HANDS(g, Held(), 15.0);
}

void tst_LinearGauge::reachingTheHeldValueStopsTheTimer()
{
    Gauge g;
    g.gauge->SetValue(45);
    // The fall from 45 to 6 starts the timer.
    g.gauge->SetValue(6);
    COMPARE_HANDS(g, ResetTimerActive(), true);
    Advance(1000);
    g.gauge->SetValue(45); // at the held value again
    COMPARE_HANDS(g, Held(), 45.0);
    COMPARE_HANDS(g, ResetTimerActive(), false);
    // With the timer stopped, the hands never drop to 6.
    Advance(5000);
    COMPARE_HANDS(g, Held(), 45.0);
}

void tst_LinearGauge::belowZeroCountsAsZero()
{
    Gauge g;
    // -20 is limited to 0, which is a fall from 33, so the held value stays at 33 until the tick.
    g.gauge->SetValue(-20);
    QCOMPARE(g.gauge->Value(), 0.0);
    COMPARE_HANDS(g, LastValue(), 0.0);
    COMPARE_HANDS(g, Held(), 33.0);
    Advance(1500);
    COMPARE_HANDS(g, Held(), 0.0);
    Settle();
    QCOMPARE(g.gauge->HandPosition(), 0.0);
    COMPARE_HANDS(g, HandPosition(), 0.0);
}

void tst_LinearGauge::firstStartScenario()
{
    // The window's first start writes 19.7 right after loading.
    Gauge g;
    // 19.7 is a fall from 33. The main hand heads there at once while the min-max hands wait.
    g.gauge->SetValue(19.7);
    QCOMPARE(g.gauge->HandTarget(), 19.7 / 90);
    COMPARE_HANDS(g, HandTarget(), 33.0 / 90);
    COMPARE_HANDS(g, ResetTimerActive(), true);
    Advance(1499);
    COMPARE_HANDS(g, HandTarget(), 33.0 / 90);
    COMPARE_HANDS(g, HandPosition(), 33.0 / 90); // they reached 33 meanwhile
    Advance(1);
    COMPARE_HANDS(g, HandTarget(), 19.7 / 90);
    // After the tick, 2000 ms of timeline also drive the clock far enough for both kinds of hands
    // to arrive.
    Advance(2000);
    COMPARE_HANDS(g, HandPosition(), 19.7 / 90);
    QCOMPARE(g.gauge->HandPosition(), 19.7 / 90);
}

void tst_LinearGauge::autoResetDisabledHolds()
{
    Gauge g;
    // With automatic reset off, a fall starts no timer.
    for (TILLinearGaugeMinMaxHandElement *hand : g.Hands())
        hand->SetAutoResetEnabled(false);
    g.gauge->SetValue(60);
    g.gauge->SetValue(10);
    COMPARE_HANDS(g, ResetTimerActive(), false);
    Advance(6000);
    // The held value keeps the highest value, 60, for good.
    COMPARE_HANDS(g, Held(), 60.0);
    COMPARE_HANDS(g, HandPosition(), 60.0 / 90);
}

void tst_LinearGauge::minimumModeHoldsTheLowest()
{
    Gauge g;
    // elMin turns minimum-hold while elMax stays maximum-hold.
    g.elMin->SetMode(gmmMin);
    // 20 is below 33, so elMin takes it at once while elMax starts waiting out the fall.
    g.gauge->SetValue(20);
    QCOMPARE(g.elMin->Held(), 20.0);
    QVERIFY(!g.elMin->ResetTimerActive());
    QCOMPARE(g.elMax->Held(), 33.0);
    g.gauge->SetValue(50); // a rise is what a minimum hand waits out
    QCOMPARE(g.elMin->Held(), 20.0);
    QVERIFY(g.elMin->ResetTimerActive());
    // The tick lifts elMin to 50; elMax had taken 50 at once as a rise.
    Advance(1500);
    QCOMPARE(g.elMin->Held(), 50.0);
    QCOMPARE(g.elMax->Held(), 50.0);
}

void tst_LinearGauge::ownSettingsOnlyMatterBeforeTheFirstHandOver()
{
    Gauge g;
    Settle();
    // After loading, the hands' own values and ranges no longer move them: no glide starts and
    // both stay on the handed 33.
    g.elMax->SetValue(80);
    g.elMin->SetRangeEnabled(false);
    g.elMin->SetRangeMax(10);
    COMPARE_HANDS(g, Gliding(), false);
    COMPARE_HANDS(g, HandPosition(), 33.0 / 90);

    // Before loading ends, they move the first placement.
    Gauge fresh(false);
    // With its range 0..30 enabled, elMin's value of 15 is placed at 0.5.
    fresh.elMin->SetRangeMax(30);
    // elMax's range stays off, so 0.5 is placed on 0..1 directly.
    fresh.elMax->SetValue(0.5);
    fresh.gauge->Loaded();
    QCOMPARE(fresh.elMin->HandPosition(), 0.5);
    QCOMPARE(fresh.elMax->HandPosition(), 0.5);
}

void tst_LinearGauge::mouseAndWheelMoveNothing()
{
    Gauge g;
    Settle();
    // The widget is shown so that real input events reach it, and the test waits until it is
    // exposed.
    g.gauge->show();
    QVERIFY(QTest::qWaitForWindowExposed(g.gauge.get()));
    QCOMPARE(g.gauge->focusPolicy(), Qt::NoFocus);
    // Presses at the top, middle and bottom of the 216-high widget, each dragged to y 10, plus a
    // wheel turn of 240 (two notches of 120 each).
    for (int y : { 20, 100, 200 }) {
        const QPoint point(60, y);
        QTest::mouseClick(g.gauge.get(), Qt::LeftButton, {}, point);
        QTest::mouseDClick(g.gauge.get(), Qt::LeftButton, {}, point);
        QTest::mousePress(g.gauge.get(), Qt::LeftButton, {}, point);
        QTest::mouseMove(g.gauge.get(), QPoint(60, 10));
        QTest::mouseRelease(g.gauge.get(), Qt::LeftButton, {}, QPoint(60, 10));
        QWheelEvent wheel(QPointF(point), g.gauge->mapToGlobal(QPointF(point)), QPoint(),
            QPoint(0, 240), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(g.gauge.get(), &wheel);
    }
    // Delivers any queued events before the checks.
    QCoreApplication::processEvents();
    QCOMPARE(g.gauge->Value(), 33.0);
    QVERIFY(!g.gauge->Gliding());
    COMPARE_HANDS(g, Held(), 33.0);
    COMPARE_HANDS(g, ResetTimerActive(), false);
}

void tst_LinearGauge::destroyedWithATimerRunning()
{
    auto g = std::make_unique<Gauge>();
    g->gauge->SetValue(10);
    QCOMPARE(TILTimeline::Instance().ActiveTimerCount(), 3); // the clock and two reset timers
    // Destroys the gauge with both reset timers running.
    g.reset();
    // Advancing afterwards must not call into the destroyed hands; cleanup then expects no timer
    // left.
    Advance(3000); // no tick reaches a destroyed hand
}

// A full application is created, as the widget test shows the gauge and sends it events.
QTEST_MAIN(tst_LinearGauge)
#include "tst_lineargauge.moc"
