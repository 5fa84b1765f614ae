// The window's state: the property writers, the roads from the fields to the
// state and the gauges, and the site and mount-type edits.

#include "MountFixture.h"
#include "TAbNumSpin.h"
#include "TILAngularGauge.h"
#include "TILAnimationClock.h"
#include "TILExternalGaugeHandElement.h"
#include "TILLinearGauge.h"
#include "TILLinearGaugeMinMaxHandElement.h"
#include "TILTimeline.h"
#include "TRadioGroup.h"

#include <QAbstractButton>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <cmath>
#include <limits>

namespace {

// Counts a field's value-changed events while still running its handler.
struct EventCounter
{
    // Wraps the field's current OnValueChanged handler instead of replacing it, so the form's own
    // reaction (state and gauges following the field) still runs while each event is counted. The
    // lambda captures this, so the counter has to stay alive for as long as the field can fire.
    explicit EventCounter(TAbNumSpin *field)
    {
        // Copied before the handler is overwritten; reading field->OnValueChanged inside the
        // lambda would find the lambda itself and recurse.
        auto bound = field->OnValueChanged;
        field->OnValueChanged = [this, bound](QObject *sender) {
            ++count;
            // A field with no handler bound is allowed; the event is still counted.
            if (bound)
                bound(sender);
        };
    }
    int count = 0;
};

// The four properties that have both a spin field on the form and a state value with its own
// setter and getter.
enum class Writer { Azimuth, Elevation, Latitude, Longitude };

// Maps a writer to the spin it drives. Longitude breaks out to the final return so every path
// returns a field.
TAbNumSpin *fieldOf(TfrmMount &form, Writer writer)
{
    switch (writer) {
    case Writer::Azimuth:
        return form.nsAzimuth;
    case Writer::Elevation:
        return form.nsElevation;
    case Writer::Latitude:
        return form.nsLatitude;
    case Writer::Longitude:
        break;
    }
    return form.nsLongitude;
}

// Dispatches to the form's setter for that writer; each case returns the void result of the
// setter.
void write(TfrmMount &form, Writer writer, double v)
{
    switch (writer) {
    case Writer::Azimuth:
        return form.SetAzimuth(v);
    case Writer::Elevation:
        return form.SetElevation(v);
    case Writer::Latitude:
        return form.SetLatitude(v);
    case Writer::Longitude:
        return form.SetLongitude(v);
    }
}

// Reads the form's stored state, which can differ from the field's value: writing 400 while the
// azimuth field already shows 360 leaves the state at 400 and the field at 360.
double stateOf(const TfrmMount &form, Writer writer)
{
    switch (writer) {
    case Writer::Azimuth:
        return form.Azimuth();
    case Writer::Elevation:
        return form.Elevation();
    case Writer::Latitude:
        return form.Latitude();
    case Writer::Longitude:
        break;
    }
    return form.Longitude();
}

// Marks rows where the field keeps the value MountFixture::Built() left it with. It is tested with
// std::isnan, since NaN never compares equal to itself.
constexpr double JustBuilt = std::numeric_limits<double>::quiet_NaN();

} // namespace

// Registers Writer so QTest::addColumn and QFETCH can carry it.
Q_DECLARE_METATYPE(Writer)

class tst_MountState : public QObject
{
    Q_OBJECT

private slots:
    // Puts the timeline under manual control, so reset periods pass only through Advance calls,
    // never through real time.
    void initTestCase() { TILTimeline::Instance().SetManual(true); }
    void init() { MountFixture::ClearHive(); }
    // Finishes any glide after each test so no hand is still moving when the next test builds its
    // form.
    void cleanup() { TILAnimationClock::Instance().Settle(); }

    void writerOutcomes_data();
    void writerOutcomes();
    void stateStartsAtZero();
    void fieldOnlyWritersTouchNoControl();
    void typedValuesReachStateAndGauges_data();
    void typedValuesReachStateAndGauges();

    void dialPlacesAtOnceThenGlides();
    void dialTakesTheShorterWay_data();
    void dialTakesTheShorterWay();
    void dialIgnoresTheValueItHolds();
    void dialMarkersStayWhateverTheBounds();

    void limeHandsFollowRises();
    void limeHandsDropAfterResetPeriod();
    void limeHandsDropAfterTheLaterFall();
    void sameTextLeavesGaugeAndTimersAlone();
    void firstStartElevationRoad();

    void mountTypeFromTheGroup();
    void mountTypeClickOnCheckedItemChangesNothing();
    void mountTypeItemIndexWriteRunsHandlerInside();
    void hostMountTypeLeavesGroupAlone();

private:
    // Collects reports raised while a test runs; the typed-value test requires it to stay empty.
    MountFixture fixture;
};

// Rows follow one pattern: the field clamps v into its range, and an event fires only when the
// shown text changes. When one fires, the handler copies the field's clamped value into the state;
// when none fires, the state keeps v as written. Example: azimuth 400 over 180 clamps to 360, the
// text changes from "180.0" to "360.0", so one event fires and the state becomes 360.
void tst_MountState::writerOutcomes_data()
{
    QTest::addColumn<Writer>("writer");
    QTest::addColumn<double>("start"); // the field's value before, set through the field
    QTest::addColumn<double>("v");
    QTest::addColumn<double>("state");
    QTest::addColumn<double>("fieldValue");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<int>("events");
    QTest::addColumn<double>("gauge"); // the gauge's main value afterwards

    QTest::newRow("azimuth 400 over 180")
        << Writer::Azimuth << 180.0 << 400.0 << 360.0 << 360.0 << "360.0" << 1 << 360.0;
    // The field already shows 360, so clamping leaves the text as it was, no event fires, and the
    // state keeps the raw 400.
    QTest::newRow("azimuth 400 over 360: state keeps 400")
        << Writer::Azimuth << 360.0 << 400.0 << 400.0 << 360.0 << "360.0" << 0 << 360.0;
    QTest::newRow("azimuth -5 over 180")
        << Writer::Azimuth << 180.0 << -5.0 << 0.0 << 0.0 << "0.0" << 1 << 0.0;
    // The azimuth writer moves the dial itself, so the dial goes from its layout value 99 to 0
    // even though the field and its text stay at zero and no event fires.
    QTest::newRow("azimuth 0 over 0 moves the dial from 99")
        << Writer::Azimuth << JustBuilt << 0.0 << 0.0 << 0.0 << "0.0" << 0 << 0.0;
    QTest::newRow("azimuth 180.001 over 180: same text")
        << Writer::Azimuth << 180.0 << 180.001 << 180.001 << 180.001 << "180.0" << 0 << 180.001;
    QTest::newRow("azimuth 180.01 over 180")
        << Writer::Azimuth << 180.0 << 180.01 << 180.01 << 180.01 << "180.01" << 1 << 180.01;
    // The elevation gauge only follows the field's events and bottoms out at 0, so -30 in the
    // field and the state shows as 0 on the gauge.
    QTest::newRow("elevation -30 over 19.7")
        << Writer::Elevation << 19.7 << -30.0 << -30.0 << -30.0 << "-30.0" << 1 << 0.0;
    QTest::newRow("elevation 100 over 19.7")
        << Writer::Elevation << 19.7 << 100.0 << 90.0 << 90.0 << "90.0" << 1 << 90.0;
    QTest::newRow("elevation 100 over 90: gauge not moved")
        << Writer::Elevation << 90.0 << 100.0 << 100.0 << 90.0 << "90.0" << 0 << 90.0;
    QTest::newRow("elevation -95 over 0")
        << Writer::Elevation << 10.0 << -95.0 << -90.0 << -90.0 << "-90.0" << 1 << 0.0;
    // By contrast with azimuth, an elevation write that fires no event leaves the gauge at the 33
    // it was built with.
    QTest::newRow("elevation 0 over 0: gauge keeps 33")
        << Writer::Elevation << JustBuilt << 0.0 << 0.0 << 0.0 << "0.0" << 0 << 33.0;
    QTest::newRow("elevation 19.701 over 19.7: gauge not moved")
        << Writer::Elevation << 19.7 << 19.701 << 19.701 << 19.701 << "19.7" << 0 << 19.7;
    // The latitude field shows no decimals here, so 10.04 keeps the text "10" and fires nothing.
    // Latitude 100 is not clamped to 90.
    QTest::newRow("latitude 10.04 over 10")
        << Writer::Latitude << 10.0 << 10.04 << 10.04 << 10.04 << "10" << 0 << 0.0;
    QTest::newRow("latitude 100 over 10")
        << Writer::Latitude << 10.0 << 100.0 << 100.0 << 100.0 << "100" << 1 << 0.0;
    QTest::newRow("longitude 400 over 0")
        << Writer::Longitude << JustBuilt << 400.0 << 400.0 << 400.0 << "400" << 1 << 0.0;
    QTest::newRow("longitude -12.34 over 5")
        << Writer::Longitude << 5.0 << -12.34 << -12.34 << -12.34 << "-12.3" << 1 << 0.0;
}

// Sets the start value through the field, attaches the counter, makes one write, then checks the
// state, the field, its text, the event count and the matching gauge.
void tst_MountState::writerOutcomes()
{
    QFETCH(Writer, writer);
    QFETCH(double, start);
    QFETCH(double, v);
    QFETCH(double, state);
    QFETCH(double, fieldValue);
    QFETCH(QString, shown);
    QFETCH(int, events);
    QFETCH(double, gauge);

    auto form = MountFixture::Built();
    TAbNumSpin *field = fieldOf(*form, writer);
    if (!std::isnan(start))
        field->SetValue(start); // through the field, so the state and gauge follow it
    // Attached after the start value is set, so only events caused by the writer are counted.
    EventCounter counter(field);

    write(*form, writer, v);

    QCOMPARE(stateOf(*form, writer), state);
    QCOMPARE(field->Value(), fieldValue);
    QCOMPARE(field->Text(), shown);
    QCOMPARE(counter.count, events);
    // Azimuth is checked against the dial and elevation against the min/max gauge; the site
    // writers have no gauge of their own.
    if (writer == Writer::Azimuth)
        QCOMPARE(form->gNoFlyZone->Value(), gauge);
    else if (writer == Writer::Elevation)
        QCOMPARE(form->gElMinMax->Value(), gauge);
    // The site has no gauge; neither gauge moves for it.
    if (writer == Writer::Latitude || writer == Writer::Longitude) {
        // 99 and 33 are the values a built form leaves on the dial and the elevation gauge.
        QCOMPARE(form->gNoFlyZone->Value(), 99.0);
        QCOMPARE(form->gElMinMax->Value(), 33.0);
    }
}

// A built form that has had nothing written reports zero for every number, mtDrift, not in use,
// and no new antenna position.
void tst_MountState::stateStartsAtZero()
{
    auto form = MountFixture::Built();
    QCOMPARE(form->Azimuth(), 0.0);
    QCOMPARE(form->Elevation(), 0.0);
    QCOMPARE(form->Latitude(), 0.0);
    QCOMPARE(form->Longitude(), 0.0);
    QCOMPARE(form->ElevationMinimum(), 0.0);
    QCOMPARE(form->ElevationMaximum(), 0.0);
    QCOMPARE(form->NoFlyStart(), 0.0);
    QCOMPARE(form->NoFlyStop(), 0.0);
    QCOMPARE(form->Diameter(), 0.0);
    QCOMPARE(form->OpFreq(), 0.0f);
    QCOMPARE(form->MountType, mtDrift);
    QVERIFY(!form->InUse);
    QVERIFY(!form->NewAntennaAzElAvailable());
}

// These setters store values only. 200/100 and 80/10 stay in that order, and every control keeps
// what the form was built with: dish 3.2, markers 175 and 220, gauge 33, both elevation limit
// fields 0.
void tst_MountState::fieldOnlyWritersTouchNoControl()
{
    auto form = MountFixture::Built();
    form->SetNoFlyStart(200);
    form->SetNoFlyStop(100);
    form->SetElevationMinimum(80);
    form->SetElevationMaximum(10);
    form->SetDiameter(12.5);
    // Stored as given: not swapped, not checked.
    QCOMPARE(form->NoFlyStart(), 200.0);
    QCOMPARE(form->NoFlyStop(), 100.0);
    QCOMPARE(form->ElevationMinimum(), 80.0);
    QCOMPARE(form->ElevationMaximum(), 10.0);
    QCOMPARE(form->Diameter(), 12.5);
    // The dish field still shows its built 3.2, not the 12.5 passed to SetDiameter.
    QCOMPARE(form->nsDishDia->Value(), 3.2);
    QCOMPARE(form->ndlNoFlyStart->Value(), 175.0);
    QCOMPARE(form->ndlNoFlyStop->Value(), 220.0);
    QCOMPARE(form->gElMinMax->Value(), 33.0);
    QCOMPARE(form->findChild<TAbNumSpin *>("nsElMin")->Value(), 0.0);
    QCOMPARE(form->findChild<TAbNumSpin *>("nsElMax")->Value(), 0.0);
}

// Text is typed into a shown form and committed with Return. The field rounds what it shows, while
// the state keeps the parsed value unless the field's range clamps it: "45.678" shows as "45.68"
// but the elevation stays 45.678.
void tst_MountState::typedValuesReachStateAndGauges_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<double>("state");
    QTest::addColumn<double>("gauge");

    QTest::newRow("elevation keeps full precision") << "nsElevation"
                                                    << "45.678"
                                                    << "45.68" << 45.678 << 45.678;
    // -20 lies inside the elevation field's range, so the state takes it; the gauge floors at 0.
    QTest::newRow("elevation below the gauge") << "nsElevation"
                                               << "-20"
                                               << "-20.0" << -20.0 << 0.0;
    QTest::newRow("elevation above the field") << "nsElevation"
                                               << "91"
                                               << "90.0" << 90.0 << 90.0;
    QTest::newRow("azimuth above the field") << "nsAzimuth"
                                             << "400"
                                             << "360.0" << 360.0 << 360.0;
    QTest::newRow("azimuth negative") << "nsAzimuth"
                                      << "-3"
                                      << "0.0" << 0.0 << 0.0;
    // The latitude field shows one decimal here, so 12.345 displays as "12.3" while the state
    // keeps 12.345. Its gauge column is unused.
    QTest::newRow("latitude keeps full precision") << "nsLatitude"
                                                   << "12.345"
                                                   << "12.3" << 12.345 << 0.0;
}

void tst_MountState::typedValuesReachStateAndGauges()
{
    QFETCH(QString, field);
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    QFETCH(double, state);
    QFETCH(double, gauge);

    // The form needs to be shown and exposed so the editor can take focus and receive key events.
    auto form = MountFixture::Created();
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    auto *spin = form->findChild<TAbNumSpin *>(field);
    if (field == QLatin1String("nsAzimuth"))
        spin->SetValue(90); // away from the limit the typed value runs into
    spin->Editor()->setFocus();
    // Selecting everything first makes the typed text replace the current value instead of being
    // appended to it.
    spin->Editor()->selectAll();
    QTest::keyClicks(spin->Editor(), typed);
    // Return commits the text, which runs the field's value-changed handler and so updates the
    // state and gauge.
    QTest::keyClick(spin->Editor(), Qt::Key_Return);

    QCOMPARE(spin->Text(), shown);
    if (field == QLatin1String("nsElevation")) {
        QCOMPARE(form->Elevation(), state);
        QCOMPARE(form->gElMinMax->Value(), gauge);
    } else if (field == QLatin1String("nsAzimuth")) {
        QCOMPARE(form->Azimuth(), state);
        QCOMPARE(form->gNoFlyZone->Value(), gauge);
    } else {
        QCOMPARE(form->Latitude(), state);
    }
    QVERIFY(fixture.Reports.isEmpty());
}

// A built form puts the dial straight at its layout value with no glide. A later value change
// moves only the target, and the hand reaches it across animation clock steps.
void tst_MountState::dialPlacesAtOnceThenGlides()
{
    auto form = MountFixture::Built();
    TILAngularGauge *dial = form->gNoFlyZone;
    // The layout's value is placed at once.
    QCOMPARE(dial->HandPosition(), 99.0);
    QVERIFY(!dial->Gliding());

    form->DoCreate(); // a first start: azimuth 180
    QCOMPARE(dial->Value(), 180.0);
    QCOMPARE(dial->HandTarget(), 180.0);
    QCOMPARE(dial->HandPosition(), 99.0);
    QVERIFY(dial->Gliding());
    // One step leaves the hand strictly between the old and new positions, which shows the glide
    // is gradual.
    TILAnimationClock::Instance().Step();
    QVERIFY(dial->HandPosition() > 99.0 && dial->HandPosition() < 180.0);
    TILAnimationClock::Instance().Settle();
    QCOMPARE(dial->HandPosition(), 180.0);
    QVERIFY(!dial->Gliding());
}

void tst_MountState::dialTakesTheShorterWay_data()
{
    QTest::addColumn<double>("from");
    QTest::addColumn<double>("to");
    QTest::addColumn<double>("direction"); // +1 clockwise

    // Each row's direction is the sign of the shorter arc: from 350 to 10 is 20 degrees clockwise
    // across 0, rather than 340 degrees back.
    QTest::newRow("350 to 10 clockwise across the top") << 350.0 << 10.0 << 1.0;
    QTest::newRow("10 to 350 counter-clockwise") << 10.0 << 350.0 << -1.0;
    QTest::newRow("90 to 100 clockwise") << 90.0 << 100.0 << 1.0;
    // 0 to 359 is one degree counter-clockwise, so the hand must not sweep 359 degrees clockwise.
    QTest::newRow("0 to 359") << 0.0 << 359.0 << -1.0;
}

void tst_MountState::dialTakesTheShorterWay()
{
    QFETCH(double, from);
    QFETCH(double, to);
    QFETCH(double, direction);

    auto form = MountFixture::Created();
    form->SetAzimuth(from);
    // Settling first puts the hand exactly at from, so the movement measured later comes only from
    // the second write.
    TILAnimationClock::Instance().Settle();
    QCOMPARE(form->gNoFlyZone->HandPosition(), from);

    form->SetAzimuth(to);
    TILAnimationClock::Instance().Step();
    TILAnimationClock::Instance().Step();
    // The first steps go the short way: a small angle in the expected direction.
    double moved = form->gNoFlyZone->HandPosition() - from;
    if (moved > 180)
        moved -= 360;
    if (moved < -180)
        moved += 360;
    QVERIFY2(moved * direction > 0, qPrintable(QString::number(moved)));
    // After two steps the hand should have covered only a few degrees; a larger value would mean
    // it jumped or took the long way.
    QVERIFY(std::abs(moved) < 5);
    TILAnimationClock::Instance().Settle();
    // For the targets used here, std::fmod(to, 360.0) equals to itself; the check is that the hand
    // ends on the wrapped target angle.
    QCOMPARE(form->gNoFlyZone->HandPosition(), std::fmod(to, 360.0));
}

// Writing the azimuth the created form already holds starts no glide; an unchanged StepCount shows
// the animation clock never ran.
void tst_MountState::dialIgnoresTheValueItHolds()
{
    auto form = MountFixture::Created();
    TILAnimationClock::Instance().Settle();
    const quint64 before = TILAnimationClock::Instance().StepCount();
    form->SetAzimuth(180); // the writer's own last step finds the dial at 180
    QVERIFY(!form->gNoFlyZone->Gliding());
    QVERIFY(!TILAnimationClock::Instance().Running());
    QCOMPARE(TILAnimationClock::Instance().StepCount(), before);
}

// The no-fly markers keep their layout positions 175 and 220 whatever bounds are written and after
// the reset button handler runs.
void tst_MountState::dialMarkersStayWhateverTheBounds()
{
    auto form = MountFixture::Created();
    form->SetNoFlyStart(10);
    form->SetNoFlyStop(350);
    form->SetAzimuth(200);
    TILAnimationClock::Instance().Settle();
    QCOMPARE(form->ndlNoFlyStart->HandPosition(), 175.0);
    QCOMPARE(form->ndlNoFlyStop->HandPosition(), 220.0);
    form->btnResetClick(form->btnReset);
    TILAnimationClock::Instance().Settle();
    QCOMPARE(form->ndlNoFlyStart->HandPosition(), 175.0);
    QCOMPARE(form->ndlNoFlyStop->HandPosition(), 220.0);
}

// Rises move both lime hands' held values up at once and start no reset timer. Hand positions are
// fractions of the 90-degree span, so 30 lands at 30/90.
void tst_MountState::limeHandsFollowRises()
{
    auto form = MountFixture::Built();
    // Bring the hands down from the 33 handed over at loading.
    form->SetElevation(5);
    TILTimeline::Instance().Advance(1500);
    QCOMPARE(form->ndlElMax->Held(), 5.0);
    for (double e : { 10.0, 20.0, 30.0 }) {
        form->SetElevation(e);
        for (auto *hand : { form->ndlElMin, form->ndlElMax }) {
            QCOMPARE(hand->Held(), e);
            QVERIFY(!hand->ResetTimerActive());
        }
        // 400 ms between rises is shorter than the 1500 ms reset period, so nothing drops between
        // them.
        TILTimeline::Instance().Advance(400);
    }
    TILAnimationClock::Instance().Settle();
    QCOMPARE(form->ndlElMin->HandPosition(), 30.0 / 90.0);
    QCOMPARE(form->ndlElMax->HandPosition(), 30.0 / 90.0);
}

// A fall starts the reset timer, and the held values drop exactly at its end. Here 1499 ms after
// the fall to 20 they still hold 40, and one more millisecond brings both to 20.
void tst_MountState::limeHandsDropAfterResetPeriod()
{
    auto form = MountFixture::Built();
    form->SetElevation(40); // a rise above the 33 handed over at loading
    TILTimeline::Instance().Advance(3000);
    form->SetElevation(20); // a fall after a rise starts the timer afresh
    TILTimeline::Instance().Advance(1499);
    QCOMPARE(form->ndlElMax->Held(), 40.0);
    QCOMPARE(form->ndlElMin->Held(), 40.0);
    TILTimeline::Instance().Advance(1);
    QCOMPARE(form->ndlElMax->Held(), 20.0);
    QCOMPARE(form->ndlElMin->Held(), 20.0);
    TILAnimationClock::Instance().Settle();
    QCOMPARE(form->ndlElMax->HandPosition(), 20.0 / 90.0);
}

// A second fall while the timer runs does not restart it. Trace: 35 starts the timer, 30 arrives
// 700 ms later, and at 700 + 800 = 1500 ms after the first fall the held value drops to the latest
// value, 30.
void tst_MountState::limeHandsDropAfterTheLaterFall()
{
    auto form = MountFixture::Built();
    form->SetElevation(40);
    TILTimeline::Instance().Advance(10);
    QVERIFY(!form->ndlElMax->ResetTimerActive());
    form->SetElevation(35); // the fall starts the timer
    TILTimeline::Instance().Advance(700);
    form->SetElevation(30); // a running timer keeps its phase
    TILTimeline::Instance().Advance(799);
    QCOMPARE(form->ndlElMax->Held(), 40.0);
    TILTimeline::Instance().Advance(1);
    QCOMPARE(form->ndlElMax->Held(), 30.0);
    // The timer keeps running after its tick, until a hand-over finds h == v.
    QVERIFY(form->ndlElMax->ResetTimerActive());
    // A rise hands over a value equal to the held one, which stops the timer.
    form->SetElevation(45);
    QVERIFY(!form->ndlElMax->ResetTimerActive());
}

// A write whose text matches the current text fires no event. The state changes, but the gauge,
// the hand's last value and the running timer stay as they were: 300 + 1199 ms still holds 50, and
// the drop to 19.7 comes at exactly 1500 ms after the fall.
void tst_MountState::sameTextLeavesGaugeAndTimersAlone()
{
    auto form = MountFixture::Built();
    form->SetElevation(50);
    form->SetElevation(19.7);
    QVERIFY(form->ndlElMax->ResetTimerActive());
    TILTimeline::Instance().Advance(300);
    form->SetElevation(19.701);
    QCOMPARE(form->Elevation(), 19.701);
    QCOMPARE(form->gElMinMax->Value(), 19.7);
    QCOMPARE(form->ndlElMax->LastValue(), 19.7);
    QCOMPARE(form->ndlElMax->Held(), 50.0);
    // The phase is untouched: the drop still comes 1500 ms after the fall.
    TILTimeline::Instance().Advance(1199);
    QCOMPARE(form->ndlElMax->Held(), 50.0);
    TILTimeline::Instance().Advance(1);
    QCOMPARE(form->ndlElMax->Held(), 19.7);
}

// A built form shows 33 on the main hand and has given 33 to both lime hands. The first start's
// 19.7 is therefore a fall: the gauge value changes at once, while the lime hands hold 33 until
// their 1500 ms timer ends.
void tst_MountState::firstStartElevationRoad()
{
    auto form = MountFixture::Built();
    // Built: main hand at 33, both lime hands handed 33.
    QCOMPARE(form->gElMinMax->HandPosition(), 33.0 / 90.0);
    form->DoCreate(); // a first start: 19.7
    QCOMPARE(form->gElMinMax->Value(), 19.7);
    QCOMPARE(form->ndlElMin->Held(), 33.0);
    QVERIFY(form->ndlElMin->ResetTimerActive());
    TILTimeline::Instance().Advance(1500);
    QCOMPARE(form->ndlElMin->Held(), 19.7);
    QCOMPARE(form->ndlElMax->Held(), 19.7);
    TILAnimationClock::Instance().Settle();
    QCOMPARE(form->gElMinMax->HandPosition(), 19.7 / 90.0);
    QCOMPARE(form->ndlElMin->HandPosition(), 19.7 / 90.0);
}

// A created form starts at mtAllSky. In the group, item 0 selects mtDrift and item 1 selects
// mtAllSky.
void tst_MountState::mountTypeFromTheGroup()
{
    auto form = MountFixture::Created();
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    QCOMPARE(form->MountType, mtAllSky);
    QTest::mouseClick(form->rgMountType->ItemButton(0), Qt::LeftButton);
    QCOMPARE(form->MountType, mtDrift);
    QTest::mouseClick(form->rgMountType->ItemButton(1), Qt::LeftButton);
    QCOMPARE(form->MountType, mtAllSky);
}

void tst_MountState::mountTypeClickOnCheckedItemChangesNothing()
{
    auto form = MountFixture::Created();
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    // Writing MountType directly leaves the group on item 1, so the form and group disagree.
    form->MountType = mtDrift; // as after a start that loaded a drift-scan mount
    // Clicking the item that is already checked runs no handler, so the disagreement stays.
    QTest::mouseClick(form->rgMountType->ItemButton(1), Qt::LeftButton);
    QCOMPARE(form->MountType, mtDrift);
    QCOMPARE(form->rgMountType->ItemIndex(), 1);
}

// SetItemIndex runs OnClick only when the index really changes, and it runs it synchronously. A
// handler reading MountType after the form's own handler already sees the new type. Writing -1
// clears the group without a click and leaves MountType alone.
void tst_MountState::mountTypeItemIndexWriteRunsHandlerInside()
{
    auto form = MountFixture::Created();
    int clicks = 0;
    TMountType seenInside = mtAllSky;
    auto bound = form->rgMountType->OnClick;
    // Captures by reference and calls the form's handler unconditionally, since a created form has
    // one bound.
    form->rgMountType->OnClick = [&](QObject *sender) {
        ++clicks;
        bound(sender);
        seenInside = form->MountType;
    };
    form->rgMountType->SetItemIndex(1); // already checked
    QCOMPARE(clicks, 0);
    form->rgMountType->SetItemIndex(0);
    QCOMPARE(clicks, 1);
    QCOMPARE(seenInside, mtDrift);
    QCOMPARE(form->MountType, mtDrift);
    form->rgMountType->SetItemIndex(-1);
    QCOMPARE(clicks, 1);
    QCOMPARE(form->MountType, mtDrift);
    form->rgMountType->SetItemIndex(1);
    QCOMPARE(clicks, 2);
    QCOMPARE(form->MountType, mtAllSky);
}

// Writing MountType never moves the group, whether the value is mtDrift or one cast from 2.
void tst_MountState::hostMountTypeLeavesGroupAlone()
{
    auto form = MountFixture::Created();
    form->MountType = mtDrift;
    QCOMPARE(form->rgMountType->ItemIndex(), 1);
    form->MountType = static_cast<TMountType>(2);
    QCOMPARE(form->rgMountType->ItemIndex(), 1);
}

// QTEST_MAIN supplies main(). The generated moc file is included because the test class is
// declared in this source file.
QTEST_MAIN(tst_MountState)
#include "tst_mount_state.moc"
