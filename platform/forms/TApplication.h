#pragma once

#include "Exceptions.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <new>
#include <vector>

class QApplication;
class TForm;

// The application object: owns the forms, runs the message loop, and reports
// exceptions that escape event handlers.
class TApplication : public QObject
{
    Q_OBJECT

public:
    // Command-line arguments have no effect: only the program name reaches Qt.
    TApplication(int &argc, char **argv);
    ~TApplication() override;

    void Initialize();

    // Every top-level window of ours has its own taskbar entry anyway; kept so
    // that start-up reads as it always has.
    bool MainFormOnTaskBar() const { return FMainFormOnTaskBar; }
    void SetMainFormOnTaskBar(bool value) { FMainFormOnTaskBar = value; }

    // Creates a form owned by the application. `Reference` refers to the form
    // before its construction starts and goes back to null when construction
    // fails; the exception then passes on. An exception leaving the form's
    // create handler is reported and creation goes on. The first form created
    // becomes the main form.
    template<class T> void CreateForm(T *&Reference);

    // Shows the main form and runs the message loop until Terminate.
    void Run();
    void Terminate();
    bool Terminated() const { return FTerminated; }

    TForm *MainForm() const { return FMainForm; }
    const std::vector<TForm *> &Forms() const { return FForms; }

    QString Title() const { return FTitle; }
    void SetTitle(const QString &title) { FTitle = title; }

    // The default title: the program file's name without folder and without
    // everything from its first dot, every letter after the first lower-cased.
    static QString DefaultTitle(const QString &programPath);
    // The text the report shows: the message, with a full stop appended when
    // its last character sorts after ".".
    static QString ReportText(const QString &message);

    // The default exception report. When OnException is set it receives the
    // exception instead of the modal message box (tests use this).
    std::function<void(QObject *Sender, const Exception &E)> OnException;
    void HandleException(QObject *Sender, const std::exception_ptr &e);
    void ShowException(const Exception &E);

private:
    void AdoptForm(TForm *form);
    void InstallSignalHandlers();

    std::unique_ptr<QApplication> FOwnQApp;
    std::vector<TForm *> FForms;
    TForm *FMainForm = nullptr;
    QString FTitle;
    bool FMainFormOnTaskBar = false;
    bool FTerminated = false;
};

extern TApplication *Application;

template<class T> void TApplication::CreateForm(T *&Reference)
{
    // The reference is set before the constructor runs, so that the form's own
    // construction and create handler can already find it.
    void *memory = ::operator new(sizeof(T));
    Reference = static_cast<T *>(memory);
    T *form = nullptr;
    try {
        form = new (memory) T(nullptr);
    } catch (...) {
        ::operator delete(memory);
        Reference = nullptr;
        throw;
    }
    AdoptForm(form);
}
