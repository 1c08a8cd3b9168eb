/*
 * Checks the adapters command. PrintAdapters writes a linked list as one "description(address)"
 * line per adapter and nothing for null. RunAdapters on the host lists well-formed lines including
 * loopback. --help exits 0, while an extra argument exits 2 with nothing on standard output.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <sstream>

#include "Adapters.h"

namespace {

struct Result {
    int status;
    std::string out;
    std::string err;
};

Result Adapters(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    const int status = tallyctl::RunAdapters(args, out, err);
    return {status, out.str(), err.str()};
}

// Zero-initialised, so next is null and the adapter ends a list; snprintf cuts each text to its
// field's size.
NetAdapterInfo Adapter(const char* name, const char* ip) {
    NetAdapterInfo a{};
    std::snprintf(a.description, sizeof a.description, "%s", name);
    std::snprintf(a.ipAddress, sizeof a.ipAddress, "%s", ip);
    return a;
}

TEST(TallyctlAdapters, OneLinePerAdapterAsDescriptionAndAddress) {
    NetAdapterInfo second = Adapter("enp0s31f6", "255.255.255.255");
    NetAdapterInfo first = Adapter("lo", "127.0.0.1");
    first.next = &second;
    std::ostringstream out;
    tallyctl::PrintAdapters(&first, out);
    EXPECT_EQ(out.str(), "lo(127.0.0.1)\nenp0s31f6(255.255.255.255)\n");
    std::ostringstream none;
    tallyctl::PrintAdapters(nullptr, none);
    EXPECT_EQ(none.str(), "");
}

// Needs a host whose loopback adapter is named lo with 127.0.0.1.
TEST(TallyctlAdapters, ListsThisMachinesAdaptersWithLoopback) {
    const Result r = Adapters({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // A name free of parentheses and blanks, then a dotted four-part address in parentheses.
    const std::regex line(R"([^()\s]+\((\d{1,3}\.){3}\d{1,3}\))");
    std::istringstream lines(r.out);
    bool loopback = false;
    for (std::string l; std::getline(lines, l);) {
        EXPECT_TRUE(std::regex_match(l, line)) << l;
        loopback = loopback || l == "lo(127.0.0.1)";
    }
    EXPECT_TRUE(loopback) << r.out;
}

TEST(TallyctlAdapters, Usage) {
    const Result help = Adapters({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: tallyctl adapters"), std::string::npos);
    const Result extra = Adapters({"eth0"});
    EXPECT_EQ(extra.status, 2);
    EXPECT_EQ(extra.out, "");
    EXPECT_NE(extra.err.find("unexpected argument \"eth0\""), std::string::npos);
}

}  // namespace
