#include "schoolstore/RecordText.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "delvocore/TLVData.h"

namespace recordtext {

std::string KeypadText(const TeshDevID_& id) {
    char text[32];
    std::snprintf(text, sizeof text, "%d-%02d%02d%02d-%d", id.type, id.year, id.month, id.day, id.serial);
    return text;
}

std::array<uint8_t, 4> EncodedDecimal::Bytes() const {
    return {static_cast<uint8_t>((digits & 0x0F) | (negative ? 0x80 : 0)), static_cast<uint8_t>(magnitude >> 16),
            static_cast<uint8_t>(magnitude >> 8), static_cast<uint8_t>(magnitude)};
}

EncodedDecimal EncodedDecimal::FromBytes(const uint8_t* b) {
    EncodedDecimal d;
    d.negative = (b[0] & 0x80) != 0;
    d.digits = b[0] & 0x0F;
    d.magnitude = (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    return d;
}

std::string EncodedDecimal::Text() const {
    std::string m = std::to_string(magnitude);
    if (digits > 0) {
        if (m.size() <= digits) m.insert(0, digits + 1 - m.size(), '0');
        m.insert(m.size() - digits, 1, '.');
    }
    return (negative && magnitude != 0 ? "-" : "") + m;
}

double EncodedDecimal::Value() const {
    const double v = magnitude / std::pow(10.0, digits);
    return negative ? -v : v;
}

namespace {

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
    {TLV_TYPE_NORESULT, "no-result", 8},
    {TLV_TYPE_DEVSTATUS, "status", 11},
    {TLV_TYPE_REMOTECTRL, "remote", 8},
    {TLV_TYPE_TIMER, "timer", 8},
    {TLV_TYPE_VOTE, "vote", 7},
    {TLV_TYPE_MSELECT, "multi", 8},
    {TLV_TYPE_PF, "score", 10},
    {TLV_TYPE_QIANGDA, "race", 8},
    {TLV_TYPE_KSXUANJU, "exam-election", 9},
    {TLV_TYPE_KSXUANZE, "exam-choice", 10},
    {TLV_TYPE_KSPF, "exam-score", 12},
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
        case TLV_TYPE_NORESULT:
            d.question = Host16(v + 6);
            d.text = "question " + std::to_string(d.question) + ": no result";
            d.json = "{\"question\":" + std::to_string(d.question) + ",\"result\":null}";
            break;
        case TLV_TYPE_DEVSTATUS: {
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
        case TLV_TYPE_REMOTECTRL:
            d.text = "remote key " + std::to_string(v[7]) + " (request " + std::to_string(v[6]) + ")";
            d.json = "{\"request\":" + std::to_string(v[6]) + ",\"key\":" + std::to_string(v[7]) + "}";
            break;
        case TLV_TYPE_TIMER:
            d.text = "timer " + std::to_string(Host16(v + 6));
            d.json = "{\"timer\":" + std::to_string(Host16(v + 6)) + "}";
            break;
        case TLV_TYPE_VOTE:
            d.key = v[6];
            d.text = KeyText(d.key, letters);
            d.json = "{\"key\":" + KeyJson(d.key) + "}";
            break;
        case TLV_TYPE_MSELECT:
            d.mask = Mask(v + 6);
            d.text = "options " + MaskText(d.mask, letters);
            d.json = "{\"options\":" + MaskJson(d.mask) + "}";
            break;
        case TLV_TYPE_PF:
            d.score = EncodedDecimal::FromBytes(v + 6);
            d.text = "score " + d.score.Text();
            d.json = "{\"score\":" + d.score.Text() + "}";
            break;
        case TLV_TYPE_QIANGDA:
            d.raceTime = Host16(v + 6);
            d.text = "time " + std::to_string(d.raceTime);
            d.json = "{\"time\":" + std::to_string(d.raceTime) + "}";
            break;
        case TLV_TYPE_KSXUANJU:
            d.key = v[6];
            d.question = Host16(v + 7);
            d.text = "question " + std::to_string(d.question) + ": " + KeyText(d.key, letters);
            d.json = "{\"question\":" + std::to_string(d.question) + ",\"key\":" + KeyJson(d.key) + "}";
            break;
        case TLV_TYPE_KSXUANZE:
            d.mask = Mask(v + 6);
            d.question = Host16(v + 8);
            d.text = "question " + std::to_string(d.question) + ": options " + MaskText(d.mask, letters);
            d.json = "{\"question\":" + std::to_string(d.question) + ",\"options\":" + MaskJson(d.mask) + "}";
            break;
        case TLV_TYPE_KSPF:
            d.score = EncodedDecimal::FromBytes(v + 6);
            d.question = Host16(v + 10);
            d.text = "question " + std::to_string(d.question) + ": score " + d.score.Text();
            d.json = "{\"question\":" + std::to_string(d.question) + ",\"score\":" + d.score.Text() + "}";
            break;
    }
    return d;
}

bool HasQuestion(uint8_t type) {
    return type == TLV_TYPE_NORESULT || type == TLV_TYPE_KSXUANJU || type == TLV_TYPE_KSXUANZE || type == TLV_TYPE_KSPF;
}

}  // namespace recordtext
