#include "TAbNumSpin.h"

#include "Exceptions.h"
#include "FloatFormat.h"
#include "FormatFloat.h"
#include "NumberText.h"

#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTimer>
#include <QToolButton>

#include <algorithm>

namespace {

constexpr int MinimumInterval = 50;
constexpr int ButtonWidth = 15;

QToolButton *MakeSpinButton(Qt::ArrowType arrow, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setArrowType(arrow);
    button->setFocusPolicy(Qt::NoFocus);
    button->setIconSize(QSize(7, 5));
    return button;
}

} // namespace

TAbNumSpin::TAbNumSpin(QWidget *parent)
    : QWidget(parent)
    , FEditor(new QLineEdit(this))
    , FUpButton(MakeSpinButton(Qt::UpArrow, this))
    , FDownButton(MakeSpinButton(Qt::DownArrow, this))
{
    FColorDefault = FEditor->palette().color(QPalette::Base);
    FEditor->setAutoFillBackground(true);
    FEditor->installEventFilter(this);
    setFocusPolicy(Qt::StrongFocus);
    setFocusProxy(FEditor);

    connect(FEditor, &QLineEdit::textEdited, this, [this] { Guarded([&] { TextEdited(); }); });
    for (QToolButton *button : { FUpButton, FDownButton }) {
        const bool up = button == FUpButton;
        // A click steps once, on release over the button; holding it also steps
        // from our own timer, after StartDelay and then every Interval.
        connect(button, &QAbstractButton::clicked, this,
            [this, up] { Step(up ? FIncrement : -FIncrement); });
        connect(button, &QAbstractButton::pressed, this,
            [this, up] { Guarded([&] { StartRepeat(up ? FIncrement : -FIncrement); }); });
        connect(
            button, &QAbstractButton::released, this, [this] { Guarded([&] { StopRepeat(); }); });
    }

    ShowUnloaded();
    UpdateLook();
    resize(sizeHint());
}

void TAbNumSpin::SetValue(double v)
{
    if (!FLoaded) {
        FValue = v;
        ShowUnloaded();
        return;
    }
    if (v == FValue)
        return;
    Apply(v);
}

void TAbNumSpin::SetMinValue(double value)
{
    if (value == FMinValue)
        return;
    FMinValue = value;
    if (FLoaded)
        Apply(FValue);
}

void TAbNumSpin::SetMaxValue(double value)
{
    if (value == FMaxValue)
        return;
    FMaxValue = value;
    if (FLoaded)
        Apply(FValue);
}

void TAbNumSpin::SetOptions(TAbNumSpinOptions options)
{
    if (options == FOptions)
        return;
    FOptions = options;
    // A limit state only means something while its option holds.
    if (!(FOptions & eoLimitMin))
        FAtLowerLimit = false;
    if (!(FOptions & eoLimitMax))
        FAtUpperLimit = false;
    if (FLoaded)
        Apply(FValue);
    else
        UpdateLook();
}

void TAbNumSpin::SetFormatStr(const QString &format)
{
    if (format == FFormatStr)
        return;
    FFormatStr = format;
    if (FLoaded)
        Apply(FValue);
    else
        ShowUnloaded();
}

void TAbNumSpin::SetIncrement(double increment)
{
    FIncrement = increment;
}

void TAbNumSpin::SetInterval(int ms)
{
    if (ms >= MinimumInterval)
        FInterval = ms;
}

void TAbNumSpin::SetStartDelay(int ms)
{
    FStartDelay = std::max(0, ms);
}

void TAbNumSpin::SetColorDefault(const QColor &color)
{
    FColorDefault = color;
    UpdateLook();
}

void TAbNumSpin::Loaded()
{
    if (FLoaded)
        return;
    Apply(FValue); // no event yet: this text is the first one later writes compare with
    FLoaded = true;
}

QString TAbNumSpin::Text() const
{
    return FEditor->text();
}

QLineEdit *TAbNumSpin::Editor() const
{
    return FEditor;
}

QAbstractButton *TAbNumSpin::UpButton() const
{
    return FUpButton;
}

QAbstractButton *TAbNumSpin::DownButton() const
{
    return FDownButton;
}

QSize TAbNumSpin::sizeHint() const
{
    return QSize(65, 22);
}

QSize TAbNumSpin::minimumSizeHint() const
{
    return QSize(ButtonWidth + 16, 16);
}

// Limits v where the options say so, shows it and tells the handler when the
// shown text changed. The upper test looks at v itself, before the lower limit.
void TAbNumSpin::Apply(double v)
{
    double value = v;
    if (FOptions & eoLimitMin) {
        FAtLowerLimit = v <= FMinValue;
        if (FAtLowerLimit)
            value = FMinValue;
    }
    if (FOptions & eoLimitMax) {
        FAtUpperLimit = v >= FMaxValue;
        if (FAtUpperLimit)
            value = FMaxValue;
    }
    FValue = value;
    const QString text = FormatFloat(FFormatStr, FValue);
    ShowText(text);
    FState = TEditState::Normal;
    UpdateLook();

    const bool changed = text != FShownText;
    // Remembered before the handler runs, so that a write the handler makes into
    // this field compares against the text it sees.
    FShownText = text;
    if (FLoaded && changed && OnValueChanged)
        OnValueChanged(this);
}

// Reads the text shown or typed and applies it; false when it cannot be read.
bool TAbNumSpin::ApplyText()
{
    const QString text = FEditor->text();
    const TNumberText number = ReadNumberText(text, DecimalSeparator());
    if (!number.ok) {
        // Our own text for an infinite or NaN value does not read back; leave it be.
        if (text == FShownText)
            return true;
        FState = TEditState::Error;
        UpdateLook();
        QApplication::beep();
        FEditor->setSelection(
            static_cast<int>(number.errorStart), static_cast<int>(text.size() - number.errorStart));
        return false;
    }
    Apply(number.value);
    return true;
}

void TAbNumSpin::ShowText(const QString &text)
{
    if (FEditor->text() != text)
        FEditor->setText(text);
}

// While loading, the value is only shown: no limits, no event.
void TAbNumSpin::ShowUnloaded()
{
    FShownText = FormatFloat(FFormatStr, FValue);
    ShowText(FShownText);
}

void TAbNumSpin::UpdateLook()
{
    QColor color = FColorDefault;
    if (FState == TEditState::Editing)
        color = FEditColor;
    else if (FState == TEditState::Error)
        color = FErrorColor;
    QPalette palette = FEditor->palette();
    if (palette.color(QPalette::Base) != color) {
        palette.setColor(QPalette::Base, color);
        FEditor->setPalette(palette);
    }

    // Disabling a held button releases it, which ends its repeat.
    const bool normal = FState == TEditState::Normal;
    FUpButton->setEnabled(normal && !FAtUpperLimit);
    FDownButton->setEnabled(normal && !FAtLowerLimit);
}

void TAbNumSpin::TextEdited()
{
    FState = FEditor->text() == FShownText ? TEditState::Normal : TEditState::Editing;
    UpdateLook();
}

// Returns whether the key was used here and must not reach the line edit.
bool TAbNumSpin::KeyPressed(int key)
{
    switch (key) {
    case Qt::Key_Up:
        // Typed text waits for Enter, as the disabled buttons show.
        if (FState == TEditState::Normal && !FAtUpperLimit)
            Step(FIncrement);
        return true;
    case Qt::Key_Down:
        if (FState == TEditState::Normal && !FAtLowerLimit)
            Step(-FIncrement);
        return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        ApplyText();
        return true;
    case Qt::Key_Escape:
        if (FState == TEditState::Normal)
            return false;
        FEditor->setText(FShownText);
        FState = TEditState::Normal;
        UpdateLook();
        return true;
    default:
        return false;
    }
}

void TAbNumSpin::FocusLost(Qt::FocusReason reason)
{
    // Switching to another application or opening the edit's context menu is not
    // leaving the field.
    if (reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason)
        return;
    if (ApplyText())
        return;
    // The line edit drops its selection and the new focus widget takes over after
    // this event; take the focus back once that is done.
    const qsizetype start = FEditor->selectionStart();
    const qsizetype length = FEditor->selectedText().size();
    QTimer::singleShot(0, this, [this, start, length] {
        Guarded([&] {
            FEditor->setFocus(Qt::OtherFocusReason);
            FEditor->setSelection(static_cast<int>(start), static_cast<int>(length));
        });
    });
}

// A step from a button, its repeat or an arrow key.
void TAbNumSpin::Step(double delta)
{
    Guarded([&] {
        try {
            SetValue(FValue + delta);
        } catch (...) {
            // The report may open a modal box; the repeat must not keep stepping under it.
            StopRepeat();
            throw;
        }
    });
}

void TAbNumSpin::StartRepeat(double delta)
{
    FRepeatDelta = delta;
    FRepeatTimer.start(FStartDelay, this);
}

void TAbNumSpin::StopRepeat()
{
    FRepeatTimer.stop();
    FRepeatDelta = 0.0;
}

void TAbNumSpin::Arrange()
{
    const int buttonWidth = std::min(ButtonWidth, width() / 2);
    const int upHeight = height() / 2;
    FEditor->setGeometry(0, 0, width() - buttonWidth, height());
    FUpButton->setGeometry(width() - buttonWidth, 0, buttonWidth, upHeight);
    FDownButton->setGeometry(width() - buttonWidth, upHeight, buttonWidth, height() - upHeight);
}

bool TAbNumSpin::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != FEditor)
        return QWidget::eventFilter(watched, event);
    bool consumed = false;
    Guarded([&] {
        if (event->type() == QEvent::KeyPress)
            consumed = KeyPressed(static_cast<QKeyEvent *>(event)->key());
        else if (event->type() == QEvent::FocusOut)
            FocusLost(static_cast<QFocusEvent *>(event)->reason());
    });
    return consumed;
}

void TAbNumSpin::resizeEvent(QResizeEvent *event)
{
    Guarded([&] {
        QWidget::resizeEvent(event);
        Arrange();
    });
}

void TAbNumSpin::showEvent(QShowEvent *event)
{
    Guarded([&] {
        QWidget::showEvent(event);
        // When its window first appears the field takes the value it shows, so a
        // value written with more digits than shown becomes the rounded one.
        if (!FShownOnce) {
            FShownOnce = true;
            ApplyText();
        }
    });
}

void TAbNumSpin::timerEvent(QTimerEvent *event)
{
    Guarded([&] {
        if (event->timerId() != FRepeatTimer.timerId()) {
            QWidget::timerEvent(event);
            return;
        }
        FRepeatTimer.start(FInterval, this);
        Step(FRepeatDelta);
    });
}
