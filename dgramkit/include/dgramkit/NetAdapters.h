#pragma once

// The machine's network adapters, for a choice of local address: one entry per
// interface that has an IPv4 address, in the order the system lists them.

#include <net/if.h>

#include <cstdint>
#include <memory>

#include "dgramkit/DgramkitExport.h"

// One adapter. The entries of a list are linked by `next` (null after the last).
struct NetAdapterInfo {
    NetAdapterInfo* next;
    char description[IF_NAMESIZE];  // the interface name ("lo", "eth0"), zero-terminated
    char ipAddress[16];             // its first IPv4 address as dotted text, zero-terminated
    uint32_t address;               // the same address in network byte order
};

class DGRAMKIT_API NetAdapters {
public:
    NetAdapters();
    // Frees the list.
    ~NetAdapters();
    NetAdapters(const NetAdapters&) = delete;
    NetAdapters& operator=(const NetAdapters&) = delete;

    // Frees the previous list and reads the adapters anew: the first entry of
    // the list, which the object owns until the next call or its destruction;
    // null when the system's list cannot be read or no interface has an IPv4
    // address.
    NetAdapterInfo* GetNetAdapterList();

private:
    std::unique_ptr<NetAdapterInfo[]> m_list;
};
