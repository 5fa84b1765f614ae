#include "TApplication.h"

#include "TForm.h"

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QSocketNotifier>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <sys/socket.h>
#include <unistd.h>

TApplication *Application = nullptr;

namespace {

// Qt sees only the program name, so no argument can change its behaviour.
int qtArgc = 1;
char *qtArgv[2] = { nullptr, nullptr };
QByteArray programName;

int signalPipe[2] = { -1, -1 };

void onTerminationSignal(int)
{
    const char byte = 1;
    ssize_t ignored = ::write(signalPipe[1], &byte, 1);
    (void)ignored;
}

[[noreturn]] void onUnhandledException()
{
    // An exception that nothing caught, such as a failure while building the
    // main window: report it and end with exit code 1.
    if (const std::exception_ptr e = std::current_exception()) {
        const Exception report(ExceptionMessage(e));
        if (Application && QApplication::instance())
            Application->ShowException(report);
        else
            qCritical("%s", qUtf8Printable(report.Message()));
    }
    std::_Exit(1);
}

} // namespace

TApplication::TApplication(int &argc, char **argv)
{
    const QString path = argc > 0 && argv && argv[0] ? QString::fromLocal8Bit(argv[0]) : QString();
    if (!QApplication::instance()) {
        programName = argc > 0 && argv && argv[0] ? QByteArray(argv[0]) : QByteArray("program");
        qtArgv[0] = programName.data();
        FOwnQApp = std::make_unique<QApplication>(qtArgc, qtArgv);
    }
    FTitle = DefaultTitle(path.isEmpty() ? QCoreApplication::applicationFilePath() : path);
    Application = this;
    SetExceptionHandler([this](const std::exception_ptr &e) { HandleException(this, e); });
}

TApplication::~TApplication()
{
    SetExceptionHandler({});
    // The forms are owned here; destroy the newest first.
    for (auto it = FForms.rbegin(); it != FForms.rend(); ++it)
        delete *it;
    FForms.clear();
    if (Application == this)
        Application = nullptr;
}

void TApplication::Initialize()
{
    std::set_terminate(onUnhandledException);
    // Our own windows decide when the program ends, not the last one hidden.
    QApplication::setQuitOnLastWindowClosed(false);
    InstallSignalHandlers();
}

void TApplication::InstallSignalHandlers()
{
    // The session ending (SIGTERM, SIGHUP) or an interrupt ends the program
    // without a close request, so nothing of the run is saved.
    if (signalPipe[0] >= 0)
        return;
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return;
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] {
        char byte;
        ssize_t ignored = ::read(signalPipe[0], &byte, 1);
        (void)ignored;
        Terminate();
    });
    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

void TApplication::AdoptForm(TForm *form)
{
    FForms.push_back(form);
    form->DoCreate();
    if (!FMainForm)
        FMainForm = form;
}

void TApplication::Run()
{
    if (FTerminated)
        return;
    if (FMainForm)
        FMainForm->show();
    QApplication::exec();
}

void TApplication::Terminate()
{
    FTerminated = true;
    // exit(), not quit(): quit() would first ask every window to close, and
    // ending the program must not run the close handler (nothing is saved when
    // the session ends).
    QCoreApplication::exit(0);
}

QString TApplication::DefaultTitle(const QString &programPath)
{
    QString name = QFileInfo(programPath).fileName();
    const qsizetype dot = name.indexOf(u'.');
    if (dot >= 0)
        name.truncate(dot);
    if (name.size() > 1)
        name = name.left(1) + name.mid(1).toLower();
    return name;
}

QString TApplication::ReportText(const QString &message)
{
    if (!message.isEmpty() && message.back() > QChar(u'.'))
        return message + u'.';
    return message;
}

void TApplication::HandleException(QObject *Sender, const std::exception_ptr &e)
{
    const Exception report(ExceptionMessage(e));
    if (OnException) {
        OnException(Sender, report);
        return;
    }
    ShowException(report);
}

void TApplication::ShowException(const Exception &E)
{
    QMessageBox box(QMessageBox::Critical, FTitle, ReportText(E.Message()), QMessageBox::Ok,
        QApplication::activeWindow());
    box.exec();
}
