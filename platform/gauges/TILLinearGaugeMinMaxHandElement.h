#pragma once

#include "TILGaugeHandElement.h"
#include "TILTimer.h"

class TILLinearGauge;

enum TILGaugeMinMaxMode { gmmMin, gmmMax };

// A hold hand on a linear gauge that the gauge moves by itself. In maximum mode
// it holds the highest value the gauge has shown (the lowest in minimum mode)
// and falls back to the current value on a repeating reset timer.
//
// It keeps a held value (starting at 0) and the value last handed over. Each
// time the gauge hands over a new main value v (limited to the gauge's range):
// a v at or beyond the held value becomes the held value; then, if the held
// value equals v, the reset timer stops, otherwise it starts unless it already
// runs (a running timer keeps its phase); the hand glides to the held value.
// Each tick sets the held value to the last v and glides there; the timer keeps
// running until a hand-over finds the held value equal to v.
//
// Its own Value and range only give its first placement, when the gauge ends
// its loading step: within RangeMin..RangeMax when the range is enabled,
// otherwise within 0..1 (so any value of 1 or more stands at the top end).
class TILLinearGaugeMinMaxHandElement : public TILGaugeHandElement
{
    Q_OBJECT

public:
    explicit TILLinearGaugeMinMaxHandElement(TILLinearGauge *gauge);

    TILGaugeMinMaxMode Mode() const { return FMode; }
    void SetMode(TILGaugeMinMaxMode mode);

    bool AutoResetEnabled() const { return FAutoResetEnabled; }
    void SetAutoResetEnabled(bool enabled);
    int AutoResetInterval() const { return FAutoResetInterval; }
    void SetAutoResetInterval(int ms);

    double Held() const { return FHeld; }
    double LastValue() const { return FLast; }

    // Test hooks: the reset timer's state, and the milliseconds to its next tick
    // (-1 when stopped).
    bool ResetTimerActive() const { return FResetTimer.IsActive(); }
    qint64 ResetTimerRemaining() const { return FResetTimer.RemainingTime(); }

protected:
    double PlacementFraction() const override;
    void SettingsChanged() override;
    void GaugeValueChanged() override;
    void GaugeRangeChanged() override;

private:
    void ResetTick();

    TILGaugeMinMaxMode FMode = gmmMax;
    bool FAutoResetEnabled = true;
    int FAutoResetInterval = 1500;
    double FHeld = 0;
    double FLast = 0;
    bool FHandedOver = false;
    TILTimer FResetTimer;
};
