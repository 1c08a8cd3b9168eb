#pragma once

// Small helpers over the platform: folders of modules, directories, message
// boxes, a dated line writer, GUID text and message pumping.

#include <string>

#include "utilkit/UtilkitExport.h"

// The folder of a loaded module's file, symbolic links resolved, without a
// trailing '/' ("/" for the root folder). A module is named by any address
// inside it: a function or a global object of the executable or of a shared
// library (a dlopen() handle is not such an address). Null names the
// executable, whose file is /proc/self/exe. Returns "" when the address is
// in no module or the file cannot be found.
UTILKIT_API std::string GetModulePath(const void* module = nullptr);

// The folder that holds bromini/Open.ini and the local result store TLVDb.db:
// the environment variable TALLY_HOME when it is set and not empty (for hosts
// whose executable lives in a shared folder, such as a Python interpreter),
// otherwise the executable's folder (GetModulePath(nullptr)). Without a
// trailing '/' unless it is the root.
UTILKIT_API std::string GetDataFolder();

// Creates every missing folder along `path` (mode 0777 less the umask). 1 when
// the folder exists afterwards; 0 otherwise, with errno telling why (a file
// in the way: ENOTDIR or EEXIST).
UTILKIT_API int CreateDir(const char* path);

// Deletes the folder's files and sub-folders, then the folder itself. The
// folder must be a real folder: a symbolic link is refused (0), and links
// inside it are removed as links, never followed. 1 when everything was
// deleted; 0 when the path does not exist, is not a folder, or something
// could not be deleted (what could be is deleted all the same).
UTILKIT_API int DeleteDir(const char* path);

// The same as DeleteDir, but the folder itself stays.
UTILKIT_API int ClearDir(const char* path);

// Formats the text (at most 1023 bytes, cut at a character boundary) and
// shows it through the process-wide message handler (iportlink/MessageBox.h)
// with `caption` and `type`; returns the button. `window` names the owner
// window of the message, which the handler decides on; it may be null.
UTILKIT_API int ShowMessage(void* window, const char* caption, unsigned type, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Formats and shows the text as an error (MB_OK | MB_ICONERROR), then ends
// the process at once with exit status 1 (standard streams are flushed,
// nothing else runs).
[[noreturn]] UTILKIT_API void ThrowMessage(const char* caption, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Appends one line to a file: "[YYYY-mm-dd HH:MM:SS]" (local time), the
// formatted text and CR LF. A relative name is taken in the executable's
// folder, an absolute one as it is. A file larger than 3 MiB (0x300000 bytes)
// is emptied first. 1 when the line was written, 0 otherwise.
UTILKIT_API int LogWritePath(const char* fileName, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A new random GUID (version 4, RFC 4122 variant) from the kernel's random
// source, as "%08X-%04X-%04x-%02X%02X-%02X%02X%02X%02X%02X%02X" (the third
// group in lower case): 36 characters. The buffer form needs 37 bytes. 1 on
// success; 0 when the buffer is too small (it then holds "" if it has room)
// or no random bytes could be had.
UTILKIT_API int GetGuid(std::string& guid);
UTILKIT_API int GetGuid(char* buffer, unsigned long size);

// A fixed six-digit text ("000000").
UTILKIT_API void GetMask(std::string& mask);

// Takes and dispatches every message waiting in the calling thread's queue
// (winq), oldest first, until the queue is empty or after a WM_DESTROY was
// dispatched or a WM_QUIT taken. A WM_QUIT is posted again, so that the
// thread's message loop still ends. Returns 0 when the queue ran empty, 1
// after a WM_QUIT, 2 after a WM_DESTROY.
UTILKIT_API int DoApplicationMsg();
