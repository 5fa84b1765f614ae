/*
 * Holds the state and drawing shared by the gauge widgets. Setters store a setting and then either
 * mark the cached face stale or re-aim the hands. Hands are placed only after Loaded(): before
 * that, SetValue stores its argument unchanged and the range setters place nothing. Aiming a hand
 * either places it at once and repaints, or starts a glide and registers the gauge with the
 * animation clock, which calls AnimationStep each tick until no hand moves. A paint draws the
 * cached face pixmap (rebuilt when it is invalidated or the size or pixel ratio changes), then the
 * live hands, then the cached glass.
 */
#include "TILCustomGauge.h"

#include "Exceptions.h"
#include "TILGaugeGeometry.h"
#include "TILGaugeHandElement.h"

#include <QEvent>
#include <QPaintEvent>
#include <QPainter>

#include <algorithm>

TILCustomGauge::TILCustomGauge(QWidget *parent)
    : QWidget(parent)
{
    setFocusPolicy(Qt::NoFocus);
}

TILCustomGauge::~TILCustomGauge()
{
    // Leaving the clock first means no later tick holds a pointer to this gauge.
    TILAnimationClock::Instance().Forget(this);
    // The elements are child objects; deleting them here, while the gauge is
    // still whole, lets each one leave the gauge cleanly.
    const std::vector<TILGaugeHandElement *> elements = FElements;
    for (TILGaugeHandElement *element : elements)
        delete element;
}

void TILCustomGauge::SetMin(double min)
{
    // An exact match does nothing, not even a repaint.
    if (FMin == min)
        return;
    FMin = min;
    InvalidateFace();
    // Before loading, only the face is marked stale; Loaded() places every hand later.
    if (FLoaded) {
        PlaceMainHand(false);
        for (TILGaugeHandElement *element : FElements)
            element->GaugeRangeChanged();
    }
}

void TILCustomGauge::SetMax(double max)
{
    if (FMax == max)
        return;
    FMax = max;
    InvalidateFace();
    if (FLoaded) {
        PlaceMainHand(false);
        for (TILGaugeHandElement *element : FElements)
            element->GaugeRangeChanged();
    }
}

void TILCustomGauge::SetValue(double v)
{
    if (!FLoaded) {
        FValue = v;
        return;
    }
    // Example: with Min 0 and Max 100, SetValue(150) stores 100, and NaN stores 0 because it fails
    // the lower-bound test.
    const double limited = LimitToRange(v, FMin, FMax);
    // The comparison comes after limiting, so 150 followed by 200 both give 100, and the second
    // call does nothing.
    if (limited == FValue)
        return;
    FValue = limited;
    PlaceMainHand(false);
    // Iterating a copy keeps the loop valid if a handler adds or removes an element.
    const std::vector<TILGaugeHandElement *> elements = FElements;
    for (TILGaugeHandElement *element : elements)
        element->GaugeValueChanged();
}

void TILCustomGauge::SetMajorTicksCount(int count)
{
    if (FMajorTicksCount == count)
        return;
    FMajorTicksCount = count;
    // Tick marks live in the face pixmap, so only a face rebuild shows the new count.
    InvalidateFace();
}

void TILCustomGauge::SetGlassVisible(bool visible)
{
    if (FGlassVisible == visible)
        return;
    FGlassVisible = visible;
    InvalidateFace();
}

void TILCustomGauge::SetHandColor(const QColor &color)
{
    if (FHandColor == color)
        return;
    FHandColor = color;
    // Hands are painted live over the face, so a plain repaint is enough and the face cache stays
    // valid.
    update();
}

void TILCustomGauge::Loaded()
{
    if (FLoaded)
        return;
    FLoaded = true;
    // Elements take their first placement before the main hand. The GaugeValueChanged calls below
    // use the default Place(false), which finds each hand already resting on its target and starts
    // no glide.
    const std::vector<TILGaugeHandElement *> elements = FElements;
    for (TILGaugeHandElement *element : elements)
        element->GaugeLoaded();
    PlaceMainHand(true);
    for (TILGaugeHandElement *element : elements)
        element->GaugeValueChanged();
}

bool TILCustomGauge::Gliding() const
{
    return FHand.Moving
        || std::any_of(FElements.begin(), FElements.end(),
            [](const TILGaugeHandElement *e) { return e->Hand().Moving; });
}

void TILCustomGauge::AimHand(TILGlide &hand, double position, bool atOnce)
{
    // GlidePlace stops the hand. The whole widget is repainted because no glide step will mark the
    // area it left.
    if (atOnce) {
        GlidePlace(hand, position, GlidePeriod());
        update();
        return;
    }
    // GlideAim keeps the hand's current speed. Animate ignores a gauge it already holds, so aiming
    // several hands registers the gauge once.
    GlideAim(hand, position, GlidePeriod());
    // A hand already resting on its target stays at rest and does not wake the clock.
    if (hand.Moving)
        TILAnimationClock::Instance().Animate(this);
}

bool TILCustomGauge::AnimationStep()
{
    const double period = GlidePeriod();
    bool moving = false;
    auto step = [&](TILGlide &hand, const TILGaugeHandElement *element) {
        if (!hand.Moving)
            return;
        // The areas the hand covers before and after the step build up in FDirty until a frame
        // repaints them.
        const QRect before = HandRect(hand.Position, element);
        // GlideStep comes first in the || so it runs for every hand, even after moving is already
        // true.
        moving = GlideStep(hand, period) || moving;
        FDirty |= before.united(HandRect(hand.Position, element));
    };
    step(FHand, nullptr);
    for (TILGaugeHandElement *element : FElements)
        step(element->FHand, element);
    // Only the areas the hands left and entered are repainted, once per frame,
    // and once more where the last glide ends.
    if (!FDirty.isEmpty() && (!moving || TILAnimationClock::Instance().FrameDue())) {
        update(FDirty);
        FDirty = QRect();
    }
    // Returning false makes the clock forget this gauge; a later AimHand adds it again.
    return moving;
}

QRect TILCustomGauge::HandRect(double position, const TILGaugeHandElement *element) const
{
    // Antialiased edges reach a pixel beyond the exact bounds.
    return LogicalTransform()
        .mapRect(HandBounds(position, element))
        .toAlignedRect()
        .adjusted(-2, -2, 2, 2);
}

// Example: a logical size of 100×200 in a 300×300 widget gives a scale of min(3, 1.5) = 1.5, so
// the gauge is drawn 150×300 around the centre.
QTransform TILCustomGauge::LogicalTransform() const
{
    const QSizeF logical = LogicalSize();
    const qreal scale = std::min(width() / logical.width(), height() / logical.height());
    QTransform transform;
    transform.translate(width() / 2.0, height() / 2.0);
    transform.scale(scale, scale);
    return transform;
}

void TILCustomGauge::InvalidateFace()
{
    FFaceValid = false;
    update();
}

void TILCustomGauge::PlaceAllHands(bool atOnce)
{
    // Loaded() places every hand itself, so an earlier call has nothing to do.
    if (!FLoaded)
        return;
    PlaceMainHand(atOnce);
    for (TILGaugeHandElement *element : FElements)
        element->Place(atOnce);
}

void TILCustomGauge::PlaceMainHand(bool atOnce)
{
    // Example: value 25 on 0..100 gives fraction 0.25, which the subclass turns into its glide
    // coordinate.
    AimHand(FHand, PositionOfFraction(ScaleFraction(FValue, FMin, FMax)), atOnce);
}

void TILCustomGauge::AddElement(TILGaugeHandElement *element)
{
    // This is called from the element's constructor; the repaint shows the new hand.
    FElements.push_back(element);
    update();
}

void TILCustomGauge::RemoveElement(TILGaugeHandElement *element)
{
    FElements.erase(std::remove(FElements.begin(), FElements.end(), element), FElements.end());
    update();
}

void TILCustomGauge::BuildFace(const QSize &size, qreal dpr)
{
    ++FFaceBuildCount;
    FFaceSize = size;
    FFaceDpr = dpr;
    FFaceValid = true;

    auto paintInto = [&](QPixmap &pixmap, auto paint) {
        // The pixmap is sized in device pixels and tagged with the ratio, so drawing it at (0, 0)
        // covers the widget in logical pixels.
        pixmap = QPixmap(size * dpr);
        pixmap.setDevicePixelRatio(dpr);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::TextAntialiasing);
        // Face and glass use the same LogicalTransform as the live hands, so all three layers line
        // up.
        painter.setTransform(LogicalTransform());
        painter.setFont(font());
        paint(painter);
    };
    paintInto(FFace, [this](QPainter &painter) { PaintFace(painter); });
    if (FGlassVisible)
        paintInto(FGlass, [this](QPainter &painter) { PaintGlass(painter); });
    else
        FGlass = QPixmap();
}

void TILCustomGauge::paintEvent(QPaintEvent *event)
{
    Guarded([this, event] {
        const qreal dpr = devicePixelRatioF();
        // The face is rebuilt after InvalidateFace, a resize, or a change of pixel ratio;
        // otherwise the cache is reused and FaceBuildCount stays unchanged.
        if (!FFaceValid || FFaceSize != size() || FFaceDpr != dpr)
            BuildFace(size(), dpr);
        QPainter painter(this);
        // The face is drawn before the transform is set, because the pixmap already holds the
        // transformed image.
        painter.drawPixmap(0, 0, FFace);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setTransform(LogicalTransform());
        // Passing the repaint rect lets subclasses skip hands outside the partial repaints that
        // AnimationStep requests.
        PaintHands(painter, event->rect());
        if (!FGlass.isNull()) {
            // The glass pixmap is already transformed, so it is drawn in plain widget pixels.
            painter.resetTransform();
            painter.drawPixmap(0, 0, FGlass);
        }
    });
}

void TILCustomGauge::changeEvent(QEvent *event)
{
    switch (event->type()) {
    // Palette, font and style feed the cached face (BuildFace paints with the widget font), so
    // they invalidate it; the base class still receives the event.
    case QEvent::PaletteChange:
    case QEvent::FontChange:
    case QEvent::StyleChange:
        InvalidateFace();
        break;
    default:
        break;
    }
    QWidget::changeEvent(event);
}
