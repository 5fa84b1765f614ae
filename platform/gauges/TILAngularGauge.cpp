/*
 * Draws a round dial around the origin in logical units: PaintFace draws the bezel, face, scale
 * ring, ticks and labels, PaintGlass adds a reflection, and PaintHands draws the marker hands and
 * the main needle. The ticks, the labels and the hands all get their angles from
 * PositionOfFraction, so they stay in line with the MinAngle and MaxAngle range. Hands are
 * pre-rendered as sprites at device resolution, cached by scale and colour, and drawn rotated.
 * HandBounds gives the area each hand covers, and PaintHands draws only the hands that touch the
 * repaint area.
 */
#include "TILAngularGauge.h"

#include "TILGaugeGeometry.h"
#include "TILGaugeHandElement.h"

#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QtMath>

namespace {
constexpr double BezelRadius = 98;
constexpr double FaceRadius = 89;
constexpr double TickRadius = 86;
constexpr double MajorTickLength = 11;
constexpr double MediumTickLength = 7;
constexpr double MinorTickLength = 4;
constexpr double LabelRadius = 63;
// Must stay even for the medium tick at each half interval; with 6, steps 3 and 9 get medium
// ticks.
constexpr int Subdivisions = 6; // minor steps per major interval
constexpr double HubRadius = 7;
constexpr double ShadowOffset = 2;

// Needles point up from the centre and are drawn rotated into place.
const QPolygonF &MarkerShape()
{
    // The tip is at y = -84, just inside TickRadius, and the root is at the centre.
    static const QPolygonF shape(
        { { 0, -84 }, { 2.6, -60 }, { 1.6, 0 }, { -1.6, 0 }, { -2.6, -60 } });
    return shape;
}

const QPolygonF &NeedleShape()
{
    // The needle reaches 78 units up and has a tail 18 units below the pivot, which the hub partly
    // covers.
    static const QPolygonF shape(
        { { 0, -78 }, { 3.4, -4 }, { 2.4, 18 }, { -2.4, 18 }, { -3.4, -4 } });
    return shape;
}

QString TickLabel(double value)
{
    QLocale locale;
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    // Uses up to 6 significant digits in the current locale, with no group separator, so 1500
    // reads "1500".
    return locale.toString(value, 'g', 6);
}

} // namespace

TILAngularGauge::TILAngularGauge(QWidget *parent)
    : TILCustomGauge(parent)
{
    resize(sizeHint());
}

void TILAngularGauge::SetMinAngle(double angle)
{
    if (FMinAngle == angle)
        return;
    FMinAngle = angle;
    InvalidateFace();
    // The face is drawn from the angles and the hands are placed by angle, so both must be redone
    // after a change.
    PlaceAllHands(true);
}

void TILAngularGauge::SetMaxAngle(double angle)
{
    if (FMaxAngle == angle)
        return;
    FMaxAngle = angle;
    InvalidateFace();
    PlaceAllHands(true);
}

double TILAngularGauge::PositionOfFraction(double fraction) const
{
    return DialAngleOfFraction(fraction, FMinAngle, FMaxAngle);
}

double TILAngularGauge::Readout(double position) const
{
    return NormalizedAngle(position);
}

double TILAngularGauge::GlidePeriod() const
{
    // Only a full circle has a 360-degree period; the header says a hand on it then glides the
    // shorter way round.
    return DialIsFullCircle(FMinAngle, FMaxAngle) ? 360.0 : 0.0;
}

void TILAngularGauge::PaintFace(QPainter &painter) const
{
    // Bezel: a brushed ring lit from the top left, with a darker inner lip.
    QLinearGradient bezel(-BezelRadius, -BezelRadius, BezelRadius, BezelRadius);
    bezel.setColorAt(0.0, QColor(0xf6, 0xf6, 0xf6));
    bezel.setColorAt(0.5, QColor(0xa8, 0xa8, 0xa8));
    bezel.setColorAt(1.0, QColor(0x4a, 0x4a, 0x4a));
    painter.setPen(QPen(QColor(0x2a, 0x2a, 0x2a), 1.0));
    painter.setBrush(bezel);
    painter.drawEllipse(QPointF(0, 0), BezelRadius, BezelRadius);

    QLinearGradient lip(-FaceRadius, -FaceRadius, FaceRadius, FaceRadius);
    lip.setColorAt(0.0, QColor(0x50, 0x50, 0x50));
    lip.setColorAt(1.0, QColor(0xe8, 0xe8, 0xe8));
    painter.setPen(Qt::NoPen);
    painter.setBrush(lip);
    painter.drawEllipse(QPointF(0, 0), FaceRadius + 3, FaceRadius + 3);

    QRadialGradient face(QPointF(0, -25), FaceRadius * 1.3);
    face.setColorAt(0.0, Qt::white);
    face.setColorAt(1.0, QColor(0xe6, 0xe5, 0xdf));
    painter.setBrush(face);
    painter.setPen(QPen(QColor(0x30, 0x30, 0x30), 0.8));
    painter.drawEllipse(QPointF(0, 0), FaceRadius, FaceRadius);

    const int majors = MajorTicksCount();
    // With fewer than 2 major ticks there is no interval to divide, so only the bare face is
    // drawn.
    if (majors < 2)
        return;
    const bool fullCircle = DialIsFullCircle(FMinAngle, FMaxAngle);
    const int intervals = majors - 1;

    // Scale ring and ticks.
    painter.setBrush(Qt::NoBrush);
    if (fullCircle) {
        painter.setPen(QPen(QColor(0x20, 0x20, 0x20), 0.7));
        painter.drawEllipse(QPointF(0, 0), TickRadius, TickRadius);
    } else {
        const double sweep = DialSweep(FMinAngle, FMaxAngle);
        painter.setPen(QPen(QColor(0x20, 0x20, 0x20), 0.7, Qt::SolidLine, Qt::FlatCap));
        // Qt arcs use 1/16 degree counter-clockwise from three o'clock, so the negative span
        // sweeps clockwise from MinAngle.
        painter.drawArc(QRectF(-TickRadius, -TickRadius, 2 * TickRadius, 2 * TickRadius),
            qRound(FMinAngle * 16), qRound(-sweep * 16));
    }
    // The bound is inclusive, so both ends get a tick. With 5 majors there are 4 intervals and 24
    // steps, giving 25 ticks: majors at every 6th step and mediums at steps 3, 9, 15 and 21.
    for (int step = 0; step <= intervals * Subdivisions; ++step) {
        const double fraction = double(step) / (intervals * Subdivisions);
        const double angle = PositionOfFraction(fraction);
        double length = MinorTickLength;
        double width = 0.6;
        if (step % Subdivisions == 0) {
            length = MajorTickLength;
            width = 1.8;
        } else if (Subdivisions % 2 == 0 && step % (Subdivisions / 2) == 0) {
            length = MediumTickLength;
            width = 1.0;
        }
        painter.setPen(QPen(QColor(0x10, 0x10, 0x10), width, Qt::SolidLine, Qt::FlatCap));
        painter.drawLine(DialPoint(angle, TickRadius), DialPoint(angle, TickRadius - length));
    }

    // Labels, upright. On a full circle the last label would sit on the first.
    QFont labelFont = painter.font();
    labelFont.setPixelSize(12);
    labelFont.setBold(true);
    painter.setFont(labelFont);
    painter.setPen(QColor(0x1a, 0x1a, 0x1a));
    // Example: Min 0, Max 100 and 5 majors give the labels 0, 25, 50, 75 and 100; a full circle
    // leaves out the 100, which would sit on top of the 0.
    const int labels = fullCircle ? intervals : majors;
    for (int i = 0; i < labels; ++i) {
        const double fraction = double(i) / intervals;
        const double value = Min() + fraction * (Max() - Min());
        const QPointF centre = DialPoint(PositionOfFraction(fraction), LabelRadius);
        painter.drawText(
            QRectF(centre.x() - 20, centre.y() - 9, 40, 18), Qt::AlignCenter, TickLabel(value));
    }
}

void TILAngularGauge::PaintGlass(QPainter &painter) const
{
    // A soft reflection over the upper half of the face.
    QPainterPath reflection;
    reflection.addEllipse(QPointF(0, -FaceRadius * 0.42), FaceRadius * 0.82, FaceRadius * 0.52);
    QPainterPath faceClip;
    faceClip.addEllipse(QPointF(0, 0), FaceRadius, FaceRadius);
    QLinearGradient shine(0, -FaceRadius, 0, 0);
    shine.setColorAt(0.0, QColor(255, 255, 255, 150));
    shine.setColorAt(1.0, QColor(255, 255, 255, 0));
    painter.setPen(Qt::NoPen);
    painter.setBrush(shine);
    // Clipping to the face circle keeps the shine off the bezel.
    painter.drawPath(reflection.intersected(faceClip));
}

void TILAngularGauge::PaintHands(QPainter &painter, const QRect &area) const
{
    // Sprites are sampled smoothly; their transparent margins make the edges,
    // so the rotated blits need no polygon antialiasing.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    bool anyHand = false;
    for (const TILGaugeHandElement *element : Elements()) {
        const double angle = element->Hand().Position;
        // Hands outside the repaint area are skipped, so a gliding hand repaints only its own
        // region.
        if (!HandRect(angle, element).intersects(area))
            continue;
        anyHand = true;
        const QColor color = element->HandColor();
        PaintSprite(painter,
            Sprite(
                FMarkerSprites[color.rgba()], MarkerShape(), color, QPen(color.darker(260), 0.7)),
            angle);
    }
    if (HandRect(MainHand().Position, nullptr).intersects(area)) {
        anyHand = true;
        const QColor color = HandColor();
        PaintSprite(painter,
            Sprite(FNeedleSprite, NeedleShape(), color, QPen(color.lighter(160), 0.5)),
            MainHand().Position);
    }
    painter.restore();
    // The hub is drawn only when some hand was repainted, so a repaint with no hands in it leaves
    // the hub as it was.
    if (!anyHand)
        return;

    // Hub over the needles' roots.
    QRadialGradient hub(QPointF(-2, -2), 8);
    hub.setColorAt(0.0, QColor(0x9a, 0x9a, 0x9a));
    hub.setColorAt(1.0, QColor(0x18, 0x18, 0x18));
    painter.setPen(QPen(QColor(0x10, 0x10, 0x10), 0.6));
    painter.setBrush(hub);
    painter.drawEllipse(QPointF(0, 0), HubRadius, HubRadius);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xd8, 0xd8, 0xd8));
    painter.drawEllipse(QPointF(0, 0), 2, 2);
}

qreal TILAngularGauge::SpriteScale() const
{
    // Sprite pixels per logical unit: the horizontal scale of the logical transform times the
    // device pixel ratio.
    return LogicalTransform().m11() * devicePixelRatioF();
}

const TILAngularGauge::NeedleSprite &TILAngularGauge::Sprite(
    NeedleSprite &cache, const QPolygonF &shape, const QColor &color, const QPen &pen) const
{
    const qreal scale = SpriteScale();
    // The sprite is re-rendered only when the scale or colour changes, or when it has never been
    // rendered.
    if (cache.Scale == scale && cache.Color == color.rgba() && !cache.Body.isNull())
        return cache;
    // A margin of transparent pixels gives the smooth sampling its edge.
    constexpr int Margin = 2;
    const QRectF bounds = shape.boundingRect().adjusted(-1, -1, 1, 1);
    const QSize size(
        qCeil(bounds.width() * scale) + 2 * Margin, qCeil(bounds.height() * scale) + 2 * Margin);
    auto render = [&](const QBrush &brush, const QPen &outline) {
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.translate(Margin, Margin);
        p.scale(scale, scale);
        p.translate(-bounds.topLeft());
        p.setPen(outline);
        p.setBrush(brush);
        p.drawPolygon(shape);
        return image;
    };
    cache.Body = render(color, pen);
    // The shadow has the same outline without a pen, as translucent black.
    cache.Shadow = render(QColor(0, 0, 0, 55), Qt::NoPen);
    // This is where the shape's origin lands in the image: for the needle at scale 2 it is (2 +
    // 8.8, 2 + 158) = (10.8, 160).
    cache.Pivot = QPointF(Margin - bounds.left() * scale, Margin - bounds.top() * scale);
    cache.Scale = scale;
    cache.Color = color.rgba();
    return cache;
}

void TILAngularGauge::PaintSprite(QPainter &painter, const NeedleSprite &sprite, double angle) const
{
    // The soft shadow falls the same way whatever the needle's angle.
    for (const bool shadow : { true, false }) {
        painter.save();
        // The offset comes before the rotation, so the shadow falls the same way at every angle;
        // it is painted first so that the body covers it.
        if (shadow)
            painter.translate(1.2, 1.6);
        painter.rotate(angle);
        // This undoes the sprite's scale, and drawing at -Pivot puts the sprite's pivot on the
        // dial centre.
        painter.scale(1 / sprite.Scale, 1 / sprite.Scale);
        painter.drawImage(-sprite.Pivot, shadow ? sprite.Shadow : sprite.Body);
        painter.restore();
    }
}

QRectF TILAngularGauge::HandBounds(double position, const TILGaugeHandElement *element) const
{
    const QPolygonF &shape = element ? MarkerShape() : NeedleShape();
    const QRectF hub(-HubRadius, -HubRadius, 2 * HubRadius, 2 * HubRadius);
    // The hub is always included. The right and bottom edges are padded by ShadowOffset + 1 to
    // cover the shadow's (1.2, 1.6) shift, and every side by 1 for the outline.
    return QTransform().rotate(position).map(shape).boundingRect().united(hub).adjusted(
        -1, -1, ShadowOffset + 1, ShadowOffset + 1);
}
