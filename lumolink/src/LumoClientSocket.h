#pragma once

// The TCP side of a packet client: the socket, its receive thread
// ("lumo-recv") and the receive buffer (its size from the settings,
// ReceiveBufferSize in LumoConfig.h).
//
// Connect, Disconnect and sends may come from any thread. Disconnect shuts
// the socket down (which wakes the receive thread and any send waiting for
// room), waits for the receive thread to end and only then closes the
// descriptor, after every send has left it: a descriptor number is never
// closed while another thread may still use it.

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace lumolink {

class LumoClientSocket {
public:
    explicit LumoClientSocket(uint32_t receiveBufferSize);
    // The owner disconnects first.
    virtual ~LumoClientSocket();
    LumoClientSocket(const LumoClientSocket&) = delete;
    LumoClientSocket& operator=(const LumoClientSocket&) = delete;

    // 1 when connected to host (dotted IPv4 or a name) within timeoutMs, else 0.
    // A connected socket is disconnected first.
    int Connect(const char* host, unsigned short port, int timeoutMs);
    void Disconnect();
    // 1 while the socket is open and its receive thread has not seen the
    // connection end.
    int IsConnected() const;

    // Sends every byte of the pieces within timeoutMs in all: 0 when all were
    // sent; -1 when not connected; otherwise the errno of the failed wait or
    // send (ETIMEDOUT when the peer takes nothing in time, EPIPE or
    // ECONNRESET when the connection is gone).
    int Send(const void* bytes, uint32_t length, int timeoutMs);
    int SendParts(iovec* parts, int count, int timeoutMs);

    // The number of the current connection, counted from 1 by each Connect.
    uint64_t Generation() const { return m_generation.load(); }

protected:
    // True while a disconnect is under way (the receive thread is to end).
    bool IsStopping() const { return m_stopping.load(); }

    // Receive-thread hooks.
    virtual void OnConnected() = 0;  // before the receive thread starts
    virtual void OnReceived(const unsigned char* bytes, uint32_t length) = 0;
    // Where received bytes may go directly (room in *room), or null.
    virtual unsigned char* DirectSpace(uint32_t* room) = 0;
    virtual void OnDirectReceived(uint32_t length) = 0;
    // The connection ended by itself (not by Disconnect): `code` is the
    // wait's result, or 0 for the peer's orderly close, or the receive errno.
    virtual void OnConnectionLost(uint64_t generation, long code) = 0;

private:
    void ReceiveLoop(int fd, uint64_t generation);
    void DisconnectLocked();

    std::mutex m_connectLock;        // Connect and Disconnect, one at a time
    std::shared_mutex m_socketLock;  // sends (shared) against closing (exclusive)
    std::atomic<int> m_socket{-1};
    std::thread m_thread;
    std::atomic<bool> m_stopping{false};  // a disconnect is under way
    std::atomic<bool> m_alive{false};     // the receive thread still reads
    std::atomic<uint64_t> m_generation{0};
    std::unique_ptr<unsigned char[]> m_recvBuf;
    const uint32_t m_recvSize;
};

}  // namespace lumolink
