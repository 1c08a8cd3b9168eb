/*
 * Builds the adapter list from the system's per-address interface list (getifaddrs), keeping one
 * entry per interface name with an IPv4 address. Entries are first gathered in a vector, where a
 * name already present skips later addresses of that interface. They are then copied into a single
 * array that the object owns, and the `next` pointers chain its consecutive elements.
 */
#include "dgramkit/NetAdapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <vector>

NetAdapters::NetAdapters() = default;

NetAdapters::~NetAdapters() = default;

// getifaddrs lists one entry per address; an interface with several IPv4
// addresses appears once, with the first of them.
NetAdapterInfo* NetAdapters::GetNetAdapterList() {
    // The old array is released first, so pointers returned by an earlier call dangle even when
    // this call then returns null.
    m_list.reset();
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) return nullptr;

    std::vector<NetAdapterInfo> found;
    for (const ifaddrs* entry = all; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || entry->ifa_name == nullptr) continue;
        NetAdapterInfo info{};
        std::snprintf(info.description, sizeof info.description, "%s", entry->ifa_name);
        bool seen = false;
        for (const NetAdapterInfo& earlier : found)
            seen = seen || std::strcmp(earlier.description, info.description) == 0;
        if (seen) continue;
        info.address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
        const in_addr address{info.address};
        ::inet_ntop(AF_INET, &address, info.ipAddress, sizeof info.ipAddress);
        found.push_back(info);
    }
    ::freeifaddrs(all);
    if (found.empty()) return nullptr;

    m_list = std::make_unique<NetAdapterInfo[]>(found.size());
    for (size_t i = 0; i < found.size(); ++i) {
        m_list[i] = found[i];
        // Set after the copy, because the gathered entries hold null and the links must point into
        // m_list, not into the vector.
        m_list[i].next = i + 1 < found.size() ? &m_list[i + 1] : nullptr;
    }
    return &m_list[0];
}
