/*
 * Tests CDateTime and the free date functions under a time zone fixed inside the process, and
 * SetDiffLocalTime through a replaceable clock-setting function. ZoneTest sets TZ to UTC in SetUp
 * and restores the earlier TZ, or its absence, in TearDown; a test that needs a non-zero offset
 * switches to Asia/Shanghai and skips when tzdata lacks it. SetDiffLocalTimeTest installs
 * RecordClock, which stores each request in globals cleared by SetUp, and puts the previous
 * function back in TearDown. Only RefusedWithoutTheRight reaches the real clock, and it runs only
 * when the process lacks CAP_SYS_TIME.
 */
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "utilkit/DateTime.h"

namespace {

// Runs each test in a fixed time zone set in this process, and puts the
// process's own zone back afterwards.
class ZoneTest : public testing::Test {
protected:
    void SetUp() override {
        // TZ is read before UseZone changes it; m_hadZone lets TearDown tell an unset TZ from one
        // set to some text.
        const char* tz = std::getenv("TZ");
        m_hadZone = tz != nullptr;
        if (tz) m_zone = tz;
        UseZone("UTC");
    }
    void TearDown() override {
        if (m_hadZone)
            setenv("TZ", m_zone.c_str(), 1);
        else
            unsetenv("TZ");
        // Without tzset the C library keeps the zone it has already loaded, so the next test would
        // still see the old one.
        tzset();
    }
    static void UseZone(const char* zone) {
        setenv("TZ", zone, 1);
        tzset();
    }
    // Asia/Shanghai (UTC+8, no daylight saving since 1991) when tzdata is
    // installed.
    static bool UseShanghai() {
        // Skipping here keeps the offset checks from failing when the zone file is missing and the
        // zone cannot be loaded.
        if (access("/usr/share/zoneinfo/Asia/Shanghai", R_OK) != 0) return false;
        UseZone("Asia/Shanghai");
        return true;
    }

private:
    bool m_hadZone = false;
    std::string m_zone;
};

// The seconds of a "YYYY-MM-DD hh:mm:ss" text read as UTC by the C library.
int64_t UtcSeconds(const std::string& text) {
    struct tm t {};
    const char* end = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &t);
    // A null or non-empty end means the text did not match the whole form; timegm then reads the
    // fields as UTC whatever TZ is.
    if (!end || *end) return -1;
    return static_cast<int64_t>(timegm(&t));
}

using DateTimeTest = ZoneTest;

TEST_F(DateTimeTest, FieldsAndValidity) {
    const CDateTime t(2020, 2, 29, 13, 14, 15);
    ASSERT_TRUE(t.IsValid());
    EXPECT_EQ(t.GetYear(), 2020);
    EXPECT_EQ(t.GetMonth(), 2);
    EXPECT_EQ(t.GetDay(), 29);
    EXPECT_EQ(t.GetHour(), 13);
    EXPECT_EQ(t.GetMinute(), 14);
    EXPECT_EQ(t.GetSecond(), 15);
    EXPECT_EQ(t.GetDayOfWeek(), 6);  // a Saturday

    const CDateTime invalid[] = {CDateTime(),
                                 CDateTime(2020, 2, 30),  // unlike the text check, a date must exist
                                 CDateTime(2019, 2, 29),
                                 CDateTime(2020, 13, 1),
                                 CDateTime(2020, 1, 1, 24),
                                 CDateTime(2020, 1, 1, 0, 60),
                                 CDateTime(0, 1, 1),
                                 CDateTime(10000, 1, 1)};
    for (const CDateTime& d : invalid) {
        EXPECT_FALSE(d.IsValid());
        EXPECT_EQ(d.GetYear(), -1);
        EXPECT_EQ(d.ToTimeT(), -1);
        // Starting from "x" shows that the refused FormatTime empties the text rather than leaving
        // it alone.
        std::string text = "x";
        EXPECT_EQ(FormatTime(d, text), 0);
        EXPECT_EQ(text, "");
        EXPECT_EQ(ConvertTime(d, 0), -1);
    }
}

TEST_F(DateTimeTest, LocalTimeFollowsTheZone) {
    EXPECT_EQ(CDateTime::FromTimeT(0), CDateTime(1970, 1, 1));
    // 2020-02-29 is 59 days after 2020-01-01 (1577836800): 1577836800 + 59 × 86400 + 12 × 3600 =
    // 1582977600; in Shanghai the same instant is 20:00 local.
    EXPECT_EQ(CDateTime(2020, 2, 29, 12).ToTimeT(), 1582977600);
    if (!UseShanghai()) GTEST_SKIP() << "no tzdata for Asia/Shanghai";
    EXPECT_EQ(CDateTime::FromTimeT(0), CDateTime(1970, 1, 1, 8));
    EXPECT_EQ(CDateTime(2020, 2, 29, 20).ToTimeT(), 1582977600);
    // FromTimeT gives the local fields (20:00); reading them as UTC is eight hours ahead, and
    // subtracting 28800 gives the instant back.
    EXPECT_EQ(ConvertTime(CDateTime::FromTimeT(1582977600), 28800), 1582977600);
}

TEST_F(DateTimeTest, CurrentTimeAsText) {
    for (bool shanghai : {false, true}) {
        // When tzdata is missing, the UTC pass has already run before the skip.
        if (shanghai && !UseShanghai()) GTEST_SKIP() << "no tzdata for Asia/Shanghai";
        const int64_t offset = shanghai ? 28800 : 0;
        // before and after are whole seconds taken around both calls, so any reading of the
        // current time must fall between them.
        const int64_t before = time(nullptr);
        std::string text;
        GetSysCurrentTime(text);
        const CDateTime now = GetSysTime();
        const int64_t after = time(nullptr);

        ASSERT_EQ(text.size(), 19u) << text;
        // The text is local time; as UTC it is offset seconds ahead, so the offset is taken off to
        // compare it with time().
        const int64_t read = UtcSeconds(text) - offset;
        EXPECT_GE(read, before) << text;
        EXPECT_LE(read, after) << text;
        EXPECT_GE(now.ToTimeT(), before);
        EXPECT_LE(now.ToTimeT(), after);
        EXPECT_GE(ConvertTime(now, offset), before);
        EXPECT_LE(ConvertTime(now, offset), after);
    }
}

TEST_F(DateTimeTest, FormatTimeForms) {
    std::string text;
    ASSERT_EQ(FormatTime(CDateTime(2021, 3, 4, 5, 6, 7), text), 1);
    EXPECT_EQ(text, "2021-03-04 05:06:07");
    ASSERT_EQ(FormatTime(CDateTime(999, 1, 2), text), 1);  // four digits, as the text has them
    EXPECT_EQ(text, "0999-01-02 00:00:00");
    char buffer[20];
    ASSERT_EQ(FormatTime(CDateTime(2021, 3, 4, 5, 6, 7), buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "2021-03-04 05:06:07");
    // 19 bytes is one short of the 19 characters plus NUL, so the call fails and must leave an
    // empty string.
    char small[19] = "x";
    EXPECT_EQ(FormatTime(CDateTime(2021, 3, 4), small, sizeof small), 0);
    EXPECT_STREQ(small, "");

    // Seconds: the UTC text, whatever the zone.
    if (!UseShanghai()) UseZone("UTC");
    struct Case {
        int64_t seconds;
        const char* text;  // "" when refused
    };
    const Case cases[] = {
        {0, "1970-01-01 00:00:00"},
        {951782400, "2000-02-29 00:00:00"},
        {2145916799, "2037-12-31 23:59:59"},
        {2145916800, ""},  // 2038 has no text
        {-1, ""},
        {INT64_MAX, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatTime(c.seconds, text), *c.text ? 1 : 0) << c.seconds;
        EXPECT_EQ(text, c.text);
        // Filling with 'x' shows that even a refused call writes the terminating NUL.
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(FormatTime(c.seconds, buffer, sizeof buffer), *c.text ? 1 : 0);
        EXPECT_STREQ(buffer, c.text);
    }
}

TEST_F(DateTimeTest, ConvertTimeSubtractsTheOffset) {
    EXPECT_EQ(ConvertTime("2000-02-29 00:00:00", 0), 951782400);
    EXPECT_EQ(ConvertTime("2000-02-29 08:00:00", 28800), 951782400);
    // A negative offset adds: 951782400 + 3600 = 951786000.
    EXPECT_EQ(ConvertTime("2000-02-29 00:00:00", -3600), 951786000);
    // The text check accepts any day up to 31, so 30 February is accepted and falls on 1 March.
    EXPECT_EQ(ConvertTime("2020-02-30 00:00:00", 0), ConvertTime("2020-03-01 00:00:00", 0));
    EXPECT_EQ(ConvertTime("2038-01-01 00:00:00", 0), -1);
    EXPECT_EQ(ConvertTime(nullptr, 0), -1);
    EXPECT_EQ(ConvertTime("2000-02-29 00:00:00", INT64_MIN), -1);  // does not fit
    EXPECT_EQ(ConvertTime(CDateTime(2000, 2, 29, 8), 28800), 951782400);
    EXPECT_EQ(ConvertTime(CDateTime(2040, 1, 1), 0), -1);
}

TEST_F(DateTimeTest, BeforeDateRange) {
    struct Case {
        CDateTime time;
        int days;
        CDateTime start;
        CDateTime end;
    };
    // start is midnight days days before the given day and end its last second; days 0 gives that
    // same day, negative days puts start after end, and 365 back from 2021-01-01 reaches
    // 2020-01-02 because 2020 has 366 days.
    const Case cases[] = {
        {CDateTime(2020, 3, 2, 10, 11, 12), 2, CDateTime(2020, 2, 29), CDateTime(2020, 3, 2, 23, 59, 59)},
        {CDateTime(2021, 1, 1, 0, 0, 1), 1, CDateTime(2020, 12, 31), CDateTime(2021, 1, 1, 23, 59, 59)},
        {CDateTime(2021, 1, 1, 12), 0, CDateTime(2021, 1, 1), CDateTime(2021, 1, 1, 23, 59, 59)},
        {CDateTime(2021, 1, 1, 12), -3, CDateTime(2021, 1, 4), CDateTime(2021, 1, 1, 23, 59, 59)},
        {CDateTime(2021, 1, 1, 12), 365, CDateTime(2020, 1, 2), CDateTime(2021, 1, 1, 23, 59, 59)},
    };
    for (const Case& c : cases) {
        CDateTime start;
        CDateTime end;
        ASSERT_EQ(GetBeforeDataTimeRang(c.time, c.days, start, end), 1) << c.days;
        EXPECT_EQ(start, c.start) << c.days;
        EXPECT_EQ(end, c.end) << c.days;
    }
    CDateTime start;
    CDateTime end;
    const CDateTime keep(2000, 1, 1);
    // Both outputs are preset so the failing calls below can be shown to leave them untouched.
    start = end = keep;
    EXPECT_EQ(GetBeforeDataTimeRang(CDateTime(), 1, start, end), 0);
    // Two days back from year 1, 2 January, falls before year 1, so no valid start exists.
    EXPECT_EQ(GetBeforeDataTimeRang(CDateTime(1, 1, 2), 2, start, end), 0);
    EXPECT_EQ(GetBeforeDataTimeRang(CDateTime(2020, 1, 1), INT32_MIN, start, end), 0);
    EXPECT_EQ(GetBeforeDataTimeRang(CDateTime(2020, 1, 1), INT32_MAX, start, end), 0);
    EXPECT_EQ(start, keep);
    EXPECT_EQ(end, keep);
}

// What SetDiffLocalTime would have set, seen through the clock seam; the
// machine's clock is never touched.
struct ClockCall {
    clockid_t clock;
    struct timespec value;
};
// Shared by RecordClock and the tests; SetUp clears the calls and the result before each test.
std::vector<ClockCall> g_clockCalls;
int g_clockResult = 0;
int g_clockErrno = 0;

int RecordClock(clockid_t clock, const struct timespec* value) {
    g_clockCalls.push_back({clock, *value});
    // errno is set only on failure, as a real clock call would report it.
    if (g_clockResult != 0) errno = g_clockErrno;
    return g_clockResult;
}

class SetDiffLocalTimeTest : public testing::Test {
protected:
    void SetUp() override {
        g_clockCalls.clear();
        g_clockResult = 0;
        // The function it replaces is kept and reinstated in TearDown, so later tests see the
        // original.
        m_previous = SetClockSetFunction(&RecordClock);
    }
    void TearDown() override { SetClockSetFunction(m_previous); }

private:
    ClockSetFunction m_previous = nullptr;
};

TEST_F(SetDiffLocalTimeTest, ZeroDoesNothing) {
    EXPECT_EQ(SetDiffLocalTime(0), 1);
    EXPECT_TRUE(g_clockCalls.empty());
}

TEST_F(SetDiffLocalTimeTest, SetsNowMinusTheSeconds) {
    for (int64_t seconds : {int64_t{3600}, int64_t{-86400}}) {
        g_clockCalls.clear();
        struct timespec before;
        struct timespec after;
        clock_gettime(CLOCK_REALTIME, &before);
        ASSERT_EQ(SetDiffLocalTime(seconds), 1);
        clock_gettime(CLOCK_REALTIME, &after);
        ASSERT_EQ(g_clockCalls.size(), 1u);
        EXPECT_EQ(g_clockCalls[0].clock, CLOCK_REALTIME);
        // Nanoseconds in __int128, so seconds × 10^9 plus tv_sec cannot overflow; the set value
        // plus the seconds must lie between the two readings, i.e. now minus seconds.
        const auto ns = [](const timespec& t) { return static_cast<__int128>(t.tv_sec) * 1000000000 + t.tv_nsec; };
        const __int128 set = ns(g_clockCalls[0].value) + static_cast<__int128>(seconds) * 1000000000;
        EXPECT_GE(set, ns(before)) << seconds;
        EXPECT_LE(set, ns(after)) << seconds;
    }
}

TEST_F(SetDiffLocalTimeTest, RefusalsAreReported) {
    g_clockResult = -1;
    g_clockErrno = EPERM;
    errno = 0;
    EXPECT_EQ(SetDiffLocalTime(60), 0);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(g_clockCalls.size(), 1u);

    // A time before 1970 or one that does not fit is not asked for.
    g_clockCalls.clear();
    // now + 10 seconds back gives a time before 1970; the two extremes cannot be subtracted from
    // now; each reports EOVERFLOW without a clock call.
    for (int64_t seconds : {INT64_MIN, INT64_MAX, int64_t{time(nullptr)} + 10}) {
        errno = 0;
        EXPECT_EQ(SetDiffLocalTime(seconds), 0) << seconds;
        EXPECT_EQ(errno, EOVERFLOW);
    }
    EXPECT_TRUE(g_clockCalls.empty());
}

// Whether this process demonstrably lacks the right to set the clock
// (CAP_SYS_TIME missing from its effective capabilities).
bool LacksClockRight() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("CapEff:", 0) == 0) {
            // The mask is the hexadecimal number after the seven characters of "CapEff:"; strtoull
            // skips the blanks before it.
            const unsigned long long caps = std::strtoull(line.c_str() + 7, nullptr, 16);
            return (caps & (1ull << CAP_SYS_TIME)) == 0;
        }
    }
    // Without a CapEff line the lack is not shown, so the test skips.
    return false;
}

TEST(SetDiffLocalTimeRealClock, RefusedWithoutTheRight) {
    // With the right present a successful call would really move the clock, so the test runs only
    // where refusal is certain.
    if (!LacksClockRight()) GTEST_SKIP() << "this process may set the clock; the refusal is tested through the seam";
    errno = 0;
    EXPECT_EQ(SetDiffLocalTime(1), 0);
    EXPECT_EQ(errno, EPERM);
}

}  // namespace
