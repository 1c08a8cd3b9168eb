#pragma once

// DelvoInteraction: the conversation with one gateway over a serial port or
// UDP. It parses what the gateway sends, acknowledges what the gateway expects
// the PC to confirm, runs the command handlers and the owner's callbacks, and
// offers the requests that configure and query the gateway.
//
// The receive path, in order (all of it in ReceivePath.cpp, in this order):
//
//   transport's receive thread ("serial-rx" / "udp-listen")
//     1. macRevDataCallback: the debug sink, then the bytes into the receive
//        queue (m_revQueue, receive blocks from RevBufPools).
//   receive-queue thread ("delvo-recv")
//     2. OnReceivedBlock: runs the parser (ProtocolPaser::OnPaser) under the
//        parser lock; OnBPMessage copies each checked frame into a work item.
//     3. With no lock held: the acknowledgement gate (Ack_gate_OnBPMessage)
//        answers result records, registrations and heartbeats at once,
//     4. then hands the work item over to the work queue (m_workQueue).
//   work thread ("delvo-work")
//     5. RunWorkItem -> OnBPMessage_work_thread: the handler table by command
//        code (HandlerTables.cpp); command 0xFF goes on through ON_ACK to the
//        reply table by ResCmd.
//     6. The handler (ON_REGISTER, ON_GET_HARDWARE_INFO, ...) calls the owner's
//        callback from the registry (NetgateMessage.h lists them).
//
// Owners open, close and send from their own threads. Sending (SendPath.cpp)
// goes one way for every request: SendRequest (once) or SendKeypadRequest
// (repeated), both through BuildFrame and SendFrame.
//
// Locks: no owner callback ever runs under a lock of the engine, so a callback
// may call any operation, Close and a new open included. Each open gets a
// generation number; a thread that Close had to let go (a callback that did
// not return within 5 s) notices that its generation has passed and leaves
// the next connection alone.
//
// Adding a handler: declare `void ON_X(uint32_t, int, const BPMessageHeader_*,
// void*)` below, define it beside its request, and add one named entry to
// CommandTable() or ReplyTable() in HandlerTables.cpp with the shortest body it
// reads. A keypad request calls SendKeypadRequest; a gateway request
// SendRequest (or SendOnce for the usual log lines).
//
// Addresses are IPv4 in network order, ports in host order.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "delvocore/BPMessage.h"
#include "delvocore/DelvoExport.h"
#include "delvocore/DelvoQueues.h"
#include "delvocore/GatewayCmd.h"
#include "delvocore/KeypadCmd.h"
#include "delvocore/NetgateMessage.h"
#include "delvocore/ProtocolPaser.h"
#include "delvocore/Session.h"
#include "delvocore/TLVData.h"
#include "delvocore/TLVDb.h"
#include "delvocore/TeshDevID.h"
#include "iportlink/IPortLink.h"
#include "iportlink/QueueThread.h"

class AnswerMemory;  // the engine's own

// Receives every chunk of received bytes before the engine does anything with
// it, on the transport's receive thread.
class DELVOCORE_API IOutDebugInfo {
public:
    virtual void OutPutRevData(const unsigned char* bytes, int length) = 0;
    virtual ~IOutDebugInfo();
};

class DELVOCORE_API DelvoInteraction : public ProtocolPaser {
public:
    // Commands addressed to keypads are sent up to ReMacSendMaxCount times,
    // ReMacSendSleeptime ms apart.
    static constexpr int ReMacSendMaxCount = 5;
    static constexpr int ReMacSendSleeptime = 80;
    static constexpr uint16_t ActiveNetgate_SeqNoAuto = 0xFFFF;
    // Buffer of a request frame (the parser's assembly buffer is another,
    // ProtocolPaser::kAssemblyBufferSize): a body above kFrameBufferSize - 16
    // bytes is refused unless the request asks for a larger buffer.
    static constexpr int kFrameBufferSize = 1024;
    // Sequence numbers run 1 .. kSeqNoLast, then start again at 1.
    static constexpr uint16_t kSeqNoLast = 0xFFEF;

    DelvoInteraction();
    // Forgets the callbacks. Does not close: the owner calls Close first. Waits
    // for an engine thread that Close had to let go (a callback that had not
    // returned) to leave the engine.
    ~DelvoInteraction() override;
    DelvoInteraction(const DelvoInteraction&) = delete;
    DelvoInteraction& operator=(const DelvoInteraction&) = delete;

    // ---- connection -------------------------------------------------------------
    // Opens serial port `port` (COMn; see uartkit for numbers, and section
    // "SERIAL" of the Open.ini file for any path) at `baudRate`. 1 when open,
    // else 0 (logged). Reads Open.ini first, clears what is known of the
    // gateway, starts the two threads and sends the activation command to every
    // gateway. 0 also when already open (nothing changes).
    int OpenComs(int port, int baudRate);
    // The same over UDP, bound to `address` (0: every interface) and `port`.
    int OpenUdp(uint32_t address, int port);
    // Stops the threads (each waited for at most 5 s; the reconnection's
    // supervisor first, which ends a reopen or a pause between attempts),
    // closes and frees the transport, clears what is known of the gateway and
    // sets the sequence counter to 0. Safe when not open. Refused (logged) on the transport's
    // receive thread, i.e. from error callback 1001/1002.
    void Close();
    // 0 without a transport, else the transport's macIsVisable; 1 while the
    // engine reopens a lost gateway's port (see SetAutoReconnect).
    int IsOpened();

    // ---- reconnection (Reconnect.cpp) ---------------------------------------------------
    // Off (0, the default): a lost gateway stays lost, as reported by error
    // 1001 (serial). On (1): a supervisor thread ("delvo-watch", from the open
    // to Close) notices the loss (a serial read error or vanished device; a
    // UDP gateway heard since the open and then silent for more than three
    // heartbeat intervals), reports it once with ERROR_GATEWAY_LOST through
    // callback 1, opens the same port again with growing pauses (serial: by
    // its /dev/serial/by-id name when it has one) and sends the activation;
    // once the gateway has registered again it sends the last set-session
    // frame again, unchanged and without emptying the answer memory, and
    // reports ERROR_GATEWAY_BACK. The session state (answer memory, the
    // identifiers, the local result store, the sequence counter) stays as it
    // was. Opens made by OpenTransport have nothing to reopen and stay as they are.
    //
    // Without a call, every open reads [TLV] AutoReconnect of Open.ini; once
    // called, the value set wins over the file for this and every later open.
    // Takes effect at once when called while open.
    void SetAutoReconnect(int on);
    int GetAutoReconnect() const;
    // Pause before the second reopen attempt (the first is made at once) and
    // the longest pause: each failed attempt doubles the pause up to the
    // longest. The same pauses space the activations sent while the reopened
    // gateway has not registered yet. Defaults 250 ms and 8 s.
    void SetReconnectBackoff(std::chrono::milliseconds first, std::chrono::milliseconds longest);
    // The folder of stable serial names looked at when a serial open turns the
    // reconnection on (default /dev/serial/by-id).
    void SetSerialByIdFolder(const std::string& folder);

    // The gateway's last registration, identifier and hardware information, as
    // consistent copies (the work thread updates them).
    RegisterBody_ GetRegisterInfo() const;
    TeshDevID_ GetDevId() const;
    HardwareInfoExtendData_ GetHardwareInfo() const;

    // Next sequence number: 1, 2, ... 0xFFEF, then 1 again. After Close the
    // counter is 0, which the activation frame of the next open takes.
    unsigned short GetSeqNoAuto();

    // Sends `length` raw bytes to the send-to address: 1 when the transport took
    // them all, else 0.
    int sndBuf(const unsigned char* bytes, int length);
    // Hex text to bytes (every character that is no hex digit is skipped, a
    // last lone digit dropped, at most 4,096 bytes from at most `length`
    // characters), sent as sndBuf sends.
    int sndHexStr(const char* text, int length);

    // Where requests and replies without a known sender go (UDP).
    void SetSndToAddr(uint32_t address, int port);
    // Seconds told to the gateway in every heartbeat reply (low 8 bits).
    void SetHeartIntervalSec(int seconds);
    void SetOutPutDebug(IOutDebugInfo* sink);
    // Non-zero adds LOG_PaserbufSize to the log's output mask, 0 removes it.
    // Opening reads Open.ini again, so call these after the open.
    void Setm_printPaserBufSize(int flag);
    void Setm_tlvdb(int flag);

    uint32_t GetSndToAddr() const;
    int GetSndToPort() const;
    int GetHeartIntervalSec() const;
    int Getm_revcheck() const { return m_revcheck.load(); }
    int Getm_tlvdb() const { return m_tlvdb.load(); }
    int Getm_printPaserBufSize() const { return m_printPaserBufSize.load(); }
    int Getm_printrevpoolsize() const { return m_printrevpoolsize.load(); }

    // The configuration file read at every open (section "TLV") and given to
    // the serial transport (section "SERIAL"). Empty, the default, means
    // <folder of the executable>/bromini/Open.ini.
    void SetIniPath(const std::string& path);
    std::string GetIniPath() const;

    // Registers the owner's callback `id` (NetgateCallbackId) with its context;
    // a later registration of the same id replaces it. A null function removes
    // the callback. May be called while open, from any thread, callbacks
    // included: a removal or replacement returns only when no other thread is
    // still in a call of the old callback, so its context may be freed right
    // after. (Called from inside that very callback it does not wait for
    // itself; two callbacks must not remove each other at the same time.)
    void ON_NETGATE_MESSAGE(void* context, uint32_t id, NetgateCallbackFn function);

    // The parser's counters and the bytes of a frame begun but not complete,
    // read under the parser's lock (the receive-queue thread updates them).
    BPPaserStats GetPaserStats() const;
    int GetPaserPendingSize() const;

    // ---- gateway requests (GatewayCmd.cpp) ------------------------------------------
    // Each sends one frame to the send-to address and returns its SeqNo, 0 on
    // failure. A null gateway means the broadcast identifier.
    unsigned short sndSetHardwareInfo(const TeshDevID_* gateway, const TeshDevID_* newId, const char* devName,
                                      const char* featureCode);
    unsigned short sndSetHardwareInfoEx(const TeshDevID_* gateway, const SetHardwareInfoBodyEx_* body);
    // start: 1 starts the gateway's firmware update, 0 stops it.
    unsigned short sndSetHardwareUpdate(const TeshDevID_* gateway, unsigned char start);
    // Withdrawn from the protocol: shows why and returns 0, sends nothing.
    unsigned short sndSetCtrlInfo(const TeshDevID_* gateway, const SetCtrlInfoBody_* body);
    // With DHCP on (1) the IP and DNS fields are sent as 0. `server` is a
    // dotted IPv4 address or a host name of 1 to 255 bytes; anything else is
    // refused (0).
    unsigned short sndDevNetIP(const TeshDevID_* gateway, uint32_t ip, uint32_t mask, uint32_t router, uint32_t dns1,
                               uint32_t dns2, unsigned char dhcp, const char* server, unsigned short port);
    // resetSign 0: hardware restart; 1: the gateway registers again.
    unsigned short sndRestartNetgate(unsigned char resetSign, const TeshDevID_* gateway);
    // The restart command with 1: makes the gateway(s) register again.
    unsigned short ActiveNetgate(const TeshDevID_* gateway);
    unsigned short sndDevGetNetIP(const TeshDevID_* gateway);
    unsigned short sndGetHardwareInfo(const TeshDevID_* gateway);

    // ---- answer sessions (Session.cpp) ----------------------------------------------
    // Starts a session of kind `mode` (emSessionMode_; any other value is sent
    // as an unknown kind with an empty body): broadcasts the set-session frame
    // once, with the low 8 bits of `sessionId` and `record` (`length` bytes,
    // which must be the kind's parameter length; otherwise the parameter bytes
    // go out as 0). A new identifier for the kind empties the local result
    // store (except for idle and homework collection); a new kind or identifier
    // empties the answer memory, and a vote or race always does. Returns the
    // SeqNo, 0 when not open (nothing logged, nothing changed) or when the
    // transport did not take the frame (logged; the state changes stay).
    unsigned short sndSetSession(int mode, const unsigned char* record, int length, unsigned short sessionId);
    // The kind of the last set-session request (0 after every open).
    int GetSessionMode() const { return m_sessionMode.load(); }
    // The identifier last sent for `mode` (0 after every open, and for kinds
    // never sent).
    unsigned short GetSessionId(int mode) const;

    // ---- result records (TLVData.cpp) -----------------------------------------------
    // The local result store's file (see TLVDb::SetPath); takes effect at the
    // next open.
    void SetTLVDbPath(const std::string& path);
    // Entries of the answer memory of the duplicate check.
    size_t GetAnswerCount() const;

    // ---- keypad requests (KeypadCmd.cpp) --------------------------------------------
    // Each builds one frame whose body starts with the target keypad's
    // identifier (all 0xFF: every keypad; null refuses the request) and whose
    // header names `gateway` (null: the broadcast identifier), sends it up to
    // ReMacSendMaxCount times, ReMacSendSleeptime ms apart, stopping at the
    // first send the transport does not take whole, and logs how many whole
    // sends there were. Returns the SeqNo after at least one whole send, else
    // 0 (also when not open, silently except for sndLed).
    //
    // Gives `keypad` the identifier it carries (its current one is not sent:
    // the keypad that hears it takes it) with a feature code and device name
    // (at most 12 bytes each, zero-padded) and its idle power-off time.
    unsigned short sndSetDevHardwareInfo(const TeshDevID_* gateway, const TeshDevID_* keypad, const char* featureCode,
                                         unsigned char powOffTime, const char* devName);
    // Note the order: keypad first.
    unsigned short sndSetDevPowOff(const TeshDevID_* keypad, const TeshDevID_* gateway);
    // ledCode: KeypadLedCode.
    unsigned short sndLed(const TeshDevID_* gateway, const TeshDevID_* keypad, unsigned char ledCode);
    // Shows `score` with at most `decimals` digits after the point (see
    // FormatDevDisplayScore_tolitter); a score out of range goes out as 0.
    unsigned short sndSetDevDisplay_Scoure(const TeshDevID_* gateway, const TeshDevID_* keypad, float score,
                                           unsigned char decimals);
    // kind: KEYPAD_DISPLAY_COUNT_UP or KEYPAD_DISPLAY_COUNT_DOWN; action:
    // KeypadTimerAction; time: the timer value (unit set by the keypads).
    unsigned short sndSetDevDisplay_JS(const TeshDevID_* gateway, const TeshDevID_* keypad, unsigned char action,
                                       unsigned char kind, unsigned short time);
    unsigned short sndGetDevHardwareInfo(const TeshDevID_* gateway, const TeshDevID_* keypad);
    // The reply arrives as a status record (type 0x11) through callback 4.
    unsigned short sndGetDevStatusInfo(const TeshDevID_* gateway, const TeshDevID_* keypad);
    // question counts from 0. The reply arrives through callback 4: the
    // keypad's record, or a TLV_TYPE_NORESULT record when it has none.
    unsigned short sndGetDevResult(const TeshDevID_* gateway, const TeshDevID_* keypad, unsigned short question);
    // The three bytes pass through unchanged. With `repeat` 0 the frame is
    // sent once.
    unsigned short sndLinkTest(const TeshDevID_* gateway, const TeshDevID_* keypad, unsigned char sendCount,
                               unsigned char replyCount, unsigned char signal, int repeat);

protected:
    // Opens over a transport made by the caller (OpenComs and OpenUdp make
    // theirs): the steps of an open around link->macOpen(param). Tests inject
    // transports that misbehave through this.
    int OpenTransport(std::shared_ptr<IPortLink> link, const void* param);

    // The send path of commands addressed to keypads: sends the frame up to
    // ReMacSendMaxCount times, ReMacSendSleeptime ms apart, and stops at the
    // first send that the transport does not take whole. Returns the number
    // of whole sends (0 without a transport).
    int macSendRepeat(const unsigned char* frame, int size);
    // A keypad request: builds the frame (command, device, body, SeqNo from
    // GetSeqNoAuto), dumps it under `title`, sends it with macSendRepeat and
    // logs `successFormat` with the number of whole sends ("%d"), or
    // `failureText`. Returns the SeqNo, 0 on failure.
    unsigned short SendKeypadRequest(uint8_t cmd, const TeshDevID_* device, const void* body, int bodyLength,
                                     const char* title, const char* successFormat, const char* failureText);
    // What a send did: whether the transport took the whole frame, and its
    // SeqNo. Converts to the SeqNo (0 when not sent); judge success by `sent`,
    // since a frame may rightly carry SeqNo 0 (the first after a reopen).
    struct SentRequest {
        unsigned short seqNo = 0;
        bool sent = false;
        operator unsigned short() const { return sent ? seqNo : 0; }
    };
    // A request sent once. Not sent without a transport, for a body that does
    // not fit `capacity` (no SeqNo taken then) or when the transport did not
    // take the whole frame. The caller logs the outcome.
    SentRequest SendRequest(uint8_t cmd, const TeshDevID_* device, const void* body, int bodyLength, const char* title,
                            int capacity = kFrameBufferSize);
    // The same to `address`:`port` instead of the send-to address.
    SentRequest SendRequestTo(uint32_t address, int port, uint8_t cmd, const TeshDevID_* device, const void* body,
                              int bodyLength, const char* title, int capacity = kFrameBufferSize);

    // A pooled buffer for one frame on its way to the work thread; null drops
    // the frame (logged). Tests replace it to run out of buffers.
    virtual unsigned char* AllocWorkItem(int size);

    // Runs the parser over received bytes on the calling thread, as the
    // receive-queue thread does (fuzzing, tests).
    void FeedReceivedBytes(uint32_t address, int port, const unsigned char* bytes, int length);
    // The gate and the handler of one frame, both on the calling thread, with
    // the frame copied into a work item as the hand-over does. A subclass that
    // calls this from OnBPMessage handles every frame inline, under the
    // parser's lock: meant for a single thread that feeds bytes itself
    // (fuzzing), never for an engine whose owner's callbacks may reopen it.
    void HandleFrameInline(uint32_t addr, int port, const BPMessageHeader_* header, void* body);

    // ProtocolPaser.
    void OnBPMessage(uint32_t addr, int port, const BPMessageHeader_* header, void* body) override;
    void OnBPPaserError(uint32_t addr, int port, int kind, const unsigned char* frame, unsigned short size) override;

private:
    using Handler = void (DelvoInteraction::*)(uint32_t addr, int port, const BPMessageHeader_* header, void* body);
    // A dispatch table entry: the handler and the shortest body it may read.
    // A silent entry without a handler drops the frame without a log record.
    struct HandlerEntry {
        Handler handler = nullptr;
        uint16_t minBody = 0;
        bool silent = false;
        const char* name = nullptr;
    };
    using HandlerTable = std::array<HandlerEntry, 256>;
    // HandlerTables.cpp.
    static const HandlerTable& CommandTable();  // by command code
    static const HandlerTable& ReplyTable();    // by the ResCmd of a reply
    // Entries reached both as a frame of their own code and as a reply with
    // that ResCmd: the session reply and the keypad replies.
    static void AddSessionAndKeypadReplies(HandlerTable& t);

    // ---- connection (DelvoInteraction.cpp) ----
    std::shared_ptr<IPortLink> Link() const;
    void Openini();
    void ClearGatewayInfo();
    void CloseLocked();
    struct ReopenRecipe;
    int OpenLocked(std::shared_ptr<IPortLink> link, const void* param, bool serial, const ReopenRecipe* recipe);
    // True unless the calling thread handles frames of an earlier open.
    bool HandlingCurrentOpen() const;
    // Runs `change` on what is known of the gateway, under its lock, unless
    // the calling thread handles frames of an earlier open.
    template <typename F>
    void UpdateGatewayInfo(F change) {
        std::lock_guard<std::mutex> guard(m_infoLock);
        if (HandlingCurrentOpen()) change();
    }
    bool HardwareInfoUnread() const;

    // ---- reconnection (Reconnect.cpp) ----
    // How the supervisor opens the port again.
    struct ReopenRecipe {
        bool serial = false;
        int port = 0;  // serial: the n of COMn; UDP: the local port
        int baudRate = 0;
        std::string path;      // serial: the device path, by-id when it has one
        std::string iniPath;   // serial: the transport's configuration file
        uint32_t address = 0;  // UDP: the local address
    };
    struct WatchRun;  // what the supervisor thread shares with the engine
    // Starts the supervisor for the current open (with m_openLock held or
    // from SetAutoReconnect); nothing when one runs or nothing can be reopened.
    void StartWatch();
    // Ends the supervisor (bounded wait; let go when it is the caller).
    void StopWatch();
    std::shared_ptr<WatchRun> CurrentWatch() const;
    void WatchLoop(const std::shared_ptr<WatchRun>& run);
    // Closes the lost transport and opens a new one on the same port; true
    // when the new one is open and installed.
    bool Reopen(const std::shared_ptr<WatchRun>& run);
    // The activation, to the gateway's last known address over UDP.
    void SendReconnectActivation();
    // The last set-session frame's body again, the answer memory untouched.
    void ResendLastSession();
    // Receive path: a frame from the gateway (time and sender for the supervisor).
    void NoteHeard(uint32_t address, int port);
    void NoteRegistered();
    // Serial read error: true when the supervisor takes it over.
    bool HandOverSerialLoss();

    // ---- receive path (ReceivePath.cpp), in the order a frame takes ----
    static void macRevDataCallback(void* user, int event, uint32_t address, int port, uintptr_t param, long length);
    // True inside macRevDataCallback of this engine (the transport's thread).
    bool OnTransportThread() const;
    void OnReceivedBlock(uint64_t generation, uint32_t address, int port, const unsigned char* bytes, int length,
                         int pendingBefore);
    // A frame found by the parser: its sender and header for the gate, and
    // its work item (null when none could be had: acknowledged, then dropped).
    struct ParsedFrame {
        uint32_t address;
        int port;
        BPMessageHeader_ header;
        unsigned char* item;
    };
    // Runs the parser; the frames it finds are collected in `frames`.
    void cmsg_revdata_paser_thread(uint64_t generation, uint32_t address, int port, const unsigned char* bytes,
                                   int length, std::vector<ParsedFrame>& frames);
    void Ack_gate_OnBPMessage(uint32_t addr, int port, const BPMessageHeader_* header, void* body);
    void ReplyHeartbeat(uint32_t addr, int port, const BPMessageHeader_* header);
    void RunWorkItem(uint64_t generation, unsigned char* item, int queuedBefore);
    // True on the work thread while further frames wait behind the current one.
    bool MoreFramesWaiting() const;
    void OnBPMessage_work_thread(uint32_t addr, int port, const BPMessageHeader_* header, void* body);
    void Dispatch(const HandlerEntry& entry, uint32_t addr, int port, const BPMessageHeader_* header, void* body);
    void ON_ACK(uint32_t addr, int port, const BPMessageHeader_* header, void* body);
    void ON_REGISTER(uint32_t addr, int port, const BPMessageHeader_* header, void* body);
    void ON_HEARTBEAR(uint32_t addr, int port, const BPMessageHeader_* header, void* body);

    // ---- owner callbacks (ReceivePath.cpp) ----
    // Calls callback `id` as `Fn` with the owner's context and `args`; false
    // when none is registered. The call is counted, so that a removal waits
    // for it, and no engine lock is held during it.
    template <typename Fn, typename... Args>
    bool CallOwner(uint32_t id, Args... args) {
        CON_NETGATE_MESSAGE cb;
        if (!EnterCallback(id, cb)) return false;
        reinterpret_cast<Fn>(cb.function)(cb.context, args...);
        LeaveCallback(id);
        return true;
    }
    // Callback `id` held for a run of calls (a data frame's records are
    // delivered under one hold): a removal waits until it is released. False
    // when none is registered.
    class OwnerCallback {
    public:
        OwnerCallback(DelvoInteraction& engine, uint32_t id)
            : m_engine(engine), m_id(id), m_held(engine.EnterCallback(id, m_cb)) {}
        ~OwnerCallback() {
            if (m_held) m_engine.LeaveCallback(m_id);
        }
        OwnerCallback(const OwnerCallback&) = delete;
        OwnerCallback& operator=(const OwnerCallback&) = delete;
        explicit operator bool() const { return m_held; }
        template <typename Fn, typename... Args>
        void Call(Args... args) const {
            reinterpret_cast<Fn>(m_cb.function)(m_cb.context, args...);
        }

    private:
        DelvoInteraction& m_engine;
        uint32_t m_id;
        CON_NETGATE_MESSAGE m_cb;
        bool m_held;
    };
    bool HasCallback(uint32_t id) const;
    bool EnterCallback(uint32_t id, CON_NETGATE_MESSAGE& out);
    void LeaveCallback(uint32_t id);
    bool GetNetGateMessageCallback(uint32_t id, CON_NETGATE_MESSAGE& out) const;
    void ClearNetGateMessageCallback();
    void NotifyErrorMessage(BromError::ERRORcode code, const char* text);

    // ---- send path (SendPath.cpp) ----
    // Builds a frame (command, SeqNo, device or broadcast, body) in `frame`;
    // its size, or 0 when it does not fit `capacity`.
    static int BuildFrame(unsigned char* frame, int capacity, uint8_t cmd, unsigned short seqNo,
                          const TeshDevID_* device, const void* body, int bodyLength);
    // Checks the body against `capacity`, takes a SeqNo, builds the frame and
    // dumps it under `title`. The frame size, or 0 (nothing taken then).
    int PrepareRequest(unsigned char* frame, int capacity, uint8_t cmd, const TeshDevID_* device, const void* body,
                       int bodyLength, const char* title, unsigned short& seqNo);
    // One send through `link`: true when it took the whole frame.
    static bool SendFrame(IPortLink& link, const unsigned char* frame, int size, uint32_t address, int port);
    int sndBuf_(const unsigned char* bytes, int length);
    unsigned short sndAskBPR_NoExtendData(uint32_t addr, int port, const TeshDevID_* device, unsigned short askSeqNo,
                                          unsigned char resCmd, unsigned char statusCode);
    // A gateway request sent once, with its log line for either outcome (null: none).
    unsigned short SendOnce(uint8_t cmd, const TeshDevID_* gateway, const void* body, int bodyLength, const char* title,
                            const char* successText, const char* failureText);

    // ---- gateway replies (GatewayCmd.cpp) ----
    void ON_SET_HARDWARE_INFO(uint32_t addr, int port, const BPMessageHeader_* header, void* body);
    void ON_SET_HARDWARE_INFOEx(uint32_t addr, int port, const BPMessageHeader_* header, void* body);
    void ON_SET_CTRL_INFO(uint32_t addr, int port, const BPMessageHeader_* header, void* body);
    void ON_SET_IP_INFO(uint32_t addr, int port, const BPMessageHeader_* header, void* body);
    void ON_GET_IP_INFO(uint32_t addr, int port, const BPMessageHeader_* header, void* body);
    void ON_GET_HARDWARE_INFO(uint32_t addr, int port, const BPMessageHeader_* header, void* body);

    // ---- answer sessions (Session.cpp) ----
    // Every kind of the kinds table gets the identifier 0 (kinds added by
    // unknown requests stay, with 0).
    void ResetSessionModeSessionIds();
    // The identifier held for `mode`, an entry with 0 made when missing.
    uint16_t SessionIdFor(int mode);
    void SetSessionIdFor(int mode, uint16_t id);
    void ON_SET_SESSION(uint32_t addr, int port, const BPMessageHeader_* header, void* body);

    // ---- result records (TLVData.cpp) ----
    // The open's reset of the session state and the opening (and emptying) of
    // the local result store.
    void OpenSessionAndResults();
    void CloseResults();
    void ClearAnswerMemory();
    void ON_DATA(uint32_t addr, int port, const BPMessageHeader_* header, void* body);
    // The duplicate check of one converted record: 1 deliver, 0 repeat.
    int ON_DATA_Rev_Check_OnTLVData(unsigned short sessionId, const TLVHEAD_* head, const void* value);
    // What follows the check of an exam choice answer: its log line (when
    // `checked`) and its filing (with the tlvdb switch on), repeats included.
    // Runs without the answer memory's lock.
    void AfterAnswerCheck(unsigned short sessionId, const TLVHEAD_* head, const void* value, bool checked, int verdict);

    // ---- keypad replies (KeypadCmd.cpp) ----
    void ON_SET_DEV_HARDWARE_INFO(uint32_t addr, int port, const BPMessageHeader_* header, void* body);
    void ON_SET_DEV_POW_OFF(uint32_t addr, int port, const BPMessageHeader_* header, void* body);
    void ON_SET_DEV_LED_STATUS(uint32_t addr, int port, const BPMessageHeader_* header, void* body);
    void ON_CMD_SET_DEV_DISPLAY(uint32_t addr, int port, const BPMessageHeader_* header, void* body);
    void ON_GET_DEV_HARDWARE_INFO(uint32_t addr, int port, const BPMessageHeader_* header, void* body);
    void ON_GET_DEV_STATUS_INFO(uint32_t addr, int port, const BPMessageHeader_* header, void* body);
    void ON_GET_DEV_RESULT(uint32_t addr, int port, const BPMessageHeader_* header, void* body);
    void ON_LINK_TEST(uint32_t addr, int port, const BPMessageHeader_* header, void* body);
    unsigned short SendToKeypad(uint8_t cmd, const TeshDevID_* gateway, const TeshDevID_* keypad, void* body,
                                int bodyLength, const char* title, const char* successFormat,
                                const char* failureFormat);

    std::atomic<IOutDebugInfo*> m_debug{nullptr};

    // Serialises Open and Close.
    std::mutex m_openLock;
    // The transport. Senders take a reference under the lock, so Close never
    // destroys a transport that a send still uses.
    mutable std::mutex m_linkLock;
    std::shared_ptr<IPortLink> m_link;
    // Closed transports whose receive thread was let go (stuck in a call into
    // this engine); the destructor waits for those threads.
    std::vector<std::shared_ptr<IPortLink>> m_letGoLinks;
    // Counts opens and closes; see HandlingCurrentOpen. Changed under
    // m_infoLock together with the gateway information.
    std::atomic<uint64_t> m_generation{0};

    DelvoInteractionPaserThread m_revQueue;
    DelvoInteractionWorkThread m_workQueue;
    // Guards the parser's state and m_parsedFrames. Held only while bytes are
    // parsed and frames copied: never during a send or a callback.
    mutable std::mutex m_paserLock;
    std::vector<ParsedFrame>* m_parsedFrames = nullptr;

    std::mutex m_seqLock;
    uint16_t m_seqNo = 1;

    std::atomic<uint8_t> m_heartIntervalSec{5};
    // Send-to address (high 32 bits, network order) and port (low 32 bits).
    std::atomic<uint64_t> m_sndTo{0};

    mutable std::mutex m_infoLock;
    RegisterBody_ m_registerInfo{};
    TeshDevID_ m_devId{};
    HardwareInfoExtendData_ m_hardwareInfo{};

    std::atomic<int> m_revcheck{1};
    std::atomic<int> m_tlvdb{0};
    std::atomic<int> m_printPaserBufSize{0};
    std::atomic<int> m_printrevpoolsize{0};
    std::string m_iniPath;

    // Guards the registry, the calls in progress and m_iniPath.
    mutable std::mutex m_callbackLock;
    std::condition_variable m_callbackDone;
    std::map<uint32_t, CON_NETGATE_MESSAGE> m_callbacks;
    struct CallInProgress {
        uint32_t id;
        std::thread::id thread;
    };
    std::vector<CallInProgress> m_callsInProgress;
    // Registrations waiting for calls in progress to end; a call that ends
    // wakes them only when there are any.
    int m_changesWaiting = 0;

    // ---- answer sessions ----
    // Read by the work thread when it files an exam choice answer.
    std::atomic<int> m_sessionMode{0};
    mutable std::mutex m_sessionIdLock;  // guards m_sessionIds only
    std::map<int, uint16_t> m_sessionIds;

    // ---- result records ----
    // The answer memory of the duplicate check: the last answer accepted per
    // keypad (and question). Its lock is never held while the store is used
    // or a callback runs.
    mutable std::mutex m_answerLock;
    struct AnswerMemoryDelete {
        void operator()(AnswerMemory* memory) const;
    };
    static AnswerMemory* NewAnswerMemory();
    std::unique_ptr<AnswerMemory, AnswerMemoryDelete> m_answers{NewAnswerMemory()};
    // Records of data frames that carry another session's identifier than
    // the last one sent (late resends of an earlier session) are checked
    // against this memory instead, so that they can never hide an equal answer
    // of the running session. Emptied with m_answers.
    std::unique_ptr<AnswerMemory, AnswerMemoryDelete> m_otherSessionAnswers{NewAnswerMemory()};
    // The low 8 bits of the identifier of the last set-session request sent
    // since the open (what data frames of that session carry), -1 before any.
    std::atomic<int> m_wireSessionId{-1};
    // The local result store; it has a lock of its own.
    TLVDb m_tlvStore;

    // ---- reconnection ----
    std::atomic<int> m_autoReconnect{0};
    std::atomic<bool> m_autoReconnectSet{false};  // set by a call: wins over Open.ini
    std::atomic<int64_t> m_backoffFirstMs{250};
    std::atomic<int64_t> m_backoffLongestMs{8000};
    // From a successful open to Close (a lost transport leaves m_link empty).
    std::atomic<bool> m_ownerOpen{false};
    // From the report of a loss until the gateway is back.
    std::atomic<bool> m_reconnecting{false};
    // When a frame was last heard (steady clock, ns; 0: not since the open
    // or the reopen) and from whom (address high 32 bits, port low 32 bits).
    std::atomic<int64_t> m_lastHeardNs{0};
    std::atomic<uint64_t> m_lastPeer{0};
    // Guards m_recipe, m_watch and m_byIdFolder.
    mutable std::mutex m_watchLock;
    std::optional<ReopenRecipe> m_recipe;
    std::shared_ptr<WatchRun> m_watch;
    std::string m_byIdFolder;
    LetGoThread m_watchThread;
    // The body of the last set-session frame since the open (empty: none).
    std::mutex m_lastSessionLock;
    std::vector<unsigned char> m_lastSessionBody;
    bool m_haveLastSession = false;
};
