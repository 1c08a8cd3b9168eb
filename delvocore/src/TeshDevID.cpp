/*
 * Builds, checks and prints the compact device identity TeshDevID_, made of a type byte, a
 * two-digit year, month, day and a 16-bit serial. TeshDevID_checkout fills an identity from a
 * type, a "YYYYMMDD" text and a serial, checking them in that order and stopping at the first bad
 * one. The formatters then write the five fields as hex or decimal text, and the byte-swap helpers
 * turn the serial between byte orders.
 */
#include "delvocore/TeshDevID.h"

#include <cstdio>
#include <cstring>

namespace {

// Exchanges the two bytes, so 0x1234 becomes 0x3412; doing it twice gives back the input, which is
// why BigDevSn and LitterDevSn can share it.
uint16_t Swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // m must be 1 to 12 to index kDays, which ParseProductionDate checks before calling; February
    // gives 29 in 2024 but 28 in 1900 (divisible by 100, not by 400).
    return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

// Reads `n` ASCII digits. Deliberately not isdigit(): the result must not
// depend on the process locale.
bool ReadDigits(const char* s, int n, int& value) {
    value = 0;
    for (int i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

// "YYYYMMDD" naming a day of the Gregorian calendar, years 1 to 9999.
bool ParseProductionDate(const char* text, int& year, int& month, int& day) {
    if (std::strlen(text) != 8) return false;
    if (!ReadDigits(text, 4, year) || !ReadDigits(text + 4, 2, month) || !ReadDigits(text + 6, 2, day)) return false;
    if (year < 1 || month < 1 || month > 12 || day < 1) return false;
    // For example "20230229" passes every digit and range check, but 2023 is not a leap year, so
    // day 29 > 28 and the text is refused.
    return day <= DaysInMonth(year, month);
}

}  // namespace

CTeshDevIDEx::CTeshDevIDEx() : m_DevID{kTeshDevType, 0, 0, 0, 0} {}

void SetDevidFF(TeshDevID_* id) { std::memset(id, 0xFF, sizeof(*id)); }

void BigDevSn(TeshDevID_* id) { id->serial = Swap16(id->serial); }

void LitterDevSn(TeshDevID_* id) { id->serial = Swap16(id->serial); }

unsigned short LitterDevSn(unsigned short value) { return Swap16(value); }

int TeshDevID_checkout(int type, const char* date, int serial, TeshDevID_* out) {
    // On any failure, out keeps the fields already written: a bad date leaves the type set, and a
    // bad serial leaves type and date set.
    if ((type != kTeshDevType && type != kTeshDevTypeBroadcast) || out == nullptr) return DEVID_CHECKOUT_BAD_TYPE;
    out->type = static_cast<uint8_t>(type);

    int year = 0, month = 0, day = 0;
    if (date == nullptr || !ParseProductionDate(date, year, month, day)) return DEVID_CHECKOUT_BAD_DATE;
    // Only the last two digits are kept, so 2024 and 1924 both store 24.
    out->year = static_cast<uint8_t>(year % 100);
    out->month = static_cast<uint8_t>(month);
    out->day = static_cast<uint8_t>(day);

    // A negative serial would otherwise wrap to a valid-looking one.
    if (serial < 0 || serial > 0xFFFF) return DEVID_CHECKOUT_BAD_SERIAL;
    out->serial = static_cast<uint16_t>(serial);
    return DEVID_CHECKOUT_OK;
}

void TeshDevID_formatstr(const TeshDevID_* id, std::string& out) {
    char text[64];
    // %02X pads the serial to at least two hex digits and allows up to four (0x1234 prints as
    // 1234); 64 bytes holds the longest result.
    std::snprintf(text, sizeof text, "DevID:[HEX]%02X-%02X%02X%02X-%02X\r\n", id->type, id->year, id->month, id->day,
                  id->serial);
    out += text;
}

void TeshDevID_formatstr(const TeshDevID_* id, char* buffer, int size) {
    // snprintf cuts the text to size-1 bytes and always ends it with a zero.
    if (buffer == nullptr || size <= 0) return;
    std::snprintf(buffer, static_cast<size_t>(size), "[HEX]%02X-%02X%02X%02X-%02X", id->type, id->year, id->month,
                  id->day, id->serial);
}

void TeshDevID_formatstr_DEC(const TeshDevID_* id, std::string& out) {
    char text[64];
    // Same fields in decimal; the serial can take up to five digits (65535).
    std::snprintf(text, sizeof text, "DevID:[DEC]%02d-%02d%02d%02d-%02d\r\n", id->type, id->year, id->month, id->day,
                  id->serial);
    out += text;
}
