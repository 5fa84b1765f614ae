/*
 * Keeps an extra hand's own settings and turns every change, its own or its gauge's, into a
 * placement. Place asks the subclass for a fraction, and the gauge aims the hand there through
 * AimHand. The element registers with its gauge when constructed and unregisters when destroyed.
 */
#include "TILGaugeHandElement.h"

#include "TILCustomGauge.h"

TILGaugeHandElement::TILGaugeHandElement(TILCustomGauge *gauge)
    : QObject(gauge)
    , FGauge(gauge)
{
    if (FGauge)
        FGauge->AddElement(this);
}

TILGaugeHandElement::~TILGaugeHandElement()
{
    // The gauge's destructor deletes its elements while the gauge is still whole, so this removal
    // still reaches a valid gauge.
    if (FGauge)
        FGauge->RemoveElement(this);
}

void TILGaugeHandElement::SetValue(double value)
{
    if (FValue == value)
        return;
    FValue = value;
    SettingsChanged();
}

void TILGaugeHandElement::SetRangeMin(double min)
{
    if (FRangeMin == min)
        return;
    FRangeMin = min;
    SettingsChanged();
}

void TILGaugeHandElement::SetRangeMax(double max)
{
    if (FRangeMax == max)
        return;
    FRangeMax = max;
    SettingsChanged();
}

void TILGaugeHandElement::SetRangeEnabled(bool enabled)
{
    if (FRangeEnabled == enabled)
        return;
    FRangeEnabled = enabled;
    SettingsChanged();
}

void TILGaugeHandElement::SetHandColor(const QColor &color)
{
    if (FHandColor == color)
        return;
    FHandColor = color;
    // Hand colour is drawn live, so a repaint suffices and no hand moves.
    if (FGauge)
        FGauge->update();
}

double TILGaugeHandElement::HandPosition() const
{
    // Without a gauge, the raw glide coordinate is returned.
    return FGauge ? FGauge->Readout(FHand.Position) : FHand.Position;
}

double TILGaugeHandElement::HandTarget() const
{
    return FGauge ? FGauge->Readout(FHand.Target) : FHand.Target;
}

void TILGaugeHandElement::SettingsChanged()
{
    // Before loading, a change is only stored; GaugeLoaded gives the first placement.
    if (FGauge && FGauge->IsLoaded())
        Place(false);
}

void TILGaugeHandElement::GaugeLoaded()
{
    Place(true);
}

void TILGaugeHandElement::GaugeValueChanged()
{
    Place(false);
}

void TILGaugeHandElement::GaugeRangeChanged()
{
    Place(false);
}

void TILGaugeHandElement::Place(bool atOnce)
{
    PlaceAt(PlacementFraction(), atOnce);
}

void TILGaugeHandElement::PlaceAt(double fraction, bool atOnce)
{
    if (FGauge)
        FGauge->AimHand(FHand, FGauge->PositionOfFraction(fraction), atOnce);
}
