#pragma once

// Collects what reaches the default exception report instead of a message
// box, for tests of controls that run without an application object.

#include "Exceptions.h"

#include <QStringList>

namespace TestSupport {

class ReportCatcher
{
public:
    ReportCatcher()
    {
        SetExceptionHandler(
            [this](const std::exception_ptr &e) { messages << ExceptionMessage(e); });
    }
    ~ReportCatcher() { SetExceptionHandler({}); }
    ReportCatcher(const ReportCatcher &) = delete;
    ReportCatcher &operator=(const ReportCatcher &) = delete;

    QStringList messages;
};

} // namespace TestSupport
