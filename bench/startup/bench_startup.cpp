// Start-up cost of the window: start, first paint, exit, against a bare Qt
// window of the same size, measured side by side in one run.
//
//   bench_startup [runs]     prints the medians and their ratio
//
// Each run is a fresh process of this program (offscreen), so the figure
// includes loading the libraries, building the window, the settings load and
// the first paint. The two kinds alternate so that both see the same machine.

#include "TApplication.h"
#include "uMount.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// Ends the event loop right after the first paint of the watched window.
class FirstPaint : public QObject
{
public:
    explicit FirstPaint(std::function<void()> done)
        : FDone(std::move(done))
    { }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && !FSeen) {
            FSeen = true;
            QTimer::singleShot(0, FDone);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> FDone;
    bool FSeen = false;
};

int runProgram(int argc, char **argv)
{
    TApplication application(argc, argv);
    Application->Initialize();
    Application->SetMainFormOnTaskBar(true);
    Application->CreateForm(frmMount);
    FirstPaint watcher([] { Application->Terminate(); });
    frmMount->installEventFilter(&watcher);
    Application->Run();
    return 0;
}

int runBare(int argc, char **argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.resize(670, 290);
    FirstPaint watcher([] { QCoreApplication::exit(0); });
    window.installEventFilter(&watcher);
    window.show();
    return QApplication::exec();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double timeChild(const QString &mode, const QProcessEnvironment &env)
{
    QProcess child;
    child.setProcessEnvironment(env);
    QElapsedTimer timer;
    timer.start();
    child.start(QCoreApplication::applicationFilePath(), { mode });
    if (!child.waitForFinished(30000) || child.exitCode() != 0) {
        std::fprintf(stderr, "%s run failed\n", qPrintable(mode));
        std::exit(1);
    }
    return timer.nsecsElapsed() / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && qstrcmp(argv[1], "--program") == 0)
        return runProgram(argc, argv);
    if (argc >= 2 && qstrcmp(argv[1], "--bare") == 0)
        return runBare(argc, argv);

    QCoreApplication app(argc, argv);
    const int runs = argc >= 2 ? std::max(3, atoi(argv[1])) : 21;
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path()); // a first start every time
    env.insert(QStringLiteral("HOME"), home.path());

    timeChild(QStringLiteral("--bare"), env); // warm the file cache for both
    timeChild(QStringLiteral("--program"), env);
    std::vector<double> bare, program;
    for (int i = 0; i < runs; ++i) {
        bare.push_back(timeChild(QStringLiteral("--bare"), env));
        program.push_back(timeChild(QStringLiteral("--program"), env));
    }
    const double b = median(bare);
    const double p = median(program);
    std::printf("start, first paint, exit (offscreen, median of %d runs each)\n", runs);
    std::printf("  bare 670x290 window : %7.1f ms\n", b);
    std::printf("  Mount Pointing Angles: %7.1f ms  (+%.1f ms)\n", p, p - b);
    std::printf("  ratio                : %7.2fx\n", p / b);
    return 0;
}
