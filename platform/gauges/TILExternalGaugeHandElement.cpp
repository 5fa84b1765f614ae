/*
 * Places a dial marker hand at its own value, scaled within its own range when that range is
 * enabled and otherwise within the gauge's Min..Max.
 */
#include "TILExternalGaugeHandElement.h"

#include "TILAngularGauge.h"
#include "TILGaugeGeometry.h"

TILExternalGaugeHandElement::TILExternalGaugeHandElement(TILAngularGauge *gauge)
    : TILGaugeHandElement(gauge)
{ }

double TILExternalGaugeHandElement::PlacementFraction() const
{
    if (RangeEnabled())
        return ScaleFraction(Value(), RangeMin(), RangeMax());
    return Gauge() ? ScaleFraction(Value(), Gauge()->Min(), Gauge()->Max()) : 0.0;
}
