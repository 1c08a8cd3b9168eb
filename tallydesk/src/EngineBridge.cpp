/*
 * Turns the engine's callbacks of the fourteen served kinds into Qt signals on the bridge's
 * thread. Register installs one free function per kind, with the bridge as its context. Each
 * function copies what the callback points at into an event value, and a null pointer leaves that
 * field zero-initialised; some events also record with a has flag whether the optional part came.
 * Post then queues the signal emission onto the bridge. The destructor removes exactly the kinds
 * listed in kKinds, which must match those Register installs.
 */
#include "EngineBridge.h"

#include <QMetaObject>
#include <cstring>

namespace tallydesk {

namespace {

// Bytes [begin, begin + length) as a QByteArray; empty for a null pointer or
// a length under 1.
QByteArray CopyBytes(const void* begin, int length) {
    if (begin == nullptr || length <= 0) return {};
    return QByteArray(static_cast<const char*>(begin), length);
}

// The extend data behind a reply's two bytes: header.BodyLen - 2 bytes.
QByteArray ReplyExtend(const BPMessageHeader_* header, const BPRbody_* reply) {
    if (header == nullptr || reply == nullptr) return {};
    // BodyLen includes the two-byte BPRbody_, so a BodyLen of 10 gives 8 extend bytes, and a
    // BodyLen of 2 or less gives an empty array.
    return CopyBytes(reply->ExtendData(), static_cast<int>(header->BodyLen) - static_cast<int>(sizeof(BPRbody_)));
}

template <typename T>
void CopyIf(T& into, const T* from) {
    // A null source leaves the event's zero-initialised field as it is; otherwise sizeof(T) bytes
    // are copied.
    if (from != nullptr) std::memcpy(&into, from, sizeof(T));
}

// Emits `signal` with `event` on the bridge's thread. The call is queued
// through the bridge itself, so it is dropped when the bridge goes first.
template <typename Event>
void Post(void* context, void (EngineBridge::*signal)(const Event&), Event event) {
    // context is the bridge pointer that Register passed to ON_NETGATE_MESSAGE.
    auto* bridge = static_cast<EngineBridge*>(context);
    // The lambda owns the moved event, so nothing the engine pointed at is referenced after the
    // handler returns.
    QMetaObject::invokeMethod(
        bridge, [bridge, signal, e = std::move(event)]() { (bridge->*signal)(e); }, Qt::QueuedConnection);
}

void OnRegister(void* context, const TeshDevID_* gateway, const RegisterBody_* body) {
    RegisterEvent e;
    CopyIf(e.gateway, gateway);
    CopyIf(e.body, body);
    Post(context, &EngineBridge::registration, std::move(e));
}

void OnError(void* context, BromError::ERRORcode code, const char* text) {
    ErrorEvent e;
    e.code = static_cast<int>(code);
    // A null text becomes an empty QString.
    e.text = text != nullptr ? QString::fromUtf8(text) : QString();
    Post(context, &EngineBridge::engineError, std::move(e));
}

void OnDevHardwareInfo(void* context, const BPRbody_* reply, const GetDevHardwareInfoBPRExtendData_* info) {
    DevHardwareInfoEvent e;
    CopyIf(e.reply, reply);
    // hasInfo distinguishes a reply without information from one whose information happens to be
    // all zeros.
    e.hasInfo = info != nullptr;
    CopyIf(e.info, info);
    Post(context, &EngineBridge::devHardwareInfo, std::move(e));
}

void OnLinkTest(void* context, const BPMessageHeader_* header, const LinkTestBPRBody_* body) {
    LinkTestEvent e;
    CopyIf(e.header, header);
    CopyIf(e.body, body);
    Post(context, &EngineBridge::linkTest, std::move(e));
}

void OnData(void* context, unsigned short seqNo, const TLVHEAD_* head, const void* value) {
    DataEvent e;
    e.seqNo = seqNo;
    CopyIf(e.head, head);
    // The length comes from head, so a null head leaves value empty even when value is not null.
    if (head != nullptr) e.value = CopyBytes(value, head->length);
    Post(context, &EngineBridge::data, std::move(e));
}

void OnSetDevHardwareInfo(void* context, const BPRbody_* reply, const SetDevHardwareInfoExtendData_* info) {
    SetDevHardwareInfoEvent e;
    CopyIf(e.reply, reply);
    e.hasInfo = info != nullptr;
    CopyIf(e.info, info);
    Post(context, &EngineBridge::setDevHardwareInfo, std::move(e));
}

void OnSetHardwareInfo(void* context, const BPRbody_* reply, const SetHardwareInfoExtendDataEx_* info) {
    SetHardwareInfoEvent e;
    CopyIf(e.reply, reply);
    e.hasInfo = info != nullptr;
    CopyIf(e.info, info);
    Post(context, &EngineBridge::setHardwareInfo, std::move(e));
}

void OnSetIpInfo(void* context, const BPMessageHeader_* header, const BPRbody_* reply) {
    SetIpInfoEvent e;
    CopyIf(e.header, header);
    CopyIf(e.reply, reply);
    Post(context, &EngineBridge::setIpInfo, std::move(e));
}

void OnGetIpInfo(void* context, const BPMessageHeader_* header, const BPRbody_* reply, const NetGateIP_* ip) {
    GetIpInfoEvent e;
    CopyIf(e.header, header);
    CopyIf(e.reply, reply);
    e.hasIp = ip != nullptr;
    CopyIf(e.ip, ip);
    Post(context, &EngineBridge::getIpInfo, std::move(e));
}

void OnLed(void* context, const BPMessageHeader_* header, const BPRbody_* reply, const TeshDevID_* keypad) {
    LedEvent e;
    CopyIf(e.header, header);
    CopyIf(e.reply, reply);
    CopyIf(e.keypad, keypad);
    Post(context, &EngineBridge::led, std::move(e));
}

void OnSession(void* context, uint32_t address, int port, const BPMessageHeader_* header, const BPRbody_* reply) {
    SessionEvent e;
    e.address = address;
    e.port = port;
    CopyIf(e.header, header);
    CopyIf(e.reply, reply);
    // The extend data is copied here, while header and reply are still valid.
    e.extend = ReplyExtend(header, reply);
    Post(context, &EngineBridge::session, std::move(e));
}

void OnDisplay(void* context, const BPMessageHeader_* header, const BPRbody_* reply, const TeshDevID_* keypad) {
    DisplayEvent e;
    CopyIf(e.header, header);
    CopyIf(e.reply, reply);
    CopyIf(e.keypad, keypad);
    Post(context, &EngineBridge::display, std::move(e));
}

void OnAck(void* context, const BPMessageHeader_* header, const BPRbody_* reply) {
    AckEvent e;
    CopyIf(e.header, header);
    CopyIf(e.reply, reply);
    e.extend = ReplyExtend(header, reply);
    Post(context, &EngineBridge::ack, std::move(e));
}

void OnHardwareInfo(void* context, const BPMessageHeader_* header, const BPRbody_* reply,
                    const HardwareInfoExtendData_* info) {
    HardwareInfoEvent e;
    CopyIf(e.header, header);
    CopyIf(e.reply, reply);
    e.hasInfo = info != nullptr;
    CopyIf(e.info, info);
    Post(context, &EngineBridge::hardwareInfo, std::move(e));
}

// Every kind the bridge serves (11, the heartbeat, is not among them).
constexpr uint32_t kKinds[] = {
    NETGATE_CB_REGISTER,
    NETGATE_CB_ERROR,
    NETGATE_CB_DEV_HARDWARE_INFO,
    NETGATE_CB_LINK_TEST,
    NETGATE_CB_DATA,
    NETGATE_CB_SET_DEV_HARDWARE_INFO,
    NETGATE_CB_SET_HARDWARE_INFO,
    NETGATE_CB_SET_IP_INFO,
    NETGATE_CB_GET_IP_INFO,
    NETGATE_CB_LED,
    NETGATE_CB_SET_SESSION,
    NETGATE_CB_DISPLAY,
    NETGATE_CB_ACK,
    NETGATE_CB_HARDWARE_INFO,
};

}  // namespace

// Installs nothing; no signal can come before Register is called.
EngineBridge::EngineBridge(DelvoInteraction& engine, QObject* parent) : QObject(parent), m_engine(engine) {}

// Every kind Register installs must appear in kKinds, or its handler would still carry this object
// as context after destruction.
EngineBridge::~EngineBridge() {
    // Each removal waits for a call of the old handler in progress; a call
    // queued before that is dropped with this object.
    for (uint32_t kind : kKinds) m_engine.ON_NETGATE_MESSAGE(this, kind, nullptr);
}

// Each call passes this as the context that the handler later receives as its void* argument.
void EngineBridge::Register() {
    m_engine.ON_NETGATE_MESSAGE(this, NETGATE_CB_REGISTER, NetgateCallback(&OnRegister));
    m_engine.ON_NETGATE_MESSAGE(this, NETGATE_CB_ERROR, NetgateCallback(&OnError));
    m_engine.ON_NETGATE_MESSAGE(this, NETGATE_CB_DEV_HARDWARE_INFO, NetgateCallback(&OnDevHardwareInfo));
    m_engine.ON_NETGATE_MESSAGE(this, NETGATE_CB_LINK_TEST, NetgateCallback(&OnLinkTest));
    m_engine.ON_NETGATE_MESSAGE(this, NETGATE_CB_DATA, NetgateCallback(&OnData));
    m_engine.ON_NETGATE_MESSAGE(this, NETGATE_CB_SET_DEV_HARDWARE_INFO, NetgateCallback(&OnSetDevHardwareInfo));
    m_engine.ON_NETGATE_MESSAGE(this, NETGATE_CB_SET_HARDWARE_INFO, NetgateCallback(&OnSetHardwareInfo));
    m_engine.ON_NETGATE_MESSAGE(this, NETGATE_CB_SET_IP_INFO, NetgateCallback(&OnSetIpInfo));
    m_engine.ON_NETGATE_MESSAGE(this, NETGATE_CB_GET_IP_INFO, NetgateCallback(&OnGetIpInfo));
    m_engine.ON_NETGATE_MESSAGE(this, NETGATE_CB_LED, NetgateCallback(&OnLed));
    // The set-session kind is served by OnSession, which also copies the address, port and extend
    // data.
    m_engine.ON_NETGATE_MESSAGE(this, NETGATE_CB_SET_SESSION, NetgateCallback(&OnSession));
    m_engine.ON_NETGATE_MESSAGE(this, NETGATE_CB_DISPLAY, NetgateCallback(&OnDisplay));
    m_engine.ON_NETGATE_MESSAGE(this, NETGATE_CB_ACK, NetgateCallback(&OnAck));
    m_engine.ON_NETGATE_MESSAGE(this, NETGATE_CB_HARDWARE_INFO, NetgateCallback(&OnHardwareInfo));
}

}  // namespace tallydesk
