#pragma once

#include <cstdint>

#include "delvocore/BPMessage.h"
#include "delvocore/DelvoExport.h"

// Error kinds reported through ProtocolPaser::OnBPPaserError.
enum BPPaserError : int {
    // A whole frame whose CRC does not match; the frame (header in wire order,
    // CRC included) is reported and dropped, scanning resumes behind it.
    BPPASER_ERROR_CRC = 1,
    // A header that announces a body longer than kBPMaxBodySize. The 14 header
    // bytes (wire order) are reported at once and scanning resumes right after
    // their two sync bytes, so a real frame behind a false sync pair is found.
    BPPASER_ERROR_BODY_TOO_LONG = 2,
};

// Counters of one parser, for diagnostics; they only ever grow.
struct BPPaserStats {
    uint64_t frames = 0;        // frames delivered to OnBPMessage
    uint64_t crcErrors = 0;     // BPPASER_ERROR_CRC reports
    uint64_t oversized = 0;     // BPPASER_ERROR_BODY_TOO_LONG reports
    uint64_t skippedBytes = 0;  // bytes dropped while looking for a sync pair
};

// Turns a byte stream that arrives in pieces of any size into whole, CRC-checked
// frames. Does no I/O, allocates nothing and keeps all its state in the object:
// one parser per connection, fed by one thread at a time. The virtual operations
// run on that thread, inside OnPaser.
class DELVOCORE_API ProtocolPaser {
public:
    // Room for the largest frame while it is assembled.
    static constexpr int kAssemblyBufferSize = kBPMaxFrameSize;

    ProtocolPaser();
    virtual ~ProtocolPaser();

    // Back to looking for a sync pair; a partly received frame is forgotten.
    void RsetInit();

    const BPPaserStats& GetPaserStats() const { return m_stats; }
    // Bytes of a frame begun but not yet complete (0 between frames).
    int GetPaserPendingSize() const { return m_count; }

protected:
    // Consumes all `len` bytes. `addr` (IPv4, network order) and `port` name the
    // sender and are only passed through to the virtual operations.
    void OnPaser(uint32_t addr, int port, const unsigned char* bytes, int len);

    // One good frame: the header converted to host order in place and the body
    // (header + 14). Both point into the parser's buffer and are valid only
    // during the call.
    virtual void OnBPMessage(uint32_t addr, int port, const BPMessageHeader_* header, void* body) = 0;
    // One rejected frame (BPPaserError), as it was received.
    virtual void OnBPPaserError(uint32_t addr, int port, int kind, const unsigned char* frame, unsigned short size) = 0;

private:
    // Named for what has been consumed of the frame being assembled.
    enum State : int {
        kSeekingSync = 0,  // nothing, or the first sync byte ("L")
        kHaveSync = 1,     // both sync bytes: the rest of the header follows
        kHaveHeader = 2,   // the header: the body follows
        kHaveBody = 3,     // the body: the CRC follows
    };

    void Feed(uint32_t addr, int port, const unsigned char* bytes, int len);
    // Called when the 14th header byte arrives; false when the header was rejected.
    bool HeaderComplete(uint32_t addr, int port);
    void FrameComplete(uint32_t addr, int port);

    unsigned char m_buffer[kAssemblyBufferSize];  // the frame being assembled, from its first sync byte
    int16_t m_count;                              // bytes in m_buffer
    int m_state;                                  // State
    uint16_t m_bodyLen;                           // host order; valid from BODY on
    BPMessageHeader_* m_header;                   // m_buffer once the header is complete, else null
    int16_t m_syncIndex;                          // sync bytes matched so far (0..2)
    int16_t m_bodyRecv;
    int16_t m_crcRecv;
    BPPaserStats m_stats;
};
