#pragma once

// The process-wide message handler. Libraries never open windows: whatever the
// system shows the user as a "message box" goes through one handler,
// (caption, text, type) -> button. The default handler writes the text to
// standard error and returns the first button at once; the operator tool
// installs one that shows a dialog, tests install one that records.

#include "iportlink/IPortLinkExport.h"

// Buttons and icons of a message box (the `type` argument): one button set
// OR one icon.
enum MessageBoxType : unsigned {
    MB_OK = 0x00,
    MB_OKCANCEL = 0x01,
    MB_YESNOCANCEL = 0x03,
    MB_YESNO = 0x04,
    MB_ICONERROR = 0x10,
    MB_ICONQUESTION = 0x20,
    MB_ICONWARNING = 0x30,
    MB_ICONINFORMATION = 0x40,
};

// The button that closed a message box.
enum MessageBoxButton : int {
    IDOK = 1,
    IDCANCEL = 2,
    IDYES = 6,
    IDNO = 7,
};

// A handler is called on the thread that shows the message and must not block
// an engine thread for long. `caption` may be null (no caption of its own).
using MessageBoxHandler = int (*)(void* user, const char* caption, const char* text, unsigned type);

// Installs `handler` for the whole process (null restores the default) and
// returns the one it replaces through `previous`/`previousUser` when given.
IPORTLINK_API void SetMessageBoxHandler(MessageBoxHandler handler, void* user, MessageBoxHandler* previous = nullptr,
                                        void** previousUser = nullptr);

// Shows a message through the installed handler and returns its button.
IPORTLINK_API int ShowMessageBox(const char* caption, const char* text, unsigned type = MB_OK);
