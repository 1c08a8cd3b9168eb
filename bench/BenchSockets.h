#pragma once

// UDP sockets on 127.0.0.1 for the benchmark programs that play a gateway or
// the engine's side of the conversation.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace benchsock {

inline const uint32_t kLoopback = htonl(INADDR_LOOPBACK);  // network order

inline sockaddr_in Loopback(int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = kLoopback;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    return sa;
}

// A datagram socket bound to 127.0.0.1 on a port the system chose, which goes
// to `port`.
inline int BoundUdpSocket(int& port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
    return fd;
}

// A port of 127.0.0.1 that was free a moment ago.
inline int FreeUdpPort() {
    int port = 0;
    ::close(BoundUdpSocket(port));
    return port;
}

}  // namespace benchsock
