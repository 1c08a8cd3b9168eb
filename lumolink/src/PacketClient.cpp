#include "PacketClient.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>

#include "PacketBlock.h"
#include "iportlink/AppMempools.h"
#include "iportlink/Log.h"

namespace lumolink {

PacketClient::PacketClient(ClientKind kind, const LumoConfig& config)
    : LumoClientSocket(config.receiveBufferSize),
      ProtocolAdapterEx(config.maxPacketLength),
      m_kind(kind),
      m_sendTimeoutMs(config.sendTimeoutMs) {}

PacketClient::~PacketClient() {
    // Normally done by Destroy already; the receive thread must be gone
    // before the parser and the queue go.
    Disconnect();
}

int PacketClient::CreateMsgWnd() {
    m_owner = std::this_thread::get_id();
    return m_queue.Create(m_kind == ClientKind::Vento ? "VentoSocket" : "LumoClient", this);
}

void PacketClient::Destroy() {
    // Packets still waiting are handled as drained ones from now on.
    m_destroying.store(true);
    Disconnect();
    SetRunning(false);
    if (std::this_thread::get_id() == m_owner) {
        // Waiting packets reach winProc with hWnd 0 here and are released.
        m_queue.Destory();
        return;
    }
    // Only the window's thread may destroy the window: keep the client alive
    // until that thread handles the request. When the post is refused because
    // the thread (and with it the window) is gone, nothing can reach the
    // client any more and it goes with the last reference. A full queue keeps
    // it alive (a leak, never a crash).
    const HWND window = m_queue.GetSafeHwnd();
    if (window == 0) return;
    m_selfUntilWindowGone = shared_from_this();
    if (m_queue.PushMessage(kMsgFinishDestroy, 0, 0) == 0 && winq::IsWindow(window) == 0) m_selfUntilWindowGone.reset();
}

LumoPacketHeader_ PacketClient::MakeHeader(uint16_t command, uint32_t value, uint32_t packetId,
                                           uint32_t payloadLength) const {
    LumoPacketHeader_ h{};
    h.magic = LUMO_PACKET_MAGIC;
    h.version = 1;
    h.packetId = packetId;
    h.localAddr = m_localAddr.load();
    h.groupMark = 0;
    h.totalLength = payloadLength;
    h.subNumber = 0;
    h.command = command;
    h.commandValue = value;
    h.jsonLength = payloadLength;
    h.binaryLength = 0;
    h.payloadLength = payloadLength;
    return h;
}

void PacketClient::OnConnected() {
    // Whatever a lost connection left half-read is dropped with it.
    Restart();
    SetRunning(true);
}

void PacketClient::OnReceived(const unsigned char* bytes, uint32_t length) { Parse(bytes, length); }

unsigned char* PacketClient::DirectSpace(uint32_t* room) { return IsRunning() ? PayloadSpace(1, room) : nullptr; }

void PacketClient::OnDirectReceived(uint32_t length) { PayloadReceived(length); }

// A full queue (the owner is not running its messages) holds the receive
// thread back instead of losing a packet or a notice: reading stops, and TCP
// flow control makes the host wait. A disconnect or a window that is gone
// ends the wait.
bool PacketClient::PostWaiting(const std::function<int()>& post, uint16_t command) {
    if (post() != 0) return true;
    bool logged = false;
    while (!IsStopping() && m_queue.IsWindow() != 0) {
        if (!logged) {
            CLog::WriteLog(0, CLog::LOG_general, "错误", "(Command=0x%04X)消息队列已满,暂停接收", command);
            logged = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (post() != 0) return true;
    }
    return false;
}

void PacketClient::OnPacketComplete(const LumoPacketHeader_& mainHead, char* block) {
    AppMempools::ConvertToString(block, AppMempools::GetbufDatasize(block));
    if (!PostWaiting([&] { return PostPacket(block); }, mainHead.command)) {
        CLog::WriteLog(0, CLog::LOG_general, "错误", "(Command=0x%04X)消息队列不收数据包[%u Bytes],丢弃",
                       mainHead.command, mainHead.totalLength);
        PacketBlock::Free(block);
    }
}

void PacketClient::OnConnectionLost(uint64_t generation, long code) {
    PostWaiting([&] { return m_queue.PushMessage(kMsgConnectionLost, static_cast<WPARAM>(generation), code); }, 0);
}

void PacketClient::HandleConnectionLost(uint64_t generation, long code) {
    // A notice of an earlier connection must not end a newer one.
    if (generation == Generation()) Disconnect();
    const HWND window = m_notifyWnd.load();
    if (window != 0) winq::PostMessage(window, m_notifyMsg.load(), m_handle, code);
}

void PacketClient::winProc(HWND hWnd, unsigned int message, WPARAM wParam, LPARAM lParam) {
    // Keeps the client alive through a Destroy called from the callback.
    const std::shared_ptr<PacketClient> keep = weak_from_this().lock();
    switch (message) {
        case kMsgPacket: {
            char* block = PacketOf(wParam, lParam);
            DeliverPacket(block, hWnd != 0 && !m_destroying.load());
            PacketBlock::Free(block);
            break;
        }
        case kMsgConnectionLost:
            if (hWnd != 0) HandleConnectionLost(static_cast<uint64_t>(wParam), lParam);
            break;
        case kMsgFinishDestroy:
            if (hWnd != 0) {
                m_queue.Destory();
                m_selfUntilWindowGone.reset();
            }
            break;
        default: break;
    }
}

// ---- VentoSocket --------------------------------------------------------------

int VentoSocket::SendLocked(LumoPacketHeader_& header, const void* a, uint32_t aLength, const void* b,
                            uint32_t bLength) {
    iovec parts[3] = {{&header, sizeof header},
                      {const_cast<void*>(a), a != nullptr ? aLength : 0},
                      {const_cast<void*>(b), b != nullptr ? bLength : 0}};
    std::lock_guard<std::mutex> lock(m_sendLock);
    return SendParts(parts, 3, SendTimeoutMs());
}

int VentoSocket::SendPacket(uint16_t command, uint32_t value, uint32_t packetId, const void* data, uint32_t length) {
    if (data == nullptr) length = 0;
    LumoPacketHeader_ h = MakeHeader(command, value, packetId, length);
    return SendLocked(h, data, length, nullptr, 0);
}

int VentoSocket::SendBinary(uint16_t command, uint32_t value, uint32_t packetId, const void* data, uint32_t length) {
    if (data == nullptr) length = 0;
    LumoPacketHeader_ h = MakeHeader(command, value, packetId, length);
    h.jsonLength = 0;
    h.binaryLength = length;
    return SendLocked(h, data, length, nullptr, 0);
}

int VentoSocket::SendPicture(uint16_t command, uint32_t value, uint32_t packetId, const unsigned char* block21,
                             const void* data, uint32_t length) {
    if (data == nullptr) length = 0;
    if (length > UINT32_MAX - LUMO_PICTURE_BLOCK_SIZE) return EMSGSIZE;
    static const unsigned char kZeroBlock[LUMO_PICTURE_BLOCK_SIZE] = {};
    const uint32_t binary = LUMO_PICTURE_BLOCK_SIZE + length;
    LumoPacketHeader_ h = MakeHeader(command, value, packetId, binary);
    h.jsonLength = 0;
    h.binaryLength = binary;
    return SendLocked(h, block21 != nullptr ? block21 : kZeroBlock, LUMO_PICTURE_BLOCK_SIZE, data, length);
}

int VentoSocket::PostPacket(char* block) { return m_queue.PushMessage(kMsgPacket, reinterpret_cast<WPARAM>(block), 0); }

char* VentoSocket::PacketOf(WPARAM wParam, LPARAM) const { return reinterpret_cast<char*>(wParam); }

namespace {

// The parts of a complete block, each within the payload the header announced.
struct Parts {
    const LumoPacketHeader_* header;
    const unsigned char* payload;
    uint32_t total;
};

Parts PartsOf(char* block) {
    const unsigned char* data = AppMempools::GetDatabuf(block);
    const auto* h = reinterpret_cast<const LumoPacketHeader_*>(data);
    return {h, data + kHeaderSize, AppMempools::GetbufDatasize(block) - kHeaderSize};
}

}  // namespace

void VentoSocket::DeliverPacket(char* block, bool live) {
    const VentoPackProc proc = m_proc.load();
    if (!live || proc == nullptr || block == nullptr) return;
    const Parts p = PartsOf(block);
    const uint32_t binary = std::min(p.header->binaryLength, p.total);
    const uint32_t json = std::min(p.header->jsonLength, p.total - binary);
    proc(Handle(), p.header->localAddr, p.header->command, p.header->commandValue,
         json != 0 ? reinterpret_cast<const char*>(p.payload + binary) : nullptr, json,
         binary != 0 ? p.payload : nullptr, binary);
}

// ---- LumoClient ---------------------------------------------------------------

int LumoClient::SendPacket(uint16_t command, uint32_t value, uint32_t packetId, const void* data, uint32_t length) {
    if (data == nullptr) length = 0;
    LumoPacketHeader_ h = MakeHeader(command, value, packetId, length);
    iovec parts[2] = {{&h, sizeof h}, {const_cast<void*>(data), length}};
    return SendParts(parts, 2, SendTimeoutMs());
}

int LumoClient::PostPacket(char* block) { return m_queue.PushMessage(kMsgPacket, 0, reinterpret_cast<LPARAM>(block)); }

char* LumoClient::PacketOf(WPARAM, LPARAM lParam) const { return reinterpret_cast<char*>(lParam); }

void LumoClient::DeliverPacket(char* block, bool /*live: drained packets reach the callback too*/) {
    const LumoPackProc proc = m_proc.load();
    if (proc == nullptr || block == nullptr) return;
    const Parts p = PartsOf(block);
    const uint32_t length = std::min(p.header->jsonLength, p.total);
    proc(Handle(), p.header->command, p.header->commandValue, p.header->version, p.header->localAddr,
         length != 0 ? p.payload : nullptr, length);
}

}  // namespace lumolink
