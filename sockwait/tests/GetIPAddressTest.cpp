#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "../src/AddressText.h"
#include "LeakCounts.h"
#include "sockwait/SocketIO.h"

// No case needs a name server: names come from /etc/hosts or lie in the
// reserved domain "invalid", which is answered without asking one.

namespace {

using SocketIO::GetIPAddress;

constexpr char kStale[] = "stale text";

TEST(SocketIOGetIPAddress, DottedAddressIsReturnedAsItStands) {
    for (const char* address : {"10.1.2.3", "127.0.0.1", "0.0.0.0", "255.255.255.255", "192.0.2.200"}) {
        std::string ip = kStale;
        EXPECT_EQ(GetIPAddress(address, ip), 1) << address;
        EXPECT_EQ(ip, address);
    }
}

TEST(SocketIOGetIPAddress, LocalhostResolvesFromTheHostsFile) {
    std::string ip = kStale;
    ASSERT_EQ(GetIPAddress("localhost", ip), 1);
    EXPECT_EQ(ip.rfind("127.", 0), 0u) << ip;
    in_addr parsed{};
    EXPECT_EQ(::inet_pton(AF_INET, ip.c_str(), &parsed), 1) << ip;
}

TEST(SocketIOGetIPAddress, RefusedNamesGiveZeroAndAnEmptyText) {
    const std::string withNul("localhost\0.invalid", 18);
    const std::string cases[] = {
        "no-such-host.invalid",
        "No-Such-Host.INVALID.",  // any case, with the final dot
        "invalid",
        "",
        withNul,
        // Numbers the resolver would read in a way nobody meant.
        "127.1",
        "010.1.2.3",  // octal: 8.1.2.3
        "0x7f.0.0.1",
        "2130706433",
        "1.2.3.4 trailing",
        // Digits and dots that are no address at all.
        "256.1.1.1",
        "1.2.3.4.5",
        "127.0.0.1.",
        "...",
    };
    for (const std::string& name : cases) {
        std::string ip = kStale;
        EXPECT_EQ(GetIPAddress(name, ip), 0) << name;
        EXPECT_EQ(ip, "") << name;
    }
}

TEST(SocketIOGetIPAddress, ReservedDomainIsMatchedAsAWholeLabel) {
    using sockwait_detail::IsInReservedInvalidDomain;
    EXPECT_TRUE(IsInReservedInvalidDomain("a.b.invalid"));
    EXPECT_TRUE(IsInReservedInvalidDomain("a.invalid."));
    EXPECT_FALSE(IsInReservedInvalidDomain("notinvalid"));
    EXPECT_FALSE(IsInReservedInvalidDomain("invalid.example"));
    EXPECT_FALSE(IsInReservedInvalidDomain("nvalid"));
}

// Resolver answers that getaddrinfo does not give for an IPv4 question but
// that the first-address rule must still handle.
TEST(SocketIOGetIPAddress, AnswerWithoutAnIPv4AddressGivesZeroAndAnEmptyText) {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    ASSERT_EQ(::inet_pton(AF_INET, "192.0.2.9", &v4.sin_addr), 1);
    sockaddr_in v4b = v4;
    ASSERT_EQ(::inet_pton(AF_INET, "192.0.2.10", &v4b.sin_addr), 1);

    addrinfo second{};
    second.ai_family = AF_INET;
    second.ai_addr = reinterpret_cast<sockaddr*>(&v4b);
    second.ai_addrlen = sizeof v4b;
    addrinfo first{};
    first.ai_family = AF_INET;
    first.ai_addr = reinterpret_cast<sockaddr*>(&v4);
    first.ai_addrlen = sizeof v4;
    first.ai_next = &second;
    addrinfo shortEntry{};  // claims IPv4 but is too short to hold it
    shortEntry.ai_family = AF_INET;
    shortEntry.ai_addr = reinterpret_cast<sockaddr*>(&v4);
    shortEntry.ai_addrlen = 2;
    addrinfo nullEntry{};
    nullEntry.ai_family = AF_INET;
    addrinfo v6Only{};
    v6Only.ai_family = AF_INET6;
    v6Only.ai_addr = reinterpret_cast<sockaddr*>(&v6);
    v6Only.ai_addrlen = sizeof v6;

    std::string ip = kStale;
    EXPECT_EQ(sockwait_detail::FirstIPv4Text(nullptr, ip), 0);
    EXPECT_EQ(ip, "");
    ip = kStale;
    EXPECT_EQ(sockwait_detail::FirstIPv4Text(&v6Only, ip), 0);
    EXPECT_EQ(ip, "");
    ip = kStale;
    nullEntry.ai_next = &shortEntry;
    EXPECT_EQ(sockwait_detail::FirstIPv4Text(&nullEntry, ip), 0);
    EXPECT_EQ(ip, "");

    // Entries that are no usable IPv4 address are passed over; the first one
    // that is wins.
    v6Only.ai_next = &nullEntry;
    shortEntry.ai_next = &first;
    ip = kStale;
    EXPECT_EQ(sockwait_detail::FirstIPv4Text(&v6Only, ip), 1);
    EXPECT_EQ(ip, "192.0.2.9");
}

TEST(SocketIOGetIPAddress, LookupsLeaveNoDescriptorOpen) {
    std::string ip;
    ASSERT_EQ(SocketIO::GetIPAddress("localhost", ip), 1);  // the resolver's one-time set-up
    const int before = testsupport::OpenDescriptorCount();
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(SocketIO::GetIPAddress("localhost", ip), 1);
        EXPECT_EQ(SocketIO::GetIPAddress("gone.invalid", ip), 0);
    }
    EXPECT_EQ(testsupport::OpenDescriptorCount(), before);
}

}  // namespace
