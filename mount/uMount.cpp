#include "uMount.h"

#include "FloatFormat.h"
#include "FloatMath.h"
#include "TAbNumSpin.h"
#include "TILAngularGauge.h"
#include "TILLinearGauge.h"
#include "TRadioGroup.h"
#include "TRegistry.h"

#include <QLabel>

#include <cmath>

TfrmMount *frmMount = nullptr;

namespace {

// The registry accessor of the load or the save that is running.
TRegistry *Registry = nullptr;

// The one host procedure slot, shared by every window.
TClientProcedureAsParameter ClientProcedure = nullptr;

// Frees the accessor in `Registry` however the block that created it ends.
struct RegistryScope
{
    RegistryScope() { Registry = new TRegistry(); }
    ~RegistryScope()
    {
        delete Registry;
        Registry = nullptr;
    }
    RegistryScope(const RegistryScope &) = delete;
    RegistryScope &operator=(const RegistryScope &) = delete;
};

// A stored double that is not a finite number is damage, not a setting: the
// load treats it like a value that cannot be read.
double ReadStoredFloat(const QString &Name)
{
    const double value = Registry->ReadFloat(Name);
    if (!std::isfinite(value))
        throw ERegistryException(QStringLiteral("Invalid data type for '%1'").arg(Name));
    return value;
}

constexpr long double SpeedOfLight = 299792458.0L; // m/s
constexpr float MHzToHz = 1000000.0f;
constexpr long double RadToDeg = 57.295779513082320876654618L; // 180/pi

} // namespace

TfrmMount::TfrmMount(QWidget *AOwner)
    : TForm(AOwner)
{
    ReadLayout();
}

TfrmMount::~TfrmMount() = default;

// --- Settings: load at start, save at close ---------------------------------

void TfrmMount::FormCreate(QObject *)
{
    RegistryScope scope;
    Registry->SetRootKey(HKEY_CURRENT_USER);
    if (Registry->KeyExists(SettingsKey()) && Registry->OpenKey(SettingsKey(), false)) {
        try {
            SetNoFlyStop(ReadStoredFloat(QStringLiteral("NoFlyStop")));
            SetNoFlyStart(ReadStoredFloat(QStringLiteral("NoFlyStart")));
            SetAzimuth(ReadStoredFloat(QStringLiteral("Azimuth")));
            SetElevation(ReadStoredFloat(QStringLiteral("Elevation")));
            MountType = static_cast<TMountType>(
                Registry->ReadInteger(QStringLiteral("MountType")) & 0xFF);
            SetElevationMaximum(ReadStoredFloat(QStringLiteral("ElevationMaximum")));
            SetElevationMinimum(ReadStoredFloat(QStringLiteral("ElevationMinimum")));
            // The site goes into its fields, and the state follows through
            // their events. A stored value whose text matches what the field
            // already shows raises no event; it is carried over here so that
            // the next save does not replace it by the field's old value.
            nsLongitude->SetValue(ReadStoredFloat(QStringLiteral("Longitude")));
            FLongitude = nsLongitude->Value();
            nsLatitude->SetValue(ReadStoredFloat(QStringLiteral("Latitude")));
            FLatitude = nsLatitude->Value();
        } catch (...) {
            // Whatever cannot be read is dropped with the whole key.
            Registry->DeleteKey(SettingsKey());
        }
    }
    if (!Registry->KeyExists(SettingsKey())) {
        SetLongitude(DefaultLongitude);
        SetLatitude(DefaultLatitude);
        SetNoFlyStop(185.0);
        SetNoFlyStart(180.0);
        SetAzimuth(180.0);
        SetElevation(19.7);
        SetElevationMaximum(90.0);
        MountType = mtAllSky;
    }
}

void TfrmMount::FormClose(QObject *, TCloseAction &)
{
    RegistryScope scope;
    Registry->SetRootKey(HKEY_CURRENT_USER);
    Registry->DeleteKey(SettingsKey());
    Registry->OpenKey(SettingsKey(), true);
    Registry->WriteInteger(QStringLiteral("MountType"), static_cast<int>(MountType));
    Registry->WriteFloat(QStringLiteral("OpFreq"), nsOpFreq->Value());
    Registry->WriteFloat(QStringLiteral("Latitude"), FLatitude);
    Registry->WriteFloat(QStringLiteral("Longitude"), FLongitude);
    Registry->WriteFloat(QStringLiteral("Azimuth"), FAzimuth);
    Registry->WriteFloat(QStringLiteral("Elevation"), FElevation);
    Registry->WriteFloat(QStringLiteral("ElevationMaximum"), FElevationMaximum);
    Registry->WriteFloat(QStringLiteral("ElevationMinimum"), FElevationMinimum);
    Registry->WriteFloat(QStringLiteral("NoFlyStop"), FNoFlyStop);
    Registry->WriteFloat(QStringLiteral("NoFlyStart"), FNoFlyStart);
    Registry->CloseKey();
}

// --- The roads from the fields to the state and the gauges ------------------

void TfrmMount::nsAzimuthValueChanged(QObject *)
{
    FAzimuth = nsAzimuth->Value();
    gNoFlyZone->SetValue(FAzimuth);
}

void TfrmMount::nsElevationValueChanged(QObject *)
{
    FElevation = nsElevation->Value();
    gElMinMax->SetValue(FElevation);
}

void TfrmMount::nsLongitudeValueChanged(QObject *)
{
    FLongitude = nsLongitude->Value();
}

void TfrmMount::nsLatitudeValueChanged(QObject *)
{
    FLatitude = nsLatitude->Value();
}

void TfrmMount::rgMountTypeClick(QObject *)
{
    switch (rgMountType->ItemIndex()) {
    case 0:
        MountType = mtDrift;
        break;
    case 1:
        MountType = mtAllSky;
        break;
    default:
        break;
    }
}

// The gauges raise nothing the window uses; these stay for hosts that bind them.
void TfrmMount::gaugeNoFlyZoneTurn(QObject *) { }
void TfrmMount::gaugeElMinMaxTurn(QObject *) { }
void TfrmMount::gaugeElMinMaxChange(QObject *) { }
void TfrmMount::gaugeNoFlyZoneChange(QObject *) { }

// --- Reset to standard values -----------------------------------------------

void TfrmMount::btnResetClick(QObject *)
{
    SetLongitude(DefaultLongitude);
    SetLatitude(DefaultLatitude);
    MountType = mtAllSky;
    SetElevationMinimum(6.0);
    SetElevationMaximum(88.0);
    SetNoFlyStart(185.0);
    SetNoFlyStop(180.0);
    rgMountType->SetItemIndex(1);
    FDiameter = 3.0;
    SetAzimuth(FNoFlyStop);
    SetElevation(FElevationMinimum);
    nsOpFreq->SetValue(1420.0);
    nsDishDia->SetValue(3.2);
}

// --- Property writers -------------------------------------------------------

void TfrmMount::SetLongitude(double Value)
{
    FLongitude = Value;
    nsLongitude->SetValue(Value);
}

void TfrmMount::SetLatitude(double Value)
{
    FLatitude = Value;
    nsLatitude->SetValue(Value);
}

void TfrmMount::SetAzimuth(double Value)
{
    FAzimuth = Value;
    nsAzimuth->SetValue(Value);
    // The field's event may have replaced FAzimuth by its limited value; the
    // dial shows whichever stands now, also when no event was raised.
    gNoFlyZone->SetValue(FAzimuth);
}

void TfrmMount::SetElevation(double Value)
{
    FElevation = Value;
    nsElevation->SetValue(Value);
}

void TfrmMount::SetElevationMinimum(double Value)
{
    FElevationMinimum = Value;
}

void TfrmMount::SetElevationMaximum(double Value)
{
    FElevationMaximum = Value;
}

void TfrmMount::SetNoFlyStart(double Value)
{
    FNoFlyStart = Value;
}

void TfrmMount::SetNoFlyStop(double Value)
{
    FNoFlyStop = Value;
}

// --- Host interface ---------------------------------------------------------

bool TfrmMount::NewAntennaAzElAvailable() const
{
    return false;
}

double TfrmMount::HPBW()
{
    // The widths are those of the station's reference computation: the
    // frequency in single precision, the wavelength rounded to a double, the
    // ratio kept in extended precision.
    FOpFreq = CheckedToSingle(CheckedMultiply(nsOpFreq->Value(), MHzToHz));
    const double wavelength = CheckedToDouble(CheckedDivide(SpeedOfLight, FOpFreq));
    const long double ratio = CheckedDivide(wavelength, nsDishDia->Value());
    FHPBW = CheckedToDouble(CheckedMultiply(ratio, RadToDeg));
    lblHPBW->setText(
        QStringLiteral("HPBW: ") + FloatToStrF(FHPBW, ffGeneral, 2, 2) + QStringLiteral(" deg."));
    lblHPBW->adjustSize();
    return FHPBW;
}

bool TfrmMount::Reset()
{
    return false;
}

bool TfrmMount::InNoFly(float)
{
    // Ordered comparisons: a bound or an azimuth that is not a number raises
    // EInvalidOp instead of answering.
    if (CheckedLess(FNoFlyStart, FNoFlyStop))
        return CheckedLess(FNoFlyStart, FAzimuth) && CheckedLess(FAzimuth, FNoFlyStop);
    return CheckedLess(FNoFlyStop, FAzimuth) && CheckedLess(FAzimuth, FNoFlyStart);
}

void TfrmMount::NotifyUserOfChange()
{
    if (ClientProcedure)
        ClientProcedure();
}

void TfrmMount::Callback(TClientProcedureAsParameter ClientProcedureAsParameter)
{
    ClientProcedure = ClientProcedureAsParameter;
}
