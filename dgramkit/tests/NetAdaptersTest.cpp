/*
 * Checks what NetAdapters reports against the system's own interface list. Copy turns the linked
 * list from GetNetAdapterList into a vector before any check runs. Both the system list and the
 * adapter list are reduced to sets of interface names, which lets the two be compared whole. The
 * last test forks a child into a private network namespace, adds a second address to the loopback
 * there, and reports back only through its exit status.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "dgramkit/NetAdapters.h"

namespace {

// Walks the `next` chain and copies each node by value. The walk stops after 10,000 entries, so a
// chain whose pointers loop cannot hang the test.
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
    // The later `back()` and loopback checks need at least one entry.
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

// The exit status a forked child uses to tell the parent to skip the test rather than fail it.
constexpr int kSkipped = 77;

bool BringLoopbackUp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    // The flags are read first so that OR-ing in IFF_UP keeps the others. If the read fails, `up
    // &&` skips the write.
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    ::close(fd);
    return up;
}

// Adds a further IPv4 address to an interface (rtnetlink RTM_NEWADDR), as
// `ip addr add <ip>/<prefix> dev <name>` does.
bool AddAddress(const char* name, const char* ip, int prefix) {
    in_addr address{};
    if (::inet_pton(AF_INET, ip, &address) != 1) return false;
    struct {
        nlmsghdr header;
        ifaddrmsg body;
        char attributes[64];
    } request{};
    // The length starts as header plus ifaddrmsg and grows with each aligned attribute. Header 16
    // + body 8 = 24, then two RTA_LENGTH(4) = 8 attributes make 40 bytes, which fits in the
    // 64-byte tail.
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    request.header.nlmsg_type = RTM_NEWADDR;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK;
    request.body.ifa_family = AF_INET;
    request.body.ifa_prefixlen = static_cast<unsigned char>(prefix);
    request.body.ifa_scope = RT_SCOPE_HOST;  // refused otherwise for a loopback address
    request.body.ifa_index = ::if_nametoindex(name);
    // Both attributes carry the same address, as for any non-point-to-point interface.
    for (const unsigned short type : {IFA_LOCAL, IFA_ADDRESS}) {
        auto* attribute =
            reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
        attribute->rta_type = type;
        attribute->rta_len = RTA_LENGTH(sizeof address);
        std::memcpy(RTA_DATA(attribute), &address, sizeof address);
        request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);
    }
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return false;
    bool added = ::send(fd, &request, request.header.nlmsg_len, 0) == static_cast<ssize_t>(request.header.nlmsg_len);
    char reply[4096];
    const ssize_t n = added ? ::recv(fd, reply, sizeof reply, 0) : -1;
    const auto* answer = reinterpret_cast<const nlmsghdr*>(reply);
    added = n >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))) && answer->nlmsg_type == NLMSG_ERROR &&
            static_cast<const nlmsgerr*>(NLMSG_DATA(answer))->error == 0;
    ::close(fd);
    return added;
}

// In a network namespace of its own, whose only interface is the loopback
// with 127.0.0.1 and a second address: the interface is listed once.
int SecondAddressInChild() {
    // A new namespace starts with its loopback down and without 127.0.0.2. If either step fails,
    // the child reports a skip.
    if (!BringLoopbackUp() || !AddAddress("lo", "127.0.0.2", 8)) return kSkipped;
    NetAdapters adapters;
    const std::vector<NetAdapterInfo> list = Copy(adapters.GetNetAdapterList());
    if (list.size() != 1) return 1;
    if (std::strcmp(list[0].description, "lo") != 0 || std::strcmp(list[0].ipAddress, "127.0.0.1") != 0) return 2;
    return 0;
}

TEST(NetAdapters, InterfaceWithSeveralAddressesIsListedOnce) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A bare CLONE_NEWNET needs privilege. The fallback creates a user namespace along with
        // it.
        if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) ::_exit(kSkipped);
        ::_exit(SecondAddressInChild());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child status " << status;
    if (WEXITSTATUS(status) == kSkipped) GTEST_SKIP() << "no network namespace with a second address here";
    // Exit codes 1 and 2 come from the two checks in SecondAddressInChild.
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not one entry, 2: not lo(127.0.0.1)";
}

}  // namespace
