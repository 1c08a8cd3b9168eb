/*
 * A listening thread receives datagrams and passes them through OnRevFilter. It copies accepted
 * ones into pooled UDPRevDataItem records and posts them to the CWndMsgQueue window, whose thread
 * runs winProc and hands them to OnRevData. Records are owned by m_items, recycled through
 * m_freeItems and marked in m_delivering while inside OnRevData, all under m_itemLock.
 * m_socketLock keeps senders and option changes apart from the closing of the descriptor.
 * CreateUDPXLNet_ binds, makes the window and starts the thread; DestoryUDPXLNet_ undoes these in
 * reverse, waking the receive with shutdown before joining.
 */
#include "dgramkit/UDPSrv.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

#include "iportlink/Log.h"

namespace {

// The system's millisecond tick count: CLOCK_MONOTONIC, wrapping at 32 bits.
uint32_t TickCount() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // For example, 5 s and 250,000,000 ns give 5,250 ms; the 64-bit sum is cut to 32 bits, so the
    // count wraps about every 49.7 days.
    return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u +
                                 static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}

// Dotted text to a network-order address; false for null or anything else.
bool ParseIPv4(const char* text, uint32_t* address) {
    in_addr parsed{};
    if (text == nullptr || ::inet_pton(AF_INET, text, &parsed) != 1) return false;
    *address = parsed.s_addr;
    return true;
}

// Null data passes only with length 0, so an empty datagram needs no buffer.
bool ValidSend(int port, const char* data, int length) {
    return port >= 0 && port <= 65535 && length >= 0 && (data != nullptr || length == 0);
}

sockaddr_in MakeAddress(uint32_t address, int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    return sa;
}

// Callers have range-checked port already; MSG_NOSIGNAL keeps a send to a failed peer from raising
// SIGPIPE.
ssize_t SendDatagram(int fd, uint32_t address, int port, const char* data, int length) {
    const sockaddr_in to = MakeAddress(address, port);
    return ::sendto(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                    sizeof to);
}

}  // namespace

int UDPSrv::m_socketintit = -1;

UDPSrv::UDPSrv() = default;

UDPSrv::~UDPSrv() = default;

int UDPSrv::InitSocket() {
    // POSIX sockets need no start-up; SIGPIPE is avoided per send (MSG_NOSIGNAL).
    m_socketintit = 0;
    return m_socketintit;
}

void UDPSrv::UnInitSocket() {
    if (m_socketintit == 0) m_socketintit = -1;
}

void UDPSrv::winProc(HWND hWnd, unsigned int message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case UDPSRV_MSG_REVDATA: {
            auto* item = reinterpret_cast<UDPRevDataItem*>(wParam);
            if (item == nullptr) return;
            if (hWnd == 0) {
                GiveBack(item);
                return;
            }
            // The record is marked as in delivery, so that a DestoryUDPXLNet_
            // called from OnRevData keeps it; it goes back to the free list
            // afterwards, also when the application throws.
            {
                std::lock_guard<std::mutex> lock(m_itemLock);
                m_delivering.push_back(item);
            }
            // When DestoryUDPXLNet_ ran inside OnRevData, m_items still owns this record, so
            // returning it to m_freeItems keeps it reusable after a new CreateUDPXLNet_ and freed
            // by the destructor.
            struct Return {
                UDPSrv* self;
                UDPRevDataItem* item;
                ~Return() {
                    std::lock_guard<std::mutex> lock(self->m_itemLock);
                    std::erase(self->m_delivering, item);
                    self->m_freeItems.push_back(item);
                }
            } giveBack{this, item};
            OnRevData(item);
            return;
        }
        case UDPSRV_MSG_ERROR:
            if (hWnd != 0) OnSocketError(lParam);
            return;
        case UDPSRV_MSG_TIMEOUT:
            if (hWnd != 0) OnTimeOut(static_cast<unsigned int>(wParam), lParam);
            return;
        default: return;
    }
}

int UDPSrv::CreateUDPXLNet_(const char* localIP, int port) {
    if (m_socket.load() >= 0) return UDPSRV_ERR_SOCKET_OPEN;
    if (m_thread.joinable()) return UDPSRV_ERR_THREAD_PRESENT;

    uint32_t address = htonl(INADDR_ANY);
    if ((localIP != nullptr && !ParseIPv4(localIP, &address)) || port < 0 || port > 65535) return EINVAL;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    const sockaddr_in local = MakeAddress(address, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    // Holds the requested address and port, not the port the system chose for 0.
    m_local = local;
    {
        // Stored under m_socketLock, so SendToEx and SetBroadcast see the new descriptor and a
        // broadcast flag of 0 together.
        std::lock_guard<std::mutex> lock(m_socketLock);
        m_broadcast = 0;
        m_socket.store(fd);
    }
    // The socket stays bound after a failed window until DestoryUDPXLNet_.
    if (CreateWnd() == 0) return UDPSRV_ERR_WINDOW;

    m_running.store(1);
    try {
        m_thread = std::thread(&UDPSrv::Listen, this, fd);
        pthread_setname_np(m_thread.native_handle(), "udpsrv-listen");
    } catch (const std::system_error& e) {
        m_running.store(0);
        // Undoes window and socket in reverse order, leaving the service closed as for an errno
        // result.
        DestoryWnd();
        std::lock_guard<std::mutex> lock(m_socketLock);
        ::close(m_socket.exchange(-1));
        // A system_error whose code is 0 still gives a non-zero result (EAGAIN), so it is never
        // taken for success.
        return e.code().value() != 0 ? e.code().value() : EAGAIN;
    }
    return 0;
}

int UDPSrv::DestoryUDPXLNet_() {
    // Cleared first, so the listening thread returns at its next check instead of reporting the
    // woken receive as an error or an empty datagram.
    m_running.store(0);
    const int fd = m_socket.load();
    if (fd >= 0) {
        // Closing alone does not wake a blocked receive; shutting the
        // receiving side down does (the result, ENOTCONN for an unconnected
        // datagram socket, does not matter).
        ::shutdown(fd, SHUT_RD);
        // Joined before the close, so the thread has stopped using fd before its number can be
        // reused.
        if (m_thread.joinable()) m_thread.join();
        std::lock_guard<std::mutex> lock(m_socketLock);
        ::close(m_socket.exchange(-1));
        m_broadcast = 0;
    } else if (m_thread.joinable()) {
        m_thread.join();
    }
    // Records still queued in the window come back through winProc (hWnd 0)
    // before the records are freed.
    DestoryWnd();
    {
        std::lock_guard<std::mutex> lock(m_itemLock);
        m_freeItems.clear();
        // Records being delivered right now (DestoryUDPXLNet_ called from
        // OnRevData) stay until their delivery ends.
        std::erase_if(m_items, [&](const std::unique_ptr<UDPRevDataItem>& item) {
            // For example, with records A, B and C made and B inside OnRevData, A and C are freed
            // and B stays until winProc's Return puts it on the free list.
            return std::find(m_delivering.begin(), m_delivering.end(), item.get()) == m_delivering.end();
        });
    }
    return 0;
}

int UDPSrv::SendTo(const char* ip, int port, const char* data, int length) {
    uint32_t address = 0;
    if (!ParseIPv4(ip, &address) || !ValidSend(port, data, length)) return -EINVAL;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    const ssize_t sent = SendDatagram(fd, address, port, data, length);
    const int error = errno;
    ::close(fd);
    // errno was saved before close could change it; for instance, a broadcast address without
    // SO_BROADCAST fails with EACCES (13) and gives -13.
    return sent < 0 ? -error : static_cast<int>(sent);
}

int UDPSrv::SendToEx(const char* ip, int port, const char* data, int length) {
    // The lock covers the send, so DestoryUDPXLNet_ cannot close the descriptor between the load
    // and sendto.
    std::lock_guard<std::mutex> lock(m_socketLock);
    const int fd = m_socket.load();
    if (fd < 0 || !ValidSend(port, data, length)) return -1;
    uint32_t address = htonl(INADDR_BROADCAST);
    // In broadcast mode ip is never parsed, so null is accepted there.
    if (m_broadcast == 0 && !ParseIPv4(ip, &address)) return -1;
    const ssize_t sent = SendDatagram(fd, address, port, data, length);
    // Unlike the static SendTo, a failed send gives 0 and its errno is not returned.
    return sent < 0 ? 0 : static_cast<int>(sent);
}

void UDPSrv::SetTimeOut(unsigned int id, long value) { m_wnd.PushMessage(UDPSRV_MSG_TIMEOUT, id, value); }

int UDPSrv::SetBroadcastMode() { return SetBroadcast(1); }

int UDPSrv::CancelBroadcastMode() { return SetBroadcast(0); }

int UDPSrv::IsBroadcastMode() const {
    std::lock_guard<std::mutex> lock(m_socketLock);
    return m_broadcast;
}

// The option value is an int: Linux refuses a one-byte value with EINVAL.
int UDPSrv::SetBroadcast(int on) {
    std::lock_guard<std::mutex> lock(m_socketLock);
    const int fd = m_socket.load();
    if (fd < 0) return 0;
    // The open check comes before the mode check, so both modes give 0 on a closed service, unlike
    // UDPSocket.
    if (m_broadcast == on) return 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return 0;
    m_broadcast = on;
    return 1;
}

int UDPSrv::CreateWnd() {
    // A window left from an earlier CreateUDPXLNet_ makes this 0, which the caller reports as
    // UDPSRV_ERR_WINDOW.
    if (m_wnd.GetSafeHwnd() != 0) return 0;
    char name[32];
    std::snprintf(name, sizeof name, "UDPSrvWnd%u", TickCount());
    return m_wnd.Create(name, this) != 0 ? 1 : 0;
}

void UDPSrv::DestoryWnd() { m_wnd.Destory(); }

UDPRevDataItem* UDPSrv::TakeItem() {
    std::lock_guard<std::mutex> lock(m_itemLock);
    if (!m_freeItems.empty()) {
        UDPRevDataItem* item = m_freeItems.back();
        m_freeItems.pop_back();
        return item;
    }
    // The pool only grows: a record is made whenever none is free, and m_items keeps ownership
    // while its pointer travels through the window queue.
    m_items.push_back(std::make_unique<UDPRevDataItem>());
    return m_items.back().get();
}

void UDPSrv::GiveBack(UDPRevDataItem* item) {
    std::lock_guard<std::mutex> lock(m_itemLock);
    m_freeItems.push_back(item);
}

// One blocking receive per datagram. MSG_TRUNC makes the kernel report a
// datagram's real length, so one longer than the buffer is recognised and
// dropped instead of being handed on cut or ending reception.
void UDPSrv::Listen(int fd) {
    // With MSG_TRUNC, a datagram larger than these 511 bytes still reports its full length, which
    // the size check below relies on.
    char buffer[kUDPSrvReceiveMax];
    while (m_running.load(std::memory_order_acquire) != 0) {
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t received =
            ::recvfrom(fd, buffer, sizeof buffer, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromLength);
        const int error = errno;
        // Checked after the receive, so a receive woken by DestoryUDPXLNet_'s shutdown, whether
        // returning 0 or failing, is never reported.
        if (m_running.load(std::memory_order_acquire) == 0) return;
        if (received < 0) {
            if (error == EINTR) continue;
            // Any other receive error ends the thread; the socket stays open until
            // DestoryUDPXLNet_.
            m_wnd.PushMessage(UDPSRV_MSG_ERROR, 0, error);
            return;
        }
        char sender[INET_ADDRSTRLEN] = "";
        ::inet_ntop(AF_INET, &from.sin_addr, sender, sizeof sender);
        if (received > static_cast<ssize_t>(sizeof buffer)) {
            CLog::WriteLog(1, CLog::LOG_Errorinfo, "错误",
                           "UDP数据报过长已丢弃: %zd 字节 (接收缓冲区 %d 字节), 来自 %s:%d", received,
                           kUDPSrvReceiveMax, sender, ntohs(from.sin_port));
            continue;
        }
        const int length = static_cast<int>(received);
        if (OnRevFilter(buffer, length, sender) == 0) continue;
        // For example, a 100-byte datagram fits the 511-byte buffer and passes the filter but
        // exceeds the 64-byte record, so it is only logged.
        if (length > kUDPRevDataMax) {
            CLog::WriteLog(1, CLog::LOG_Errorinfo, "错误", "UDP数据报过长已丢弃: %d 字节 (记录 %d 字节), 来自 %s:%d",
                           length, kUDPRevDataMax, sender, ntohs(from.sin_port));
            continue;
        }
        Deliver(buffer, length, from);
    }
}

int UDPSrv::FillRevDataItem(UDPRevDataItem* item, const char* data, int length, uint32_t address, uint16_t port) {
    if (item == nullptr || length < 0 || length > kUDPRevDataMax || (data == nullptr && length > 0)) return 0;
    std::memset(item, 0, sizeof *item);
    const in_addr sender{address};
    ::inet_ntop(AF_INET, &sender, item->ip, sizeof item->ip);
    // from.sin_port arrives unconverted, so port keeps network byte order: port 7000 is stored as
    // 22555 on a little-endian host.
    item->port = port;
    item->length = length;
    if (length > 0) std::memcpy(item->data, data, static_cast<size_t>(length));
    item->tickCount = TickCount();
    return 1;
}

void UDPSrv::Deliver(const char* data, int length, const sockaddr_in& from) {
    if (m_wnd.IsWindow() == 0) return;
    UDPRevDataItem* item = TakeItem();
    if (FillRevDataItem(item, data, length, from.sin_addr.s_addr, from.sin_port) == 0) {
        GiveBack(item);
        return;
    }
    // Refused (window gone, its thread ended, queue full): the record is still ours.
    if (m_wnd.PushMessage(UDPSRV_MSG_REVDATA, reinterpret_cast<WPARAM>(item), 0) == 0) GiveBack(item);
}
