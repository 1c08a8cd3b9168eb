#pragma once

// The engine opened on one gateway, with everything it reports collected for
// the command's own thread: the registration, the replies (by SeqNo) and the
// delivered records. The engine calls back on its work thread; the command
// thread waits here, always with a deadline, and prints.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Connection.h"
#include "delvocore/DelvoInteraction.h"

namespace tallyctl {

// One record as delivered through the record callback, copied.
struct CapturedRecord {
    std::chrono::system_clock::time_point time;
    uint16_t sessionId = 0;  // the data frame's session byte; 0 for query replies
    uint8_t type = 0;
    std::vector<uint8_t> value;
};

// A reply frame as seen on the wire: every reply's status, also of replies
// the engine does not hand on (too short for their handler).
struct WireReply {
    uint8_t resCmd = 0;
    uint8_t status = 0;
};

// The body of a keypad reply that a callback delivered, keyed by SeqNo where
// the callback carries one.
struct KeypadReply {
    uint8_t resCmd = 0;
    uint8_t status = 0;
    std::vector<uint8_t> body;  // the reply body (ResCmd, StatusCode, ...)
};

class GatewayLink : public IOutDebugInfo {
public:
    // `interrupted` (may be null) ends every wait early when it turns true.
    explicit GatewayLink(const std::atomic<bool>* interrupted);
    ~GatewayLink() override;
    GatewayLink(const GatewayLink&) = delete;
    GatewayLink& operator=(const GatewayLink&) = delete;

    DelvoInteraction& Engine() { return m_engine; }

    // Opens and waits for the gateway's registration; false with the reason.
    bool OpenAndRegister(const ConnectionOptions& o, std::string& why);
    void Close();

    // Waits until `done` holds (evaluated under the lock), the deadline passes
    // or the interruption flag turns true. True when `done` held.
    bool WaitUntil(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done);
    bool Interrupted() const { return m_interrupted != nullptr && m_interrupted->load(); }

    // Everything below is read under Lock().
    std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(m_mutex); }
    int registrations = 0;
    TeshDevID_ gateway{};
    RegisterBody_ registration{};
    std::map<uint16_t, uint8_t> sessionReplies;  // SeqNo -> StatusCode
    std::map<uint16_t, WireReply> wireReplies;   // SeqNo -> reply
    std::map<uint16_t, KeypadReply> keypadReplies;
    // Replies whose callbacks carry no SeqNo (keypad hardware information).
    std::vector<KeypadReply> hardwareInfoReplies;     // to 0x50
    std::vector<KeypadReply> setHardwareInfoReplies;  // to 0x40
    std::deque<CapturedRecord> records;
    uint64_t recordsDelivered = 0;
    // Reconnection notices (ERROR_GATEWAY_LOST, ERROR_GATEWAY_BACK), oldest first.
    std::deque<int> reconnectNotices;

private:
    class Watcher;

    void OutPutRevData(const unsigned char* bytes, int length) override;
    void Changed(const std::function<void()>& change);

    static void OnRegister(void* context, const TeshDevID_* gateway, const RegisterBody_* body);
    static void OnError(void* context, BromError::ERRORcode code, const char* text);
    static void OnSession(void* context, uint32_t, int, const BPMessageHeader_* header, const BPRbody_* reply);
    static void OnRecord(void* context, unsigned short sessionId, const TLVHEAD_* head, const void* value);
    static void OnLed(void* context, const BPMessageHeader_* header, const BPRbody_* reply, const TeshDevID_*);
    static void OnAck(void* context, const BPMessageHeader_* header, const BPRbody_* reply);
    static void OnLinkTest(void* context, const BPMessageHeader_* header, const LinkTestBPRBody_* body);
    static void OnDevHardwareInfo(void* context, const BPRbody_* reply, const GetDevHardwareInfoBPRExtendData_* info);
    static void OnSetDevHardwareInfo(void* context, const BPRbody_* reply, const SetDevHardwareInfoExtendData_* info);

    const std::atomic<bool>* m_interrupted;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::unique_ptr<Watcher> m_watcher;
    EngineOpener m_opener;
    DelvoInteraction m_engine;
};

// "0x00 成功": a status code with its word.
std::string StatusText(uint8_t status);

}  // namespace tallyctl
