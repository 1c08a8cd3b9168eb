/*
 * Turns a received byte stream into complete packets. Parse matches the magic bytes in states 0..3
 * and gathers the rest of the header in state 4. HeaderDone and CheckHeader then either open a
 * main packet, continue one, or reset. A main header sizes the block m_buf and is copied to its
 * start. Payload bytes are appended in state 5, either by Parse or in place through PayloadSpace
 * and PayloadReceived. Once the block holds the header plus the announced total, it goes to
 * OnPacketComplete.
 */
#include "ProtocolAdapterEx.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "PacketBlock.h"
#include "iportlink/AppMempools.h"
#include "iportlink/Log.h"

// The header is read by copying its bytes over the struct.
static_assert(std::endian::native == std::endian::little, "the packet header is little-endian on the wire");

namespace lumolink {
namespace {

constexpr unsigned char kMagic[4] = {0xEF, 0x55, 0x42, 0xFE};
constexpr char kTitle[] = "错误";
// Room for the terminating NUL pair that ConvertToString writes.
constexpr uint32_t kBlockSlack = 2;

#define LUMO_LOG(...) CLog::WriteLog(0, CLog::LOG_general, kTitle, __VA_ARGS__)

}  // namespace

ProtocolAdapterEx::ProtocolAdapterEx(uint32_t maxTotalLength) : m_maxTotal(maxTotalLength) {}

// The block still being assembled belongs to the parser; Free returns at once on null.
ProtocolAdapterEx::~ProtocolAdapterEx() { PacketBlock::Free(m_buf); }

uint32_t ProtocolAdapterEx::HeldCapacity() const { return AppMempools::Getbufsize(m_buf); }

// The block is kept and only emptied, so CheckHeader can reuse it for the next main packet.
void ProtocolAdapterEx::Reset() {
    m_state = 0;
    m_headBytes = 0;
    m_payloadBytes = 0;
    if (m_buf != nullptr) AppMempools::SetbufDatasize(m_buf, 0);
    m_mainHead = LumoPacketHeader_{};
    m_haveMain = false;
    m_lastSn = 0;
}

void ProtocolAdapterEx::Parse(const unsigned char* bytes, uint32_t length) {
    uint32_t at = 0;
    // The flag is read before each step, so a SetRunning(false) from elsewhere drops the rest of
    // this receive.
    while (at < length && m_running.load(std::memory_order_relaxed)) {
        switch (m_state) {
            case 0:
            case 1:
            case 2:
            case 3: {
                const unsigned char b = bytes[at++];
                if (b == kMagic[m_state]) {
                    reinterpret_cast<unsigned char*>(&m_head)[m_state] = b;
                    m_headBytes = static_cast<uint32_t>(++m_state);
                } else {
                    m_state = 0;
                    m_headBytes = 0;
                    // A stray EF may itself begin the magic.
                    if (b == kMagic[0]) {
                        reinterpret_cast<unsigned char*>(&m_head)[0] = b;
                        m_state = 1;
                        m_headBytes = 1;
                    }
                }
                break;
            }
            case 4: {
                // A header split across receives resumes here on the next call; bytes after it are
                // parsed in the new state.
                const uint32_t n = std::min(kHeaderSize - m_headBytes, length - at);
                std::memcpy(reinterpret_cast<unsigned char*>(&m_head) + m_headBytes, bytes + at, n);
                m_headBytes += n;
                at += n;
                if (m_headBytes == kHeaderSize) HeaderDone();
                break;
            }
            case 5: {
                const uint32_t n = std::min(m_head.payloadLength - m_payloadBytes, length - at);
                const uint32_t end = kHeaderSize + m_mainHead.totalLength;
                const uint32_t held = AppMempools::GetbufDatasize(m_buf);
                // The block never takes more than the main packet announced.
                const uint32_t room = m_buf != nullptr && held < end ? end - held : 0;
                // The refused bytes are consumed before the reset, so the magic search continues
                // after them.
                at += n;
                if (n > room) {
                    LUMO_LOG("buf 装不下数据了，丢弃该包接收，重置协议栈。");
                    Reset();
                    break;
                }
                AppMempools::AddBytes(m_buf, bytes + at - n, n);
                Advance(n);
                break;
            }
            default: Reset(); break;
        }
    }
}

unsigned char* ProtocolAdapterEx::PayloadSpace(uint32_t minimum, uint32_t* room) {
    if (m_state != 5 || m_buf == nullptr) return nullptr;
    const uint32_t missing = m_head.payloadLength - m_payloadBytes;
    const uint32_t end = kHeaderSize + m_mainHead.totalLength;
    const uint32_t held = AppMempools::GetbufDatasize(m_buf);
    // held >= end is tested first so end - held cannot wrap; the whole missing piece must fit.
    if (missing < minimum || held >= end || missing > end - held) return nullptr;
    *room = missing;
    return AppMempools::GetDatabuf(m_buf) + held;
}

void ProtocolAdapterEx::PayloadReceived(uint32_t count) {
    uint32_t room = 0;
    // A count arriving after a reset or outside state 5 is ignored; otherwise it is clamped to the
    // room.
    if (PayloadSpace(0, &room) == nullptr) return;
    count = std::min(count, room);
    AppMempools::SetbufDatasize(m_buf, AppMempools::GetbufDatasize(m_buf) + count);
    Advance(count);
}

void ProtocolAdapterEx::Advance(uint32_t count) {
    m_payloadBytes += count;
    if (m_payloadBytes == m_head.payloadLength) FinishSubPacket();
}

bool ProtocolAdapterEx::CheckHeader() {
    const LumoPacketHeader_& h = m_head;
    if (h.headerCheck != 0) {
        LUMO_LOG("(Command=0x%04X)包头校验错误[%u!=%u]失败", h.command, 0u, h.totalLength);
        return false;
    }
    // Only the low 8 bits count; 0 marks a main packet.
    const uint32_t sn = h.subNumber & 0xFFu;
    if (sn != 0) {
        if (!m_haveMain) {
            LUMO_LOG("(Command=0x%04X)子包没有主包,sn(%u),丢弃", h.command, sn);
            return false;
        }
        if (h.groupMark != m_mainHead.groupMark) {
            LUMO_LOG("(Command=0x%04X)子包分组标志与主包分组标志不一致 GroupMark(%u!=%u),sn(%u,%u),mainHead[0]=%0x",
                     h.command, h.groupMark, m_mainHead.groupMark, sn, m_lastSn, m_mainHead.magic);
            return false;
        }
        // After a main packet m_lastSn is 0, so the first sub-packet must be 1, then 2, and so on.
        if (sn != ((m_lastSn + 1) & 0xFFu)) {
            LUMO_LOG("(Command=0x%04X)子包跳包了...sn(%d-->%d)", h.command, static_cast<int>(m_lastSn),
                     static_cast<int>(sn));
            return false;
        }
        m_lastSn = sn;
        return true;
    }
    if (h.totalLength > m_maxTotal) {
        LUMO_LOG("(Command=0x%04X)包总长度[%u]超过上限[%u],丢弃该包,重置协议栈。", h.command, h.totalLength,
                 m_maxTotal);
        return false;
    }
    m_mainHead = h;
    m_haveMain = true;
    m_lastSn = 0;
    // E.g. total 1000 needs 1066 bytes: header, payload and the NUL pair.
    const uint64_t need = uint64_t{h.totalLength} + kHeaderSize + kBlockSlack;
    if (m_buf != nullptr && AppMempools::Getbufsize(m_buf) >= need) {
        AppMempools::SetbufDatasize(m_buf, 0);
    } else {
        const bool hadBuf = m_buf != nullptr;
        PacketBlock::Free(m_buf);
        m_buf = PacketBlock::Alloc(need);
        if (m_buf == nullptr) {
            if (hadBuf)
                LUMO_LOG("(Command=0x%04X)现有的BUF小了,重新申请数据域缓存[%u Bytes]失败", h.command,
                         h.totalLength + kHeaderSize);
            else
                LUMO_LOG("(Command=0x%04X)数据域BUF=NULL,申请数据域缓存[%u Bytes]失败", h.command,
                         h.totalLength + kHeaderSize);
            // Without a block, no sub-packet may attach to this main header.
            m_haveMain = false;
            return false;
        }
    }
    // Only a main header enters the block; sub-packet headers return above before this.
    AppMempools::AddBytes(m_buf, &m_head, kHeaderSize);
    return true;
}

void ProtocolAdapterEx::HeaderDone() {
    if (!CheckHeader()) {
        Reset();
        return;
    }
    m_payloadBytes = 0;
    if (m_head.payloadLength != 0)
        m_state = 5;
    else
        FinishSubPacket();
}

void ProtocolAdapterEx::FinishSubPacket() {
    const LumoPacketHeader_& h = m_head;
    if (h.payloadLength != 0) {
        bool ok = true;
        if (h.payloadCheck != 0) {
            LUMO_LOG("(Command=0x%04X)子包数据域校验失败（%u!=%u）。", h.command, 0u, h.payloadCheck);
            ok = false;
        } else if (m_buf == nullptr) {
            LUMO_LOG("(Command=0x%04X)获取子包数据域Buf失败。", h.command);
            ok = false;
        }
        if (!ok) {
            LUMO_LOG("(Command=0x%04X)分包数据域校验错误，重置协议栈（stack=5）", h.command);
            Reset();
            return;
        }
    }
    // Complete only when the block holds the header plus the whole announced total; otherwise the
    // next sub-packet header is awaited with the block and main header kept.
    if (m_buf != nullptr && AppMempools::GetbufDatasize(m_buf) == kHeaderSize + m_mainHead.totalLength) {
        char* block = m_buf;
        // Detached before Reset, so the callee alone owns it and the next main packet allocates
        // anew.
        m_buf = nullptr;
        const LumoPacketHeader_ mainHead = m_mainHead;
        Reset();
        OnPacketComplete(mainHead, block);
        return;
    }
    m_state = 0;
    m_headBytes = 0;
    m_payloadBytes = 0;
}

}  // namespace lumolink
