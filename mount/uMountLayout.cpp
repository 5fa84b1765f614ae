// The window layout as data: every control with its parent, place, size,
// keyboard order, caption, font, colours, limits, display format, starting
// value, hint and event binding. The tables are read once, silently, while the
// window is built; only then does each control end its loading step.

#include "uMount.h"

#include "Exceptions.h"
#include "TAbNumSpin.h"
#include "TILAngularGauge.h"
#include "TILExternalGaugeHandElement.h"
#include "TILLinearGauge.h"
#include "TILLinearGaugeMinMaxHandElement.h"
#include "TPanel.h"
#include "TRadioGroup.h"

#include <QFont>
#include <QFontDatabase>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>

#include <array>
#include <functional>

namespace {

using SenderHandler = void (TfrmMount::*)(QObject *);

// Handlers that the layout may bind, by name.
struct PublishedHandler
{
    // Matched against a layout's handler name with qstrcmp, so the comparison is exact and
    // case-sensitive.
    const char *name;
    SenderHandler method;
};

// The only names a layout entry may bind; each maps to a form method that takes the raising
// control as Sender.
constexpr PublishedHandler PublishedHandlers[] = {
    { "nsAzimuthValueChanged", &TfrmMount::nsAzimuthValueChanged },
    { "nsElevationValueChanged", &TfrmMount::nsElevationValueChanged },
    { "gaugeNoFlyZoneTurn", &TfrmMount::gaugeNoFlyZoneTurn },
    { "gaugeElMinMaxTurn", &TfrmMount::gaugeElMinMaxTurn },
    { "btnResetClick", &TfrmMount::btnResetClick },
    { "nsLongitudeValueChanged", &TfrmMount::nsLongitudeValueChanged },
    { "nsLatitudeValueChanged", &TfrmMount::nsLatitudeValueChanged },
    { "rgMountTypeClick", &TfrmMount::rgMountTypeClick },
    { "gaugeElMinMaxChange", &TfrmMount::gaugeElMinMaxChange },
    { "gaugeNoFlyZoneChange", &TfrmMount::gaugeNoFlyZoneChange },
};

// Turns a handler name from the tables into a callable bound to this form. The loop stops at the
// first entry whose name matches. An unknown name throws, so a misspelt binding stops ReadLayout
// while the window is being built instead of failing silently later.
std::function<void(QObject *)> BindHandler(TfrmMount *form, const char *name)
{
    // A null or empty name means the control has no handler. The empty std::function leaves the
    // event unset, and TAbNumSpin::Apply tests for that before raising OnValueChanged.
    if (!name || !*name)
        return {};
    for (const PublishedHandler &h : PublishedHandlers) {
        if (qstrcmp(h.name, name) == 0)
            return [form, method = h.method](QObject *Sender) { (form->*method)(Sender); };
    }
    throw Exception(QStringLiteral("Invalid property value: no handler named %1")
                        .arg(QString::fromLatin1(name)));
}

// One row per group box. An empty parent name puts the box on the form itself, and field, when not
// null, receives the created box.
struct GroupBoxDesc
{
    QGroupBox *TfrmMount::*field;
    const char *name;
    const char *parent;
    int left, top, width, height;
    const char *caption;
};

// Order matters: parentNamed finds parents only among widgets already created, so gbMount must
// come before the two boxes inside it.
constexpr GroupBoxDesc GroupBoxes[] = {
    { &TfrmMount::gbMount, "gbMount", "", 15, 8, 201, 183, "Mount" },
    { &TfrmMount::gbMountPointing, "gbMountPointing", "gbMount", 9, 43, 189, 53,
        "Pointing Angles" },
    // Below the bottom of its parent, so never in sight; its fields still take
    // part in the keyboard order.
    { &TfrmMount::gbElRange, "gbElRange", "gbMount", 0, 301, 189, 57, "El Range" },
};

// When transparent is false the label fills its own background. A null field leaves the label
// reachable only by its object name.
struct LabelDesc
{
    QLabel *TfrmMount::*field;
    const char *name;
    const char *parent;
    int left, top;
    const char *caption;
    bool transparent;
    const char *hint;
};

// Hints here are stored but never shown, because ReadLayout passes showHint as false for every
// label.
constexpr LabelDesc Labels[] = {
    { &TfrmMount::lblLongitude, "lblLongitude", "gbMount", 11, 24, "Lon:", true, "Longitude" },
    { &TfrmMount::lblLatitude, "lblLatitude", "gbMount", 107, 24, "Lat:", true, "Latitude" },
    { &TfrmMount::lblOpFreq, "lblOpFreq", "gbMount", 76, 105, "Freq", false, "" },
    { &TfrmMount::lblHPBW, "lblHPBW", "gbMount", 19, 130, "HPBW:", false,
        "HPBW|Half Power Beam Width" },
    { &TfrmMount::lblDishDia, "lblDishDia", "gbMount", 76, 151, " DishDia(mtr)", false, "" },
    { &TfrmMount::lblCurrentAz, "lblCurrentAz", "gbMountPointing", 10, 26, "AZ", true, "" },
    { &TfrmMount::lblCurrentEl, "lblCurrentEl", "gbMountPointing", 97, 26, "EL", true, "" },
    { nullptr, "lblAzMin", "gbElRange", 16, 17, "MIN", true, "" },
    { nullptr, "lblAzMax", "gbElRange", 96, 12, "MAX", true, "" },
};

// minValue and maxValue only take effect where options holds the matching limit flag. An empty
// onValueChanged leaves the field without a handler.
struct NumSpinDesc
{
    TAbNumSpin *TfrmMount::*field;
    const char *name;
    const char *parent;
    int left, top, width, height;
    const char *format;
    double minValue, maxValue;
    TAbNumSpinOptions options;
    double value;
    const char *hint;
    bool showHint;
    const char *onValueChanged;
};

// Both limit flags, so TAbNumSpin::Apply clamps at both ends; for example, writing 95 to
// nsElevation shows 90 and marks it at its upper limit.
constexpr TAbNumSpinOptions Limited = eoLimitMax | eoLimitMin;

// Rows with options 0 (nsLatitude, nsLongitude, nsDishDia) are not clamped at all, whatever their
// limit values. The values given here are stored unlimited until Loaded applies the final
// settings.
constexpr NumSpinDesc NumSpins[] = {
    { &TfrmMount::nsElevation, "nsElevation", "gbMountPointing", 116, 17, 65, 22, "#0.0#", -90, 90,
        Limited, 0, "El|Current Antenna Elevation (degs)", true, "nsElevationValueChanged" },
    { &TfrmMount::nsAzimuth, "nsAzimuth", "gbMountPointing", 30, 18, 65, 22, "#0.0#", 0, 360,
        Limited, 0, "Az|Current Antenna Azmith (deg)", true, "nsAzimuthValueChanged" },
    { nullptr, "nsElMin", "gbElRange", 16, 27, 65, 22, "#0.00#", 0, 90, Limited, 0,
        "Min El|Minimum Elevation of the mount in degrees", true, "" },
    { nullptr, "nsElMax", "gbElRange", 87, 43, 65, 22, "#0.00#", 0, 90, Limited, 0,
        "Max EL|Maximum Elevation of the mount in degrees", true, "" },
    { &TfrmMount::nsLatitude, "nsLatitude", "gbMount", 127, 19, 57, 22, "#0.#", 0, 0, 0, 0,
        "Latitude|Enter your current Latitude (decimal only)", false, "nsLatitudeValueChanged" },
    { &TfrmMount::nsLongitude, "nsLongitude", "gbMount", 39, 19, 65, 22, "#0.#", 0, 0, 0, 0,
        "Longitude|Enter you current Longitude (decimal only)", false, "nsLongitudeValueChanged" },
    { &TfrmMount::nsOpFreq, "nsOpFreq", "gbMount", 11, 102, 59, 22, "#0.#", 0.1, 10000, Limited,
        1420, "Frequency|Receiving Freq (optional)", false, "" },
    { &TfrmMount::nsDishDia, "nsDishDia", "gbMount", 11, 149, 59, 22, "#0.#", 0, 0, 0, 3.2,
        "Diameter|Dish Diameter (mtrs)", false, "" },
};

// The keyboard order, as the Tab key walks it; the radio group stands for its
// checked item.
constexpr const char *TabOrder[] = {
    "nsElevation",
    "nsAzimuth",
    "rgMountType",
    "nsElMin",
    "nsElMax",
    "nsLatitude",
    "nsLongitude",
    "nsOpFreq",
    "nsDishDia",
    "btnReset",
};

// Plain RGB values used below for panel faces, button text, the fields' default background and
// gauge hands.
const QColor clMoneyGreen(192, 220, 192);
const QColor clNavy(0, 0, 128);
const QColor clWindow(255, 255, 255);
const QColor clLime(0, 255, 0);

// The layout's fonts are given in pixels at 96 pixels per inch.
// The layout's face, or the first installed face of the same metrics: naming
// an installed family spares the font system a search for a missing one.
QString LayoutFamily()
{
    // Chosen once, on the first call, and kept for all later fonts. Candidates are tried in this
    // order. If none is installed, the first name is returned anyway.
    static const QString family = [] {
        for (const QString &candidate :
            { QStringLiteral("MS Sans Serif"), QStringLiteral("Liberation Sans"),
                QStringLiteral("Arial"), QStringLiteral("DejaVu Sans") }) {
            // Here hasFamily is asked only about the four candidate names above.
            if (QFontDatabase::hasFamily(candidate))
                return candidate;
        }
        return QStringLiteral("MS Sans Serif");
    }();
    return family;
}

// Builds each layout font from the shared family; only the pixel height and weight vary per
// control.
QFont LayoutFont(int pixelHeight, bool bold = false)
{
    QFont font(LayoutFamily());
    font.setPixelSize(pixelHeight);
    font.setBold(bold);
    return font;
}

// A stored hint is "short|long" or the short text alone; a pop-up shows only
// the short text, and only where the control asks for it.
void SetHint(QWidget *control, const QString &hint, bool showHint)
{
    // The full "short|long" text is kept as dynamic properties, so it can be read back later with
    // property("Hint"). Only the tooltip gets the short part: "HPBW|Half Power Beam Width" would
    // give "HPBW", and a hint without '|' is used whole.
    control->setProperty("Hint", hint);
    control->setProperty("ShowHint", showHint);
    if (showHint && !hint.isEmpty())
        control->setToolTip(hint.section(u'|', 0, 0));
}

} // namespace

// Builds every control in parent-before-child order, wires handlers and the keyboard order, and
// calls Loaded on each loading control only at the very end. Any exception from a missing parent
// or an unknown handler name leaves the window half built.
void TfrmMount::ReadLayout()
{
    setObjectName(QStringLiteral("frmMount"));
    setWindowTitle(QStringLiteral("Mount Pointing Angles"));
    // A tool window's narrow title with a close button only, yet with its own
    // taskbar entry, which Qt::Tool would take away.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint
        | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setFont(LayoutFont(11));
    resize(670, 290);
    move(100, 457);
    // The form's own creation and close events are routed to its methods through lambdas capturing
    // this.
    OnCreate = [this](QObject *Sender) { FormCreate(Sender); };
    OnClose = [this](QObject *Sender, TCloseAction &Action) { FormClose(Sender, Action); };

    // An empty name gives the form itself. Any other name is found with findChild, which searches
    // all descendants by object name, so the widget must already exist. The same lookup serves the
    // keyboard order below.
    auto parentNamed = [this](const char *name) -> QWidget * {
        if (!*name)
            return this;
        QWidget *parent = findChild<QWidget *>(QString::fromLatin1(name));
        if (!parent)
            throw Exception(QStringLiteral("Parent %1 not found").arg(QString::fromLatin1(name)));
        return parent;
    };

    for (const GroupBoxDesc &d : GroupBoxes) {
        auto *box = new QGroupBox(QString::fromLatin1(d.caption), parentNamed(d.parent));
        box->setObjectName(QString::fromLatin1(d.name));
        box->setGeometry(d.left, d.top, d.width, d.height);
        // The boxes never take focus themselves, so Tab passes straight to the fields inside them.
        box->setFocusPolicy(Qt::NoFocus);
        if (d.field)
            this->*d.field = box;
    }

    for (const LabelDesc &d : Labels) {
        auto *label = new QLabel(QString::fromLatin1(d.caption), parentNamed(d.parent));
        label->setObjectName(QString::fromLatin1(d.name));
        label->move(d.left, d.top);
        // The table gives no label size, so each label is sized to fit its caption.
        label->adjustSize();
        label->setAutoFillBackground(!d.transparent);
        SetHint(label, QString::fromLatin1(d.hint), false);
        if (d.field)
            this->*d.field = label;
    }

    // Every setting is written before SetValue. Because the field is not loaded yet, SetValue only
    // stores and shows the number, with no limits and no event; for example, nsOpFreq keeps 1420
    // until Loaded checks it against 0.1 and 10000.
    for (const NumSpinDesc &d : NumSpins) {
        auto *field = new TAbNumSpin(parentNamed(d.parent));
        field->setObjectName(QString::fromLatin1(d.name));
        field->setGeometry(d.left, d.top, d.width, d.height);
        field->SetFormatStr(QString::fromLatin1(d.format));
        field->SetMinValue(d.minValue);
        field->SetMaxValue(d.maxValue);
        field->SetOptions(d.options);
        field->SetIncrement(1.0);
        // Holding a spin button steps first after 500 ms, then every 100 ms. The field ignores
        // intervals below 50.
        field->SetInterval(100);
        field->SetStartDelay(500);
        field->SetColorDefault(clWindow);
        field->SetValue(d.value);
        // An empty name in the table gives an empty std::function, so nsElMin, nsElMax, nsOpFreq
        // and nsDishDia raise nothing.
        field->OnValueChanged = BindHandler(this, d.onValueChanged);
        SetHint(field, QString::fromUtf8(d.hint), d.showHint);
        if (d.field)
            this->*d.field = field;
    }

    // gbMount was assigned by the group box loop, which is why the radio group is built after it.
    rgMountType = new TRadioGroup(gbMount);
    rgMountType->setObjectName(QStringLiteral("rgMountType"));
    rgMountType->setGeometry(110, 88, 81, 57);
    rgMountType->setTitle(QStringLiteral("Type"));
    rgMountType->SetItems({ QStringLiteral(" Drift Scan"), QStringLiteral("All Sky") });
    rgMountType->SetItemIndex(1);
    // Bound through the same table as the fields, so a missing entry throws here too.
    rgMountType->OnClick = BindHandler(this, "rgMountTypeClick");
    SetHint(rgMountType, QStringLiteral("Type|Mount Type in use"), false);

    btnReset = new QPushButton(QStringLiteral("Reset"), this);
    btnReset->setObjectName(QStringLiteral("btnReset"));
    btnReset->setGeometry(292, 223, 167, 36);
    // A 16-pixel bold face, unlike the form's 11-pixel default that other controls inherit.
    btnReset->setFont(LayoutFont(16, true));
    {
        // The palette is copied, changed in one role and set back, so the button's other colours
        // stay as they were.
        QPalette pal = btnReset->palette();
        pal.setColor(QPalette::ButtonText, clNavy);
        btnReset->setPalette(pal);
    }
    // Keeps the button from acting as the default button when it has focus, so Enter does not
    // press it.
    btnReset->setAutoDefault(false);
    {
        // The handler is resolved once, before connecting, so a bad name fails while the layout is
        // read rather than on the first click. btnReset is passed as Sender.
        const auto onClick = BindHandler(this, "btnResetClick");
        connect(btnReset, &QPushButton::clicked, this,
            [this, onClick] { Guarded([&] { onClick(btnReset); }); });
    }

    // Each panel sits directly on the form, with a lowered inner bevel and the green face, and is
    // stored in the given member.
    auto makePanel
        = [this](TPanel *TfrmMount::*field, const char *name, QRect geometry, const char *caption) {
              auto *panel = new TPanel(this);
              panel->setObjectName(QString::fromLatin1(name));
              panel->setGeometry(geometry);
              panel->SetBevelInner(bvLowered);
              panel->SetBevelWidth(3);
              panel->SetColor(clMoneyGreen);
              panel->SetCaption(QString::fromLatin1(caption));
              panel->setFocusPolicy(Qt::NoFocus);
              this->*field = panel;
          };
    // The panels must exist before the gauges, which use Panel1 and Panel2 as parents.
    makePanel(&TfrmMount::Panel1, "Panel1", QRect(242, 15, 239, 202), "Panel1");
    makePanel(&TfrmMount::Panel2, "Panel2", QRect(498, 15, 159, 257), "");

    // The gauge's maximum of 360 matches the range of its marker hands below.
    gNoFlyZone = new TILAngularGauge(Panel1);
    gNoFlyZone->setObjectName(QStringLiteral("gNoFlyZone"));
    gNoFlyZone->setGeometry(16, 12, 201, 184);
    gNoFlyZone->SetMax(360);
    gNoFlyZone->SetValue(99);
    gNoFlyZone->SetMajorTicksCount(13);
    gNoFlyZone->SetMinAngle(90);
    gNoFlyZone->SetMaxAngle(90);
    gNoFlyZone->SetGlassVisible(false);
    gNoFlyZone->SetHandColor(Qt::black);
    // Each marker is a child of gNoFlyZone, so gNoFlyZone must be assigned before this lambda
    // runs.
    auto makeMarker
        = [this](TILExternalGaugeHandElement *TfrmMount::*field, const char *name, double value) {
              auto *hand = new TILExternalGaugeHandElement(gNoFlyZone);
              hand->setObjectName(QString::fromLatin1(name));
              hand->SetRangeMax(360);
              hand->SetValue(value);
              hand->SetHandColor(clLime);
              this->*field = hand;
          };
    // The no-fly zone starts as the span from 175 to 220 on the gauge's 0 to 360 scale.
    makeMarker(&TfrmMount::ndlNoFlyStart, "ndlNoFlyStart", 175);
    makeMarker(&TfrmMount::ndlNoFlyStop, "ndlNoFlyStop", 220);

    gElMinMax = new TILLinearGauge(Panel2);
    gElMinMax->setObjectName(QStringLiteral("gElMinMax"));
    gElMinMax->setGeometry(30, 17, 107, 216);
    gElMinMax->SetMax(90);
    gElMinMax->SetValue(33);
    gElMinMax->SetMajorTicksCount(10);
    gElMinMax->SetCaptionText(QStringLiteral("gElMinMax"));
    gElMinMax->SetGlassVisible(false);
    gElMinMax->SetHandColor(Qt::black);
    // The hands share the gauge's 0 to 90 range. Only the minimum hand is created with its range
    // enabled.
    auto makeMinMax = [this](TILLinearGaugeMinMaxHandElement *TfrmMount::*field, const char *name,
                          double value, bool rangeEnabled) {
        auto *hand = new TILLinearGaugeMinMaxHandElement(gElMinMax);
        hand->setObjectName(QString::fromLatin1(name));
        hand->SetRangeMax(90);
        hand->SetRangeEnabled(rangeEnabled);
        hand->SetValue(value);
        hand->SetHandColor(clLime);
        this->*field = hand;
    };
    // The elevation range starts as 15 to 70.
    makeMinMax(&TfrmMount::ndlElMin, "ndlElMin", 15, true);
    makeMinMax(&TfrmMount::ndlElMax, "ndlElMax", 70, false);
    // The gauges stay out of the Tab chain, which contains only what TabOrder lists.
    gNoFlyZone->setFocusPolicy(Qt::NoFocus);
    gElMinMax->setFocusPolicy(Qt::NoFocus);

    // Each call links the previous control to this one with setTabOrder. The first call only
    // records its control.
    QWidget *previous = nullptr;
    auto chain = [&previous](QWidget *control) {
        if (previous)
            QWidget::setTabOrder(previous, control);
        previous = control;
    };
    for (const char *name : TabOrder) {
        // A name missing from the form throws here, just as a missing parent does.
        QWidget *control = parentNamed(name);
        // The group's item buttons are chained in item order in place of the group itself.
        if (control == rgMountType) {
            // The group's items take the focus themselves (the checked one).
            for (int i = 0; i < rgMountType->Items().size(); ++i)
                chain(rgMountType->ItemButton(i));
        } else {
            chain(control);
        }
    }
    // Linking btnReset back to nsElevation makes Tab wrap around from the last control to the
    // first.
    chain(parentNamed(TabOrder[0])); // and round again

    // The whole layout has been read: from here on the controls raise events.
    for (TAbNumSpin *field : findChildren<TAbNumSpin *>())
        field->Loaded();
    rgMountType->Loaded();
    gNoFlyZone->Loaded();
    gElMinMax->Loaded();
}
