/*
 * Checks that TeshDevID_checkout builds a device identifier from a type, an eight-digit date and a
 * serial, or rejects them. A parameter table covers the accepted and refused inputs, and other
 * tests cover which fields a failure has already written, that the result is the same in every
 * locale, the hex and decimal text forms with their buffer limits, and the byte-order helpers, the
 * all-FF fill and the default CTeshDevIDEx.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <ostream>
#include <string>

#include "delvocore/TeshDevID.h"

namespace {

struct CheckoutCase {
    int type;
    const char* date;
    int serial;
    int result;
    TeshDevID_ expected;  // compared only when result is 0
};

// GoogleTest uses this to print a failing case; a null date prints as "(null)" so that no null
// pointer reaches the stream.
void PrintTo(const CheckoutCase& c, std::ostream* os) {
    *os << "type " << c.type << " date " << (c.date ? c.date : "(null)") << " serial " << c.serial;
}

class CheckoutTest : public ::testing::TestWithParam<CheckoutCase> {};

TEST_P(CheckoutTest, BuildsOrRejects) {
    const CheckoutCase& c = GetParam();
    // memcmp compares all the bytes of the struct, so id starts from known values.
    TeshDevID_ id{0, 0, 0, 0, 0};
    EXPECT_EQ(TeshDevID_checkout(c.type, c.date, c.serial, &id), c.result);
    if (c.result == DEVID_CHECKOUT_OK) {
        EXPECT_EQ(std::memcmp(&id, &c.expected, sizeof id), 0);
    }
}

// Worked case: "20201128" gives year 20 (2020 mod 100), month 11, day 28, and 1999 gives 99, 2000
// gives 0. Feb 29 passes in 2020 and 2000 and fails in 2021 and 1900. A date needs exactly eight
// digits; year 0000, signs, spaces and null are refused. Serials run 0–65535; 0x158 does not fit a
// byte.
INSTANTIATE_TEST_SUITE_P(Table, CheckoutTest,
                         ::testing::Values(CheckoutCase{0x58, "20201128", 1, DEVID_CHECKOUT_OK, {0x58, 20, 11, 28, 1}},
                                           CheckoutCase{
                                               0xFF, "19991231", 65535, DEVID_CHECKOUT_OK, {0xFF, 99, 12, 31, 65535}},
                                           CheckoutCase{0x58, "20200229", 0, DEVID_CHECKOUT_OK, {0x58, 20, 2, 29, 0}},
                                           CheckoutCase{0x58, "20000229", 7, DEVID_CHECKOUT_OK, {0x58, 0, 2, 29, 7}},
                                           CheckoutCase{0x58, "2020112", 1, DEVID_CHECKOUT_BAD_DATE, {}},
                                           CheckoutCase{0x58, "202011280", 1, DEVID_CHECKOUT_BAD_DATE, {}},
                                           CheckoutCase{0x58, "", 1, DEVID_CHECKOUT_BAD_DATE, {}},
                                           CheckoutCase{0x58, "20210229", 1, DEVID_CHECKOUT_BAD_DATE, {}},
                                           CheckoutCase{0x58, "19000229", 1, DEVID_CHECKOUT_BAD_DATE, {}},
                                           CheckoutCase{0x58, "20201301", 1, DEVID_CHECKOUT_BAD_DATE, {}},
                                           CheckoutCase{0x58, "20201100", 1, DEVID_CHECKOUT_BAD_DATE, {}},
                                           CheckoutCase{0x58, "20200431", 1, DEVID_CHECKOUT_BAD_DATE, {}},
                                           CheckoutCase{0x58, "00000101", 1, DEVID_CHECKOUT_BAD_DATE, {}},
                                           CheckoutCase{0x58, "2020-1-2", 1, DEVID_CHECKOUT_BAD_DATE, {}},
                                           CheckoutCase{0x58, "2020 128", 1, DEVID_CHECKOUT_BAD_DATE, {}},
                                           CheckoutCase{0x58, "+2020112", 1, DEVID_CHECKOUT_BAD_DATE, {}},
                                           CheckoutCase{0x58, nullptr, 1, DEVID_CHECKOUT_BAD_DATE, {}},
                                           CheckoutCase{0x58, "20201128", 65536, DEVID_CHECKOUT_BAD_SERIAL, {}},
                                           CheckoutCase{0x58, "20201128", -1, DEVID_CHECKOUT_BAD_SERIAL, {}},
                                           CheckoutCase{0x01, "20201128", 1, DEVID_CHECKOUT_BAD_TYPE, {}},
                                           CheckoutCase{0x158, "20201128", 1, DEVID_CHECKOUT_BAD_TYPE, {}}));

// Checks run in the order type, date, serial, and fields already checked keep their new values
// when a later check fails; a null id reports a bad type.
TEST(TeshDevIDCheckout, FailuresWriteOnlyWhatTheyReached) {
    TeshDevID_ id{1, 2, 3, 4, 5};
    EXPECT_EQ(TeshDevID_checkout(0x01, "20201128", 1, &id), DEVID_CHECKOUT_BAD_TYPE);
    EXPECT_EQ(id.type, 1);  // untouched

    EXPECT_EQ(TeshDevID_checkout(0xFF, "bad", 1, &id), DEVID_CHECKOUT_BAD_DATE);
    EXPECT_EQ(id.type, 0xFF);  // the type is written before the date is read
    EXPECT_EQ(id.year, 2);

    EXPECT_EQ(TeshDevID_checkout(0x58, "20201128", 70000, &id), DEVID_CHECKOUT_BAD_SERIAL);
    EXPECT_EQ(id.year, 20);  // the date is written before the serial is checked
    EXPECT_EQ(id.day, 28);
    EXPECT_EQ(id.serial, 5);

    EXPECT_EQ(TeshDevID_checkout(0x58, "20201128", 1, nullptr), DEVID_CHECKOUT_BAD_TYPE);
}

TEST(TeshDevIDCheckout, DoesNotDependOnTheLocale) {
    // The string returned by setlocale may be overwritten by later calls, so it is copied before
    // the locale changes; locales the system refuses are skipped.
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    for (const char* name : {"C", "C.UTF-8", "de_DE.UTF-8", "zh_CN.UTF-8"}) {
        if (std::setlocale(LC_ALL, name) == nullptr) continue;
        TeshDevID_ id{};
        EXPECT_EQ(TeshDevID_checkout(0x58, "20200229", 1, &id), DEVID_CHECKOUT_OK) << name;
        EXPECT_EQ(TeshDevID_checkout(0x58, "20210229", 1, &id), DEVID_CHECKOUT_BAD_DATE) << name;
    }
    std::setlocale(LC_ALL, saved.c_str());
}

// 58-140B1C is the type and the date bytes 20, 11, 28 in hex; the serial takes two digits below
// 0x100 and four above it. The decimal form shows 0x58 as 88. The string overload appends and adds
// the DevID: prefix and CRLF; the buffer overload adds neither.
TEST(TeshDevIDText, Forms) {
    const TeshDevID_ small{0x58, 20, 11, 28, 1};
    const TeshDevID_ big{0x58, 20, 11, 28, 0x1234};
    const TeshDevID_ ff{0xFF, 0xFF, 0xFF, 0xFF, 0xFFFF};

    std::string s = "x";
    TeshDevID_formatstr(&small, s);
    EXPECT_EQ(s, "xDevID:[HEX]58-140B1C-01\r\n");  // appends

    s.clear();
    TeshDevID_formatstr(&big, s);
    EXPECT_EQ(s, "DevID:[HEX]58-140B1C-1234\r\n");

    s.clear();
    TeshDevID_formatstr_DEC(&small, s);
    EXPECT_EQ(s, "DevID:[DEC]88-201128-01\r\n");

    char buf[kTeshDevIDTextMax + 1];
    TeshDevID_formatstr(&ff, buf, sizeof buf);
    EXPECT_STREQ(buf, "[HEX]FF-FFFFFF-FFFF");
    // The all-FF text, 19 characters, is the longest form, and kTeshDevIDTextMax equals its
    // length.
    EXPECT_EQ(std::strlen(buf), static_cast<size_t>(kTeshDevIDTextMax));

    // A short buffer gets a cut, terminated text and nothing past its end.
    char shortBuf[8];
    std::memset(shortBuf, 'z', sizeof shortBuf);
    // A size of 6 leaves room for 5 characters and the terminator; byte 6 is untouched.
    TeshDevID_formatstr(&ff, shortBuf, 6);
    EXPECT_STREQ(shortBuf, "[HEX]");
    EXPECT_EQ(shortBuf[6], 'z');
    TeshDevID_formatstr(&ff, shortBuf, 0);  // nothing written, no crash
    EXPECT_EQ(shortBuf[0], '[');
}

TEST(TeshDevIDOrder, SwapsAndBroadcast) {
    TeshDevID_ id{0x58, 20, 11, 28, 0x1234};
    // BigDevSn puts the serial high byte first at offsets 4 and 5, LitterDevSn turns it back, and
    // the scalar overload swaps the two bytes of its argument.
    BigDevSn(&id);
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(&id);
    EXPECT_EQ(raw[4], 0x12);
    EXPECT_EQ(raw[5], 0x34);
    LitterDevSn(&id);
    EXPECT_EQ(id.serial, 0x1234);
    EXPECT_EQ(LitterDevSn(static_cast<unsigned short>(0x0102)), 0x0201);

    SetDevidFF(&id);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(raw[i], 0xFF);

    // A default CTeshDevIDEx has type 0x58 and a zero date and serial; assignment copies m_DevID.
    CTeshDevIDEx def;
    EXPECT_EQ(def.m_DevID.type, 0x58);
    EXPECT_EQ(def.m_DevID.year + def.m_DevID.month + def.m_DevID.day + def.m_DevID.serial, 0);
    CTeshDevIDEx other(TeshDevID_{0xFF, 1, 2, 3, 4});
    def = other;
    EXPECT_EQ(std::memcmp(&def.m_DevID, &other.m_DevID, sizeof(TeshDevID_)), 0);
}

}  // namespace
