#pragma once

// A small stand-alone UDP socket with a broadcast mode: in broadcast mode it
// sends only to the limited broadcast address 255.255.255.255, otherwise
// only to a named address.

#include <cstdint>

#include "dgramkit/DgramkitExport.h"

class DGRAMKIT_API UDPSocket {
public:
    UDPSocket();
    // Copies share the socket: both objects then refer to one socket, and the
    // first of them to close (or be destroyed) closes it for both.
    UDPSocket(const UDPSocket& other);
    UDPSocket& operator=(const UDPSocket& other);
    // CloseUDPSocket.
    virtual ~UDPSocket();

    // Creates a UDP socket bound to `localIP` (dotted text; null: every
    // interface) or `localAddress` (network order; INADDR_ANY: every
    // interface) and `port` (host order; 0: any free port). 0 when already
    // open, or when the socket cannot be made or bound (the object then stays
    // closed; a text that is no IPv4 address cannot be bound). Otherwise, with
    // `broadcast` non-zero, the result of SetBroadcastMode (the socket stays
    // open either way); with `broadcast` 0, 1.
    int OpenUDPSocket(int broadcast, const char* localIP, int port);
    int OpenUDPSocket(int broadcast, uint32_t localAddress, int port);

    // Closes the socket if open; broadcast mode 0.
    void CloseUDPSocket();

    // 1 while closed, else 0.
    int IsClose() const;

    // One datagram to `ip` (dotted text) or `address` (network order) and
    // `port` (host order): the bytes sent, or -1 when the send fails, the
    // arguments are invalid or the socket is closed. In broadcast mode: -1
    // without sending. Never raises SIGPIPE.
    int SendTo(const char* ip, int port, const void* data, int length);
    int SendTo(uint32_t address, int port, const void* data, int length);

    // In broadcast mode only (otherwise 0): one datagram to 255.255.255.255
    // and `port`; the bytes sent, or 0 on failure.
    int SendBroadcast(int port, const void* data, int length);

    // Set or clear the socket's permission to send to broadcast addresses
    // (SO_BROADCAST) and the broadcast mode with it: 1 when the mode is (or
    // already was) as wanted, 0 when the option cannot be set (also on a
    // closed socket whose mode differs).
    int SetBroadcastMode();
    int CancelBroadcastMode();
    // 1 in broadcast mode, else 0.
    int IsBroadcastMode() const;

private:
    int SetBroadcast(int on);
    int Send(uint32_t address, int port, const void* data, int length);

    int m_socket;     // -1 while closed
    int m_broadcast;  // 0 or 1
};
