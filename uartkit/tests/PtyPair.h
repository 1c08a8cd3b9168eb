#pragma once

// Test helpers: a pseudo-terminal pair standing in for a gateway on a serial
// line (the transport opens the slave; the test plays the gateway on the
// master), and waits on conditions with a deadline.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "LeakCounts.h"

namespace uarttest {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Polls `done` until it holds or `limit` passes; true when it held.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

inline int ThreadCount() { return testsupport::ProjectThreadCount(); }
inline int DescriptorCount() { return testsupport::OpenDescriptorCount(); }

// 0, 1, ..., 255 repeated: every byte value, the tty's special ones
// (CR, LF, XON, XOFF, ^C, ^D, DEL) among them.
inline Bytes AllByteValues(size_t count) {
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i);
    return bytes;
}

class PtyPair {
public:
    PtyPair() {
        char name[256] = {};
        if (openpty(&m_master, &m_slave, name, nullptr, nullptr) == 0) {
            m_path = name;
            fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
            fcntl(m_master, F_SETFD, FD_CLOEXEC);
            fcntl(m_slave, F_SETFD, FD_CLOEXEC);
        }
    }
    ~PtyPair() {
        CloseMaster();
        if (m_slave >= 0) close(m_slave);
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool ok() const { return m_master >= 0 && m_slave >= 0; }
    const std::string& path() const { return m_path; }
    int master() const { return m_master; }
    // The test's own descriptor of the slave: it sees the same queues as the
    // transport's.
    int slave() const { return m_slave; }

    // The gateway goes away.
    void CloseMaster() {
        if (m_master >= 0) close(m_master);
        m_master = -1;
    }

    // Writes all of `bytes` to the master (the transport's input).
    bool Send(const Bytes& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(m_master, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
            } else if (n < 0 && errno == EAGAIN) {
                pollfd p{m_master, POLLOUT, 0};
                if (poll(&p, 1, 10000) <= 0) return false;
            } else if (!(n < 0 && errno == EINTR)) {
                return false;
            }
        }
        return true;
    }

    // Reads from the master until `count` bytes came or nothing more comes
    // within `quiet` (what the transport wrote).
    Bytes Receive(size_t count, std::chrono::milliseconds quiet = 5s) {
        Bytes out;
        uint8_t buffer[4096];
        while (out.size() < count) {
            pollfd p{m_master, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
            const ssize_t n = read(m_master, buffer, std::min(sizeof buffer, count - out.size()));
            if (n > 0) {
                out.insert(out.end(), buffer, buffer + n);
            } else if (!(n < 0 && (errno == EAGAIN || errno == EINTR))) {
                break;
            }
        }
        return out;
    }

    // Everything the master holds now.
    Bytes Drain() {
        Bytes out;
        uint8_t buffer[4096];
        for (;;) {
            const ssize_t n = read(m_master, buffer, sizeof buffer);
            if (n > 0) {
                out.insert(out.end(), buffer, buffer + n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            pollfd p{m_master, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) return out;  // the kernel may still be moving bytes
        }
    }

    // Bytes queued for the transport to read.
    int SlaveQueued() const {
        int queued = 0;
        ioctl(m_slave, FIONREAD, &queued);
        return queued;
    }

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_path;
};

}  // namespace uarttest
