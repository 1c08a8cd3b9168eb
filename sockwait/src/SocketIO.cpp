#include "sockwait/SocketIO.h"

#include <netdb.h>
#include <sys/socket.h>

#include "AddressText.h"

namespace SocketIO {

int GetIPAddress(const std::string& hostName, std::string& ipText) {
    using namespace sockwait_detail;
    if (IsDottedAddress(hostName)) {
        ipText = hostName;
        return 1;
    }
    // The resolver would read only up to a NUL byte, and a different name.
    const bool refused = hostName.empty() || hostName.find('\0') != std::string::npos || IsOtherNumericText(hostName) ||
                         IsInReservedInvalidDomain(hostName);
    if (refused) {
        ipText.clear();
        return 0;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
    addrinfo* answer = nullptr;
    if (::getaddrinfo(hostName.c_str(), nullptr, &hints, &answer) != 0) {
        ipText.clear();
        return 0;
    }
    const int found = FirstIPv4Text(answer, ipText);
    ::freeaddrinfo(answer);
    return found;
}

}  // namespace SocketIO
