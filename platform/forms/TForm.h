#pragma once

#include <QWidget>

#include <functional>

enum TCloseAction { caNone, caHide, caFree, caMinimize };

// A top-level window with the create and close protocol of the application:
// OnCreate runs once after the layout has been read, OnClose on every close
// request; an exception leaving OnClose keeps the window open.
class TForm : public QWidget
{
    Q_OBJECT

public:
    explicit TForm(QWidget *parent = nullptr);

    std::function<void(QObject *Sender)> OnCreate;
    std::function<void(QObject *Sender, TCloseAction &Action)> OnClose;

    // Runs OnCreate; an exception leaving it goes to the default report.
    void DoCreate();

protected:
    void closeEvent(QCloseEvent *event) override;
};
