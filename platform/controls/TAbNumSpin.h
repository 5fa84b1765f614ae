#pragma once

#include <QAbstractButton>
#include <QBasicTimer>
#include <QColor>
#include <QLineEdit>
#include <QString>
#include <QWidget>

#include <functional>

class QToolButton;

enum TAbNumSpinOption : unsigned { eoLimitMin = 1u << 0, eoLimitMax = 1u << 1 };
using TAbNumSpinOptions = unsigned; // a set of TAbNumSpinOption

// A numeric edit field with two spin buttons. It holds one double and shows it in
// a display picture (FormatFloat). Until Loaded() it takes its settings and value
// silently; from then on every write limits the value where Options say so, shows
// it, and raises OnValueChanged inside the write whenever the shown text changes.
class TAbNumSpin : public QWidget
{
    Q_OBJECT

public:
    explicit TAbNumSpin(QWidget *parent = nullptr);

    double Value() const { return FValue; }
    void SetValue(double v);
    double MinValue() const { return FMinValue; }
    void SetMinValue(double value);
    double MaxValue() const { return FMaxValue; }
    void SetMaxValue(double value);
    TAbNumSpinOptions Options() const { return FOptions; }
    void SetOptions(TAbNumSpinOptions options);
    QString FormatStr() const { return FFormatStr; }
    void SetFormatStr(const QString &format);
    double Increment() const { return FIncrement; }
    void SetIncrement(double increment);
    int Interval() const { return FInterval; }
    void SetInterval(int ms); // below 50 ignored
    int StartDelay() const { return FStartDelay; }
    void SetStartDelay(int ms);
    QColor ColorDefault() const { return FColorDefault; }
    void SetColorDefault(const QColor &color);
    QColor EditColor() const { return FEditColor; }
    QColor ErrorColor() const { return FErrorColor; }

    // Raised inside the write that changes the shown text; Sender is this field.
    std::function<void(QObject *Sender)> OnValueChanged;

    // Ends the loading step: limits the value by the final settings and shows it.
    // The text shown then is what later writes compare against.
    void Loaded();
    bool IsLoading() const { return !FLoaded; }

    QString Text() const; // the text shown, typed text included
    bool AtLowerLimit() const { return FAtLowerLimit; }
    bool AtUpperLimit() const { return FAtUpperLimit; }

    QLineEdit *Editor() const;
    QAbstractButton *UpButton() const;
    QAbstractButton *DownButton() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void timerEvent(QTimerEvent *event) override;

private:
    enum class TEditState { Normal, Editing, Error };

    void Apply(double v);
    bool ApplyText();
    void ShowText(const QString &text);
    void ShowUnloaded();
    void UpdateLook();
    void TextEdited();
    bool KeyPressed(int key);
    void FocusLost(Qt::FocusReason reason);
    void Step(double delta);
    void StartRepeat(double delta);
    void StopRepeat();
    void Arrange();

    QLineEdit *FEditor;
    QToolButton *FUpButton;
    QToolButton *FDownButton;

    double FValue = 0.0;
    double FMinValue = 0.0;
    double FMaxValue = 0.0;
    TAbNumSpinOptions FOptions = 0;
    QString FFormatStr = QStringLiteral("#0.0#");
    double FIncrement = 1.0;
    int FInterval = 100;
    int FStartDelay = 500;
    QColor FColorDefault;
    QColor FEditColor { 0, 255, 0 };
    QColor FErrorColor { 255, 0, 0 };

    bool FLoaded = false;
    bool FShownOnce = false;
    bool FAtLowerLimit = false;
    bool FAtUpperLimit = false;
    TEditState FState = TEditState::Normal;
    QString FShownText; // the text after the last update: the base of the change test

    QBasicTimer FRepeatTimer;
    double FRepeatDelta = 0.0;
};
