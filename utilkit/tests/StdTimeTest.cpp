/*
 * Checks the StdTime routines against fixed cases and against the C library's gmtime_r and timegm.
 * The routines handle date texts of the form "YYYY-MM-DD hh:mm:ss", broken-down UTC records and
 * second counts. Texts verify only for years 1970 to 2037, while records and counts span 0 to
 * kStdTimeMax, the last second of 2039. Every routine reports failure as -1, and several tests
 * check what a failed call does to its output.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <tuple>

#include "utilkit/StdTime.h"

namespace {

// Takes a calendar year, a month counted from 1 and a day counted from 1, and stores them with the
// tm offsets, so Record(2020, 2, 30) holds tm_year 120, tm_mon 1 and tm_mday 30. Nothing is
// checked, which lets tests build out-of-range records on purpose.
_STD_TM_ Record(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    _STD_TM_ r{};
    r.tm_year = year - 1900;
    r.tm_mon = month - 1;
    r.tm_mday = day;
    r.tm_hour = hour;
    r.tm_min = minute;
    r.tm_sec = second;
    return r;
}

// Compares every field with gmtime_r's, including the derived tm_wday and tm_yday; streaming
// seconds into each expectation names the failing input.
void ExpectSameAsGmtime(const _STD_TM_& r, int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm g;
    ASSERT_NE(gmtime_r(&t, &g), nullptr);
    EXPECT_EQ(r.tm_sec, g.tm_sec) << seconds;
    EXPECT_EQ(r.tm_min, g.tm_min) << seconds;
    EXPECT_EQ(r.tm_hour, g.tm_hour) << seconds;
    EXPECT_EQ(r.tm_mday, g.tm_mday) << seconds;
    EXPECT_EQ(r.tm_mon, g.tm_mon) << seconds;
    EXPECT_EQ(r.tm_year, g.tm_year) << seconds;
    EXPECT_EQ(r.tm_wday, g.tm_wday) << seconds;
    EXPECT_EQ(r.tm_yday, g.tm_yday) << seconds;
}

// Each field is checked only against its own range: February 30 and November 31 pass, while month
// 0 or 13, day 0 or 32, hour 24 and minute or second 60 fail. Other separators, missing zero
// padding, years outside 1970 to 2037 and any extra character also fail.
TEST(StdVerifyDatetime, AcceptsAndRefusesByTheRules) {
    struct Case {
        const char* text;
        int expected;
    };
    const Case cases[] = {
        {"2020-02-30 10:00:00", 0},  // days are not checked against the month
        {"1970-01-01 00:00:00", 0},   {"2037-12-31 23:59:59", 0},   {"1999-11-31 09:09:09", 0},
        {"2038-01-01 00:00:00", -1},  {"1969-12-31 23:59:59", -1},  {"2100-01-01 00:00:00", -1},
        {"3000-01-01 00:00:00", -1},  {"2020-00-10 00:00:00", -1},  {"2020-13-10 00:00:00", -1},
        {"2020-01-00 00:00:00", -1},  {"2020-01-32 00:00:00", -1},  {"2020-01-40 00:00:00", -1},
        {"2020-01-01 24:00:00", -1},  {"2020-01-01 30:00:00", -1},  {"2020-01-01 00:60:00", -1},
        {"2020-01-01 00:00:60", -1},  {"2020-01-01T00:00:00", -1},  {"2020/01/01 00:00:00", -1},
        {"2020-01-01 00-00-00", -1},  {"2020-1-01 00:00:00", -1},   {"2020-01-01 00:00:0", -1},
        {"2020-01-01 00:00:00 ", -1},  // the NUL must follow at once
        {"2020-01-01 00:00:0a", -1},  {" 2020-01-01 00:00:00", -1}, {"", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(STDVerifyDatetime(c.text), c.expected) << c.text;
    EXPECT_EQ(STDVerifyDatetime(nullptr), -1);
}

TEST(StdVerifyDatetime, StopsAtTheNulOfAShortText) {
    // A text that ends early sits at the very end of its buffer, so that a
    // read past the NUL shows under AddressSanitizer.
    const char full[] = "2020-01-01 00:00:00";
    // The length stops at 18, because the full 19 characters would verify.
    for (size_t length = 0; length < 19; ++length) {
        std::unique_ptr<char[]> text(new char[length + 1]);
        std::memcpy(text.get(), full, length);
        text[length] = '\0';
        EXPECT_EQ(STDVerifyDatetime(text.get()), -1) << length;
    }
}

TEST(StdGMTime, LeapDayOf2000) {
    _STD_TM_ r;
    // 951782400 is 11016 days of 86400 seconds, so it falls at midnight. 11016 mod 7 is 5 and day
    // 0 was a Thursday (4), giving tm_wday (4 + 5) % 7 = 2. tm_yday 59 counts January's 31 days
    // and February's 28 before the 29th.
    const int64_t seconds = 951782400;
    ASSERT_EQ(STDGMTime(&r, &seconds), 0);
    EXPECT_EQ(r.tm_year, 100);
    EXPECT_EQ(r.tm_mon, 1);
    EXPECT_EQ(r.tm_mday, 29);
    EXPECT_EQ(r.tm_hour, 0);
    EXPECT_EQ(r.tm_min, 0);
    EXPECT_EQ(r.tm_sec, 0);
    EXPECT_EQ(r.tm_wday, 2);
    EXPECT_EQ(r.tm_yday, 59);
}

// Out-of-range counts return -1 and set every field to -1, and a null count does the same; a null
// record only fails. kStdTimeMax itself converts to year 139, day 364.
TEST(StdGMTime, RefusesWhatIsOutsideItsRange) {
    _STD_TM_ r;
    for (int64_t seconds : {int64_t{-1}, int64_t{INT64_MIN}, kStdTimeMax + 1, int64_t{INT64_MAX}}) {
        std::memset(&r, 0, sizeof r);
        EXPECT_EQ(STDGMTime(&r, &seconds), -1) << seconds;
        for (int32_t field : {r.tm_sec, r.tm_min, r.tm_hour, r.tm_mday, r.tm_mon, r.tm_year, r.tm_wday, r.tm_yday}) {
            EXPECT_EQ(field, -1);
        }
    }
    std::memset(&r, 0, sizeof r);
    EXPECT_EQ(STDGMTime(&r, nullptr), -1);
    EXPECT_EQ(r.tm_year, -1);
    const int64_t zero = 0;
    EXPECT_EQ(STDGMTime(nullptr, &zero), -1);
    ASSERT_EQ(STDGMTime(&r, &kStdTimeMax), 0);
    EXPECT_EQ(r.tm_year, 139);
    EXPECT_EQ(r.tm_yday, 364);
}

// Every day from 1970 to 2039, at a time of day that moves through the day,
// and the first and last second of every day: the record agrees with the C
// library's gmtime and goes back to the same seconds, which agree with its
// timegm.
TEST(StdGMTime, RoundTripsAgainstTheCLibraryOverTheWholeRange) {
    // Stops at the last day that starts at or before kStdTimeMax; since that is a day's last
    // second, second 86399 of that day is still in range.
    for (int64_t day = 0; day * 86400 <= kStdTimeMax; ++day) {
        // Three seconds per day: midnight, the last second and one that shifts by 7919 seconds a
        // day, so day 1 gives 7919, which is 02:11:59.
        for (int64_t within : {int64_t{0}, (day * 7919) % 86400, int64_t{86399}}) {
            const int64_t seconds = day * 86400 + within;
            _STD_TM_ r;
            ASSERT_EQ(STDGMTime(&r, &seconds), 0) << seconds;
            ExpectSameAsGmtime(r, seconds);
            // Builds a plain struct tm from the six date fields only, so that timegm fills tm_yday
            // for the comparison below.
            struct tm g {};
            g.tm_year = r.tm_year;
            g.tm_mon = r.tm_mon;
            g.tm_mday = r.tm_mday;
            g.tm_hour = r.tm_hour;
            g.tm_min = r.tm_min;
            g.tm_sec = r.tm_sec;
            ASSERT_EQ(static_cast<int64_t>(timegm(&g)), seconds);
            // Overwrites the derived fields to show that STDMKGMTime reads only the six date
            // fields and writes tm_yday back.
            r.tm_wday = r.tm_yday = 99;  // not read
            ASSERT_EQ(STDMKGMTime(&r), seconds);
            ASSERT_EQ(r.tm_yday, g.tm_yday);
            if (HasFailure()) return;
        }
    }
}

// Overflow in each field carries into the next larger one, as in timegm. Month 13 of 2020 is
// tm_mon 12, which becomes January 2021, and 47:59:60 on January 1 carries to midnight on January
// 3.
TEST(StdMKGMTime, NormalisesFieldsOutsideTheirRanges) {
    struct Case {
        _STD_TM_ record;
        const char* expected;  // the normalised record as text
    };
    const Case cases[] = {
        {Record(2020, 2, 30, 10), "2020-03-01 10:00:00"},      {Record(2019, 2, 29), "2019-03-01 00:00:00"},
        {Record(2020, 13, 1), "2021-01-01 00:00:00"},  // month 12: folded into the year
        {Record(2020, 0, 15), "2019-12-15 00:00:00"},  // month -1
        {Record(2020, -23, 1), "2018-01-01 00:00:00"},         {Record(2020, 3, 0), "2020-02-29 00:00:00"},
        {Record(2020, 1, 1, 0, 0, -1), "2019-12-31 23:59:59"}, {Record(2020, 1, 1, 47, 59, 60), "2020-01-03 00:00:00"},
        {Record(1969, 12, 31, 24), "1970-01-01 00:00:00"},  // year 69 is let in
        {Record(1969, 12, 32), "1970-01-01 00:00:00"},
    };
    for (const Case& c : cases) {
        _STD_TM_ r = c.record;
        const int64_t seconds = STDMKGMTime(&r);
        ASSERT_GE(seconds, 0) << c.expected;
        char text[20];
        ASSERT_EQ(STDTimeToStr(&r, text), 0) << c.expected;
        EXPECT_STREQ(text, c.expected);
        struct tm g {};
        g.tm_year = c.record.tm_year;
        g.tm_mon = c.record.tm_mon;
        g.tm_mday = c.record.tm_mday;
        g.tm_hour = c.record.tm_hour;
        g.tm_min = c.record.tm_min;
        g.tm_sec = c.record.tm_sec;
        EXPECT_EQ(seconds, static_cast<int64_t>(timegm(&g))) << c.expected;
    }
}

// Each refused record yields -1 and keeps every byte it had, unlike STDGMTime, which marks its
// fields -1. The records fall before 1970 or after kStdTimeMax, or have a field at an INT32 limit
// whose carry would overflow.
TEST(StdMKGMTime, RefusesYearsNegativeResultsAndOverflowLeavingTheRecord) {
    _STD_TM_ hugeDay = Record(2000, 1, 1);
    hugeDay.tm_mday = INT32_MAX;
    _STD_TM_ hugeSeconds = Record(2039, 12, 31, 23, 59, 59);
    hugeSeconds.tm_sec = INT32_MAX;
    _STD_TM_ hugeMonth = Record(2000, 1, 1);
    hugeMonth.tm_mon = INT32_MAX;
    _STD_TM_ lowMonth = Record(2000, 1, 1);
    lowMonth.tm_mon = INT32_MIN;
    _STD_TM_ minutes = Record(2000, 1, 1);
    minutes.tm_min = INT32_MIN;
    const _STD_TM_ cases[] = {
        Record(1968, 12, 31),
        Record(1969, 6, 1),  // year 69 but before 1970
        Record(1969, 12, 31, 23, 59, 59),
        Record(2040, 1, 1),
        Record(2039, 12, 31, 23, 59, 60),  // one past the last second
        Record(2039, 13, 1),               // folded into year 140
        hugeDay,
        hugeSeconds,
        hugeMonth,
        lowMonth,
        minutes,
    };
    for (const _STD_TM_& c : cases) {
        _STD_TM_ r = c;
        EXPECT_EQ(STDMKGMTime(&r), -1) << r.tm_year << " " << r.tm_mon << " " << r.tm_mday;
        EXPECT_EQ(std::memcmp(&r, &c, sizeof r), 0);
    }
    EXPECT_EQ(STDMKGMTime(nullptr), -1);
    _STD_TM_ last = Record(2039, 12, 31, 23, 59, 59);
    EXPECT_EQ(STDMKGMTime(&last), kStdTimeMax);
}

TEST(StdStrToTime, FillsTheFieldsAndZeroesTheRest) {
    _STD_TM_ r;
    // Filling every byte with 0x55 shows that tm_wday and tm_yday are set to 0 rather than left as
    // they were. February 30 stays as given.
    std::memset(&r, 0x55, sizeof r);
    ASSERT_EQ(STDStrToTime("2020-02-30 10:11:12", &r), 0);
    EXPECT_EQ(r.tm_year, 120);
    EXPECT_EQ(r.tm_mon, 1);
    EXPECT_EQ(r.tm_mday, 30);
    EXPECT_EQ(r.tm_hour, 10);
    EXPECT_EQ(r.tm_min, 11);
    EXPECT_EQ(r.tm_sec, 12);
    EXPECT_EQ(r.tm_wday, 0);
    EXPECT_EQ(r.tm_yday, 0);

    const _STD_TM_ before = r;
    EXPECT_EQ(STDStrToTime("2038-01-01 00:00:00", &r), -1);
    // A refused text leaves the record byte for byte as it was.
    EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0);
    EXPECT_EQ(STDStrToTime("2020-01-01 00:00:00", nullptr), -1);
}

// A record that would print a text STDVerifyDatetime refuses, or a text that does not fit, gives
// -1 and an empty string. The text needs 20 bytes, 19 characters and the NUL, so the 19-byte
// buffer fails.
TEST(StdTimeToStr, WritesOnlyTextsThatVerify) {
    char text[20];
    _STD_TM_ r = Record(2037, 12, 31, 23, 59, 59);
    ASSERT_EQ(STDTimeToStr(&r, text), 0);
    EXPECT_STREQ(text, "2037-12-31 23:59:59");

    _STD_TM_ bad[] = {Record(2038, 1, 1), Record(1969, 12, 31), Record(2020, 13, 1), Record(2020, 1, 1, 24),
                      Record(12020, 1, 1)};
    bad[4].tm_year = INT32_MAX;  // a text far too long for the buffer
    for (const _STD_TM_& b : bad) {
        // Filling the buffer with 'x' first shows that the failure writes the terminating NUL
        // itself.
        std::memset(text, 'x', sizeof text);
        EXPECT_EQ(STDTimeToStr(&b, text), -1) << b.tm_year << " " << b.tm_mon;
        EXPECT_STREQ(text, "");
    }
    char small[19];
    EXPECT_EQ(STDTimeToStr(&r, small), -1);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(STDTimeToStr(nullptr, text), -1);
    EXPECT_EQ(STDTimeToStr(&r, nullptr, 20), -1);
}

// STDWeekday takes a calendar year, a month from 1 and a day from 1, and returns 0 for Sunday
// through 6 for Saturday, as tm_wday does. The day is not compared with the month, so February 30
// gets March 1's weekday.
TEST(StdWeekday, ZellerAgreesWithTheCalendar) {
    EXPECT_EQ(STDWeekday(2000, 3, 1), 3);  // a Wednesday
    EXPECT_EQ(STDWeekday(2000, 2, 29), 2);
    EXPECT_EQ(STDWeekday(1970, 1, 1), 4);
    EXPECT_EQ(STDWeekday(2020, 2, 30), STDWeekday(2020, 3, 1));
    // January and February belong to the year before in the congruence:
    // check every day of a few centuries against the C library.
    for (int64_t day = -25567; day < 50000; ++day) {  // 1900 to 2106
        const time_t t = static_cast<time_t>(day * 86400);
        struct tm g;
        ASSERT_NE(gmtime_r(&t, &g), nullptr);
        ASSERT_EQ(STDWeekday(g.tm_year + 1900, g.tm_mon + 1, g.tm_mday), g.tm_wday) << day;
    }
    // Year 0, months 0 and 13 and days 0 and 32 are refused with -1.
    for (auto [y, m, d] : {std::tuple{0, 1, 1}, {2000, 0, 1}, {2000, 13, 1}, {2000, 1, 0}, {2000, 1, 32}}) {
        EXPECT_EQ(STDWeekday(y, m, d), -1) << y << "-" << m << "-" << d;
    }
}

// The result is the first text minus the second, in seconds. Both texts pass the text check, so
// February 30 counts as March 1. On any failure the output keeps its 7.
TEST(StdTimeDiff, SecondsBetweenTwoTexts) {
    int64_t diff = 0;
    ASSERT_EQ(STDTimeDiff("2020-01-02 00:00:00", "2020-01-01 00:00:00", &diff), 0);
    EXPECT_EQ(diff, 86400);
    ASSERT_EQ(STDTimeDiff("1970-01-01 00:00:00", "2037-12-31 23:59:59", &diff), 0);
    EXPECT_EQ(diff, -2145916799);
    ASSERT_EQ(STDTimeDiff("2020-02-30 00:00:00", "2020-03-01 00:00:00", &diff), 0);
    EXPECT_EQ(diff, 0);

    diff = 7;
    EXPECT_EQ(STDTimeDiff("2038-01-01 00:00:00", "2020-01-01 00:00:00", &diff), -1);
    EXPECT_EQ(STDTimeDiff("2020-01-01 00:00:00", "bad", &diff), -1);
    EXPECT_EQ(STDTimeDiff(nullptr, "2020-01-01 00:00:00", &diff), -1);
    EXPECT_EQ(diff, 7);
    EXPECT_EQ(STDTimeDiff("2020-01-01 00:00:00", "2020-01-01 00:00:00", nullptr), -1);
}

}  // namespace
