#pragma once

#include "TForm.h"
#include "uTalpixTypes.h"

#include <QString>

class QGroupBox;
class QLabel;
class QPushButton;
class QWidget;
class TAbNumSpin;
class TILAngularGauge;
class TILExternalGaugeHandElement;
class TILLinearGauge;
class TILLinearGaugeMinMaxHandElement;
class TPanel;
class TRadioGroup;

// A host's procedure: plain, parameterless, bound to no object.
using TClientProcedureAsParameter = void (*)();

// The "Mount Pointing Angles" window and the holder of the mount's state:
// pointing angles, site, mount type, elevation limits, no-fly bounds, dish
// diameter and the last beam width. A host program embeds it through the
// public members below.
class TfrmMount : public TForm
{
    Q_OBJECT

public:
    // The controls, built from the window layout.
    QGroupBox *gbMount = nullptr;
    QGroupBox *gbMountPointing = nullptr;
    TAbNumSpin *nsElevation = nullptr;
    QLabel *lblCurrentAz = nullptr;
    QLabel *lblCurrentEl = nullptr;
    TRadioGroup *rgMountType = nullptr;
    QGroupBox *gbElRange = nullptr;
    TAbNumSpin *nsAzimuth = nullptr;
    TAbNumSpin *nsLatitude = nullptr;
    QLabel *lblLatitude = nullptr;
    TAbNumSpin *nsLongitude = nullptr;
    QLabel *lblLongitude = nullptr;
    QLabel *lblHPBW = nullptr;
    TAbNumSpin *nsOpFreq = nullptr;
    QLabel *lblOpFreq = nullptr;
    TAbNumSpin *nsDishDia = nullptr;
    QLabel *lblDishDia = nullptr;
    QPushButton *btnReset = nullptr;
    TPanel *Panel1 = nullptr;
    TILAngularGauge *gNoFlyZone = nullptr;
    TILExternalGaugeHandElement *ndlNoFlyStart = nullptr;
    TILExternalGaugeHandElement *ndlNoFlyStop = nullptr;
    TPanel *Panel2 = nullptr;
    TILLinearGauge *gElMinMax = nullptr;
    TILLinearGaugeMinMaxHandElement *ndlElMin = nullptr;
    TILLinearGaugeMinMaxHandElement *ndlElMax = nullptr;

    // Event handlers, bound by name from the layout.
    void FormCreate(QObject *Sender);
    void nsAzimuthValueChanged(QObject *Sender);
    void nsElevationValueChanged(QObject *Sender);
    void FormClose(QObject *Sender, TCloseAction &Action);
    void gaugeNoFlyZoneTurn(QObject *Sender);
    void gaugeElMinMaxTurn(QObject *Sender);
    void btnResetClick(QObject *Sender);
    void nsLongitudeValueChanged(QObject *Sender);
    void nsLatitudeValueChanged(QObject *Sender);
    void rgMountTypeClick(QObject *Sender);
    void gaugeElMinMaxChange(QObject *Sender);
    void gaugeNoFlyZoneChange(QObject *Sender);

private:
    double FHPBW = 0;
    float FOpFreq = 0;
    double FElevationMinimum = 0;
    double FElevationMaximum = 0;
    double FNoFlyStart = 0;
    double FNoFlyStop = 0;
    double FLongitude = 0;
    double FLatitude = 0;
    double FAzimuth = 0;
    double FElevation = 0;
    double FDiameter = 0;

public:
    bool InUse = false;
    TMountType MountType = mtDrift;

    explicit TfrmMount(QWidget *AOwner = nullptr);
    ~TfrmMount() override;

    bool Reset();
    bool InNoFly(float value);
    void NotifyUserOfChange();
    void Callback(TClientProcedureAsParameter ClientProcedureAsParameter);

    // Properties: a reader X() and, where there is one, a writer SetX(v).
    bool NewAntennaAzElAvailable() const;
    double HPBW();
    float OpFreq() const { return FOpFreq; }
    double Longitude() const { return FLongitude; }
    void SetLongitude(double Value);
    double Latitude() const { return FLatitude; }
    void SetLatitude(double Value);
    double Azimuth() const { return FAzimuth; }
    void SetAzimuth(double Value);
    double Elevation() const { return FElevation; }
    void SetElevation(double Value);
    double Diameter() const { return FDiameter; }
    void SetDiameter(double Value) { FDiameter = Value; }
    double ElevationMinimum() const { return FElevationMinimum; }
    void SetElevationMinimum(double Value);
    double ElevationMaximum() const { return FElevationMaximum; }
    void SetElevationMaximum(double Value);
    double NoFlyStart() const { return FNoFlyStart; }
    void SetNoFlyStart(double Value);
    double NoFlyStop() const { return FNoFlyStop; }
    void SetNoFlyStop(double Value);

    // The settings key of the station software, per user.
    static QString SettingsKey()
    {
        return QStringLiteral("\\SOFTWARE\\Talpix Net\\Antenna\\Mount");
    }
    // The default site position: set at a first start and by "Reset".
    static constexpr double DefaultLatitude = 52.8;
    static constexpr double DefaultLongitude = 6.4;

private:
    void ReadLayout();
};

// The one window of the program.
extern TfrmMount *frmMount;
