// "Reset" and the members a host program uses: the beam width, the no-fly
// test, the procedure slot.

#include "MountFixture.h"
#include "TAbNumSpin.h"
#include "TILAngularGauge.h"
#include "TILAnimationClock.h"
#include "TILLinearGauge.h"
#include "TRadioGroup.h"
#include "TRegistry.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <cmath>
#include <limits>

namespace {

// Count the calls of the two host procedures. The procedure slot is shared by all windows, so each
// test that counts sets these back to zero itself.
int pCalls = 0;
int qCalls = 0;
void procedureP()
{
    ++pCalls;
}
void procedureQ()
{
    ++qCalls;
}
// A host procedure that throws, for checking that NotifyUserOfChange lets the error out to its
// caller.
void failingProcedure()
{
    throw Exception(QStringLiteral("host failed"));
}

// Captures a form's values, mount type, flag, group index and beam-width label. Two captures
// compared with the defaulted operator== then tell whether a call changed any of them, member by
// member in declaration order.
struct Snapshot
{
    // The vector holds the state values first and then the raw values of the frequency and dish
    // fields and of the two gauges, so a change that reaches only a control still shows.
    explicit Snapshot(TfrmMount &f)
        : values { f.Azimuth(), f.Elevation(), f.Latitude(), f.Longitude(), f.ElevationMinimum(),
            f.ElevationMaximum(), f.NoFlyStart(), f.NoFlyStop(), f.Diameter(), f.OpFreq(),
            f.nsOpFreq->Value(), f.nsDishDia->Value(), f.gNoFlyZone->Value(), f.gElMinMax->Value() }
        , mountType(f.MountType)
        , inUse(f.InUse)
        , itemIndex(f.rgMountType->ItemIndex())
        , label(f.lblHPBW->text())
    { }
    bool operator==(const Snapshot &) const = default;
    std::vector<double> values;
    TMountType mountType;
    bool inUse;
    int itemIndex;
    QString label;
};

// Counts every value-changed event of the four handled fields and the group's clicks.
struct EventLog
{
    // Each handler is replaced by a lambda that counts and then calls the handler bound before, so
    // the form behaves as it would without the log. The lambdas hold this, so the log must stay
    // alive as long as the form may raise these events.
    explicit EventLog(TfrmMount &form)
    {
        for (TAbNumSpin *field :
            { form.nsAzimuth, form.nsElevation, form.nsLatitude, form.nsLongitude }) {
            auto bound = field->OnValueChanged;
            field->OnValueChanged = [this, bound](QObject *sender) {
                ++events;
                bound(sender);
            };
        }
        auto bound = form.rgMountType->OnClick;
        form.rgMountType->OnClick = [this, bound](QObject *sender) {
            ++clicks;
            bound(sender);
        };
    }
    int events = 0;
    int clicks = 0;
};

} // namespace

class tst_MountResetHost : public QObject
{
    Q_OBJECT

private slots:
    // Each test starts from an empty hive, so no settings stored by an earlier test are loaded
    // when a form is created.
    void init() { MountFixture::ClearHive(); }
    // The animation clock is a single instance, so it is settled after every test rather than per
    // form.
    void cleanup() { TILAnimationClock::Instance().Settle(); }

    void resetSetsStandardValues();
    void resetTwiceRaisesNothing();
    void resetFromDriftScanClicksOnceInsideItsStep();
    void resetAfterLoadedDriftScan();
    void resetWithAzimuthFieldShowingTheValue();
    void resetWithElevationFieldShowingTheValue();
    void closeAfterResetStoresStandardValues();

    void beamWidth_data();
    void beamWidth();
    void beamWidthWidths();
    void beamWidthFailures_data();
    void beamWidthFailures();
    void opFreqFollowsOnlyReads();
    void noFly_data();
    void noFly();
    void noFlyWithNaN_data();
    void noFlyWithNaN();
    void procedureSlotSharedByWindows();
    void hostProcedureErrorPassesOut();
    void resetMethodChangesNothing();

private:
    MountFixture fixture;
};

// Moves the azimuth, elevation, frequency, dish and group away from the standard values so that
// each comparison below proves reset wrote it. Reset clears the beam-width label to "HPBW:"
// without computing a width, so OpFreq stays 0 until HPBW is called. Diameter becomes 3 while the
// dish field shows 3.2.
void tst_MountResetHost::resetSetsStandardValues()
{
    auto form = MountFixture::Created();
    form->SetAzimuth(33);
    form->SetElevation(45);
    form->nsOpFreq->SetValue(610);
    form->nsDishDia->SetValue(25);
    form->rgMountType->SetItemIndex(0);

    form->btnResetClick(form->btnReset);

    QCOMPARE(form->Longitude(), TfrmMount::DefaultLongitude);
    QCOMPARE(form->Latitude(), TfrmMount::DefaultLatitude);
    QCOMPARE(form->MountType, mtAllSky);
    QCOMPARE(form->ElevationMinimum(), 6.0);
    QCOMPARE(form->ElevationMaximum(), 88.0);
    QCOMPARE(form->NoFlyStart(), 185.0);
    QCOMPARE(form->NoFlyStop(), 180.0);
    QCOMPARE(form->rgMountType->ItemIndex(), 1);
    QCOMPARE(form->Diameter(), 3.0);
    QCOMPARE(form->Azimuth(), 180.0);
    QCOMPARE(form->Elevation(), 6.0);
    QCOMPARE(form->nsAzimuth->Text(), QStringLiteral("180.0"));
    QCOMPARE(form->nsElevation->Text(), QStringLiteral("6.0"));
    QCOMPARE(form->nsOpFreq->Text(), QStringLiteral("1420"));
    QCOMPARE(form->nsDishDia->Text(), QStringLiteral("3.2"));
    QCOMPARE(form->nsDishDia->Value(), 3.2);
    QCOMPARE(form->gNoFlyZone->Value(), 180.0);
    QCOMPARE(form->gElMinMax->Value(), 6.0);
    QCOMPARE(form->lblHPBW->text(), QStringLiteral("HPBW:"));
    QCOMPARE(form->OpFreq(), 0.0f);
    QVERIFY(!form->InNoFly(0)); // the azimuth stands on a bound
    // The beam width comes from the dish field's 3.2, not from Diameter.
    QCOMPARE(form->HPBW(), 3.7801150029165913);
}

// On a form that already holds the standard values, reset must change no field text, so it raises
// no value-changed event and no group click, and every captured value stays as it was.
void tst_MountResetHost::resetTwiceRaisesNothing()
{
    auto form = MountFixture::Created();
    form->btnResetClick(form->btnReset);
    const Snapshot after(*form);
    EventLog log(*form);
    form->btnResetClick(form->btnReset);
    QCOMPARE(log.events, 0);
    QCOMPARE(log.clicks, 0);
    QVERIFY(Snapshot(*form) == after);
}

// Index 0 turns the state to drift scan. The wrapped click handler records what the state holds at
// the moment reset moves the group back to index 1.
void tst_MountResetHost::resetFromDriftScanClicksOnceInsideItsStep()
{
    auto form = MountFixture::Created();
    form->rgMountType->SetItemIndex(0);
    QCOMPARE(form->MountType, mtDrift);
    int clicks = 0;
    double noFlyStopAtClick = 0;
    // -1 means "never set". A recorded 0 therefore proves that the handler ran while Diameter
    // still held the created form's 0.
    double diameterAtClick = -1;
    auto bound = form->rgMountType->OnClick;
    form->rgMountType->OnClick = [&](QObject *sender) {
        ++clicks;
        // Between the no-fly bounds (set before) and the diameter (set after).
        noFlyStopAtClick = form->NoFlyStop();
        diameterAtClick = form->Diameter();
        bound(sender);
    };
    form->btnResetClick(form->btnReset);
    QCOMPARE(clicks, 1);
    QCOMPARE(noFlyStopAtClick, 180.0);
    // 0, not 3: the click came before reset wrote the diameter.
    QCOMPARE(diameterAtClick, 0.0);
    QCOMPARE(form->MountType, mtAllSky);
}

// The group already stands at index 1, so reset has nothing to click, yet it still writes mtAllSky
// into the state directly.
void tst_MountResetHost::resetAfterLoadedDriftScan()
{
    auto form = MountFixture::Created();
    form->MountType = mtDrift; // loaded; the group still shows "All Sky"
    EventLog log(*form);
    form->btnResetClick(form->btnReset);
    QCOMPARE(log.clicks, 0);
    QCOMPARE(form->MountType, mtAllSky);
}

// The field text does not change here, so the dial must move from 180.001 to 180 through the
// azimuth writer alone.
void tst_MountResetHost::resetWithAzimuthFieldShowingTheValue()
{
    auto form = MountFixture::Created();
    form->SetAzimuth(180.001); // the field shows "180.0" and the dial 180.001
    QCOMPARE(form->gNoFlyZone->Value(), 180.001);
    EventLog log(*form);
    form->btnResetClick(form->btnReset);
    QCOMPARE(form->nsAzimuth->Text(), QStringLiteral("180.0"));
    QCOMPARE(form->Azimuth(), 180.0);
    // No azimuth event, yet the writer itself puts 180 on the dial.
    QCOMPARE(form->gNoFlyZone->Value(), 180.0);
}

// Elevation 6 is already the standard value and has settled, so reset changes no text. The gauge
// must stay at 6 and start no new glide.
void tst_MountResetHost::resetWithElevationFieldShowingTheValue()
{
    auto form = MountFixture::Created();
    form->SetElevation(6.0);
    TILAnimationClock::Instance().Settle();
    auto bound = form->nsElevation->OnValueChanged;
    int events = 0;
    form->nsElevation->OnValueChanged = [&](QObject *sender) {
        ++events;
        bound(sender);
    };
    form->btnResetClick(form->btnReset);
    QCOMPARE(events, 0);
    QCOMPARE(form->gElMinMax->Value(), 6.0);
    QVERIFY(!form->gElMinMax->Gliding());
}

// Close writes the state, so the dish value of 7 set after reset leaves no trace. OpFreq is
// written as 1420 from the frequency field even though OpFreq() is still 0 after reset.
void tst_MountResetHost::closeAfterResetStoresStandardValues()
{
    auto form = MountFixture::Created();
    form->SetAzimuth(12);
    form->btnResetClick(form->btnReset);
    form->nsDishDia->SetValue(7); // the dish is never stored
    QVERIFY(form->close());
    // An empty Reports list means the close reported no error.
    QVERIFY(fixture.Reports.isEmpty());

    TRegistry reg;
    QVERIFY(reg.OpenKey(TfrmMount::SettingsKey(), false));
    QCOMPARE(reg.ReadInteger("MountType"), 1);
    QCOMPARE(reg.ReadFloat("OpFreq"), 1420.0);
    QCOMPARE(reg.ReadFloat("Latitude"), TfrmMount::DefaultLatitude);
    QCOMPARE(reg.ReadFloat("Longitude"), TfrmMount::DefaultLongitude);
    QCOMPARE(reg.ReadFloat("Azimuth"), 180.0);
    QCOMPARE(reg.ReadFloat("Elevation"), 6.0);
    QCOMPARE(reg.ReadFloat("ElevationMaximum"), 88.0);
    QCOMPARE(reg.ReadFloat("ElevationMinimum"), 6.0);
    QCOMPARE(reg.ReadFloat("NoFlyStop"), 180.0);
    QCOMPARE(reg.ReadFloat("NoFlyStart"), 185.0);
}

// Each row gives a frequency in MHz, a dish in metres and the expected label. Labels show two
// significant digits: plain from 0.00017 to 24, with an exponent from 1E02 up and at 1.7E-05.
// First row: 299792458 / 1.42e9 = 0.2111 m, / 3.2 = 0.06597 rad, × 57.296 = 3.780 deg, shown as
// 3.8.
void tst_MountResetHost::beamWidth_data()
{
    QTest::addColumn<double>("mhz");
    QTest::addColumn<double>("metres");
    QTest::addColumn<QString>("label");

    QTest::newRow("layout values") << 1420.0 << 3.2 << "HPBW: 3.8 deg.";
    QTest::newRow("lowest frequency") << 0.1 << 3.2 << "HPBW: 5.4E04 deg.";
    QTest::newRow("highest frequency") << 10000.0 << 3.2 << "HPBW: 0.54 deg.";
    QTest::newRow("half metre") << 1420.0 << 0.5 << "HPBW: 24 deg.";
    QTest::newRow("five centimetres") << 1420.0 << 0.05 << "HPBW: 2.4E02 deg.";
    QTest::newRow("hundred metres") << 1420.0 << 100.0 << "HPBW: 0.12 deg.";
    QTest::newRow("10 km dish") << 10000.0 << 10000.0 << "HPBW: 0.00017 deg.";
    QTest::newRow("100 km dish") << 10000.0 << 100000.0 << "HPBW: 1.7E-05 deg.";
    // 0.21112 / 0.1214 = 1.739 rad = 99.64 deg, which two digits round to 100 and so print as
    // 1E02.
    QTest::newRow("99.64 rounds up to 1E02") << 1420.0 << 0.1214 << "HPBW: 1E02 deg.";
    // A negative dish is not refused; it only turns the sign of the width.
    QTest::newRow("negative dish") << 1420.0 << -3.2 << "HPBW: -3.8 deg.";
}

void tst_MountResetHost::beamWidth()
{
    QFETCH(double, mhz);
    QFETCH(double, metres);
    QFETCH(QString, label);

    auto form = MountFixture::Created();
    form->nsOpFreq->SetValue(mhz);
    form->nsDishDia->SetValue(metres);
    // HPBW both returns the width and writes the label. It also stores the frequency field's value
    // in hertz as OpFreq, which is compared here as a float.
    const double width = form->HPBW();
    QCOMPARE(form->lblHPBW->text(), label);
    QCOMPARE(form->OpFreq(), static_cast<float>(mhz * 1e6));
    // The ratio of wavelength to dish, as radians, in degrees.
    QVERIFY(std::abs(width - 299792458.0 / (mhz * 1e6) / metres * 180.0 / M_PI)
        <= 1e-6 * std::abs(width));
}

void tst_MountResetHost::beamWidthWidths()
{
    auto form = MountFixture::Created();
    // The layout's values give exactly this double, which a computation in
    // double precision throughout does not.
    QCOMPARE(form->HPBW(), 3.7801150029165913);
    QCOMPARE(form->OpFreq(), 1420000000.0f);
    // A single keeps about seven digits of the frequency.
    form->nsOpFreq->SetValue(1234.5678);
    // Called only for its effect on OpFreq.
    form->HPBW();
    // 1234567800 lies between floats that are 128 apart at this size. 1234567800 / 128 =
    // 9645060.94 rounds to 9645061, and × 128 gives 1234567808.
    QCOMPARE(form->OpFreq(), 1234567808.0f);
}

// Dish values that make the division fail. 1e-320 is a subnormal double, and 0.4915 / 1e-320 ≈
// 4.9e319 exceeds the largest double.
void tst_MountResetHost::beamWidthFailures_data()
{
    QTest::addColumn<double>("metres");
    QTest::addColumn<QString>("message");

    QTest::newRow("zero dish") << 0.0 << "Floating point division by zero";
    QTest::newRow("negative zero dish") << -0.0 << "Floating point division by zero";
    QTest::newRow("beyond the double range") << 1e-320 << "Floating point overflow";
}

void tst_MountResetHost::beamWidthFailures()
{
    QFETCH(double, metres);
    QFETCH(QString, message);

    auto form = MountFixture::Created();
    // A first call fills the label, so the check at the end proves that a failed call keeps the
    // earlier text.
    form->HPBW();
    const QString labelBefore = form->lblHPBW->text();
    form->nsOpFreq->SetValue(610);
    form->nsDishDia->SetValue(metres);
    try {
        form->HPBW();
        QFAIL("the beam width was computed");
    } catch (const EMathError &e) {
        QCOMPARE(e.Message(), message);
    }
    QCOMPARE(form->OpFreq(), 610000000.0f); // already set when the division failed
    QCOMPARE(form->lblHPBW->text(), labelBefore);
}

// OpFreq changes only when HPBW reads the fields. Setting the fields alone leaves OpFreq and the
// label at the layout's 1420 MHz and 3.8 deg.
void tst_MountResetHost::opFreqFollowsOnlyReads()
{
    auto form = MountFixture::Created();
    QCOMPARE(form->OpFreq(), 0.0f);
    form->HPBW();
    form->nsOpFreq->SetValue(610);
    form->nsDishDia->SetValue(12);
    QCOMPARE(form->OpFreq(), 1420000000.0f);
    QCOMPARE(form->lblHPBW->text(), QStringLiteral("HPBW: 3.8 deg."));
    form->HPBW();
    QCOMPARE(form->OpFreq(), 610000000.0f);
}

// The bounds are tried in both orders, showing that the test asks for strictly between them
// whichever is larger. The bounds themselves lie outside, and 350/10 means 10 to 350 rather than a
// range through north. Equal bounds leave nothing inside.
void tst_MountResetHost::noFly_data()
{
    QTest::addColumn<double>("start");
    QTest::addColumn<double>("stop");
    QTest::addColumn<double>("azimuth");
    QTest::addColumn<bool>("inside");

    for (const auto &[a, b] : { std::pair { 180.0, 185.0 }, std::pair { 185.0, 180.0 } }) {
        const QString bounds = QStringLiteral("%1/%2 ").arg(a).arg(b);
        QTest::newRow(qPrintable(bounds + "182")) << a << b << 182.0 << true;
        QTest::newRow(qPrintable(bounds + "180")) << a << b << 180.0 << false;
        QTest::newRow(qPrintable(bounds + "185")) << a << b << 185.0 << false;
        QTest::newRow(qPrintable(bounds + "179")) << a << b << 179.0 << false;
        QTest::newRow(qPrintable(bounds + "190")) << a << b << 190.0 << false;
    }
    QTest::newRow("equal bounds") << 90.0 << 90.0 << 90.0 << false;
    QTest::newRow("equal bounds, off") << 90.0 << 90.0 << 91.0 << false;
    QTest::newRow("350/10 is not across north: 180") << 350.0 << 10.0 << 180.0 << true;
    QTest::newRow("350/10: 355") << 350.0 << 10.0 << 355.0 << false;
    QTest::newRow("350/10: 5") << 350.0 << 10.0 << 5.0 << false;
    // An azimuth beyond 360 is compared as stored: 400 lies between 350 and 450.
    QTest::newRow("unlimited azimuth 400") << 350.0 << 450.0 << 400.0 << true;
}

void tst_MountResetHost::noFly()
{
    QFETCH(double, start);
    QFETCH(double, stop);
    QFETCH(double, azimuth);
    QFETCH(bool, inside);

    auto form = MountFixture::Built();
    form->SetNoFlyStart(start);
    form->SetNoFlyStop(stop);
    form->SetAzimuth(azimuth);
    if (azimuth > 360)
        QCOMPARE(form->Azimuth(), 360.0); // the field limits a new text...
    form->SetAzimuth(azimuth); // ...and the same text again keeps the state
    QCOMPARE(form->Azimuth(), azimuth);
    // The parameter plays no part.
    QCOMPARE(form->InNoFly(0), inside);
    QCOMPARE(form->InNoFly(182), inside);
    QCOMPARE(form->InNoFly(std::numeric_limits<float>::quiet_NaN()), inside);
}

// A NaN in start, stop or azimuth makes InNoFly raise EInvalidOp instead of answering.
void tst_MountResetHost::noFlyWithNaN_data()
{
    QTest::addColumn<double>("start");
    QTest::addColumn<double>("stop");
    QTest::addColumn<double>("azimuth");

    const double nan = std::numeric_limits<double>::quiet_NaN();
    QTest::newRow("start") << nan << 185.0 << 182.0;
    QTest::newRow("stop") << 180.0 << nan << 182.0;
    QTest::newRow("azimuth") << 180.0 << 185.0 << nan;
}

void tst_MountResetHost::noFlyWithNaN()
{
    QFETCH(double, start);
    QFETCH(double, stop);
    QFETCH(double, azimuth);

    auto form = MountFixture::Created();
    form->SetNoFlyStart(start);
    form->SetNoFlyStop(stop);
    form->SetAzimuth(azimuth);
    try {
        form->InNoFly(0);
        QFAIL("answered");
    } catch (const EInvalidOp &e) {
        QCOMPARE(e.Message(), QStringLiteral("Invalid floating point operation"));
    }
}

void tst_MountResetHost::procedureSlotSharedByWindows()
{
    auto one = MountFixture::Created();
    auto two = MountFixture::Created();
    // The counters are zeroed after both windows exist, so only the calls below are counted.
    pCalls = qCalls = 0;
    two->NotifyUserOfChange(); // an empty slot calls nothing
    one->Callback(procedureP);
    one->NotifyUserOfChange();
    QCOMPARE(pCalls, 1);
    two->NotifyUserOfChange(); // the slot belongs to all windows
    QCOMPARE(pCalls, 2);
    two->Callback(procedureQ);
    one->NotifyUserOfChange();
    QCOMPARE(pCalls, 2);
    QCOMPARE(qCalls, 1);
    // Closing and destroying a window leaves the slot set.
    two.reset();
    one->NotifyUserOfChange();
    QCOMPARE(qCalls, 2);
    one->Callback(nullptr);
    one->NotifyUserOfChange();
    QCOMPARE(pCalls, 2);
    QCOMPARE(qCalls, 2);
    // Nothing of the window's own announces a change.
    one->Callback(procedureP);
    one->btnResetClick(one->btnReset);
    one->SetAzimuth(10);
    one->close();
    QCOMPARE(pCalls, 2);
    // The slot outlives this window, so it is cleared before later tests run.
    one->Callback(nullptr);
}

// The exception thrown by the host procedure reaches the caller of NotifyUserOfChange. Clearing
// the slot afterwards keeps the failing procedure out of later tests.
void tst_MountResetHost::hostProcedureErrorPassesOut()
{
    auto form = MountFixture::Created();
    form->Callback(failingProcedure);
    QVERIFY_THROWS_EXCEPTION(Exception, form->NotifyUserOfChange());
    form->Callback(nullptr);
}

// Reset, the method, differs from the reset button. It leaves every captured value, the computed
// label and the procedure slot as they were.
void tst_MountResetHost::resetMethodChangesNothing()
{
    auto form = MountFixture::Created();
    form->HPBW();
    form->SetAzimuth(77);
    pCalls = 0;
    form->Callback(procedureP);
    const Snapshot before(*form);
    form->Reset();
    QVERIFY(Snapshot(*form) == before);
    form->NotifyUserOfChange();
    QCOMPARE(pCalls, 1); // the slot is kept
    form->Callback(nullptr);
}

QTEST_MAIN(tst_MountResetHost)
#include "tst_mount_reset_host.moc"
