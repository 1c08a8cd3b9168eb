#pragma once

// Test support for the packet client: packets built by hand, byte by byte, and
// a raw TCP peer on 127.0.0.1 that sends whatever a test gives it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lumolink/lumolink.h"

namespace lumotest {

using Bytes = std::vector<unsigned char>;

// One header as a sender writes it, every field little-endian.
struct Head {
    uint32_t magic = LUMO_PACKET_MAGIC;
    uint32_t version = 1;
    uint32_t packetId = 0;
    uint32_t localAddr = 0;
    uint32_t groupMark = 0;
    uint32_t total = 0;
    uint16_t sn = 0;
    uint16_t command = 0;
    uint32_t value = 0;
    uint32_t json = 0;
    uint32_t binary = 0;
    uint32_t payload = 0;
    uint32_t payloadCheck = 0;
    uint32_t headerCheck = 0;
};

inline void Put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
inline void Put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<unsigned char>(v));
    b.push_back(static_cast<unsigned char>(v >> 8));
}
inline uint32_t Get32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }
inline uint16_t Get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

inline Bytes HeaderBytes(const Head& h) {
    Bytes b;
    Put32(b, h.magic);
    Put32(b, h.version);
    Put32(b, h.packetId);
    Put32(b, h.localAddr);
    Put32(b, h.groupMark);
    Put32(b, h.total);
    Put16(b, h.sn);
    Put16(b, h.command);
    Put32(b, h.value);
    Put32(b, h.json);
    Put32(b, h.binary);
    Put32(b, h.payload);
    b.insert(b.end(), 12, 0);
    Put32(b, h.payloadCheck);
    Put32(b, h.headerCheck);
    return b;
}

// A whole packet of one JSON part: header + text.
inline Bytes JsonPacket(uint16_t command, uint32_t value, const std::string& text, uint32_t localAddr = 0) {
    Head h;
    h.command = command;
    h.value = value;
    h.localAddr = localAddr;
    h.total = h.json = h.payload = static_cast<uint32_t>(text.size());
    Bytes b = HeaderBytes(h);
    b.insert(b.end(), text.begin(), text.end());
    return b;
}

// A packet split into a main packet and sub-packets of at most `piece` bytes.
inline Bytes SplitPacket(uint16_t command, const Bytes& payload, uint32_t piece, uint32_t groupMark) {
    Bytes out;
    const uint32_t total = static_cast<uint32_t>(payload.size());
    uint32_t at = 0;
    uint16_t sn = 0;
    do {
        const uint32_t n = std::min<uint32_t>(piece, total - at);
        Head h;
        h.command = command;
        h.groupMark = groupMark;
        h.total = total;
        h.json = total;
        h.sn = sn++;
        h.payload = n;
        const Bytes head = HeaderBytes(h);
        out.insert(out.end(), head.begin(), head.end());
        out.insert(out.end(), payload.begin() + at, payload.begin() + at + n);
        at += n;
    } while (at < total);
    return out;
}

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A listening socket on 127.0.0.1 and the one connection it accepts.
class RawPeer {
public:
    RawPeer() {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_listen, 4);
        socklen_t len = sizeof a;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
    }
    ~RawPeer() {
        Close();
        ::close(m_listen);
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    unsigned short Port() const { return m_port; }

    // Takes the pending connection (waits up to 10 s).
    bool Accept() {
        pollfd p{m_listen, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) return false;
        Close();
        m_conn = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        return m_conn >= 0;
    }
    // A small receive buffer, so that a peer that reads nothing stalls a sender soon.
    void ShrinkReceiveBuffer() {
        const int size = 4096;
        ::setsockopt(m_listen, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }

    bool Send(const Bytes& b) { return Send(b.data(), b.size()); }
    bool Send(const void* data, size_t size) {
        const char* p = static_cast<const char*>(data);
        while (size > 0) {
            const ssize_t n = ::send(m_conn, p, size, MSG_NOSIGNAL);
            if (n <= 0) return false;
            p += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }
    // Reads exactly `size` bytes (10 s deadline); fewer when the stream ends.
    Bytes Receive(size_t size) {
        Bytes out(size);
        size_t got = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (got < size && std::chrono::steady_clock::now() < deadline) {
            pollfd p{m_conn, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;
            const ssize_t n = ::recv(m_conn, out.data() + got, size - got, 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        out.resize(got);
        return out;
    }
    // Ends both directions but keeps the descriptor (safe while another
    // thread still sends: its sends fail).
    void Shutdown() { ::shutdown(m_conn, SHUT_RDWR); }
    // Ends the connection: orderly, or with a reset.
    void Close(bool reset = false) {
        if (m_conn < 0) return;
        if (reset) {
            const linger l{1, 0};
            ::setsockopt(m_conn, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        ::close(m_conn);
        m_conn = -1;
    }

private:
    int m_listen = -1;
    int m_conn = -1;
    unsigned short m_port = 0;
};

}  // namespace lumotest
