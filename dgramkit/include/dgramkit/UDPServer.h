#pragma once

// The UDP transport: one datagram socket bound to a local address and port,
// with a listening thread that hands every received datagram to the receive
// callback, and sends of whole datagrams to a gateway's address and port.
//
// Receive callback events (see iportlink/IPortLink.h):
// - 100 (PORTLINK_EVENT_DATA): one datagram; address = the sender's IPv4
//   address in network order, port = the sender's port in host order,
//   parameter = pointer to the bytes (valid during the call only), length =
//   byte count, 0 for an empty datagram. A chunk is at most 2,048 bytes
//   (kPortLinkMaxChunk).
// - 2 (PORTLINK_EVENT_UDP_ERROR): a receive failed and reception goes on;
//   address and port = the local ones of the open record, parameter = errno,
//   length 1. A datagram longer than 2,048 bytes is dropped whole (never
//   delivered cut), logged (LOG_Errorinfo) and reported this way with
//   EMSGSIZE (90).

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "dgramkit/DgramkitExport.h"
#include "iportlink/IPortLink.h"

class DGRAMKIT_API UDPServer : public IPortLink {
public:
    UDPServer();
    // Releases only the send lock: the owner calls macClose first.
    ~UDPServer() override;
    UDPServer(const UDPServer&) = delete;
    UDPServer& operator=(const UDPServer&) = delete;

    // ComUdp.
    ComType macGetType() override;

    // `param` is a UdpOpenParam (address in network order, 0 = every
    // interface; port in host order, 0 = any free port), copied. 0 when the
    // socket is bound and the listening thread runs; 1 when already open;
    // otherwise errno of the failed step (EINVAL for a null record or a port
    // outside 0..65535, EADDRINUSE (98) when the address is taken), with the
    // transport left closed and ready to be opened again.
    int macOpen(const void* param) override;

    // Stops and joins the listening thread (a blocked receive is woken, so
    // this does not wait for traffic), then closes the socket. The transport
    // can be opened again. Must not be called from the receive callback: it
    // is refused there (and logged).
    void macClose() override;

    // 1 while the socket is open and the listening thread exists, else 0.
    int macIsVisable() override;

    // One datagram of `length` bytes to `address` (IPv4, network order) and
    // `port` (host order), serialised with other senders. Address 0 or port 0:
    // 0, nothing sent. Otherwise the bytes sent, or -1 when the transport is
    // closed, the arguments are invalid (negative length, null data, port
    // above 65535) or the send fails. Never raises SIGPIPE.
    int macSend(const void* data, int length, uint32_t address, int port) override;

    // Called before macOpen; not guarded against a running listening thread.
    void macSetRev(void* user, PortLinkRevCallback callback) override;

    // Null: this transport keeps no error text (macOpen returns errno).
    const char* macGetErrorInfo() override;

    // The local port the socket is bound to (host order; the one the system
    // chose for a port of 0), 0 while closed.
    int BoundPort() const { return m_boundPort.load(); }

private:
    void Listen(int socket);
    void Report(int event, uint32_t address, int port, uintptr_t param, long length);

    void* m_user = nullptr;
    PortLinkRevCallback m_callback = nullptr;
    uint32_t m_localAddress = 0;      // network order
    int m_localPort = 0;              // host order
    std::atomic<int> m_boundPort{0};  // host order, 0 while closed
    std::atomic<bool> m_stop{true};   // set while closed or closing
    std::atomic<int> m_socket{-1};    // set only while the listening thread runs
    std::thread m_thread;
    std::mutex m_sendLock;  // serialises macSend, and macClose's closing of the socket
};
