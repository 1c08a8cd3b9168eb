#pragma once

// What VentoSocket and LumoClient share: the socket (LumoClientSocket), the
// parser (ProtocolAdapterEx), the message window that brings packets and
// connection-loss notices to the creating thread (CWndMsgQueue, IWinProcess),
// the owner's notification window and message, and the local address.
//
// Messages of the window:
//   1125  a complete packet (the block in wParam for VentoSocket, in lParam
//         for LumoClient); the handler calls the packet callback and frees it
//   1126  the connection was lost: wParam = the connection's number, lParam =
//         the receive loop's last result; the handler disconnects (when that
//         connection is still the current one) and posts the owner's message
//   1127  finish a Destroy asked for on another thread
// When the creating thread's queue is full, the receive thread waits for
// room (and stops reading) rather than lose a packet or a notice.
//
// Lifetime: clients live in shared_ptrs (the handle registry holds one). A
// message being handled holds one too, so a Destroy from inside a callback
// frees the client only when the handler returns.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "LumoClientSocket.h"
#include "LumoConfig.h"
#include "ProtocolAdapterEx.h"
#include "winq/WndMsgQueue.h"

namespace lumolink {

inline constexpr unsigned int kMsgPacket = 1125;
inline constexpr unsigned int kMsgConnectionLost = 1126;
inline constexpr unsigned int kMsgFinishDestroy = 1127;

enum class ClientKind { Vento, Lumo };

class PacketClient : public LumoClientSocket,
                     public ProtocolAdapterEx,
                     public IWinProcess,
                     public std::enable_shared_from_this<PacketClient> {
public:
    PacketClient(ClientKind kind, const LumoConfig& config);
    ~PacketClient() override;

    ClientKind Kind() const { return m_kind; }
    void SetHandle(uintptr_t handle) { m_handle = handle; }
    uintptr_t Handle() const { return m_handle; }

    // Creates the message window on the calling thread; 1 on success.
    int CreateMsgWnd();
    // Disconnects, stops the parser and destroys the window: at once on the
    // window's thread, else at that thread's next message pump.
    void Destroy();

    // Sends one packet with `data` as its one (JSON) part: 0 when sent, -1
    // when not connected, else the errno of the failure.
    virtual int SendPacket(uint16_t command, uint32_t value, uint32_t packetId, const void* data, uint32_t length) = 0;

    void SetNotifyWindow(HWND window) { m_notifyWnd.store(window); }
    void SetNotifyMessage(unsigned int message) { m_notifyMsg.store(message); }
    void SetLocalAddress(uint32_t address) { m_localAddr.store(address); }
    uint32_t LocalAddress() const { return m_localAddr.load(); }
    int SendTimeoutMs() const { return m_sendTimeoutMs; }

    void winProc(HWND hWnd, unsigned int message, WPARAM wParam, LPARAM lParam) override;

protected:
    // Fills a header for a packet of one piece of `payloadLength` bytes.
    LumoPacketHeader_ MakeHeader(uint16_t command, uint32_t value, uint32_t packetId, uint32_t payloadLength) const;
    // Posts a complete block to the window: VentoSocket passes it as wParam,
    // LumoClient as lParam.
    virtual int PostPacket(char* block) = 0;
    virtual char* PacketOf(WPARAM wParam, LPARAM lParam) const = 0;
    // Calls the packet callback for a live message (hWnd != 0) or a drained one.
    virtual void DeliverPacket(char* block, bool live) = 0;

    CWndMsgQueue m_queue;

private:
    void OnConnected() override;
    void OnReceived(const unsigned char* bytes, uint32_t length) override;
    unsigned char* DirectSpace(uint32_t* room) override;
    void OnDirectReceived(uint32_t length) override;
    void OnConnectionLost(uint64_t generation, long code) override;
    void OnPacketComplete(const LumoPacketHeader_& mainHead, char* block) override;
    void HandleConnectionLost(uint64_t generation, long code);
    bool PostWaiting(const std::function<int()>& post, uint16_t command);

    const ClientKind m_kind;
    const int m_sendTimeoutMs;
    uintptr_t m_handle = 0;
    std::atomic<HWND> m_notifyWnd{0};
    std::atomic<unsigned int> m_notifyMsg{0};
    std::atomic<uint32_t> m_localAddr{0};
    std::thread::id m_owner;
    std::atomic<bool> m_destroying{false};
    std::shared_ptr<PacketClient> m_selfUntilWindowGone;  // Destroy from another thread
};

class VentoSocket final : public PacketClient {
public:
    explicit VentoSocket(const LumoConfig& config) : PacketClient(ClientKind::Vento, config) {}
    ~VentoSocket() override { Disconnect(); }

    int SendPacket(uint16_t command, uint32_t value, uint32_t packetId, const void* data,
                   uint32_t length) override;  // JSON packet
    int SendBinary(uint16_t command, uint32_t value, uint32_t packetId, const void* data, uint32_t length);
    int SendPicture(uint16_t command, uint32_t value, uint32_t packetId, const unsigned char* block21, const void* data,
                    uint32_t length);
    VentoPackProc SetPackProc(VentoPackProc proc) {
        m_proc.store(proc);
        return proc;
    }

private:
    int SendLocked(LumoPacketHeader_& header, const void* a, uint32_t aLength, const void* b, uint32_t bLength);
    int PostPacket(char* block) override;
    char* PacketOf(WPARAM wParam, LPARAM lParam) const override;
    void DeliverPacket(char* block, bool live) override;

    std::mutex m_sendLock;  // serialises packet sends
    std::atomic<VentoPackProc> m_proc{nullptr};
};

class LumoClient final : public PacketClient {
public:
    explicit LumoClient(const LumoConfig& config) : PacketClient(ClientKind::Lumo, config) {}
    ~LumoClient() override { Disconnect(); }

    int SendPacket(uint16_t command, uint32_t value, uint32_t packetId, const void* data, uint32_t length) override;
    LumoPackProc SetPackProc(LumoPackProc proc) {
        m_proc.store(proc);
        return proc;
    }

private:
    int PostPacket(char* block) override;
    char* PacketOf(WPARAM wParam, LPARAM lParam) const override;
    void DeliverPacket(char* block, bool live) override;

    std::atomic<LumoPackProc> m_proc{nullptr};
};

}  // namespace lumolink
