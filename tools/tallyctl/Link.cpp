/*
 * Couples one engine instance to the command thread. Every engine callback and every received byte
 * is copied, under one mutex, into the public maps and vectors of GatewayLink. Each write goes
 * through Changed, which notifies the waiters, and the command thread polls those containers with
 * WaitUntil. The constructor registers all callbacks before OpenAndRegister opens the transport.
 * Separately, a private Watcher parses the raw received bytes to record the status of every reply
 * frame by SeqNo, including frames that no callback hands on.
 */
#include "Link.h"

#include <cstdio>
#include <cstring>

#include "delvocore/KeypadCmd.h"
#include "delvocore/ProtocolPaser.h"

namespace tallyctl {

// Formats the code as two uppercase hex digits followed by the engine's word for it. For example,
// 5 becomes "0x05 " plus that word; the buffer of 8 fits "0xFF" and its terminator.
std::string StatusText(uint8_t status) {
    char code[8];
    std::snprintf(code, sizeof code, "0x%02X", status);
    return std::string(code) + " " + BPStatusWord(status);
}

// Reads the received bytes with a parser of its own, on the transport's
// receive thread, to see the status of every reply frame.
class GatewayLink::Watcher : public ProtocolPaser {
public:
    explicit Watcher(GatewayLink& link) : m_link(link) {}
    // Runs on the transport's receive thread, through OutPutRevData.
    void Feed(const unsigned char* bytes, int length) { OnPaser(0, 0, bytes, length); }

protected:
    void OnBPMessage(uint32_t, int, const BPMessageHeader_* h, void* body) override {
        // Display replies come back in frames of their own code (0x43).
        if ((h->Cmd != CMD_ACK && h->Cmd != CMD_SET_DEV_DISPLAY) || h->BodyLen < sizeof(BPRbody_)) return;
        // The length check above ensures that the body holds a whole BPRbody_ before it is read.
        const auto* r = static_cast<const BPRbody_*>(body);
        // A later frame with the same SeqNo replaces the earlier entry.
        m_link.Changed([&] { m_link.wireReplies[h->SeqNo] = {r->ResCmd, r->StatusCode}; });
    }
    void OnBPPaserError(uint32_t, int, int, const unsigned char*, unsigned short) override {}

private:
    GatewayLink& m_link;
};

// m_engine is declared after m_watcher and m_opener, so it is constructed after them and destroyed
// before them.
GatewayLink::GatewayLink(const std::atomic<bool>* interrupted)
    : m_interrupted(interrupted), m_watcher(std::make_unique<Watcher>(*this)) {
    // Receives the raw bytes through OutPutRevData. Both LED and display replies are routed to
    // OnLed.
    m_engine.SetOutPutDebug(this);
    m_engine.ON_NETGATE_MESSAGE(this, NETGATE_CB_REGISTER, NetgateCallback(&OnRegister));
    m_engine.ON_NETGATE_MESSAGE(this, NETGATE_CB_SET_SESSION, NetgateCallback(&OnSession));
    m_engine.ON_NETGATE_MESSAGE(this, NETGATE_CB_DATA, NetgateCallback(&OnRecord));
    m_engine.ON_NETGATE_MESSAGE(this, NETGATE_CB_LED, NetgateCallback(&OnLed));
    m_engine.ON_NETGATE_MESSAGE(this, NETGATE_CB_DISPLAY, NetgateCallback(&OnLed));
    m_engine.ON_NETGATE_MESSAGE(this, NETGATE_CB_ACK, NetgateCallback(&OnAck));
    m_engine.ON_NETGATE_MESSAGE(this, NETGATE_CB_LINK_TEST, NetgateCallback(&OnLinkTest));
    m_engine.ON_NETGATE_MESSAGE(this, NETGATE_CB_DEV_HARDWARE_INFO, NetgateCallback(&OnDevHardwareInfo));
    m_engine.ON_NETGATE_MESSAGE(this, NETGATE_CB_SET_DEV_HARDWARE_INFO, NetgateCallback(&OnSetDevHardwareInfo));
    m_engine.ON_NETGATE_MESSAGE(this, NETGATE_CB_ERROR, NetgateCallback(&OnError));
}

// Closes the engine before detaching this object as its debug output.
GatewayLink::~GatewayLink() {
    m_engine.Close();
    m_engine.SetOutPutDebug(nullptr);
}

void GatewayLink::Close() { m_engine.Close(); }

bool GatewayLink::OpenAndRegister(const ConnectionOptions& o, std::string& why) {
    if (!m_opener.Open(m_engine, o, why)) return false;
    // Any registration counts, including one received before this call.
    if (WaitUntil(std::chrono::steady_clock::now() + o.timeout, [&] { return registrations > 0; })) return true;
    if (Interrupted()) return why = "interrupted", false;
    return why = "no registration from the gateway within " + std::to_string(o.timeout.count()) + " ms", false;
}

bool GatewayLink::WaitUntil(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done) {
    // The interruption flag is set from a signal handler, which cannot notify:
    // look at it every 100 ms.
    constexpr auto kSlice = std::chrono::milliseconds(100);
    // `done` is evaluated with this lock held. wait_until releases the lock while sleeping, so
    // callbacks can write in the meantime.
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!done()) {
        if (Interrupted()) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        // Sleeps in slices of at most 100 ms. For example, with the deadline 250 ms away it sleeps
        // 100, 100 and then 50 ms, rechecking `done` after each wake-up, including spurious ones.
        m_changed.wait_until(lock, std::min(deadline, now + kSlice));
    }
    return true;
}

void GatewayLink::OutPutRevData(const unsigned char* bytes, int length) { m_watcher->Feed(bytes, length); }

// Applies a callback's change under the mutex, then notifies all waiters after the lock is
// released.
void GatewayLink::Changed(const std::function<void()>& change) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        change();
    }
    m_changed.notify_all();
}

void GatewayLink::OnError(void* context, BromError::ERRORcode code, const char*) {
    // Only the loss and return of the gateway are kept; every other error code is ignored.
    if (code != BromError::ERROR_GATEWAY_LOST && code != BromError::ERROR_GATEWAY_BACK) return;
    auto* self = static_cast<GatewayLink*>(context);
    self->Changed([&] { self->reconnectNotices.push_back(code); });
}

void GatewayLink::OnRegister(void* context, const TeshDevID_* gateway, const RegisterBody_* body) {
    auto* l = static_cast<GatewayLink*>(context);
    l->Changed([&] {
        l->gateway = *gateway;
        l->registration = *body;
        // The counter is what OpenAndRegister waits on. gateway and registration hold the latest
        // registration received.
        ++l->registrations;
    });
}

void GatewayLink::OnSession(void* context, uint32_t, int, const BPMessageHeader_* header, const BPRbody_* reply) {
    auto* l = static_cast<GatewayLink*>(context);
    // Keyed by the reply frame's SeqNo and holding only its status code.
    l->Changed([&] { l->sessionReplies[header->SeqNo] = reply->StatusCode; });
}

void GatewayLink::OnRecord(void* context, unsigned short sessionId, const TLVHEAD_* head, const void* value) {
    auto* l = static_cast<GatewayLink*>(context);
    // The head is two bytes, type and value length; the value lies inside the
    // frame the engine checked.
    const auto* h = reinterpret_cast<const uint8_t*>(head);
    CapturedRecord r;
    r.time = std::chrono::system_clock::now();
    r.sessionId = sessionId;
    r.type = h[0];
    // h[1] is the value length, so at most 255 bytes are copied. The record is built outside the
    // lock and only moved in under it.
    r.value.assign(static_cast<const uint8_t*>(value), static_cast<const uint8_t*>(value) + h[1]);
    l->Changed([&] {
        l->records.push_back(std::move(r));
        ++l->recordsDelivered;
    });
}

namespace {

// The link test reply: ResCmd, StatusCode, keypad, four test bytes.
constexpr size_t kLinkTestReplySize = 12;
// The keypad hardware information: 35 bytes after ResCmd and StatusCode.
constexpr size_t kDevInfoSize = 35;

// Copies `size` bytes including the leading ResCmd and StatusCode, so the body offsets match the
// frame.
KeypadReply MakeReply(const void* body, size_t size) {
    const auto* b = static_cast<const uint8_t*>(body);
    return {b[0], b[1], std::vector<uint8_t>(b, b + size)};
}

// The body is the two status bytes followed by the 35 info bytes, which is the layout PrintInfo
// reads from offset 2.
KeypadReply InfoReply(const BPRbody_* reply, const void* info) {
    KeypadReply r{reply->ResCmd, reply->StatusCode, {reply->ResCmd, reply->StatusCode}};
    const auto* i = static_cast<const uint8_t*>(info);
    r.body.insert(r.body.end(), i, i + kDevInfoSize);
    return r;
}

}  // namespace

void GatewayLink::OnLed(void* context, const BPMessageHeader_* header, const BPRbody_* reply,
                        const TeshDevID_* keypad) {
    auto* l = static_cast<GatewayLink*>(context);
    // The identifier is appended after the two status bytes, which is the 8-byte form that Simple
    // reads at offset 2.
    KeypadReply r{reply->ResCmd, reply->StatusCode, {reply->ResCmd, reply->StatusCode}};
    const auto* id = reinterpret_cast<const uint8_t*>(keypad);
    r.body.insert(r.body.end(), id, id + sizeof(TeshDevID_));
    l->Changed([&] { l->keypadReplies[header->SeqNo] = std::move(r); });
}

void GatewayLink::OnAck(void* context, const BPMessageHeader_* header, const BPRbody_* reply) {
    auto* l = static_cast<GatewayLink*>(context);
    l->Changed([&] {
        // This body holds only the two status bytes, with no identifier.
        l->keypadReplies[header->SeqNo] = {reply->ResCmd, reply->StatusCode, {reply->ResCmd, reply->StatusCode}};
    });
}

void GatewayLink::OnLinkTest(void* context, const BPMessageHeader_* header, const LinkTestBPRBody_* body) {
    auto* l = static_cast<GatewayLink*>(context);
    // The stored body is exactly 12 bytes, which meets LinkTest's size check.
    l->Changed([&] { l->keypadReplies[header->SeqNo] = MakeReply(body, kLinkTestReplySize); });
}

void GatewayLink::OnDevHardwareInfo(void* context, const BPRbody_* reply,
                                    const GetDevHardwareInfoBPRExtendData_* info) {
    auto* l = static_cast<GatewayLink*>(context);
    // Appended in arrival order. These callbacks carry no SeqNo, so readers match replies by their
    // index.
    l->Changed([&] { l->hardwareInfoReplies.push_back(InfoReply(reply, info)); });
}

void GatewayLink::OnSetDevHardwareInfo(void* context, const BPRbody_* reply,
                                       const SetDevHardwareInfoExtendData_* info) {
    auto* l = static_cast<GatewayLink*>(context);
    l->Changed([&] { l->setHardwareInfoReplies.push_back(InfoReply(reply, info)); });
}

}  // namespace tallyctl
