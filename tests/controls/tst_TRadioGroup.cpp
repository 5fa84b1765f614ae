/*
 * Tests TRadioGroup through Qt Test: how items and the index are kept, when OnClick fires, where
 * Tab focus lands, what a press released outside an item does, how handler exceptions travel, and
 * how items are laid out. Most slots come in pairs, where the _data table feeds the test through
 * QFETCH, one run per row. The anonymous-namespace TForm fixture builds a window with a line edit
 * on each side of a loaded group. Its handler records a snapshot on each OnClick, so tests can
 * check what the handler saw at the moment it ran.
 */
#include "../support/ReportCatcher.h"
#include "Exceptions.h"
#include "TRadioGroup.h"

#include <QApplication>
#include <QLineEdit>
#include <QtTest>

namespace {

// The leading space in the first item is kept as given; the items test checks the button text
// matches it exactly.
const QStringList MountTypes { QStringLiteral(" Drift Scan"), QStringLiteral("All Sky") };

// A window with a line edit on either side of a loaded group, counting its clicks.
class TForm
{
public:
    // Widgets are created in the order before, group, after, so the default tab chain runs before
    // → group → after. The box grows 20 pixels per item beyond two: three items give 57 + 20 = 77.
    // qMax keeps one or no items at 57. Items and index are set before Loaded, and OnClick is
    // attached after it, so the counter only sees what a test does.
    TForm(const QStringList &items, int itemIndex)
        : before(new QLineEdit(&window))
        , group(new TRadioGroup(&window))
        , after(new QLineEdit(&window))
    {
        window.resize(220, 200);
        before->setGeometry(10, 10, 80, 22);
        group->setGeometry(10, 40, 81, 57 + 20 * static_cast<int>(qMax(0, items.size() - 2)));
        after->setGeometry(120, 10, 80, 22);
        group->setTitle(QStringLiteral("Type"));
        group->SetItems(items);
        group->SetItemIndex(itemIndex);
        group->Loaded();
        // The handler copies the index and the checked state when it runs, so a test can prove the
        // check had already moved before OnClick was called.
        group->OnClick = [this](QObject *sender) {
            ++clicks;
            lastSender = sender;
            indexAtClick = group->ItemIndex();
            // ItemButton returns null for an index with no item, for example -1, so the check
            // guards checkedAtClick.
            const QAbstractButton *button = group->ItemButton(indexAtClick);
            checkedAtClick = button && button->isChecked();
        };
    }

    // Simulated mouse and key input needs an active window, so callers QVERIFY this result before
    // sending any input.
    bool Show()
    {
        window.show();
        window.activateWindow();
        return QTest::qWaitForWindowActive(&window);
    }

    // Walks up from 0 until ItemButton returns null, which the items test shows happens just past
    // the last item.
    QList<bool> Checked() const
    {
        QList<bool> checked;
        for (int i = 0; group->ItemButton(i); ++i)
            checked << group->ItemButton(i)->isChecked();
        return checked;
    }

    QWidget window;
    QLineEdit *before;
    TRadioGroup *group;
    QLineEdit *after;
    int clicks = 0;
    QObject *lastSender = nullptr;
    // -2 differs from -1, which means no item is checked, so an index the handler never wrote can
    // be told apart.
    int indexAtClick = -2;
    bool checkedAtClick = false;
};

} // namespace

class tst_TRadioGroup : public QObject
{
    Q_OBJECT

private slots:
    void items();
    void itemIndexWrites_data();
    void itemIndexWrites();
    void silentWhileLoading();
    void operatorInput_data();
    void operatorInput();
    void tabFocusesCheckedItem_data();
    void tabFocusesCheckedItem();
    void pressReleasedElsewhere();
    void handlerExceptionPropagatesFromWrite();
    void handlerExceptionFromClickIsReported();
    void itemsSpreadEvenly_data();
    void itemsSpreadEvenly();
};

// A fresh group has no items and index -1. Out-of-range lookups on either side give null.
void tst_TRadioGroup::items()
{
    TRadioGroup group;
    QCOMPARE(group.ItemIndex(), -1);
    QVERIFY(!group.ItemButton(0));
    group.SetItems(MountTypes);
    QCOMPARE(group.Items(), MountTypes);
    QCOMPARE(group.ItemButton(0)->text(), QStringLiteral(" Drift Scan"));
    QCOMPARE(group.ItemButton(1)->text(), QStringLiteral("All Sky"));
    QVERIFY(!group.ItemButton(2));
    QVERIFY(!group.ItemButton(-1));

    group.SetItemIndex(1);
    QCOMPARE(group.ItemIndex(), 1);
    // Fewer items: an index past the end is dropped.
    group.SetItems({ QStringLiteral("one") });
    QCOMPARE(group.ItemIndex(), -1);
    QVERIFY(!group.ItemButton(0)->isChecked());
}

void tst_TRadioGroup::itemIndexWrites_data()
{
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("write");
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("clicks");
    QTest::addColumn<QList<bool>>("checked");

    // A write to the index that is already checked does not fire. A write past the end clamps to
    // the last item, so 5 becomes 1 and fires only when the check actually moves. Any negative
    // value clears every check without firing.
    QTest::newRow("same index") << 1 << 1 << 1 << 0 << QList<bool> { false, true };
    QTest::newRow("other index") << 1 << 0 << 0 << 1 << QList<bool> { true, false };
    QTest::newRow("past the end while last is checked")
        << 1 << 5 << 1 << 0 << QList<bool> { false, true };
    QTest::newRow("past the end") << 0 << 5 << 1 << 1 << QList<bool> { false, true };
    QTest::newRow("none") << 1 << -1 << -1 << 0 << QList<bool> { false, false };
    QTest::newRow("below none") << 1 << -7 << -1 << 0 << QList<bool> { false, false };
    QTest::newRow("from none") << -1 << 0 << 0 << 1 << QList<bool> { true, false };
    QTest::newRow("none to none") << -1 << -1 << -1 << 0 << QList<bool> { false, false };
}

void tst_TRadioGroup::itemIndexWrites()
{
    QFETCH(int, start);
    QFETCH(int, write);
    QFETCH(int, index);
    QFETCH(int, clicks);
    QFETCH(QList<bool>, checked);

    TForm form(MountTypes, start);
    form.group->SetItemIndex(write);
    QCOMPARE(form.group->ItemIndex(), index);
    QCOMPARE(form.Checked(), checked);
    QCOMPARE(form.clicks, clicks);
    // The snapshot fields mean something only when the handler ran at least once.
    if (clicks > 0) {
        // The handler sees the new item checked.
        QCOMPARE(form.lastSender, form.group);
        QCOMPARE(form.indexAtClick, index);
        QVERIFY(form.checkedAtClick);
    }
}

// Until Loaded, index writes change the check silently. Loaded itself does not fire, even though
// the index went from -1 to 1. The first write after Loaded fires once.
void tst_TRadioGroup::silentWhileLoading()
{
    TRadioGroup group;
    int clicks = 0;
    group.OnClick = [&](QObject *) { ++clicks; };
    group.SetItems(MountTypes);
    group.SetItemIndex(0);
    group.SetItemIndex(1);
    QCOMPARE(clicks, 0);
    QVERIFY(group.IsLoading());
    group.Loaded();
    QVERIFY(!group.IsLoading());
    QCOMPARE(clicks, 0);
    QCOMPARE(group.ItemIndex(), 1);
    group.SetItemIndex(0);
    QCOMPARE(clicks, 1);
}

// Chooses between a mouse click on an item and a key sent to the focused item. Q_DECLARE_METATYPE
// lets it serve as a QTest column type.
enum class TAction { MouseOnItem, KeyOnFocusedItem };
Q_DECLARE_METATYPE(TAction)

void tst_TRadioGroup::operatorInput_data()
{
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<int>("start");
    QTest::addColumn<TAction>("action");
    QTest::addColumn<int>("target"); // the item clicked, or the one with the focus
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("clicks");

    const QStringList three { QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c") };
    // A click on the item that is already checked does not fire. A click fires when none was
    // checked. Arrow keys move the check to the next or previous item and fire once. Space on the
    // checked item fires nothing.
    QTest::newRow("mouse on the unchecked item")
        << MountTypes << 1 << TAction::MouseOnItem << 0 << 0 << 0 << 1;
    QTest::newRow("mouse on the checked item")
        << MountTypes << 1 << TAction::MouseOnItem << 1 << 0 << 1 << 0;
    QTest::newRow("mouse when none is checked")
        << MountTypes << -1 << TAction::MouseOnItem << 1 << 0 << 1 << 1;
    QTest::newRow("down arrow") << MountTypes << 0 << TAction::KeyOnFocusedItem << 0
                                << int(Qt::Key_Down) << 1 << 1;
    QTest::newRow("up arrow") << MountTypes << 1 << TAction::KeyOnFocusedItem << 1
                              << int(Qt::Key_Up) << 0 << 1;
    QTest::newRow("down arrow in three")
        << three << 1 << TAction::KeyOnFocusedItem << 1 << int(Qt::Key_Down) << 2 << 1;
    QTest::newRow("space on the checked item")
        << MountTypes << 1 << TAction::KeyOnFocusedItem << 1 << int(Qt::Key_Space) << 1 << 0;
}

void tst_TRadioGroup::operatorInput()
{
    QFETCH(QStringList, items);
    QFETCH(int, start);
    QFETCH(TAction, action);
    QFETCH(int, target);
    QFETCH(int, key);
    QFETCH(int, index);
    QFETCH(int, clicks);

    TForm form(items, start);
    QVERIFY(form.Show());
    QAbstractButton *button = form.group->ItemButton(target);
    if (action == TAction::MouseOnItem) {
        // Clicks near the left edge, halfway down the button, so the press lands inside it.
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(8, button->height() / 2));
    } else {
        // The key must reach the button itself, so focus is confirmed before the key is sent.
        button->setFocus();
        QVERIFY(button->hasFocus());
        QTest::keyClick(button, Qt::Key(key));
    }
    QCOMPARE(form.group->ItemIndex(), index);
    QCOMPARE(form.clicks, clicks);
    // After any action, only the button at the expected index is checked, or none.
    for (int i = 0; i < items.size(); ++i)
        QCOMPARE(form.group->ItemButton(i)->isChecked(), i == index);
    if (clicks > 0) {
        QCOMPARE(form.lastSender, form.group);
        QCOMPARE(form.indexAtClick, index);
    }
}

// Creation relies on widget creation order for the tab chain. ItemsChained builds the group last
// and links its items in with setTabOrder.
enum class TTabOrder { Creation, ItemsChained };
Q_DECLARE_METATYPE(TTabOrder)

void tst_TRadioGroup::tabFocusesCheckedItem_data()
{
    QTest::addColumn<int>("checked");
    QTest::addColumn<TTabOrder>("tabOrder");
    QTest::addColumn<int>("focused");

    QTest::newRow("creation order, second checked") << 1 << TTabOrder::Creation << 1;
    QTest::newRow("creation order, first checked") << 0 << TTabOrder::Creation << 0;
    // With nothing checked, Tab enters the group at its first item.
    QTest::newRow("creation order, none checked") << -1 << TTabOrder::Creation << 0;
    QTest::newRow("items chained, second checked") << 1 << TTabOrder::ItemsChained << 1;
    QTest::newRow("items chained, first checked") << 0 << TTabOrder::ItemsChained << 0;
}

void tst_TRadioGroup::tabFocusesCheckedItem()
{
    QFETCH(int, checked);
    QFETCH(TTabOrder, tabOrder);
    QFETCH(int, focused);

    // Either the group stands between the line edits by creation, its items made
    // after both; or it is created elsewhere and a window chains its items there.
    QWidget window;
    auto *before = new QLineEdit(&window);
    TRadioGroup *group = nullptr;
    if (tabOrder == TTabOrder::Creation)
        group = new TRadioGroup(&window);
    auto *after = new QLineEdit(&window);
    if (tabOrder == TTabOrder::ItemsChained)
        group = new TRadioGroup(&window);
    // elsewhere follows the group in creation order, so in ItemsChained a Tab that ignored the
    // explicit chain would not land on after.
    auto *elsewhere = new QLineEdit(&window);
    before->setGeometry(10, 10, 80, 22);
    group->setGeometry(10, 40, 81, 57);
    after->setGeometry(120, 10, 80, 22);
    elsewhere->setGeometry(120, 40, 80, 22);
    group->SetItems(MountTypes);
    if (tabOrder == TTabOrder::ItemsChained) {
        QWidget::setTabOrder(before, group->ItemButton(0));
        QWidget::setTabOrder(group->ItemButton(0), group->ItemButton(1));
        QWidget::setTabOrder(group->ItemButton(1), after);
    }
    // Set before Loaded, so this write does not count as a click.
    group->SetItemIndex(checked);
    group->Loaded();
    int clicks = 0;
    group->OnClick = [&](QObject *) { ++clicks; };
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    before->setFocus();

    // One Tab enters the group at the checked item. A second Tab leaves the group rather than
    // stepping to the other item, and Backtab retraces the same path.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), group->ItemButton(focused));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), after);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    QCOMPARE(QApplication::focusWidget(), group->ItemButton(focused));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    QCOMPARE(QApplication::focusWidget(), before);
    QCOMPARE(clicks, 0);

    // When the check moves, Tab finds the newly checked item.
    const int other = 1 - focused;
    // This write comes after Loaded, so it fires once. Focus is back on before, so the next Tab
    // enters the group at the newly checked item.
    group->SetItemIndex(other);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), group->ItemButton(other));
    QCOMPARE(clicks, 1);
}

void tst_TRadioGroup::pressReleasedElsewhere()
{
    TForm form(MountTypes, 1);
    QVERIFY(form.Show());
    QAbstractButton *unchecked = form.group->ItemButton(0);
    // Pressing the unchecked item gives it focus, but releasing at (-40, -40), outside the button,
    // cancels the click. The index stays 1 and the handler does not run.
    QTest::mousePress(unchecked, Qt::LeftButton, {}, QPoint(8, unchecked->height() / 2));
    QCOMPARE(QApplication::focusWidget(), unchecked);
    QTest::mouseMove(unchecked, QPoint(-40, -40));
    QTest::mouseRelease(unchecked, Qt::LeftButton, {}, QPoint(-40, -40));
    QCOMPARE(form.group->ItemIndex(), 1);
    QCOMPARE(form.clicks, 0);

    // Leaving and coming back by keyboard finds the checked item, not the pressed one.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), form.after);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    QCOMPARE(QApplication::focusWidget(), form.group->ItemButton(1));
}

// When SetItemIndex is called from code, a handler exception reaches the caller, but the index and
// check have already moved to item 0.
void tst_TRadioGroup::handlerExceptionPropagatesFromWrite()
{
    TForm form(MountTypes, 1);
    form.group->OnClick = [](QObject *) { throw Exception(QStringLiteral("handler failed")); };
    QVERIFY_THROWS_EXCEPTION(Exception, form.group->SetItemIndex(0));
    QCOMPARE(form.group->ItemIndex(), 0);
    QVERIFY(form.group->ItemButton(0)->isChecked());
}

// On a mouse click, the same exception does not escape. It goes to the report, which ReportCatcher
// collects, and the new index still stands.
void tst_TRadioGroup::handlerExceptionFromClickIsReported()
{
    TestSupport::ReportCatcher reports;
    TForm form(MountTypes, 1);
    form.group->OnClick = [](QObject *) { throw Exception(QStringLiteral("handler failed")); };
    QVERIFY(form.Show());
    QAbstractButton *button = form.group->ItemButton(0);
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(8, button->height() / 2));
    QCOMPARE(reports.messages, QStringList { QStringLiteral("handler failed") });
    QCOMPARE(form.group->ItemIndex(), 0);
}

void tst_TRadioGroup::itemsSpreadEvenly_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QSize>("size");
    QTest::newRow("mount type box") << 2 << QSize(81, 57);
    QTest::newRow("three in a taller box") << 3 << QSize(100, 120);
}

// The window is 20 pixels larger in each direction so a box placed at (10, 10) fits inside. The
// title is set while the box is hidden, after the items were first placed, so their new layout
// must come from the show.
void tst_TRadioGroup::itemsSpreadEvenly()
{
    QFETCH(int, count);
    QFETCH(QSize, size);

    QWidget window;
    window.resize(size + QSize(20, 20));
    // The window owns the group and deletes it; the reference is only a shorter way to use it.
    TRadioGroup &group = *new TRadioGroup(&window);
    QStringList items;
    for (int i = 0; i < count; ++i)
        items << QStringLiteral("item %1").arg(i);
    group.SetItems(items);
    group.setGeometry(QRect(QPoint(10, 10), size));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // The caption takes room from the client area after the items were placed,
    // while the box is hidden.
    group.hide();
    const QRect untitled = group.contentsRect();
    group.setTitle(QStringLiteral("Type"));
    QVERIFY(group.contentsRect() != untitled);
    group.show();

    const QRect client = group.contentsRect();
    QCOMPARE(group.ItemButton(0)->geometry().top(), client.top());
    // The first item's top and the last item's bottom meet the client edges, so the items fill the
    // client height exactly.
    QCOMPARE(group.ItemButton(count - 1)->geometry().bottom(), client.bottom());
    for (int i = 0; i < count; ++i) {
        const QRect item = group.ItemButton(i)->geometry();
        QVERIFY(client.contains(item));
        QVERIFY(group.ItemButton(i)->isVisible());
        // Each height is within one pixel of an even share. For example, a client area 100 high
        // split three ways gives heights of 33 or 34.
        QVERIFY(qAbs(item.height() - client.height() / count) <= 1);
        if (i > 0) {
            const QRect above = group.ItemButton(i - 1)->geometry();
            // QRect bottom() is inclusive, so +1 is the next item's top when there is no gap.
            QCOMPARE(above.bottom() + 1, item.top());
            QCOMPARE(above.left(), item.left()); // one column
        }
    }
}

QTEST_MAIN(tst_TRadioGroup)
#include "tst_TRadioGroup.moc"
