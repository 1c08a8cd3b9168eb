#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>

#include <set>
#include <string>
#include <vector>

#include "dgramkit/NetAdapters.h"

namespace {

std::vector<NetAdapterInfo> Copy(const NetAdapterInfo* first) {
    std::vector<NetAdapterInfo> all;
    for (const NetAdapterInfo* a = first; a != nullptr && all.size() < 10000; a = a->next) all.push_back(*a);
    return all;
}

// The names of the interfaces that have an IPv4 address, from the system itself.
std::set<std::string> InterfacesWithIPv4() {
    std::set<std::string> names;
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) return names;
    for (const ifaddrs* e = all; e != nullptr; e = e->ifa_next)
        if (e->ifa_addr != nullptr && e->ifa_addr->sa_family == AF_INET) names.insert(e->ifa_name);
    ::freeifaddrs(all);
    return names;
}

TEST(NetAdapters, OneEntryPerInterfaceWithIPv4IncludingLoopback) {
    NetAdapters adapters;
    const std::vector<NetAdapterInfo> list = Copy(adapters.GetNetAdapterList());
    ASSERT_FALSE(list.empty());

    std::set<std::string> names;
    bool loopback = false;
    for (const NetAdapterInfo& a : list) {
        SCOPED_TRACE(a.description);
        EXPECT_TRUE(names.insert(a.description).second) << "listed twice";
        char text[INET_ADDRSTRLEN] = "";
        const in_addr address{a.address};
        ASSERT_NE(::inet_ntop(AF_INET, &address, text, sizeof text), nullptr);
        EXPECT_STREQ(a.ipAddress, text);  // text and network-order value agree
        if (std::string(a.description) == "lo") {
            loopback = true;
            EXPECT_STREQ(a.ipAddress, "127.0.0.1");
            EXPECT_EQ(a.address, htonl(INADDR_LOOPBACK));
        }
    }
    EXPECT_TRUE(loopback);
    EXPECT_EQ(names, InterfacesWithIPv4());
}

// A second call frees the first list (ASan: no leak) and gives a fresh one.
TEST(NetAdapters, SecondCallGivesAFreshList) {
    NetAdapters adapters;
    const std::vector<NetAdapterInfo> first = Copy(adapters.GetNetAdapterList());
    const std::vector<NetAdapterInfo> second = Copy(adapters.GetNetAdapterList());
    ASSERT_EQ(first.size(), second.size());
    for (size_t i = 0; i < first.size(); ++i) {
        EXPECT_STREQ(first[i].description, second[i].description);
        EXPECT_EQ(first[i].address, second[i].address);
    }
    EXPECT_EQ(second.back().next, nullptr);
}

}  // namespace
