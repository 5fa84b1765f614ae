#include "TRadioGroup.h"

#include "Exceptions.h"

#include <QEvent>
#include <QRadioButton>

#include <algorithm>

namespace {

constexpr int ItemIndent = 2;

} // namespace

TRadioGroup::TRadioGroup(QWidget *parent)
    : QGroupBox(parent)
{ }

void TRadioGroup::SetItems(const QStringList &items)
{
    for (QRadioButton *button : std::as_const(FButtons)) {
        // The old items may be in the middle of their own click signal.
        button->hide();
        button->deleteLater();
    }
    FButtons.clear();
    // New widgets join the end of the window's focus chain; the items belong right
    // after the group. QWidget::setTabOrder passes over a widget that takes no
    // focus, so the group takes it while its items are put in place.
    const Qt::FocusPolicy groupPolicy = focusPolicy();
    setFocusPolicy(Qt::TabFocus);
    QWidget *previous = this;
    for (qsizetype i = 0; i < items.size(); ++i) {
        auto *button = new QRadioButton(items[i], this);
        const int index = static_cast<int>(i);
        connect(button, &QAbstractButton::clicked, this,
            [this, index] { Guarded([&] { ItemClicked(index); }); });
        QWidget::setTabOrder(previous, button);
        previous = button;
        button->installEventFilter(this);
        button->show();
        FButtons.append(button);
    }
    setFocusPolicy(groupPolicy);
    if (FItemIndex >= FButtons.size())
        FItemIndex = -1;
    ShowItemIndex();
    Arrange();
}

QStringList TRadioGroup::Items() const
{
    QStringList items;
    for (const QRadioButton *button : FButtons)
        items.append(button->text());
    return items;
}

void TRadioGroup::SetItemIndex(int index)
{
    index = std::clamp(index, -1, static_cast<int>(FButtons.size()) - 1);
    if (index == FItemIndex)
        return;
    FItemIndex = index;
    ShowItemIndex();
    if (FLoaded && FItemIndex >= 0 && OnClick)
        OnClick(this);
}

void TRadioGroup::Loaded()
{
    FLoaded = true;
}

QAbstractButton *TRadioGroup::ItemButton(int index) const
{
    return index >= 0 && index < FButtons.size() ? FButtons[index] : nullptr;
}

bool TRadioGroup::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::FocusOut && FButtons.contains(watched))
        Guarded([&] { UpdateTabStop(); });
    return QGroupBox::eventFilter(watched, event);
}

// Also reached when the caption or font changes the client area (Qt sends a
// resize for a change of contents margins, on the next show when hidden).
void TRadioGroup::resizeEvent(QResizeEvent *event)
{
    Guarded([&] {
        QGroupBox::resizeEvent(event);
        Arrange();
    });
}

void TRadioGroup::ItemClicked(int index)
{
    // Qt reports a click on the item already checked too; that changes nothing.
    if (index == FItemIndex)
        return;
    FItemIndex = index;
    ShowItemIndex();
    if (FLoaded && OnClick)
        OnClick(this);
}

void TRadioGroup::ShowItemIndex()
{
    for (qsizetype i = 0; i < FButtons.size(); ++i) {
        QRadioButton *button = FButtons[i];
        // An auto-exclusive button refuses to be unchecked, which -1 needs.
        button->setAutoExclusive(false);
        button->setChecked(i == FItemIndex);
        button->setAutoExclusive(true);
    }
    UpdateTabStop();
}

// Only the checked item is a tab stop, or the first when none is checked. Qt gives
// the tab stop of auto-exclusive buttons to the one last focused, which after a
// program write or a press released elsewhere is not the checked one.
void TRadioGroup::UpdateTabStop()
{
    const qsizetype stop = std::max(0, FItemIndex);
    for (qsizetype i = 0; i < FButtons.size(); ++i) {
        QRadioButton *button = FButtons[i];
        const Qt::FocusPolicy policy = button->focusPolicy();
        button->setFocusPolicy(i == stop ? Qt::FocusPolicy(policy | Qt::TabFocus)
                                         : Qt::FocusPolicy(policy & ~Qt::TabFocus));
    }
}

// One column, each item an equal share of the box's client area.
void TRadioGroup::Arrange()
{
    if (FButtons.isEmpty())
        return;
    const QRect client = contentsRect();
    const int count = static_cast<int>(FButtons.size());
    for (int i = 0; i < count; ++i) {
        const int top = client.top() + client.height() * i / count;
        const int bottom = client.top() + client.height() * (i + 1) / count;
        FButtons[i]->setGeometry(client.left() + ItemIndent, top,
            std::max(0, client.width() - ItemIndent), bottom - top);
    }
}
