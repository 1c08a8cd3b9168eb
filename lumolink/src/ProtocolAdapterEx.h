#pragma once

// The packet parser: finds packet headers in a byte stream, checks them,
// assembles a main packet and its sub-packets in one block and hands every
// complete packet over (OnPacketComplete). Used by one thread at a time (the
// receive thread); only the running flag may be changed from elsewhere.
//
// States: 0..3 looking for the magic bytes EF 55 42 FE, 4 reading the rest of
// the 64-byte header, 5 reading the (sub-)packet's payload. Every framing
// error is logged (mask LOG_general, title "错误") and resets the parser, which
// then searches for the magic again from the next byte.

#include <atomic>
#include <cstdint>

#include "lumolink/lumolink.h"

namespace lumolink {

inline constexpr uint32_t kHeaderSize = sizeof(LumoPacketHeader_);

class ProtocolAdapterEx {
public:
    // maxTotalLength: the largest total payload length a main packet may
    // announce; a larger one is refused before anything is allocated.
    explicit ProtocolAdapterEx(uint32_t maxTotalLength);
    virtual ~ProtocolAdapterEx();
    ProtocolAdapterEx(const ProtocolAdapterEx&) = delete;
    ProtocolAdapterEx& operator=(const ProtocolAdapterEx&) = delete;

    void SetRunning(bool running) { m_running.store(running); }
    bool IsRunning() const { return m_running.load(); }

    // Drops whatever was half-read and starts looking for a header again.
    void Restart() { Reset(); }

    // Processes the bytes of one receive, while the running flag is set.
    void Parse(const unsigned char* bytes, uint32_t length);

    // Receiving straight into the packet block: while a payload is being read
    // and at least `minimum` bytes of it are still missing, the place where
    // they go and how many may go there; otherwise null. After receiving n
    // bytes there (n <= *room), call PayloadReceived(n).
    unsigned char* PayloadSpace(uint32_t minimum, uint32_t* room);
    void PayloadReceived(uint32_t count);

    int State() const { return m_state; }
    // Capacity of the block held now (0 for none).
    uint32_t HeldCapacity() const;
    uint32_t MaxTotalLength() const { return m_maxTotal; }

protected:
    // A complete packet: its main header and its block (the 64 header bytes,
    // then the whole payload; data size 64 + total length), which the callee
    // takes over and releases with PacketBlock::Free.
    virtual void OnPacketComplete(const LumoPacketHeader_& mainHead, char* block) = 0;

private:
    bool CheckHeader();
    void HeaderDone();
    void Advance(uint32_t count);
    void FinishSubPacket();
    void Reset();

    std::atomic<bool> m_running{false};
    int m_state = 0;
    uint32_t m_headBytes = 0;     // header bytes held
    uint32_t m_payloadBytes = 0;  // payload bytes of the current (sub-)packet received
    char* m_buf = nullptr;        // main header + payload so far; owned until complete
    LumoPacketHeader_ m_head{};   // the header being read
    LumoPacketHeader_ m_mainHead{};
    bool m_haveMain = false;  // a main packet is being assembled
    uint32_t m_lastSn = 0;    // number of the last sub-packet taken
    uint32_t m_maxTotal;
};

}  // namespace lumolink
