#pragma once

#include <QWidget>

enum TBevelCut { bvNone, bvLowered, bvRaised };

// A panel with an outer and an inner bevel, painting its own colour and its
// caption at the centre.
class TPanel : public QWidget
{
    Q_OBJECT

public:
    explicit TPanel(QWidget *parent = nullptr);

    void SetBevelOuter(TBevelCut cut);
    void SetBevelInner(TBevelCut cut);
    void SetBevelWidth(int width);
    void SetColor(const QColor &color);
    void SetCaption(const QString &caption);
    QString Caption() const { return FCaption; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    TBevelCut FBevelOuter = bvRaised;
    TBevelCut FBevelInner = bvNone;
    int FBevelWidth = 1;
    QString FCaption;
};
