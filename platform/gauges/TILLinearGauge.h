#pragma once

#include "TILCustomGauge.h"

#include <QString>

// An upright linear gauge: Min at the bottom end of the scale, Max at the top.
// A value v stands at the fraction (v - Min) / (Max - Min) of the scale from the
// bottom (0 when Min == Max). Its caption, when not empty, is drawn on the face.
class TILLinearGauge : public TILCustomGauge
{
    Q_OBJECT

public:
    explicit TILLinearGauge(QWidget *parent = nullptr);

    QString CaptionText() const { return FCaptionText; }
    void SetCaptionText(const QString &text);

    QSize sizeHint() const override { return { 107, 216 }; }

protected:
    // The glide coordinate and the readout are the fraction of the scale itself.
    double PositionOfFraction(double fraction) const override { return fraction; }
    QSizeF LogicalSize() const override { return { 100, 200 }; }
    void PaintFace(QPainter &painter) const override;
    void PaintGlass(QPainter &painter) const override;
    void PaintHands(QPainter &painter, const QRect &area) const override;
    QRectF HandBounds(double position, const TILGaugeHandElement *element) const override;

private:
    QString FCaptionText;
};
