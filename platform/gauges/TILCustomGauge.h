#pragma once

#include "TILAnimationClock.h"
#include "TILGlide.h"

#include <QColor>
#include <QPixmap>
#include <QWidget>

#include <vector>

class QPainter;
class TILGaugeHandElement;

// What the dial and the linear gauge share: the range and main value with their
// loading step, the main hand and the hand elements, the glide of every hand,
// and the static face cached in a pixmap under the live hands.
//
// The gauges only display: they take no focus and no mouse or wheel input moves
// a hand, and a value write raises no event.
class TILCustomGauge : public QWidget, public TILAnimated
{
    Q_OBJECT

public:
    ~TILCustomGauge() override;

    double Min() const { return FMin; }
    void SetMin(double min);
    double Max() const { return FMax; }
    void SetMax(double max);

    double Value() const { return FValue; }
    // After Loaded(): limits v to Min..Max (lower bound first, NaN gives Min);
    // a result equal to the value held does nothing; otherwise the value is
    // stored at once, the main hand glides to it and every hand element is
    // told (the linear gauge's max-hold hands take it over). Before Loaded()
    // the value is taken as it is, without limiting or moving anything.
    void SetValue(double v);

    int MajorTicksCount() const { return FMajorTicksCount; }
    void SetMajorTicksCount(int count);
    bool GlassVisible() const { return FGlassVisible; }
    void SetGlassVisible(bool visible);
    QColor HandColor() const { return FHandColor; }
    void SetHandColor(const QColor &color);

    // Ends the loading step: every hand element takes its first placement, the
    // main hand is placed at the value at once (no glide), and the value is
    // handed to the elements. Later calls do nothing.
    void Loaded();
    bool IsLoaded() const { return FLoaded; }

    const std::vector<TILGaugeHandElement *> &Elements() const { return FElements; }

    // Test hooks. A hand position is in the gauge's readout unit: for the dial
    // the angle in degrees clockwise from the top, in [0, 360); for the linear
    // gauge the fraction of the scale from its bottom end (0 to 1, though a
    // glide may overshoot an end for a moment).
    double HandPosition() const { return Readout(FHand.Position); } // where the main hand is drawn
    double HandTarget() const { return Readout(FHand.Target); } // where it is going
    bool HandGliding() const { return FHand.Moving; } // the main hand glides
    // Whether any hand of this gauge (main hand or element) is gliding.
    bool Gliding() const;
    // How often the static face has been drawn into its cache so far.
    int FaceBuildCount() const { return FFaceBuildCount; }

protected:
    explicit TILCustomGauge(QWidget *parent = nullptr);

    // The glide coordinate of a scale fraction (degrees for the dial, the
    // fraction itself for the linear gauge), and the readout of a coordinate.
    virtual double PositionOfFraction(double fraction) const = 0;
    virtual double Readout(double position) const { return position; }
    // Above 0 when the glide coordinate is circular (a full-circle dial).
    virtual double GlidePeriod() const { return 0.0; }

    // Sends a hand of this gauge to `position`: at once, or in a glide stepped
    // by the animation clock.
    void AimHand(TILGlide &hand, double position, bool atOnce);

    bool AnimationStep() override;

    // The fixed logical space the gauge is drawn in, centred on the widget and
    // scaled uniformly to fit it.
    virtual QSizeF LogicalSize() const = 0;
    QTransform LogicalTransform() const;

    // Draws scale, ticks, labels and caption, in logical coordinates; cached.
    virtual void PaintFace(QPainter &painter) const = 0;
    // Draws the glass highlight over everything, in logical coordinates; cached.
    virtual void PaintGlass(QPainter &painter) const = 0;
    // Draws the hands at their current glide positions, live on each paint;
    // hands clear of `area` (the widget area being repainted) may be skipped.
    virtual void PaintHands(QPainter &painter, const QRect &area) const = 0;
    // The logical area a hand covers at a glide position (shadow included):
    // the main hand when element is null. A glide step repaints only the areas
    // its hands leave and enter.
    virtual QRectF HandBounds(double position, const TILGaugeHandElement *element) const = 0;

    const TILGlide &MainHand() const { return FHand; }
    // The widget area a hand covers at a glide position.
    QRect HandRect(double position, const TILGaugeHandElement *element) const;

    // A setting that the face shows has changed: rebuild it at the next paint.
    void InvalidateFace();
    // The scale geometry changed: every hand jumps to its new place (or, with
    // atOnce false, glides there).
    void PlaceAllHands(bool atOnce);

    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    friend class TILGaugeHandElement;

    void AddElement(TILGaugeHandElement *element);
    void RemoveElement(TILGaugeHandElement *element);
    void PlaceMainHand(bool atOnce);
    void BuildFace(const QSize &size, qreal dpr);

    double FMin = 0;
    double FMax = 100;
    double FValue = 0;
    int FMajorTicksCount = 11;
    bool FGlassVisible = true;
    bool FLoaded = false;
    QColor FHandColor = Qt::black;
    TILGlide FHand;
    std::vector<TILGaugeHandElement *> FElements;

    QRect FDirty;
    QPixmap FFace;
    QPixmap FGlass;
    QSize FFaceSize;
    qreal FFaceDpr = 0;
    bool FFaceValid = false;
    int FFaceBuildCount = 0;
};
