#pragma once

// A simulated gateway that stands in for the hardware in tests, benchmarks and
// demos. It speaks the gateway's side of the frame protocol over UDP (a socket
// bound on 127.0.0.1 by default) or over a pseudo-terminal (the engine opens
// the slave path), using its own frame code (Wire.h) and nothing of the
// engine's.
//
// What it does
// - Registers (command 0x10, RegisterBody) at Start, after an activation
//   (0x24 body 1) and after a restart (0x24 body 0), and repeats the
//   registration every Config::registerRepeat, each time as a new frame with
//   a fresh SeqNo, until a reply with ResCmd 0x10, StatusCode 0 and the SeqNo
//   of one of the registrations of this round arrives.
// - Once registered it sends a heartbeat (0x11, empty body) every interval:
//   Config::heartbeatSeconds at first, then the one-byte interval of each
//   heartbeat reply (ResCmd 0x11), whatever its SeqNo. A reply of 0 seconds
//   is counted but keeps the interval (0 would mean heartbeats without pause).
//   A changed interval counts from the last heartbeat sent. The first
//   heartbeat goes one interval after the registration was acknowledged.
// - Answers, with a reply frame (0xFF, ResCmd = the request's code), the
//   gateway commands:
//     0x31 read hardware information: status 0, HardwareInfo (27 bytes).
//     0x20 set hardware information, long form (33 bytes: identifier and
//          HardwareInfo) or short form (30 bytes: identifier, device name,
//          feature code): status 0 and the 33 bytes it now holds. Any other
//          length, a channel over 31 or an identifier of type 0xFF is refused
//          with status 4 and the 33 bytes it still holds (so the engine, which
//          only takes 35-byte reply bodies, delivers the refusal).
//     0x23 set network settings: status 0, no extend data; a body that does
//          not decode (DecodeNetSettings) gets status 4 and changes nothing.
//     0x30 read network settings: status 0 and the settings as stored.
//     0x22 firmware update: body 1 starts, 0 stops (each idempotent), status
//          0; anything else status 4.
//     0x24 restart: body 1 (activation) and 0 (restart) get status 0 first,
//          then the gateway registers again; any other body status 4 and
//          nothing else. A restart also forgets what the engine taught it
//          (heartbeat interval back to Config::heartbeatSeconds, firmware
//          update stopped, unfinished input dropped) and is quiet for
//          Config::restartQuiet before it registers; its settings stay.
//   Reply frames carry the request's SeqNo and the simulator's own identifier
//   in the device field (the new one after a 0x20 that changed it).
//     0x01 set session: status 0 for a body of session id, mode and the
//          kind's parameter record; status 5 for an empty body (what the
//          engine sends for a kind it does not know) or an unknown mode;
//          status 4 for any other length. An accepted session replaces the
//          last one (KeypadClass::StartSession) and the keypads answer in it.
// - Requests whose device field is neither the broadcast identifier nor the
//   simulator's own identifier are not for it: logged, not answered. Other
//   command codes (0x00, the withdrawn 0x21, unknown codes) are not answered
//   either, unless the request hook handles them.
//
// Keypads (Config::keypads; none by default)
// - Config::keypads.count keypads with consecutive serials from
//   Config::keypads.first. In a session each keypad answers within
//   answerWindow of the set-session's arrival: votes (key 1 to the highest
//   grade, 1-2 for true/false), races (0x23, the time in ms), multiple
//   selection masks of 1 to the chosen count of options, scores within the
//   limits and allowed digits, and per question for the exam kinds (election:
//   `choose` of the questions with keys 1..electionKeys; choice and scoring:
//   every question, at most kMaxSeededQuestions). Idle, pairing, auto-test and
//   both homework kinds produce nothing. changePercent of the answers are sent
//   again later with another value. Choices follow from Config::keypads.seed;
//   SetAnswerFunction scripts any keypad's answers instead.
// - Answer records wait at most collectDelay and go out together, up to
//   recordsPerFrame (and the body limit) per data frame (0x00) with the
//   session id and a fresh SeqNo. A frame not acknowledged (0xFF, ResCmd 0x00,
//   its SeqNo) within resendAfter is sent again unchanged, `tries` sends in
//   all, then given up; Observed counts frames sent, resent, acknowledged,
//   given up and waiting, and records sent and acknowledged. A restart drops
//   the session, the records not yet sent and the frames waiting (counted as
//   given up).
// - Keypad commands (0x40-0x60, header device broadcast or the gateway's own)
//   are answered at once by the keypad the body names, each with the gateway's
//   identifier and the request's SeqNo: 0x40 (35 bytes of keypad information;
//   a keypad holding the body's identifier takes names and power-off time, else
//   the keypad in turn for numbering (SetNumberingKeypad) takes the identifier
//   too and passes the turn to the next), 0x41 (then the keypad is off and
//   answers nothing until PowerOnKeypads), 0x42 (the keypad identifier), 0x43
//   (in a frame of command 0x43, not 0xFF), 0x50 (35 bytes), 0x51 (the status
//   record's 11 bytes), 0x52 (kind 0 and the stored record of the question,
//   or kind 1, identifier and question), 0x60 (identifier, the two counters
//   echoed, both signal strengths). A body the command cannot take gets status
//   4 (0x52: ResCmd and status only). The broadcast keypad identifier
//   addresses every keypad that is on, and each replies in keypad order; an
//   unknown or powered-off keypad does not reply, nor does a body too short to
//   name one. Copies of a request acted on (same command, SeqNo and body within
//   repeatWindow: the engine sends a keypad request up to five times) are
//   counted in keypadRepeats and not acted on or answered again.
// - Every reply frame (0xFF) it receives is counted by SeqNo and by ResCmd.
// - SeqNos of the frames it starts: Config::firstSeqNo, then one more per
//   frame, 0xFFFF followed by 1 (0 is never used).
// - UDP: frames go to Config::engineAddress:enginePort, or with
//   Config::followSender to the source of the last frame received (nothing is
//   sent before one arrives; such frames are logged as kNoPeer). Received
//   datagrams form one byte stream, like a serial line.
// - PTY: the simulator holds the master and keeps the slave open itself, so
//   the engine may open, close and reopen the slave path without hanging the
//   line up. The line is raw (no echo, no mapping). A write waits at most
//   1,000 ms for room in the tty (an engine that does not read); what did not
//   fit is lost and counted in Observed::writeErrors.
//
// Faults (for the frames the simulator builds, SendFrame included; SendRaw
// bytes go out as they are). For each frame, in this order: silence drops it;
// DropNext drops it; CorruptCrcNext flips the CRC's low byte; CutNext sends
// its first half only (size / 2 bytes); DuplicateNext sends it twice; the
// garbage bytes go in front of it; SetSplit cuts what goes out into chunks of
// N bytes, each its own datagram or write (Config::chunkGap apart).
// Silence is a dead gateway: nothing goes out, timers stop, received frames
// are logged and counted but not acted on. Resume carries on where it was
// (overdue registration, heartbeat, answers and resends at once).
// Keypad side: OverlongRecordNext gives the last record of the next data
// frames a length of 255 (running past the body), OvercountNext counts one
// record more than the frames hold; both are part of the frame and so of its
// resends. RefuseKeypadNext has the gateway refuse the next keypad requests
// with one short reply (ResCmd and a non-zero status), as a reply frame or in
// the request's own code.
//
// Threads: one worker thread (started by Start, joined by Stop) reads,
// answers and runs the timers. Start and Stop belong to one thread; every
// other public function may be called from any thread. The frame hook runs on
// the thread that logged the frame (the worker, or SendFrame's caller) under
// the hook lock only, the request hook on the worker without any lock; both
// may call SendFrame, SendRaw and the accessors, not WaitFor or Stop. The
// keypads have no thread of their own: their answers, data frames and resends
// are timers of the worker, and the answer function runs on it under the
// simulator's lock.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "gatewaysim/Keypads.h"
#include "gatewaysim/Wire.h"

namespace gatewaysim {

enum class Transport { kUdp, kPty };

struct Config {
    Transport transport = Transport::kUdp;

    // UDP: the local address (dotted IPv4) and port to bind (0 = any free
    // port; BoundPort() tells which), and where frames go.
    std::string bindAddress = "127.0.0.1";
    uint16_t bindPort = 0;
    std::string engineAddress = "127.0.0.1";
    uint16_t enginePort = 0;
    bool followSender = false;

    DeviceId id{0x58, 20, 11, 28, 1};
    std::string featureCode = "GATEWAYSIM";  // 12 bytes at most on the wire
    std::array<uint8_t, 4> firmware{1, 0, 0, 0};
    std::string name = "gatewaysim";  // device name and registration name, 12 bytes at most
    uint8_t channel = 1;
    uint8_t powerOffDelay = 0;
    uint8_t flags = 0x01;
    NetSettings network = DefaultNetwork();

    bool registerAtStart = true;
    std::chrono::milliseconds registerRepeat{1000};
    uint8_t heartbeatSeconds = 5;  // until a heartbeat reply says otherwise
    // Length of one second of the heartbeat interval: tests shorten it so that
    // an interval of 5 passes in 5 x secondLength.
    std::chrono::milliseconds secondLength{1000};
    std::chrono::milliseconds restartQuiet{200};
    std::chrono::milliseconds chunkGap{0};
    uint16_t firstSeqNo = 1;
    // Requests answered with a frame of their own code instead of 0xFF (as
    // some gateways answer 0x23 and 0x30).
    std::vector<uint8_t> ownCodeReplies;
    // Non-zero: the configuration requests (0x20 to 0x23, 0x30, 0x31) are
    // refused with this StatusCode in a short reply (ResCmd and StatusCode
    // only) and change nothing. Restart and activation are still answered.
    uint8_t refuseStatus = 0;
    // Frames kept in the log; the oldest go first.
    size_t logLimit = 100000;
    // The keypads behind the gateway (none by default).
    KeypadConfig keypads;

    static NetSettings DefaultNetwork();
};

// What the simulator holds now.
struct Settings {
    DeviceId id;
    HardwareInfo hardware{};  // device name, feature code, channel, power-off delay, flags
    std::array<uint8_t, 4> firmware{};
    NetSettings network;
    bool firmwareUpdating = false;

    RegisterBody Registration() const;  // feature code, firmware, device name
};

// One frame in the log.
struct FrameRecord {
    enum class Direction { kReceived, kSent };
    // Received: kNone (good frame), kBadCrc, kBodyTooLong (14 header bytes).
    // Sent: kNone, or the fault that shaped it.
    enum class Note { kNone, kBadCrc, kBodyTooLong, kDropped, kSilenced, kCorrupted, kCut, kDuplicated, kNoPeer, kRaw };
    FrameRecord() = default;
    explicit FrameRecord(Direction d) : direction(d) {}

    Direction direction = Direction::kReceived;
    Note note = Note::kNone;
    // The frame as built or received. For a sent frame that a fault changed,
    // `wire` holds what went out (empty when nothing did).
    Bytes bytes;
    Bytes wire;
    uint8_t command = 0;
    uint16_t seqNo = 0;
    uint64_t index = 0;  // 1, 2, ... over both directions
};
const char* NoteName(FrameRecord::Note note);

// Everything the tests look at, read under the simulator's lock.
struct Observed {
    Settings settings;
    bool registered = false;
    uint64_t registrationsSent = 0;
    uint64_t registrationRounds = 0;  // Start, activations, restarts
    uint64_t heartbeatsSent = 0;
    uint8_t heartbeatSeconds = 0;                  // interval in use
    std::optional<uint8_t> lastHeartbeatInterval;  // from the last heartbeat reply
    uint64_t activations = 0;
    uint64_t restarts = 0;
    bool silent = false;

    std::map<uint16_t, uint32_t> acksBySeqNo;  // every reply frame received
    std::array<uint32_t, 256> acksByResCmd{};
    uint64_t framesReceived = 0;  // good frames
    uint64_t badCrcReceived = 0;
    uint64_t oversizedReceived = 0;
    uint64_t skippedBytes = 0;
    uint64_t framesSent = 0;       // frames built, whatever the faults did to them
    uint64_t ignoredRequests = 0;  // not for us, or no answer known
    uint64_t writeErrors = 0;
    std::vector<FrameRecord> log;

    // Keypads and answer sessions.
    std::vector<Keypad> keypads;
    std::optional<SessionRequest> session;  // the last one accepted
    uint64_t sessionsSet = 0;               // accepted set-session requests
    uint64_t sessionsRefused = 0;
    uint64_t answersPlanned = 0;    // answers the keypads are to give in the current session
    uint64_t dataFramesSent = 0;    // data frames built (first sends)
    uint64_t dataFramesResent = 0;  // sends after the first
    uint64_t dataFramesAcked = 0;
    uint64_t dataFramesGivenUp = 0;
    uint64_t dataFramesWaiting = 0;  // sent, neither acknowledged nor given up
    uint64_t recordsSent = 0;        // records in the data frames built
    uint64_t recordsAcked = 0;
    uint64_t keypadRequests = 0;  // keypad commands acted on (answered or refused)
    uint64_t keypadRepeats = 0;   // copies of a request already acted on
    uint64_t keypadReplies = 0;   // reply frames sent for keypads
    uint64_t keypadRefusals = 0;

    uint32_t AckCount(uint16_t seqNo) const {
        const auto it = acksBySeqNo.find(seqNo);
        return it == acksBySeqNo.end() ? 0 : it->second;
    }
    // Good frames received / sent with this command, and the last of them.
    size_t CountReceived(uint8_t command) const;
    size_t CountSent(uint8_t command) const;
    std::optional<Frame> LastReceived(uint8_t command) const;
};

class Simulator {
public:
    explicit Simulator(Config config);
    ~Simulator();  // Stop
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Opens the socket or the pseudo-terminal and starts the worker. One Start
    // per object. False with Error() set when it cannot.
    bool Start();
    // Stops and joins the worker, closes every descriptor. Idempotent.
    void Stop();
    const std::string& Error() const { return m_error; }

    uint16_t BoundPort() const { return m_boundPort; }            // UDP
    const std::string& SlavePath() const { return m_slavePath; }  // PTY

    // Builds a frame with the simulator's identifier and a fresh SeqNo and
    // sends it through the faults; returns the SeqNo (0 when not running; a
    // silent simulator takes a SeqNo and logs the frame as silenced).
    uint16_t SendFrame(uint8_t command, std::span<const uint8_t> body);
    // The same with every header field given.
    void SendFrameAs(uint8_t command, const DeviceId& device, uint16_t seqNo, std::span<const uint8_t> body);
    // Bytes exactly as given, one datagram or write, no faults but silence.
    void SendRaw(std::span<const uint8_t> bytes);
    // Starts a registration round now, as an activation does.
    void Reregister();

    // Faults.
    void SetSplit(size_t chunkBytes);  // 0: whole frames
    void SetGarbage(Bytes garbage);    // empty: none
    static Bytes DefaultGarbage();     // holds a lone sync byte but no sync pair
    void CorruptCrcNext(unsigned frames);
    void DuplicateNext(unsigned frames);
    void DropNext(unsigned frames);
    void CutNext(unsigned frames = 1);
    void SetSilent(bool silent);
    // The last record of each of the next K data frames claims 255 value
    // bytes, running past the frame body.
    void OverlongRecordNext(unsigned frames);
    // The count byte of the next K data frames says one record more than
    // they hold.
    void OvercountNext(unsigned frames);
    // The next K keypad requests are refused by the gateway: one reply of
    // only ResCmd and `statusCode` (not 0), in a reply frame or, with
    // `ownCode`, in a frame of the request's own code.
    void RefuseKeypadNext(unsigned requests, uint8_t statusCode = status::kDeviceBusy, bool ownCode = false);

    // Keypads.
    // Scripted answers for the next sessions (empty: every keypad chooses
    // from the seed). Called on the worker under the simulator's lock: it must
    // not call back into the simulator.
    void SetAnswerFunction(AnswerFunction answers);
    void PowerOnKeypads();
    // The keypad (index) that takes the next new identifier of a 0x40.
    void SetNumberingKeypad(std::optional<size_t> index);

    // Accessors (copies, taken under the lock).
    Observed Snapshot() const;
    Settings CurrentSettings() const;
    bool Registered() const;
    uint32_t AckCount(uint16_t seqNo) const;
    uint32_t AckCountForResCmd(uint8_t resCmd) const;
    std::optional<uint8_t> LastHeartbeatInterval() const;
    std::vector<FrameRecord> Log() const;

    // Waits until `done` holds for the observed state (evaluated under the
    // lock, so it must not call back into the simulator) or `limit` passes.
    bool WaitFor(const std::function<bool(const Observed&)>& done, std::chrono::milliseconds limit);

    // Called for every frame logged (received or sent), in order per thread.
    using FrameHook = std::function<void(const FrameRecord&)>;
    void SetFrameHook(FrameHook hook);
    // Called for every good frame received before the built-in answers; true
    // means handled (the built-in answer is skipped). Not called for reply
    // frames (0xFF) or while silent.
    using RequestHook = std::function<bool(const Frame&)>;
    void SetRequestHook(RequestHook hook);

private:
    struct Plan;

    void Run();
    void OnBytes(const uint8_t* data, size_t size);
    void OnFrame(const Frame& frame);
    void HandleAck(const Frame& frame);
    bool HandleRequest(const Frame& frame);
    void HandleSetSession(const Frame& frame);
    bool HandleKeypadRequest(const Frame& frame);
    // Answers due, data frames to build and to send again; frames to send
    // go to `out` as (frame, SeqNo).
    void RunKeypadTimersLocked(std::chrono::steady_clock::time_point now, std::vector<std::pair<Bytes, uint16_t>>& out,
                               std::chrono::steady_clock::time_point& deadline);
    void ForgetSessionLocked();
    void Reply(const Frame& request, uint8_t statusCode, std::span<const uint8_t> extend);
    void SendBuilt(Bytes frame, uint8_t command, uint16_t seqNo);
    void WriteOut(std::span<const uint8_t> bytes);
    bool WriteChunk(const uint8_t* data, size_t size);
    void AddRecordLocked(FrameRecord record);  // queues the hook call too
    void FlushHooks();                         // without m_mu
    void StartRoundLocked(std::chrono::steady_clock::time_point when);
    uint16_t NextSeqNoLocked();
    Bytes HardwareReplyLocked() const;
    void Wake();
    void Changed() { m_cv.notify_all(); }

    const Config m_config;
    std::string m_error;
    uint16_t m_boundPort = 0;
    std::string m_slavePath;
    int m_fd = -1;       // socket or pty master
    int m_slaveFd = -1;  // pty slave, held open
    int m_wakeFd = -1;   // eventfd: stop or a change of timers
    std::thread m_worker;
    bool m_started = false;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_running{false};

    // Serialises whole outgoing frames (taken before m_mu, never after).
    std::mutex m_sendMu;
    mutable std::mutex m_mu;
    std::condition_variable m_cv;
    Observed m_obs;
    uint16_t m_seq = 1;
    // Registration round: SeqNos sent in it, next repeat.
    std::vector<uint16_t> m_roundSeqs;
    bool m_registering = false;
    std::chrono::steady_clock::time_point m_nextRegister{};
    std::chrono::steady_clock::time_point m_nextHeartbeat{};
    std::chrono::steady_clock::time_point m_lastHeartbeat{};
    std::chrono::steady_clock::time_point m_quietUntil{};
    // UDP peer: the engine's address, or the last sender (network order).
    bool m_havePeer = false;
    uint32_t m_peerAddress = 0;
    uint16_t m_peerPort = 0;
    // Faults.
    size_t m_split = 0;
    Bytes m_garbage;
    unsigned m_corrupt = 0;
    unsigned m_duplicate = 0;
    unsigned m_drop = 0;
    unsigned m_cut = 0;
    StreamDecoder m_decoder;  // worker only

    // Keypads, with m_mu.
    KeypadClass m_keypads;
    AnswerFunction m_answers;
    struct Waiting {  // a collected record not yet in a frame
        uint8_t sessionId;
        Bytes record;
        std::chrono::steady_clock::time_point since;
    };
    std::deque<Waiting> m_collected;
    struct Outstanding {  // a data frame waiting for its acknowledgement
        Bytes frame;
        unsigned sends = 0;
        size_t records = 0;
        std::chrono::steady_clock::time_point next;
    };
    std::map<uint16_t, Outstanding> m_outstanding;  // by SeqNo
    struct Recent {                                 // a keypad request acted on, to know the engine's repeats
        uint8_t command;
        uint16_t seqNo;
        Bytes body;
        std::chrono::steady_clock::time_point at;
    };
    std::vector<Recent> m_recent;
    unsigned m_overlong = 0;
    unsigned m_overcount = 0;
    unsigned m_refuse = 0;
    uint8_t m_refuseStatus = status::kDeviceBusy;
    bool m_refuseOwnCode = false;
    uint64_t m_index = 0;

    // Hook pointers and their calls; recursive because a hook may send.
    std::recursive_mutex m_hookMu;
    FrameHook m_frameHook;
    RequestHook m_requestHook;
    std::vector<FrameRecord> m_hookQueue;  // with m_mu
};

}  // namespace gatewaysim
