// Wake-ups of the idle program: its context switches over 5 s, beside those
// of a bare Qt window holding one focused line edit (whose caret blinks),
// measured side by side in one run, offscreen.
//
// The program starts from a stored key whose elevation lies above the 33 that
// the elevation gauge shows when it is built, so that no hand glides and no
// reset timer runs once the start-up glide has ended.

#include "TApplication.h"
#include "TILAnimationClock.h"
#include "TILTimeline.h"
#include "TRegistry.h"
#include "uMount.h"

#include <QApplication>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <cstdio>

namespace {

constexpr int SettleMs = 3000;
constexpr int MeasureMs = 5000;

long contextSwitches()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

// Measures from SettleMs after the start for MeasureMs, prints the count and
// ends the loop through `quit`.
void measureThenQuit(std::function<void()> quit)
{
    static long start = 0;
    QTimer::singleShot(SettleMs, [] { start = contextSwitches(); });
    QTimer::singleShot(SettleMs + MeasureMs, [quit] {
        const long switches = contextSwitches() - start;
        std::printf("%ld %d %d\n", switches, TILAnimationClock::Instance().Running() ? 1 : 0,
            TILTimeline::Instance().ActiveTimerCount());
        std::fflush(stdout);
        quit();
    });
}

int runProgram(int argc, char **argv)
{
    TApplication application(argc, argv);
    Application->Initialize();
    Application->SetMainFormOnTaskBar(true);
    Application->CreateForm(frmMount);
    measureThenQuit([] { Application->Terminate(); });
    Application->Run();
    return 0;
}

int runBare(int argc, char **argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.resize(670, 290);
    QLineEdit edit(&window);
    edit.move(30, 30);
    window.show();
    edit.setFocus();
    measureThenQuit([] { QCoreApplication::exit(0); });
    return QApplication::exec();
}

void storeSettings()
{
    TRegistry reg;
    reg.OpenKey(TfrmMount::SettingsKey(), true);
    reg.WriteInteger(QStringLiteral("MountType"), 1);
    reg.WriteFloat(QStringLiteral("OpFreq"), 1420);
    reg.WriteFloat(QStringLiteral("Latitude"), 52.8);
    reg.WriteFloat(QStringLiteral("Longitude"), 6.4);
    reg.WriteFloat(QStringLiteral("Azimuth"), 120);
    reg.WriteFloat(QStringLiteral("Elevation"), 45);
    reg.WriteFloat(QStringLiteral("ElevationMaximum"), 90);
    reg.WriteFloat(QStringLiteral("ElevationMinimum"), 0);
    reg.WriteFloat(QStringLiteral("NoFlyStop"), 185);
    reg.WriteFloat(QStringLiteral("NoFlyStart"), 180);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && qstrcmp(argv[1], "--program") == 0)
        return runProgram(argc, argv);
    if (argc >= 2 && qstrcmp(argv[1], "--bare") == 0)
        return runBare(argc, argv);

    QCoreApplication app(argc, argv);
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path()));
    storeSettings();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path());
    env.insert(QStringLiteral("HOME"), home.path());

    QProcess program, bare;
    for (QProcess *p : { &program, &bare })
        p->setProcessEnvironment(env);
    program.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--program") });
    bare.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--bare") });
    const int timeout = SettleMs + MeasureMs + 20000;
    if (!program.waitForFinished(timeout) || !bare.waitForFinished(timeout)) {
        std::fprintf(stderr, "a child did not finish\n");
        return 1;
    }
    const QList<QByteArray> p = program.readAllStandardOutput().trimmed().split(' ');
    const QList<QByteArray> b = bare.readAllStandardOutput().trimmed().split(' ');
    if (p.size() != 3 || b.size() != 3) {
        std::fprintf(stderr, "unexpected child output\n");
        return 1;
    }
    std::printf("context switches over %d s idle (offscreen, side by side)\n", MeasureMs / 1000);
    std::printf("  bare window with a focused line edit: %s\n", b[0].constData());
    std::printf("  Mount Pointing Angles               : %s  (animation clock running: %s, "
                "gauge timers active: %s)\n",
        p[0].constData(), p[1] == "1" ? "yes" : "no", p[2].constData());
    std::printf("  difference                          : %ld\n", p[0].toLong() - b[0].toLong());
    return 0;
}
