#pragma once

#include <QAbstractButton>
#include <QGroupBox>
#include <QList>
#include <QStringList>

#include <functional>

class QRadioButton;

// A captioned box of radio buttons in one column, of which at most one is checked.
// OnClick is raised when the checked item changes, by a write of ItemIndex after
// Loaded() or by the operator; never for a click on the item already checked.
// The box itself takes no focus: its items follow it in the window's focus chain
// (a window may also chain ItemButton()s itself), and only the checked item, or
// the first when none is, is a tab stop.
class TRadioGroup : public QGroupBox
{
    Q_OBJECT

public:
    explicit TRadioGroup(QWidget *parent = nullptr);

    void SetItems(const QStringList &items);
    QStringList Items() const;

    int ItemIndex() const { return FItemIndex; }
    void SetItemIndex(int index); // limited to -1..count-1; -1 unchecks all, silently

    std::function<void(QObject *Sender)> OnClick;

    void Loaded();
    bool IsLoading() const { return !FLoaded; }

    QAbstractButton *ItemButton(int index) const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void ItemClicked(int index);
    void ShowItemIndex();
    void UpdateTabStop();
    void Arrange();

    QList<QRadioButton *> FButtons;
    int FItemIndex = -1;
    bool FLoaded = false;
};
