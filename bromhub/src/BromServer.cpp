/*
 * Turns engine events on one gateway link into the host's callbacks, and optionally files result
 * records in a school-wide store. OpenSerial and OpenUDP register the static handlers on the
 * engine before opening, with this server as the context. Each handler marks its thread with a
 * HandlerScope, loads a host callback from an atomic slot and passes it the server's handle.
 * Result records go to the host first and then, through FileRecord, to the store, whose pointer
 * and naming fields are guarded by m_storeLock and replaced by SetResultStore and NoteSession.
 * Transport read errors are counted in m_transportHandlers, so WaitTransportHandlers can block
 * until the receive thread has left its handler.
 */
#include "BromServer.h"

#include <arpa/inet.h>

#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "ResultRecord.h"
#include "delvocore/KeypadCmd.h"
#include "iportlink/Log.h"
#include "schoolstore/RecordText.h"

using namespace CLog;

namespace {

// The server whose static handler the current thread is in, and whether the
// thread is the transport's receive thread (callback 1 with a read error).
struct RunningHandler {
    const BromServer* server = nullptr;
    bool transport = false;
};
// Thread-local, so each engine thread sees only its own marking; InOwnCallback and
// InOwnTransportCallback compare this server against it.
thread_local RunningHandler t_running;

// Marks the calling thread as inside a handler of `server` for its lifetime.
class HandlerScope {
public:
    // The previous marking is saved and brought back by the destructor, so scopes can nest:
    // leaving an inner scope restores the outer server and flag instead of clearing them.
    explicit HandlerScope(const BromServer* server, bool transport = false) : m_saved(t_running) {
        t_running = {server, transport};
    }
    ~HandlerScope() { t_running = m_saved; }
    // Not copyable, since a copy would restore the saved marking a second time.
    HandlerScope(const HandlerScope&) = delete;
    HandlerScope& operator=(const HandlerScope&) = delete;

private:
    RunningHandler m_saved;
};

// The context is the `this` that Registerthiscallback passed to the engine with each handler.
BromServer* Self(void* context) { return static_cast<BromServer*>(context); }

// At most `width` bytes of a fixed-width text field, zero-terminated.
std::string FieldText(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

// Wall-clock microseconds since the system clock's epoch, used for the receive times and session
// start times of filed records.
int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string VersionText(const uint8_t* v) {
    char text[32];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", v[0], v[1], v[2], v[3]);
    return text;
}

}  // namespace

BromServer::BromServer(uint32_t userData) : m_userData(userData) {}

BromServer::~BromServer() = default;

// Indexes are 1-based: index 1 is m_slots[0] and index 8 is m_slots[7]. Index 0 or 9 returns
// without a change. The slot is atomic, so a handler on an engine thread loads either the old
// pointer or the new one.
void BromServer::RegisterBromcallback(int index, BromCallback function) {
    if (index < 1 || index > static_cast<int>(m_slots.size())) return;
    m_slots[static_cast<size_t>(index - 1)].store(function);
}

// A handler that loaded its callback before this runs may still call the old function.
void BromServer::UnRegisterBromcallbackkAll() {
    for (std::atomic<BromCallback>& slot : m_slots) slot.store(nullptr);
}

// This is false outside any handler and false inside a handler of another server.
bool BromServer::InOwnCallback() const { return t_running.server == this; }

bool BromServer::InOwnTransportCallback() const { return t_running.server == this && t_running.transport; }

// Atomic wait returns once the value differs from n. The loop reads the count again and ends only
// when it reads zero, which OnNetGateError signals with notify_all.
void BromServer::WaitTransportHandlers() const {
    for (int n = m_transportHandlers.load(); n != 0; n = m_transportHandlers.load()) m_transportHandlers.wait(n);
}

void BromServer::LockSnd() { m_sndLock.lock(); }

void BromServer::UnlockSnd() { m_sndLock.unlock(); }

// The lock is released before the host callback runs, so the callback never runs under
// m_errorLock. A null text is stored as empty but is passed to the callback as null.
void BromServer::SetErrorInfo(BromError::ERRORcode code, const char* text) {
    {
        std::lock_guard<std::mutex> lock(m_errorLock);
        m_errorCode = code;
        m_errorText = text != nullptr ? text : "";
    }
    if (auto callback = Slot<BromErrorCallback>(BROM_CB_ERROR)) callback(m_handle, static_cast<int>(code), text);
}

void BromServer::SetErrorInfoFormat(BromError::ERRORcode code, const char* format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    // vsnprintf truncates longer texts to 4095 bytes plus the terminator.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    SetErrorInfo(code, text);
}

void BromServer::ClearError() {
    std::lock_guard<std::mutex> lock(m_errorLock);
    // The value-initialized code is the enum's zero value.
    m_errorCode = BromError::ERRORcode{};
    m_errorText.clear();
}

// Always returns 1. Each open calls it and then hands the interval to the engine.
int BromServer::Loadgateini() {
    m_heartIntervalSec.store(5);
    return 1;
}

// Every open calls this, before the engine is opened, so the handlers are in place when the link
// starts.
void BromServer::Registerthiscallback() {
    DelvoInteraction& e = m_engine;
    e.ON_NETGATE_MESSAGE(this, NETGATE_CB_REGISTER, NetgateCallback(&OnRegister));
    e.ON_NETGATE_MESSAGE(this, NETGATE_CB_ERROR, NetgateCallback(&OnNetGateError));
    e.ON_NETGATE_MESSAGE(this, NETGATE_CB_DEV_HARDWARE_INFO, NetgateCallback(&OnTermalInfo));
    e.ON_NETGATE_MESSAGE(this, NETGATE_CB_LINK_TEST, NetgateCallback(&OnLinkTestBPR));
    e.ON_NETGATE_MESSAGE(this, NETGATE_CB_DATA, NetgateCallback(&OnTLVData));
    e.ON_NETGATE_MESSAGE(this, NETGATE_CB_SET_DEV_HARDWARE_INFO, NetgateCallback(&OnSetDevHardwareInfo));
    e.ON_NETGATE_MESSAGE(this, NETGATE_CB_SET_HARDWARE_INFO, NetgateCallback(&OnResSetHardwareInfoEx));
    e.ON_NETGATE_MESSAGE(this, NETGATE_CB_SET_IP_INFO, NetgateCallback(&OnSetIPInfo));
    e.ON_NETGATE_MESSAGE(this, NETGATE_CB_GET_IP_INFO, NetgateCallback(&OnGetIPInfo));
    e.ON_NETGATE_MESSAGE(this, NETGATE_CB_LED, NetgateCallback(&OnSetDevLedStatus));
    e.ON_NETGATE_MESSAGE(this, NETGATE_CB_SET_SESSION, NetgateCallback(&OnSetSession));
    e.ON_NETGATE_MESSAGE(this, NETGATE_CB_HEARTBEAT, NetgateCallback(&OnHeart));
    e.ON_NETGATE_MESSAGE(this, NETGATE_CB_DISPLAY, NetgateCallback(&OnSetDevDisply));
    e.ON_NETGATE_MESSAGE(this, NETGATE_CB_ACK, NetgateCallback(&OnNetgateAckBPRbody));
    e.ON_NETGATE_MESSAGE(this, NETGATE_CB_HARDWARE_INFO, NetgateCallback(&OnGetHardwareInfo));
}

void BromServer::UnRegisterThiscallback() {
    // Passes null for each id below kNetgateCallbackCount, not only the fifteen ids that
    // Registerthiscallback sets.
    for (uint32_t id = 0; id < kNetgateCallbackCount; ++id) m_engine.ON_NETGATE_MESSAGE(this, id, nullptr);
}

// Returns 1 on success. Returns 0 when the engine is already open or when OpenComs fails.
int BromServer::OpenSerial(int port, int rate) {
    Loadgateini();
    m_engine.SetHeartIntervalSec(m_heartIntervalSec.load());
    Registerthiscallback();
    WriteLog(1, LOG_general, "信息", "准备打开串口%d,波特率%d!", port, rate);
    // An open connection keeps its send-to address: the engine refuses a
    // second open anyway.
    if (m_engine.IsOpened() == 0) m_engine.SetSndToAddr(0, 0);
    if (m_engine.IsOpened() == 0 && m_engine.OpenComs(port, rate) != 0) {
        // The count rises only on a successful open. CloseIfOpenCount uses it to tell a later
        // connection apart from the one it was asked to close.
        m_openCount.fetch_add(1);
        WriteLog(1, LOG_general, "信息", "打开串口%d,波特率%d成功!", port, rate);
        return 1;
    }
    WriteLog(1, LOG_general, "信息", "打开串口%d,波特率%d 失败!", port, rate);
    return 0;
}

int BromServer::OpenUDP(const char* localIp, int localPort, const char* gatewayIp, int gatewayPort) {
    Loadgateini();
    m_engine.SetHeartIntervalSec(m_heartIntervalSec.load());
    Registerthiscallback();
    uint32_t local = 0;
    // A null or empty local address leaves local at 0, which goes to OpenUdp as it is. A non-empty
    // address that inet_addr rejects fails before anything is opened.
    if (localIp != nullptr && *localIp != '\0') {
        local = ::inet_addr(localIp);
        if (local == INADDR_NONE) {
            WriteLog(1, LOG_general, "错误", "无效网络IP(%s)地址!,无法打开网络服务器!", localIp);
            return 0;
        }
    }
    const char* shown = localIp != nullptr ? localIp : "";
    // An open connection keeps its gateway address: the engine refuses a
    // second open anyway.
    if (m_engine.IsOpened() != 0) {
        WriteLog(1, LOG_general, "信息", "打开IP:%s,端口:%d 失败!", shown, localPort);
        return 0;
    }
    // inet_addr gives network byte order. A null gateway address is sent as 0.
    m_engine.SetSndToAddr(gatewayIp != nullptr ? ::inet_addr(gatewayIp) : 0, gatewayPort);
    if (m_engine.OpenUdp(local, localPort) != 0) {
        m_openCount.fetch_add(1);
        WriteLog(1, LOG_general, "信息", "打开IP:%s,端口:%d 成功!", shown, localPort);
        return 1;
    }
    WriteLog(1, LOG_general, "信息", "打开IP:%s,端口:%d 失败!", shown, localPort);
    return 0;
}

void BromServer::Close() { m_engine.Close(); }

void BromServer::CloseIfOpenCount(uint64_t openCount) {
    // For example, if the caller read 3 when it deferred the close and the host has reopened
    // since, the count is now 4 and the close is skipped.
    if (m_openCount.load() == openCount) m_engine.Close();
}

// ---- static handlers ----------------------------------------------------------------------------

void BromServer::OnRegister(void* context, const TeshDevID_* gateway, const RegisterBody_* body) {
    BromServer* s = Self(context);
    // The scope covers the whole handler, so an export called from the host callback sees
    // InOwnCallback as true.
    const HandlerScope scope(s);
    const std::string feature = FieldText(body->FeatureCode, sizeof body->FeatureCode);
    const std::string version = VersionText(body->Version);
    const std::string name = FieldText(body->Name, sizeof body->Name);
    char id[64];
    TeshDevID_formatstr(gateway, id, sizeof id);
    const char* dashes = "----------------------------------------------------\r\n";
    std::string text = "网关注册请求信息:\r\n";
    text += dashes;
    text += "特征码:" + feature + "\r\n";
    text += "版本:" + version + "\r\n";
    text += "网关名:" + name + "\r\n";
    text += std::string("网关ID:") + id + "\r\n";
    text += dashes;
    // The whole block goes to the log in one write, so its lines stay together.
    Writestring(1, LOG_NetgateResult, "信息", text);
    {
        // FileRecord names the gateway on every filed record from this text.
        std::lock_guard<std::mutex> lock(s->m_storeLock);
        s->m_gatewayText = recordtext::KeypadText(*gateway);
    }
    // The strings passed are locals of this handler and live only until it returns.
    if (auto callback = s->Slot<BromRegisterCallback>(BROM_CB_REGISTER))
        callback(s->m_handle, feature.c_str(), version.c_str(), name.c_str(), id);
}

void BromServer::OnNetGateError(void* context, BromError::ERRORcode code, const char* text) {
    BromServer* s = Self(context);
    // Read errors come from the transport's receive thread.
    const bool transport = code == BromError::ERROR_SERIAL_READ || code == BromError::ERROR_NET_READ;
    // The counter goes up before the scope starts and down after it ends. WaitTransportHandlers
    // therefore cannot see zero while this thread is still in SetErrorInfo or the host callback.
    if (transport) s->m_transportHandlers.fetch_add(1);
    {
        const HandlerScope scope(s, transport);
        s->SetErrorInfo(code, text);
    }
    // fetch_sub returns the previous value. A value of 1 means this was the last transport
    // handler, so waiters are woken.
    if (transport && s->m_transportHandlers.fetch_sub(1) == 1) s->m_transportHandlers.notify_all();
}

// Registered but empty, so these events are dropped.
void BromServer::OnTermalInfo(void*, const BPRbody_*, const GetDevHardwareInfoBPRExtendData_*) {}

void BromServer::OnLinkTestBPR(void*, const BPMessageHeader_*, const LinkTestBPRBody_*) {}

void BromServer::OnTLVData(void* context, unsigned short sessionId, const TLVHEAD_* head, const void* value) {
    BromServer* s = Self(context);
    const HandlerScope scope(s);
    BromResultRecord_ record;
    // A record that FillBromResultRecord refuses reaches neither the host nor the store.
    if (!bromhub::FillBromResultRecord(head->type, value, head->length, &record)) return;
    if (auto callback = s->Slot<BromResultCallback>(BROM_CB_RESULT))
        callback(s->m_handle, sessionId, head->type, &record);
    // Filing comes after the host callback, the order SetResultStore's description gives.
    s->FileRecord(sessionId, head->type, value, head->length);
}

// The store pointer and the naming fields are copied under the lock, and the record is built and
// handed over outside it, so Add never runs under m_storeLock. The shared_ptr copy keeps the store
// alive even if SetResultStore swaps it meanwhile.
void BromServer::FileRecord(unsigned short sessionId, uint8_t type, const void* value, int length) {
    schoolstore::StoreRecord r;
    std::shared_ptr<schoolstore::ResultStore> store;
    {
        std::lock_guard<std::mutex> lock(m_storeLock);
        if (!m_store) return;
        store = m_store;
        r.room = m_room;
        r.gateway = m_gatewayText;
        // The record carries the low byte of the session's identifier: the
        // last session export's whole identifier when that matches.
        r.sessionId = (m_sessionId & 0xFF) == (sessionId & 0xFF) ? m_sessionId : sessionId;
        r.sessionKind = m_sessionKind;
        r.sessionStartedUs = m_sessionStartedUs;
    }
    r.receivedUs = NowUs();
    r.tlvType = type;
    // Decoded on the store's thread when it fits, so that the work thread
    // only copies it.
    if (length > 0 && static_cast<size_t>(length) <= r.raw.size()) {
        std::memcpy(r.raw.data(), value, static_cast<size_t>(length));
        r.rawLength = static_cast<uint8_t>(length);
    } else {
        const recordtext::DecodedRecord d =
            recordtext::DecodeRecord(type, static_cast<const uint8_t*>(value), static_cast<size_t>(length), false);
        r.keypad = d.keypad.serial;
        r.keypadId = recordtext::KeypadText(d.keypad);
        r.value = d.text;
        if (recordtext::HasQuestion(type)) r.question = d.question;
    }
    store->Add(std::move(r));
}

bool BromServer::SetResultStore(const std::string& uri, std::string& why) {
    std::shared_ptr<schoolstore::ResultStore> fresh;
    // An empty uri leaves fresh null, so the swap below stops filing. A failed Open returns false
    // before the lock is taken, so the current store stays in place.
    if (!uri.empty()) {
        schoolstore::StoreOptions options;
        options.uri = uri;
        fresh = schoolstore::ResultStore::Open(options, why);
        if (!fresh) return false;
    }
    // The room name is looked up before the lock is taken.
    const std::string room = schoolstore::DefaultRoomName();
    std::shared_ptr<schoolstore::ResultStore> old;
    {
        std::lock_guard<std::mutex> lock(m_storeLock);
        old.swap(m_store);
        m_store = std::move(fresh);
        m_room = room;
        // When no registration has named the gateway yet, the engine's device id is used, provided
        // its type is non-zero.
        if (m_gatewayText.empty() && m_engine.GetDevId().type != 0)
            m_gatewayText = recordtext::KeypadText(m_engine.GetDevId());
        // This sets the start only once; NoteSession overwrites it with each session sent.
        if (m_sessionStartedUs == 0) m_sessionStartedUs = NowUs();
    }
    // Closed here, on the host's thread: what it has not sent stays spooled
    // for the next store.
    if (old) old->Close();
    return true;
}

void BromServer::NoteSession(int mode, unsigned short sessionId) {
    // The exports call this only after a session send returns non-zero.
    std::lock_guard<std::mutex> lock(m_storeLock);
    m_sessionKind = mode;
    m_sessionId = sessionId;
    m_sessionStartedUs = NowUs();
}

bool BromServer::StoreStatus(schoolstore::StoreStatus& status) const {
    std::shared_ptr<schoolstore::ResultStore> store;
    {
        std::lock_guard<std::mutex> lock(m_storeLock);
        // The pointer is copied under the lock and Status is queried outside it.
        store = m_store;
    }
    if (!store) return false;
    status = store->Status();
    return true;
}

// Nothing is parsed unless a callback is registered.
void BromServer::OnSetDevHardwareInfo(void* context, const BPRbody_* reply, const SetDevHardwareInfoExtendData_* info) {
    BromServer* s = Self(context);
    const HandlerScope scope(s);
    auto callback = s->Slot<BromSetDevHardwareCallback>(BROM_CB_SET_DEV_HARDWARE);
    if (callback == nullptr) return;
    // The extend data is read as bytes at fixed offsets: a 12-byte feature code at 6, a byte at 18
    // passed on as it is, a 12-byte name at 19 and four version bytes at 31.
    const auto* bytes = reinterpret_cast<const uint8_t*>(info);
    const std::string feature = FieldText(reinterpret_cast<const char*>(bytes + 6), 12);
    const std::string name = FieldText(reinterpret_cast<const char*>(bytes + 19), 12);
    const std::string version = VersionText(bytes + 31);
    callback(s->m_handle, reply->StatusCode, info, feature.c_str(), bytes[18], name.c_str(), version.c_str());
}

void BromServer::OnResSetHardwareInfoEx(void* context, const BPRbody_* reply, const SetHardwareInfoExtendDataEx_*) {
    BromServer* s = Self(context);
    const HandlerScope scope(s);
    // The 1 here and the 0 in OnGetHardwareInfo let the BROM_CB_HARDWARE callback tell a set reply
    // from a get reply.
    if (auto callback = s->Slot<BromHardwareCallback>(BROM_CB_HARDWARE)) callback(s->m_handle, 1, reply->StatusCode);
}

// Only writes a log line; the reply reaches no callback.
void BromServer::OnSetIPInfo(void*, const BPMessageHeader_*, const BPRbody_*) {
    Writestr(0, LOG_general, "信息", "call OnSetIPInfo");
}

// Registered but empty, so these events are dropped.
void BromServer::OnGetIPInfo(void*, const BPMessageHeader_*, const BPRbody_*, const NetGateIP_*) {}

void BromServer::OnSetDevLedStatus(void*, const BPMessageHeader_*, const BPRbody_*, const TeshDevID_*) {}

void BromServer::OnSetSession(void* context, uint32_t, int, const BPMessageHeader_* header, const BPRbody_* reply) {
    BromServer* s = Self(context);
    const HandlerScope scope(s);
    // The address and port arguments are ignored. The host gets the reply header's sequence number
    // and the status code.
    auto callback = s->Slot<BromSessionCallback>(BROM_CB_SESSION);
    if (callback == nullptr) return;
    Writestr(0, LOG_general, "信息", "call OnSetSession 2");
    callback(s->m_handle, header->SeqNo, reply->StatusCode);
}

void BromServer::OnHeart(void* context, uint32_t, int, const BPMessageHeader_*, const BPRbody_*) {
    BromServer* s = Self(context);
    const HandlerScope scope(s);
    // The address, port, header and body are all ignored; the host is only told that a heartbeat
    // arrived.
    if (auto callback = s->Slot<BromHeartbeatCallback>(BROM_CB_HEARTBEAT)) callback(s->m_handle);
}

// Registered but empty, so display replies are dropped.
void BromServer::OnSetDevDisply(void*, const BPMessageHeader_*, const BPRbody_*, const TeshDevID_*) {}

void BromServer::OnNetgateAckBPRbody(void* context, const BPMessageHeader_* header, const BPRbody_* reply) {
    BromServer* s = Self(context);
    const HandlerScope scope(s);
    // The device id pointer points into the engine's header and is valid only during the callback.
    if (auto callback = s->Slot<BromAckCallback>(BROM_CB_ACK))
        callback(s->m_handle, &header->DevID, header->SeqNo, reply->ResCmd, reply->StatusCode);
}

void BromServer::OnGetHardwareInfo(void* context, const BPMessageHeader_*, const BPRbody_* reply,
                                   const HardwareInfoExtendData_*) {
    BromServer* s = Self(context);
    const HandlerScope scope(s);
    // The 0 marks a reply to a get request, as opposed to the 1 that OnResSetHardwareInfoEx
    // passes.
    if (auto callback = s->Slot<BromHardwareCallback>(BROM_CB_HARDWARE)) callback(s->m_handle, 0, reply->StatusCode);
}
