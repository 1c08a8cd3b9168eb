// The receive path of DelvoInteraction, in the order a frame takes it (the
// header's opening comment tells the same story):
//   1. macRevDataCallback        transport's thread: bytes into the receive queue
//   2. OnReceivedBlock           receive-queue thread: the parser, under its lock,
//      OnBPMessage                 copies each checked frame into a work item;
//   3. Ack_gate_OnBPMessage        then, without any lock, the acknowledgement,
//   4. m_workQueue.Push            and the hand-over to the work thread
//   5. RunWorkItem               work thread: the handler table,
//      OnBPMessage_work_thread     ON_ACK and the reply table for 0xFF
//   6. ON_REGISTER, ...          the handlers, which call the owner (CallOwner)
// followed by the callback registry.

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "delvo_internal.h"
#include "delvocore/DelvoInteraction.h"
#include "iportlink/AppMempools.h"
#include "iportlink/Log.h"

using namespace CLog;

namespace {

// The engine whose receive callback the current thread is running, so that a
// Close from there (error callbacks 1001/1002) is refused instead of waiting
// for the very thread that runs it.
thread_local const DelvoInteraction* t_inRevCallback = nullptr;

// Set while a work thread runs a frame: the generation (open) it belongs to.
thread_local bool t_handling = false;
thread_local uint64_t t_handlingGeneration = 0;
// Frames that were waiting behind the one the work thread handles now.
thread_local int t_framesWaiting = 0;

// Heartbeats of the whole process (every engine object): every 10th is logged,
// and every 5th handled with a heartbeat callback may ask for the gateway's
// hardware information.
std::atomic<uint32_t> g_heartbeatCount{0};
std::atomic<uint32_t> g_heartbeatQueryCount{0};

constexpr uint32_t kHeartbeatLogEvery = 10;
constexpr uint32_t kHeartbeatQueryEvery = 5;

constexpr int kHeartReplyBuffer = 128;

}  // namespace

bool DelvoInteraction::OnTransportThread() const { return t_inRevCallback == this; }

bool DelvoInteraction::HandlingCurrentOpen() const {
    return !t_handling || t_handlingGeneration == m_generation.load();
}

// ---- 1. transport's receive thread ------------------------------------------------------------------

void DelvoInteraction::macRevDataCallback(void* user, int event, uint32_t address, int port, uintptr_t param,
                                          long length) {
    auto* self = static_cast<DelvoInteraction*>(user);
    if (self == nullptr) return;
    const uint64_t generation = self->m_generation.load();
    const DelvoInteraction* outer = t_inRevCallback;
    t_inRevCallback = self;
    switch (event) {
        case PORTLINK_EVENT_SERIAL_ERROR:
            // With the reconnection on, the supervisor reports the loss and
            // reopens the port; this thread only tells it.
            if (!self->HandOverSerialLoss())
                self->NotifyErrorMessage(BromError::ERROR_SERIAL_READ, "读取串口数据错误!");
            break;
        case PORTLINK_EVENT_UDP_ERROR: self->NotifyErrorMessage(BromError::ERROR_NET_READ, "读取网络数据错误!"); break;
        case PORTLINK_EVENT_DATA: {
            const auto* bytes = reinterpret_cast<const unsigned char*>(param);
            const int n = length < 0 || bytes == nullptr ? 0 : static_cast<int>(std::min<long>(length, 1 << 30));
            if (IOutDebugInfo* sink = self->m_debug.load()) sink->OutPutRevData(bytes, n);
            if (n == 0) {
                Writestr(1, LOG_Errorinfo, "cmsg_revdata", "收到数据长度为0");
                break;
            }
            if (self->m_printPaserBufSize.load() != 0)
                WriteLog(1, LOG_PaserbufSize, "cmsg_revdata", "Rev TLV data size=%d", n);
            // A thread that Close let go while the debug sink held it brings
            // bytes of the closed connection: they are not the next one's.
            if (self->m_generation.load() != generation) break;
            self->m_revQueue.Push(address, port, bytes, n);
            break;
        }
        default: break;
    }
    t_inRevCallback = outer;
}

// ---- 2 to 4. receive-queue thread -------------------------------------------------------------------

void DelvoInteraction::OnReceivedBlock(uint64_t generation, uint32_t address, int port, const unsigned char* bytes,
                                       int length, int pendingBefore) {
    if (m_printPaserBufSize.load() != 0) WriteLog(1, LOG_PaserbufSize, "[PaserbufSize]", "%d Bytes", pendingBefore);
    std::vector<ParsedFrame> frames;
    cmsg_revdata_paser_thread(generation, address, port, bytes, length, frames);
    if (!frames.empty()) NoteHeard(frames.back().address, frames.back().port);
    // No lock is held from here on: the gate may call the owner (error 1000),
    // who may close and reopen this engine.
    for (size_t i = 0; i < frames.size(); ++i) {
        if (m_generation.load() != generation) {
            // Closed meanwhile: the rest belongs to a connection that is gone.
            for (size_t k = i; k < frames.size(); ++k) AppMempools::Freebuf(frames[k].item);
            break;
        }
        const ParsedFrame& f = frames[i];
        Ack_gate_OnBPMessage(f.address, f.port, &f.header, f.item ? ReadWorkItem(f.item).body : nullptr);
        if (f.item == nullptr) continue;
        // The gate may have called the owner, and a Close meanwhile may have
        // let this thread go (and an open started the next connection, whose
        // work queue this frame must not reach). A Close that has not ended
        // the generation yet waits for this thread, so the frame then goes to
        // the queue of its own connection.
        if (m_generation.load() != generation) {
            AppMempools::Freebuf(f.item);
            continue;
        }
        m_workQueue.Push(f.item);
    }
}

void DelvoInteraction::cmsg_revdata_paser_thread(uint64_t generation, uint32_t address, int port,
                                                 const unsigned char* bytes, int length,
                                                 std::vector<ParsedFrame>& frames) {
    std::lock_guard<std::mutex> guard(m_paserLock);
    // The parser's state belongs to the current connection only.
    if (m_generation.load() != generation) return;
    m_parsedFrames = &frames;
    OnPaser(address, port, bytes, length);
    m_parsedFrames = nullptr;
}

void DelvoInteraction::FeedReceivedBytes(uint32_t address, int port, const unsigned char* bytes, int length) {
    OnReceivedBlock(m_generation.load(), address, port, bytes, length, length);
}

unsigned char* DelvoInteraction::AllocWorkItem(int size) { return AppMempools::Allocbuf(size); }

// The parser's callback, under the parser's lock: only copies the frame.
void DelvoInteraction::OnBPMessage(uint32_t addr, int port, const BPMessageHeader_* header, void* body) {
    unsigned char* item = nullptr;
    try {
        item = AllocWorkItem(WorkItemSize(header->BodyLen));
    } catch (const std::bad_alloc&) {
        item = nullptr;  // the pool could not grow: as without a buffer
    }
    if (item != nullptr) {
        WriteWorkItem(item, addr, port, header, body);
    } else {
        WriteLog(1, LOG_Errorinfo, "错误", "工作队列内存不足,丢弃报文 Cmd=0x%02X,SeqNo=%d!", header->Cmd,
                 header->SeqNo);
    }
    try {
        if (m_parsedFrames == nullptr) throw std::bad_alloc();
        m_parsedFrames->push_back({addr, port, *header, item});
    } catch (const std::bad_alloc&) {
        AppMempools::Freebuf(item);  // nowhere to go: neither acknowledged nor handled
    }
}

void DelvoInteraction::OnBPPaserError(uint32_t, int, int kind, const unsigned char* frame, unsigned short size) {
    DumpMem(1, LOG_binerror | LOG_Errorinfo,
            kind == BPPASER_ERROR_BODY_TOO_LONG ? "接收数据报文头长度超限" : "接收数据校验错误", frame, size);
}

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

void DelvoInteraction::ReplyHeartbeat(uint32_t addr, int port, const BPMessageHeader_* header) {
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
    if (!SendFrame(*link, frame, size, toAddr, toPort)) {
        Writestr(1, LOG_Errorinfo, "错误", "回应心跳包,发送失败!");
        NotifyErrorMessage(BromError::ERROR_HEART_REPLY_SEND, "回应心跳包发送失败!");
    }
}

void DelvoInteraction::HandleFrameInline(uint32_t addr, int port, const BPMessageHeader_* header, void* body) {
    Ack_gate_OnBPMessage(addr, port, header, body);
    unsigned char* item = nullptr;
    try {
        item = AllocWorkItem(WorkItemSize(header->BodyLen));
    } catch (const std::bad_alloc&) {
        return;
    }
    if (item == nullptr) return;
    WriteWorkItem(item, addr, port, header, body);
    RunWorkItem(m_generation.load(), item, 1);
    AppMempools::Freebuf(item);
}

// ---- 5 and 6. work thread -----------------------------------------------------------------------------

void DelvoInteraction::RunWorkItem(uint64_t generation, unsigned char* item, int queuedBefore) {
    if ((GetLogOutMask() & LOG_DoTlvWorkCount) != 0)
        WriteLog(1, LOG_DoTlvWorkCount, "信息", "Do TLV count =%d", queuedBefore);
    const WorkItemView view = ReadWorkItem(item);
    const bool outer = t_handling;
    const uint64_t outerGeneration = t_handlingGeneration;
    const int outerWaiting = t_framesWaiting;
    t_handling = true;
    t_handlingGeneration = generation;
    t_framesWaiting = queuedBefore - 1;
    // Exam choice rows that data frames left for the frames behind them are
    // filed before any other kind of frame is handled, so that every callback
    // after a data frame finds its rows in the store.
    if (view.header->Cmd != CMD_DATA) m_tlvStore.FileDeferred();
    OnBPMessage_work_thread(view.address, view.port, view.header, view.body);
    t_handling = outer;
    t_handlingGeneration = outerGeneration;
    t_framesWaiting = outerWaiting;
    // The queue has run empty: nothing is left for later (the record callback
    // or the filing switch may have gone while rows waited).
    if (queuedBefore <= 1) m_tlvStore.FileDeferred();
}

bool DelvoInteraction::MoreFramesWaiting() const { return t_framesWaiting > 0; }

void DelvoInteraction::OnBPMessage_work_thread(uint32_t addr, int port, const BPMessageHeader_* header, void* body) {
    Dispatch(CommandTable()[header->Cmd], addr, port, header, body);
}

void DelvoInteraction::Dispatch(const HandlerEntry& entry, uint32_t addr, int port, const BPMessageHeader_* header,
                                void* body) {
    if (entry.handler == nullptr) return;
    if (header->BodyLen < entry.minBody) {
        WriteLog(1, LOG_Errorinfo, "错误", "收到报文长度不够,已丢弃: %s,Cmd=0x%02X,SeqNo=%d,长度%d<%d!", entry.name,
                 header->Cmd, header->SeqNo, header->BodyLen, entry.minBody);
        return;
    }
    (this->*entry.handler)(addr, port, header, body);
}

void DelvoInteraction::ON_ACK(uint32_t addr, int port, const BPMessageHeader_* header, void* body) {
    const auto* reply = static_cast<const BPRbody_*>(body);
    const HandlerEntry& entry = ReplyTable()[reply->ResCmd];
    if (entry.handler == nullptr) {
        if (!entry.silent)
            WriteLog(1, LOG_Errorinfo, "错误", "收到未知网关 ACK CMD 报文， ResCmd=0x%02X,StatusCode=0x%02X!",
                     reply->ResCmd, reply->StatusCode);
        return;
    }
    Dispatch(entry, addr, port, header, body);
}

void DelvoInteraction::ON_REGISTER(uint32_t, int, const BPMessageHeader_* header, void* body) {
    const auto* reg = static_cast<const RegisterBody_*>(body);
    UpdateGatewayInfo([&] {
        std::memcpy(&m_registerInfo, reg, sizeof m_registerInfo);
        m_devId = header->DevID;
    });
    if (HardwareInfoUnread()) sndGetHardwareInfo(nullptr);
    NoteRegistered();
    CallOwner<NetgateRegisterCallback>(NETGATE_CB_REGISTER, &header->DevID, reg);
}

void DelvoInteraction::ON_HEARTBEAR(uint32_t addr, int port, const BPMessageHeader_* header, void* body) {
    if (!CallOwner<NetgateHeartbeatCallback>(NETGATE_CB_HEARTBEAT, addr, port, header,
                                             static_cast<const BPRbody_*>(body)))
        return;

    // Count to kHeartbeatQueryEvery and start again at 0; the one that reaches
    // it asks, whichever engine it belongs to.
    uint32_t seen = g_heartbeatQueryCount.load(std::memory_order_relaxed);
    uint32_t next;
    do {
        next = seen + 1 >= kHeartbeatQueryEvery ? 0 : seen + 1;
    } while (!g_heartbeatQueryCount.compare_exchange_weak(seen, next, std::memory_order_relaxed));
    if (next != 0) return;
    if (HardwareInfoUnread()) {
        Writestr(0, LOG_Errorinfo, "系统", "心跳包触发获取硬件信息（网关）!");
        sndGetHardwareInfo(nullptr);
    }
}

// ---- callback registry -------------------------------------------------------------------------

void DelvoInteraction::ON_NETGATE_MESSAGE(void* context, uint32_t id, NetgateCallbackFn function) {
    std::unique_lock<std::mutex> guard(m_callbackLock);
    if (function == nullptr) {
        m_callbacks.erase(id);
    } else {
        m_callbacks[id] = CON_NETGATE_MESSAGE{context, function};
    }
    // The old callback may be running on another thread: its context must
    // stay valid until that call returns. A call on this very thread (the
    // callback replacing itself) is not waited for.
    const std::thread::id me = std::this_thread::get_id();
    ++m_changesWaiting;
    m_callbackDone.wait(guard, [&] {
        return std::none_of(m_callsInProgress.begin(), m_callsInProgress.end(),
                            [&](const CallInProgress& c) { return c.id == id && c.thread != me; });
    });
    --m_changesWaiting;
}

bool DelvoInteraction::HasCallback(uint32_t id) const {
    std::lock_guard<std::mutex> guard(m_callbackLock);
    const auto it = m_callbacks.find(id);
    return it != m_callbacks.end() && it->second.function != nullptr;
}

bool DelvoInteraction::EnterCallback(uint32_t id, CON_NETGATE_MESSAGE& out) {
    std::lock_guard<std::mutex> guard(m_callbackLock);
    const auto it = m_callbacks.find(id);
    if (it == m_callbacks.end() || it->second.function == nullptr) return false;
    out = it->second;
    m_callsInProgress.push_back({id, std::this_thread::get_id()});
    return true;
}

void DelvoInteraction::LeaveCallback(uint32_t id) {
    bool wake;
    {
        std::lock_guard<std::mutex> guard(m_callbackLock);
        const std::thread::id me = std::this_thread::get_id();
        // The newest call of this thread is the one ending (calls nest).
        const auto it = std::find_if(m_callsInProgress.rbegin(), m_callsInProgress.rend(),
                                     [&](const CallInProgress& c) { return c.id == id && c.thread == me; });
        if (it != m_callsInProgress.rend()) m_callsInProgress.erase(std::next(it).base());
        wake = m_changesWaiting > 0;
    }
    if (wake) m_callbackDone.notify_all();
}

bool DelvoInteraction::GetNetGateMessageCallback(uint32_t id, CON_NETGATE_MESSAGE& out) const {
    std::lock_guard<std::mutex> guard(m_callbackLock);
    const auto it = m_callbacks.find(id);
    if (it == m_callbacks.end() || it->second.function == nullptr) return false;
    out = it->second;
    return true;
}

void DelvoInteraction::ClearNetGateMessageCallback() {
    std::lock_guard<std::mutex> guard(m_callbackLock);
    m_callbacks.clear();
}

void DelvoInteraction::NotifyErrorMessage(BromError::ERRORcode code, const char* text) {
    CallOwner<NetgateErrorCallback>(NETGATE_CB_ERROR, code, text);
}
