/*
 * Dates and times in local wall-clock form. CDateTime keeps a validity flag and a
 * seconds-resolution local time built from calendar fields, and its getters read the fields back
 * through chrono calendar types; an invalid object gives -1, "" or another invalid object.
 * Conversions to and from time_t go through the C library's local time (localtime_r, mktime). The
 * free FormatTime and ConvertTime overloads that take or give seconds use the UTC StdTime routines
 * instead, so their texts cover only 1970-2037. SetDiffLocalTime moves the system clock through an
 * optional hook that SetClockSetFunction swaps atomically.
 */
#include "utilkit/DateTime.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "utilkit/StdTime.h"

namespace {

using namespace std::chrono;

// Below this size the FormatTime buffer forms give "" and 0 even when the text itself exists.
constexpr size_t kTextSize = 20;  // 19 characters and the NUL

// Hook for setting the clock; null means clock_settime. It is atomic so that a swap on one thread
// is seen by SetDiffLocalTime on another.
std::atomic<ClockSetFunction> g_setClock{nullptr};

// struct tm counts years from 1900 and months from 0; the constructor wants the calendar year and
// a month of 1-12.
CDateTime FromTm(const struct tm& t) {
    return CDateTime(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

// Writes the value only when it fits whole with its NUL, otherwise "", so a caller never gets a
// cut text. A null or zero-size buffer gets nothing.
void PutText(const std::string& value, char* text, size_t size) {
    if (!text || size == 0) return;
    if (value.size() >= size) {
        text[0] = '\0';
        return;
    }
    std::memcpy(text, value.c_str(), value.size() + 1);
}

}  // namespace

// Ranges are checked first so that a negative month or day is never cast to unsigned and wrapped.
// date.ok() then rejects a day past the month's end, such as 2023-02-29. Every failed check
// returns before m_valid is set.
CDateTime::CDateTime(int year, int month, int day, int hour, int minute, int second) {
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31) return;
    const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                              std::chrono::day(static_cast<unsigned>(day))};
    if (!date.ok() || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) return;
    m_time = local_days(date) + hours(hour) + minutes(minute) + seconds(second);
    m_valid = true;
}

CDateTime CDateTime::GetCurrentTime() {
    const time_t now = time(nullptr);
    struct tm t;
    // A failing localtime_r gives the default object instead of one built from the unset t.
    if (!localtime_r(&now, &t)) return CDateTime();
    return FromTm(t);
}

CDateTime CDateTime::FromTimeT(int64_t seconds) {
    const time_t value = static_cast<time_t>(seconds);
    struct tm t;
    if (!localtime_r(&value, &t)) return CDateTime();
    return FromTm(t);
}

int CDateTime::GetYear() const { return m_valid ? static_cast<int>(year_month_day(floor<days>(m_time)).year()) : -1; }
int CDateTime::GetMonth() const {
    return m_valid ? static_cast<int>(static_cast<unsigned>(year_month_day(floor<days>(m_time)).month())) : -1;
}
int CDateTime::GetDay() const {
    return m_valid ? static_cast<int>(static_cast<unsigned>(year_month_day(floor<days>(m_time)).day())) : -1;
}
// Each time getter splits m_time into its day and the seconds since midnight. For 13:45:30 that is
// 49530 seconds: hours 13, minutes 825 % 60 = 45, seconds 49530 % 60 = 30.
int CDateTime::GetHour() const {
    return m_valid ? static_cast<int>(duration_cast<hours>(m_time - floor<days>(m_time)).count()) : -1;
}
int CDateTime::GetMinute() const {
    return m_valid ? static_cast<int>(duration_cast<minutes>(m_time - floor<days>(m_time)).count() % 60) : -1;
}
int CDateTime::GetSecond() const {
    return m_valid ? static_cast<int>((m_time - floor<days>(m_time)).count() % 60) : -1;
}
// c_encoding counts Sunday as 0, the same as tm_wday.
int CDateTime::GetDayOfWeek() const {
    return m_valid ? static_cast<int>(weekday(floor<days>(m_time)).c_encoding()) : -1;
}

int64_t CDateTime::ToTimeT() const {
    if (!m_valid) return -1;
    struct tm t {};
    t.tm_year = GetYear() - 1900;
    t.tm_mon = GetMonth() - 1;
    t.tm_mday = GetDay();
    t.tm_hour = GetHour();
    t.tm_min = GetMinute();
    t.tm_sec = GetSecond();
    // -1 lets mktime decide whether summer time applies. A failing mktime returns -1, the same
    // result as an invalid object.
    t.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&t));
}

CDateTime CDateTime::AddDays(int count) const {
    if (!m_valid) return CDateTime();
    const local_days day = floor<days>(m_time);
    // Checked before converting: year_month_day has no meaning for days far
    // outside its years.
    constexpr local_days kFirst = local_days(std::chrono::year(1) / January / 1);
    constexpr local_days kLast = local_days(std::chrono::year(9999) / December / 31);
    // Keeps the result inside the constructor's years 1 to 9999, comparing count with the day
    // distances so nothing is added first. Example: from 2024-02-28, count 2 gives 2024-03-01 with
    // the same time of day.
    if (count < (kFirst - day).count() || count > (kLast - day).count()) return CDateTime();
    const year_month_day date(day + days(count));
    const seconds inDay = m_time - day;
    return CDateTime(
        static_cast<int>(date.year()), static_cast<int>(static_cast<unsigned>(date.month())),
        static_cast<int>(static_cast<unsigned>(date.day())), static_cast<int>(duration_cast<hours>(inDay).count()),
        static_cast<int>(duration_cast<minutes>(inDay).count() % 60), static_cast<int>(inDay.count() % 60));
}

CDateTime CDateTime::AtTime(int hour, int minute, int second) const {
    if (!m_valid) return CDateTime();
    return CDateTime(GetYear(), GetMonth(), GetDay(), hour, minute, second);
}

std::string CDateTime::Format(const char* format) const {
    if (!m_valid || !format) return "";
    struct tm t {};
    t.tm_year = GetYear() - 1900;
    t.tm_mon = GetMonth() - 1;
    t.tm_mday = GetDay();
    t.tm_hour = GetHour();
    t.tm_min = GetMinute();
    t.tm_sec = GetSecond();
    t.tm_wday = GetDayOfWeek();
    const year_month_day date(floor<days>(m_time));
    // Days since 1 January: 2024-03-01 gives 31 + 29 = 60.
    t.tm_yday = static_cast<int>((local_days(date) - local_days(date.year() / January / 1)).count());
    t.tm_isdst = -1;
    // strftime gives 0 both for an empty result and for one that does not
    // fit: grow until it fits, a few times at most.
    for (size_t size = 64; size <= 64 * 1024; size *= 4) {
        std::string out(size, '\0');
        const size_t n = strftime(out.data(), size, format, &t);
        // An empty format is the one case where 0 is a real result. Any other 0 quadruples the
        // size (64 up to 64 KiB), then gives "".
        if (n > 0 || *format == '\0') {
            out.resize(n);
            return out;
        }
    }
    return "";
}

CDateTime GetSysTime() { return CDateTime::GetCurrentTime(); }

void GetSysCurrentTime(std::string& text) { FormatTime(GetSysTime(), text); }

int FormatTime(const CDateTime& time, std::string& text) {
    text.clear();
    if (!time.IsValid()) return 0;
    // Not strftime: its %Y does not pad years below 1000 to four digits.
    char out[32];
    std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d", time.GetYear(), time.GetMonth(), time.GetDay(),
                  time.GetHour(), time.GetMinute(), time.GetSecond());
    text = out;
    return 1;
}

int FormatTime(const CDateTime& time, char* text, size_t size) {
    std::string value;
    // A buffer under 20 bytes gets "" and 0 even for a valid time.
    if (!FormatTime(time, value) || size < kTextSize) {
        PutText("", text, size);
        return 0;
    }
    PutText(value, text, size);
    return 1;
}

int FormatTime(int64_t seconds, std::string& text) {
    char out[kTextSize];
    _STD_TM_ record;
    // UTC, not local time: seconds before 1970, and those whose year lies past 2037, fail because
    // STDTimeToStr accepts only 1970-2037.
    if (STDGMTime(&record, &seconds) != 0 || STDTimeToStr(&record, out) != 0) {
        text.clear();
        return 0;
    }
    text = out;
    return 1;
}

int FormatTime(int64_t seconds, char* text, size_t size) {
    std::string value;
    if (!FormatTime(seconds, value) || size < kTextSize) {
        PutText("", text, size);
        return 0;
    }
    PutText(value, text, size);
    return 1;
}

int64_t ConvertTime(const char* text, int64_t offset) {
    _STD_TM_ record;
    if (STDStrToTime(text, &record) != 0) return -1;
    const int64_t seconds = STDMKGMTime(&record);
    int64_t result;
    // Example: "1970-01-02 00:00:00" is 86400 seconds, and an offset of 28800 gives 57600. A
    // failed conversion or an overflowing subtraction gives -1.
    if (seconds < 0 || __builtin_sub_overflow(seconds, offset, &result)) return -1;
    return result;
}

// The object's local fields are read as a UTC text, so its year must lie in 1970-2037 for a
// result.
int64_t ConvertTime(const CDateTime& time, int64_t offset) {
    std::string text;
    if (!FormatTime(time, text)) return -1;
    return ConvertTime(text.c_str(), offset);
}

int GetBeforeDataTimeRang(const CDateTime& time, int days, CDateTime& start, CDateTime& end) {
    if (!time.IsValid()) return 0;
    // Negating INT32_MIN does not fit in int, so that one value is refused first.
    if (days == INT32_MIN) return 0;
    const CDateTime first = time.AddDays(-days);
    if (!first.IsValid()) return 0;
    // Example: time 2024-03-10 15:00:00 with days 2 gives start 2024-03-08 00:00:00 and end
    // 2024-03-10 23:59:59. A negative days puts start after end.
    start = first.AtTime(0, 0, 0);
    end = time.AtTime(23, 59, 59);
    return 1;
}

int SetDiffLocalTime(int64_t seconds) {
    // Zero leaves the clock alone and reports success.
    if (seconds == 0) return 1;
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return 0;
    int64_t target;
    // The clock becomes now minus seconds, keeping the nanoseconds: now 1000000 and seconds 3600
    // give 996400. A target before 1970, or an overflow, gives 0 with EOVERFLOW.
    if (__builtin_sub_overflow(static_cast<int64_t>(now.tv_sec), seconds, &target) || target < 0) {
        errno = EOVERFLOW;
        return 0;
    }
    struct timespec value;
    value.tv_sec = static_cast<time_t>(target);
    value.tv_nsec = now.tv_nsec;
    // Loaded once so the call uses a single hook even if another thread swaps it meanwhile.
    const ClockSetFunction setClock = g_setClock.load();
    const int rc = setClock ? setClock(CLOCK_REALTIME, &value) : clock_settime(CLOCK_REALTIME, &value);
    return rc == 0 ? 1 : 0;
}

// Returns the previous hook; passing null goes back to clock_settime.
ClockSetFunction SetClockSetFunction(ClockSetFunction function) { return g_setClock.exchange(function); }
