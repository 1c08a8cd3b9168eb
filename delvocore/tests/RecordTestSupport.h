/*
 * Builds the bytes a gateway puts on the wire for result records and data frames, and collects
 * what the engine hands to its callbacks. Record wraps a value as type, one length byte and the
 * value. Value puts the six-byte keypad identifier in front, and Vote, Race and ExamChoice add
 * each type's tail. DataBody and DataFrame place the records behind a session id and a count.
 * Recorder registers one static handler per callback id; each handler copies what it is given into
 * a Delivered and stores it under a mutex, so tests can read it from their own thread.
 * RecordEngine registers the recorder once the UDP engine is set up.
 */
#pragma once

// Helpers of the session, result record and keypad command tests: data frames
// and records as a gateway sends them, and an engine open over UDP with every
// callback of those commands recorded.

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "EngineTestSupport.h"

namespace enginetest {

// Keypad 0x58, 2020-11-28, serial `serial`, as on the wire.
inline Bytes KeypadId(uint16_t serial) {
    // The serial goes high byte first, so serial 0x0102 ends the identifier with 0x01, 0x02.
    return {0x58, 0x14, 0x0B, 0x1C, static_cast<uint8_t>(serial >> 8), static_cast<uint8_t>(serial)};
}
// Holds the same fields as KeypadId, but with the serial as one 16-bit field instead of two bytes.
inline TeshDevID_ Keypad(uint16_t serial) { return TeshDevID_{0x58, 0x14, 0x0B, 0x1C, serial}; }

// One record: type, length and value as on the wire.
inline Bytes Record(uint8_t type, const Bytes& value) {
    // The length is the value's size cut to one byte, so a value of 256 bytes or more gets a
    // length that does not match its bytes.
    Bytes r = {type, static_cast<uint8_t>(value.size())};
    r.insert(r.end(), value.begin(), value.end());
    return r;
}
// A value: the keypad's identifier followed by `rest`.
inline Bytes Value(uint16_t serial, const Bytes& rest) {
    Bytes v = KeypadId(serial);
    v.insert(v.end(), rest.begin(), rest.end());
    return v;
}
inline Bytes Vote(uint16_t serial, uint8_t key) { return Record(0x20, Value(serial, {key})); }
inline Bytes Race(uint16_t serial, uint16_t time) {
    // The time goes high byte first: time 300 becomes 0x01, 0x2C after the identifier.
    return Record(0x23, Value(serial, {static_cast<uint8_t>(time >> 8), static_cast<uint8_t>(time)}));
}
// Exam choice: mask least significant byte first, question counted from 0.
inline Bytes ExamChoice(uint16_t serial, uint16_t mask, uint16_t question) {
    // Mask 0x0005 with question 0 gives 0x05, 0x00, 0x00, 0x00 after the identifier: the mask goes
    // low byte first and the question high byte first.
    return Record(0x31, Value(serial, {static_cast<uint8_t>(mask), static_cast<uint8_t>(mask >> 8),
                                       static_cast<uint8_t>(question >> 8), static_cast<uint8_t>(question)}));
}

// A data frame body: session id, count, then the records.
inline Bytes DataBody(uint8_t sessionId, uint8_t count, const std::vector<Bytes>& records) {
    // The count is passed apart from the records, so a test can send a count that does not match
    // them.
    Bytes b = {sessionId, count};
    for (const Bytes& r : records) b.insert(b.end(), r.begin(), r.end());
    return b;
}
inline Bytes DataFrame(uint8_t sessionId, const std::vector<Bytes>& records, uint16_t seq = 9) {
    // Here the count is the number of records cut to one byte, and SeqNo is 9 unless one is given.
    return Frame(0x00, kGatewayId, seq, DataBody(sessionId, static_cast<uint8_t>(records.size()), records));
}

// What reached callback 4 and the keypad reply callbacks.
struct Delivered {
    // The NETGATE_CB_ id of the callback that made this entry. Each handler fills only its own
    // fields; the rest stay zero or empty.
    uint32_t id = 0;
    uint16_t sessionId = 0;
    uint8_t type = 0;
    uint8_t length = 0;
    Bytes value;  // the record's value (callback 4), or the structures handed over
    Bytes reply;  // ResCmd and StatusCode
    // Copied from the header's SeqNo by the handlers that get a header. It stays 0 for data and
    // hardware info entries.
    uint16_t seq = 0;
};

// Handlers append under m_lock on whatever thread the engine calls them from. Tests read under the
// same lock.
class Recorder {
public:
    void Register(DelvoInteraction& e) {
        // The recorder itself is the context each static handler casts back, so it must outlive
        // these registrations.
        e.ON_NETGATE_MESSAGE(this, NETGATE_CB_DATA, NetgateCallback(&OnData));
        e.ON_NETGATE_MESSAGE(this, NETGATE_CB_SET_SESSION, NetgateCallback(&OnSession));
        e.ON_NETGATE_MESSAGE(this, NETGATE_CB_SET_DEV_HARDWARE_INFO, NetgateCallback(&OnSetDevHardwareInfo));
        e.ON_NETGATE_MESSAGE(this, NETGATE_CB_DEV_HARDWARE_INFO, NetgateCallback(&OnDevHardwareInfo));
        e.ON_NETGATE_MESSAGE(this, NETGATE_CB_LED, NetgateCallback(&OnLed));
        e.ON_NETGATE_MESSAGE(this, NETGATE_CB_DISPLAY, NetgateCallback(&OnDisplay));
        e.ON_NETGATE_MESSAGE(this, NETGATE_CB_LINK_TEST, NetgateCallback(&OnLinkTest));
        e.ON_NETGATE_MESSAGE(this, NETGATE_CB_ACK, NetgateCallback(&OnAck));
    }
    // Returns copies of one callback id's entries in arrival order and keeps them stored.
    std::vector<Delivered> Of(uint32_t id) {
        std::lock_guard<std::mutex> g(m_lock);
        std::vector<Delivered> out;
        for (auto& d : m_all)
            if (d.id == id) out.push_back(d);
        return out;
    }
    // Empties the store and returns everything gathered, so later calls see only newer entries.
    std::vector<Delivered> Take() {
        std::lock_guard<std::mutex> g(m_lock);
        return std::exchange(m_all, {});
    }
    size_t Count(uint32_t id) { return Of(id).size(); }
    // Nothing is removed while waiting, so entries from before the call count towards n.
    bool WaitFor(uint32_t id, size_t n) {
        return WaitUntil([&] { return Count(id) >= n; });
    }

private:
    void Add(Delivered d) {
        std::lock_guard<std::mutex> g(m_lock);
        m_all.push_back(std::move(d));
    }
    // Callers pass either the record head's length or the size of the struct they were handed.
    static Bytes Copy(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        return Bytes(b, b + n);
    }
    static Bytes ReplyBytes(const BPRbody_* r) { return {r->ResCmd, r->StatusCode}; }

    static void OnData(void* ctx, unsigned short sessionId, const TLVHEAD_* head, const void* value) {
        Delivered d;
        d.id = NETGATE_CB_DATA;
        d.sessionId = sessionId;
        d.type = head->type;
        d.length = head->length;
        // The value's length comes from the record head, not from any fixed layout.
        d.value = Copy(value, head->length);
        static_cast<Recorder*>(ctx)->Add(std::move(d));
    }
    // The two unnamed arguments are not recorded.
    static void OnSession(void* ctx, uint32_t, int, const BPMessageHeader_* h, const BPRbody_* r) {
        Delivered d;
        d.id = NETGATE_CB_SET_SESSION;
        d.seq = h->SeqNo;
        d.reply = ReplyBytes(r);
        static_cast<Recorder*>(ctx)->Add(std::move(d));
    }
    static void OnSetDevHardwareInfo(void* ctx, const BPRbody_* r, const SetDevHardwareInfoExtendData_* info) {
        Delivered d;
        d.id = NETGATE_CB_SET_DEV_HARDWARE_INFO;
        d.reply = ReplyBytes(r);
        d.value = Copy(info, sizeof *info);
        static_cast<Recorder*>(ctx)->Add(std::move(d));
    }
    static void OnDevHardwareInfo(void* ctx, const BPRbody_* r, const GetDevHardwareInfoBPRExtendData_* info) {
        Delivered d;
        d.id = NETGATE_CB_DEV_HARDWARE_INFO;
        d.reply = ReplyBytes(r);
        d.value = Copy(info, sizeof *info);
        static_cast<Recorder*>(ctx)->Add(std::move(d));
    }
    static void OnLed(void* ctx, const BPMessageHeader_* h, const BPRbody_* r, const TeshDevID_* keypad) {
        Delivered d;
        d.id = NETGATE_CB_LED;
        d.seq = h->SeqNo;
        d.reply = ReplyBytes(r);
        d.value = Copy(keypad, sizeof *keypad);
        static_cast<Recorder*>(ctx)->Add(std::move(d));
    }
    static void OnDisplay(void* ctx, const BPMessageHeader_* h, const BPRbody_* r, const TeshDevID_* keypad) {
        Delivered d;
        d.id = NETGATE_CB_DISPLAY;
        d.seq = h->SeqNo;
        d.reply = ReplyBytes(r);
        d.value = Copy(keypad, sizeof *keypad);
        static_cast<Recorder*>(ctx)->Add(std::move(d));
    }
    static void OnLinkTest(void* ctx, const BPMessageHeader_* h, const LinkTestBPRBody_* body) {
        Delivered d;
        d.id = NETGATE_CB_LINK_TEST;
        d.seq = h->SeqNo;
        // The link test reply is not a BPRbody_, so its ResCmd and StatusCode are read from it
        // directly, and the whole body becomes the value.
        d.reply = {body->ResCmd, body->StatusCode};
        d.value = Copy(body, sizeof *body);
        static_cast<Recorder*>(ctx)->Add(std::move(d));
    }
    static void OnAck(void* ctx, const BPMessageHeader_* h, const BPRbody_* r) {
        Delivered d;
        d.id = NETGATE_CB_ACK;
        d.seq = h->SeqNo;
        d.reply = ReplyBytes(r);
        static_cast<Recorder*>(ctx)->Add(std::move(d));
    }

    std::mutex m_lock;
    std::vector<Delivered> m_all;
};

// UdpEngine with the recorder registered.
class RecordEngine : public UdpEngine {
protected:
    void SetUp() override {
        UdpEngine::SetUp();
        // Stops before registering on the engine if the base setup failed fatally.
        if (HasFatalFailure()) return;
        recorder.Register(*engine);
    }
    // Sends `frame` and waits until the work thread has handled it.
    void SendAndWait(const Bytes& frame) {
        Send(frame);
        Barrier();
    }
    // The records delivered since the last call.
    std::vector<Delivered> Records() {
        std::vector<Delivered> out;
        // Take drains every callback's entries, so replies recorded before this call are dropped
        // along with the records.
        for (auto& d : recorder.Take())
            if (d.id == NETGATE_CB_DATA) out.push_back(d);
        return out;
    }

    Recorder recorder;
};

}  // namespace enginetest
