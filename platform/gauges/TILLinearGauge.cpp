/*
 * Draws a vertical linear gauge in its logical space. The cached face holds a metal case, a face
 * with an optional caption, the scale line with major, medium and minor ticks, and value labels; a
 * glass strip is cached above it; pointers are drawn live beside the scale. A fraction maps
 * linearly to y, from the scale's bottom (0) to its top (1). The same pointer shapes serve both
 * painting and the bounds that glide steps repaint.
 */
#include "TILLinearGauge.h"

#include "TILGaugeHandElement.h"

#include <QLocale>
#include <QPainter>
#include <QPainterPath>

namespace {
// The logical space runs from (-50, -100) to (50, 100).
constexpr double ScaleBottom = 80;
constexpr double ScaleTop = -64;
constexpr double ScaleX = 2;
constexpr double MajorTickLength = 12;
constexpr double MediumTickLength = 8;
constexpr double MinorTickLength = 5;
// Labels end three units left of the major ticks' left end, at -13.
constexpr double LabelRight = ScaleX - MajorTickLength - 3;
constexpr int Subdivisions = 5; // minor steps per major interval
constexpr double ShadowOffset = 1.4;

// Pointers stand right of the scale line with their tips on it, drawn at the
// height of their value.
const QPolygonF &HoldPointerShape()
{
    // Shapes are in units relative to the scale line and the value's height; the tip sits one unit
    // right of the line, and the element pointer is taller than the main one.
    static const QPolygonF shape(
        { { ScaleX + 1, 0 }, { ScaleX + 15, -7 }, { 37, -7 }, { 37, 7 }, { ScaleX + 15, 7 } });
    return shape;
}

const QPolygonF &MainPointerShape()
{
    static const QPolygonF shape({ { ScaleX + 1, 0 }, { ScaleX + 11, -4.2 }, { 35, -2.6 },
        { 35, 2.6 }, { ScaleX + 11, 4.2 } });
    return shape;
}

double YOfFraction(double fraction)
{
    // Example: fraction 0 gives y 80, 1 gives -64 and 0.5 gives 8; y shrinks upward, so higher
    // values sit higher.
    return ScaleBottom + fraction * (ScaleTop - ScaleBottom);
}

QString TickLabel(double value)
{
    QLocale locale;
    // Without group separators and with at most six significant digits, labels stay short.
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    return locale.toString(value, 'g', 6);
}

void PaintPointer(
    QPainter &painter, double y, const QPolygonF &shape, const QBrush &brush, const QPen &pen)
{
    painter.save();
    // The shadow is drawn first, one unit right and ShadowOffset down; undoing that shift puts the
    // pointer itself at y, on top of its shadow.
    painter.translate(1.0, y + ShadowOffset);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 55)); // soft shadow under the pointer
    painter.drawPolygon(shape);
    painter.translate(-1.0, -ShadowOffset);
    painter.setPen(pen);
    painter.setBrush(brush);
    painter.drawPolygon(shape);
    painter.restore();
}
} // namespace

TILLinearGauge::TILLinearGauge(QWidget *parent)
    : TILCustomGauge(parent)
{
    resize(sizeHint());
}

void TILLinearGauge::SetCaptionText(const QString &text)
{
    if (FCaptionText == text)
        return;
    FCaptionText = text;
    // The caption is part of the cached face.
    InvalidateFace();
}

void TILLinearGauge::PaintFace(QPainter &painter) const
{
    // Case: a brushed metal frame lit from the left.
    const QRectF caseRect(-48, -98, 96, 196);
    QLinearGradient metal(caseRect.topLeft(), caseRect.bottomRight());
    metal.setColorAt(0.0, QColor(0xf4, 0xf4, 0xf4));
    metal.setColorAt(0.5, QColor(0xa8, 0xa8, 0xa8));
    metal.setColorAt(1.0, QColor(0x4e, 0x4e, 0x4e));
    painter.setPen(QPen(QColor(0x2a, 0x2a, 0x2a), 1.0));
    painter.setBrush(metal);
    painter.drawRoundedRect(caseRect, 9, 9);

    const QRectF faceRect(-41, -91, 82, 182);
    QLinearGradient face(faceRect.topLeft(), faceRect.bottomLeft());
    face.setColorAt(0.0, Qt::white);
    face.setColorAt(1.0, QColor(0xe6, 0xe5, 0xdf));
    painter.setPen(QPen(QColor(0x30, 0x30, 0x30), 0.8));
    painter.setBrush(face);
    painter.drawRoundedRect(faceRect, 5, 5);

    if (!FCaptionText.isEmpty()) {
        QFont captionFont = painter.font();
        captionFont.setPixelSize(12);
        captionFont.setBold(true);
        painter.setFont(captionFont);
        painter.setPen(QColor(0x1a, 0x1a, 0x1a));
        painter.drawText(QRectF(-40, -89, 80, 18), Qt::AlignCenter, FCaptionText);
        painter.setPen(QPen(QColor(0x90, 0x90, 0x90), 0.6));
        painter.drawLine(QPointF(-34, -70), QPointF(34, -70));
    }

    const int majors = MajorTicksCount();
    painter.setPen(QPen(QColor(0x10, 0x10, 0x10), 1.0, Qt::SolidLine, Qt::FlatCap));
    painter.drawLine(QPointF(ScaleX, ScaleBottom + 0.5), QPointF(ScaleX, ScaleTop - 0.5));
    // With fewer than two majors there is no interval to divide, so only the scale line is drawn.
    if (majors < 2)
        return;
    const int intervals = majors - 1;
    // Example: the default 11 majors give 10 intervals and 50 steps, so 51 ticks with every fifth
    // one major.
    for (int step = 0; step <= intervals * Subdivisions; ++step) {
        const double y = YOfFraction(double(step) / (intervals * Subdivisions));
        double length = MinorTickLength;
        double width = 0.5;
        if (step % Subdivisions == 0) {
            length = MajorTickLength;
            width = 1.4;
        } else if (Subdivisions % 2 == 0 && step % (Subdivisions / 2) == 0) {
            length = MediumTickLength;
            width = 0.8;
        }
        painter.setPen(QPen(QColor(0x10, 0x10, 0x10), width, Qt::SolidLine, Qt::FlatCap));
        painter.drawLine(QPointF(ScaleX - length, y), QPointF(ScaleX, y));
    }

    QFont labelFont = painter.font();
    labelFont.setPixelSize(12);
    labelFont.setBold(false);
    painter.setFont(labelFont);
    painter.setPen(QColor(0x1a, 0x1a, 0x1a));
    for (int i = 0; i < majors; ++i) {
        // Label values are evenly spaced. Example: 0..100 with 11 majors gives 0, 10, … 100.
        const double fraction = double(i) / intervals;
        const double y = YOfFraction(fraction);
        // Each label sits in a 30-unit box ending at LabelRight, right-aligned and centred on its
        // tick.
        painter.drawText(QRectF(LabelRight - 30, y - 8, 30, 16), Qt::AlignRight | Qt::AlignVCenter,
            TickLabel(Min() + fraction * (Max() - Min())));
    }
}

void TILLinearGauge::PaintGlass(QPainter &painter) const
{
    // A reflection along the left side of the face.
    const QRectF strip(-39, -89, 30, 178);
    QLinearGradient shine(strip.topLeft(), strip.topRight());
    shine.setColorAt(0.0, QColor(255, 255, 255, 140));
    shine.setColorAt(1.0, QColor(255, 255, 255, 0));
    painter.setPen(Qt::NoPen);
    painter.setBrush(shine);
    painter.drawRoundedRect(strip, 4, 4);
}

void TILLinearGauge::PaintHands(QPainter &painter, const QRect &area) const
{
    // Element pointers are painted first, so the main pointer lies on top of them.
    for (const TILGaugeHandElement *element : Elements()) {
        const double position = element->Hand().Position;
        // HandRect is the same rect AnimationStep marks dirty, so a pointer inside a repainted
        // area is never skipped.
        if (!HandRect(position, element).intersects(area))
            continue;
        const QColor color = element->HandColor();
        PaintPointer(painter, YOfFraction(position), HoldPointerShape(), color,
            QPen(color.darker(260), 0.7));
    }
    const double position = MainHand().Position;
    if (HandRect(position, nullptr).intersects(area)) {
        const QColor color = HandColor();
        PaintPointer(painter, YOfFraction(position), MainPointerShape(), color,
            QPen(color.lighter(160), 0.5));
    }
}

QRectF TILLinearGauge::HandBounds(double position, const TILGaugeHandElement *element) const
{
    const QPolygonF &shape = element ? HoldPointerShape() : MainPointerShape();
    // The padding of one unit on each side, plus ShadowOffset right and down, covers the outline
    // pen and the shadow's shift.
    return shape.boundingRect()
        .translated(0, YOfFraction(position))
        .adjusted(-1, -1, ShadowOffset + 1, ShadowOffset + 1);
}
