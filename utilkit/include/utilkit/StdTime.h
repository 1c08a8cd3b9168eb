#pragma once

// UTC date and time conversions on a tm-like record, self-contained (no
// time zone, no C library time functions).
//
// Seconds count from 1970-01-01 00:00:00 UTC. The range of these functions is
// the years 1970 to 2039: 0 to 2208988799 (2039-12-31 23:59:59) seconds;
// within it every fourth year, 1972 first, is a leap year. Date/time texts
// are narrower: the years 1970 to 2037 (see STDVerifyDatetime).
//
// Results: 0 on success, -1 on failure, unless a function says otherwise.

#include <cstddef>
#include <cstdint>

#include "utilkit/UtilkitExport.h"

// A broken-down UTC time. The name is the one host applications know.
struct _STD_TM_ {
    int32_t tm_sec;   // 0-59
    int32_t tm_min;   // 0-59
    int32_t tm_hour;  // 0-23
    int32_t tm_mday;  // 1-31
    int32_t tm_mon;   // 0-11
    int32_t tm_year;  // years since 1900
    int32_t tm_wday;  // 0 = Sunday
    int32_t tm_yday;  // 0-365
};
static_assert(sizeof(_STD_TM_) == 32);

// The last second that the conversions accept: 2039-12-31 23:59:59 UTC.
inline constexpr int64_t kStdTimeMax = 2208988799;

// Fills the record from seconds. Negative seconds, seconds past kStdTimeMax
// or a null `seconds` set every field to -1 and give -1; a null record gives
// -1 and writes nothing.
UTILKIT_API int STDGMTime(_STD_TM_* record, const int64_t* seconds);

// The seconds of a record (tm_wday and tm_yday are not read). A month outside
// 0-11 is folded into the year; the year (after folding) must be 69-139;
// other fields may lie outside their ranges and are carried (a tm_mday of 0
// is the last day of the month before). A negative result, one past
// kStdTimeMax or an arithmetic overflow give -1 and leave the record as it
// was; on success the record is normalised (filled again by STDGMTime).
UTILKIT_API int64_t STDMKGMTime(_STD_TM_* record);

// 0 when `text` is a date/time text, else -1: exactly "YYYY-MM-DD hh:mm:ss"
// (19 characters, then the NUL), year 1970-2037, month 01-12, day 01-31 (not
// checked against the month's length: "2020-02-30 10:00:00" passes), hour
// 00-23, minutes and seconds 00-59. The text is never read past its NUL.
UTILKIT_API int STDVerifyDatetime(const char* text);

// Verifies the text, then fills seconds to year (month - 1, year - 1900);
// tm_wday and tm_yday are set to 0. -1 (record untouched) for a text that
// does not verify or a null record.
UTILKIT_API int STDStrToTime(const char* text, _STD_TM_* record);

// Writes the record as a date/time text (year + 1900, month + 1) into
// `text`, which must hold at least 20 bytes, and verifies it. -1 when the
// text does not verify (fields out of range, a year outside 1970-2037), the
// buffer is too small or an argument is null; `text` then holds "" when it
// has room for it.
UTILKIT_API int STDTimeToStr(const _STD_TM_* record, char* text, size_t size);
template <size_t N>
int STDTimeToStr(const _STD_TM_* record, char (&text)[N]) {
    return STDTimeToStr(record, text, N);
}

// The day of the week (0 = Sunday ... 6 = Saturday) of a Gregorian date, by
// Zeller's congruence with January and February counted as months 13 and 14
// of the year before. The day is not checked against the month's length
// (the 30th of February is the 1st of March). -1 for a year below 1, a month
// outside 1-12 or a day outside 1-31.
UTILKIT_API int STDWeekday(int year, int month, int day);

// *diff = seconds(a) - seconds(b), both date/time texts. -1 (diff untouched)
// when either text does not verify or diff is null.
UTILKIT_API int STDTimeDiff(const char* a, const char* b, int64_t* diff);
