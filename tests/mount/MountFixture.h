#pragma once

// Shared by the window's tests: an application object whose exception reports
// are captured, a clean per-user hive for every test, and the window built
// the way the program builds it (layout, then the create handler).

#include "TApplication.h"
#include "TRegistry.h"
#include "uMount.h"

#include <QDir>
#include <QList>
#include <QString>

#include <memory>

class MountFixture
{
public:
    MountFixture()
    {
        if (!Application) {
            static int argc = 1;
            static char name[] = "mount-pointing";
            static char *argv[] = { name, nullptr };
            static TApplication application(argc, argv);
        }
        Application->OnException
            = [this](QObject *, const Exception &e) { Reports.append(e.Message()); };
    }

    // Empties the hive, so that every test starts as on a new account.
    static void ClearHive() { QDir(TRegistry::HiveRoot()).removeRecursively(); }

    static QString KeyDirectory()
    {
        return TRegistry::HiveRoot() + QStringLiteral("/SOFTWARE/Talpix Net/Antenna/Mount");
    }

    // The window after its layout has been read, before its create handler.
    static std::unique_ptr<TfrmMount> Built() { return std::make_unique<TfrmMount>(); }

    // The window as the program creates it: layout, then FormCreate.
    static std::unique_ptr<TfrmMount> Created()
    {
        auto form = Built();
        form->DoCreate();
        return form;
    }

    QList<QString> Reports;
};
