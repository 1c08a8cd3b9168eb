/*
 * Cuts a byte stream into frames, each made of a two-byte sync pair, a header whose bytes 12 and
 * 13 give the body length, the body, and a two-byte CRC. Feed's four-state machine keeps its place
 * in m_buffer between OnPaser calls, so one frame may span chunks and one chunk may hold several
 * frames. A frame with a matching CRC goes to OnBPMessage and a rejected one to OnBPPaserError,
 * and RsetInit then starts afresh.
 */
#include "delvocore/ProtocolPaser.h"

#include <algorithm>
#include <cstring>

ProtocolPaser::ProtocolPaser() { RsetInit(); }

ProtocolPaser::~ProtocolPaser() = default;

// Clears only the frame in progress. m_stats keeps counting across frames, and m_count alone marks
// how much of m_buffer is valid.
void ProtocolPaser::RsetInit() {
    m_count = 0;
    m_state = kSeekingSync;
    m_bodyLen = 0;
    m_header = nullptr;
    m_syncIndex = 0;
    m_bodyRecv = 0;
    m_crcRecv = 0;
}

void ProtocolPaser::OnPaser(uint32_t addr, int port, const unsigned char* bytes, int len) {
    if (bytes == nullptr || len <= 0) return;
    Feed(addr, port, bytes, len);
}

void ProtocolPaser::Feed(uint32_t addr, int port, const unsigned char* bytes, int len) {
    int p = 0;
    while (p < len && m_count < kAssemblyBufferSize) {
        switch (m_state) {
            case kSeekingSync: {
                if (m_syncIndex == 0) {
                    // Everything before the first sync byte is dropped in one go.
                    const void* hit = std::memchr(bytes + p, kBPSync0, static_cast<size_t>(len - p));
                    // at is the sync byte's offset in bytes, or len when there is none; everything
                    // from p up to it counts as skipped.
                    const int at = hit ? static_cast<int>(static_cast<const unsigned char*>(hit) - bytes) : len;
                    m_stats.skippedBytes += static_cast<uint64_t>(at - p);
                    p = at;
                    if (p == len) break;
                    m_buffer[m_count++] = bytes[p++];
                    m_syncIndex = 1;
                } else if (bytes[p] == kBPSync1) {
                    m_buffer[m_count++] = bytes[p++];
                    m_syncIndex = 2;
                    m_state = kHaveSync;
                } else {
                    // "L" not followed by "J": drop the "L"; the byte itself may
                    // start a new sync pair ("LLJ" syncs on its second byte).
                    m_stats.skippedBytes += 1;
                    m_count = 0;
                    m_syncIndex = 0;
                    if (bytes[p] == kBPSync0) {
                        m_buffer[m_count++] = bytes[p];
                        m_syncIndex = 1;
                    } else {
                        m_stats.skippedBytes += 1;
                    }
                    ++p;
                }
                break;
            }
            case kHaveSync: {
                const int k = std::min(len - p, kBPHeaderSize - m_count);
                std::memcpy(m_buffer + m_count, bytes + p, static_cast<size_t>(k));
                m_count = static_cast<int16_t>(m_count + k);
                p += k;
                if (m_count == kBPHeaderSize && !HeaderComplete(addr, port)) {
                    // The header was rejected: look again for a sync pair in the
                    // twelve bytes behind its sync bytes. They cannot complete a
                    // header on their own, so this does not recurse further.
                    unsigned char rest[kBPHeaderSize - 2];
                    std::memcpy(rest, m_buffer + 2, sizeof rest);
                    RsetInit();
                    // The twelve bytes are fed before the rest of the current chunk, which keeps
                    // stream order.
                    Feed(addr, port, rest, static_cast<int>(sizeof rest));
                }
                break;
            }
            case kHaveHeader: {
                // With a zero body length, k is 0 and the state moves on to the CRC without
                // consuming a byte.
                const int k = std::min(len - p, m_bodyLen - m_bodyRecv);
                if (k > 0) {
                    std::memcpy(m_buffer + m_count, bytes + p, static_cast<size_t>(k));
                    m_count = static_cast<int16_t>(m_count + k);
                    m_bodyRecv = static_cast<int16_t>(m_bodyRecv + k);
                    p += k;
                }
                if (m_bodyRecv == m_bodyLen) {
                    m_crcRecv = 0;
                    m_state = kHaveBody;
                }
                break;
            }
            case kHaveBody: {
                const int k = std::min(len - p, kBPCrcSize - m_crcRecv);
                std::memcpy(m_buffer + m_count, bytes + p, static_cast<size_t>(k));
                m_count = static_cast<int16_t>(m_count + k);
                m_crcRecv = static_cast<int16_t>(m_crcRecv + k);
                p += k;
                // FrameComplete resets the state, so the loop continues with the next frame's
                // bytes in the same chunk.
                if (m_crcRecv == kBPCrcSize) FrameComplete(addr, port);
                break;
            }
        }
    }
}

bool ProtocolPaser::HeaderComplete(uint32_t addr, int port) {
    const uint16_t bodyLen = static_cast<uint16_t>((m_buffer[12] << 8) | m_buffer[13]);
    if (bodyLen > kBPMaxBodySize) {
        ++m_stats.oversized;
        OnBPPaserError(addr, port, BPPASER_ERROR_BODY_TOO_LONG, m_buffer, kBPHeaderSize);
        return false;
    }
    // m_header points into m_buffer, so it stays valid only until the next frame is assembled
    // there.
    m_header = reinterpret_cast<BPMessageHeader_*>(m_buffer);
    m_bodyLen = bodyLen;
    m_bodyRecv = 0;
    m_state = kHaveHeader;
    return true;
}

void ProtocolPaser::FrameComplete(uint32_t addr, int port) {
    const int n = m_count;
    // The CRC is the last two bytes, most significant first, and covers everything before them,
    // sync bytes included.
    const uint16_t received = static_cast<uint16_t>((m_buffer[n - 2] << 8) | m_buffer[n - 1]);
    if (BPFrameCrc16(m_buffer, static_cast<size_t>(n - kBPCrcSize)) == received) {
        ++m_stats.frames;
        // The header is turned to host order only after the CRC check, which ran over its wire
        // bytes.
        BPMessageHeader_tolitter(m_header);
        OnBPMessage(addr, port, m_header, m_buffer + kBPHeaderSize);
    } else {
        ++m_stats.crcErrors;
        OnBPPaserError(addr, port, BPPASER_ERROR_CRC, m_buffer, static_cast<unsigned short>(n));
    }
    // After a CRC mismatch the frame's bytes are discarded whole. Unlike the bytes of a rejected
    // header, they are not searched again for a sync pair.
    RsetInit();
}
