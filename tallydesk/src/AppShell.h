#pragma once

// Start-up of the operator tool and its process-wide message handler.

#include <QString>

namespace tallydesk {

// The handler of iportlink's message boxes for this program. On the
// user-interface thread it shows a modal QMessageBox and returns the button
// pressed. On any other thread (an engine thread must not wait for the
// operator) it queues a non-modal box onto the user-interface thread and
// returns the first button of the box at once (IDOK, or IDYES for the yes/no
// kinds).
int ShowMessageBoxOnUiThread(void* user, const char* caption, const char* text, unsigned type);
// The first button of a box of `type`, what a box shown without waiting answers.
int FirstButton(unsigned type);

// The folder of the executable (the log, the sounds and the engine's
// configuration live beside it).
QString ExecutableFolder();

// The program's log: kvl.log in the executable's folder, output mask 130
// (LOG_binerror | LOG_Errorinfo). Nothing changes while a log is open.
void StartLog();

// The whole program: the log kvl.log beside the executable with mask 130,
// the message handler, the one engine, the main window; returns the exit code.
int RunApp(int argc, char** argv);

}  // namespace tallydesk
