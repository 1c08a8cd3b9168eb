/*
 * Simulates a gateway device on a UDP socket or a pseudo-terminal. Start launches a worker thread
 * that sends registration, heartbeat and keypad data frames on timers, polls the line, decodes
 * incoming bytes and handles acks and requests. Observed state lives in m_obs under m_mu, and
 * WaitFor watches it through m_cv. m_sendMu serialises writes and is taken before m_mu; frame
 * hooks run from a queue, outside m_mu but under m_hookMu. Public calls can inject faults into the
 * next outgoing frames or refuse keypad requests, and Stop, also run by the destructor, joins the
 * worker before closing descriptors.
 */
#include "gatewaysim/Simulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace gatewaysim {

namespace {

using Clock = std::chrono::steady_clock;

// Bounds each wait in WriteChunk: the whole chunk on the pseudo-terminal, each EAGAIN retry on
// UDP.
constexpr std::chrono::milliseconds kWriteLimit{1000};  // a tty without a reader
// Size of the one receive buffer Run reuses for every read; it is larger than any IPv4 UDP
// datagram, so a datagram always fits whole.
constexpr size_t kReadBuffer = 65536;

// Closes the descriptor and marks it -1, so a second call, for example from Stop after a failed
// Start, does nothing.
void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Appends the current errno text to the call's name; it must run right after the failing call,
// before anything else can change errno.
std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

NetSettings Config::DefaultNetwork() {
    // Addresses from the documentation range 192.0.2.0/24: stored and
    // reported, never used to send anything.
    NetSettings n;
    // The literals are valid dotted quads, so the optionals from ParseIPv4 are dereferenced
    // without a check.
    n.ip = *ParseIPv4("192.0.2.200");
    n.mask = *ParseIPv4("255.255.255.0");
    n.router = *ParseIPv4("192.0.2.1");
    n.dns1 = *ParseIPv4("192.0.2.1");
    n.dns2 = 0;
    n.dhcp = 0;
    n.serverPort = 8000;
    n.serverAddress = *ParseIPv4("192.0.2.10");
    return n;
}

// Each memcpy copies the register field's full width from the settings, padding included, and adds
// no terminator.
RegisterBody Settings::Registration() const {
    RegisterBody r;
    std::memcpy(r.featureCode, hardware.featureCode, sizeof r.featureCode);
    std::memcpy(r.firmware, firmware.data(), sizeof r.firmware);
    std::memcpy(r.name, hardware.deviceName, sizeof r.name);
    return r;
}

// kNone maps to an empty string, and the final return covers values outside the listed
// enumerators.
const char* NoteName(FrameRecord::Note note) {
    switch (note) {
        case FrameRecord::Note::kNone: return "";
        case FrameRecord::Note::kBadCrc: return "bad CRC";
        case FrameRecord::Note::kBodyTooLong: return "body too long";
        case FrameRecord::Note::kDropped: return "dropped";
        case FrameRecord::Note::kSilenced: return "silenced";
        case FrameRecord::Note::kCorrupted: return "CRC corrupted";
        case FrameRecord::Note::kCut: return "cut off";
        case FrameRecord::Note::kDuplicated: return "duplicated";
        case FrameRecord::Note::kNoPeer: return "no peer yet";
        case FrameRecord::Note::kRaw: return "raw";
    }
    return "";
}

// Counts only received frames that decoded cleanly; frames rejected for a bad CRC or an oversized
// body carry a note and are left out.
size_t Observed::CountReceived(uint8_t command) const {
    return static_cast<size_t>(std::count_if(log.begin(), log.end(), [&](const FrameRecord& r) {
        return r.direction == FrameRecord::Direction::kReceived && r.note == FrameRecord::Note::kNone &&
               r.command == command;
    }));
}

// Counts sent records for the command whatever their note except kRaw, so dropped, silenced,
// corrupted and unpeered sends still count.
size_t Observed::CountSent(uint8_t command) const {
    return static_cast<size_t>(std::count_if(log.begin(), log.end(), [&](const FrameRecord& r) {
        return r.direction == FrameRecord::Direction::kSent && r.note != FrameRecord::Note::kRaw &&
               r.command == command;
    }));
}

// Searches newest first and re-decodes the stored bytes with a fresh StreamDecoder; a record is
// returned only if its bytes yield exactly one frame and no rejection.
std::optional<Frame> Observed::LastReceived(uint8_t command) const {
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
        if (it->direction != FrameRecord::Direction::kReceived || it->note != FrameRecord::Note::kNone ||
            it->command != command) {
            continue;
        }
        StreamDecoder decoder;
        std::vector<StreamDecoder::Event> events;
        decoder.Feed(it->bytes, events);
        if (events.size() == 1 && std::holds_alternative<Frame>(events[0])) return std::get<Frame>(events[0]);
    }
    return std::nullopt;
}

namespace {

// Clamps values that would break the keypad logic. Example: first serial 0xFFF0 with count 100
// gives count 16, so every serial stays below 0x10000.
Config Sanitised(Config c) {
    KeypadConfig& k = c.keypads;
    k.count = std::min<size_t>(k.count, 0x10000u - c.keypads.first.serial);
    k.recordsPerFrame = std::clamp<size_t>(k.recordsPerFrame, 1, kMaxRecordsPerFrame);
    // A zero resend delay would make every waiting frame due on every pass; at least 1 ms keeps
    // time moving.
    k.resendAfter = std::max(k.resendAfter, std::chrono::milliseconds(1));
    // At least one try, so each data frame is sent once before it can be given up.
    k.tries = std::max(k.tries, 1u);
    k.changePercent = std::min(k.changePercent, 100u);
    return c;
}

}  // namespace

Simulator::Simulator(Config config) : m_config(Sanitised(std::move(config))), m_keypads(m_config.keypads) {
    m_obs.keypads = KeypadClass::MakeKeypads(m_config.keypads);
    Settings& s = m_obs.settings;
    s.id = m_config.id;
    PutText(s.hardware.deviceName, sizeof s.hardware.deviceName, m_config.name);
    PutText(s.hardware.featureCode, sizeof s.hardware.featureCode, m_config.featureCode);
    s.hardware.channel = m_config.channel;
    s.hardware.powerOffDelay = m_config.powerOffDelay;
    s.hardware.flags = m_config.flags;
    s.firmware = m_config.firmware;
    s.network = m_config.network;
    // A zero interval becomes 1, so the heartbeat deadline always moves forward.
    m_obs.heartbeatSeconds = m_config.heartbeatSeconds == 0 ? 1 : m_config.heartbeatSeconds;
    // NextSeqNoLocked never returns 0, which SendFrame uses to mean nothing was sent, so a
    // configured 0 becomes 1.
    m_seq = m_config.firstSeqNo == 0 ? 1 : m_config.firstSeqNo;
}

// Stop joins the worker and closes every descriptor, so destroying a running simulator shuts it
// down.
Simulator::~Simulator() { Stop(); }

// Opens the wake eventfd, then the socket or pseudo-terminal, optionally starts a registration
// round, then launches the worker. Each failure path closes what it opened and sets m_error;
// m_started stays true, so calling Start again reports "already started".
bool Simulator::Start() {
    if (m_started) {
        m_error = "already started";
        return false;
    }
    m_started = true;
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wakeFd < 0) {
        m_error = Errno("eventfd");
        return false;
    }
    // An engine port fixes the peer. Without one, followSender leaves m_havePeer false until the
    // first datagram arrives, and frames sent before that are noted kNoPeer.
    if (m_config.transport == Transport::kUdp) {
        const std::optional<uint32_t> bind = ParseIPv4(m_config.bindAddress);
        if (!bind) {
            m_error = "bad bind address '" + m_config.bindAddress + "'";
            CloseFd(m_wakeFd);
            return false;
        }
        if (m_config.enginePort != 0) {
            const std::optional<uint32_t> engine = ParseIPv4(m_config.engineAddress);
            if (!engine) {
                m_error = "bad engine address '" + m_config.engineAddress + "'";
                CloseFd(m_wakeFd);
                return false;
            }
            m_havePeer = true;
            m_peerAddress = *engine;
            m_peerPort = m_config.enginePort;
        } else if (!m_config.followSender) {
            m_error = "no engine port (and not following the sender)";
            CloseFd(m_wakeFd);
            return false;
        }
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (m_fd < 0) {
            m_error = Errno("socket");
            CloseFd(m_wakeFd);
            return false;
        }
        sockaddr_in local{};
        local.sin_family = AF_INET;
        // The ParseIPv4 result goes straight into s_addr, so it is used as network byte order.
        local.sin_addr.s_addr = *bind;
        local.sin_port = htons(m_config.bindPort);
        socklen_t len = sizeof local;
        // getsockname reads back the port the kernel bound, so bindPort 0 yields a free port,
        // reported through m_boundPort.
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
            m_error = Errno("bind");
            CloseFd(m_fd);
            CloseFd(m_wakeFd);
            return false;
        }
        m_boundPort = ntohs(local.sin_port);
    } else {
        int master = -1, slave = -1;
        // The simulator reads and writes the master side; a client opens the slave path.
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
            m_error = Errno("openpty");
            CloseFd(m_wakeFd);
            return false;
        }
        m_fd = master;
        // The slave stays open for the simulator's lifetime, so reads on the master do not fail
        // with EIO while no client has the line open.
        m_slaveFd = slave;
        ::fcntl(m_fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(m_slaveFd, F_SETFD, FD_CLOEXEC);
        ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
        termios tio{};
        char path[128];
        // Raw mode stops the line discipline from echoing or translating bytes. The comma operator
        // runs cfmakeraw inside the condition, and only after tcgetattr succeeds.
        if (::tcgetattr(m_slaveFd, &tio) != 0 || (::cfmakeraw(&tio), ::tcsetattr(m_slaveFd, TCSANOW, &tio) != 0) ||
            ::ptsname_r(m_fd, path, sizeof path) != 0) {
            m_error = Errno("pseudo-terminal set-up");
            CloseFd(m_fd);
            CloseFd(m_slaveFd);
            CloseFd(m_wakeFd);
            return false;
        }
        m_slavePath = path;
        m_havePeer = true;  // the line itself is the peer
    }
    {
        // The round starts before the worker exists, so the worker's first pass sends a register
        // frame at once.
        std::lock_guard lock(m_mu);
        if (m_config.registerAtStart) StartRoundLocked(Clock::now());
    }
    m_running = true;
    m_worker = std::thread([this] { Run(); });
    // Names the thread for debuggers and process lists; the result is not checked.
    pthread_setname_np(m_worker.native_handle(), "gatewaysim");
    return true;
}

// Joins the worker first, then takes m_sendMu, so a send running on another thread finishes before
// the descriptors close. With m_running false, later sends return at once.
void Simulator::Stop() {
    if (m_worker.joinable()) {
        m_stop = true;
        Wake();
        m_worker.join();
    }
    std::lock_guard send(m_sendMu);
    m_running = false;
    CloseFd(m_fd);
    CloseFd(m_slaveFd);
    CloseFd(m_wakeFd);
}

// Adds 1 to the eventfd counter, which makes the worker's poll return so it rechecks timers and
// m_stop. The write result is ignored, because a count already pending wakes the worker anyway.
void Simulator::Wake() {
    if (m_wakeFd < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m_wakeFd, &one, sizeof one);
}

// Returns the current number and advances it, wrapping from 0xFFFF to 1 so 0 is never handed out.
// Example: 0xFFFE, 0xFFFF, then 1.
uint16_t Simulator::NextSeqNoLocked() {
    const uint16_t seq = m_seq;
    m_seq = m_seq == 0xFFFF ? 1 : static_cast<uint16_t>(m_seq + 1);
    return seq;
}

// The previous round's sequence numbers are dropped, so late acks to them no longer end
// registration. Run sends the first register frame once when is reached.
void Simulator::StartRoundLocked(Clock::time_point when) {
    m_obs.registered = false;
    m_registering = true;
    m_roundSeqs.clear();
    ++m_obs.registrationRounds;
    m_nextRegister = when;
    m_cv.notify_all();
}

// The extension is the device id in wire form followed by the hardware struct, copied as raw
// bytes, so SetHardwareInfoBody's memory layout is its wire layout.
Bytes Simulator::HardwareReplyLocked() const {
    SetHardwareInfoBody b;
    const std::array<uint8_t, 6> id = m_obs.settings.id.ToWire();
    std::memcpy(b.id, id.data(), sizeof b.id);
    b.info = m_obs.settings.hardware;
    const auto* p = reinterpret_cast<const uint8_t*>(&b);
    return Bytes(p, p + sizeof b);
}

// Each pass decides timer work under m_mu, sends the frames after releasing it, then polls the
// wake fd and the line until the earliest deadline and handles one batch of input.
void Simulator::Run() {
    std::vector<uint8_t> buffer(kReadBuffer);
    bool readable = true;  // false for a moment after a read error, so a broken line does not spin
    Clock::time_point retryRead{};
    while (!m_stop) {
        const Clock::time_point now = Clock::now();
        // Timers: decide under the lock, send without it.
        std::optional<Bytes> registration, heartbeat;
        std::vector<std::pair<Bytes, uint16_t>> data;
        uint16_t regSeq = 0, beatSeq = 0;
        Clock::time_point deadline = Clock::time_point::max();
        {
            std::lock_guard lock(m_mu);
            // Silence stops all timers, and the quiet period after a restart postpones them until
            // m_quietUntil. While silent the deadline stays at max, so poll waits only for input
            // or a wake.
            if (!m_obs.silent) {
                if (now < m_quietUntil) {
                    deadline = m_quietUntil;
                } else {
                    if (m_registering && now >= m_nextRegister) {
                        regSeq = NextSeqNoLocked();
                        m_roundSeqs.push_back(regSeq);
                        ++m_obs.registrationsSent;
                        // Register frames repeat every registerRepeat until a success ack for one
                        // of this round's numbers arrives; m_roundSeqs remembers each number sent
                        // in the round.
                        m_nextRegister = now + m_config.registerRepeat;
                        const RegisterBody body = m_obs.settings.Registration();
                        registration = EncodeFrame(cmd::kRegister, m_obs.settings.id, regSeq,
                                                   std::span(reinterpret_cast<const uint8_t*>(&body), sizeof body));
                    }
                    if (m_obs.registered && now >= m_nextHeartbeat) {
                        beatSeq = NextSeqNoLocked();
                        ++m_obs.heartbeatsSent;
                        m_lastHeartbeat = now;
                        // secondLength sets how long one protocol second lasts. Example: 30
                        // seconds with a 10 ms second gives a heartbeat every 300 ms.
                        m_nextHeartbeat = now + m_obs.heartbeatSeconds * m_config.secondLength;
                        heartbeat = EncodeFrame(cmd::kHeartbeat, m_obs.settings.id, beatSeq, {});
                    }
                    if (m_registering) deadline = std::min(deadline, m_nextRegister);
                    if (m_obs.registered) deadline = std::min(deadline, m_nextHeartbeat);
                    RunKeypadTimersLocked(now, data, deadline);
                }
            }
        }
        // Sending outside m_mu keeps that lock free during writes, which may block for up to
        // kWriteLimit.
        if (registration) SendBuilt(std::move(*registration), cmd::kRegister, regSeq);
        if (heartbeat) SendBuilt(std::move(*heartbeat), cmd::kHeartbeat, beatSeq);
        for (auto& [frame, seq] : data) SendBuilt(std::move(frame), cmd::kData, seq);
        data.clear();
        // Records queued by AddRecordLocked during the timer step reach the frame hook here,
        // outside m_mu.
        FlushHooks();

        if (!readable && Clock::now() >= retryRead) readable = true;
        if (!readable) deadline = std::min(deadline, retryRead);
        int timeoutMs = -1;
        if (deadline != Clock::time_point::max()) {
            // Rounding up keeps poll from returning a millisecond early and spinning. The 0 to 60
            // s clamp still rechecks a far deadline.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            timeoutMs = static_cast<int>(std::clamp<long long>(left, 0, 60000));
        }
        // poll ignores a negative descriptor, which leaves the line out while reads back off.
        pollfd fds[2] = {{m_wakeFd, POLLIN, 0}, {readable ? m_fd : -1, POLLIN, 0}};
        // EINTR just starts another pass; any other poll failure ends the worker.
        if (::poll(fds, 2, timeoutMs) < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            [[maybe_unused]] ssize_t n = ::read(m_wakeFd, &count, sizeof count);
        }
        if (m_stop) break;
        // Only the wake fd or the timeout fired, so the loop goes back to the timers.
        if (fds[1].revents == 0) continue;

        if (m_config.transport == Transport::kUdp) {
            // Every waiting datagram, then back to the timers.
            for (;;) {
                sockaddr_in from{};
                socklen_t fromLen = sizeof from;
                const ssize_t n =
                    ::recvfrom(m_fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
                if (n < 0) {
                    // ECONNREFUSED reports an earlier datagram that found no
                    // listener; the socket stays usable.
                    if (errno == EINTR || errno == ECONNREFUSED) continue;
                    // Any other error ends the batch, normally EAGAIN once the socket queue is
                    // empty.
                    break;
                }
                // Each datagram moves the peer to its sender, so replies and timer frames go to
                // whichever address sent last.
                if (m_config.followSender) {
                    std::lock_guard lock(m_mu);
                    m_havePeer = true;
                    m_peerAddress = from.sin_addr.s_addr;
                    m_peerPort = ntohs(from.sin_port);
                }
                OnBytes(buffer.data(), static_cast<size_t>(n));
            }
        } else {
            const ssize_t n = ::read(m_fd, buffer.data(), buffer.size());
            if (n > 0) {
                OnBytes(buffer.data(), static_cast<size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                // EIO when no slave is open; we hold one, so this is rare.
                readable = false;
                // Reads pause for 20 ms after end of file or a hard error, so a broken line cannot
                // spin the loop.
                retryRead = Clock::now() + std::chrono::milliseconds(20);
            }
        }
    }
}

// The member decoder keeps partial frames across calls, so a frame split over reads still decodes.
// Events are logged and handled in order, with hooks flushed after each one.
void Simulator::OnBytes(const uint8_t* data, size_t size) {
    std::vector<StreamDecoder::Event> events;
    m_decoder.Feed(data, size, events);
    // The restart count taken before handling lets the end of the call see whether one of these
    // frames restarted the gateway.
    const uint64_t restartsBefore = [&] {
        std::lock_guard lock(m_mu);
        m_obs.skippedBytes = m_decoder.SkippedBytes();
        return m_obs.restarts;
    }();
    for (StreamDecoder::Event& e : events) {
        if (Rejected* r = std::get_if<Rejected>(&e)) {
            std::lock_guard lock(m_mu);
            FrameRecord rec(FrameRecord::Direction::kReceived);
            rec.note = r->kind == Rejected::kBadCrc ? FrameRecord::Note::kBadCrc : FrameRecord::Note::kBodyTooLong;
            // Rejected bytes may be short. The command comes from offset 3 and the big-endian
            // sequence number from offsets 10 and 11, only when enough bytes exist; otherwise each
            // is 0.
            rec.command = r->bytes.size() > 3 ? r->bytes[3] : 0;
            rec.seqNo = r->bytes.size() > 11 ? static_cast<uint16_t>((r->bytes[10] << 8) | r->bytes[11]) : 0;
            rec.bytes = std::move(r->bytes);
            if (rec.note == FrameRecord::Note::kBadCrc) {
                ++m_obs.badCrcReceived;
            } else {
                ++m_obs.oversizedReceived;
            }
            AddRecordLocked(std::move(rec));
        } else {
            OnFrame(std::get<Frame>(e));
        }
        FlushHooks();
    }
    std::lock_guard lock(m_mu);
    if (m_obs.restarts != restartsBefore) m_decoder.Reset();  // a restarted gateway forgets half a frame
}

// Logs every decoded frame and sends acks to HandleAck under m_mu; anything else is treated as a
// request. While silent or quiet, requests get no reply and no ignoredRequests count.
void Simulator::OnFrame(const Frame& frame) {
    bool acting;
    {
        std::lock_guard lock(m_mu);
        FrameRecord rec(FrameRecord::Direction::kReceived);
        rec.bytes = frame.raw;
        rec.command = frame.header.command;
        rec.seqNo = frame.header.seqNo;
        ++m_obs.framesReceived;
        AddRecordLocked(std::move(rec));
        // acting is read under the same lock as the log entry, so the whole request sees one value
        // even if SetSilent runs at the same time.
        acting = !m_obs.silent && Clock::now() >= m_quietUntil;
        if (frame.header.command == cmd::kAck) {
            HandleAck(frame);
            return;
        }
    }
    if (!acting) return;
    RequestHook hook;
    {
        std::lock_guard lock(m_hookMu);
        // The hook is copied under m_hookMu and called without it, so a hook can send frames,
        // whose FlushHooks takes m_hookMu, without blocking itself.
        hook = m_requestHook;
    }
    // A hook that returns true takes over the request; no built-in handling or reply follows.
    if (hook && hook(frame)) return;
    if (!HandleRequest(frame)) {
        std::lock_guard lock(m_mu);
        // Requests for another device, and commands no handler takes, are counted here and get no
        // reply.
        ++m_obs.ignoredRequests;
        m_cv.notify_all();
    }
}

// With m_mu held.
void Simulator::HandleAck(const Frame& frame) {
    // Every ack is counted by sequence number and, when its body holds a response code, by that
    // code, even while silent or quiet, so tests can see acks the gateway does not act on.
    ++m_obs.acksBySeqNo[frame.header.seqNo];
    if (frame.body.size() >= 2) ++m_obs.acksByResCmd[frame.ResCmd()];
    m_cv.notify_all();
    const Clock::time_point now = Clock::now();
    if (m_obs.silent || now < m_quietUntil || frame.body.size() < 2) return;
    // Only a success ack to a register frame of the current round ends registration; an ack to an
    // earlier round's number falls through.
    if (frame.ResCmd() == cmd::kRegister && frame.StatusCode() == status::kSuccess && m_registering &&
        std::find(m_roundSeqs.begin(), m_roundSeqs.end(), frame.header.seqNo) != m_roundSeqs.end()) {
        m_registering = false;
        m_roundSeqs.clear();
        m_obs.registered = true;
        // The first heartbeat falls due one interval after registration succeeds.
        m_lastHeartbeat = now;
        m_nextHeartbeat = now + m_obs.heartbeatSeconds * m_config.secondLength;
    } else if (frame.ResCmd() == cmd::kData) {
        // An ack for an unknown or already acked number changes nothing, so a duplicated ack
        // counts only once in dataFramesAcked.
        const auto it = m_outstanding.find(frame.header.seqNo);
        if (it != m_outstanding.end()) {
            ++m_obs.dataFramesAcked;
            m_obs.recordsAcked += it->second.records;
            --m_obs.dataFramesWaiting;
            m_outstanding.erase(it);
        }
    } else if (frame.ResCmd() == cmd::kHeartbeat && frame.Extend().size() >= 1) {
        const uint8_t seconds = frame.Extend()[0];
        m_obs.lastHeartbeatInterval = seconds;
        // A new interval is counted from the last heartbeat, and 0 is recorded but not applied.
        // Example: last heartbeat at t, interval 60 changed to 30 with 1 s seconds, next due at
        // t+30 s; if that time has passed, the next pass sends at once.
        if (seconds != 0 && seconds != m_obs.heartbeatSeconds) {
            m_obs.heartbeatSeconds = seconds;
            m_nextHeartbeat = m_lastHeartbeat + seconds * m_config.secondLength;
        }
    }
}

// Returns false when the frame is for another device or no handler takes it. Returns true when the
// request was handled, usually with a reply.
bool Simulator::HandleRequest(const Frame& frame) {
    const Header& h = frame.header;
    const std::span<const uint8_t> body(frame.body);
    {
        std::lock_guard lock(m_mu);
        // Accepts broadcast ids and the current own id; kSetHardwareInfo can change the own id.
        if (!h.device.IsBroadcast() && h.device != m_obs.settings.id) return false;
    }
    // With refuseStatus set, hardware and network gets, and the commands numbered from
    // kSetHardwareInfo to kSetNetwork except restart, get that status and change nothing.
    if (m_config.refuseStatus != 0 && h.command != cmd::kRestart &&
        (h.command == cmd::kGetHardwareInfo || h.command == cmd::kGetNetwork ||
         (h.command >= cmd::kSetHardwareInfo && h.command <= cmd::kSetNetwork))) {
        Reply(frame, m_config.refuseStatus, {});
        return true;
    }
    switch (h.command) {
        case cmd::kGetHardwareInfo: {
            Bytes ext;
            {
                std::lock_guard lock(m_mu);
                const auto* p = reinterpret_cast<const uint8_t*>(&m_obs.settings.hardware);
                ext.assign(p, p + sizeof(HardwareInfo));
            }
            Reply(frame, status::kSuccess, ext);
            return true;
        }
        case cmd::kSetHardwareInfo: {
            uint8_t result = status::kParamError;
            Bytes ext;
            {
                std::lock_guard lock(m_mu);
                Settings& s = m_obs.settings;
                // Two body sizes are accepted: the full SetHardwareInfoBody, or the short form
                // with id, name and feature code only. Any other size fails with kParamError.
                const bool longForm = body.size() == sizeof(SetHardwareInfoBody);
                const bool shortForm = body.size() == kSetHardwareInfoShortSize;
                if (longForm || shortForm) {
                    const DeviceId id = DeviceId::FromWire(body.data());
                    SetHardwareInfoBody b;
                    if (longForm) std::memcpy(&b, body.data(), sizeof b);
                    // Device type 0xFF is refused, and the long form also needs a channel no
                    // higher than kMaxChannel.
                    if (id.type != 0xFF && (shortForm || b.info.channel <= kMaxChannel)) {
                        s.id = id;
                        if (longForm) {
                            s.hardware = b.info;
                        } else {
                            // Short form layout: a 6-byte id, then 12 bytes of name at offset 6
                            // and 12 bytes of feature code at offset 18.
                            std::memcpy(s.hardware.deviceName, body.data() + 6, 12);
                            std::memcpy(s.hardware.featureCode, body.data() + 18, 12);
                        }
                        result = status::kSuccess;
                        m_cv.notify_all();
                    }
                }
                // The reply carries the settings as they stand after the call, whether it
                // succeeded or failed.
                ext = HardwareReplyLocked();
            }
            Reply(frame, result, ext);
            return true;
        }
        case cmd::kSetNetwork: {
            const std::optional<NetSettings> n = DecodeNetSettings(body);
            if (n) {
                std::lock_guard lock(m_mu);
                m_obs.settings.network = *n;
                m_cv.notify_all();
            }
            Reply(frame, n ? status::kSuccess : status::kParamError, {});
            return true;
        }
        case cmd::kGetNetwork: {
            Bytes ext;
            {
                std::lock_guard lock(m_mu);
                ext = EncodeNetSettings(m_obs.settings.network);
            }
            Reply(frame, status::kSuccess, ext);
            return true;
        }
        case cmd::kFirmwareUpdate: {
            // Only a one-byte body of 0 or 1 is accepted; 1 sets the updating flag and 0 clears
            // it.
            const bool ok = body.size() == 1 && body[0] <= 1;
            if (ok) {
                std::lock_guard lock(m_mu);
                m_obs.settings.firmwareUpdating = body[0] == 1;
                m_cv.notify_all();
            }
            Reply(frame, ok ? status::kSuccess : status::kParamError, {});
            return true;
        }
        case cmd::kRestart: {
            const bool ok = body.size() == 1 && body[0] <= 1;
            // The reply is sent before the restart takes effect, so it goes out ahead of the quiet
            // period and the new round.
            Reply(frame, ok ? status::kSuccess : status::kParamError, {});
            if (!ok) return true;
            std::lock_guard lock(m_mu);
            const Clock::time_point now = Clock::now();
            // Body 1 is an activation: a new registration round only, with session and timers
            // untouched. Body 0 is a full restart.
            if (body[0] == 1) {
                ++m_obs.activations;
                StartRoundLocked(now);
            } else {
                ++m_obs.restarts;
                m_obs.heartbeatSeconds = m_config.heartbeatSeconds == 0 ? 1 : m_config.heartbeatSeconds;
                m_obs.settings.firmwareUpdating = false;
                ForgetSessionLocked();
                // Registration resumes only when the quiet period ends. Until then OnFrame drops
                // requests and HandleAck counts acks without acting on them.
                m_quietUntil = now + m_config.restartQuiet;
                StartRoundLocked(m_quietUntil);
            }
            return true;
        }
        case cmd::kSetSession: HandleSetSession(frame); return true;
        // Keypad commands that name no keypad, or that the keypad class leaves unanswered, return
        // false and are counted as ignored.
        default: return IsKeypadCommand(h.command) && HandleKeypadRequest(frame);
    }
}

// Reuses the request's sequence number and the current own id. The reply command is kAck unless
// the request's command is listed in ownCodeReplies, in which case the reply echoes it.
void Simulator::Reply(const Frame& request, uint8_t statusCode, std::span<const uint8_t> extend) {
    DeviceId own;
    {
        std::lock_guard lock(m_mu);
        own = m_obs.settings.id;
    }
    const Bytes body = ReplyBody(request.header.command, statusCode, extend);
    const auto& own_codes = m_config.ownCodeReplies;
    const bool ownCode = std::find(own_codes.begin(), own_codes.end(), request.header.command) != own_codes.end();
    const uint8_t code = ownCode ? request.header.command : cmd::kAck;
    SendBuilt(EncodeFrame(code, own, request.header.seqNo, body), code, request.header.seqNo);
}

// Returns the sequence number used, or 0, which is never a valid number, when the simulator is not
// running.
uint16_t Simulator::SendFrame(uint8_t command, std::span<const uint8_t> body) {
    uint16_t seq;
    DeviceId own;
    {
        std::lock_guard lock(m_mu);
        if (!m_running) return 0;
        seq = NextSeqNoLocked();
        own = m_obs.settings.id;
    }
    SendBuilt(EncodeFrame(command, own, seq, body), command, seq);
    FlushHooks();
    return seq;
}

// Uses any device id and sequence number and leaves the simulator's counter untouched, so a caller
// can repeat a number or speak as another device.
void Simulator::SendFrameAs(uint8_t command, const DeviceId& device, uint16_t seqNo, std::span<const uint8_t> body) {
    SendBuilt(EncodeFrame(command, device, seqNo, body), command, seqNo);
    FlushHooks();
}

// Writes the bytes as given, with no framing and none of the fault settings. The log note is kRaw,
// or kSilenced or kNoPeer when nothing is written.
void Simulator::SendRaw(std::span<const uint8_t> bytes) {
    {
        std::lock_guard send(m_sendMu);
        if (!m_running) return;
        bool out;
        {
            std::lock_guard lock(m_mu);
            FrameRecord rec(FrameRecord::Direction::kSent);
            out = !m_obs.silent && m_havePeer;
            rec.note = m_obs.silent ? FrameRecord::Note::kSilenced
                                    : (m_havePeer ? FrameRecord::Note::kRaw : FrameRecord::Note::kNoPeer);
            rec.bytes.assign(bytes.begin(), bytes.end());
            if (out) rec.wire = rec.bytes;
            AddRecordLocked(std::move(rec));
        }
        if (out && !WriteChunk(bytes.data(), bytes.size())) {
            std::lock_guard lock(m_mu);
            ++m_obs.writeErrors;
        }
    }
    FlushHooks();
}

// Silence, a pending drop or a missing peer stops the frame. Otherwise each pending corrupt, cut
// and duplicate counter uses up one and can stack on the same frame; the note keeps the first
// fault, and wire holds the bytes actually sent.
void Simulator::SendBuilt(Bytes frame, uint8_t command, uint16_t seqNo) {
    std::lock_guard send(m_sendMu);
    if (!m_running) return;
    Bytes wire;
    Bytes garbage;
    size_t split = 0;
    int copies = 0;
    {
        std::lock_guard lock(m_mu);
        FrameRecord rec(FrameRecord::Direction::kSent);
        rec.command = command;
        rec.seqNo = seqNo;
        // framesSent counts every attempt, including silenced, dropped and unpeered frames.
        ++m_obs.framesSent;
        auto mark = [&rec](FrameRecord::Note n) {
            if (rec.note == FrameRecord::Note::kNone) rec.note = n;
        };
        if (m_obs.silent) {
            mark(FrameRecord::Note::kSilenced);
        } else if (m_drop > 0) {
            --m_drop;
            mark(FrameRecord::Note::kDropped);
        } else if (!m_havePeer) {
            mark(FrameRecord::Note::kNoPeer);
        } else {
            wire = frame;
            copies = 1;
            if (m_corrupt > 0) {
                --m_corrupt;
                // Flipping every bit of the last byte makes the receiver's CRC check fail.
                wire.back() ^= 0xFF;
                mark(FrameRecord::Note::kCorrupted);
            }
            if (m_cut > 0) {
                --m_cut;
                // Cutting keeps the first half; for example a 20-byte frame goes out as 10 bytes.
                // If corruption is also set, the flipped byte is cut away.
                wire.resize(wire.size() / 2);
                mark(FrameRecord::Note::kCut);
            }
            if (m_duplicate > 0) {
                --m_duplicate;
                copies = 2;
                mark(FrameRecord::Note::kDuplicated);
            }
            // Garbage and split are copied under m_mu, so SetGarbage or SetSplit during the write
            // cannot change this send.
            garbage = m_garbage;
            split = m_split;
            rec.wire = wire;
        }
        rec.bytes = std::move(frame);
        AddRecordLocked(std::move(rec));
    }
    // Nothing goes out for silenced, dropped or unpeered frames.
    if (copies == 0) return;
    // Garbage goes in front of each copy, so a duplicated frame carries it twice.
    Bytes out;
    out.reserve(garbage.size() + wire.size());
    out.insert(out.end(), garbage.begin(), garbage.end());
    out.insert(out.end(), wire.begin(), wire.end());
    bool ok = true;
    for (int c = 0; c < copies; ++c) {
        if (split == 0) {
            // Writing before testing ok sends every chunk even after one has failed, while still
            // keeping the failure.
            ok = WriteChunk(out.data(), out.size()) && ok;
            continue;
        }
        // Each copy goes out in pieces, with chunkGap slept between them while m_sendMu is held.
        // Example: 25 bytes with split 10 are written as 10, 10 and 5 bytes; on UDP each piece is
        // its own datagram.
        for (size_t at = 0; at < out.size(); at += split) {
            if (at > 0 && m_config.chunkGap.count() > 0) std::this_thread::sleep_for(m_config.chunkGap);
            ok = WriteChunk(out.data() + at, std::min(split, out.size() - at)) && ok;
        }
    }
    // However many pieces fail, the frame adds one writeError.
    if (!ok) {
        std::lock_guard lock(m_mu);
        ++m_obs.writeErrors;
        m_cv.notify_all();
    }
}

// With m_sendMu held.
bool Simulator::WriteChunk(const uint8_t* data, size_t size) {
    // UDP sends the chunk as one datagram to the current peer, and a short send counts as failure.
    // On EAGAIN it waits up to kWriteLimit for room, then tries again.
    if (m_config.transport == Transport::kUdp) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        {
            std::lock_guard lock(m_mu);
            to.sin_addr.s_addr = m_peerAddress;
            to.sin_port = htons(m_peerPort);
        }
        for (;;) {
            const ssize_t n =
                ::sendto(m_fd, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            if (n == static_cast<ssize_t>(size)) return true;
            // ECONNREFUSED is an earlier datagram's ICMP answer: send again.
            if (n < 0 && (errno == EINTR || errno == ECONNREFUSED)) continue;
            if (n < 0 && errno == EAGAIN) {
                pollfd p{m_fd, POLLOUT, 0};
                if (::poll(&p, 1, static_cast<int>(kWriteLimit.count())) > 0) continue;
            }
            return false;
        }
    }
    // The pseudo-terminal keeps writing until all bytes are taken or kWriteLimit has passed since
    // the first attempt. A client that stops reading fills the buffer, and the write then fails
    // after one second.
    const Clock::time_point deadline = Clock::now() + kWriteLimit;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(m_fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{m_fd, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left));
    }
    return true;
}

// With m_mu held.
void Simulator::AddRecordLocked(FrameRecord record) {
    // m_index numbers every record ever added, so the log's indexes show how many entries were
    // trimmed from its front.
    record.index = ++m_index;
    if (m_config.logLimit > 0 && m_obs.log.size() >= m_config.logLimit) {
        // Drop a tenth at once so that a long run does not shift the log per frame.
        const size_t drop = std::max<size_t>(1, m_config.logLimit / 10);
        // Example: logLimit 1000 drops the 100 oldest records once 1000 are held; any limit below
        // 20 drops just one.
        m_obs.log.erase(m_obs.log.begin(), m_obs.log.begin() + static_cast<long>(std::min(drop, m_obs.log.size())));
    }
    // The hook queue gets every record, even when logLimit is 0 and no log is kept.
    m_hookQueue.push_back(record);
    if (m_config.logLimit > 0) m_obs.log.push_back(std::move(record));
    m_cv.notify_all();
}

// Holding m_hookMu across both the swap and the calls keeps hook calls in record order when
// several threads flush. m_mu is released before the calls, so hooks do not run under it.
void Simulator::FlushHooks() {
    std::lock_guard hooks(m_hookMu);
    std::vector<FrameRecord> records;
    {
        std::lock_guard lock(m_mu);
        records.swap(m_hookQueue);
    }
    // Without a frame hook, the queued records are dropped.
    if (!m_frameHook) return;
    for (const FrameRecord& r : records) m_frameHook(r);
}

// The wake makes the worker send the first register frame now, not at its old deadline.
void Simulator::Reregister() {
    std::lock_guard lock(m_mu);
    StartRoundLocked(Clock::now());
    Wake();
}

// 0 sends frames whole; any other value is the size of each write.
void Simulator::SetSplit(size_t chunkBytes) {
    std::lock_guard lock(m_mu);
    m_split = chunkBytes;
}

// These bytes go out before every frame until replaced; an empty value sends none.
void Simulator::SetGarbage(Bytes garbage) {
    std::lock_guard lock(m_mu);
    m_garbage = std::move(garbage);
}

Bytes Simulator::DefaultGarbage() { return {0x00, 0xFF, 0x4C, 0x13, 0x4A, 0x0D, 0x0A, 0x4C}; }

// Each fault counter is set, not added to: a call replaces what is left of the last one, and 0
// cancels it.
void Simulator::CorruptCrcNext(unsigned frames) {
    std::lock_guard lock(m_mu);
    m_corrupt = frames;
}

void Simulator::DuplicateNext(unsigned frames) {
    std::lock_guard lock(m_mu);
    m_duplicate = frames;
}

void Simulator::DropNext(unsigned frames) {
    std::lock_guard lock(m_mu);
    m_drop = frames;
}

void Simulator::CutNext(unsigned frames) {
    std::lock_guard lock(m_mu);
    m_cut = frames;
}

// Silence stops timers, replies and outgoing frames, but incoming frames are still logged. The
// wake lets the worker recompute its deadline.
void Simulator::SetSilent(bool silent) {
    {
        std::lock_guard lock(m_mu);
        m_obs.silent = silent;
        m_cv.notify_all();
    }
    Wake();
}

// A copy taken under one lock, so all its counters agree with each other.
Observed Simulator::Snapshot() const {
    std::lock_guard lock(m_mu);
    return m_obs;
}

Settings Simulator::CurrentSettings() const {
    std::lock_guard lock(m_mu);
    return m_obs.settings;
}

bool Simulator::Registered() const {
    std::lock_guard lock(m_mu);
    return m_obs.registered;
}

uint32_t Simulator::AckCount(uint16_t seqNo) const {
    std::lock_guard lock(m_mu);
    return m_obs.AckCount(seqNo);
}

uint32_t Simulator::AckCountForResCmd(uint8_t resCmd) const {
    std::lock_guard lock(m_mu);
    // acksByResCmd is indexed directly by the one-byte code.
    return m_obs.acksByResCmd[resCmd];
}

std::optional<uint8_t> Simulator::LastHeartbeatInterval() const {
    std::lock_guard lock(m_mu);
    return m_obs.lastHeartbeatInterval;
}

std::vector<FrameRecord> Simulator::Log() const {
    std::lock_guard lock(m_mu);
    return m_obs.log;
}

// Checks done against m_obs under m_mu on every m_cv notification. Returns false if it is still
// false when limit runs out.
bool Simulator::WaitFor(const std::function<bool(const Observed&)>& done, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mu);
    return m_cv.wait_for(lock, limit, [&] { return done(m_obs); });
}

// FlushHooks calls the frame hook with every logged record, on whichever thread sent or received
// the frame.
void Simulator::SetFrameHook(FrameHook hook) {
    std::lock_guard lock(m_hookMu);
    m_frameHook = std::move(hook);
}

void Simulator::SetRequestHook(RequestHook hook) {
    std::lock_guard lock(m_hookMu);
    m_requestHook = std::move(hook);
}

// A decoded session restarts the keypad plan with m_answers. An unknown session kind is answered
// kNoSession, and any other decode failure kParamError.
void Simulator::HandleSetSession(const Frame& frame) {
    SessionRequest session;
    const SessionDecode decoded = DecodeSetSession(frame.body, session);
    {
        std::lock_guard lock(m_mu);
        if (decoded == SessionDecode::kOk) {
            m_keypads.StartSession(session, Clock::now(), m_obs.keypads, m_answers);
            m_obs.session = session;
            m_obs.answersPlanned = m_keypads.Planned();
            ++m_obs.sessionsSet;
        } else {
            ++m_obs.sessionsRefused;
        }
        m_cv.notify_all();
    }
    const uint8_t result = decoded == SessionDecode::kOk            ? status::kSuccess
                           : decoded == SessionDecode::kUnknownKind ? status::kNoSession
                                                                    : status::kParamError;
    Reply(frame, result, {});
}

bool Simulator::HandleKeypadRequest(const Frame& frame) {
    const std::optional<KeypadRequest> request = DecodeKeypadRequest(frame.header.command, frame.body);
    if (!request) return false;  // names no keypad
    std::vector<KeypadClass::Reply> replies;
    DeviceId own;
    {
        std::lock_guard lock(m_mu);
        own = m_obs.settings.id;
        const Clock::time_point now = Clock::now();
        // Remembered requests older than repeatWindow are dropped before the repeat check.
        std::erase_if(m_recent, [&](const Recent& r) { return now - r.at >= m_config.keypads.repeatWindow; });
        // Same command, sequence number and body within the window means a retransmission: it is
        // counted and gets no new reply, because the first one was already sent.
        const bool repeat = std::any_of(m_recent.begin(), m_recent.end(), [&](const Recent& r) {
            return r.command == frame.header.command && r.seqNo == frame.header.seqNo && r.body == frame.body;
        });
        if (repeat) {
            ++m_obs.keypadRepeats;
            m_cv.notify_all();
            return true;
        }
        // A refusal takes the place of the keypad's own handling. It is remembered too, so a
        // retransmission of a refused request gets no answer.
        if (m_refuse > 0) {
            --m_refuse;
            ++m_obs.keypadRefusals;
            KeypadClass::Reply refusal;
            refusal.command = m_refuseOwnCode ? frame.header.command : cmd::kAck;
            refusal.body = ReplyBody(frame.header.command, m_refuseStatus);
            replies.push_back(std::move(refusal));
        } else {
            replies = m_keypads.Handle(*request, m_obs.keypads);
            if (replies.empty()) return false;  // no such keypad, or it is off: radio silence
        }
        // Only requests that produced a reply are remembered.
        m_recent.push_back({frame.header.command, frame.header.seqNo, frame.body, now});
        ++m_obs.keypadRequests;
        m_obs.keypadReplies += replies.size();
        m_cv.notify_all();
    }
    for (KeypadClass::Reply& r : replies) {
        // Every reply carries the request's sequence number.
        SendBuilt(EncodeFrame(r.command, own, frame.header.seqNo, r.body), r.command, frame.header.seqNo);
    }
    return true;
}

// With m_mu held.
void Simulator::RunKeypadTimersLocked(Clock::time_point now, std::vector<std::pair<Bytes, uint16_t>>& out,
                                      Clock::time_point& deadline) {
    const KeypadConfig& kc = m_config.keypads;
    std::vector<Bytes> records;
    // Answers that are due become records. Each is tagged with the current session id, or 0 with
    // no session, and the time it joined the queue.
    m_keypads.TakeDue(now, m_obs.keypads, records);
    if (!records.empty()) {
        const uint8_t sessionId = m_keypads.Session() ? m_keypads.Session()->sessionId : 0;
        for (Bytes& r : records) m_collected.push_back({sessionId, std::move(r), now});
        m_cv.notify_all();
    }

    // Records of one session go together, a frame at a time: when it is full
    // (by count or by the body limit), when a record of another session waits
    // behind it, or when its oldest record has waited the collection delay.
    while (!m_collected.empty()) {
        const uint8_t sessionId = m_collected.front().sessionId;
        // bytes starts at 2 for the two leading body bytes, the second of which is the record
        // count.
        size_t n = 0, bytes = 2;
        while (n < m_collected.size() && n < kc.recordsPerFrame && m_collected[n].sessionId == sessionId &&
               bytes + m_collected[n].record.size() <= kMaxBodySize) {
            bytes += m_collected[n].record.size();
            ++n;
        }
        // A frame is closed when full by count, or when records stay behind it because of another
        // session or the body size limit. Example: with recordsPerFrame 4 and six records of one
        // session, four go at once; the last two wait collectDelay from the oldest's arrival
        // unless two more fill the frame.
        const bool closed = n == kc.recordsPerFrame || n < m_collected.size();
        const Clock::time_point ripe = m_collected.front().since + kc.collectDelay;
        if (!closed && now < ripe) {
            deadline = std::min(deadline, ripe);
            break;
        }
        std::vector<Bytes> taken;
        taken.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            taken.push_back(std::move(m_collected.front().record));
            m_collected.pop_front();
        }
        Bytes body = EncodeDataBody(sessionId, taken);
        // The count byte claims one more record than the body holds. It is set before encoding, so
        // the CRC stays valid.
        if (m_overcount > 0) {
            --m_overcount;
            body[1] = static_cast<uint8_t>(std::min<size_t>(n + 1, 255));
        }
        // This fault is also written into the body before encoding, so every resend repeats it.
        if (m_overlong > 0) {
            --m_overlong;
            body[body.size() - taken.back().size() + 1] = 0xFF;  // the last record's length byte
        }
        const uint16_t seq = NextSeqNoLocked();
        Bytes frame = EncodeFrame(cmd::kData, m_obs.settings.id, seq, body);
        // Stores the encoded frame, one send so far, the record count and the next resend time.
        m_outstanding[seq] = Outstanding{frame, 1, n, now + kc.resendAfter};
        ++m_obs.dataFramesSent;
        ++m_obs.dataFramesWaiting;
        m_obs.recordsSent += n;
        out.emplace_back(std::move(frame), seq);
    }

    // An unacked frame is resent every resendAfter until it has been sent tries times, then given
    // up at the next timeout. Example: tries 3 sends at t, t+r and t+2r, and gives up at t+3r.
    for (auto it = m_outstanding.begin(); it != m_outstanding.end();) {
        Outstanding& o = it->second;
        if (now < o.next) {
            deadline = std::min(deadline, o.next);
            ++it;
            continue;
        }
        if (o.sends >= kc.tries) {
            ++m_obs.dataFramesGivenUp;
            --m_obs.dataFramesWaiting;
            it = m_outstanding.erase(it);
            m_cv.notify_all();
            continue;
        }
        ++o.sends;
        o.next = now + kc.resendAfter;
        ++m_obs.dataFramesResent;
        deadline = std::min(deadline, o.next);
        out.emplace_back(o.frame, it->first);
        ++it;
    }
    // The deadline also covers the next keypad answer, so the worker wakes in time to queue it.
    if (const std::optional<Clock::time_point> due = m_keypads.NextDue()) deadline = std::min(deadline, *due);
}

// With m_mu held. A restarted gateway loses its session, the records it
// collected and the frames still waiting for their acknowledgement.
void Simulator::ForgetSessionLocked() {
    m_keypads.Forget();
    m_obs.session.reset();
    m_collected.clear();
    // Frames still waiting for an ack count as given up.
    m_obs.dataFramesGivenUp += m_outstanding.size();
    m_obs.dataFramesWaiting = 0;
    m_outstanding.clear();
    m_recent.clear();
}

void Simulator::OverlongRecordNext(unsigned frames) {
    std::lock_guard lock(m_mu);
    m_overlong = frames;
}

void Simulator::OvercountNext(unsigned frames) {
    std::lock_guard lock(m_mu);
    m_overcount = frames;
}

void Simulator::RefuseKeypadNext(unsigned requests, uint8_t statusCode, bool ownCode) {
    std::lock_guard lock(m_mu);
    m_refuse = requests;
    // A success status becomes kDeviceBusy, so a refusal always carries a failing status.
    m_refuseStatus = statusCode == status::kSuccess ? status::kDeviceBusy : statusCode;
    m_refuseOwnCode = ownCode;
}

void Simulator::SetAnswerFunction(AnswerFunction answers) {
    std::lock_guard lock(m_mu);
    // Takes effect at the next accepted session, when HandleSetSession passes it to StartSession.
    m_answers = std::move(answers);
}

void Simulator::PowerOnKeypads() {
    std::lock_guard lock(m_mu);
    // Clears poweredOff on every keypad.
    for (Keypad& k : m_obs.keypads) k.poweredOff = false;
    m_cv.notify_all();
}

void Simulator::SetNumberingKeypad(std::optional<size_t> index) {
    std::lock_guard lock(m_mu);
    // An index past the end of the keypad list clears numbering instead of setting it.
    m_keypads.SetNumbering(index && *index < m_obs.keypads.size() ? index : std::nullopt);
}

}  // namespace gatewaysim
