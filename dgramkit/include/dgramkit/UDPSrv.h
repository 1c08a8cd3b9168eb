#pragma once

// A UDP service that delivers received datagrams on the application's own
// window thread instead of on a socket thread.
//
// A listening thread receives each datagram and asks the application's
// OnRevFilter (on the listening thread) whether it wants it; an accepted one is
// copied into a UDPRevDataItem record and posted to the service's hidden
// window (winq), whose thread later calls OnRevData with it. Receive errors and
// the time-outs of SetTimeOut reach the window's thread the same way. The
// window belongs to the thread that calls CreateUDPXLNet_; that thread must
// run a message loop (winq::RunMessageLoop or winq::PumpWaitingMessages) and
// is the one that calls DestoryUDPXLNet_.
//
//     class Listener : public UDPSrv {
//         int OnRevFilter(const char* data, int length, const char* ip) override { return length > 0; }
//         void OnRevData(UDPRevDataItem* item) override { Use(item->data, item->length); }
//         void OnSocketError(long error) override { ... }       // reception has ended
//         void OnTimeOut(unsigned int id, long value) override { ... }
//     };
//     Listener listener;
//     listener.CreateUDPXLNet_("127.0.0.1", 7000);  // 0 when listening
//     winq::RunMessageLoop();
//     listener.DestoryUDPXLNet_();

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "dgramkit/DgramkitExport.h"
#include "winq/WndMsgQueue.h"

// The record of one accepted datagram, as OnRevData receives it.
struct UDPRevDataItem {
    char ip[16];         // the sender's IPv4 address as dotted text, zero-terminated
    int port;            // the sender's port in network byte order, widened to int
    int length;          // data bytes held in `data`: 0 to kUDPRevDataMax
    char data[64];       // the datagram's bytes
    uint32_t tickCount;  // CLOCK_MONOTONIC in milliseconds (wrapping) when the record was posted
};
static_assert(sizeof(UDPRevDataItem) == 92, "UDPRevDataItem is a 92-byte record");
static_assert(offsetof(UDPRevDataItem, port) == 16 && offsetof(UDPRevDataItem, length) == 20 &&
                  offsetof(UDPRevDataItem, data) == 24 && offsetof(UDPRevDataItem, tickCount) == 88,
              "UDPRevDataItem field offsets");

// Most data bytes a record holds.
inline constexpr int kUDPRevDataMax = static_cast<int>(sizeof(UDPRevDataItem::data));
// Longest datagram the listening thread receives; a longer one is dropped
// whole (logged) and reception goes on.
inline constexpr int kUDPSrvReceiveMax = 511;

// The service's window messages.
inline constexpr unsigned int UDPSRV_MSG_REVDATA = 1124;  // wParam: UDPRevDataItem*, lParam: 0
inline constexpr unsigned int UDPSRV_MSG_ERROR = 1125;    // wParam: 0, lParam: errno of the failed receive
inline constexpr unsigned int UDPSRV_MSG_TIMEOUT = 1126;  // wParam, lParam: the values given to SetTimeOut

// Results of CreateUDPXLNet_ besides 0 (listening) and errno.
inline constexpr int UDPSRV_ERR_SOCKET_OPEN = -10001;     // the socket is open already
inline constexpr int UDPSRV_ERR_THREAD_PRESENT = -10002;  // a listening thread is still present
inline constexpr int UDPSRV_ERR_WINDOW = -10003;          // the window cannot be made; the socket stays bound

class DGRAMKIT_API UDPSrv : public IWinProcess {
public:
    // Virtual operations in this order: winProc, destructor, OnRevFilter,
    // OnRevData, OnSocketError, OnTimeOut, CreateUDPXLNet_, DestoryUDPXLNet_.

    // Dispatches the three messages above. With hWnd 0 (messages drained when
    // the window is destroyed) nothing is delivered: a record only goes back
    // to the free list, errors and time-outs are dropped.
    void winProc(HWND hWnd, unsigned int message, WPARAM wParam, LPARAM lParam) override;

    UDPSrv();
    // Frees the records; the owner calls DestoryUDPXLNet_ first.
    virtual ~UDPSrv();
    UDPSrv(const UDPSrv&) = delete;
    UDPSrv& operator=(const UDPSrv&) = delete;

    // On the listening thread: non-zero to accept the datagram. It sees every
    // datagram of up to kUDPSrvReceiveMax bytes whole (data, length 0 to 511,
    // sender as dotted text). An accepted datagram longer than kUDPRevDataMax
    // bytes cannot be held by a record and is dropped (logged); an application
    // that wants such datagrams takes them here.
    virtual int OnRevFilter(const char* data, int length, const char* ip) = 0;
    // On the window's thread: an accepted datagram. The record goes back to
    // the free list when this returns.
    virtual void OnRevData(UDPRevDataItem* item) = 0;
    // On the window's thread: a receive failed (errno) and reception has
    // ended; DestoryUDPXLNet_ and CreateUDPXLNet_ start it again.
    virtual void OnSocketError(long error) = 0;
    // On the window's thread: the values of a SetTimeOut.
    virtual void OnTimeOut(unsigned int id, long value) = 0;

    // Binds a UDP socket to `localIP` (dotted text; null: every interface) and
    // `port` (host order; 0: any free port), creates the window on the
    // calling thread and starts the listening thread. 0 when listening;
    // UDPSRV_ERR_SOCKET_OPEN, UDPSRV_ERR_THREAD_PRESENT or UDPSRV_ERR_WINDOW
    // (socket left bound until DestoryUDPXLNet_); otherwise errno of the
    // failed step (EINVAL (22) for a text that is no IPv4 address or a port
    // outside 0..65535, EADDRINUSE (98) for a taken address), service closed.
    virtual int CreateUDPXLNet_(const char* localIP, int port);
    // On the window's thread: stops and joins the listening thread (a blocked
    // receive is woken), closes the socket, destroys the window and frees
    // every record, also those still queued in the window. 0. It may be
    // called from OnRevData, OnSocketError and OnTimeOut (and CreateUDPXLNet_
    // after it): the record being delivered stays valid until OnRevData returns.
    virtual int DestoryUDPXLNet_();

    // Starting the socket layer: nothing to start on this platform, so
    // InitSocket always succeeds (0) and records that; UnInitSocket acts only
    // after a successful InitSocket and sets m_socketintit back to -1.
    static int InitSocket();
    static void UnInitSocket();
    // 0 after a successful InitSocket; -1 when this class has not started it.
    static int m_socketintit;

    // One datagram from a temporary socket: the bytes sent, or the negated
    // errno when the socket cannot be made, the arguments are refused (-EINVAL:
    // null or non-IPv4 text, negative length, null data with a length, port
    // outside 0..65535) or the send fails. Never raises SIGPIPE.
    static int SendTo(const char* ip, int port, const char* data, int length);

    // One datagram from the service's socket: to 255.255.255.255 in broadcast
    // mode (`ip` ignored), else to `ip`. -1 when the socket is not open or the
    // arguments are refused (null or non-IPv4 text outside broadcast mode,
    // negative length, null data with a length, port outside 0..65535); the
    // bytes sent, or 0 when the send fails.
    int SendToEx(const char* ip, int port, const char* data, int length);

    // Fills `item` from one datagram from `address` (IPv4, network order) and
    // `port` (network order): 1 when the datagram fits the record (0 to
    // kUDPRevDataMax bytes), with the tick count of now; 0, the record
    // untouched, for a longer one, a negative length or null data with a length.
    static int FillRevDataItem(UDPRevDataItem* item, const char* data, int length, uint32_t address, uint16_t port);

    // From any thread: posts UDPSRV_MSG_TIMEOUT with both values to the
    // window; OnTimeOut follows on its thread. Nothing without a window.
    void SetTimeOut(unsigned int id, long value);

    // Set or clear the socket's permission to send to broadcast addresses
    // (SO_BROADCAST) and the broadcast mode with it: 0 when the socket is not
    // open or the option cannot be set, 1 when the mode is (already) as wanted.
    int SetBroadcastMode();
    int CancelBroadcastMode();
    int IsBroadcastMode() const;

protected:
    // 0 when a window exists already or it cannot be made; 1 when a hidden
    // window named "UDPSrvWnd<tick count>" now hands its messages to winProc.
    int CreateWnd();
    // Detaches the service from the window and destroys it; the messages still
    // queued reach winProc with hWnd 0 (see there).
    void DestoryWnd();
    // The bound socket for a derived class's own options, -1 while closed.
    int GetSocket() const { return m_socket.load(); }

private:
    void Listen(int fd);
    void Deliver(const char* data, int length, const sockaddr_in& from);
    UDPRevDataItem* TakeItem();
    void GiveBack(UDPRevDataItem* item);
    int SetBroadcast(int on);

    CWndMsgQueue m_wnd;
    std::mutex m_itemLock;  // guards m_freeItems, m_items and m_delivering
    std::vector<UDPRevDataItem*> m_freeItems;
    std::vector<UDPRevDataItem*> m_delivering;  // in OnRevData now (window's thread)
    // Every record ever made, so that none outlives the service even when a
    // window's queue was discarded without reaching winProc (its thread ended).
    std::vector<std::unique_ptr<UDPRevDataItem>> m_items;
    int m_broadcast = 0;
    std::atomic<int> m_socket{-1};
    sockaddr_in m_local{};
    std::thread m_thread;
    std::atomic<int> m_running{0};
    // Serialises the socket's users (sends, options) with its closing, so no
    // descriptor number is reused under a sender.
    mutable std::mutex m_socketLock;
};
