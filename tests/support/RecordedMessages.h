#pragma once

// Message boxes that the libraries show, recorded for the whole test program
// instead of shown: install RecordMessage as the message handler (a null
// caption is recorded as ""), read and clear with TakeShown.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "iportlink/MessageBox.h"

namespace testsupport {

struct Shown {
    std::string caption;
    std::string text;
    unsigned type;
};

inline std::mutex g_shownLock;
inline std::vector<Shown> g_shown;

inline int RecordMessage(void*, const char* caption, const char* text, unsigned type) {
    std::lock_guard<std::mutex> lock(g_shownLock);
    g_shown.push_back({caption ? caption : "", text ? text : "", type});
    return IDOK;
}

inline std::vector<Shown> TakeShown() {
    std::lock_guard<std::mutex> lock(g_shownLock);
    return std::exchange(g_shown, {});
}

}  // namespace testsupport
