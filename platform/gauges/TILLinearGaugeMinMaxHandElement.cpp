/*
 * Turns the gauge's value and range notifications into a held value and a reset timer, and gives
 * the base class the fraction to glide the hand to. FHandedOver switches placement from the hand's
 * own Value and range to the held value on the gauge's own scale.
 */
#include "TILLinearGaugeMinMaxHandElement.h"

#include "TILGaugeGeometry.h"
#include "TILLinearGauge.h"

TILLinearGaugeMinMaxHandElement::TILLinearGaugeMinMaxHandElement(TILLinearGauge *gauge)
    : TILGaugeHandElement(gauge)
    , FResetTimer([this] { ResetTick(); })
{ }

void TILLinearGaugeMinMaxHandElement::SetMode(TILGaugeMinMaxMode mode)
{
    FMode = mode;
}

void TILLinearGaugeMinMaxHandElement::SetAutoResetEnabled(bool enabled)
{
    if (FAutoResetEnabled == enabled)
        return;
    FAutoResetEnabled = enabled;
    if (!enabled)
        FResetTimer.Stop();
}

void TILLinearGaugeMinMaxHandElement::SetAutoResetInterval(int ms)
{
    if (FAutoResetInterval == ms)
        return;
    FAutoResetInterval = ms;
    // Only a running timer is restarted with the new interval, and it then starts a full period
    // afresh; a stopped timer takes the new interval at its next start.
    if (FResetTimer.IsActive())
        FResetTimer.Start(ms);
}

double TILLinearGaugeMinMaxHandElement::PlacementFraction() const
{
    if (FHandedOver)
        return Gauge() ? ScaleFraction(FHeld, Gauge()->Min(), Gauge()->Max()) : 0.0;
    if (RangeEnabled())
        return ScaleFraction(Value(), RangeMin(), RangeMax());
    return ScaleFraction(Value(), 0.0, 1.0);
}

void TILLinearGaugeMinMaxHandElement::SettingsChanged()
{
    // Once the gauge hands values over, the hand shows the held value only.
    if (!FHandedOver)
        TILGaugeHandElement::SettingsChanged();
}

void TILLinearGaugeMinMaxHandElement::GaugeValueChanged()
{
    const TILCustomGauge *gauge = Gauge();
    if (!gauge)
        return;
    FHandedOver = true;
    const double v = LimitToRange(gauge->Value(), gauge->Min(), gauge->Max());
    FLast = v;
    // Ties count as reaching the held value. In max mode with 30 held, v = 20 keeps 30 and starts
    // the timer, while v = 35 becomes held and stops it.
    if (FMode == gmmMax ? v >= FHeld : v <= FHeld)
        FHeld = v;
    if (FHeld == v)
        FResetTimer.Stop();
    else if (FAutoResetEnabled && !FResetTimer.IsActive())
        FResetTimer.Start(FAutoResetInterval);
    Place(false);
}

void TILLinearGaugeMinMaxHandElement::GaugeRangeChanged()
{
    if (FHandedOver)
        Place(false);
}

void TILLinearGaugeMinMaxHandElement::ResetTick()
{
    FHeld = FLast;
    Place(false);
}
