#include <gtest/gtest.h>

#include "dgramkit/IsValidIP.h"

namespace {

TEST(IsValidIP, Table) {
    struct Case {
        const char* text;
        int valid;
    };
    // clang-format off
    const Case cases[] = {
        {"192.168.1.10", 1},
        {"0.0.0.0", 1},
        {"255.255.255.255", 1},
        {"127.0.0.1", 1},
        {"01.2.3.4", 1},   // a leading zero before a non-zero value is accepted
        {"1.2.3.007", 1},
        {"010.0.0.1", 1},
        {"256.1.1.1", 0},  // a group of 256 or more
        {"1.2.3.999", 0},
        {"1.2.3.256", 0},
        {"1.2.3", 0},      // three groups
        {"1.2.3.4.5", 0},  // five groups
        {"1..2.3", 0},     // an empty group
        {"1.2.3.", 0},     // an empty last group
        {".1.2.3", 0},
        {"00.1.2.3", 0},   // 0 written with more than one digit
        {"1.2.3.000", 0},
        {"1.2.3.0001", 0}, // four digits
        {"1.2.3.4 ", 0},   // only digits and dots
        {" 1.2.3.4", 0},
        {"1.2.-3.4", 0},
        {"1.2.3.a", 0},
        {"", 0},
    };
    // clang-format on
    for (const Case& c : cases) EXPECT_EQ(IsValidIP(c.text), c.valid) << '"' << c.text << '"';
    EXPECT_EQ(IsValidIP(nullptr), 0);
}

}  // namespace
