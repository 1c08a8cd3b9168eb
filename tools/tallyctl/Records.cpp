#include "Records.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tallyctl {

std::string KeypadText(const TeshDevID_& id) {
    char text[32];
    std::snprintf(text, sizeof text, "%d-%02d%02d%02d-%d", id.type, id.year, id.month, id.day, id.serial);
    return text;
}

namespace {

// Parses "TT-YYMMDD-S" with every field in `base` (10 or 16).
bool ParseIdFields(const std::string& t, int base, TeshDevID_& id, std::string& why) {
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
    if (year > 99) return why = "\"" + t + "\": the year has two digits", false;
    if (type != kTeshDevType) return why = "a keypad identifier has type 88 (0x58)", false;
    char dateText[48];
    std::snprintf(dateText, sizeof dateText, "%04d%02d%02d", static_cast<int>(2000 + year), static_cast<int>(month),
                  static_cast<int>(day));
    switch (TeshDevID_checkout(static_cast<int>(type), dateText, static_cast<int>(serial), &id)) {
        case DEVID_CHECKOUT_OK: return true;
        case DEVID_CHECKOUT_BAD_DATE: return why = "\"" + t + "\": no such production date", false;
        case DEVID_CHECKOUT_BAD_SERIAL: return why = "\"" + t + "\": the serial is 0-65535", false;
        default: return why = "\"" + t + "\": bad type", false;
    }
}

std::string Hex(const uint8_t* p, size_t n) {
    std::string s;
    char t[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(t, sizeof t, i ? " %02X" : "%02X", p[i]);
        s += t;
    }
    return s;
}

uint16_t Host16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The option mask travels least significant byte first and is not converted.
uint16_t Mask(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

std::string KeyText(int key, bool letters) {
    if (key == 255) return "no key";
    std::string s = "key " + std::to_string(key);
    if (letters && !KeyLetter(key).empty()) s += " (" + KeyLetter(key) + ")";
    return s;
}

std::string KeyJson(int key) { return key == 255 ? "null" : std::to_string(key); }

std::string MaskJson(uint16_t mask) {
    std::string s = "[";
    for (int i = 0; i < 16; ++i)
        if (mask & (1u << i)) s += (s.size() > 1 ? "," : "") + std::to_string(i + 1);
    return s + "]";
}

struct TypeInfo {
    uint8_t type;
    const char* name;
    size_t length;  // value bytes its layout needs
};

const TypeInfo kTypes[] = {
    {kRecNoResult, "no-result", 8},
    {kRecStatus, "status", 11},
    {kRecRemote, "remote", 8},
    {kRecTimer, "timer", 8},
    {kRecVote, "vote", 7},
    {kRecMultiSelect, "multi", 8},
    {kRecScore, "score", 10},
    {kRecRace, "race", 8},
    {kRecExamElection, "exam-election", 9},
    {kRecExamChoice, "exam-choice", 10},
    {kRecExamScore, "exam-score", 12},
};

}  // namespace

std::string KeyLetter(int key) {
    if (key < 1 || key > 16) return "";
    return std::string(1, static_cast<char>('A' + key - 1));
}

std::string MaskText(uint16_t mask, bool letters) {
    std::string s;
    for (int i = 0; i < 16; ++i) {
        if (!(mask & (1u << i))) continue;
        if (!s.empty()) s += ",";
        s += letters ? KeyLetter(i + 1) : std::to_string(i + 1);
    }
    return s.empty() ? "none" : s;
}

std::string JsonString(const std::string& text) {
    std::string s = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            s += '\\';
            s += static_cast<char>(c);
        } else if (c < 0x20) {
            char t[8];
            std::snprintf(t, sizeof t, "\\u%04X", c);
            s += t;
        } else {
            s += static_cast<char>(c);
        }
    }
    return s + "\"";
}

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

DecodedRecord DecodeRecord(uint8_t type, const uint8_t* v, size_t length, bool letters) {
    DecodedRecord d;
    d.type = type;
    const TypeInfo* info = nullptr;
    for (const TypeInfo& t : kTypes)
        if (t.type == type) info = &t;
    if (info == nullptr) {
        char name[16];
        std::snprintf(name, sizeof name, "type-0x%02X", type);
        d.typeName = name;
        if (length >= sizeof(TeshDevID_)) std::memcpy(&d.keypad, v, sizeof d.keypad);
        d.text = "bytes " + Hex(v, length);
        d.json = "{\"bytes\":" + JsonString(Hex(v, length)) + "}";
        d.complete = true;
        return d;
    }
    d.typeName = info->name;
    if (length < info->length) {
        if (length >= sizeof(TeshDevID_)) std::memcpy(&d.keypad, v, sizeof d.keypad);
        d.text = "short record (" + std::to_string(length) + " of " + std::to_string(info->length) +
                 " bytes): " + Hex(v, length);
        d.json = "{\"short\":" + JsonString(Hex(v, length)) + "}";
        return d;
    }
    d.complete = true;
    std::memcpy(&d.keypad, v, sizeof d.keypad);
    switch (type) {
        case kRecNoResult:
            d.question = Host16(v + 6);
            d.text = "question " + std::to_string(d.question) + ": no result";
            d.json = "{\"question\":" + std::to_string(d.question) + ",\"result\":null}";
            break;
        case kRecStatus: {
            static const char* const kInput[] = {"no input", "input not submitted", "submitted"};
            const int input = v[6];
            const std::string inputText = input <= 2 ? kInput[input] : "input state " + std::to_string(input);
            char volts[16];
            std::snprintf(volts, sizeof volts, "%.2f", (v[7] & 0x7F) * 0.04);
            const bool charging = (v[7] & 0x80) != 0;
            const unsigned answer = Host16(v + 9);
            d.text = inputText + ", battery " + volts + " V" + (charging ? " charging" : "") + ", signal " +
                     std::to_string(v[8]) + ", answer " + std::to_string(answer);
            d.json = "{\"input\":" + std::to_string(input) + ",\"battery_volts\":" + volts +
                     ",\"charging\":" + (charging ? "true" : "false") + ",\"signal\":" + std::to_string(v[8]) +
                     ",\"answer\":" + std::to_string(answer) + "}";
            break;
        }
        case kRecRemote:
            d.text = "remote key " + std::to_string(v[7]) + " (request " + std::to_string(v[6]) + ")";
            d.json = "{\"request\":" + std::to_string(v[6]) + ",\"key\":" + std::to_string(v[7]) + "}";
            break;
        case kRecTimer:
            d.text = "timer " + std::to_string(Host16(v + 6));
            d.json = "{\"timer\":" + std::to_string(Host16(v + 6)) + "}";
            break;
        case kRecVote:
            d.key = v[6];
            d.text = KeyText(d.key, letters);
            d.json = "{\"key\":" + KeyJson(d.key) + "}";
            break;
        case kRecMultiSelect:
            d.mask = Mask(v + 6);
            d.text = "options " + MaskText(d.mask, letters);
            d.json = "{\"options\":" + MaskJson(d.mask) + "}";
            break;
        case kRecScore:
            d.score = EncodedDecimal::FromBytes(v + 6);
            d.text = "score " + d.score.Text();
            d.json = "{\"score\":" + d.score.Text() + "}";
            break;
        case kRecRace:
            d.raceTime = Host16(v + 6);
            d.text = "time " + std::to_string(d.raceTime);
            d.json = "{\"time\":" + std::to_string(d.raceTime) + "}";
            break;
        case kRecExamElection:
            d.key = v[6];
            d.question = Host16(v + 7);
            d.text = "question " + std::to_string(d.question) + ": " + KeyText(d.key, letters);
            d.json = "{\"question\":" + std::to_string(d.question) + ",\"key\":" + KeyJson(d.key) + "}";
            break;
        case kRecExamChoice:
            d.mask = Mask(v + 6);
            d.question = Host16(v + 8);
            d.text = "question " + std::to_string(d.question) + ": options " + MaskText(d.mask, letters);
            d.json = "{\"question\":" + std::to_string(d.question) + ",\"options\":" + MaskJson(d.mask) + "}";
            break;
        case kRecExamScore:
            d.score = EncodedDecimal::FromBytes(v + 6);
            d.question = Host16(v + 10);
            d.text = "question " + std::to_string(d.question) + ": score " + d.score.Text();
            d.json = "{\"question\":" + std::to_string(d.question) + ",\"score\":" + d.score.Text() + "}";
            break;
    }
    return d;
}

}  // namespace tallyctl
