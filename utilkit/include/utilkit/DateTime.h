#pragma once

// A local date and time (CDateTime) and the date/time formatting and
// conversion functions built on it and on the UTC functions of StdTime.h.
//
// Local time is the C library's: the zone named by TZ, or the system's
// (localtime_r, mktime). Texts are "YYYY-MM-DD hh:mm:ss".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "utilkit/UtilkitExport.h"

// A calendar date and wall-clock time to the second, with no time zone of
// its own (what a clock on the wall shows), years 1 to 9999. A value is
// either valid or invalid; an invalid one comes from fields that name no
// such moment (month 13, 30 February, hour 24, ...) and answers 0 / -1 / ""
// to everything.
class UTILKIT_API CDateTime {
public:
    CDateTime() = default;  // invalid
    // Month 1-12, day 1 to the month's length, hour 0-23, minute and second
    // 0-59; anything else gives an invalid value.
    CDateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

    // The current local time.
    static CDateTime GetCurrentTime();
    // The local time of seconds since 1970-01-01 00:00:00 UTC.
    static CDateTime FromTimeT(int64_t seconds);

    bool IsValid() const { return m_valid; }
    int GetYear() const;
    int GetMonth() const;      // 1-12
    int GetDay() const;        // 1-31
    int GetHour() const;       // 0-23
    int GetMinute() const;     // 0-59
    int GetSecond() const;     // 0-59
    int GetDayOfWeek() const;  // 0 = Sunday

    // Seconds since 1970-01-01 00:00:00 UTC of this local time (mktime: in a
    // time that a daylight-saving change skips or repeats, the C library
    // chooses); -1 when invalid.
    int64_t ToTimeT() const;
    // The same wall-clock time `days` calendar days later (earlier when
    // negative); invalid when that leaves the years 1 to 9999.
    CDateTime AddDays(int days) const;
    // This date at the given time of day.
    CDateTime AtTime(int hour, int minute, int second) const;
    // strftime of the fields; "" when invalid.
    std::string Format(const char* format) const;

    bool operator==(const CDateTime& other) const = default;

private:
    std::chrono::local_seconds m_time{};
    bool m_valid = false;
};

// The current local time.
UTILKIT_API CDateTime GetSysTime();
// The current local time as "%Y-%m-%d %H:%M:%S".
UTILKIT_API void GetSysCurrentTime(std::string& text);

// A local time as "%Y-%m-%d %H:%M:%S": 1, or 0 for an invalid time (text
// "").
UTILKIT_API int FormatTime(const CDateTime& time, std::string& text);
// The same into a buffer of at least 20 bytes; 0 (and "" when it has room)
// for an invalid time or a smaller buffer.
UTILKIT_API int FormatTime(const CDateTime& time, char* text, size_t size);
// Seconds since 1970 as the UTC date/time text (STDGMTime, then
// STDTimeToStr): 1, or 0 for seconds outside 1970-01-01 00:00:00 to
// 2037-12-31 23:59:59 (text "").
UTILKIT_API int FormatTime(int64_t seconds, std::string& text);
UTILKIT_API int FormatTime(int64_t seconds, char* text, size_t size);

// The seconds of a date/time text read as UTC (STDStrToTime, STDMKGMTime)
// minus `offset`: with the zone's offset east of UTC (28800 for UTC+8) a
// local text gives its true seconds since 1970. -1 for a text that does not
// verify or a difference that does not fit.
UTILKIT_API int64_t ConvertTime(const char* text, int64_t offset);
// The same on the local time's text; -1 for an invalid time or one outside
// the years 1970-2037.
UTILKIT_API int64_t ConvertTime(const CDateTime& time, int64_t offset);

// start = the date `days` calendar days before the time's date (after it for
// negative days) at 00:00:00; end = the time's date at 23:59:59. 1, or 0
// (nothing written) for an invalid time or a start outside the years 1-9999.
UTILKIT_API int GetBeforeDataTimeRang(const CDateTime& time, int days, CDateTime& start, CDateTime& end);

// Moves the computer's clock back by `seconds` (forward when negative): the
// clock is set to now - seconds, to the nanosecond. 0 does nothing and gives
// 1. Otherwise 1 when the clock was set, 0 when it was not, with errno from
// the clock call (EPERM without the right to set the clock, CAP_SYS_TIME) or
// EOVERFLOW when now - seconds is before 1970 or does not fit.
UTILKIT_API int SetDiffLocalTime(int64_t seconds);

// The clock call SetDiffLocalTime makes, clock_settime by default. A test
// replaces it to see what would be set without touching the clock; null
// restores clock_settime. Returns the function it replaces.
using ClockSetFunction = int (*)(clockid_t clock, const struct timespec* value);
UTILKIT_API ClockSetFunction SetClockSetFunction(ClockSetFunction function);
