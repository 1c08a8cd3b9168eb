/*
 * Runs one IPv4 TCP connection at a time: Connect resolves and connects a non-blocking socket
 * within a time limit, then starts a receive thread that hands bytes to the subclass hooks until
 * the peer closes, an error occurs or Disconnect stops it. m_connectLock serializes Connect and
 * Disconnect; senders hold m_socketLock shared for a whole send, and the descriptor is closed
 * under it exclusively, after the receive thread has been joined. m_stopping marks an end that was
 * asked for, so only an end the thread finds by itself reaches OnConnectionLost, tagged with its
 * connection's generation.
 */
#include "LumoClientSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "sockwait/SocketIO.h"

namespace lumolink {
namespace {

timeval FromMs(long ms) {
    if (ms < 0) ms = 0;
    // Negative times become 0; 2500 ms gives 2 s and 500000 µs.
    return timeval{ms / 1000, static_cast<suseconds_t>((ms % 1000) * 1000)};
}

}  // namespace

LumoClientSocket::LumoClientSocket(uint32_t receiveBufferSize)
    : m_recvBuf(new unsigned char[receiveBufferSize]), m_recvSize(receiveBufferSize) {}

LumoClientSocket::~LumoClientSocket() {
    // Owners disconnect before destroying; this only makes sure of it.
    Disconnect();
}

int LumoClientSocket::Connect(const char* host, unsigned short port, int timeoutMs) {
    if (host == nullptr) return 0;
    std::lock_guard<std::mutex> lock(m_connectLock);
    DisconnectLocked();

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, host, &address.sin_addr) != 1) {
        std::string ip;
        if (!SocketIO::GetIPAddress(host, ip) || ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) return 0;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return 0;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // On the non-blocking socket connect normally answers EINPROGRESS; the wait below decides, and
    // any nonzero result there counts as failure.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return 0;
    }
    if (SocketIOselect::IsWrite(fd, FromMs(timeoutMs)) != 0) {
        ::close(fd);
        return 0;
    }
    // Reset before the thread starts, so the new thread does not see the stop flag left by the
    // last Disconnect.
    m_stopping.store(false);
    m_alive.store(true);
    const uint64_t generation = m_generation.fetch_add(1) + 1;
    {
        std::unique_lock<std::shared_mutex> socketLock(m_socketLock);
        m_socket.store(fd);
    }
    OnConnected();
    try {
        m_thread = std::thread(&LumoClientSocket::ReceiveLoop, this, fd, generation);
    } catch (const std::system_error&) {
        std::unique_lock<std::shared_mutex> socketLock(m_socketLock);
        m_socket.store(-1);
        m_alive.store(false);
        ::close(fd);
        return 0;
    }
    pthread_setname_np(m_thread.native_handle(), "lumo-recv");
    return 1;
}

void LumoClientSocket::Disconnect() {
    std::lock_guard<std::mutex> lock(m_connectLock);
    DisconnectLocked();
}

void LumoClientSocket::DisconnectLocked() {
    const int fd = m_socket.load();
    if (fd < 0 && !m_thread.joinable()) return;
    // Set before the shutdown so the receive thread, woken by it, returns without calling
    // OnConnectionLost.
    m_stopping.store(true);
    // Wakes the receive thread (its wait or receive ends) and every send.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    if (m_thread.joinable()) m_thread.join();
    m_alive.store(false);
    // The exclusive lock waits for every send holding the shared lock, so fd is closed only when
    // no send can still pass it to the kernel.
    std::unique_lock<std::shared_mutex> socketLock(m_socketLock);
    if (fd >= 0) ::close(fd);
    m_socket.store(-1);
}

int LumoClientSocket::IsConnected() const { return m_socket.load() >= 0 && m_alive.load() ? 1 : 0; }

void LumoClientSocket::ReceiveLoop(int fd, uint64_t generation) {
    fd_set set;
    const timeval forever{0x7FFFFFFF, 0};
    long result = 0;
    for (;;) {
        // While a payload is being read, its missing bytes go straight into
        // the packet's block and whatever follows into the receive buffer,
        // in one call.
        uint32_t room = 0;
        unsigned char* direct = DirectSpace(&room);
        ssize_t n;
        if (direct != nullptr) {
            iovec parts[2] = {{direct, room}, {m_recvBuf.get(), m_recvSize}};
            msghdr message{};
            message.msg_iov = parts;
            message.msg_iovlen = 2;
            n = ::recvmsg(fd, &message, 0);
        } else {
            n = ::recv(fd, m_recvBuf.get(), m_recvSize, 0);
        }
        if (m_stopping.load()) return;  // a disconnect is under way: end silently
        if (n > 0) {
            uint32_t rest = static_cast<uint32_t>(n);
            if (direct != nullptr) {
                // Example: room 100 and 250 bytes read: 100 went into the packet's block, and the
                // other 150, which recvmsg put at the start of m_recvBuf, go to OnReceived.
                const uint32_t placed = rest < room ? rest : room;
                OnDirectReceived(placed);
                rest -= placed;
            }
            if (rest > 0) OnReceived(m_recvBuf.get(), rest);
            continue;
        }
        if (n == 0) {
            result = 0;
            break;
        }
        if (errno == EINTR) continue;
        // The socket is non-blocking, so an empty socket answers EAGAIN; the loop then waits for
        // readability, and a nonzero wait result ends the connection with that result as its code.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            const int wait = SocketIOselect::IsReadEx(fd, set, forever);
            if (wait != 0) {
                result = wait;
                break;
            }
            continue;
        }
        result = errno;
        break;
    }
    if (m_stopping.load()) return;
    m_alive.store(false);
    OnConnectionLost(generation, result);
}

int LumoClientSocket::Send(const void* bytes, uint32_t length, int timeoutMs) {
    iovec part{const_cast<void*>(bytes), length};
    // With no bytes the count is 0: SendParts then returns 0 when connected and -1 when not.
    return SendParts(&part, bytes != nullptr && length != 0 ? 1 : 0, timeoutMs);
}

int LumoClientSocket::SendParts(iovec* parts, int count, int timeoutMs) {
    std::shared_lock<std::shared_mutex> socketLock(m_socketLock);
    const int fd = m_socket.load();
    if (fd < 0) return -1;
    using Clock = std::chrono::steady_clock;
    // One deadline for all parts together, not per sendmsg call; a negative timeoutMs means no
    // waiting at all.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    while (count > 0 && parts->iov_len == 0) {
        ++parts;
        --count;
    }
    while (count > 0) {
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<size_t>(count < IOV_MAX ? count : IOV_MAX);
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of SIGPIPE;
        // MSG_DONTWAIT keeps the call from blocking so the deadline holds.
        const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return errno != 0 ? errno : EIO;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            const int wait = SocketIOselect::IsWrite(fd, FromMs(left));
            if (wait != 0) return wait;
            if (m_stopping.load()) return EPIPE;
            continue;
        }
        size_t done = static_cast<size_t>(sent);
        // Skips the parts sent in full, then trims the partly sent one; the caller's iovec array
        // is changed in place. Example: lengths 10 and 20 with 15 sent leave the second part
        // starting 5 bytes in, 15 long.
        while (count > 0 && done >= parts->iov_len) {
            done -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char*>(parts->iov_base) + done;
            parts->iov_len -= done;
        }
    }
    return 0;
}

}  // namespace lumolink
