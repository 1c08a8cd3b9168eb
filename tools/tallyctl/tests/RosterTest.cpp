// The roster reader of `tallyctl export`: the forms it accepts and the lines
// it refuses, with their line numbers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Roster.h"

namespace {

using tallyctl::Roster;

TEST(Roster, ReadsEveryAcceptedForm) {
    const std::string text =
        "\xEF\xBB\xBF"
        "Keypad , Student\r\n"  // a header: its first cell holds no digit
        "1,Ann\r\n"
        "\r\n"
        "  2 ,  Bob Smith  \n"               // blanks around cells
        "88-201128-3,\"Lee, \"\"Bo\"\"\"\n"  // a whole identifier; a comma and quotes
        "[DEC]88-201128-04,张伟\r"           // a lone CR ends a line too
        "[HEX]58-140B1C-05,\"Zoë \"\n"       // quoted blanks stay
        "6,=cmd|' /C calc'!A0";              // no final line end; formula text kept as text
    Roster r;
    std::string error;
    ASSERT_TRUE(r.Parse(text, error)) << error;
    ASSERT_EQ(r.Size(), 6u);
    std::string name;
    const std::vector<std::pair<unsigned, std::string>> expected = {
        {1, "Ann"}, {2, "Bob Smith"}, {3, "Lee, \"Bo\""}, {4, "张伟"}, {5, "Zoë "}, {6, "=cmd|' /C calc'!A0"}};
    for (const auto& [serial, want] : expected) {
        ASSERT_EQ(r.Find(serial, nullptr, name), Roster::Match::kFound) << serial;
        EXPECT_EQ(name, want);
    }
    EXPECT_EQ(r.Entries()[1].line, 4);  // blank lines count
    EXPECT_EQ(r.Entries()[4].line, 7);
}

TEST(Roster, MatchesWholeIdentifiersBeforeSerials) {
    Roster r;
    std::string error;
    ASSERT_TRUE(r.Parse("88-201128-7,Seven A\n88-210101-7,Seven B\n9,Nine\n", error)) << error;
    TeshDevID_ a{}, b{}, other{};
    a.type = b.type = other.type = 88;
    a.year = 20, a.month = 11, a.day = 28, a.serial = 7;
    b.year = 21, b.month = 1, b.day = 1, b.serial = 7;
    other.year = 22, other.month = 2, other.day = 2, other.serial = 9;
    std::string name;
    EXPECT_EQ(r.Find(7, &a, name), Roster::Match::kFound);
    EXPECT_EQ(name, "Seven A");
    EXPECT_EQ(r.Find(7, &b, name), Roster::Match::kFound);
    EXPECT_EQ(name, "Seven B");
    // A bare serial in the roster names every keypad of that serial.
    EXPECT_EQ(r.Find(9, &other, name), Roster::Match::kFound);
    EXPECT_EQ(name, "Nine");
    // Only the serial known (the local store): two identifiers share it.
    EXPECT_EQ(r.Find(7, nullptr, name), Roster::Match::kAmbiguous);
    EXPECT_EQ(r.Find(8, nullptr, name), Roster::Match::kNone);
    other.serial = 7;
    EXPECT_EQ(r.Find(7, &other, name), Roster::Match::kNone);
}

TEST(Roster, RefusesBadLinesWithTheirNumber) {
    const struct {
        const char* text;
        const char* error;  // the start of the message
    } kCases[] = {
        {"1,Ann\n2,Bob,extra\n", "line 2: 3 cells"},
        {"1,Ann\n2\n", "line 2: 1 cell"},
        {"1;Ann\n", "line 1: cells are separated by commas"},
        {"1,Ann\n1,Bob\n", "line 2: keypad 1 is named on line 1 too"},
        {"88-201128-1,Ann\n\n1,Bob\n", "line 3: keypad 1 is named on line 1 too"},
        {"1,Ann\n88-201128-1,Bob\n", "line 2: keypad 88-201128-1 is named on line 1 too"},
        {"88-201128-1,Ann\n[HEX]58-140B1C-01,Bob\n", "line 2: keypad [HEX]58-140B1C-01 is named on line 1 too"},
        {"1,\"Ann\n2,Bob\n", "line 1: a line break inside quotes"},
        {"1,\"Ann", "line 1: a quote is not closed"},
        {"1,\"Ann\" x\n", "line 1: text after a closing quote"},
        {"1,An\"n\n", "line 1: a quote inside a cell without quotes"},
        {"keypad,name\n1,\n", "line 2: no name for keypad 1"},
        {",Ann\n", "line 1: no keypad"},
        {"1,A\x01nn\n", "line 1: a control character"},
        {"1,\xC0\xAF\n", "line 1: bytes that are not UTF-8"},
        {"1,\xED\xA0\x80\n", "line 1: bytes that are not UTF-8"},  // a surrogate
        {"1,Ann\n65536,Bob\n", "line 2: \"65536\": a serial number is 0-65535"},
        {"1,Ann\n88-201331-2,Bob\n", "line 2: \"88-201331-2\": no such production date"},
        {"1,Ann\nall,Bob\n", "line 2: \"all\" is no single keypad"},
        {"1,Ann\nA12,Bob\n", "line 2: \"A12\" is no keypad identifier"},
        {"1,Ann\nkeypad,name\n", "line 2: \"keypad\" is no keypad identifier"},  // a header only on line 1
    };
    for (const auto& c : kCases) {
        Roster r;
        std::string error;
        EXPECT_FALSE(r.Parse(c.text, error)) << c.text;
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << "roster: " << c.text << "\nerror: " << error;
        EXPECT_EQ(r.Size(), 0u);
    }
}

TEST(Roster, LoadNamesTheFile) {
    Roster r;
    std::string error;
    EXPECT_FALSE(r.Load("/nonexistent/roster.csv", error));
    EXPECT_NE(error.find("/nonexistent/roster.csv: No such file"), std::string::npos) << error;
}

}  // namespace
