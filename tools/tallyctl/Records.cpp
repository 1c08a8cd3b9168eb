/*
 * Turns a keypad identifier that a user typed into a TeshDevID_. ParseKeypadId handles "all" and
 * the [HEX] and [DEC] prefixes. ParseIdFields splits the rest into type, date and serial and
 * leaves the checks of date and serial to TeshDevID_checkout. An empty why after a failure means
 * the text had the wrong shape, and ParseKeypadId then supplies its general message.
 */
#include "Records.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tallyctl {

namespace {

// Parses "TT-YYMMDD-S" with every field in `base` (10 or 16).
bool ParseIdFields(const std::string& t, int base, TeshDevID_& id, std::string& why) {
    // Exactly two dashes are required; a third dash makes the text no identifier.
    const size_t a = t.find('-'), b = a == std::string::npos ? a : t.find('-', a + 1);
    if (b == std::string::npos || t.find('-', b + 1) != std::string::npos) return false;
    auto number = [base](const std::string& s, long& v) {
        if (s.empty()) return false;
        for (char c : s)
            if (!(base == 16 ? std::isxdigit(static_cast<unsigned char>(c))
                             : std::isdigit(static_cast<unsigned char>(c))))
                return false;
        if (s.size() > 8) return false;
        v = std::strtol(s.c_str(), nullptr, base);
        return true;
    };
    const std::string typeText = t.substr(0, a), date = t.substr(a + 1, b - a - 1), serialText = t.substr(b + 1);
    long type = 0, serial = 0, year = 0, month = 0, day = 0;
    if (!number(typeText, type) || !number(serialText, serial) || date.size() != 6 ||
        !number(date.substr(0, 2), year) || !number(date.substr(2, 2), month) || !number(date.substr(4, 2), day))
        return false;
    // Only reachable in hexadecimal, where two digits go up to FF.
    if (year > 99) return why = "\"" + t + "\": the year has two digits", false;
    if (type != kTeshDevType) return why = "a keypad identifier has type 88 (0x58)", false;
    // For example, "201128" in decimal or "140B1C" in hexadecimal gives year 20, month 11 and day
    // 28, and so the text 20201128.
    char dateText[48];
    std::snprintf(dateText, sizeof dateText, "%04d%02d%02d", static_cast<int>(2000 + year), static_cast<int>(month),
                  static_cast<int>(day));
    // Each known checkout code picks a reason; any other code is reported as a bad type.
    switch (TeshDevID_checkout(static_cast<int>(type), dateText, static_cast<int>(serial), &id)) {
        case DEVID_CHECKOUT_OK: return true;
        case DEVID_CHECKOUT_BAD_DATE: return why = "\"" + t + "\": no such production date", false;
        case DEVID_CHECKOUT_BAD_SERIAL: return why = "\"" + t + "\": the serial is 0-65535", false;
        default: return why = "\"" + t + "\": bad type", false;
    }
}

}  // namespace

bool ParseKeypadId(const std::string& text, TeshDevID_& id, bool& all, std::string& why) {
    all = false;
    if (text == "all") {
        SetDevidFF(&id);
        all = true;
        return true;
    }
    int base = 10;
    std::string t = text;
    if (t.rfind("[HEX]", 0) == 0) {
        base = 16;
        t = t.substr(5);
    } else if (t.rfind("[DEC]", 0) == 0) {
        t = t.substr(5);
    }
    why.clear();
    if (ParseIdFields(t, base, id, why)) return true;
    if (why.empty())
        why = "\"" + text + "\" is no keypad identifier (88-201128-3, [DEC]88-201128-03, [HEX]58-140B1C-03 or all)";
    return false;
}

}  // namespace tallyctl
