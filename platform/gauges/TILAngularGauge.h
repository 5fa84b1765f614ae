#pragma once

#include "TILCustomGauge.h"

#include <QImage>

#include <map>

// A round dial. The scale runs clockwise from MinAngle to MaxAngle (degrees
// counter-clockwise from three o'clock, so 90 is the top); equal angles make it
// a full circle, where a hand always glides the shorter way round. With
// MinAngle = MaxAngle = 90 a value v stands at v / (Max - Min) * 360 degrees
// clockwise from the top.
class TILAngularGauge : public TILCustomGauge
{
    Q_OBJECT

public:
    explicit TILAngularGauge(QWidget *parent = nullptr);

    double MinAngle() const { return FMinAngle; }
    void SetMinAngle(double angle);
    double MaxAngle() const { return FMaxAngle; }
    void SetMaxAngle(double angle);

    QSize sizeHint() const override { return { 201, 184 }; }

protected:
    // Angle of a scale fraction, in degrees clockwise from the top.
    double PositionOfFraction(double fraction) const override;
    // Readouts are angles in degrees clockwise from the top, in [0, 360).
    double Readout(double position) const override;
    double GlidePeriod() const override;
    QSizeF LogicalSize() const override { return { 200, 200 }; }
    void PaintFace(QPainter &painter) const override;
    void PaintGlass(QPainter &painter) const override;
    void PaintHands(QPainter &painter, const QRect &area) const override;
    QRectF HandBounds(double position, const TILGaugeHandElement *element) const override;

private:
    // A needle pre-drawn at device resolution, pointing up, blitted rotated on
    // each paint: far cheaper per glide step than filling antialiased polygons.
    struct NeedleSprite
    {
        QImage Body;
        QImage Shadow;
        QPointF Pivot; // the centre of rotation, in sprite pixels
        qreal Scale = 0; // sprite pixels per logical unit
        QRgb Color = 0;
    };

    qreal SpriteScale() const;
    const NeedleSprite &Sprite(
        NeedleSprite &cache, const QPolygonF &shape, const QColor &color, const QPen &pen) const;
    void PaintSprite(QPainter &painter, const NeedleSprite &sprite, double angle) const;

    double FMinAngle = 225;
    double FMaxAngle = -45;
    mutable NeedleSprite FNeedleSprite;
    mutable std::map<QRgb, NeedleSprite> FMarkerSprites;
};
