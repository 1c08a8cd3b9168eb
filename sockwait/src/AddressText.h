#pragma once

// The rules of GetIPAddress that need no resolver, apart so that tests can
// reach the cases the resolver never produces.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>

#include <cstring>
#include <string>

namespace sockwait_detail {

// Four decimal numbers 0 to 255 without leading zeros.
inline bool IsDottedAddress(const std::string& text) {
    in_addr address{};
    return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// A text that the resolver would read as an address in one of the old short,
// octal or hexadecimal forms, or that is made only of digits and dots.
inline bool IsOtherNumericText(const std::string& text) {
    in_addr address{};
    if (::inet_aton(text.c_str(), &address) != 0) return true;
    return !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos;
}

// "invalid" and every name below it, with or without the final dot.
inline bool IsInReservedInvalidDomain(std::string name) {
    if (!name.empty() && name.back() == '.') name.pop_back();
    constexpr char kDomain[] = "invalid";
    constexpr size_t kLength = sizeof kDomain - 1;
    if (name.size() < kLength) return false;
    if (::strcasecmp(name.c_str() + name.size() - kLength, kDomain) != 0) return false;
    return name.size() == kLength || name[name.size() - kLength - 1] == '.';
}

// The first IPv4 address of a resolver's answer in dotted form: 1. An answer
// without one: 0 and ipText empty.
inline int FirstIPv4Text(const addrinfo* answer, std::string& ipText) {
    for (const addrinfo* entry = answer; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || entry->ai_addr == nullptr || entry->ai_addrlen < sizeof(sockaddr_in)) {
            continue;
        }
        sockaddr_in address{};
        std::memcpy(&address, entry->ai_addr, sizeof address);
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) == nullptr || text[0] == '\0') continue;
        ipText = text;
        return 1;
    }
    ipText.clear();
    return 0;
}

}  // namespace sockwait_detail
