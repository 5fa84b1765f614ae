/*
 * Paints a panel whose background is filled from the palette's Window colour, with an outer and
 * then an inner bevel drawn inward from the edge and the caption centred on top; each setter
 * stores its value and asks for a repaint.
 */
#include "TPanel.h"

#include <QPainter>

TPanel::TPanel(QWidget *parent)
    : QWidget(parent)
{
    // Qt fills the background with the palette's Window role before paintEvent, so SetColor only
    // has to change the palette.
    setAutoFillBackground(true);
}

void TPanel::SetBevelOuter(TBevelCut cut)
{
    FBevelOuter = cut;
    update();
}

void TPanel::SetBevelInner(TBevelCut cut)
{
    FBevelInner = cut;
    update();
}

void TPanel::SetBevelWidth(int width)
{
    // A negative width is clamped to 0, which draws no bevel lines.
    FBevelWidth = qMax(0, width);
    update();
}

void TPanel::SetColor(const QColor &color)
{
    QPalette pal = palette();
    pal.setColor(QPalette::Window, color);
    setPalette(pal);
}

void TPanel::SetCaption(const QString &caption)
{
    FCaption = caption;
    update();
}

namespace {
// Draws `width` nested one-pixel frames and shrinks `r` by one pixel on every side per frame, so
// the inner bevel starts inside the outer one. Raised uses the light colour top-left and dark
// bottom-right; lowered swaps them.
void drawBevel(QPainter &p, QRect &r, TBevelCut cut, int width, const QColor &base)
{
    if (cut == bvNone)
        return;
    const QColor light = base.lighter(135);
    const QColor dark = base.darker(160);
    const QColor topLeft = cut == bvRaised ? light : dark;
    const QColor bottomRight = cut == bvRaised ? dark : light;
    for (int i = 0; i < width; ++i) {
        p.setPen(topLeft);
        p.drawLine(r.topLeft(), r.topRight());
        p.drawLine(r.topLeft(), r.bottomLeft());
        p.setPen(bottomRight);
        p.drawLine(r.bottomLeft(), r.bottomRight());
        p.drawLine(r.topRight(), r.bottomRight());
        r.adjust(1, 1, -1, -1);
    }
}
} // namespace

void TPanel::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    QRect r = rect();
    const QColor base = palette().color(QPalette::Window);
    drawBevel(p, r, FBevelOuter, FBevelWidth, base);
    drawBevel(p, r, FBevelInner, FBevelWidth, base);
    if (!FCaption.isEmpty()) {
        p.setPen(palette().color(QPalette::WindowText));
        // The caption is centred on the whole widget, not on the area left inside the bevels.
        p.drawText(rect(), Qt::AlignCenter, FCaption);
    }
}
