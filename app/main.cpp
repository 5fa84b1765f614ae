/*
 * Builds the application, creates the mount window as main form and runs the event loop.
 */
#include "TApplication.h"
#include "uMount.h"

int main(int argc, char *argv[])
{
    TApplication application(argc, argv);
    Application->Initialize();
    Application->SetMainFormOnTaskBar(true);
    Application->CreateForm(frmMount);
    Application->Run();
    return 0;
}
