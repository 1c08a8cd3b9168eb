#include "dgramkit/UDPServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "iportlink/Log.h"

namespace {

// The listening thread waits this long before its first receive, as the
// original transport did; macClose cuts the wait short.
constexpr int kStartDelayMs = 100;

sockaddr_in MakeAddress(uint32_t address, int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    return sa;
}

bool ValidPort(int port) { return port >= 0 && port <= 65535; }

}  // namespace

UDPServer::UDPServer() = default;

UDPServer::~UDPServer() = default;

ComType UDPServer::macGetType() { return ComUdp; }

int UDPServer::macOpen(const void* param) {
    if (m_socket.load() >= 0 || m_thread.joinable()) return 1;
    if (param == nullptr) return EINVAL;
    const auto* record = static_cast<const UdpOpenParam*>(param);
    m_localAddress = record->address;
    m_localPort = record->port;
    if (!ValidPort(m_localPort)) return EINVAL;

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    const sockaddr_in local = MakeAddress(m_localAddress, m_localPort);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        const int error = errno;
        ::close(fd);
        return error;
    }

    sockaddr_in bound{};
    socklen_t boundLength = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0)
        m_boundPort.store(ntohs(bound.sin_port));

    m_stop.store(false);
    try {
        m_thread = std::thread(&UDPServer::Listen, this, fd);
        // Named from here, so it carries its name from the moment macOpen returns.
        pthread_setname_np(m_thread.native_handle(), "udp-listen");
    } catch (const std::system_error& e) {
        m_stop.store(true);
        m_boundPort.store(0);
        ::close(fd);
        return e.code().value() != 0 ? e.code().value() : EAGAIN;
    }
    std::lock_guard<std::mutex> lock(m_sendLock);
    m_socket.store(fd);
    return 0;
}

void UDPServer::macClose() {
    if (m_thread.joinable() && m_thread.get_id() == std::this_thread::get_id()) {
        CLog::Writestr(1, CLog::LOG_Errorinfo, "错误", "UDPServer::macClose 不能在接收回调中调用");
        return;
    }
    m_stop.store(true);
    // Shutting the receiving side down wakes a receive blocked on the socket
    // (and the start delay's poll); the result is ENOTCONN for an unconnected
    // datagram socket, but the wake-up happens all the same.
    const int fd = m_socket.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RD);
    if (m_thread.joinable()) m_thread.join();
    std::lock_guard<std::mutex> lock(m_sendLock);
    if (m_socket.load() >= 0) ::close(m_socket.exchange(-1));
    m_boundPort.store(0);
}

int UDPServer::macIsVisable() { return m_socket.load() >= 0 ? 1 : 0; }

int UDPServer::macSend(const void* data, int length, uint32_t address, int port) {
    if (address == 0 || port == 0) return 0;
    if (length < 0 || (data == nullptr && length > 0) || !ValidPort(port)) return -1;
    const sockaddr_in to = MakeAddress(address, port);
    std::lock_guard<std::mutex> lock(m_sendLock);
    const int fd = m_socket.load();
    if (fd < 0) return -1;
    const ssize_t sent = ::sendto(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return sent < 0 ? -1 : static_cast<int>(sent);
}

void UDPServer::macSetRev(void* user, PortLinkRevCallback callback) {
    m_user = user;
    m_callback = callback;
}

const char* UDPServer::macGetErrorInfo() { return nullptr; }

void UDPServer::Report(int event, uint32_t address, int port, uintptr_t param, long length) {
    if (m_callback != nullptr) m_callback(m_user, event, address, port, param, length);
}

// One blocking receive per datagram. MSG_TRUNC makes the kernel report a
// datagram's real length, so one longer than the buffer is recognised (and
// dropped) instead of being delivered cut. macClose ends the thread by setting
// the stop flag and shutting the socket's receiving side down, which makes the
// blocked receive return.
void UDPServer::Listen(int fd) {
    // Datagrams wait in the socket meanwhile; only the shutdown (POLLRDHUP)
    // ends the delay early.
    pollfd delay{fd, POLLRDHUP, 0};
    ::poll(&delay, 1, kStartDelayMs);

    unsigned char buffer[kPortLinkMaxChunk];
    for (;;) {
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t received =
            ::recvfrom(fd, buffer, sizeof buffer, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromLength);
        const int error = errno;
        if (m_stop.load(std::memory_order_acquire)) return;
        if (received > static_cast<ssize_t>(sizeof buffer)) {
            char sender[INET_ADDRSTRLEN] = "?";
            ::inet_ntop(AF_INET, &from.sin_addr, sender, sizeof sender);
            CLog::WriteLog(1, CLog::LOG_Errorinfo, "错误",
                           "UDP数据报过长已丢弃: %zd 字节 (接收缓冲区 %d 字节), 来自 %s:%d", received,
                           kPortLinkMaxChunk, sender, ntohs(from.sin_port));
            Report(PORTLINK_EVENT_UDP_ERROR, m_localAddress, m_localPort, EMSGSIZE, 1);
        } else if (received >= 0) {
            Report(PORTLINK_EVENT_DATA, from.sin_addr.s_addr, ntohs(from.sin_port), reinterpret_cast<uintptr_t>(buffer),
                   static_cast<long>(received));
        } else if (error != EINTR) {
            Report(PORTLINK_EVENT_UDP_ERROR, m_localAddress, m_localPort, static_cast<uintptr_t>(error), 1);
        }
    }
}
