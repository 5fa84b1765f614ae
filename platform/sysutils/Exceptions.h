#pragma once

#include <QByteArray>
#include <QString>

#include <exception>
#include <functional>

// The root of every failure this program raises on purpose. Carries the text
// that the default exception report shows.
class Exception : public std::exception
{
public:
    explicit Exception(const QString &message);

    const QString &Message() const { return FMessage; }
    const char *what() const noexcept override { return FWhat.constData(); }

private:
    QString FMessage;
    QByteArray FWhat;
};

class EMathError : public Exception
{
public:
    using Exception::Exception;
};

class EZeroDivide : public EMathError
{
public:
    EZeroDivide();
};

class EOverflow : public EMathError
{
public:
    EOverflow();
};

class EInvalidOp : public EMathError
{
public:
    EInvalidOp();
};

class EConvertError : public Exception
{
public:
    using Exception::Exception;
};

// The message of any exception: ours, the standard library's, or an unknown one.
QString ExceptionMessage(const std::exception_ptr &e);

// Where an exception goes when it escapes our code at an entry point from Qt
// (an event, a timer, a signal). The application object installs its default
// exception report here; until then the message goes to qWarning.
using TExceptionHandler = std::function<void(const std::exception_ptr &)>;
void SetExceptionHandler(TExceptionHandler handler);
void HandleException(const std::exception_ptr &e);

// Runs f and hands anything it throws to HandleException, so that no exception
// ever unwinds through Qt's own frames.
template<typename F> void Guarded(F &&f) noexcept
{
    try {
        f();
    } catch (...) {
        HandleException(std::current_exception());
    }
}
