#include "TForm.h"

#include "TApplication.h"

#include <QCloseEvent>

TForm::TForm(QWidget *parent)
    : QWidget(parent)
{ }

void TForm::DoCreate()
{
    if (!OnCreate)
        return;
    try {
        OnCreate(this);
    } catch (...) {
        HandleException(std::current_exception());
    }
}

void TForm::closeEvent(QCloseEvent *event)
{
    TCloseAction action = caHide;
    try {
        if (OnClose)
            OnClose(this, action);
    } catch (...) {
        // A failed close handler leaves the window open and unchanged.
        event->ignore();
        HandleException(std::current_exception());
        return;
    }

    if (action == caNone) {
        event->ignore();
        return;
    }
    if (Application && Application->MainForm() == this) {
        // Closing the main form ends the application; the window stays as it
        // is until the loop has ended.
        event->ignore();
        Application->Terminate();
        return;
    }
    switch (action) {
    case caMinimize:
        event->ignore();
        showMinimized();
        break;
    case caFree:
        event->accept();
        deleteLater();
        break;
    default:
        event->accept();
        break;
    }
}
