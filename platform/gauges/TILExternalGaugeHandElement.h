#pragma once

#include "TILGaugeHandElement.h"

class TILAngularGauge;

// A marker hand on a dial that keeps a value of its own; the dial's main value
// never moves it. Without an enabled own range it stands at its value on the
// dial's scale (Min..Max); with one, at its value within RangeMin..RangeMax,
// spread over the same scale.
class TILExternalGaugeHandElement : public TILGaugeHandElement
{
    Q_OBJECT

public:
    explicit TILExternalGaugeHandElement(TILAngularGauge *gauge);

protected:
    double PlacementFraction() const override;
};
