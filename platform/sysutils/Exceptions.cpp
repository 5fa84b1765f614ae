/*
 * Builds the text that exceptions carry, gives the math errors their fixed messages, and reads the
 * message out of any captured exception. One process-wide handler slot receives escaped exceptions
 * through HandleException, with qWarning as the fallback while the slot is empty.
 */
#include "Exceptions.h"

#include <QtGlobal>

// The UTF-8 copy lives as long as the exception, so the pointer that what() returns stays valid.
Exception::Exception(const QString &message)
    : FMessage(message)
    , FWhat(message.toUtf8())
{ }

EZeroDivide::EZeroDivide()
    : EMathError(QStringLiteral("Floating point division by zero"))
{ }

EOverflow::EOverflow()
    : EMathError(QStringLiteral("Floating point overflow"))
{ }

EInvalidOp::EInvalidOp()
    : EMathError(QStringLiteral("Invalid floating point operation"))
{ }

QString ExceptionMessage(const std::exception_ptr &e)
{
    if (!e)
        return QString();
    // Exception is caught before std::exception because it derives from it, so our own message
    // wins over what().
    try {
        std::rethrow_exception(e);
    } catch (const Exception &ex) {
        return ex.Message();
    } catch (const std::exception &ex) {
        return QString::fromUtf8(ex.what());
    } catch (...) {
        return QStringLiteral("Unknown exception");
    }
}

namespace {
TExceptionHandler &handlerSlot()
{
    // A function-local static is built on first use, so setting a handler works even during static
    // initialization.
    static TExceptionHandler handler;
    return handler;
}
} // namespace

void SetExceptionHandler(TExceptionHandler handler)
{
    handlerSlot() = std::move(handler);
}

void HandleException(const std::exception_ptr &e)
{
    try {
        // An empty std::function tests false, so until a handler is installed the message goes to
        // qWarning.
        if (const TExceptionHandler &handler = handlerSlot()) {
            handler(e);
            return;
        }
        qWarning("Unhandled exception: %s", qUtf8Printable(ExceptionMessage(e)));
    } catch (...) {
        // The report itself failed; there is nobody left to tell.
        qWarning("Exception raised while reporting an exception");
    }
}
