#pragma once

#include "TILGlide.h"

#include <QColor>
#include <QObject>

class TILCustomGauge;

// An extra hand on a gauge, beside its main hand. It is a child of its gauge,
// listed in the gauge's Elements(), glides by the same law and clock as the main
// hand, and is drawn by the gauge.
class TILGaugeHandElement : public QObject
{
    Q_OBJECT

public:
    ~TILGaugeHandElement() override;

    TILCustomGauge *Gauge() const { return FGauge; }

    double Value() const { return FValue; }
    void SetValue(double value);
    double RangeMin() const { return FRangeMin; }
    void SetRangeMin(double min);
    double RangeMax() const { return FRangeMax; }
    void SetRangeMax(double max);
    bool RangeEnabled() const { return FRangeEnabled; }
    void SetRangeEnabled(bool enabled);
    QColor HandColor() const { return FHandColor; }
    void SetHandColor(const QColor &color);

    // Test hooks, in the gauge's readout unit (see TILCustomGauge::HandPosition).
    double HandPosition() const;
    double HandTarget() const;
    bool Gliding() const { return FHand.Moving; }

    const TILGlide &Hand() const { return FHand; }

protected:
    explicit TILGaugeHandElement(TILCustomGauge *gauge);

    // Where the hand belongs now, as a fraction of the gauge's scale.
    virtual double PlacementFraction() const = 0;
    // Its own value or range changed.
    virtual void SettingsChanged();
    // The gauge ends its loading step: the first placement, at once.
    virtual void GaugeLoaded();
    // The gauge's main value changed (and once as the gauge finishes loading).
    virtual void GaugeValueChanged();
    // The gauge's Min or Max changed.
    virtual void GaugeRangeChanged();

    // Sends the hand to PlacementFraction(), at once or in a glide.
    void Place(bool atOnce);
    // Sends the hand to a given fraction of the scale.
    void PlaceAt(double fraction, bool atOnce);

private:
    friend class TILCustomGauge;

    TILCustomGauge *FGauge;
    TILGlide FHand;
    double FValue = 0;
    double FRangeMin = 0;
    double FRangeMax = 100;
    bool FRangeEnabled = false;
    QColor FHandColor = Qt::black;
};
