// Checks the UTC date/time functions against a second implementation of
// their rules written here from the calendar (days from a civil date, no
// four-year cycles) and against the C library's timegm and gmtime_r.
//
// Input: the bytes are read three ways at once: as a date/time text (up to
// the first NUL), as 8 bytes of seconds, and as the eight 32-bit fields of a
// record.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "utilkit/DateTime.h"
#include "utilkit/StdTime.h"

#define FUZZ_CHECK(cond)                                                                                 \
    do {                                                                                                 \
        if (!(cond)) {                                                                                   \
            std::fprintf(stderr, "fuzz_stdtime: check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            __builtin_trap();                                                                            \
        }                                                                                                \
    } while (0)

namespace {

// Days from 1970-01-01 to a proleptic Gregorian date; month 1-12, any day.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The rules of a date/time text, read as numbers: "YYYY-MM-DD hh:mm:ss",
// 1970-2037, month 1-12, day 1-31, hour 0-23, minutes and seconds 0-59.
struct Text {
    bool valid = false;
    int year, month, day, hour, minute, second;
};

Text ReadText(const std::string& s) {
    Text t;
    if (s.size() != 19) return t;
    for (size_t i = 0; i < 19; ++i) {
        const bool digit = s[i] >= '0' && s[i] <= '9';
        const char separator = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : 0;
        if (separator ? s[i] != separator : !digit) return t;
    }
    t.year = std::stoi(s.substr(0, 4));
    t.month = std::stoi(s.substr(5, 2));
    t.day = std::stoi(s.substr(8, 2));
    t.hour = std::stoi(s.substr(11, 2));
    t.minute = std::stoi(s.substr(14, 2));
    t.second = std::stoi(s.substr(17, 2));
    t.valid = t.year >= 1970 && t.year <= 2037 && t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31 &&
              t.hour <= 23 && t.minute <= 59 && t.second <= 59;
    return t;
}

void CheckAgainstGmtime(const _STD_TM_& r, int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm g;
    FUZZ_CHECK(gmtime_r(&t, &g) != nullptr);
    FUZZ_CHECK(r.tm_sec == g.tm_sec && r.tm_min == g.tm_min && r.tm_hour == g.tm_hour);
    FUZZ_CHECK(r.tm_mday == g.tm_mday && r.tm_mon == g.tm_mon && r.tm_year == g.tm_year);
    FUZZ_CHECK(r.tm_wday == g.tm_wday && r.tm_yday == g.tm_yday);
}

void CheckText(const std::string& s) {
    const Text t = ReadText(s);
    FUZZ_CHECK((STDVerifyDatetime(s.c_str()) == 0) == t.valid);
    _STD_TM_ r;
    std::memset(&r, 0x5A, sizeof r);
    FUZZ_CHECK((STDStrToTime(s.c_str(), &r) == 0) == t.valid);
    if (!t.valid) return;
    FUZZ_CHECK(r.tm_year == t.year - 1900 && r.tm_mon == t.month - 1 && r.tm_mday == t.day);
    FUZZ_CHECK(r.tm_hour == t.hour && r.tm_min == t.minute && r.tm_sec == t.second);

    const int64_t expected = DaysFromCivil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
    struct tm g {};
    g.tm_year = t.year - 1900;
    g.tm_mon = t.month - 1;
    g.tm_mday = t.day;
    g.tm_hour = t.hour;
    g.tm_min = t.minute;
    g.tm_sec = t.second;
    FUZZ_CHECK(static_cast<int64_t>(timegm(&g)) == expected);
    FUZZ_CHECK(STDMKGMTime(&r) == expected);
    CheckAgainstGmtime(r, expected);

    int64_t diff = 0;
    FUZZ_CHECK(STDTimeDiff(s.c_str(), "1970-01-01 00:00:00", &diff) == 0 && diff == expected);
    FUZZ_CHECK(ConvertTime(s.c_str(), 3600) == expected - 3600);
    // The normalised record's text is the same moment (30 February becomes
    // 1 March); it never leaves 2037, as December has 31 days.
    char back[20];
    FUZZ_CHECK(STDTimeToStr(&r, back) == 0);
    FUZZ_CHECK(ReadText(back).valid);
    int64_t same = -1;
    FUZZ_CHECK(STDTimeDiff(back, s.c_str(), &same) == 0 && same == 0);
    FUZZ_CHECK(STDWeekday(t.year, t.month, t.day) ==
               static_cast<int>(((DaysFromCivil(t.year, t.month, t.day) + 4) % 7 + 7) % 7));
}

void CheckSeconds(int64_t seconds) {
    _STD_TM_ r;
    const bool inRange = seconds >= 0 && seconds <= kStdTimeMax;
    FUZZ_CHECK((STDGMTime(&r, &seconds) == 0) == inRange);
    if (!inRange) {
        FUZZ_CHECK(r.tm_sec == -1 && r.tm_year == -1 && r.tm_yday == -1);
        return;
    }
    CheckAgainstGmtime(r, seconds);
    _STD_TM_ copy = r;
    FUZZ_CHECK(STDMKGMTime(&copy) == seconds);
    FUZZ_CHECK(std::memcmp(&copy, &r, sizeof r) == 0);
    std::string text;
    const bool hasText = seconds <= 2145916799;  // 2037-12-31 23:59:59
    FUZZ_CHECK(FormatTime(seconds, text) == (hasText ? 1 : 0));
    if (hasText) FUZZ_CHECK(ReadText(text).valid && ConvertTime(text.c_str(), 0) == seconds);
}

void CheckRecord(const _STD_TM_& input) {
    // Month folded into the year, then the year checked, then every field
    // carried: all in 128 bits, so that nothing here can overflow.
    __int128 year = input.tm_year;
    __int128 month = input.tm_mon;
    year += month / 12;
    month %= 12;
    if (month < 0) {
        month += 12;
        year -= 1;
    }
    __int128 expected = -1;
    if (year >= 69 && year <= 139) {
        const __int128 days = DaysFromCivil(static_cast<int64_t>(year) + 1900, static_cast<int64_t>(month) + 1, 1) +
                              static_cast<__int128>(input.tm_mday) - 1;
        expected = days * 86400 + static_cast<__int128>(input.tm_hour) * 3600 +
                   static_cast<__int128>(input.tm_min) * 60 + input.tm_sec;
        if (expected < 0 || expected > kStdTimeMax) expected = -1;
    }
    _STD_TM_ r = input;
    const int64_t got = STDMKGMTime(&r);
    FUZZ_CHECK(got == static_cast<int64_t>(expected));
    if (got < 0) {
        FUZZ_CHECK(std::memcmp(&r, &input, sizeof r) == 0);
    } else {
        CheckAgainstGmtime(r, got);
    }
    char text[20];
    const int toStr = STDTimeToStr(&input, text);
    FUZZ_CHECK(toStr == 0 || text[0] == '\0');
    if (toStr == 0) FUZZ_CHECK(ReadText(text).valid);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CheckText(std::string(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size)));
    if (size >= 8) {
        int64_t seconds;
        std::memcpy(&seconds, data, sizeof seconds);
        CheckSeconds(seconds);
        // Seconds folded into the range, so that most inputs reach it.
        CheckSeconds(static_cast<int64_t>(static_cast<uint64_t>(seconds) % (kStdTimeMax + 2)));
    }
    if (size >= sizeof(_STD_TM_)) {
        _STD_TM_ r;
        std::memcpy(&r, data, sizeof r);
        CheckRecord(r);
    }
    return 0;
}
