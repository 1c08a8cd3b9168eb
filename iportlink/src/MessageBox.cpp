/*
 * Routes message boxes through one process-wide handler that callers can swap at run time, with a
 * stderr fallback. SetMessageBoxHandler replaces the handler and its user pointer under a mutex
 * and reports what it replaced. ShowMessageBox copies both under that mutex, then calls the
 * handler after releasing it.
 */
#include "iportlink/MessageBox.h"

#include <cstdio>
#include <mutex>

namespace {

// The fallback prints the message and answers without asking: yes for the two yes/no button
// groups, chosen from the low four bits of the type, and OK for anything else.
int DefaultHandler(void*, const char* caption, const char* text, unsigned type) {
    std::fprintf(stderr, "%s%s%s\n", caption ? caption : "", caption ? ": " : "", text ? text : "");
    switch (type & 0x0F) {
        case MB_YESNO:
        case MB_YESNOCANCEL: return IDYES;
        default: return IDOK;
    }
}

struct Installed {
    std::mutex mutex;
    MessageBoxHandler handler = DefaultHandler;
    void* user = nullptr;
};

// A function-local static is built on first use, so a message shown during another file's static
// initialization still finds a handler and a ready mutex.
Installed& Current() {
    static Installed installed;
    return installed;
}

}  // namespace

void SetMessageBoxHandler(MessageBoxHandler handler, void* user, MessageBoxHandler* previous, void** previousUser) {
    Installed& c = Current();
    std::lock_guard<std::mutex> lock(c.mutex);
    // The fallback is reported as null, so passing the result back later reinstalls the fallback
    // through the null branch below.
    if (previous) *previous = c.handler == DefaultHandler ? nullptr : c.handler;
    if (previousUser) *previousUser = c.user;
    c.handler = handler ? handler : DefaultHandler;
    // A null handler reinstalls the fallback and drops the user pointer, which the fallback
    // ignores.
    c.user = handler ? user : nullptr;
}

int ShowMessageBox(const char* caption, const char* text, unsigned type) {
    Installed& c = Current();
    MessageBoxHandler handler;
    void* user;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        handler = c.handler;
        user = c.user;
    }
    // Called outside the lock: a handler may take its time or show another message.
    return handler(user, caption, text, type);
}
