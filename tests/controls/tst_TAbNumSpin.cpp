/*
 * Drives TAbNumSpin, a numeric field made of a line edit and up and down buttons, through direct
 * calls and through real key and mouse input in a shown window. TForm builds one field from
 * TFieldSettings, writes a start value, calls Loaded, and only then installs a handler that counts
 * OnValueChanged events and records the sender, value and text. The slots cover silent loading,
 * clamped writes that fire once per change of shown text, held typed text, stepping with
 * auto-repeat, read-back of rounded text, and exceptions from the handler.
 */
#include "../support/ReportCatcher.h"
#include "Exceptions.h"
#include "TAbNumSpin.h"

#include <QApplication>
#include <QHelpEvent>
#include <QLocale>
#include <QToolTip>
#include <QtTest>

#include <limits>

namespace {

// Settings a TForm applies before Loaded. min and max bind only when the matching eoLimitMin or
// eoLimitMax bit is set in options.
struct TFieldSettings
{
    double min = 0.0;
    double max = 0.0;
    TAbNumSpinOptions options = 0;
    QString format;
};

const TAbNumSpinOptions BothLimits = eoLimitMin | eoLimitMax;
// Azimuth and Elevation show one or two decimals, and ElRange shows two or three.
const TFieldSettings Azimuth { 0.0, 360.0, BothLimits, QStringLiteral("#0.0#") };
const TFieldSettings Elevation { -90.0, 90.0, BothLimits, QStringLiteral("#0.0#") };
const TFieldSettings ElRange { 0.0, 90.0, BothLimits, QStringLiteral("#0.00#") };
// Free has no limit bits, so its zero bounds never clamp.
const TFieldSettings Free { 0.0, 0.0, 0, QStringLiteral("#0.#") };
// OpFreq's minimum of 0.1 is above zero, so writing or typing 0 gives 0.1.
const TFieldSettings OpFreq { 0.1, 10000.0, BothLimits, QStringLiteral("#0.#") };
// Only one bound is active in each of these, and the other is set but ignored.
const TFieldSettings LowerOnly { 0.0, 10.0, eoLimitMin, QStringLiteral("#0.0#") };
const TFieldSettings UpperOnly { 0.0, 10.0, eoLimitMax, QStringLiteral("#0.0#") };
// Bounds the wrong way round tell whether the upper test looks at the written value.
const TFieldSettings Crossed { 10.0, 5.0, BothLimits, QStringLiteral("#0.0#") };

// The field's default editing and error backgrounds, as checked in defaults and in the editing
// tests.
const QColor Lime(0, 255, 0);
const QColor Red(255, 0, 0);

// A window holding one field, loaded with its settings, and a line edit to move
// the focus to. It counts the field's value-changed events.
class TForm
{
public:
    // The handler is installed after Loaded, so nothing written during construction is counted,
    // and events starts at zero for each form.
    TForm(const TFieldSettings &settings, double value)
        : field(new TAbNumSpin(&window))
        , other(new QLineEdit(&window))
    {
        window.resize(200, 100);
        field->setGeometry(10, 10, 65, 22);
        other->setGeometry(10, 50, 80, 22);
        field->SetMinValue(settings.min);
        field->SetMaxValue(settings.max);
        field->SetOptions(settings.options);
        field->SetFormatStr(settings.format);
        field->SetValue(value);
        // Ends loading. Limits are applied and changes reported only from here on, so the settings
        // and value above must come before it.
        field->Loaded();
        field->OnValueChanged = [this](QObject *sender) {
            ++events;
            lastSender = sender;
            // Value and text are read inside the handler, so tests can confirm both were already
            // updated when it ran.
            valueAtEvent = field->Value();
            textAtEvent = field->Text();
        };
    }

    // Returns false if the window cannot be activated, so callers can fail with QVERIFY. Focus is
    // asked of the field but checked on the editor, because the field's focusProxy is its editor.
    bool Show()
    {
        window.show();
        window.activateWindow();
        if (!QTest::qWaitForWindowActive(&window))
            return false;
        field->setFocus();
        return field->Editor()->hasFocus();
    }

    // Replaces the field's text by real key input.
    void Type(const QString &text)
    {
        // Selecting everything first makes the typed keys replace the text. Empty text needs a
        // Backspace, because keyClicks with nothing sends no key and would leave the old text in
        // place.
        field->Editor()->selectAll();
        if (text.isEmpty())
            QTest::keyClick(field->Editor(), Qt::Key_Backspace);
        else
            QTest::keyClicks(field->Editor(), text);
    }

    // The editor's Base colour is what the field changes for its editing and error states.
    QColor Background() const { return field->Editor()->palette().color(QPalette::Base); }

    // window is declared before field and other because their initialisers take its address as the
    // parent; as parent, the window deletes both.
    QWidget window;
    TAbNumSpin *field;
    QLineEdit *other;
    int events = 0;
    QObject *lastSender = nullptr;
    double valueAtEvent = 0.0;
    QString textAtEvent;
};

} // namespace

// Lets TFieldSettings serve as a QTest data column.
Q_DECLARE_METATYPE(TFieldSettings)

class tst_TAbNumSpin : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();

    void defaults();
    void loadedState_data();
    void loadedState();
    void silentWhileLoading();
    void writeValue_data();
    void writeValue();
    void eventOncePerTextChange();
    void settingsAfterLoading();
    void otherLocaleSeparator();

    void typedText_data();
    void typedText();
    void editingState();
    void escapeRestores();
    void unreadableText_data();
    void unreadableText();
    void switchingWindowsKeepsTypedText();
    void nonFiniteValues_data();
    void nonFiniteValues();

    void buttonClickStepsOnRelease();
    void releaseOutsideDoesNotStep();
    void buttonsAtLimits();
    void heldButtonRepeats();
    void repeatStopsAtLimit();
    void interval_data();
    void interval();
    void shortIntervalIgnoredWhileHeld();
    void arrowKeys_data();
    void arrowKeys();

    void readBackAtFirstShow_data();
    void readBackAtFirstShow();
    void readBackOnFocusLoss();

    void handlerExceptionPropagatesFromWrite();
    void handlerExceptionFromInputIsReported_data();
    void handlerExceptionFromInputIsReported();
    void handlerExceptionStopsRepeat();

    void toolTipOverParts();
    void tabOrderThroughFields();
    void geometry_data();
    void geometry();
};

// Without this, a slot that sets a German locale or shows a tooltip would affect the next slot.
void tst_TAbNumSpin::cleanup()
{
    QLocale::setDefault(QLocale::c());
    QToolTip::hideText();
}

void tst_TAbNumSpin::defaults()
{
    TAbNumSpin field;
    // A field built without a call to Loaded starts in the loading state.
    QVERIFY(field.IsLoading());
    QCOMPARE(field.Value(), 0.0);
    QCOMPARE(field.Increment(), 1.0);
    // The default repeat interval and start delay are in milliseconds, the same units as
    // SetInterval and SetStartDelay below.
    QCOMPARE(field.Interval(), 100);
    QCOMPARE(field.StartDelay(), 500);
    QCOMPARE(field.Options(), TAbNumSpinOptions(0));
    QCOMPARE(field.EditColor(), Lime);
    QCOMPARE(field.ErrorColor(), Red);
    QCOMPARE(field.ColorDefault(), field.Editor()->palette().color(QPalette::Base));
    // The buttons never take focus, so clicking them leaves the editor focused.
    QCOMPARE(field.UpButton()->focusPolicy(), Qt::NoFocus);
    QCOMPARE(field.DownButton()->focusPolicy(), Qt::NoFocus);
    // Focus given to the field goes to its editor.
    QCOMPARE(field.focusProxy(), field.Editor());
    field.Loaded();
    QVERIFY(!field.IsLoading());
}

// The fields of the window as the layout sets them up.
void tst_TAbNumSpin::loadedState_data()
{
    QTest::addColumn<TFieldSettings>("settings");
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("atLower");
    QTest::addColumn<bool>("atUpper");
    QTest::addColumn<double>("loadedValue");

    QTest::newRow("elevation") << Elevation << 0.0 << "0.0" << false << false << 0.0;
    // Azimuth at 0 sits on its minimum, while Elevation at 0 lies between -90 and 90.
    QTest::newRow("azimuth") << Azimuth << 0.0 << "0.0" << true << false << 0.0;
    QTest::newRow("elevation range") << ElRange << 0.0 << "0.00" << true << false << 0.0;
    QTest::newRow("latitude") << Free << 0.0 << "0" << false << false << 0.0;
    QTest::newRow("frequency") << OpFreq << 1420.0 << "1420" << false << false << 1420.0;
    QTest::newRow("dish") << Free << 3.2 << "3.2" << false << false << 3.2;
    // 500 is clamped to 360 by Loaded, not by SetValue, because limits are ignored while loading.
    QTest::newRow("value beyond the bound")
        << Azimuth << 500.0 << "360.0" << false << true << 360.0;
}

void tst_TAbNumSpin::loadedState()
{
    QFETCH(TFieldSettings, settings);
    QFETCH(double, value);
    QFETCH(QString, text);
    QFETCH(bool, atLower);
    QFETCH(bool, atUpper);
    QFETCH(double, loadedValue);

    TForm form(settings, value);
    QCOMPARE(form.field->Text(), text);
    QCOMPARE(form.field->Value(), loadedValue);
    QCOMPARE(form.field->AtLowerLimit(), atLower);
    QCOMPARE(form.field->AtUpperLimit(), atUpper);
    QCOMPARE(form.field->DownButton()->isEnabled(), !atLower);
    QCOMPARE(form.field->UpButton()->isEnabled(), !atUpper);
    // A freshly loaded field is not in the editing state.
    QCOMPARE(form.Background(), form.field->ColorDefault());
}

void tst_TAbNumSpin::silentWhileLoading()
{
    TAbNumSpin field;
    int events = 0;
    field.OnValueChanged = [&](QObject *) { ++events; };
    field.SetFormatStr(QStringLiteral("#0.0#"));
    field.SetOptions(BothLimits);
    field.SetMaxValue(360);
    field.SetValue(12.5);
    // The minimum stays at its default of 0, so -20 is below it.
    field.SetValue(-20);
    QCOMPARE(field.Text(), QStringLiteral("-20.0"));
    // Limits wait for the end of loading.
    QCOMPARE(field.Value(), -20.0);
    QVERIFY(!field.AtLowerLimit());
    field.SetValue(400);
    // Loaded clamps the last written value, 400, to the maximum of 360 and raises no event.
    field.Loaded();
    QCOMPARE(events, 0);
    QCOMPARE(field.Value(), 360.0);
    QCOMPARE(field.Text(), QStringLiteral("360.0"));
    QVERIFY(field.AtUpperLimit());

    // The text shown at the end of loading is the base of the change test.
    field.SetValue(360.001);
    // 360.001 is clamped to 360 and shows "360.0", the same text Loaded left, so no event fires.
    QCOMPARE(events, 0);
    field.SetValue(12);
    QCOMPARE(events, 1);
}

void tst_TAbNumSpin::writeValue_data()
{
    QTest::addColumn<TFieldSettings>("settings");
    QTest::addColumn<double>("start");
    QTest::addColumn<double>("write");
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("atLower");
    QTest::addColumn<bool>("atUpper");
    QTest::addColumn<int>("events");

    QTest::newRow("azimuth at its upper bound")
        << Azimuth << 180.0 << 360.0 << 360.0 << "360.0" << false << true << 1;
    QTest::newRow("azimuth above")
        << Azimuth << 180.0 << 400.0 << 360.0 << "360.0" << false << true << 1;
    QTest::newRow("azimuth below")
        << Azimuth << 180.0 << -5.0 << 0.0 << "0.0" << true << false << 1;
    QTest::newRow("azimuth at its lower bound")
        << Azimuth << 180.0 << 0.0 << 0.0 << "0.0" << true << false << 1;
    QTest::newRow("azimuth inside, leaving the lower limit")
        << Azimuth << 0.0 << 180.5 << 180.5 << "180.5" << false << false << 1;
    // Already at 360, a write that clamps back to 360 leaves the text unchanged and fires nothing.
    QTest::newRow("azimuth above while at 360")
        << Azimuth << 360.0 << 400.0 << 360.0 << "360.0" << false << true << 0;
    QTest::newRow("elevation at its upper bound")
        << Elevation << 0.0 << 90.0 << 90.0 << "90.0" << false << true << 1;
    QTest::newRow("elevation at its lower bound")
        << Elevation << 0.0 << -90.0 << -90.0 << "-90.0" << true << false << 1;
    // 180.001 is stored as written but shows "180.0", the text already on screen, so no event
    // fires.
    QTest::newRow("hidden digit, same text")
        << Azimuth << 180.0 << 180.001 << 180.001 << "180.0" << false << false << 0;
    QTest::newRow("shown digit, new text")
        << Azimuth << 180.0 << 180.01 << 180.01 << "180.01" << false << false << 1;
    QTest::newRow("same value") << Azimuth << 180.0 << 180.0 << 180.0 << "180.0" << false << false
                                << 0;
    QTest::newRow("same value at the lower limit")
        << Azimuth << 0.0 << 0.0 << 0.0 << "0.0" << true << false << 0;
    // 0.125 shows as "0.13" because halves round away from zero.
    QTest::newRow("half away from zero")
        << Azimuth << 1.0 << 0.125 << 0.125 << "0.13" << false << false << 1;
    // With only eoLimitMin set, the maximum of 10 does not bind.
    QTest::newRow("lower limit only, above max")
        << LowerOnly << 5.0 << 20.0 << 20.0 << "20.0" << false << false << 1;
    QTest::newRow("lower limit only, below min")
        << LowerOnly << 5.0 << -1.0 << 0.0 << "0.0" << true << false << 1;
    // With only eoLimitMax set, -5 below the minimum of 0 is kept.
    QTest::newRow("upper limit only, below min")
        << UpperOnly << 5.0 << -5.0 << -5.0 << "-5.0" << false << false << 1;
    QTest::newRow("upper limit only, above max")
        << UpperOnly << 5.0 << 11.0 << 10.0 << "10.0" << false << true << 1;
    // Min 10 and max 5. Writing 3 is raised to the minimum, 10. If the upper test looked at that
    // 10, it would clamp to 5; the expected 10 with atLower true shows it compares the written 3
    // with 5 instead.
    QTest::newRow("upper test sees the written value")
        << Crossed << 7.0 << 3.0 << 10.0 << "10.0" << true << false << 1;
    // -12.34 shows "-12.3" with "#0.#", while the value keeps all its digits.
    QTest::newRow("no limits, negative")
        << Free << 0.0 << -12.34 << -12.34 << "-12.3" << false << false << 1;
    QTest::newRow("no limits, zero") << Free << 3.2 << 0.0 << 0.0 << "0" << false << false << 1;
    // -0.0 compares equal to the 0.0 already held, so nothing changes and no event fires.
    QTest::newRow("negative zero equals zero")
        << Free << 0.0 << -0.0 << 0.0 << "0" << false << false << 0;
    // 0.001 shows "0.0", which differs from "1.0", so an event fires. The value stays above the
    // minimum, so the field is not at its lower limit.
    QTest::newRow("rounds to zero from below")
        << Azimuth << 1.0 << 0.001 << 0.001 << "0.0" << false << false << 1;
    QTest::newRow("negative rounding to zero")
        << Elevation << 1.0 << -0.001 << -0.001 << "0.0" << false << false << 1;
    // OpFreq clamps 0 up to its minimum of 0.1.
    QTest::newRow("frequency below min")
        << OpFreq << 1420.0 << 0.0 << 0.1 << "0.1" << true << false << 1;
    QTest::newRow("frequency above max")
        << OpFreq << 1420.0 << 20000.0 << 10000.0 << "10000" << false << true << 1;
    QTest::newRow("three decimals")
        << ElRange << 0.0 << 12.3456 << 12.3456 << "12.346" << false << false << 1;
}

void tst_TAbNumSpin::writeValue()
{
    QFETCH(TFieldSettings, settings);
    QFETCH(double, start);
    QFETCH(double, write);
    QFETCH(double, value);
    QFETCH(QString, text);
    QFETCH(bool, atLower);
    QFETCH(bool, atUpper);
    QFETCH(int, events);

    TForm form(settings, start);
    form.field->SetValue(write);
    QCOMPARE(form.field->Value(), value);
    QCOMPARE(form.field->Text(), text);
    QCOMPARE(form.field->AtLowerLimit(), atLower);
    QCOMPARE(form.field->AtUpperLimit(), atUpper);
    QCOMPARE(form.field->DownButton()->isEnabled(), !atLower);
    QCOMPARE(form.field->UpButton()->isEnabled(), !atUpper);
    QCOMPARE(form.events, events);
    if (events > 0) {
        // The handler runs after the value is stored and shown.
        QCOMPARE(form.lastSender, form.field);
        QCOMPARE(form.valueAtEvent, value);
        QCOMPARE(form.textAtEvent, text);
    }
}

void tst_TAbNumSpin::eventOncePerTextChange()
{
    TForm form(Azimuth, 0.0);
    struct TWrite
    {
        double value;
        int events;
    };
    // Each entry gives the running event total expected after that write, so a write that leaves
    // the shown text unchanged keeps the previous count.
    const TWrite writes[] = {
        { 1.0, 1 }, // "1.0"
        { 1.001, 1 }, // still "1.0"
        { 1.5, 2 }, // "1.5"
        { 1.5, 2 }, // same value
        { 1.504, 2 }, // still "1.5"
        { 1.506, 3 }, // "1.51"
        { 1.0, 4 }, // "1.0" again
        { -3.0, 5 }, // "0.0", lower limit
        { -4.0, 5 }, // "0.0" again
    };
    for (const TWrite &write : writes) {
        form.field->SetValue(write.value);
        QCOMPARE(form.events, write.events);
    }
}

void tst_TAbNumSpin::settingsAfterLoading()
{
    TForm form(Azimuth, 300.0);
    // Lowering the maximum after loading clamps 300 to 200 at once and reports the change.
    form.field->SetMaxValue(200.0);
    QCOMPARE(form.field->Value(), 200.0);
    QVERIFY(form.field->AtUpperLimit());
    QVERIFY(!form.field->UpButton()->isEnabled());
    QCOMPARE(form.events, 1);

    // The new picture turns "200.0" into "200.00", which counts as a change even though the value
    // is the same.
    form.field->SetFormatStr(QStringLiteral("#0.00#"));
    QCOMPARE(form.field->Text(), QStringLiteral("200.00"));
    QCOMPARE(form.events, 2);

    // Without its option a limit state has no meaning and its button works again.
    form.field->SetOptions(eoLimitMin);
    QVERIFY(!form.field->AtUpperLimit());
    QVERIFY(form.field->UpButton()->isEnabled());
    // Changing options alters no text, so no event fires.
    QCOMPARE(form.events, 2);
}

void tst_TAbNumSpin::otherLocaleSeparator()
{
    // Set before the form is built, so the very first text already uses a comma.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    TForm form(Azimuth, 1.5);
    QVERIFY(form.Show());
    QCOMPARE(form.field->Text(), QStringLiteral("1,5"));

    form.Type(QStringLiteral("2,25"));
    // Enter applies the typed text. Type selected everything first, so the old text was replaced.
    QTest::keyClick(form.field->Editor(), Qt::Key_Return);
    QCOMPARE(form.field->Value(), 2.25);
    QCOMPARE(form.field->Text(), QStringLiteral("2,25"));

    // A point is read as the decimal separator too.
    form.Type(QStringLiteral("3.5"));
    QTest::keyClick(form.field->Editor(), Qt::Key_Return);
    QCOMPARE(form.field->Value(), 3.5);
    QCOMPARE(form.field->Text(), QStringLiteral("3,5"));
    // One event per confirmed change: 1.5 to 2.25, then 2.25 to 3.5.
    QCOMPARE(form.events, 2);
}

// How a test ends its typing: Enter keeps the focus, Tab moves it to the line edit.
enum class TConfirm { Enter, Tab };
Q_DECLARE_METATYPE(TConfirm)

void tst_TAbNumSpin::typedText_data()
{
    QTest::addColumn<TFieldSettings>("settings");
    QTest::addColumn<double>("start");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<TConfirm>("confirm");
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("events");

    // 123.456 is stored in full but shown as "123.46".
    QTest::newRow("enter applies")
        << Azimuth << 10.0 << "123.456" << TConfirm::Enter << 123.456 << "123.46" << 1;
    QTest::newRow("focus loss applies")
        << Azimuth << 10.0 << "45" << TConfirm::Tab << 45.0 << "45.0" << 1;
    QTest::newRow("above the upper bound")
        << Azimuth << 10.0 << "400" << TConfirm::Enter << 360.0 << "360.0" << 1;
    QTest::newRow("negative azimuth")
        << Azimuth << 10.0 << "-7" << TConfirm::Tab << 0.0 << "0.0" << 1;
    QTest::newRow("empty is zero") << Azimuth << 10.0 << "" << TConfirm::Enter << 0.0 << "0.0" << 1;
    QTest::newRow("empty on a free field") << Free << 3.2 << "" << TConfirm::Tab << 0.0 << "0" << 1;
    // Typed text is clamped like a write, so 0 becomes the minimum of 0.1.
    QTest::newRow("zero frequency gives the minimum")
        << OpFreq << 1420.0 << "0" << TConfirm::Enter << 0.1 << "0.1" << 1;
    // Confirming the unchanged shown text fires nothing.
    QTest::newRow("the shown text confirmed")
        << Azimuth << 180.0 << "180.0" << TConfirm::Enter << 180.0 << "180.0" << 0;
    // 180.001 shows "180.0", so confirming that text stores 180.0 with no event, because the text
    // did not change.
    QTest::newRow("hidden digits confirmed away")
        << Azimuth << 180.001 << "180.0" << TConfirm::Enter << 180.0 << "180.0" << 0;
    QTest::newRow("exponent") << Azimuth << 10.0 << "1.5e2" << TConfirm::Enter << 150.0 << "150.0"
                              << 1;
    QTest::newRow("signed on a free field")
        << Free << 0.0 << "-12" << TConfirm::Enter << -12.0 << "-12" << 1;
    QTest::newRow("blanks around") << Free << 0.0 << " 8 " << TConfirm::Tab << 8.0 << "8" << 1;
}

void tst_TAbNumSpin::typedText()
{
    QFETCH(TFieldSettings, settings);
    QFETCH(double, start);
    QFETCH(QString, typed);
    QFETCH(TConfirm, confirm);
    QFETCH(double, value);
    QFETCH(QString, text);
    QFETCH(int, events);

    // The form is built at 0 and the start value is written after Show, so the first-show
    // read-back cannot alter it. events is reset so only the confirmation is counted.
    TForm form(settings, 0.0);
    QVERIFY(form.Show());
    form.field->SetValue(start);
    form.events = 0;

    form.Type(typed);
    QCOMPARE(form.field->Value(), start); // typing alone changes only the text
    QCOMPARE(form.events, 0);
    QTest::keyClick(
        form.field->Editor(), confirm == TConfirm::Enter ? Qt::Key_Return : Qt::Key_Tab);
    // The line edit must hold the focus, which proves a focus loss really happened.
    if (confirm == TConfirm::Tab)
        QVERIFY(form.other->hasFocus());

    QCOMPARE(form.field->Value(), value);
    QCOMPARE(form.field->Text(), text);
    QCOMPARE(form.events, events);
    // After confirmation the editing colour is gone.
    QCOMPARE(form.Background(), form.field->ColorDefault());
}

void tst_TAbNumSpin::editingState()
{
    TForm form(Azimuth, 180.0);
    QVERIFY(form.Show());
    QLineEdit *editor = form.field->Editor();
    // end(false) moves the cursor to the end without selecting anything, so the next key appends.
    editor->end(false);

    // Typing puts the field into editing: lime background, both buttons disabled, and the value
    // unchanged until the text is confirmed.
    QTest::keyClick(editor, Qt::Key_5);
    QCOMPARE(form.field->Text(), QStringLiteral("180.05"));
    QCOMPARE(form.Background(), Lime);
    QVERIFY(!form.field->UpButton()->isEnabled());
    QVERIFY(!form.field->DownButton()->isEnabled());
    QCOMPARE(form.field->Value(), 180.0);

    // Arrow keys wait for the typed text like the buttons do.
    QTest::keyClick(editor, Qt::Key_Up);
    QCOMPARE(form.field->Value(), 180.0);
    QCOMPARE(form.field->Text(), QStringLiteral("180.05"));

    // Back to the shown text: back to normal.
    QTest::keyClick(editor, Qt::Key_Backspace);
    QCOMPARE(form.Background(), form.field->ColorDefault());
    QVERIFY(form.field->UpButton()->isEnabled());
    QVERIFY(form.field->DownButton()->isEnabled());

    // A write of the held value changes nothing, typed text included; any other
    // write replaces the typed text and leaves the editing state.
    QTest::keyClick(editor, Qt::Key_7);
    QCOMPARE(form.Background(), Lime);
    form.field->SetValue(180.0);
    QCOMPARE(form.field->Text(), QStringLiteral("180.07"));
    QCOMPARE(form.Background(), Lime);
    form.field->SetValue(90.0);
    QCOMPARE(form.field->Text(), QStringLiteral("90.0"));
    QCOMPARE(form.Background(), form.field->ColorDefault());
    QVERIFY(form.field->UpButton()->isEnabled());
    // Only the write of 90 counted; neither the typing nor the ignored write of 180 did.
    QCOMPARE(form.events, 1);
}

void tst_TAbNumSpin::escapeRestores()
{
    TForm form(Azimuth, 0.0);
    QVERIFY(form.Show());
    form.Type(QStringLiteral("77"));
    QCOMPARE(form.Background(), Lime);
    // Escape puts back the shown text of the held value and fires no event.
    QTest::keyClick(form.field->Editor(), Qt::Key_Escape);
    QCOMPARE(form.field->Text(), QStringLiteral("0.0"));
    QCOMPARE(form.field->Value(), 0.0);
    QCOMPARE(form.Background(), form.field->ColorDefault());
    QVERIFY(form.field->UpButton()->isEnabled());
    QVERIFY(!form.field->DownButton()->isEnabled()); // still at the lower limit
    QCOMPARE(form.events, 0);
}

void tst_TAbNumSpin::unreadableText_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<TConfirm>("confirm");
    // selected runs from the reader's errorStart to the end of the text, for example "12a3" gives
    // "a3" and "1.2.3" gives ".3", which is what the field selects after a failed read.
    QTest::addColumn<QString>("selected");

    QTest::newRow("letter inside, enter") << "12a3" << TConfirm::Enter << "a3";
    QTest::newRow("letter inside, focus loss") << "12a3" << TConfirm::Tab << "a3";
    QTest::newRow("letters only") << "abc" << TConfirm::Tab << "abc";
    QTest::newRow("exponent without digits") << "1e" << TConfirm::Enter << "e";
    QTest::newRow("second separator") << "1.2.3" << TConfirm::Tab << ".3";
    QTest::newRow("sign only") << "-" << TConfirm::Enter << "-";
}

void tst_TAbNumSpin::unreadableText()
{
    QFETCH(QString, typed);
    QFETCH(TConfirm, confirm);
    QFETCH(QString, selected);

    TForm form(Azimuth, 180.0);
    QVERIFY(form.Show());
    QLineEdit *editor = form.field->Editor();
    form.Type(typed);
    QTest::keyClick(editor, confirm == TConfirm::Enter ? Qt::Key_Return : Qt::Key_Tab);

    // QTRY waits, because after a Tab the focus and selection may come back to the editor only
    // once the event loop has run.
    QTRY_VERIFY(editor->hasFocus());
    QTRY_COMPARE(editor->selectedText(), selected);
    // A failed read shows the error colour, keeps the typed text and the old value, and leaves
    // both buttons disabled.
    QCOMPARE(form.Background(), Red);
    QCOMPARE(form.field->Text(), typed);
    QCOMPARE(form.field->Value(), 180.0);
    QCOMPARE(form.events, 0);
    QVERIFY(!form.field->UpButton()->isEnabled());
    QVERIFY(!form.field->DownButton()->isEnabled());

    // Mending the text and confirming applies it.
    form.Type(QStringLiteral("12"));
    QCOMPARE(form.Background(), Lime);
    QTest::keyClick(editor, Qt::Key_Return);
    QCOMPARE(form.field->Value(), 12.0);
    QCOMPARE(form.Background(), form.field->ColorDefault());
    QCOMPARE(form.events, 1);
}

void tst_TAbNumSpin::switchingWindowsKeepsTypedText()
{
    TForm form(Azimuth, 180.0);
    QVERIFY(form.Show());
    form.Type(QStringLiteral("12"));

    // Another window taking the focus is not the operator leaving the field.
    QWidget elsewhere;
    elsewhere.show();
    elsewhere.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&elsewhere));
    // Losing focus to another window neither applies nor discards the typed text.
    QCOMPARE(form.field->Text(), QStringLiteral("12"));
    QCOMPARE(form.field->Value(), 180.0);
    QCOMPARE(form.Background(), Lime);

    form.window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&form.window));
    // Reactivating the window returns the focus to the editor with the typed text still held.
    QVERIFY(form.field->Editor()->hasFocus());
    QTest::keyClick(form.field->Editor(), Qt::Key_Return);
    QCOMPARE(form.field->Value(), 12.0);
    QCOMPARE(form.events, 1);
}

void tst_TAbNumSpin::nonFiniteValues_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("infinity") << std::numeric_limits<double>::infinity() << "INF";
    QTest::newRow("negative infinity") << -std::numeric_limits<double>::infinity() << "-INF";
    QTest::newRow("nan") << std::numeric_limits<double>::quiet_NaN() << "NAN";
}

void tst_TAbNumSpin::nonFiniteValues()
{
    QFETCH(double, value);
    QFETCH(QString, text);

    TForm form(Free, 0.0);
    QVERIFY(form.Show());
    // The field is written after Show, and a non-finite value shows as INF, -INF or NAN.
    form.field->SetValue(value);
    QCOMPARE(form.field->Text(), text);
    QCOMPARE(form.events, 1);

    // Its own text does not read back as a number; leaving the field is still no error.
    QTest::keyClick(form.field->Editor(), Qt::Key_Tab);
    QVERIFY(form.other->hasFocus());
    // Waits in case the field pulls the focus back after a failed read, as unreadableText shows it
    // does for other unreadable text.
    QTest::qWait(20);
    QVERIFY(form.other->hasFocus());
    QCOMPARE(form.Background(), form.field->ColorDefault());
    QCOMPARE(form.field->Text(), text);
    QCOMPARE(form.events, 1);
}

void tst_TAbNumSpin::buttonClickStepsOnRelease()
{
    TForm form(Azimuth, 180.0);
    QVERIFY(form.Show());
    QTest::mousePress(form.field->UpButton(), Qt::LeftButton);
    // A press alone does not step; the step happens on release over the button.
    QCOMPARE(form.field->Value(), 180.0);
    QTest::mouseRelease(form.field->UpButton(), Qt::LeftButton);
    QCOMPARE(form.field->Value(), 181.0);
    QCOMPARE(form.field->Text(), QStringLiteral("181.0"));
    QCOMPARE(form.events, 1);

    QTest::mouseClick(form.field->DownButton(), Qt::LeftButton);
    QTest::mouseClick(form.field->DownButton(), Qt::LeftButton);
    QCOMPARE(form.field->Value(), 179.0);
    QCOMPARE(form.events, 3);

    // The increment is the size of each step, here a quarter.
    form.field->SetIncrement(0.25);
    QTest::mouseClick(form.field->UpButton(), Qt::LeftButton);
    QCOMPARE(form.field->Value(), 179.25);
    QCOMPARE(form.field->Text(), QStringLiteral("179.25"));

    // The buttons never take the focus from the field.
    QVERIFY(form.field->Editor()->hasFocus());
}

void tst_TAbNumSpin::releaseOutsideDoesNotStep()
{
    TForm form(Azimuth, 180.0);
    QVERIFY(form.Show());
    QAbstractButton *up = form.field->UpButton();
    QTest::mousePress(up, Qt::LeftButton);
    // Moving off the button before release cancels the click, so no step happens.
    QTest::mouseMove(up, QPoint(-30, -30));
    QTest::mouseRelease(up, Qt::LeftButton, {}, QPoint(-30, -30));
    QCOMPARE(form.field->Value(), 180.0);
    QCOMPARE(form.events, 0);
}

void tst_TAbNumSpin::buttonsAtLimits()
{
    TForm form(Azimuth, 359.5);
    QVERIFY(form.Show());
    // 359.5 + 1 is clamped to 360, which reaches the upper limit and disables the up button.
    QTest::mouseClick(form.field->UpButton(), Qt::LeftButton);
    QCOMPARE(form.field->Value(), 360.0);
    QVERIFY(form.field->AtUpperLimit());
    QVERIFY(!form.field->UpButton()->isEnabled());

    // A click on the disabled button does nothing, so events stays at 1.
    QTest::mouseClick(form.field->UpButton(), Qt::LeftButton);
    QCOMPARE(form.field->Value(), 360.0);
    QCOMPARE(form.events, 1);

    QTest::mouseClick(form.field->DownButton(), Qt::LeftButton);
    QCOMPARE(form.field->Value(), 359.0);
    QVERIFY(!form.field->AtUpperLimit());
    QVERIFY(form.field->UpButton()->isEnabled());
    QCOMPARE(form.events, 2);
}

void tst_TAbNumSpin::heldButtonRepeats()
{
    TForm form(Azimuth, 100.0);
    // A 300 ms start delay, then one step every 50 ms while the button is held.
    form.field->SetStartDelay(300);
    form.field->SetInterval(50);
    QVERIFY(form.Show());

    QTest::mousePress(form.field->UpButton(), Qt::LeftButton);
    // 100 ms is well inside the 300 ms start delay.
    QTest::qWait(100);
    QCOMPARE(form.field->Value(), 100.0); // nothing before the start delay
    // Waits for at least three repeated steps.
    QTRY_VERIFY_WITH_TIMEOUT(form.field->Value() >= 103.0, 3000);
    QTest::mouseRelease(form.field->UpButton(), Qt::LeftButton);
    const double released = form.field->Value();
    QTest::qWait(200);
    QCOMPARE(form.field->Value(), released);
    // Each step moved one unit from 100 and fired one event, so the event count equals the
    // distance moved.
    QCOMPARE(form.events, int(released - 100.0));
}

void tst_TAbNumSpin::repeatStopsAtLimit()
{
    TForm form(Azimuth, 3.0);
    form.field->SetStartDelay(50);
    form.field->SetInterval(50);
    QVERIFY(form.Show());

    QTest::mousePress(form.field->DownButton(), Qt::LeftButton);
    // Three steps down, to 2, 1 and 0. Reaching the minimum disables the button and clears its
    // pressed state, which ends the repeat.
    QTRY_VERIFY(form.field->AtLowerLimit());
    QCOMPARE(form.field->Value(), 0.0);
    QVERIFY(!form.field->DownButton()->isEnabled());
    QVERIFY(!form.field->DownButton()->isDown());
    QTest::qWait(150);
    QTest::mouseRelease(form.field->DownButton(), Qt::LeftButton);
    QCOMPARE(form.field->Value(), 0.0);
    // Three steps and three events; the wait after reaching 0 added none.
    QCOMPARE(form.events, 3);
}

void tst_TAbNumSpin::interval_data()
{
    QTest::addColumn<int>("set");
    QTest::addColumn<int>("interval");

    // Values below 50 are replaced by the default of 100, while 50 and above are kept.
    QTest::newRow("below 50") << 49 << 100;
    QTest::newRow("tiny") << 10 << 100;
    QTest::newRow("zero") << 0 << 100;
    QTest::newRow("negative") << -5 << 100;
    QTest::newRow("50") << 50 << 50;
    QTest::newRow("slower") << 250 << 250;
}

void tst_TAbNumSpin::interval()
{
    QFETCH(int, set);
    QFETCH(int, interval);

    TAbNumSpin field;
    field.SetInterval(set);
    QCOMPARE(field.Interval(), interval);
}

void tst_TAbNumSpin::shortIntervalIgnoredWhileHeld()
{
    TForm form(Free, 0.0);
    form.field->SetStartDelay(0);
    form.field->SetInterval(10); // ignored: the repeat stays at 100 ms
    QVERIFY(form.Show());
    QTest::mousePress(form.field->UpButton(), Qt::LeftButton);
    QTest::qWait(300);
    const double steps = form.field->Value();
    QTest::mouseRelease(form.field->UpButton(), Qt::LeftButton);
    // With no start delay, a 100 ms repeat gives about three steps in 300 ms. The range 1 to 6
    // allows for timer jitter, while a 10 ms repeat would give up to 30.
    QVERIFY2(steps >= 1.0 && steps <= 6.0, qPrintable(QString::number(steps)));
}

void tst_TAbNumSpin::arrowKeys_data()
{
    QTest::addColumn<TFieldSettings>("settings");
    QTest::addColumn<double>("start");
    QTest::addColumn<int>("key");
    QTest::addColumn<double>("value");
    QTest::addColumn<bool>("atLower");
    QTest::addColumn<bool>("atUpper");
    QTest::addColumn<int>("events");

    QTest::newRow("up") << Azimuth << 180.0 << int(Qt::Key_Up) << 181.0 << false << false << 1;
    QTest::newRow("down") << Azimuth << 180.0 << int(Qt::Key_Down) << 179.0 << false << false << 1;
    QTest::newRow("up to the upper limit")
        << Azimuth << 359.5 << int(Qt::Key_Up) << 360.0 << false << true << 1;
    // At the upper limit the up key is ignored and fires nothing.
    QTest::newRow("up at the upper limit")
        << Azimuth << 360.0 << int(Qt::Key_Up) << 360.0 << false << true << 0;
    QTest::newRow("down at the lower limit")
        << Azimuth << 0.0 << int(Qt::Key_Down) << 0.0 << true << false << 0;
    QTest::newRow("down leaves the upper limit")
        << Azimuth << 360.0 << int(Qt::Key_Down) << 359.0 << false << false << 1;
    QTest::newRow("down to the elevation minimum")
        << Elevation << -89.5 << int(Qt::Key_Down) << -90.0 << true << false << 1;
    // -0.5 + 1 = 0.5, and a free field has no limit to clamp at.
    QTest::newRow("up on a free field")
        << Free << -0.5 << int(Qt::Key_Up) << 0.5 << false << false << 1;
}

void tst_TAbNumSpin::arrowKeys()
{
    QFETCH(TFieldSettings, settings);
    QFETCH(double, start);
    QFETCH(int, key);
    QFETCH(double, value);
    QFETCH(bool, atLower);
    QFETCH(bool, atUpper);
    QFETCH(int, events);

    TForm form(settings, start);
    QVERIFY(form.Show());
    QTest::keyClick(form.field->Editor(), Qt::Key(key));
    QCOMPARE(form.field->Value(), value);
    QCOMPARE(form.field->AtLowerLimit(), atLower);
    QCOMPARE(form.field->AtUpperLimit(), atUpper);
    QCOMPARE(form.events, events);
}

void tst_TAbNumSpin::readBackAtFirstShow_data()
{
    QTest::addColumn<TFieldSettings>("settings");
    QTest::addColumn<double>("written");
    QTest::addColumn<double>("shown");

    // 123.456 shows "123.46", and the first Show reads that text back, so the value becomes 123.46
    // with no event.
    QTest::newRow("two decimals") << Azimuth << 123.456 << 123.46;
    // 1420.04 shows "1420" with "#0.#", so it reads back as 1420.
    QTest::newRow("frequency") << OpFreq << 1420.04 << 1420.0;
    // 3.25 shows "3.3" because the half rounds up, and 3.3 is what reads back.
    QTest::newRow("dish diameter") << Free << 3.25 << 3.3;
    QTest::newRow("nothing hidden") << Free << 3.2 << 3.2;
}

void tst_TAbNumSpin::readBackAtFirstShow()
{
    QFETCH(TFieldSettings, settings);
    QFETCH(double, written);
    QFETCH(double, shown);

    TForm form(settings, 0.0);
    form.field->SetValue(written);
    QCOMPARE(form.field->Value(), written);
    // events is reset so that any event from the read-back would show.
    form.events = 0;
    QVERIFY(form.Show());
    QCOMPARE(form.field->Value(), shown);
    QCOMPARE(form.events, 0);

    // Only the first show reads back.
    form.window.hide();
    form.field->SetValue(written);
    form.events = 0;
    form.window.show();
    // The second Show leaves the unrounded value alone.
    QCOMPARE(form.field->Value(), written);
}

void tst_TAbNumSpin::readBackOnFocusLoss()
{
    TForm form(Free, 0.0);
    QVERIFY(form.Show());
    // 10.04 shows "10". Leaving the field reads that text back as 10 with no event, since the text
    // itself is unchanged.
    form.field->SetValue(10.04);
    QCOMPARE(form.field->Text(), QStringLiteral("10"));
    form.events = 0;
    QTest::keyClick(form.field->Editor(), Qt::Key_Tab);
    QVERIFY(form.other->hasFocus());
    QCOMPARE(form.field->Value(), 10.0);
    QCOMPARE(form.events, 0);
}

void tst_TAbNumSpin::handlerExceptionPropagatesFromWrite()
{
    TForm form(Azimuth, 0.0);
    int calls = 0;
    // The handler throws after the value has been stored and shown, and a direct SetValue lets the
    // exception reach the caller.
    form.field->OnValueChanged = [&](QObject *) {
        ++calls;
        throw Exception(QStringLiteral("handler failed"));
    };
    QVERIFY_THROWS_EXCEPTION(Exception, form.field->SetValue(5.0));
    QCOMPARE(calls, 1);
    // The stored value and the shown text both survive the throw.
    QCOMPARE(form.field->Value(), 5.0);
    QCOMPARE(form.field->Text(), QStringLiteral("5.0"));

    // The field stays usable.
    form.field->OnValueChanged = nullptr;
    form.field->SetValue(6.0);
    QCOMPARE(form.field->Text(), QStringLiteral("6.0"));
}

enum class TInput { UpButton, UpKey, Enter };
Q_DECLARE_METATYPE(TInput)

void tst_TAbNumSpin::handlerExceptionFromInputIsReported_data()
{
    QTest::addColumn<TInput>("input");
    QTest::newRow("button") << TInput::UpButton;
    QTest::newRow("arrow key") << TInput::UpKey;
    QTest::newRow("typed text") << TInput::Enter;
}

void tst_TAbNumSpin::handlerExceptionFromInputIsReported()
{
    QFETCH(TInput, input);

    // reports collects the messages reported while it exists, and the test expects exactly one.
    TestSupport::ReportCatcher reports;
    TForm form(Azimuth, 10.0);
    form.field->OnValueChanged
        = [](QObject *) { throw Exception(QStringLiteral("handler failed")); };
    QVERIFY(form.Show());
    switch (input) {
    case TInput::UpButton:
        QTest::mouseClick(form.field->UpButton(), Qt::LeftButton);
        break;
    case TInput::UpKey:
        QTest::keyClick(form.field->Editor(), Qt::Key_Up);
        break;
    case TInput::Enter:
        form.Type(QStringLiteral("11"));
        QTest::keyClick(form.field->Editor(), Qt::Key_Return);
        break;
    }
    // Whichever input made the change, the exception is reported once, and the step or the typed
    // 11 stays applied.
    QCOMPARE(reports.messages, QStringList { QStringLiteral("handler failed") });
    QCOMPARE(form.field->Value(), 11.0);
}

void tst_TAbNumSpin::handlerExceptionStopsRepeat()
{
    TestSupport::ReportCatcher reports;
    TForm form(Azimuth, 10.0);
    form.field->SetStartDelay(50);
    form.field->SetInterval(50);
    form.field->OnValueChanged
        = [](QObject *) { throw Exception(QStringLiteral("handler failed")); };
    QVERIFY(form.Show());
    QTest::mousePress(form.field->UpButton(), Qt::LeftButton);
    // The first repeated step throws; no further step or report follows, so the repeat has
    // stopped.
    QTRY_COMPARE(reports.messages.size(), 1);
    QTest::qWait(250);
    QCOMPARE(reports.messages.size(), 1);
    // Only one step happened, from 10 to 11.
    QCOMPARE(form.field->Value(), 11.0);
    QTest::mouseRelease(form.field->UpButton(), Qt::LeftButton);
}

void tst_TAbNumSpin::toolTipOverParts()
{
    TForm form(Azimuth, 0.0);
    form.field->setToolTip(QStringLiteral("Az"));
    QVERIFY(form.Show());
    // The tooltip set on the field must show over the editor and over both buttons.
    for (QWidget *part : { static_cast<QWidget *>(form.field->Editor()),
             static_cast<QWidget *>(form.field->UpButton()),
             static_cast<QWidget *>(form.field->DownButton()) }) {
        QToolTip::hideText();
        QTRY_VERIFY(!QToolTip::isVisible());
        const QPoint pos = part->rect().center();
        // A ToolTip help event is sent straight to each part, instead of hovering with the mouse.
        QHelpEvent event(QEvent::ToolTip, pos, part->mapToGlobal(pos));
        QApplication::sendEvent(part, &event);
        QTRY_VERIFY(QToolTip::isVisible());
        QCOMPARE(QToolTip::text(), QStringLiteral("Az"));
    }
}

void tst_TAbNumSpin::tabOrderThroughFields()
{
    QWidget window;
    auto *first = new QLineEdit(&window);
    auto *a = new TAbNumSpin(&window);
    auto *b = new TAbNumSpin(&window);
    auto *last = new QLineEdit(&window);
    // Loaded ends the loading state of fields left at their default settings.
    for (TAbNumSpin *field : { a, b })
        field->Loaded();
    // b comes before a, the reverse of their creation order, so Tab must follow setTabOrder on the
    // fields and land in each field's editor.
    QWidget::setTabOrder(first, b);
    QWidget::setTabOrder(b, a);
    QWidget::setTabOrder(a, last);
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    first->setFocus();

    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), b->Editor());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), a->Editor());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), last);
    // Backtab walks the same order in reverse.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    QCOMPARE(QApplication::focusWidget(), a->Editor());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    QCOMPARE(QApplication::focusWidget(), b->Editor());
}

void tst_TAbNumSpin::geometry_data()
{
    QTest::addColumn<QSize>("size");
    QTest::newRow("65x22") << QSize(65, 22);
    // The narrower width checks that the parts still fit inside the field.
    QTest::newRow("59x22") << QSize(59, 22);
}

void tst_TAbNumSpin::geometry()
{
    QFETCH(QSize, size);

    TAbNumSpin field;
    field.resize(size);
    field.show();
    QVERIFY(QTest::qWaitForWindowExposed(&field));
    const QRect up = field.UpButton()->geometry();
    const QRect down = field.DownButton()->geometry();
    const QRect edit = field.Editor()->geometry();
    QVERIFY(field.rect().contains(up));
    QVERIFY(field.rect().contains(down));
    QVERIFY(field.rect().contains(edit));
    // The buttons sit flush right and stack top to bottom with no gap, and the editor ends where
    // the buttons begin.
    QCOMPARE(up.right(), size.width() - 1);
    QCOMPARE(down.right(), size.width() - 1);
    QCOMPARE(up.top(), 0);
    QCOMPARE(down.bottom(), size.height() - 1);
    QCOMPARE(up.bottom() + 1, down.top());
    QCOMPARE(edit.right() + 1, up.left());
    // The buttons take less than a third of the field's width.
    QVERIFY(up.width() < size.width() / 3);
}

QTEST_MAIN(tst_TAbNumSpin)
#include "tst_TAbNumSpin.moc"
