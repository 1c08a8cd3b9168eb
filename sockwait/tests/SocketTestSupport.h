#pragma once

// Real TCP sockets on 127.0.0.1 for the readiness tests.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        Reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    ~UniqueFd() { Reset(); }
    int Get() const { return m_fd; }
    void Reset(int fd = -1) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

inline sockaddr_in LoopbackAddress(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

inline uint16_t PortOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// A TCP socket bound to 127.0.0.1 on a port the system chose; listening
// unless asked not to (then connecting to it is refused).
inline UniqueFd BoundSocket(bool listening = true) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = LoopbackAddress(0);
    EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << errno;
    if (listening) {
        EXPECT_EQ(::listen(fd.Get(), 8), 0) << errno;
    }
    return fd;
}

// Starts a non-blocking connect to port on 127.0.0.1; the result of connect()
// goes to connectErrno (0 or EINPROGRESS, or the failure).
inline UniqueFd StartConnect(uint16_t port, int& connectErrno) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const sockaddr_in address = LoopbackAddress(port);
    connectErrno = ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
    return fd;
}

// Both ends of one TCP connection on 127.0.0.1.
struct ConnectedPair {
    UniqueFd client;
    UniqueFd server;

    ConnectedPair() {
        UniqueFd listener = BoundSocket();
        client = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_in address = LoopbackAddress(PortOf(listener.Get()));
        EXPECT_EQ(::connect(client.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << errno;
        server = UniqueFd(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        EXPECT_GE(server.Get(), 0) << errno;
    }
};

inline timeval Limit(long seconds, long microseconds = 0) {
    timeval limit{};
    limit.tv_sec = seconds;
    limit.tv_usec = microseconds;
    return limit;
}

// Long enough for anything on this machine that is going to happen at all.
inline timeval LongLimit() { return Limit(10); }
