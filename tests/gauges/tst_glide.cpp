// The glide law and the gauge geometry, stepped and checked as plain functions.

#include "TILGaugeGeometry.h"
#include "TILGlide.h"

#include <QtTest>

#include <cmath>
#include <limits>

namespace {
// Milestones are counted in glide steps, the first step being 1. A field left at 0 means the
// milestone never came, so peakStep stays 0 for a glide that never passes its target.
struct GlideRun
{
    int steps = 0; // the step at which the hand came to rest
    int firstReach = 0; // first step at or past the target
    int peakStep = 0; // step of the furthest excursion past the target
    double peak = 0; // that excursion, as a share of the distance
    int settledFrom = 0; // from this step on, within 1 % of the distance
};

// Runs a glide from rest on a straight scale and notes its milestones.
GlideRun RunFromRest(double from, double to)
{
    TILGlide glide;
    // Placing first puts the hand at rest on from, so the aim below starts it with zero speed.
    GlidePlace(glide, from);
    GlideAim(glide, to);
    // The distance is signed, so progress below runs from 0 towards 1 whichever way the glide
    // goes.
    const double distance = to - from;
    GlideRun run;
    // The last step that was still more than 1 % of the distance off the target; it stays 0 if
    // every step was inside that band.
    int lastOutside = 0;
    while (glide.Moving) {
        GlideStep(glide);
        ++run.steps;
        // For example, from 0.9 to 0.2 the distance is -0.7, and a position of 0.55 gives (0.55 -
        // 0.9) / -0.7 = 0.5.
        const double progress = (glide.Position - from) / distance;
        if (run.firstReach == 0 && progress >= 1.0)
            run.firstReach = run.steps;
        // peak starts at 0, so only overshoot past the target is recorded, never the shortfall
        // while approaching.
        if (progress - 1.0 > run.peak) {
            run.peak = progress - 1.0;
            run.peakStep = run.steps;
        }
        if (std::fabs(progress - 1.0) > 0.01)
            lastOutside = run.steps;
        // Caps a glide that never comes to rest, so the test fails on its counts instead of
        // hanging.
        if (run.steps > 100000)
            break;
    }
    // The glide counts as settled from the step after the last one outside the band: for the
    // full-scale glide the last step outside is 50, giving 51.
    run.settledFrom = lastOutside + 1;
    return run;
}
} // namespace

class tst_Glide : public QObject
{
    Q_OBJECT

private slots:
    void firstStepsFromRest();
    void fullScaleFromRest();
    void dialGlideLengths_data();
    void dialGlideLengths();
    void landsExactlyOnTarget_data();
    void landsExactlyOnTarget();
    void shorterWayRound_data();
    void shorterWayRound();
    void restRule_data();
    void restRule();
    void retargetKeepsSpeed();
    void placeStopsAtOnce();
    void aimAtRestWhereItStands();
    void restingHandIgnoresSteps();
    void glideDistance_data();
    void glideDistance();
    void limitToRange_data();
    void limitToRange();
    void scaleFraction_data();
    void scaleFraction();
    void dialAngle_data();
    void dialAngle();
    void dialPoint_data();
    void dialPoint();
};

void tst_Glide::firstStepsFromRest()
{
    // From rest 1 away: speed 0.015 * 1, then 0.84 * 0.015 + 0.015 * 0.985.
    TILGlide glide;
    GlideAim(glide, 1.0);
    QVERIFY(glide.Moving);
    // GlideStep returns true while the hand is still moving after the step. QCOMPARE compares
    // doubles fuzzily, so these allow rounding.
    QVERIFY(GlideStep(glide));
    QCOMPARE(glide.Speed, 0.015);
    QCOMPARE(glide.Position, 0.015);
    QVERIFY(GlideStep(glide));
    QCOMPARE(glide.Speed, 0.84 * 0.015 + 0.015 * 0.985);
    QCOMPARE(glide.Position, 0.015 + 0.84 * 0.015 + 0.015 * 0.985);
}

void tst_Glide::fullScaleFromRest()
{
    // The whole unit scale from rest: 67 steps to rest, first reaching 1 at step 25, furthest at
    // step 33, within 1 % from step 51 on. tst_LinearGauge::mainHandGlidesFromRest expects the
    // same 67 steps and 5.4 % through a gauge's main hand.
    const GlideRun run = RunFromRest(0.0, 1.0);
    QCOMPARE(run.steps, 67);
    QCOMPARE(qRound(run.peak * 1000), 54); // 5.4 % past the target
    QCOMPARE(run.firstReach, 25);
    QCOMPARE(run.peakStep, 33);
    QCOMPARE(run.settledFrom, 51);
}

void tst_Glide::dialGlideLengths_data()
{
    QTest::addColumn<double>("degrees");
    QTest::newRow("5 degrees") << 5.0;
    QTest::newRow("30 degrees") << 30.0;
    QTest::newRow("90 degrees") << 90.0;
    QTest::newRow("half a turn") << 180.0;
}

void tst_Glide::dialGlideLengths()
{
    // A glide from rest keeps its shape at any length; only the rest
    // thresholds, fixed in degrees, make longer glides end later.
    QFETCH(double, degrees);
    // The relative milestones stay at steps 25 and 33 with a 5.4 % peak whatever the length in
    // degrees.
    const GlideRun run = RunFromRest(0.0, degrees);
    QCOMPARE(run.firstReach, 25);
    QCOMPARE(run.peakStep, 33);
    QCOMPARE(qRound(run.peak * 1000), 54);
    // Only the step count varies. A 5-degree glide may end near the 67 steps of the unit glide,
    // while from 30 degrees on the fixed thresholds keep the hand moving for at least 125 steps.
    QVERIFY2(run.steps >= 65 && run.steps <= 135, qPrintable(QString::number(run.steps)));
    if (degrees >= 30)
        QVERIFY2(run.steps >= 125, qPrintable(QString::number(run.steps)));
}

void tst_Glide::landsExactlyOnTarget_data()
{
    QTest::addColumn<double>("from");
    QTest::addColumn<double>("to");
    QTest::addColumn<double>("period");
    // A period of 0 is a straight scale with no wrapping; 360 is a dial, where a target may lie
    // across the top.
    QTest::newRow("scale up") << 0.0 << 1.0 << 0.0;
    QTest::newRow("scale down") << 0.9 << 0.2 << 0.0;
    QTest::newRow("odd fraction") << 0.0 << 33.0 / 90.0 << 0.0;
    QTest::newRow("dial") << 99.0 << 180.0 << 360.0;
    QTest::newRow("dial across the top") << 350.0 << 10.0 << 360.0;
    // A distance of 0.05 is already inside the near band of restRule, so only the speed decides
    // when the hand lands.
    QTest::newRow("dial tiny") << 100.0 << 100.05 << 360.0;
}

void tst_Glide::landsExactlyOnTarget()
{
    QFETCH(double, from);
    QFETCH(double, to);
    QFETCH(double, period);
    TILGlide glide;
    GlidePlace(glide, from, period);
    GlideAim(glide, to, period);
    int steps = 0;
    while (GlideStep(glide, period))
        QVERIFY(++steps < 1000);
    QVERIFY(!glide.Moving);
    // Exactly on the target, not merely near it.
    QVERIFY2(glide.Position == to, qPrintable(QString::number(glide.Position, 'g', 17)));
    QVERIFY(glide.Speed == 0.0);
}

void tst_Glide::shorterWayRound_data()
{
    QTest::addColumn<double>("from");
    QTest::addColumn<double>("to");
    QTest::addColumn<double>("way"); // signed degrees: + clockwise
    QTest::newRow("350 to 10 clockwise over the top") << 350.0 << 10.0 << 20.0;
    QTest::newRow("10 to 350 counter-clockwise") << 10.0 << 350.0 << -20.0;
    QTest::newRow("300 to 90 clockwise") << 300.0 << 90.0 << 150.0;
    QTest::newRow("90 to 300 counter-clockwise") << 90.0 << 300.0 << -150.0;
    QTest::newRow("359.5 to 0.5") << 359.5 << 0.5 << 1.0;
    QTest::newRow("no wrap needed") << 100.0 << 250.0 << 150.0;
}

void tst_Glide::shorterWayRound()
{
    QFETCH(double, from);
    QFETCH(double, to);
    QFETCH(double, way);
    TILGlide glide;
    GlidePlace(glide, from, 360);
    GlideAim(glide, to, 360);
    // Only one step is taken here, to check the direction before looping.
    GlideStep(glide, 360);
    // The first step goes 0.015 of the way, in the way's direction.
    QCOMPARE(GlideDistance(from, glide.Position, 360), 0.015 * way);
    double furthest = 0;
    double behind = 0;
    while (glide.Moving) {
        GlideStep(glide, 360);
        // Positions stay wrapped into [0, 360) throughout, including after crossing the top.
        QVERIFY(glide.Position >= 0 && glide.Position < 360);
        // travelled is the share of the short arc covered, 1 at the target. Dividing by the signed
        // way makes it positive in the way's direction whichever way that is.
        const double travelled = GlideDistance(from, glide.Position, 360) / way;
        furthest = std::max(furthest, travelled);
        behind = std::min(behind, travelled);
    }
    QVERIFY2(glide.Position == to, qPrintable(QString::number(glide.Position, 'g', 17)));
    // Never the long way round: the hand stays on the short arc, overshoot aside.
    QVERIFY2(furthest < 1.06, qPrintable(QString::number(furthest)));
    // A step the long way round would make travelled negative; behind starts at 0 and may only dip
    // by rounding.
    QVERIFY2(behind > -0.001, qPrintable(QString::number(behind)));
}

void tst_Glide::restRule_data()
{
    // Each row sets up a hand so that the next step's speed and remaining
    // distance are the given ones.
    QTest::addColumn<double>("distance"); // target - position before the step
    QTest::addColumn<double>("newSpeed"); // the speed the step computes
    QTest::addColumn<bool>("lands");
    // The rows bracket the thresholds: a distance of 0.0999 counts as near and 0.15 does not; a
    // speed of 0.0000099 counts as slow and 0.00002 does not. The sign of the distance does not
    // matter.
    QTest::newRow("slow and near") << 0.05 << 0.0 << true;
    QTest::newRow("slow and near, from above") << -0.05 << 0.000005 << true;
    QTest::newRow("slow but not near") << 0.15 << 0.0 << false;
    QTest::newRow("near but not slow") << 0.05 << 0.00002 << false;
    QTest::newRow("just slow enough") << 0.0999 << 0.0000099 << true;
}

void tst_Glide::restRule()
{
    QFETCH(double, distance);
    QFETCH(double, newSpeed);
    QFETCH(bool, lands);
    TILGlide glide;
    glide.Position = 1.0;
    glide.Target = 1.0 + distance;
    // Inverts the law newSpeed = (1 - TILGlideResistance) * speed + TILGlideAcceleration *
    // distance, so the step computes exactly the row's newSpeed. Moving is set directly because no
    // aim is made.
    glide.Speed = (newSpeed - TILGlideAcceleration * distance) / (1 - TILGlideResistance);
    glide.Moving = true;
    QCOMPARE(GlideStep(glide), !lands);
    if (lands) {
        QVERIFY(glide.Position == glide.Target);
        QVERIFY(glide.Speed == 0.0);
    } else {
        // A step that does not land moves the hand by its new speed, so the hand ends at 1.0 +
        // newSpeed, within rounding.
        QVERIFY(std::fabs(glide.Position - (1.0 + newSpeed)) < 1e-12);
    }
}

void tst_Glide::retargetKeepsSpeed()
{
    TILGlide glide;
    GlideAim(glide, 1.0);
    // Twelve steps from rest towards 1 build up a speed above 0.02, enough to carry the hand on
    // past a retarget.
    for (int i = 0; i < 12; ++i)
        GlideStep(glide);
    const double speed = glide.Speed;
    const double position = glide.Position;
    QVERIFY(speed > 0.02);

    // Aiming a moving hand changes only its target; its speed and position are kept.
    GlideAim(glide, 0.1);
    QCOMPARE(glide.Speed, speed);
    QCOMPARE(glide.Position, position);
    QCOMPARE(glide.Target, 0.1);
    QVERIFY(glide.Moving);

    // The next step turns from the kept speed towards the new target.
    GlideStep(glide);
    const double expected = 0.84 * speed + 0.015 * (0.1 - position);
    QCOMPARE(glide.Speed, expected);
    QCOMPARE(glide.Position, position + expected);
    // On this step the kept speed still outweighs the pull back towards 0.1.
    QVERIFY(glide.Position > position); // still carried on by its speed
}

void tst_Glide::placeStopsAtOnce()
{
    TILGlide glide;
    GlideAim(glide, 1.0);
    for (int i = 0; i < 10; ++i)
        GlideStep(glide);
    // Placing halts a moving hand mid-glide: the target follows the new position and the speed
    // drops to 0.
    GlidePlace(glide, 0.25);
    QCOMPARE(glide.Position, 0.25);
    QCOMPARE(glide.Target, 0.25);
    QCOMPARE(glide.Speed, 0.0);
    QVERIFY(!glide.Moving);
}

void tst_Glide::aimAtRestWhereItStands()
{
    TILGlide glide;
    GlidePlace(glide, 0.5);
    GlideAim(glide, 0.5);
    QVERIFY(!glide.Moving);
    // On a circle, 360 is where 0 is.
    GlidePlace(glide, 0.0, 360);
    // On a period of 360 the aim stores the target as 0, the same point as the position, so the
    // hand does not start.
    GlideAim(glide, 360.0, 360);
    QVERIFY(!glide.Moving);
    QCOMPARE(glide.Target, 0.0);
}

void tst_Glide::restingHandIgnoresSteps()
{
    TILGlide glide;
    GlidePlace(glide, 0.3);
    // A resting hand neither moves nor reports motion on a step.
    QVERIFY(!GlideStep(glide));
    QCOMPARE(glide.Position, 0.3);
    QCOMPARE(glide.Speed, 0.0);
}

void tst_Glide::glideDistance_data()
{
    QTest::addColumn<double>("from");
    QTest::addColumn<double>("to");
    QTest::addColumn<double>("period");
    QTest::addColumn<double>("expected");
    QTest::newRow("straight up") << 0.2 << 0.7 << 0.0 << 0.5;
    QTest::newRow("straight down") << 0.7 << 0.2 << 0.0 << -0.5;
    // With period 0 there is no wrapping: 350 to 10 is plain 10 - 350.
    QTest::newRow("straight, no wrap") << 350.0 << 10.0 << 0.0 << -340.0;
    QTest::newRow("circle over the top") << 350.0 << 10.0 << 360.0 << 20.0;
    QTest::newRow("circle back") << 10.0 << 350.0 << 360.0 << -20.0;
    QTest::newRow("circle short arc") << 40.0 << 100.0 << 360.0 << 60.0;
    // On a period of 360, 0 and 360 are the same point, so the distance is 0.
    QTest::newRow("circle 360 is 0") << 0.0 << 360.0 << 360.0 << 0.0;
}

void tst_Glide::glideDistance()
{
    QFETCH(double, from);
    QFETCH(double, to);
    QFETCH(double, period);
    QFETCH(double, expected);
    QCOMPARE(GlideDistance(from, to, period), expected);
}

void tst_Glide::limitToRange_data()
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    QTest::addColumn<double>("value");
    QTest::addColumn<double>("min");
    QTest::addColumn<double>("max");
    QTest::addColumn<double>("expected");
    QTest::newRow("inside") << 180.0 << 0.0 << 360.0 << 180.0;
    QTest::newRow("above") << 400.0 << 0.0 << 360.0 << 360.0;
    QTest::newRow("below") << -10.0 << 0.0 << 90.0 << 0.0;
    QTest::newRow("at max") << 90.0 << 0.0 << 90.0 << 90.0;
    // The rows require a NaN value to come out as min, whether min is 0 or 5.
    QTest::newRow("not a number") << nan << 0.0 << 90.0 << 0.0;
    QTest::newRow("not a number, other min") << nan << 5.0 << 90.0 << 5.0;
    QTest::newRow("plus infinity") << inf << 0.0 << 90.0 << 90.0;
    QTest::newRow("minus infinity") << -inf << 0.0 << 90.0 << 0.0;
    // With min above max the lower bound, tested first, decides a low value.
    QTest::newRow("crossed bounds, low") << 5.0 << 10.0 << 0.0 << 10.0;
    // 20 is not below 10 but is above 0, so the upper bound decides and gives 0.
    QTest::newRow("crossed bounds, high") << 20.0 << 10.0 << 0.0 << 0.0;
}

void tst_Glide::limitToRange()
{
    QFETCH(double, value);
    QFETCH(double, min);
    QFETCH(double, max);
    QFETCH(double, expected);
    QCOMPARE(LimitToRange(value, min, max), expected);
}

void tst_Glide::scaleFraction_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<double>("min");
    QTest::addColumn<double>("max");
    QTest::addColumn<double>("expected");
    QTest::newRow("elevation 45") << 45.0 << 0.0 << 90.0 << 0.5;
    QTest::newRow("bottom") << 0.0 << 0.0 << 90.0 << 0.0;
    QTest::newRow("top") << 90.0 << 0.0 << 90.0 << 1.0;
    // (15 - 10) / (20 - 10) = 0.5.
    QTest::newRow("offset range") << 15.0 << 10.0 << 20.0 << 0.5;
    // Equal bounds give 0 instead of dividing by zero.
    QTest::newRow("empty range") << 5.0 << 5.0 << 5.0 << 0.0;
    // Fractions are limited to 0..1, so 70 on 0..1 gives 1.
    QTest::newRow("beyond the top end") << 70.0 << 0.0 << 1.0 << 1.0;
    QTest::newRow("below the bottom end") << -3.0 << 0.0 << 1.0 << 0.0;
}

void tst_Glide::scaleFraction()
{
    QFETCH(double, value);
    QFETCH(double, min);
    QFETCH(double, max);
    QFETCH(double, expected);
    QCOMPARE(ScaleFraction(value, min, max), expected);
}

void tst_Glide::dialAngle_data()
{
    QTest::addColumn<double>("fraction");
    QTest::addColumn<double>("minAngle");
    QTest::addColumn<double>("maxAngle");
    QTest::addColumn<double>("expected");
    // Full circle from the top, clockwise.
    QTest::newRow("full 0") << 0.0 << 90.0 << 90.0 << 0.0;
    QTest::newRow("full quarter") << 0.25 << 90.0 << 90.0 << 90.0;
    // The rows read minAngle and maxAngle counter-clockwise from three o'clock, so 90 is the top
    // and 0 is three o'clock. They expect a result clockwise from the top, fitting 90 - minAngle +
    // fraction * sweep, with the sweep running clockwise from minAngle to maxAngle.
    QTest::newRow("full 175 of 360") << 175.0 / 360 << 90.0 << 90.0 << 175.0;
    QTest::newRow("full 220 of 360") << 220.0 / 360 << 90.0 << 90.0 << 220.0;
    // On a full circle a whole turn wraps back: 90 - 90 + 360 gives 0, not 360.
    QTest::newRow("full end is the top") << 1.0 << 90.0 << 90.0 << 0.0;
    // Full circle starting at three o'clock.
    QTest::newRow("full from 3 o'clock") << 0.0 << 0.0 << 0.0 << 90.0;
    // 90 - 0 + 0.75 * 360 = 360, which wraps to 0.
    QTest::newRow("full from 3 o'clock, 3/4") << 0.75 << 0.0 << 0.0 << 0.0;
    // A 270-degree dial from lower left to lower right.
    QTest::newRow("partial start") << 0.0 << 225.0 << -45.0 << -135.0;
    QTest::newRow("partial middle") << 0.5 << 225.0 << -45.0 << 0.0;
    QTest::newRow("partial end") << 1.0 << 225.0 << -45.0 << 135.0;
    // A half dial over the top.
    QTest::newRow("half dial end") << 1.0 << 180.0 << 0.0 << 90.0;
}

void tst_Glide::dialAngle()
{
    QFETCH(double, fraction);
    QFETCH(double, minAngle);
    QFETCH(double, maxAngle);
    QFETCH(double, expected);
    QCOMPARE(DialAngleOfFraction(fraction, minAngle, maxAngle), expected);
}

void tst_Glide::dialPoint_data()
{
    QTest::addColumn<double>("angle");
    QTest::addColumn<QPointF>("expected");
    // DialPoint measures clockwise from the top with y growing downwards, as on screen: angle 0 at
    // radius 10 is (0, -10).
    QTest::newRow("top") << 0.0 << QPointF(0, -10);
    QTest::newRow("right") << 90.0 << QPointF(10, 0);
    QTest::newRow("bottom") << 180.0 << QPointF(0, 10);
    QTest::newRow("left") << 270.0 << QPointF(-10, 0);
}

void tst_Glide::dialPoint()
{
    QFETCH(double, angle);
    QFETCH(QPointF, expected);
    const QPointF point = DialPoint(angle, 10);
    // The comparison allows 1e-9, since the sine and cosine of these angles are not exact zeros in
    // doubles.
    QVERIFY2(
        std::fabs(point.x() - expected.x()) < 1e-9 && std::fabs(point.y() - expected.y()) < 1e-9,
        qPrintable(QStringLiteral("(%1, %2)").arg(point.x()).arg(point.y())));
}

// These tests call plain functions, so no GUI application is created.
QTEST_GUILESS_MAIN(tst_Glide)
#include "tst_glide.moc"
