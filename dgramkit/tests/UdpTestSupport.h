#pragma once

// Helpers of the UDP tests: plain loopback sockets, a free port, a recorder of
// receive callbacks that can be waited on with a deadline, and counts of this
// process's descriptors and threads.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LeakCounts.h"

namespace udptest {

inline const uint32_t kLoopback = htonl(INADDR_LOOPBACK);
constexpr std::chrono::seconds kDeadline{10};

inline sockaddr_in LoopbackAddress(int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = kLoopback;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    return sa;
}

// A plain UDP socket bound to 127.0.0.1 (port 0: any free port).
class PlainSocket {
public:
    explicit PlainSocket(int port = 0) {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in sa = LoopbackAddress(port);
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) Close();
    }
    ~PlainSocket() { Close(); }
    PlainSocket(const PlainSocket&) = delete;
    PlainSocket& operator=(const PlainSocket&) = delete;

    bool Ok() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    int Port() const {
        sockaddr_in sa{};
        socklen_t length = sizeof sa;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &length);
        return ntohs(sa.sin_port);
    }
    void Close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    ssize_t SendTo(int port, const void* data, size_t length) const {
        const sockaddr_in to = LoopbackAddress(port);
        return ::sendto(m_fd, data, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    // One datagram within the deadline; false when none came.
    bool Receive(std::string* bytes, sockaddr_in* from = nullptr) const {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())) != 1) return false;
        char buffer[65536];
        sockaddr_in sender{};
        socklen_t length = sizeof sender;
        const ssize_t n = ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &length);
        if (n < 0) return false;
        bytes->assign(buffer, static_cast<size_t>(n));
        if (from != nullptr) *from = sender;
        return true;
    }

private:
    int m_fd = -1;
};

// A port that was free a moment ago (another process could take it in
// between; good enough on a test machine).
inline int FreeUdpPort() { return PlainSocket().Port(); }

struct Event {
    int event;
    uint32_t address;
    int port;
    uintptr_t param;
    long length;
    std::string bytes;  // copied from param for event 100
    std::thread::id thread;
};

// Records receive callbacks (on the listening thread) for the test thread.
class Recorder {
public:
    static void Callback(void* user, int event, uint32_t address, int port, uintptr_t param, long length) {
        auto* self = static_cast<Recorder*>(user);
        Event e{event, address, port, param, length, {}, std::this_thread::get_id()};
        if (event == 100) e.bytes.assign(reinterpret_cast<const char*>(param), static_cast<size_t>(length));
        {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            self->m_events.push_back(std::move(e));
        }
        self->m_changed.notify_all();
    }

    // Waits until `count` events have come, or the deadline passes.
    bool WaitFor(size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kDeadline, [&] { return m_events.size() >= count; });
    }

    std::vector<Event> Events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
};

inline int OpenDescriptors() { return testsupport::OpenDescriptorCount(); }
using testsupport::ThreadsNamed;

}  // namespace udptest
