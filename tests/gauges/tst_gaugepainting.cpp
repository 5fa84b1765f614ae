// What the gauges draw and what it costs: the static face is cached and
// rebuilt only when something it shows changes, a glide repaints only the
// gauge whose hands move (and only where they move), and the drawing shows
// the hands where their state says.

#include "TILAngularGauge.h"
#include "TILAnimationClock.h"
#include "TILExternalGaugeHandElement.h"
#include "TILGaugeGeometry.h"
#include "TILLinearGauge.h"
#include "TILLinearGaugeMinMaxHandElement.h"
#include "TILTimeline.h"

#include <QtTest>

#include <functional>
#include <map>

// Shows two gauges in one window, a full-circle dial with two marker hands and a linear gauge with
// a caption and two min-max hands, and checks how often and where they repaint and which pixels
// they draw. PaintCounter filters paint events to count them and join their regions,
// FaceBuildCount tells how often a gauge rebuilt its cached face, and grabs give images whose
// colours are tested along the hands. Clock steps run by hand on a manual timeline, one at a time
// or a frame's worth followed by event handling. The metatype declaration lets std::function
// changes serve as a data column.
Q_DECLARE_METATYPE(std::function<void(TILCustomGauge *)>)

namespace {
using Change = std::function<void(TILCustomGauge *)>;

// Counts the paint events each watched widget receives, and what they cover.
class PaintCounter : public QObject
{
public:
    // Zeroes the entry now so a widget that never paints still reads 0.
    void Watch(QWidget *widget)
    {
        widget->installEventFilter(this);
        counts[widget] = 0;
    }
    // Keeps the watched widgets' keys but zeroes their counts and clears the areas, so each frame
    // or phase is measured on its own.
    void Reset()
    {
        for (auto &entry : counts)
            entry.second = 0;
        areas.clear();
    }

    std::map<const QObject *, int> counts;
    std::map<const QObject *, QRegion> areas;

protected:
    // Returns false so every paint still reaches the widget; each one adds to its count and joins
    // its region into the widget's area.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint) {
            ++counts[watched];
            areas[watched] += static_cast<QPaintEvent *>(event)->region();
        }
        return false;
    }
};

struct Window
{
    // The window owns both gauges as children and they own their hand elements, so the window's
    // destructor frees them all.
    QWidget window;
    TILAngularGauge *dial = new TILAngularGauge(&window);
    TILLinearGauge *linear = new TILLinearGauge(&window);
    TILLinearGaugeMinMaxHandElement *elMin = nullptr;
    TILLinearGaugeMinMaxHandElement *elMax = nullptr;

    // The dial has the same layout as in the angular gauge test; its markers are not kept, since
    // only their drawing is checked.
    Window()
    {
        window.resize(400, 260);
        QPalette palette = window.palette();
        palette.setColor(QPalette::Window, QColor(192, 220, 192));
        window.setPalette(palette);
        window.setAutoFillBackground(true);

        dial->setGeometry(16, 12, 201, 184);
        dial->SetMax(360);
        dial->SetValue(99);
        dial->SetMajorTicksCount(13);
        dial->SetMinAngle(90);
        dial->SetMaxAngle(90);
        dial->SetGlassVisible(false);
        for (double value : { 175.0, 220.0 }) {
            auto *marker = new TILExternalGaugeHandElement(dial);
            marker->SetRangeMax(360);
            marker->SetValue(value);
            marker->SetHandColor(QColor(0, 255, 0));
        }

        linear->setGeometry(260, 17, 107, 216);
        linear->SetMax(90);
        linear->SetValue(33);
        linear->SetMajorTicksCount(10);
        linear->SetCaptionText(QStringLiteral("gElMinMax"));
        linear->SetGlassVisible(false);
        // elMin has its own range enabled over 0..90 and elMax does not; both are drawn in the
        // same lime as the dial's markers.
        elMin = new TILLinearGaugeMinMaxHandElement(linear);
        elMin->SetRangeMax(90);
        elMin->SetRangeEnabled(true);
        elMin->SetValue(15);
        elMin->SetHandColor(QColor(0, 255, 0));
        elMax = new TILLinearGaugeMinMaxHandElement(linear);
        elMax->SetRangeMax(90);
        elMax->SetValue(70);
        elMax->SetHandColor(QColor(0, 255, 0));

        // Loaded places all hands and Settle ends any glide, so every test starts with both gauges
        // at rest.
        dial->Loaded();
        linear->Loaded();
        TILAnimationClock::Instance().Settle();
    }
};

// Runs one frame's worth of steps and only then handles queued events once.
void RunFrame()
{
    for (int i = 0; i < TILAnimationClock::StepsPerFrame; ++i)
        TILAnimationClock::Instance().Step();
    QCoreApplication::processEvents();
}

QColor PixelAt(const QImage &image, const QPointF &point)
{
    // Rounds the point to the nearest pixel.
    return image.pixelColor(point.toPoint());
}

// The black main hand, not the dark green edge of a lime hand.
bool IsDark(const QColor &color)
{
    return std::max({ color.red(), color.green(), color.blue() }) < 70;
}

bool IsLime(const QColor &color)
{
    // Strong green with low red and blue, which the 0, 255, 0 hand colour meets and black does
    // not.
    return color.green() > 150 && color.red() < 120 && color.blue() < 120;
}
} // namespace

class tst_GaugePainting : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void faceBuiltOnceAndKept_data();
    void faceBuiltOnceAndKept();
    void glideRepaintsOnlyTheMovingGauge();
    void glideRepaintsOnlyWhereTheHandsMove();
    void glideEndIsPainted();
    void restingWindowPaintsNothing();
    void dialDrawsItsHandsWhereTheyStand_data();
    void dialDrawsItsHandsWhereTheyStand();
    void linearGaugeDrawsItsHandsWhereTheyStand();
    void captionAndGlassShowOnTheFace();
};

void tst_GaugePainting::initTestCase()
{
    TILTimeline::Instance().SetManual(true);
}

void tst_GaugePainting::faceBuiltOnceAndKept_data()
{
    QTest::addColumn<Change>("change");
    QTest::addColumn<bool>("rebuilds");
    // Each change runs on the dial and then on the linear gauge; rebuilds says whether the cached
    // face must be built again. Hand moves, hand colour and an unchanged size only redraw over the
    // old face, while size, palette, font, tick count, range and glass change it.
    QTest::newRow("nothing") << Change([](TILCustomGauge *) {}) << false;
    QTest::newRow("value, settled") << Change([](TILCustomGauge *g) {
        g->SetValue(g->Value() + 20);
        TILAnimationClock::Instance().Settle();
    }) << false;
    QTest::newRow("value, mid-glide") << Change([](TILCustomGauge *g) {
        g->SetValue(g->Value() + 20);
        for (int i = 0; i < 5; ++i)
            TILAnimationClock::Instance().Step();
    }) << false;
    QTest::newRow("hand colour") << Change([](TILCustomGauge *g) { g->SetHandColor(Qt::red); })
                                 << false;
    QTest::newRow("same size") << Change([](TILCustomGauge *g) { g->resize(g->size()); }) << false;
    QTest::newRow("new size") << Change([](TILCustomGauge *g) {
        g->resize(g->size() + QSize(30, 20));
    }) << true;
    QTest::newRow("palette") << Change([](TILCustomGauge *g) {
        QPalette palette = g->palette();
        palette.setColor(QPalette::Window, Qt::darkBlue);
        g->setPalette(palette);
    }) << true;
    QTest::newRow("font") << Change([](TILCustomGauge *g) {
        QFont font = g->font();
        font.setPointSize(font.pointSize() + 3);
        g->setFont(font);
    }) << true;
    QTest::newRow("tick count") << Change([](TILCustomGauge *g) {
        g->SetMajorTicksCount(g->MajorTicksCount() + 2);
    }) << true;
    QTest::newRow("range") << Change([](TILCustomGauge *g) {
        g->SetMax(g->Max() * 2);
        // Doubling the max moves the hand on the wider scale, so its glide is settled before the
        // grabs.
        TILAnimationClock::Instance().Settle();
    }) << true;
    QTest::newRow("glass") << Change([](TILCustomGauge *g) { g->SetGlassVisible(true); }) << true;
}

void tst_GaugePainting::faceBuiltOnceAndKept()
{
    QFETCH(Change, change);
    QFETCH(bool, rebuilds);
    Window w;
    for (TILCustomGauge *gauge :
        { static_cast<TILCustomGauge *>(w.dial), static_cast<TILCustomGauge *>(w.linear) }) {
        // No face exists until the first grab paints the gauge; a second grab with nothing changed
        // reuses it.
        QCOMPARE(gauge->FaceBuildCount(), 0); // nothing drawn yet
        gauge->grab();
        QCOMPARE(gauge->FaceBuildCount(), 1);
        gauge->grab();
        QCOMPARE(gauge->FaceBuildCount(), 1);
        change(gauge);
        gauge->grab();
        gauge->grab();
        QCOMPARE(gauge->FaceBuildCount(), rebuilds ? 2 : 1);
    }
    // The mid-glide row leaves glides running; settling ends them before the window is destroyed.
    TILAnimationClock::Instance().Settle();
}

void tst_GaugePainting::glideRepaintsOnlyTheMovingGauge()
{
    Window w;
    w.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    QCoreApplication::processEvents();
    PaintCounter counter;
    counter.Watch(w.dial);
    counter.Watch(w.linear);
    // Faces built while showing the window; every later frame must draw over these.
    const int facesBuilt = w.dial->FaceBuildCount() + w.linear->FaceBuildCount();

    w.dial->SetValue(200);
    for (int frame = 0; frame < 10; ++frame) {
        // Painting each step as it comes: one paint per frame of steps.
        counter.Reset();
        for (int i = 0; i < TILAnimationClock::StepsPerFrame; ++i) {
            TILAnimationClock::Instance().Step();
            QCoreApplication::processEvents();
        }
        // Events are handled after every step, yet the dial gets one paint per frame and the
        // linear gauge, which is not moving, none.
        QCOMPARE(counter.counts[w.dial], 1);
        QCOMPARE(counter.counts[w.linear], 0);
    }

    w.linear->SetValue(60);
    w.dial->SetValue(w.dial->Value()); // no change: no repaint from the dial once it rests
    TILAnimationClock::Instance().Settle();
    QCoreApplication::processEvents();
    counter.Reset();
    // Written after settling, so only the linear gauge glides in this frame.
    w.linear->SetValue(50);
    RunFrame();
    QCOMPARE(counter.counts[w.linear], 1);
    QCOMPARE(counter.counts[w.dial], 0);

    // All those frames drew over the cached faces.
    QCOMPARE(w.dial->FaceBuildCount() + w.linear->FaceBuildCount(), facesBuilt);
    TILAnimationClock::Instance().Settle();
}

void tst_GaugePainting::glideRepaintsOnlyWhereTheHandsMove()
{
    Window w;
    w.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    QCoreApplication::processEvents();
    PaintCounter counter;
    counter.Watch(w.linear);
    counter.Watch(w.dial);

    w.linear->SetValue(34); // main and lime hands near 34 move a little
    RunFrame();
    const QRect linearArea = counter.areas[w.linear].boundingRect();
    QVERIFY(!linearArea.isEmpty());
    // The area joined over one frame must stay below a quarter of the gauge's height, 216 / 4 = 54
    // rows.
    QVERIFY2(linearArea.height() < w.linear->height() / 4,
        qPrintable(QStringLiteral("%1 of %2").arg(linearArea.height()).arg(w.linear->height())));
    TILAnimationClock::Instance().Settle();

    counter.Reset();
    w.dial->SetValue(101); // the needle turns a little near 99, right of the top
    RunFrame();
    const QRect dialArea = counter.areas[w.dial].boundingRect();
    QVERIFY(!dialArea.isEmpty());
    // Less than a third of the dial's area, 201 × 184 / 3 = 12328 pixels.
    QVERIFY(dialArea.width() * dialArea.height() < w.dial->width() * w.dial->height() / 3);
    // The needle points right: the left part of the dial needs no painting.
    QVERIFY2(dialArea.left() > w.dial->width() / 4, qPrintable(QString::number(dialArea.left())));
    TILAnimationClock::Instance().Settle();
}

void tst_GaugePainting::glideEndIsPainted()
{
    Window w;
    w.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    QCoreApplication::processEvents();
    PaintCounter counter;
    counter.Watch(w.dial);
    TILAnimationClock &clock = TILAnimationClock::Instance();
    // Two glides whose last steps fall on different places within a frame:
    // the step that lands the hand paints it there, frame or not.
    for (int shift = 0; shift < TILAnimationClock::StepsPerFrame; ++shift) {
        // shift extra steps before each write move where within a frame the glide starts, and so
        // where its landing step falls.
        for (int i = 0; i < shift; ++i)
            clock.Step();
        w.dial->SetValue(w.dial->Value() + 40);
        while (w.dial->Gliding()) {
            // Reset before each step, so after the loop the count holds only the paints of the
            // step that landed the hand.
            counter.Reset();
            clock.Step();
            QCoreApplication::processEvents();
        }
        QCOMPARE(counter.counts[w.dial], 1);
    }
}

void tst_GaugePainting::restingWindowPaintsNothing()
{
    Window w;
    w.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    QCoreApplication::processEvents();
    PaintCounter counter;
    counter.Watch(w.dial);
    counter.Watch(w.linear);
    // 5000 units of time with nothing gliding must bring no clock step, paint or timer.
    TILTimeline::Instance().Advance(5000);
    QCoreApplication::processEvents();
    QCOMPARE(counter.counts[w.dial], 0);
    QCOMPARE(counter.counts[w.linear], 0);
    QVERIFY(!TILAnimationClock::Instance().Running());
    QCOMPARE(TILTimeline::Instance().ActiveTimerCount(), 0);
}

void tst_GaugePainting::dialDrawsItsHandsWhereTheyStand_data()
{
    QTest::addColumn<double>("value");
    QTest::newRow("top") << 0.0;
    QTest::newRow("right") << 90.0;
    QTest::newRow("left") << 270.0;
    QTest::newRow("upper left") << 300.0;
}

void tst_GaugePainting::dialDrawsItsHandsWhereTheyStand()
{
    QFETCH(double, value);
    Window w;
    w.dial->SetValue(value);
    TILAnimationClock::Instance().Settle();
    const QImage image = w.dial->grab().toImage();
    const QPointF centre(w.dial->width() / 2.0, w.dial->height() / 2.0);
    // Points are placed on a dial 200 units across and scaled to the gauge's smaller side: 184 /
    // 200 = 0.92 here.
    const double scale = std::min(w.dial->width(), w.dial->height()) / 200.0;
    auto at = [&](double angle, double radius) {
        return PixelAt(image, centre + DialPoint(angle, radius) * scale);
    };
    // Black along the needle, light face where the needle is not.
    for (double radius : { 25.0, 45.0 }) {
        QVERIFY2(IsDark(at(value, radius)), qPrintable(at(value, radius).name()));
        // At a right angle and at 210 degrees from the needle, the radii must show the face, not
        // the needle.
        QVERIFY2(!IsDark(at(value + 90, radius)), qPrintable(at(value + 90, radius).name()));
        QVERIFY2(!IsDark(at(value + 180 + 30, radius)), qPrintable(at(value + 210, radius).name()));
    }
    // The lime markers at 175 and 220, clear of the needle in these rows.
    for (double angle : { 175.0, 220.0 })
        QVERIFY2(IsLime(at(angle, 40)), qPrintable(at(angle, 40).name()));
}

void tst_GaugePainting::linearGaugeDrawsItsHandsWhereTheyStand()
{
    Window w;
    // Where the hands point: right of the scale line, between the caption and
    // the frame at the bottom.
    const int x = w.linear->width() / 2 + 16;
    const int top = w.linear->height() / 6;
    const int bottom = w.linear->height() * 93 / 100;
    // Grabs a fresh image and returns the middle of the first and last rows whose pixel at x
    // matches, or -1 when none does.
    auto centreOf = [&](auto predicate) {
        const QImage image = w.linear->grab().toImage();
        QList<int> rows;
        for (int y = top; y < bottom; ++y)
            if (predicate(image.pixelColor(x, y)))
                rows << y;
        return rows.isEmpty() ? -1.0 : (rows.first() + rows.last()) / 2.0;
    };

    w.linear->SetValue(60); // a rise: main and lime hands all go to 60
    TILAnimationClock::Instance().Settle();
    const double mainAt60 = centreOf(IsDark);
    const double limeAt60 = centreOf(IsLime);
    // Both colours must be found between the caption and the bottom frame.
    QVERIFY(mainAt60 > 0 && limeAt60 > 0);
    // Centres within 3 rows of each other mean the lime hands stand with the main hand at 60.
    QVERIFY2(std::abs(mainAt60 - limeAt60) < 3,
        qPrintable(QStringLiteral("main %1, lime %2").arg(mainAt60).arg(limeAt60)));

    w.linear->SetValue(20); // a fall: the lime hands hold 60 for now
    TILAnimationClock::Instance().Settle();
    const double mainAt20 = centreOf(IsDark);
    // 0 at the bottom: the hand went down, by 40 of the 90 the scale spans.
    QVERIFY2(mainAt20 > mainAt60 + 40,
        qPrintable(QStringLiteral("at 20 %1, at 60 %2").arg(mainAt20).arg(mainAt60)));
    QVERIFY2(
        std::abs(centreOf(IsLime) - limeAt60) < 1, qPrintable(QString::number(centreOf(IsLime))));

    TILTimeline::Instance().Advance(1500); // the reset tick
    TILAnimationClock::Instance().Settle();
    // After the reset tick and its glide, the lime rows centre on the main hand at 20.
    QVERIFY2(std::abs(centreOf(IsLime) - mainAt20) < 3,
        qPrintable(QStringLiteral("lime %1, main %2").arg(centreOf(IsLime)).arg(mainAt20)));
}

void tst_GaugePainting::captionAndGlassShowOnTheFace()
{
    TILLinearGauge gauge;
    gauge.resize(107, 216);
    gauge.SetMax(90);
    gauge.SetGlassVisible(false);
    gauge.Loaded();
    // The same gauge with no caption serves as the reference image.
    const QImage plain = gauge.grab().toImage();
    gauge.SetCaptionText(QStringLiteral("gElMinMax"));
    const QImage captioned = gauge.grab().toImage();
    QVERIFY(plain != captioned);
    // The caption sits in the top band of the face, above the scale.
    const QRect band(0, 0, gauge.width(), gauge.height() / 8);
    QVERIFY(plain.copy(band) != captioned.copy(band));
    gauge.SetGlassVisible(true);
    // Turning on the glass changes the drawn image as well.
    QVERIFY(gauge.grab().toImage() != captioned);
}

QTEST_MAIN(tst_GaugePainting)
#include "tst_gaugepainting.moc"
