// Inbound frames: the acknowledgement gate on the receive-queue thread, the
// hand-over to the work thread, the dispatch tables, the callback registry and
// the handlers of registrations, heartbeats and replies.

#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "delvo_internal.h"
#include "delvocore/DelvoInteraction.h"
#include "iportlink/AppMempools.h"
#include "iportlink/Log.h"

using namespace CLog;

namespace {

// Heartbeats of the whole process (every engine object): every 10th is logged,
// and every 5th handled with a heartbeat callback may ask for the gateway's
// hardware information.
std::atomic<uint32_t> g_heartbeatCount{0};
// Shared by every engine, so a fifth heartbeat from any gateway may trigger the hardware query of
// whichever engine it reached.
std::atomic<uint32_t> g_heartbeatQueryCount{0};

constexpr uint32_t kHeartbeatLogEvery = 10;
constexpr uint32_t kHeartbeatQueryEvery = 5;

// Stack frame size for the acknowledgements that carry no extend data.
constexpr int kReplyFrameBuffer = 1024;
// Passed as the capacity to FormatHeartBPRMessage, which refuses anything below
// kHeartReplyFrameSize.
constexpr int kHeartReplyBuffer = 128;

}  // namespace

// ---- tables ---------------------------------------------------------------------------------

// Codes without an entry have no handler yet: their frames are acknowledged if
// the gate says so and otherwise ignored (replies are logged as unknown).
const DelvoInteraction::HandlerTable& DelvoInteraction::CommandTable() {
    // Built once, on the first call; later calls return the same table. Entries that only set
    // handler, minBody and name leave silent false.
    static const HandlerTable table = [] {
        HandlerTable t{};
        t[CMD_REGISTER] = {&DelvoInteraction::ON_REGISTER, sizeof(RegisterBody_), false, "ON_REGISTER"};
        t[CMD_HEARTBEAR] = {&DelvoInteraction::ON_HEARTBEAR, 0, false, "ON_HEARTBEAR"};
        t[CMD_SET_HARDWARE_INFO] = {&DelvoInteraction::ON_SET_HARDWARE_INFO, 0, false, "ON_SET_HARDWARE_INFO"};
        t[CMD_SET_CTRL_INFO] = {&DelvoInteraction::ON_SET_CTRL_INFO, sizeof(BPRbody_), false, "ON_SET_CTRL_INFO"};
        t[CMD_SET_IP_INFO] = {&DelvoInteraction::ON_SET_IP_INFO, sizeof(BPRbody_), false, "ON_SET_IP_INFO"};
        t[CMD_GET_IP_INFO] = {&DelvoInteraction::ON_GET_IP_INFO, sizeof(BPRbody_) + kNetGateIPFixedSize, false,
                              "ON_GET_IP_INFO"};
        t[CMD_ACK] = {&DelvoInteraction::ON_ACK, sizeof(BPRbody_), false, "ON_ACK"};
        // Result records and session replies; ON_DATA reads session id and count.
        t[CMD_DATA] = {.handler = &DelvoInteraction::ON_DATA, .minBody = 2, .name = "ON_DATA"};
        t[CMD_SET_SESSION] = {.handler = &DelvoInteraction::ON_SET_SESSION, .minBody = 2, .name = "ON_SET_SESSION"};
        // Keypad replies: the handlers check their data themselves, since a
        // refusal carries ResCmd and StatusCode alone.
        t[CMD_SET_DEV_HARDWARE_INFO] = {
            .handler = &DelvoInteraction::ON_SET_DEV_HARDWARE_INFO, .minBody = 2, .name = "ON_SET_DEV_HARDWARE_INFO"};
        t[CMD_SET_DEV_POW_OFF] = {
            .handler = &DelvoInteraction::ON_SET_DEV_POW_OFF, .minBody = 2, .name = "ON_SET_DEV_POW_OFF"};
        t[CMD_SET_DEV_LED_STATUS] = {
            .handler = &DelvoInteraction::ON_SET_DEV_LED_STATUS, .minBody = 2, .name = "ON_SET_DEV_LED_STATUS"};
        t[CMD_SET_DEV_DISPLAY] = {
            .handler = &DelvoInteraction::ON_CMD_SET_DEV_DISPLAY, .minBody = 2, .name = "ON_CMD_SET_DEV_DISPLAY"};
        t[CMD_GET_DEV_HARDWARE_INFO] = {
            .handler = &DelvoInteraction::ON_GET_DEV_HARDWARE_INFO, .minBody = 2, .name = "ON_GET_DEV_HARDWARE_INFO"};
        t[CMD_LINK_TEST] = {.handler = &DelvoInteraction::ON_LINK_TEST, .minBody = 2, .name = "ON_LINK_TEST"};
        return t;
    }();
    return table;
}

// By the ResCmd of a reply (command 0xFF). The shortest body counts ResCmd and
// StatusCode.
const DelvoInteraction::HandlerTable& DelvoInteraction::ReplyTable() {
    // Looked up by ON_ACK after the CMD_ACK row has checked that the body holds at least a
    // BPRbody_. Dispatch then checks the row's own minBody.
    static const HandlerTable table = [] {
        HandlerTable t{};
        t[CMD_SET_HARDWARE_INFO] = {&DelvoInteraction::ON_SET_HARDWARE_INFOEx, sizeof(BPRbody_), false,
                                    "ON_SET_HARDWARE_INFOEx"};
        t[CMD_SET_CTRL_INFO] = {&DelvoInteraction::ON_SET_CTRL_INFO, sizeof(BPRbody_), false, "ON_SET_CTRL_INFO"};
        t[CMD_SET_IP_INFO] = {&DelvoInteraction::ON_SET_IP_INFO, sizeof(BPRbody_), false, "ON_SET_IP_INFO"};
        // Restart and activation replies carry nothing the engine uses.
        t[CMD_RESTART_NETGATE] = {nullptr, 0, true, "RESTART_NETGATE"};
        t[CMD_GET_IP_INFO] = {&DelvoInteraction::ON_GET_IP_INFO, sizeof(BPRbody_) + kNetGateIPFixedSize, false,
                              "ON_GET_IP_INFO"};
        t[CMD_GET_HARDWARE_INFO] = {&DelvoInteraction::ON_GET_HARDWARE_INFO,
                                    sizeof(BPRbody_) + sizeof(HardwareInfoExtendData_), false, "ON_GET_HARDWARE_INFO"};
        t[CMD_SET_SESSION] = {.handler = &DelvoInteraction::ON_SET_SESSION, .minBody = 2, .name = "ON_SET_SESSION"};
        t[CMD_SET_DEV_HARDWARE_INFO] = {
            .handler = &DelvoInteraction::ON_SET_DEV_HARDWARE_INFO, .minBody = 2, .name = "ON_SET_DEV_HARDWARE_INFO"};
        t[CMD_SET_DEV_POW_OFF] = {
            .handler = &DelvoInteraction::ON_SET_DEV_POW_OFF, .minBody = 2, .name = "ON_SET_DEV_POW_OFF"};
        t[CMD_SET_DEV_LED_STATUS] = {
            .handler = &DelvoInteraction::ON_SET_DEV_LED_STATUS, .minBody = 2, .name = "ON_SET_DEV_LED_STATUS"};
        t[CMD_GET_DEV_HARDWARE_INFO] = {
            .handler = &DelvoInteraction::ON_GET_DEV_HARDWARE_INFO, .minBody = 2, .name = "ON_GET_DEV_HARDWARE_INFO"};
        t[CMD_GET_DEV_STATUS_INFO] = {
            .handler = &DelvoInteraction::ON_GET_DEV_STATUS_INFO, .minBody = 2, .name = "ON_GET_DEV_STATUS_INFO"};
        t[CMD_GET_DEV_RESULT] = {
            .handler = &DelvoInteraction::ON_GET_DEV_RESULT, .minBody = 2, .name = "ON_GET_DEV_RESULT"};
        t[CMD_LINK_TEST] = {.handler = &DelvoInteraction::ON_LINK_TEST, .minBody = 2, .name = "ON_LINK_TEST"};
        return t;
    }();
    return table;
}

// ---- callback registry -------------------------------------------------------------------------

void DelvoInteraction::ON_NETGATE_MESSAGE(void* context, uint32_t id, NetgateCallbackFn function) {
    // A null function removes the registration. The heartbeat and data slots get their own copies,
    // which are set or cleared together with the map.
    std::lock_guard<std::mutex> guard(m_callbackLock);
    if (function == nullptr) {
        m_callbacks.erase(id);
    } else {
        m_callbacks[id] = CON_NETGATE_MESSAGE{context, function};
    }
    if (id == NETGATE_CB_HEARTBEAT)
        m_heartCallback = function ? CON_NETGATE_MESSAGE{context, function} : CON_NETGATE_MESSAGE{};
    if (id == NETGATE_CB_DATA)
        m_dataCallback.Set(function ? CON_NETGATE_MESSAGE{context, function} : CON_NETGATE_MESSAGE{});
}

// Copies the entry under the lock so that the caller can invoke it after the lock is released.
bool DelvoInteraction::GetNetGateMessageCallback(uint32_t id, CON_NETGATE_MESSAGE& out) const {
    std::lock_guard<std::mutex> guard(m_callbackLock);
    const auto it = m_callbacks.find(id);
    if (it == m_callbacks.end() || it->second.function == nullptr) return false;
    out = it->second;
    return true;
}

// Clears the map and both copied slots, so no callback of any kind stays reachable.
void DelvoInteraction::ClearNetGateMessageCallback() {
    std::lock_guard<std::mutex> guard(m_callbackLock);
    m_heartCallback = {};
    m_dataCallback.Set({});
    m_callbacks.clear();
}

// The callback runs after GetNetGateMessageCallback has let go of m_callbackLock, so it may
// register or clear callbacks without deadlocking on the non-recursive mutex.
void DelvoInteraction::NotifyErrorMessage(BromError::ERRORcode code, const char* text) {
    CON_NETGATE_MESSAGE cb;
    if (!GetNetGateMessageCallback(NETGATE_CB_ERROR, cb)) return;
    reinterpret_cast<NetgateErrorCallback>(cb.function)(cb.context, code, text);
}

// ---- replies sent by the engine --------------------------------------------------------------------

int FormatHeartBPRMessage(unsigned char* buffer, int capacity, const TeshDevID_* device, unsigned short seqNo,
                          unsigned char interval) {
    // Returns the frame length, or 0 on any failure. The body is an acknowledgement whose ResCmd
    // is CMD_HEARTBEAR and whose single extend byte is the interval.
    if (buffer == nullptr || device == nullptr || capacity < kHeartReplyFrameSize) return 0;
    CBPMessage msg(buffer, capacity);
    unsigned char* body = nullptr;
    unsigned short room = 0;
    if (!msg.FormatBPMessage(CMD_ACK, seqNo) || !msg.GetBodyBuf(body, room)) return 0;
    const int n = FormatBPRBody(body, room, CMD_HEARTBEAR, STATUS_SUCCESS, &interval, 1);
    msg.SetDevId(device);
    // The checksum is computed last, after the device id and body size are in place.
    if (n == 0 || !msg.SetBPMessageBodySize(n) || !msg.Crc16BPMessage()) return 0;
    return msg.GetBPMessageSzie();
}

// Returns askSeqNo on a complete send and 0 when there is no link or macSend writes fewer bytes
// than the frame holds.
unsigned short DelvoInteraction::sndAskBPR_NoExtendData(uint32_t addr, int port, const TeshDevID_* device,
                                                        unsigned short askSeqNo, unsigned char resCmd,
                                                        unsigned char statusCode) {
    // The link is held as a shared_ptr copy for the whole send.
    std::shared_ptr<IPortLink> link = Link();
    if (!link) return 0;
    unsigned char frame[kReplyFrameBuffer];
    CBPMessage msg(frame, sizeof frame);
    unsigned char* body = nullptr;
    unsigned short room = 0;
    msg.FormatBPMessage(CMD_ACK, askSeqNo);
    msg.GetBodyBuf(body, room);
    const int n = FormatBPRBody(body, room, resCmd, statusCode, nullptr, 0);
    msg.SetDevId(device);
    msg.SetBPMessageBodySize(n);
    msg.Crc16BPMessage();
    const int size = msg.GetBPMessageSzie();

    char title[128];
    std::snprintf(title, sizeof title, "回应ResCmd=0x%02X,askSeqNo=%d,StatusCode=0x%02X(无ExtendData)", resCmd,
                  askSeqNo, statusCode);
    DumpMem(1, LOG_bin | LOG_general, title, frame, size);
    if (link->macSend(frame, size, addr, port) != size) {
        WriteLog(1, LOG_Errorinfo, "错误", "回应ResCmd=0x%02X,askSeqNo=%d,StatusCode=0x%02X(无ExtendData),发送失败!",
                 resCmd, askSeqNo, statusCode);
        return 0;
    }
    return askSeqNo;
}

// ---- receive-queue thread: the gate and the hand-over ------------------------------------------------

void DelvoInteraction::OnBPMessage(uint32_t addr, int port, const BPMessageHeader_* header, void* body) {
    // The acknowledgement goes out on the receive thread before the frame is queued, so the
    // gateway is answered without waiting for the work thread.
    Ack_gate_OnBPMessage(addr, port, header, body);

    // Header and body are copied into a pool item because the work thread handles them later. Once
    // pushed, the item belongs to the queue even if the push fails.
    unsigned char* item = AllocWorkItem(WorkItemSize(header->BodyLen));
    if (item == nullptr) {
        WriteLog(1, LOG_Errorinfo, "错误", "工作队列内存不足,丢弃报文 Cmd=0x%02X,SeqNo=%d!", header->Cmd,
                 header->SeqNo);
        return;
    }
    WriteWorkItem(item, addr, port, header, body);
    m_workQueue.Push(item);
}

// Same gate and copy as OnBPMessage, but the item runs on the calling thread with a queued count
// of 1. It is freed here because no queue consumer will free it.
void DelvoInteraction::HandleFrameInline(uint32_t addr, int port, const BPMessageHeader_* header, void* body) {
    Ack_gate_OnBPMessage(addr, port, header, body);
    unsigned char* item = AllocWorkItem(WorkItemSize(header->BodyLen));
    if (item == nullptr) return;
    WriteWorkItem(item, addr, port, header, body);
    RunWorkItem(item, 1);
    AppMempools::Freebuf(item);
}

// Only data, registration and heartbeat frames are answered here. Every other code is left to its
// handler on the work thread.
void DelvoInteraction::Ack_gate_OnBPMessage(uint32_t addr, int port, const BPMessageHeader_* header, void*) {
    switch (header->Cmd) {
        case CMD_DATA:
            Writestr(1, LOG_general, "信息", "收到TLV数据报文,并回应网关!");
            sndAskBPR_NoExtendData(addr, port, &header->DevID, header->SeqNo, CMD_DATA, STATUS_SUCCESS);
            break;
        case CMD_REGISTER:
            Writestr(1, LOG_general, "信息", "收到网关注册请求,并回应网关!");
            sndAskBPR_NoExtendData(addr, port, &header->DevID, header->SeqNo, CMD_REGISTER, STATUS_SUCCESS);
            break;
        case CMD_HEARTBEAR: ReplyHeartbeat(addr, port, header); break;
        default: break;
    }
}

// Logs only every kHeartbeatLogEvery-th heartbeat of the process (the 10th, 20th, …), but sends a
// reply to every one.
void DelvoInteraction::ReplyHeartbeat(uint32_t addr, int port, const BPMessageHeader_* header) {
    // The incremented value is taken so that the count starts at 1.
    const uint32_t count = g_heartbeatCount.fetch_add(1, std::memory_order_relaxed) + 1;
    if (count % kHeartbeatLogEvery == 0) {
        if (GetSndToAddr() != 0) {
            char dotted[INET_ADDRSTRLEN] = "";
            in_addr a{};
            a.s_addr = addr;
            inet_ntop(AF_INET, &a, dotted, sizeof dotted);
            WriteLog(1, LOG_HEART, "信息", "收到心跳请求报文,回应网关IP(%s:%d)!", dotted, port);
        } else {
            Writestr(1, LOG_HEART, "信息", "收到心跳请求报文,回应网关串口!");
        }
    }

    unsigned char frame[kHeartReplyBuffer];
    const int size =
        FormatHeartBPRMessage(frame, sizeof frame, &header->DevID, header->SeqNo, m_heartIntervalSec.load());
    std::shared_ptr<IPortLink> link = Link();
    if (!link) return;
    // The reply goes back to the heartbeat's sender when the transport names
    // one (UDP); over a serial line to the send-to address, which it ignores.
    const bool fromSender = addr != 0 && port != 0;
    const uint32_t toAddr = fromSender ? addr : GetSndToAddr();
    const int toPort = fromSender ? port : GetSndToPort();
    // A short send is logged and also reported through the error callback, if one is registered.
    if (link->macSend(frame, size, toAddr, toPort) != size) {
        Writestr(1, LOG_Errorinfo, "错误", "回应心跳包,发送失败!");
        NotifyErrorMessage(BromError::ERROR_HEART_REPLY_SEND, "回应心跳包发送失败!");
    }
}

// Only logs the frame; nothing is answered or queued.
void DelvoInteraction::OnBPPaserError(uint32_t, int, int kind, const unsigned char* frame, unsigned short size) {
    DumpMem(1, LOG_binerror | LOG_Errorinfo,
            kind == BPPASER_ERROR_BODY_TOO_LONG ? "接收数据报文头长度超限" : "接收数据校验错误", frame, size);
}

// ---- work thread -----------------------------------------------------------------------------------------

void DelvoInteraction::Dispatch(const HandlerEntry& entry, uint32_t addr, int port, const BPMessageHeader_* header,
                                void* body) {
    // Codes with no handler are ignored without a log here; ON_ACK does its own logging for
    // unknown replies.
    if (entry.handler == nullptr) return;
    // Example: an ON_DATA row has minBody 2, so a body of 1 byte is logged and dropped before the
    // handler could read past it.
    if (header->BodyLen < entry.minBody) {
        WriteLog(1, LOG_Errorinfo, "错误", "收到报文长度不够,已丢弃: %s,Cmd=0x%02X,SeqNo=%d,长度%d<%d!", entry.name,
                 header->Cmd, header->SeqNo, header->BodyLen, entry.minBody);
        return;
    }
    (this->*entry.handler)(addr, port, header, body);
}

void DelvoInteraction::OnBPMessage_work_thread(uint32_t addr, int port, const BPMessageHeader_* header, void* body) {
    // Rows are picked by the raw command byte; a code with no row holds a null handler and is
    // dropped by Dispatch.
    Dispatch(CommandTable()[header->Cmd], addr, port, header, body);
}

void DelvoInteraction::ON_ACK(uint32_t addr, int port, const BPMessageHeader_* header, void* body) {
    const auto* reply = static_cast<const BPRbody_*>(body);
    // A reply is dispatched a second time, by the code it answers (ResCmd).
    const HandlerEntry& entry = ReplyTable()[reply->ResCmd];
    if (entry.handler == nullptr) {
        if (!entry.silent)
            WriteLog(1, LOG_Errorinfo, "错误", "收到未知网关 ACK CMD 报文， ResCmd=0x%02X,StatusCode=0x%02X!",
                     reply->ResCmd, reply->StatusCode);
        return;
    }
    Dispatch(entry, addr, port, header, body);
}

// Keeps the registration body and the gateway's id together under m_infoLock, then asks for the
// hardware information if it has not been read yet, and finally notifies the owner.
void DelvoInteraction::ON_REGISTER(uint32_t, int, const BPMessageHeader_* header, void* body) {
    const auto* reg = static_cast<const RegisterBody_*>(body);
    {
        std::lock_guard<std::mutex> guard(m_infoLock);
        std::memcpy(&m_registerInfo, reg, sizeof m_registerInfo);
        m_devId = header->DevID;
    }
    if (HardwareInfoUnread()) sndGetHardwareInfo(nullptr);
    CON_NETGATE_MESSAGE cb;
    if (GetNetGateMessageCallback(NETGATE_CB_REGISTER, cb))
        reinterpret_cast<NetgateRegisterCallback>(cb.function)(cb.context, &header->DevID, reg);
}

// The heartbeat callback is read from its own copied slot under the lock and invoked outside it.
// Without a callback, the hardware query counter is not advanced either.
void DelvoInteraction::ON_HEARTBEAR(uint32_t addr, int port, const BPMessageHeader_* header, void* body) {
    CON_NETGATE_MESSAGE cb;
    {
        std::lock_guard<std::mutex> guard(m_callbackLock);
        cb = m_heartCallback;
    }
    if (cb.function == nullptr) return;
    reinterpret_cast<NetgateHeartbeatCallback>(cb.function)(cb.context, addr, port, header,
                                                            static_cast<const BPRbody_*>(body));

    // Count to kHeartbeatQueryEvery and start again at 0; the one that reaches
    // it asks, whichever engine it belongs to.
    uint32_t seen = g_heartbeatQueryCount.load(std::memory_order_relaxed);
    uint32_t next;
    do {
        // Example: seen 3 gives next 4; seen 4 gives 0, and only the exchange that stores 0 goes
        // on to ask.
        next = seen + 1 >= kHeartbeatQueryEvery ? 0 : seen + 1;
    } while (!g_heartbeatQueryCount.compare_exchange_weak(seen, next, std::memory_order_relaxed));
    // The compare-exchange retries until one thread's step lands, so no step is lost between
    // concurrent heartbeats.
    if (next != 0) return;
    if (HardwareInfoUnread()) {
        Writestr(0, LOG_Errorinfo, "系统", "心跳包触发获取硬件信息（网关）!");
        sndGetHardwareInfo(nullptr);
    }
}
