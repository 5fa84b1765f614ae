// A host program embedding the window: it sees the public header alone.

#include "uMount.h"

#include <QTest>

namespace {
int notified = 0;
void onChange()
{
    ++notified;
}
} // namespace

class tst_Host : public QObject
{
    Q_OBJECT

private slots:
    void embedsTheWindow()
    {
        TfrmMount window;
        window.DoCreate(); // first start: no settings stored in this private hive
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        QCOMPARE(window.HPBW(), 3.7801150029165913);
        QCOMPARE(window.OpFreq(), 1420000000.0f);
        QVERIFY(!window.NewAntennaAzElAvailable());

        window.SetNoFlyStart(100);
        window.SetNoFlyStop(200);
        window.SetAzimuth(150);
        QVERIFY(window.InNoFly(0));
        window.SetAzimuth(250);
        QVERIFY(!window.InNoFly(0));

        window.Callback(onChange);
        window.NotifyUserOfChange();
        QCOMPARE(notified, 1);
        window.Callback(nullptr);

        window.MountType = mtDrift;
        window.InUse = true;
        QCOMPARE(window.MountType, mtDrift);
        QVERIFY(window.InUse);
    }
};

QTEST_MAIN(tst_Host)
#include "tst_host.moc"
