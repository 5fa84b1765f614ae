// The window as its layout builds it, before the settings are loaded.

#include "MountFixture.h"
#include "TAbNumSpin.h"
#include "TILAngularGauge.h"
#include "TILExternalGaugeHandElement.h"
#include "TILLinearGauge.h"
#include "TILLinearGaugeMinMaxHandElement.h"
#include "TPanel.h"
#include "TRadioGroup.h"

#include <QAbstractButton>
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

// Qt Test runs these private slots in declaration order, and each slot ending in _data supplies
// the rows for the slot of the same name, which then runs once per row.
class tst_MountLayout : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls init before each test function runs, so every test starts from a cleared hive
    // and then builds its own form through MountFixture::Built.
    void init() { MountFixture::ClearHive(); }

    void window();
    void controls_data();
    void controls();
    void labels_data();
    void labels();
    void numericFields_data();
    void numericFields();
    void hints_data();
    void hints();
    void radioGroupAndButton();
    void panelsAndGauges();
    void nothingRaisedWhileTheLayoutIsRead();
    void tabOrder();
    void handlerBindings();

private:
    // One fixture lives as long as the test object and is shared by all tests; two tests require
    // its Reports list to be empty after their steps.
    MountFixture fixture;
};

// Checks the top-level window as built: its title, size, position, frame buttons and font, and
// that each named control field is set.
void tst_MountLayout::window()
{
    // The form is owned by a smart pointer (its get() is used in tabOrder), so each test gets a
    // fresh window that is destroyed when the test returns.
    auto form = MountFixture::Built();
    QCOMPARE(form->windowTitle(), QStringLiteral("Mount Pointing Angles"));
    QCOMPARE(form->size(), QSize(670, 290));
    QCOMPARE(form->pos(), QPoint(100, 457));
    // Only the close button may be offered; the minimize and maximize hints must both be absent.
    const Qt::WindowFlags flags = form->windowFlags();
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    // A tool window in look, yet with a taskbar entry of its own.
    QCOMPARE(flags & Qt::WindowType_Mask, Qt::Window);
    QCOMPARE(form->font().pixelSize(), 11);
    QCOMPARE(frmMount, nullptr); // only the program's own creation sets it

    // Every control has its field, but for the four inside the hidden box.
    const QList<QWidget *> fields {
        form->gbMount,
        form->gbMountPointing,
        form->nsElevation,
        form->lblCurrentAz,
        form->lblCurrentEl,
        form->rgMountType,
        form->gbElRange,
        form->nsAzimuth,
        form->nsLatitude,
        form->lblLatitude,
        form->nsLongitude,
        form->lblLongitude,
        form->lblHPBW,
        form->nsOpFreq,
        form->lblOpFreq,
        form->nsDishDia,
        form->lblDishDia,
        form->btnReset,
        form->Panel1,
        form->gNoFlyZone,
        form->Panel2,
        form->gElMinMax,
    };
    // A null here means the layout never bound that control to its field, so later tests would
    // dereference nothing.
    for (QWidget *field : fields)
        QVERIFY(field);
    // The four gauge hands are checked on their own, outside the widget list.
    QVERIFY(form->ndlNoFlyStart && form->ndlNoFlyStop && form->ndlElMin && form->ndlElMax);
    // The hidden box has both a field and a matching object name, so the name lookups in the
    // data-driven tests can find it too.
    QCOMPARE(form->gbElRange->objectName(), QStringLiteral("gbElRange"));
}

// Each row names a control, the object name of its expected parent, its geometry in parent
// coordinates and its caption. gbElRange sits at y 301 inside gbMount, which is only 183 pixels
// tall, so it lies outside gbMount's visible area.
void tst_MountLayout::controls_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("caption");

    QTest::newRow("gbMount") << "gbMount"
                             << "frmMount" << QRect(15, 8, 201, 183) << "Mount";
    QTest::newRow("gbMountPointing") << "gbMountPointing"
                                     << "gbMount" << QRect(9, 43, 189, 53) << "Pointing Angles";
    QTest::newRow("gbElRange") << "gbElRange"
                               << "gbMount" << QRect(0, 301, 189, 57) << "El Range";
    QTest::newRow("rgMountType") << "rgMountType"
                                 << "gbMount" << QRect(110, 88, 81, 57) << "Type";
    QTest::newRow("btnReset") << "btnReset"
                              << "frmMount" << QRect(292, 223, 167, 36) << "Reset";
    QTest::newRow("Panel1") << "Panel1"
                            << "frmMount" << QRect(242, 15, 239, 202) << "Panel1";
    QTest::newRow("Panel2") << "Panel2"
                            << "frmMount" << QRect(498, 15, 159, 257) << "";
    QTest::newRow("nsElevation") << "nsElevation"
                                 << "gbMountPointing" << QRect(116, 17, 65, 22) << "";
    QTest::newRow("nsAzimuth") << "nsAzimuth"
                               << "gbMountPointing" << QRect(30, 18, 65, 22) << "";
    QTest::newRow("nsElMin") << "nsElMin"
                             << "gbElRange" << QRect(16, 27, 65, 22) << "";
    QTest::newRow("nsElMax") << "nsElMax"
                             << "gbElRange" << QRect(87, 43, 65, 22) << "";
    QTest::newRow("nsLatitude") << "nsLatitude"
                                << "gbMount" << QRect(127, 19, 57, 22) << "";
    QTest::newRow("nsLongitude") << "nsLongitude"
                                 << "gbMount" << QRect(39, 19, 65, 22) << "";
    QTest::newRow("nsOpFreq") << "nsOpFreq"
                              << "gbMount" << QRect(11, 102, 59, 22) << "";
    QTest::newRow("nsDishDia") << "nsDishDia"
                               << "gbMount" << QRect(11, 149, 59, 22) << "";
    QTest::newRow("gNoFlyZone") << "gNoFlyZone"
                                << "Panel1" << QRect(16, 12, 201, 184) << "";
    QTest::newRow("gElMinMax") << "gElMinMax"
                               << "Panel2" << QRect(30, 17, 107, 216) << "";
}

// The control is found by object name, so a row fails either when the name is absent or when the
// control sits under another parent.
void tst_MountLayout::controls()
{
    QFETCH(QString, name);
    QFETCH(QString, parent);
    QFETCH(QRect, geometry);
    QFETCH(QString, caption);

    auto form = MountFixture::Built();
    auto *control = form->findChild<QWidget *>(name);
    QVERIFY2(control, qPrintable(name));
    QCOMPARE(control->parentWidget()->objectName(), parent);
    QCOMPARE(control->geometry(), geometry);
    // The caption column is only compared for group boxes, push buttons and panels. For example,
    // the nsElevation row's empty caption is never read, while Panel2's empty caption is checked
    // against its Caption().
    if (auto *box = qobject_cast<QGroupBox *>(control))
        QCOMPARE(box->title(), caption);
    else if (auto *button = qobject_cast<QPushButton *>(control))
        QCOMPARE(button->text(), caption);
    else if (auto *panel = qobject_cast<TPanel *>(control))
        QCOMPARE(panel->Caption(), caption);
}

// Labels are checked by position only, since their size must follow their text. The transparent
// column is the inverse of autoFillBackground: the "Freq" row with false expects a filled
// background.
void tst_MountLayout::labels_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QPoint>("place");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<bool>("transparent");

    QTest::newRow("lblLongitude") << "lblLongitude"
                                  << "gbMount" << QPoint(11, 24) << "Lon:" << true;
    QTest::newRow("lblLatitude") << "lblLatitude"
                                 << "gbMount" << QPoint(107, 24) << "Lat:" << true;
    QTest::newRow("lblOpFreq") << "lblOpFreq"
                               << "gbMount" << QPoint(76, 105) << "Freq" << false;
    QTest::newRow("lblHPBW") << "lblHPBW"
                             << "gbMount" << QPoint(19, 130) << "HPBW:" << false;
    // The leading space in " DishDia(mtr)" is part of the expected text.
    QTest::newRow("lblDishDia") << "lblDishDia"
                                << "gbMount" << QPoint(76, 151) << " DishDia(mtr)" << false;
    QTest::newRow("lblCurrentAz") << "lblCurrentAz"
                                  << "gbMountPointing" << QPoint(10, 26) << "AZ" << true;
    QTest::newRow("lblCurrentEl") << "lblCurrentEl"
                                  << "gbMountPointing" << QPoint(97, 26) << "EL" << true;
    QTest::newRow("lblAzMin") << "lblAzMin"
                              << "gbElRange" << QPoint(16, 17) << "MIN" << true;
    QTest::newRow("lblAzMax") << "lblAzMax"
                              << "gbElRange" << QPoint(96, 12) << "MAX" << true;
}

void tst_MountLayout::labels()
{
    QFETCH(QString, name);
    QFETCH(QString, parent);
    QFETCH(QPoint, place);
    QFETCH(QString, caption);
    QFETCH(bool, transparent);

    auto form = MountFixture::Built();
    auto *label = form->findChild<QLabel *>(name);
    QVERIFY2(label, qPrintable(name));
    QCOMPARE(label->parentWidget()->objectName(), parent);
    QCOMPARE(label->pos(), place);
    QCOMPARE(label->text(), caption);
    QCOMPARE(label->autoFillBackground(), !transparent);
    // Each label sizes itself to its text.
    QCOMPARE(label->size(), label->sizeHint());
}

// Each row gives a spin field's format, limits, option bits, starting value, the text that value
// shows as, and whether the field starts at its lower limit.
void tst_MountLayout::numericFields_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("format");
    QTest::addColumn<double>("minValue");
    QTest::addColumn<double>("maxValue");
    QTest::addColumn<unsigned>("options");
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<bool>("atLowerLimit");

    // Both limit flags are ORed together; rows with 0u options and min equal to max at 0 have no
    // limits set.
    const unsigned both = eoLimitMax | eoLimitMin;
    QTest::newRow("nsElevation") << "nsElevation"
                                 << "#0.0#" << -90.0 << 90.0 << both << 0.0 << "0.0" << false;
    // nsAzimuth starts at 0.0, equal to its minimum of 0.0 with eoLimitMin set, so it is at the
    // lower limit. nsElevation's 0.0 lies above its -90.0 minimum, so it is not.
    QTest::newRow("nsAzimuth") << "nsAzimuth"
                               << "#0.0#" << 0.0 << 360.0 << both << 0.0 << "0.0" << true;
    QTest::newRow("nsElMin") << "nsElMin"
                             << "#0.00#" << 0.0 << 90.0 << both << 0.0 << "0.00" << true;
    QTest::newRow("nsElMax") << "nsElMax"
                             << "#0.00#" << 0.0 << 90.0 << both << 0.0 << "0.00" << true;
    // nsLatitude's value of 0.0 equals its MinValue of 0.0, yet the row expects false. With no
    // option bits set, the lower limit does not count.
    QTest::newRow("nsLatitude") << "nsLatitude"
                                << "#0.#" << 0.0 << 0.0 << 0u << 0.0 << "0" << false;
    QTest::newRow("nsLongitude") << "nsLongitude"
                                 << "#0.#" << 0.0 << 0.0 << 0u << 0.0 << "0" << false;
    // With format "#0.#", 1420.0 shows as "1420" and 3.2 shows as "3.2", while "#0.00#" shows 0.0
    // as "0.00".
    QTest::newRow("nsOpFreq") << "nsOpFreq"
                              << "#0.#" << 0.1 << 10000.0 << both << 1420.0 << "1420" << false;
    QTest::newRow("nsDishDia") << "nsDishDia"
                               << "#0.#" << 0.0 << 0.0 << 0u << 3.2 << "3.2" << false;
}

void tst_MountLayout::numericFields()
{
    QFETCH(QString, name);
    QFETCH(QString, format);
    QFETCH(double, minValue);
    QFETCH(double, maxValue);
    QFETCH(unsigned, options);
    QFETCH(double, value);
    QFETCH(QString, shown);
    QFETCH(bool, atLowerLimit);

    auto form = MountFixture::Built();
    auto *field = form->findChild<TAbNumSpin *>(name);
    QVERIFY2(field, qPrintable(name));
    QCOMPARE(field->FormatStr(), format);
    QCOMPARE(field->MinValue(), minValue);
    QCOMPARE(field->MaxValue(), maxValue);
    QCOMPARE(field->Options(), options);
    QCOMPARE(field->Value(), value);
    QCOMPARE(field->Text(), shown);
    QCOMPARE(field->AtLowerLimit(), atLowerLimit);
    // The down button must be disabled exactly when the field sits at its lower limit, so a change
    // to either check must keep the two in step.
    QCOMPARE(field->DownButton()->isEnabled(), !atLowerLimit);
    // No row starts at its upper limit: each limited field's value is below its maximum, and the
    // unlimited ones have no maximum in force.
    QVERIFY(!field->AtUpperLimit());
    // Increment, Interval, StartDelay and the default colour are the same for every field, so they
    // are checked here rather than carried as columns.
    QCOMPARE(field->Increment(), 1.0);
    QCOMPARE(field->Interval(), 100);
    QCOMPARE(field->StartDelay(), 500);
    QCOMPARE(field->ColorDefault(), QColor(255, 255, 255));
    // After Built returns, no field may still report that it is loading.
    QVERIFY(!field->IsLoading());
}

// The Hint property holds a short text, optionally followed by a bar and a longer text. The
// toolTip column is the tooltip expected: the short part for the first four fields and empty for
// all the rest.
void tst_MountLayout::hints_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("hint");
    QTest::addColumn<QString>("toolTip");

    QTest::newRow("nsElevation") << "nsElevation"
                                 << "El|Current Antenna Elevation (degs)"
                                 << "El";
    QTest::newRow("nsAzimuth") << "nsAzimuth"
                               << "Az|Current Antenna Azmith (deg)"
                               << "Az";
    QTest::newRow("nsElMin") << "nsElMin"
                             << "Min El|Minimum Elevation of the mount in degrees"
                             << "Min El";
    QTest::newRow("nsElMax") << "nsElMax"
                             << "Max EL|Maximum Elevation of the mount in degrees"
                             << "Max EL";
    QTest::newRow("nsLatitude") << "nsLatitude"
                                << "Latitude|Enter your current Latitude (decimal only)"
                                << "";
    QTest::newRow("nsLongitude") << "nsLongitude"
                                 << "Longitude|Enter you current Longitude (decimal only)"
                                 << "";
    QTest::newRow("nsOpFreq") << "nsOpFreq"
                              << "Frequency|Receiving Freq (optional)"
                              << "";
    QTest::newRow("nsDishDia") << "nsDishDia"
                               << "Diameter|Dish Diameter (mtrs)"
                               << "";
    QTest::newRow("rgMountType") << "rgMountType"
                                 << "Type|Mount Type in use"
                                 << "";
    QTest::newRow("lblHPBW") << "lblHPBW"
                             << "HPBW|Half Power Beam Width"
                             << "";
    QTest::newRow("lblLatitude") << "lblLatitude"
                                 << "Latitude"
                                 << "";
    QTest::newRow("lblLongitude") << "lblLongitude"
                                  << "Longitude"
                                  << "";
}

void tst_MountLayout::hints()
{
    QFETCH(QString, name);
    QFETCH(QString, hint);
    QFETCH(QString, toolTip);

    auto form = MountFixture::Built();
    auto *control = form->findChild<QWidget *>(name);
    QVERIFY2(control, qPrintable(name));
    // Hint is read as a dynamic Qt property, so it must be set under exactly that property name.
    QCOMPARE(control->property("Hint").toString(), hint);
    // Only the fields that ask for it pop up a hint, and only its short text.
    QCOMPARE(control->toolTip(), toolTip);
    // A spin field's inner editor and up button carry no tooltip of their own. Any tooltip belongs
    // to the field itself, so it is not shown twice.
    if (auto *field = qobject_cast<TAbNumSpin *>(control)) {
        QVERIFY(field->Editor()->toolTip().isEmpty());
        QVERIFY(field->UpButton()->toolTip().isEmpty());
    }
}

void tst_MountLayout::radioGroupAndButton()
{
    auto form = MountFixture::Built();
    // Item 1 is "All Sky", so the group starts with its second button checked; the leading space
    // in " Drift Scan" is part of the item text.
    QCOMPARE(form->rgMountType->Items(), (QStringList { " Drift Scan", "All Sky" }));
    QCOMPARE(form->rgMountType->ItemIndex(), 1);
    QVERIFY(form->rgMountType->ItemButton(1)->isChecked());
    QVERIFY(!form->rgMountType->ItemButton(0)->isChecked());

    const QFont font = form->btnReset->font();
    QCOMPARE(font.pixelSize(), 16);
    QVERIFY(font.bold());
    // The reset button's text colour is checked through its palette's ButtonText role, not through
    // a style sheet.
    QCOMPARE(form->btnReset->palette().color(QPalette::ButtonText), QColor(0, 0, 128));
}

void tst_MountLayout::panelsAndGauges()
{
    auto form = MountFixture::Built();
    for (TPanel *panel : { form->Panel1, form->Panel2 }) {
        // Both panels must paint the same window colour themselves, which needs autoFillBackground
        // as well as the palette entry.
        QCOMPARE(panel->palette().color(QPalette::Window), QColor(192, 220, 192));
        QVERIFY(panel->autoFillBackground());
    }
    QCOMPARE(form->gNoFlyZone->Min(), 0.0);
    QCOMPARE(form->gNoFlyZone->Max(), 360.0);
    // The needle's position must agree with the gauge value of 99 straight after the layout is
    // read.
    QCOMPARE(form->gNoFlyZone->Value(), 99.0);
    QCOMPARE(form->gNoFlyZone->HandPosition(), 99.0);
    QCOMPARE(form->gNoFlyZone->MajorTicksCount(), 13);
    // The no-fly hands start at 175 and 220; handlerBindings expects 185 for NoFlyStart after
    // Reset.
    QCOMPARE(form->ndlNoFlyStart->Value(), 175.0);
    QCOMPARE(form->ndlNoFlyStop->Value(), 220.0);
    QCOMPARE(form->gElMinMax->Max(), 90.0);
    QCOMPARE(form->gElMinMax->Value(), 33.0);
    QCOMPARE(form->gElMinMax->MajorTicksCount(), 10);
    QCOMPARE(form->gElMinMax->CaptionText(), QStringLiteral("gElMinMax"));
    // Both min/max hands hold 33, the same as the gauge's value.
    QCOMPARE(form->ndlElMin->Held(), 33.0);
    QCOMPARE(form->ndlElMax->Held(), 33.0);
    QVERIFY(!form->ndlElMin->ResetTimerActive());
    for (QWidget *gauge :
        { static_cast<QWidget *>(form->gNoFlyZone), static_cast<QWidget *>(form->gElMinMax) })
        QCOMPARE(gauge->focusPolicy(), Qt::NoFocus);
}

void tst_MountLayout::nothingRaisedWhileTheLayoutIsRead()
{
    auto form = MountFixture::Built();
    // Had any field raised its event, its value would have reached the state.
    QCOMPARE(form->Azimuth(), 0.0);
    QCOMPARE(form->Elevation(), 0.0);
    QCOMPARE(form->Latitude(), 0.0);
    QCOMPARE(form->Longitude(), 0.0);
    // MountType stays mtDrift even though the radio group shows item 1 checked, so its OnClick did
    // not run during building.
    QCOMPARE(form->MountType, mtDrift); // the layout's "All Sky" raised no click
    // nsOpFreq shows 1420, yet OpFreq is still zero, so that value never reached the form's state.
    QCOMPARE(form->OpFreq(), 0.0f);
    QVERIFY(!form->InUse);
    // lblHPBW keeps its layout text because nothing that would rewrite it ran during building.
    QCOMPARE(form->lblHPBW->text(), QStringLiteral("HPBW:"));
    QVERIFY(fixture.Reports.isEmpty());
}

void tst_MountLayout::tabOrder()
{
    auto form = MountFixture::Built();
    // The window must be shown and active before key clicks can move keyboard focus through it.
    form->show();
    QVERIFY(QTest::qWaitForWindowActive(form.get()));

    const QStringList cycle { "nsElevation", "nsAzimuth", "rgMountType", "nsElMin", "nsElMax",
        "nsLatitude", "nsLongitude", "nsOpFreq", "nsDishDia", "btnReset" };
    auto focusedName = [&]() -> QString {
        for (QWidget *w = QApplication::focusWidget(); w; w = w->parentWidget()) {
            if (cycle.contains(w->objectName()))
                return w->objectName();
        }
        return QStringLiteral("<none>");
    };

    form->nsElevation->setFocus(Qt::TabFocusReason);
    QCOMPARE(focusedName(), cycle.first());
    // Tab walks the whole cycle, into the hidden box, and back to the start.
    for (int i = 1; i <= cycle.size(); ++i) {
        // Each Tab goes to whatever widget holds focus now, so a step that loses focus makes the
        // next comparison fail.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        // The modulo wraps the last step: with 10 names, the 10th Tab, i equal to 10, expects
        // cycle[0], "nsElevation".
        QCOMPARE(focusedName(), cycle[i % cycle.size()]);
    }
    // The radio group takes the focus on its checked item.
    form->nsAzimuth->setFocus(Qt::TabFocusReason);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    // This checks the exact widget rather than its named ancestor: Tab must land on the checked
    // "All Sky" button, not on the group or on item 0.
    QCOMPARE(QApplication::focusWidget(), form->rgMountType->ItemButton(1));
    // Shift+Tab walks it backwards.
    form->nsElevation->setFocus(Qt::TabFocusReason);
    for (int i = 1; i <= cycle.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
        // Walking backwards from nsElevation, i of 1 gives (10 - 1) % 10 = 9, "btnReset", and i of
        // 10 gives index 0 again.
        QCOMPARE(focusedName(), cycle[(cycle.size() - i) % cycle.size()]);
    }
}

// Checks which event handlers the layout assigns, then drives two fields and the reset button to
// see that each binding reaches the form's state.
void tst_MountLayout::handlerBindings()
{
    auto form = MountFixture::Built();
    // Wired by the layout.
    QVERIFY(form->OnCreate);
    QVERIFY(form->OnClose);
    QVERIFY(form->nsAzimuth->OnValueChanged);
    QVERIFY(form->nsElevation->OnValueChanged);
    QVERIFY(form->nsLatitude->OnValueChanged);
    QVERIFY(form->nsLongitude->OnValueChanged);
    QVERIFY(form->rgMountType->OnClick);
    // Not wired.
    QVERIFY(!form->nsOpFreq->OnValueChanged);
    QVERIFY(!form->nsDishDia->OnValueChanged);
    QVERIFY(!form->findChild<TAbNumSpin *>("nsElMin")->OnValueChanged);
    QVERIFY(!form->findChild<TAbNumSpin *>("nsElMax")->OnValueChanged);

    // Each binding reaches its own handler: the field's event carries the
    // field's value into the matching state.
    form->nsLatitude->SetValue(12.5);
    // SetValue fires OnValueChanged, unlike the values set while the layout is read, so Latitude
    // and Longitude pick up the new numbers.
    form->nsLongitude->SetValue(-7.25);
    QCOMPARE(form->Latitude(), 12.5);
    QCOMPARE(form->Longitude(), -7.25);
    // The button is clicked with the mouse, so the click goes through the button's own signal path
    // rather than a direct call.
    QTest::mouseClick(form->btnReset, Qt::LeftButton);
    // 185 differs from the 175 the no-fly start hand held after building, which shows the click
    // reached its handler.
    QCOMPARE(form->NoFlyStart(), 185.0);
    // Neither the field changes nor the reset may add anything to the fixture's Reports.
    QVERIFY(fixture.Reports.isEmpty());
}

// QTEST_MAIN creates the QApplication that the widgets need and runs every slot. The moc include
// is needed because this Q_OBJECT class is defined in the .cpp file itself.
QTEST_MAIN(tst_MountLayout)
#include "tst_mount_layout.moc"
