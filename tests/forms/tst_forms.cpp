// The application object and the form protocol: title, exception report,
// form creation, the close protocol and how the program ends.

#include "TApplication.h"
#include "TForm.h"

#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <unistd.h>

namespace {

// Filled in only in the child process, from FORMS_MARKER. The parent reads the file after the
// child exits to see which events happened and in what order.
QString markerPath;

// Opens the file in append mode on every call, so lines stay in call order. If the file cannot be
// opened, the line is dropped.
void mark(const QString &text)
{
    QFile f(markerPath);
    if (f.open(QIODevice::Append))
        f.write(text.toUtf8() + '\n');
}

// OnClose writes "closed", which lets programEnds tell whether a close request reached the form.
class ProbeForm : public TForm
{
public:
    explicit ProbeForm(QWidget *owner = nullptr)
        : TForm(owner)
    {
        resize(200, 100);
        OnClose = [](QObject *, TCloseAction &) { mark(QStringLiteral("closed")); };
    }
};

// Throws from its constructor to drive the CreateForm failure paths.
class BrokenForm : public TForm
{
public:
    explicit BrokenForm(QWidget *owner = nullptr)
        : TForm(owner)
    {
        throw Exception(QStringLiteral("The layout cannot be read"));
    }
};

// Accepts every message box that opens, noting its caption and text.
void acceptMessageBoxes()
{
    // Parented to qApp and polling every 10 ms. It writes down each modal box's title and text,
    // then accepts it so a modal call can return.
    auto *timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, [] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            mark(QStringLiteral("box:%1:%2").arg(box->windowTitle(), box->text()));
            box->accept();
        }
    });
    timer->start(10);
}

// Scenarios run in a child process of this test, like the program's main block.
int runChild(int argc, char **argv, const QString &scenario)
{
    TApplication application(argc, argv);
    Application->Initialize();
    Application->SetMainFormOnTaskBar(true);
    acceptMessageBoxes();
    if (scenario == QLatin1String("construct-fails")) {
        BrokenForm *form = nullptr;
        Application->CreateForm(form);
        mark(QStringLiteral("unreachable"));
        return 0;
    }
    ProbeForm *form = nullptr;
    Application->CreateForm(form);
    if (scenario == QLatin1String("normal-close"))
        QTimer::singleShot(50, form, [form] { form->close(); });
    else if (scenario == QLatin1String("sigterm"))
        QTimer::singleShot(50, [] { ::kill(::getpid(), SIGTERM); });
    Application->Run();
    mark(QStringLiteral("loop ended"));
    return 0;
}

} // namespace

class tst_Forms : public QObject
{
    Q_OBJECT

private slots:
    void titleRule_data();
    void titleRule();
    void fullStopRule_data();
    void fullStopRule();
    void createFormSetsReferenceDuringConstruction();
    void createFormClearsReferenceWhenConstructionFails();
    void createHandlerExceptionIsReportedAndCreationGoesOn();
    void closeHandlerExceptionKeepsWindowOpen();
    void closingMainFormTerminates();
    void guardedExceptionReachesReport();
    void programEnds_data();
    void programEnds();

private:
    struct Reported
    {
        QObject *sender;
        QString message;
    };
    // Replaces OnException so each report is appended to the member list. Tests read reports
    // directly; the returned copy is taken while the list is still empty.
    QList<Reported> captureReports(TApplication &app)
    {
        reports.clear();
        app.OnException = [this](QObject *sender, const Exception &e) {
            reports.append({ sender, e.Message() });
        };
        return reports;
    }
    QList<Reported> reports;
};

// The title is the last path part up to its first dot. The first letter is kept and the rest is
// lower-cased: "/opt/MOUNT" becomes "Mount". Dots in folder names do not count, and a name that
// starts with a dot gives an empty title.
void tst_Forms::titleRule_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("title");
    QTest::newRow("plain") << "/usr/bin/mount-pointing"
                           << "mount-pointing";
    QTest::newRow("upper case after the first") << "/opt/MOUNT"
                                                << "Mount";
    QTest::newRow("first letter kept as it is") << "/opt/mOUNT"
                                                << "mount";
    QTest::newRow("everything from the first dot") << "/x/Mount.Pointing.exe"
                                                   << "Mount";
    QTest::newRow("folder with dots") << "/a.b/c.d/Talpix"
                                      << "Talpix";
    QTest::newRow("relative") << "./Station.bin"
                              << "Station";
    QTest::newRow("one letter") << "/x/M"
                                << "M";
    QTest::newRow("starts with a dot") << "/x/.hidden"
                                       << "";
}

void tst_Forms::titleRule()
{
    QFETCH(QString, path);
    QFETCH(QString, title);
    QCOMPARE(TApplication::DefaultTitle(path), title);
}

// A full stop is added only when the last character sorts after '.' in code order. Quote, comma
// and ')' sort before it and get none. Digits, '/' and '?' sort after it, so "Why?" becomes
// "Why?.". "Done." ends in the dot itself and an empty message stays empty.
void tst_Forms::fullStopRule_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");
    QTest::newRow("letter") << "Floating point overflow"
                            << "Floating point overflow.";
    QTest::newRow("quote sorts before the dot") << "Failed to set data for 'MountType'"
                                                << "Failed to set data for 'MountType'";
    QTest::newRow("already a full stop") << "Done."
                                         << "Done.";
    QTest::newRow("digit sorts after the dot") << "Code 42"
                                               << "Code 42.";
    QTest::newRow("slash sorts after the dot") << "a/b/"
                                               << "a/b/.";
    QTest::newRow("comma sorts before the dot") << "a,"
                                                << "a,";
    QTest::newRow("closing bracket") << "value (x)"
                                     << "value (x)";
    QTest::newRow("question mark") << "Why?"
                                   << "Why?.";
    QTest::newRow("empty") << ""
                           << "";
}

void tst_Forms::fullStopRule()
{
    QFETCH(QString, message);
    QFETCH(QString, shown);
    QCOMPARE(TApplication::ReportText(message), shown);
}

namespace {
// Declared ahead so the global reference can be typed before the class body.
class SelfSeeingForm;
SelfSeeingForm *selfSeeingReference = nullptr;
bool referenceWasSelf = false;

class SelfSeeingForm : public TForm
{
public:
    // At constructor time, the reference CreateForm was given must already point at this form.
    // OnCreate checks the same again, and the && keeps any earlier failure.
    explicit SelfSeeingForm(QWidget *owner = nullptr)
        : TForm(owner)
    {
        referenceWasSelf = selfSeeingReference == this;
        OnCreate = [this](QObject *) {
            referenceWasSelf = referenceWasSelf && selfSeeingReference == this;
        };
    }
};
} // namespace

void tst_Forms::createFormSetsReferenceDuringConstruction()
{
    // argv needs writable char arrays, and argc must outlive the application object, which keeps
    // it by reference.
    int argc = 1;
    char name[] = "tst_forms";
    char *argv[] = { name, nullptr };
    TApplication app(argc, argv);
    referenceWasSelf = false;
    app.CreateForm(selfSeeingReference);
    QVERIFY(referenceWasSelf);
    // The first form created becomes MainForm.
    QCOMPARE(app.MainForm(), selfSeeingReference);
}

void tst_Forms::createFormClearsReferenceWhenConstructionFails()
{
    int argc = 1;
    char name[] = "tst_forms";
    char *argv[] = { name, nullptr };
    TApplication app(argc, argv);
    // Pre-set to a non-null value to prove that CreateForm writes null when construction fails.
    // The test never dereferences it.
    BrokenForm *form = reinterpret_cast<BrokenForm *>(&app); // any non-null value
    QVERIFY_THROWS_EXCEPTION(Exception, app.CreateForm(form));
    QCOMPARE(form, nullptr);
    QCOMPARE(app.MainForm(), nullptr);
}

// An OnCreate exception goes to OnException, while the form is still created and becomes the main
// form.
void tst_Forms::createHandlerExceptionIsReportedAndCreationGoesOn()
{
    int argc = 1;
    char name[] = "tst_forms";
    char *argv[] = { name, nullptr };
    TApplication app(argc, argv);
    captureReports(app);

    struct FailingCreate : TForm
    {
        explicit FailingCreate(QWidget *owner = nullptr)
            : TForm(owner)
        {
            OnCreate = [](QObject *) { throw Exception(QStringLiteral("load failed")); };
        }
    };
    FailingCreate *form = nullptr;
    app.CreateForm(form);
    QVERIFY(form);
    QCOMPARE(app.MainForm(), form);
    QCOMPARE(reports.size(), 1);
    QCOMPARE(reports.first().message, QStringLiteral("load failed"));
}

void tst_Forms::closeHandlerExceptionKeepsWindowOpen()
{
    int argc = 1;
    char name[] = "tst_forms";
    char *argv[] = { name, nullptr };
    TApplication app(argc, argv);
    captureReports(app);
    ProbeForm *form = nullptr;
    app.CreateForm(form);
    int closes = 0;
    bool fail = true;
    // The handler sees caHide as the default action and the form as the sender.
    form->OnClose = [&](QObject *sender, TCloseAction &action) {
        ++closes;
        QCOMPARE(sender, form);
        QCOMPARE(action, caHide);
        if (fail)
            throw Exception(QStringLiteral("Failed to set data for 'MountType'"));
    };
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form));

    // While the handler throws, close returns false, the window stays shown and the program is not
    // terminated.
    QVERIFY(!form->close());
    QVERIFY(form->isVisible());
    QVERIFY(!app.Terminated());
    QCOMPARE(closes, 1);
    QCOMPARE(reports.size(), 1);
    QCOMPARE(reports.first().message, QStringLiteral("Failed to set data for 'MountType'"));

    // The next close runs the handler again and, succeeding, ends the program.
    fail = false;
    form->close();
    QCOMPARE(closes, 2);
    QVERIFY(app.Terminated());
    QVERIFY(form->isVisible()); // the window stays until the loop has ended
}

// Closing a form that is not the main form hides it. Only closing MainForm sets Terminated.
void tst_Forms::closingMainFormTerminates()
{
    int argc = 1;
    char name[] = "tst_forms";
    char *argv[] = { name, nullptr };
    TApplication app(argc, argv);
    ProbeForm *main = nullptr;
    ProbeForm *second = nullptr;
    app.CreateForm(main);
    app.CreateForm(second);
    QCOMPARE(app.MainForm(), main);
    second->show();
    QVERIFY(second->close());
    QVERIFY(!app.Terminated()); // another window's close does not end the program
    QVERIFY(!second->isVisible());
    main->show();
    main->close();
    QVERIFY(app.Terminated());
}

void tst_Forms::guardedExceptionReachesReport()
{
    int argc = 1;
    char name[] = "tst_forms";
    char *argv[] = { name, nullptr };
    TApplication app(argc, argv);
    captureReports(app);
    // Guarded reports three kinds of throw: an Exception by its Message, a std::exception by its
    // what() text, and anything else as "Unknown exception". The sender is the application.
    Guarded([] { throw Exception(QStringLiteral("from a handler")); });
    Guarded([] { throw std::runtime_error("from the library"); });
    Guarded([] { throw 42; });
    QCOMPARE(reports.size(), 3);
    QCOMPARE(reports[0].message, QStringLiteral("from a handler"));
    QCOMPARE(reports[1].message, QStringLiteral("from the library"));
    QCOMPARE(reports[2].message, QStringLiteral("Unknown exception"));
    QCOMPARE(reports[0].sender, &app);
}

void tst_Forms::programEnds_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QStringList>("extraArgs");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("marks");
    QTest::newRow("normal close") << "normal-close" << QStringList() << 0
                                  << QStringList { "closed", "loop ended" };
    // Expects the same outcome as the plain normal-close row, despite the -platform and -style
    // arguments.
    QTest::newRow("arguments have no effect")
        << "normal-close" << QStringList { "-platform", "no-such-platform", "-style", "none" } << 0
        << QStringList { "closed", "loop ended" };
    QTest::newRow("session ends: no close request")
        << "sigterm" << QStringList() << 0 << QStringList { "loop ended" };
    // The box caption is the title worked out from the executable name, and the text gains its
    // full stop.
    QTest::newRow("window cannot be built")
        << "construct-fails" << QStringList() << 1
        << QStringList { "box:tst_forms:The layout cannot be read." };
}

void tst_Forms::programEnds()
{
    QFETCH(QString, scenario);
    QFETCH(QStringList, extraArgs);
    QFETCH(int, exitCode);
    QFETCH(QStringList, marks);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString marker = dir.filePath(QStringLiteral("marks"));
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("FORMS_MARKER"), marker);
    child.setProcessEnvironment(env);
    // Re-runs this same executable with --child and the scenario name; main sends that call to
    // runChild.
    child.start(QCoreApplication::applicationFilePath(),
        QStringList { QStringLiteral("--child"), scenario } + extraArgs);
    // Waits up to 20000 ms before failing.
    QVERIFY(child.waitForFinished(20000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), exitCode);

    QFile f(marker);
    QStringList seen;
    if (f.open(QIODevice::ReadOnly))
        seen = QString::fromUtf8(f.readAll()).split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(seen, marks);
}

int main(int argc, char **argv)
{
    // Child mode is checked before any QApplication exists, because runChild builds its own
    // TApplication and a process holds only one application object.
    if (argc >= 3 && qstrcmp(argv[1], "--child") == 0) {
        markerPath = qEnvironmentVariable("FORMS_MARKER");
        return runChild(argc, argv, QString::fromLatin1(argv[2]));
    }
    QApplication app(argc, argv);
    tst_Forms test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_forms.moc"
