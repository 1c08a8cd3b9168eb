/*
 * Wraps one IPv4 datagram descriptor together with a broadcast flag that decides which send path
 * is allowed. Both OpenUDPSocket overloads lead into the address version, which binds and then
 * optionally turns broadcast on. Both SendTo overloads and SendBroadcast lead into Send, which
 * checks its arguments and calls sendto. The flag changes only in SetBroadcast, after setsockopt
 * succeeds, and is reset to 0 whenever the socket is opened or closed.
 */
#include "dgramkit/UDPSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Dotted text to a network-order address; false for null or anything else.
bool ParseIPv4(const char* text, uint32_t* address) {
    in_addr parsed{};
    if (text == nullptr || ::inet_pton(AF_INET, text, &parsed) != 1) return false;
    *address = parsed.s_addr;
    return true;
}

}  // namespace

UDPSocket::UDPSocket() : m_socket(-1), m_broadcast(0) {}

UDPSocket::UDPSocket(const UDPSocket& other) = default;

UDPSocket& UDPSocket::operator=(const UDPSocket& other) = default;

UDPSocket::~UDPSocket() { CloseUDPSocket(); }

int UDPSocket::OpenUDPSocket(int broadcast, const char* localIP, int port) {
    uint32_t address = INADDR_ANY;
    // Text that inet_pton refuses, such as "1.2.3", returns 0 before any socket is made; null
    // stays INADDR_ANY.
    if (localIP != nullptr && !ParseIPv4(localIP, &address)) return 0;
    return OpenUDPSocket(broadcast, address, port);
}

int UDPSocket::OpenUDPSocket(int broadcast, uint32_t localAddress, int port) {
    if (m_socket >= 0) return 0;
    if (port < 0 || port > 65535) return 0;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = localAddress;
    local.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return 0;
    }
    m_socket = fd;
    m_broadcast = 0;
    // m_broadcast was just reset to 0, so SetBroadcast(1) reaches setsockopt; when that fails the
    // result is 0 but the socket stays open.
    return broadcast != 0 ? SetBroadcastMode() : 1;
}

void UDPSocket::CloseUDPSocket() {
    if (m_socket < 0) return;
    ::close(m_socket);
    m_socket = -1;
    m_broadcast = 0;
}

int UDPSocket::IsClose() const { return m_socket < 0 ? 1 : 0; }

int UDPSocket::SendTo(const char* ip, int port, const void* data, int length) {
    uint32_t address = 0;
    if (!ParseIPv4(ip, &address)) return -1;
    return SendTo(address, port, data, length);
}

int UDPSocket::SendTo(uint32_t address, int port, const void* data, int length) {
    if (m_broadcast != 0) return -1;
    return Send(address, port, data, length);
}

int UDPSocket::SendBroadcast(int port, const void* data, int length) {
    if (m_broadcast == 0) return 0;
    // htonl turns the host-order INADDR_BROADCAST into the network order Send expects; a failed
    // send (-1) is reported as 0 here.
    const int sent = Send(htonl(INADDR_BROADCAST), port, data, length);
    return sent < 0 ? 0 : sent;
}

int UDPSocket::SetBroadcastMode() { return SetBroadcast(1); }

int UDPSocket::CancelBroadcastMode() { return SetBroadcast(0); }

int UDPSocket::IsBroadcastMode() const { return m_broadcast; }

// The option value is an int: Linux refuses a one-byte value with EINVAL.
int UDPSocket::SetBroadcast(int on) {
    // Checked before the socket: on a closed socket whose mode is 0, CancelBroadcastMode still
    // returns 1.
    if (m_broadcast == on) return 1;
    if (m_socket < 0 || ::setsockopt(m_socket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return 0;
    m_broadcast = on;
    return 1;
}

int UDPSocket::Send(uint32_t address, int port, const void* data, int length) {
    if (m_socket < 0 || port < 0 || port > 65535 || length < 0 || (data == nullptr && length > 0)) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = address;
    to.sin_port = htons(static_cast<uint16_t>(port));
    const ssize_t sent = ::sendto(m_socket, data, static_cast<size_t>(length), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return sent < 0 ? -1 : static_cast<int>(sent);
}
