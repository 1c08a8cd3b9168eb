#include "utilkit/StdTime.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int64_t kDay = 86400;
constexpr int64_t kCommonYear = 365 * kDay;  // 31536000
constexpr int64_t kLeapYear = 366 * kDay;    // 31622400
// 1970, 1971, 1972 (leap), 1973: the cycle repeats without exception up to
// 2099, far past kStdTimeMax.
constexpr int64_t kFourYears = 3 * kCommonYear + kLeapYear;  // 126230400

// Days before each month, common and leap years.
constexpr int kDaysBefore[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

constexpr int kTextLength = 19;

void FillInvalid(_STD_TM_* record) {
    record->tm_sec = record->tm_min = record->tm_hour = record->tm_mday = -1;
    record->tm_mon = record->tm_year = record->tm_wday = record->tm_yday = -1;
}

bool Digit(char c) { return c >= '0' && c <= '9'; }

// The two-digit number at text[at], both characters already checked.
int Two(const char* text, int at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); }

}  // namespace

int STDGMTime(_STD_TM_* record, const int64_t* seconds) {
    if (!record) return -1;
    if (!seconds || *seconds < 0 || *seconds > kStdTimeMax) {
        FillInvalid(record);
        return -1;
    }
    int64_t rest = *seconds;
    int year = 70 + static_cast<int>(rest / kFourYears) * 4;
    rest %= kFourYears;
    bool leap = false;
    if (rest >= kCommonYear) {  // past the first year of the cycle
        rest -= kCommonYear;
        ++year;
        if (rest >= kCommonYear) {
            rest -= kCommonYear;
            ++year;
            if (rest >= kLeapYear) {
                rest -= kLeapYear;
                ++year;
            } else {
                leap = true;
            }
        }
    }
    const int yday = static_cast<int>(rest / kDay);
    rest %= kDay;
    int month = 0;
    while (kDaysBefore[leap][month + 1] <= yday) ++month;

    record->tm_year = year;
    record->tm_yday = yday;
    record->tm_mon = month;
    record->tm_mday = yday - kDaysBefore[leap][month] + 1;
    record->tm_hour = static_cast<int>(rest / 3600);
    record->tm_min = static_cast<int>(rest % 3600 / 60);
    record->tm_sec = static_cast<int>(rest % 60);
    record->tm_wday = static_cast<int>((*seconds / kDay + 4) % 7);  // 1970-01-01 was a Thursday
    return 0;
}

int64_t STDMKGMTime(_STD_TM_* record) {
    if (!record) return -1;
    int64_t year = record->tm_year;
    int64_t month = record->tm_mon;
    if (month < 0 || month > 11) {
        year += month / 12;
        month %= 12;
        if (month < 0) {
            month += 12;
            --year;
        }
    }
    if (year < 69 || year > 139) return -1;

    // Days from 1970-01-01 to the first of the year; every fourth year from
    // 1972 is a leap year in this range (1969 is not).
    int64_t days = (year - 70) * 365 + ((year - 1) / 4 - 17);
    days += kDaysBefore[year % 4 == 0][month];

    int64_t total = 0;
    int64_t part = 0;
    if (__builtin_add_overflow(days, static_cast<int64_t>(record->tm_mday) - 1, &days) ||
        __builtin_mul_overflow(days, kDay, &total) ||
        __builtin_mul_overflow(static_cast<int64_t>(record->tm_hour), int64_t{3600}, &part) ||
        __builtin_add_overflow(total, part, &total) ||
        __builtin_mul_overflow(static_cast<int64_t>(record->tm_min), int64_t{60}, &part) ||
        __builtin_add_overflow(total, part, &total) ||
        __builtin_add_overflow(total, static_cast<int64_t>(record->tm_sec), &total)) {
        return -1;
    }
    if (total < 0 || total > kStdTimeMax) return -1;
    STDGMTime(record, &total);
    return total;
}

int STDVerifyDatetime(const char* text) {
    if (!text) return -1;
    // Character by character, so that a shorter text ends the check at its
    // NUL before anything past it is read.
    constexpr char kForm[] = "9999-99-99 99:99:99";
    for (int i = 0; i < kTextLength; ++i) {
        if (kForm[i] == '9' ? !Digit(text[i]) : text[i] != kForm[i]) return -1;
    }
    if (text[kTextLength] != '\0') return -1;

    // First digits as well as values, as the form's fields are read.
    if (text[0] != '1' && text[0] != '2') return -1;
    if (text[1] != '0' && text[1] != '1' && text[1] != '9') return -1;
    const int year = Two(text, 0) * 100 + Two(text, 2);
    if (year < 1970 || year > 2037) return -1;
    if (text[5] > '1') return -1;
    const int month = Two(text, 5);
    if (month < 1 || month > 12) return -1;
    if (text[8] > '3') return -1;
    const int day = Two(text, 8);
    if (day < 1 || day > 31) return -1;
    if (text[11] > '2' || Two(text, 11) > 23) return -1;
    if (text[14] > '5' || text[17] > '5') return -1;
    return 0;
}

int STDStrToTime(const char* text, _STD_TM_* record) {
    if (!record || STDVerifyDatetime(text) != 0) return -1;
    record->tm_year = Two(text, 0) * 100 + Two(text, 2) - 1900;
    record->tm_mon = Two(text, 5) - 1;
    record->tm_mday = Two(text, 8);
    record->tm_hour = Two(text, 11);
    record->tm_min = Two(text, 14);
    record->tm_sec = Two(text, 17);
    record->tm_wday = 0;
    record->tm_yday = 0;
    return 0;
}

int STDTimeToStr(const _STD_TM_* record, char* text, size_t size) {
    if (!text || size == 0) return -1;
    text[0] = '\0';
    if (!record || size < kTextLength + 1) return -1;
    // Wide enough for any eight fields, so that a wrong record makes a long
    // text that fails the check instead of a cut one that might pass.
    char out[96];
    std::snprintf(out, sizeof out, "%04lld-%02lld-%02lld %02d:%02d:%02d", record->tm_year + 1900LL,
                  record->tm_mon + 1LL, static_cast<long long>(record->tm_mday), record->tm_hour, record->tm_min,
                  record->tm_sec);
    if (STDVerifyDatetime(out) != 0) return -1;
    std::memcpy(text, out, kTextLength + 1);
    return 0;
}

int STDWeekday(int year, int month, int day) {
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > 31) return -1;
    if (month < 3) {
        month += 12;
        --year;
    }
    const int k = year % 100;  // year of the century
    const int j = year / 100;  // the century
    // Zeller: 0 = Saturday; shifted so that 0 = Sunday.
    const int h = (day + 13 * (month + 1) / 5 + k + k / 4 + j / 4 + 5 * j) % 7;
    return (h + 6) % 7;
}

int STDTimeDiff(const char* a, const char* b, int64_t* diff) {
    if (!diff) return -1;
    _STD_TM_ ta;
    _STD_TM_ tb;
    if (STDStrToTime(a, &ta) != 0 || STDStrToTime(b, &tb) != 0) return -1;
    const int64_t sa = STDMKGMTime(&ta);
    const int64_t sb = STDMKGMTime(&tb);
    if (sa < 0 || sb < 0) return -1;
    *diff = sa - sb;
    return 0;
}
