// The azimuth dial: limiting of its main value, the first placement, the
// glide of its hands on a full circle, the fixed markers, and that nothing but
// a value write moves a hand.

#include "TILAngularGauge.h"
#include "TILAnimationClock.h"
#include "TILExternalGaugeHandElement.h"
#include "TILGaugeGeometry.h"
#include "TILTimeline.h"

#include <QtTest>

#include <cmath>
#include <limits>
#include <memory>

namespace {
// Checks the angular gauge set up as a full-circle dial over 0..360, with a main hand and two
// marker hands, all driven by the shared animation clock on a manually advanced timeline. Each
// test builds a Dial, writes values, and then steps or settles the clock to watch each hand's
// position and target. A write after loading stores the limited value at once and only sets a
// target; each clock step then moves the hand by a damped law until it rests exactly on the
// target, taking the shorter way round the circle. After every test the clock must hold no
// animations and the timeline no timers, so each test ends with its glides settled or its gauges
// destroyed.
const double NaN = std::numeric_limits<double>::quiet_NaN();

// The dial as the mount window lays it out.
struct Dial
{
    // The gauge is owned here; the markers are created as its children, so the two raw pointers
    // below are non-owning and go away with the gauge.
    std::unique_ptr<TILAngularGauge> gauge = std::make_unique<TILAngularGauge>();
    TILExternalGaugeHandElement *start = nullptr;
    TILExternalGaugeHandElement *stop = nullptr;

    // With load false the gauge is left unloaded, so a test can see how values behave before
    // Loaded() places the hands; every other test gets a loaded dial whose hands rest at 99, 175
    // and 220.
    explicit Dial(bool load = true)
    {
        gauge->resize(201, 184);
        gauge->SetMax(360);
        gauge->SetValue(99);
        gauge->SetMajorTicksCount(13);
        // Min and max angle both 90 make the scale a full circle; the tests below show values 0
        // and 360 both at hand angle 0, the top, and 90 at the right.
        gauge->SetMinAngle(90);
        gauge->SetMaxAngle(90);
        gauge->SetGlassVisible(false);
        gauge->SetHandColor(Qt::black);
        start = Marker(175);
        stop = Marker(220);
        if (load)
            gauge->Loaded();
    }

    // Each marker gets a range max of 360, but its range is not enabled here, so it shows on the
    // gauge's own 0..360 scale (see markerWithOwnRange).
    TILExternalGaugeHandElement *Marker(double value)
    {
        auto *marker = new TILExternalGaugeHandElement(gauge.get());
        marker->SetRangeMax(360);
        marker->SetValue(value);
        marker->SetHandColor(QColor(0, 255, 0));
        return marker;
    }

    // Sets the value and lets the glide finish.
    void SettleAt(double value)
    {
        gauge->SetValue(value);
        // Settle steps the clock until no hand glides and returns the number of steps taken, which
        // handFollowsTheGlideLaw counts.
        TILAnimationClock::Instance().Settle();
    }
};
} // namespace

class tst_AngularGauge : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void loadingPlacesHandsAtOnce();
    void layoutValueTakenWithoutLimiting();
    void valueWriteLimits_data();
    void valueWriteLimits();
    void equalValueChangesNothing_data();
    void equalValueChangesNothing();
    void valueShowsAtItsAngle_data();
    void valueShowsAtItsAngle();
    void handFollowsTheGlideLaw();
    void shorterWayRound_data();
    void shorterWayRound();
    void newTargetKeepsTheSpeed();
    void markersStayWhereTheLayoutPutThem();
    void markerGlidesWhenItsOwnValueChanges();
    void markerWithOwnRange();
    void partialDialGlidesWithoutWrapping();
    void mouseAndWheelMoveNothing();
    void clockRunsOnlyWhileAHandGlides();
    void advancingTimeRunsTheSteps();
    void destroyedWhileGliding();
};

void tst_AngularGauge::initTestCase()
{
    // A manual timeline moves only when a test calls Advance, so clock steps happen only where a
    // test runs them with Step, Settle or Advance.
    TILTimeline::Instance().SetManual(true);
}

void tst_AngularGauge::cleanup()
{
    // Once a test's gauges are gone, no glide or timer of theirs is left.
    QCOMPARE(TILAnimationClock::Instance().AnimatedCount(), 0);
    QCOMPARE(TILTimeline::Instance().ActiveTimerCount(), 0);
}

void tst_AngularGauge::loadingPlacesHandsAtOnce()
{
    Dial dial(false);
    QVERIFY(!dial.gauge->IsLoaded());
    dial.gauge->Loaded();
    QVERIFY(dial.gauge->IsLoaded());
    QCOMPARE(dial.gauge->Value(), 99.0);
    // Loading puts the hands straight on their values with no glide, so position and target
    // already match and the clock stays off.
    QCOMPARE(dial.gauge->HandPosition(), 99.0);
    QCOMPARE(dial.gauge->HandTarget(), 99.0);
    QCOMPARE(dial.start->HandPosition(), 175.0);
    QCOMPARE(dial.stop->HandPosition(), 220.0);
    QVERIFY(!dial.gauge->Gliding());
    QVERIFY(!TILAnimationClock::Instance().Running());
}

void tst_AngularGauge::layoutValueTakenWithoutLimiting()
{
    // Before Loaded, writes are stored exactly as given: out of range, negative or NaN alike.
    Dial dial(false);
    dial.gauge->SetValue(400);
    QCOMPARE(dial.gauge->Value(), 400.0);
    dial.gauge->SetValue(-5);
    QCOMPARE(dial.gauge->Value(), -5.0);
    dial.gauge->SetValue(NaN);
    QVERIFY(std::isnan(dial.gauge->Value()));
    QVERIFY(!dial.gauge->Gliding());
    dial.gauge->SetValue(400);
    // 400 is written last, so Loaded places the hand from it; 400 is past 360, and the end of this
    // full-circle scale is hand angle 0.
    dial.gauge->Loaded();
    // The hand shows it at the scale's end; the value itself stays until written.
    QCOMPARE(dial.gauge->Value(), 400.0);
    QCOMPARE(dial.gauge->HandPosition(), 0.0);
    QVERIFY(!dial.gauge->Gliding());
    dial.gauge->SetValue(400); // now limited to 360, which differs from 400
    QCOMPARE(dial.gauge->Value(), 360.0);
}

void tst_AngularGauge::valueWriteLimits_data()
{
    QTest::addColumn<double>("written");
    QTest::addColumn<double>("stored");
    QTest::addColumn<double>("angle");
    // angle is the hand's target and final position: 360, and anything limited to it, shows at 0,
    // and NaN is stored as the minimum, 0.
    QTest::newRow("inside") << 180.0 << 180.0 << 180.0;
    QTest::newRow("above max") << 400.0 << 360.0 << 0.0;
    QTest::newRow("max") << 360.0 << 360.0 << 0.0;
    QTest::newRow("below min") << -10.0 << 0.0 << 0.0;
    QTest::newRow("not a number") << NaN << 0.0 << 0.0;
    QTest::newRow("plus infinity") << std::numeric_limits<double>::infinity() << 360.0 << 0.0;
    QTest::newRow("fraction of a degree") << 12.25 << 12.25 << 12.25;
}

void tst_AngularGauge::valueWriteLimits()
{
    QFETCH(double, written);
    QFETCH(double, stored);
    QFETCH(double, angle);
    Dial dial;
    dial.gauge->SetValue(written);
    // Stored at once; the hand only aims there.
    QCOMPARE(dial.gauge->Value(), stored);
    QCOMPARE(dial.gauge->HandTarget(), angle);
    // The hand still stands where loading put it, 99, until the clock steps; every row's target
    // differs from 99, so each one starts a glide.
    QCOMPARE(dial.gauge->HandPosition(), 99.0);
    QVERIFY(dial.gauge->Gliding());
    TILAnimationClock::Instance().Settle();
    QCOMPARE(dial.gauge->HandPosition(), angle);
}

void tst_AngularGauge::equalValueChangesNothing_data()
{
    QTest::addColumn<double>("held");
    QTest::addColumn<double>("written");
    // Each row first settles at held, then writes a value that limits to held; e.g. 400 limits to
    // 360, equal to the held 360, so no glide starts and the clock stays stopped.
    QTest::newRow("the layout value") << 99.0 << 99.0;
    QTest::newRow("same after a glide") << 180.0 << 180.0;
    QTest::newRow("limits to the held max") << 360.0 << 400.0;
    QTest::newRow("limits to the held min") << 0.0 << -1.0;
    QTest::newRow("not a number at min") << 0.0 << NaN;
}

void tst_AngularGauge::equalValueChangesNothing()
{
    QFETCH(double, held);
    QFETCH(double, written);
    Dial dial;
    dial.SettleAt(held);
    const double position = dial.gauge->HandPosition();
    dial.gauge->SetValue(written);
    QCOMPARE(dial.gauge->Value(), held);
    QVERIFY(!dial.gauge->Gliding());
    QCOMPARE(dial.gauge->HandPosition(), position);
    QVERIFY(!TILAnimationClock::Instance().Running());
}

void tst_AngularGauge::valueShowsAtItsAngle_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<double>("angle");
    // Value 360 is the same point as 0 on the full circle, so its settled angle is reported as 0,
    // not 360.
    QTest::newRow("0 at the top") << 0.0 << 0.0;
    QTest::newRow("90 at the right") << 90.0 << 90.0;
    QTest::newRow("175") << 175.0 << 175.0;
    QTest::newRow("180 at the bottom") << 180.0 << 180.0;
    QTest::newRow("270 at the left") << 270.0 << 270.0;
    QTest::newRow("360 at the top") << 360.0 << 0.0;
}

void tst_AngularGauge::valueShowsAtItsAngle()
{
    QFETCH(double, value);
    QFETCH(double, angle);
    Dial dial;
    dial.SettleAt(value);
    // Exact equality rather than QCOMPARE's fuzzy compare, so the hand must land on the angle to
    // the last bit; on failure the message prints 17 digits.
    QVERIFY2(dial.gauge->HandPosition() == angle,
        qPrintable(QString::number(dial.gauge->HandPosition(), 'g', 17)));
}

void tst_AngularGauge::handFollowsTheGlideLaw()
{
    Dial dial;
    dial.gauge->SetValue(180);
    TILAnimationClock &clock = TILAnimationClock::Instance();
    clock.Step();
    // Each step keeps 0.84 of the hand's speed and adds 1.5 % of the remaining distance: from 99
    // to 180 the first step moves 0.015 × 81 = 1.215 to 100.215, the second 0.84 × 1.215 + 0.015 ×
    // 79.785 ≈ 2.217 to about 102.432.
    QCOMPARE(dial.gauge->HandPosition(), 99 + 0.015 * 81);
    clock.Step();
    QCOMPARE(dial.gauge->HandPosition(),
        99 + 0.015 * 81 + 0.84 * 0.015 * 81 + 0.015 * (81 - 0.015 * 81));
    // The two steps already taken plus Settle's count; the glide must end within 65 to 135 steps
    // and then stop exactly on 180.
    const int steps = 2 + clock.Settle();
    QVERIFY2(steps >= 65 && steps <= 135, qPrintable(QString::number(steps)));
    QCOMPARE(dial.gauge->HandPosition(), 180.0);
    QVERIFY(!dial.gauge->Gliding());
}

void tst_AngularGauge::shorterWayRound_data()
{
    QTest::addColumn<double>("from");
    QTest::addColumn<double>("to");
    QTest::addColumn<double>("way");
    // way is the signed angle the hand should travel: 350 to 10 goes +20 through the top rather
    // than -340 the long way; 360 starts at the top, so 20 is +20.
    QTest::newRow("350 to 10 clockwise") << 350.0 << 10.0 << 20.0;
    QTest::newRow("10 to 350 counter-clockwise") << 10.0 << 350.0 << -20.0;
    QTest::newRow("360 to 20 clockwise") << 360.0 << 20.0 << 20.0;
}

void tst_AngularGauge::shorterWayRound()
{
    QFETCH(double, from);
    QFETCH(double, to);
    QFETCH(double, way);
    Dial dial;
    dial.SettleAt(from);
    dial.gauge->SetValue(to);
    TILAnimationClock &clock = TILAnimationClock::Instance();
    clock.Step();
    // GlideDistance from the start to the current angle on a 360 circle; after one step it must be
    // 1.5 % of way, e.g. 0.3 for +20, which also shows the direction chosen.
    QCOMPARE(GlideDistance(from, dial.gauge->HandPosition(), 360), 0.015 * way);
    while (dial.gauge->Gliding()) {
        clock.Step();
        const double travelled = GlideDistance(from, dial.gauge->HandPosition(), 360) / way;
        // The share of the way travelled never falls back behind the start and overshoots by less
        // than 6 % before the hand rests on the target.
        QVERIFY2(travelled > -0.001 && travelled < 1.06, qPrintable(QString::number(travelled)));
    }
    QCOMPARE(dial.gauge->HandPosition(), to);
}

void tst_AngularGauge::newTargetKeepsTheSpeed()
{
    Dial dial;
    dial.gauge->SetValue(180);
    TILAnimationClock &clock = TILAnimationClock::Instance();
    // Fifteen steps in all, so the hand has built up speed; speed is the move made by the last of
    // them.
    for (int i = 0; i < 14; ++i)
        clock.Step();
    const double before = dial.gauge->HandPosition();
    clock.Step();
    const double position = dial.gauge->HandPosition();
    const double speed = position - before;
    QVERIFY(speed > 1.0);

    dial.gauge->SetValue(120); // behind the hand now
    QCOMPARE(dial.gauge->HandTarget(), 120.0);
    // The write sets only the target; position and speed are left as they were.
    QCOMPARE(dial.gauge->HandPosition(), position);
    clock.Step();
    // Carried on by the speed it had, turning towards the new target.
    QCOMPARE(dial.gauge->HandPosition() - position, 0.84 * speed + 0.015 * (120 - position));
    // Carrying 0.84 of a speed above 1, the hand still moves forward on this step even though 120
    // is behind it.
    QVERIFY(dial.gauge->HandPosition() > position);
    clock.Settle();
    QCOMPARE(dial.gauge->HandPosition(), 120.0);
}

void tst_AngularGauge::markersStayWhereTheLayoutPutThem()
{
    Dial dial;
    TILAnimationClock &clock = TILAnimationClock::Instance();
    // Writes in range, above the max, at the min and NaN each move only the main hand's target,
    // never the markers.
    for (double value : { 180.0, 0.0, 400.0, 200.0, NaN }) {
        dial.gauge->SetValue(value);
        QVERIFY(!dial.start->Gliding());
        QVERIFY(!dial.stop->Gliding());
        clock.Step();
        QCOMPARE(dial.start->HandPosition(), 175.0);
        QCOMPARE(dial.stop->HandPosition(), 220.0);
    }
    clock.Settle();
    QCOMPARE(dial.start->HandPosition(), 175.0);
    QCOMPARE(dial.stop->HandPosition(), 220.0);
    // Elements holds just the two markers: main value writes add no element.
    QCOMPARE(dial.gauge->Elements().size(), size_t(2));
}

void tst_AngularGauge::markerGlidesWhenItsOwnValueChanges()
{
    Dial dial;
    dial.start->SetValue(200);
    QCOMPARE(dial.start->Value(), 200.0);
    QCOMPARE(dial.start->HandPosition(), 175.0);
    QCOMPARE(dial.start->HandTarget(), 200.0);
    QVERIFY(dial.start->Gliding());
    // The gauge counts as gliding while any of its hands glides, here only the marker.
    QVERIFY(dial.gauge->Gliding());
    TILAnimationClock::Instance().Step();
    // The marker follows the same law as the main hand: 1.5 % of the 25 still to go on the first
    // step.
    QCOMPARE(dial.start->HandPosition(), 175 + 0.015 * 25);
    TILAnimationClock::Instance().Settle();
    QCOMPARE(dial.start->HandPosition(), 200.0);
    QCOMPARE(dial.gauge->HandPosition(), 99.0); // the main hand stayed
}

void tst_AngularGauge::markerWithOwnRange()
{
    // With its own range enabled, a marker spreads that range over the dial.
    Dial dial;
    dial.stop->SetRangeMin(0);
    dial.stop->SetRangeMax(720);
    dial.stop->SetRangeEnabled(true);
    TILAnimationClock::Instance().Settle();
    // With its range 0..720 spread over the full circle, value 220 shows at 220 / 720 × 360 = 110.
    QCOMPARE(dial.stop->HandPosition(), 110.0);
    dial.stop->SetRangeEnabled(false);
    TILAnimationClock::Instance().Settle();
    // Disabled, the marker goes back to the gauge's 0..360 scale, where 220 shows at 220.
    QCOMPARE(dial.stop->HandPosition(), 220.0);
}

void tst_AngularGauge::partialDialGlidesWithoutWrapping()
{
    // A 270-degree dial: from the end back to the start the hand goes the way
    // of the scale, through the top, not across the gap at the bottom.
    TILAngularGauge gauge;
    gauge.SetMin(0);
    gauge.SetMax(100);
    // In hand angles, clockwise from the top, these ends fall at 225 for value 0 (lower left) and
    // 135 for value 100 (lower right), leaving a 90-degree gap at the bottom.
    gauge.SetMinAngle(225);
    gauge.SetMaxAngle(-45);
    gauge.SetValue(100);
    gauge.Loaded();
    QCOMPARE(gauge.HandPosition(), 135.0);
    gauge.SetValue(0);
    QCOMPARE(gauge.HandTarget(), 225.0);
    TILAnimationClock &clock = TILAnimationClock::Instance();
    clock.Step();
    // The first step goes down from 135, away from the gap: 1.5 % of the 270-degree way, 4.05.
    QCOMPARE(gauge.HandPosition(), 135 - 0.015 * 270);
    bool passedTheTop = false;
    while (gauge.Gliding()) {
        clock.Step();
        const double angle = gauge.HandPosition();
        // The overshoot past the start (5.4 % of 270) reaches 210; the bottom stays clear.
        QVERIFY2(angle <= 140 || angle >= 200, qPrintable(QString::number(angle)));
        // An angle within 20 degrees of the top shows the hand crossed it on its way back to the
        // start.
        passedTheTop = passedTheTop || angle < 20 || angle > 340;
    }
    QVERIFY(passedTheTop);
    QCOMPARE(gauge.HandPosition(), 225.0);
}

void tst_AngularGauge::mouseAndWheelMoveNothing()
{
    Dial dial;
    dial.gauge->show();
    QVERIFY(QTest::qWaitForWindowExposed(dial.gauge.get()));
    // NoFocus, so clicks cannot give the gauge keyboard focus.
    QCOMPARE(dial.gauge->focusPolicy(), Qt::NoFocus);
    const QPoint centre = dial.gauge->rect().center();
    // Clicks, double clicks, drags across the centre and wheel turns, at the centre and three
    // offsets from it; none may change the value or start a glide.
    for (const QPoint &offset : { QPoint(0, 0), QPoint(60, 0), QPoint(0, 60), QPoint(-40, -40) }) {
        QTest::mouseClick(dial.gauge.get(), Qt::LeftButton, {}, centre + offset);
        QTest::mouseDClick(dial.gauge.get(), Qt::LeftButton, {}, centre + offset);
        QTest::mousePress(dial.gauge.get(), Qt::LeftButton, {}, centre + offset);
        QTest::mouseMove(dial.gauge.get(), centre - offset);
        QTest::mouseRelease(dial.gauge.get(), Qt::LeftButton, {}, centre - offset);
        for (int delta : { 120, -120, 480 }) {
            QWheelEvent wheel(QPointF(centre + offset),
                dial.gauge->mapToGlobal(QPointF(centre + offset)), QPoint(), QPoint(0, delta),
                Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(dial.gauge.get(), &wheel);
        }
    }
    // Any events queued by the clicks are handled before the checks.
    QCoreApplication::processEvents();
    QCOMPARE(dial.gauge->Value(), 99.0);
    QVERIFY(!dial.gauge->Gliding());
    QCOMPARE(dial.gauge->HandPosition(), 99.0);
    QCOMPARE(dial.start->HandPosition(), 175.0);
    QCOMPARE(dial.stop->HandPosition(), 220.0);
    QVERIFY(!dial.gauge->hasFocus());
}

void tst_AngularGauge::clockRunsOnlyWhileAHandGlides()
{
    TILAnimationClock &clock = TILAnimationClock::Instance();
    Dial first;
    Dial second;
    QVERIFY(!clock.Running());
    QCOMPARE(TILTimeline::Instance().ActiveTimerCount(), 0);

    first.gauge->SetValue(10);
    QVERIFY(clock.Running());
    QVERIFY(clock.IsAnimating(first.gauge.get()));
    QVERIFY(!clock.IsAnimating(second.gauge.get()));
    second.gauge->SetValue(300);
    // One clock for every gauge: still a single timer.
    QCOMPARE(clock.AnimatedCount(), 2);
    QCOMPARE(TILTimeline::Instance().ActiveTimerCount(), 1);

    second.gauge->SetValue(99); // back where its hand still stands: it rests at the next step
    // Steps run until both gauges rest; the clock must keep running while either still glides, and
    // stop with its timer once neither does.
    while (first.gauge->Gliding() || second.gauge->Gliding()) {
        QVERIFY(clock.Running());
        clock.Step();
    }
    QVERIFY(!clock.Running());
    QCOMPARE(clock.AnimatedCount(), 0);
    QCOMPARE(TILTimeline::Instance().ActiveTimerCount(), 0);
}

void tst_AngularGauge::advancingTimeRunsTheSteps()
{
    Dial dial;
    dial.gauge->SetValue(180);
    // One step falls due every 10 units of timeline time: 9 gives none, the tenth gives the same
    // first step as handFollowsTheGlideLaw.
    TILTimeline::Instance().Advance(9);
    QCOMPARE(dial.gauge->HandPosition(), 99.0);
    TILTimeline::Instance().Advance(1);
    QCOMPARE(dial.gauge->HandPosition(), 99 + 0.015 * 81);
    // 2000 units are 200 steps, more than the 135 a 99-to-180 glide may take.
    TILTimeline::Instance().Advance(2000);
    QVERIFY(!dial.gauge->Gliding());
    QCOMPARE(dial.gauge->HandPosition(), 180.0);
    QVERIFY(!TILAnimationClock::Instance().Running());
}

void tst_AngularGauge::destroyedWhileGliding()
{
    // The Dial is on the heap so it can be destroyed mid-test while both the main hand and a
    // marker glide.
    auto dial = std::make_unique<Dial>();
    dial->gauge->SetValue(250);
    dial->start->SetValue(10);
    QVERIFY(TILAnimationClock::Instance().Running());
    // Destroying the gauge takes its child markers with it; all its hands must leave the clock,
    // which then stops.
    dial.reset();
    QCOMPARE(TILAnimationClock::Instance().AnimatedCount(), 0);
    QVERIFY(!TILAnimationClock::Instance().Running());
    TILAnimationClock::Instance().Step(); // nothing left to touch
}

QTEST_MAIN(tst_AngularGauge)
#include "tst_angulargauge.moc"
