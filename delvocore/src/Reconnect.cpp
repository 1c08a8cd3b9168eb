// The reconnection of DelvoInteraction: the supervisor thread "delvo-watch",
// which notices a lost gateway, reports it once, opens the same port again
// with growing pauses and, once the gateway has registered again, sends the
// last session again and reports the return.
//
// The supervisor never holds an engine lock while it calls the owner, opens or
// closes a transport: an owner's callback (1003, 1004) may Close and reopen the
// engine. Close marks the run stopped before it takes the transport, and the
// supervisor installs a new transport only under m_linkLock after looking at
// that mark, so a transport opened behind a Close is closed again at once.

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "delvocore/DelvoInteraction.h"
#include "dgramkit/UDPServer.h"
#include "iportlink/Log.h"
#include "uartkit/PortNames.h"
#include "uartkit/SerialEx.h"
#include "uartkit/StablePath.h"

using namespace CLog;

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

constexpr char kLostText[] = "网关连接丢失,正在重新连接!";
constexpr char kBackText[] = "网关已重新连接,会话已重新发送!";
// A UDP gateway is lost after this many heartbeat intervals without a frame.
constexpr int kSilentIntervals = 3;
// The interval assumed when the one told to the gateway is 0.
constexpr int kDefaultHeartSeconds = 5;

}  // namespace

struct DelvoInteraction::WatchRun {
    ReopenRecipe recipe;
    std::mutex lock;  // guards the fields below
    std::condition_variable changed;
    bool serialLost = false;  // the transport reported a read error
    bool registered = false;  // a registration since the last reopen
    // Set by Close (also read under m_linkLock without this lock).
    std::atomic<bool> stopped{false};

    template <typename F>
    void Signal(F change) {
        {
            std::lock_guard<std::mutex> guard(lock);
            change(*this);
        }
        changed.notify_all();
    }
};

// ---- settings ------------------------------------------------------------------------------

void DelvoInteraction::SetAutoReconnect(int on) {
    m_autoReconnect.store(on != 0 ? 1 : 0);
    m_autoReconnectSet.store(true);
    if (on != 0) StartWatch();
}

int DelvoInteraction::GetAutoReconnect() const { return m_autoReconnect.load(); }

void DelvoInteraction::SetReconnectBackoff(std::chrono::milliseconds first, std::chrono::milliseconds longest) {
    const int64_t f = std::max<int64_t>(1, first.count());
    m_backoffFirstMs.store(f);
    m_backoffLongestMs.store(std::max<int64_t>(f, longest.count()));
}

void DelvoInteraction::SetSerialByIdFolder(const std::string& folder) {
    std::lock_guard<std::mutex> guard(m_watchLock);
    m_byIdFolder = folder;
}

// ---- the supervisor's life -----------------------------------------------------------------------

std::shared_ptr<DelvoInteraction::WatchRun> DelvoInteraction::CurrentWatch() const {
    std::lock_guard<std::mutex> guard(m_watchLock);
    return m_watch;
}

void DelvoInteraction::StartWatch() {
    std::shared_ptr<IPortLink> link = Link();
    std::lock_guard<std::mutex> guard(m_watchLock);
    if (!m_ownerOpen.load() || m_watch || !m_recipe || !link) return;
    auto run = std::make_shared<WatchRun>();
    run->recipe = *m_recipe;
    if (run->recipe.serial) {
        // The device as it is now, by its stable name when it has one: a
        // re-plugged adapter may come back under another ttyUSB number.
        const std::string ini = run->recipe.iniPath.empty() ? uartkit::DefaultConfigPath() : run->recipe.iniPath;
        const std::string path = uartkit::ResolvePortPath(run->recipe.port, ini);
        run->recipe.path = uartkit::StableSerialPath(
            path, m_byIdFolder.empty() ? std::string(uartkit::kSerialByIdFolder) : m_byIdFolder);
        WriteLog(1, LOG_general, "信息", "自动重连已开启,串口%d重新打开时使用: %s", run->recipe.port,
                 run->recipe.path.c_str());
    } else {
        // A port of 0 was chosen by the system: the same one is bound again.
        if (auto* udp = dynamic_cast<UDPServer*>(link.get()); udp != nullptr && udp->BoundPort() != 0)
            run->recipe.port = udp->BoundPort();
        WriteLog(1, LOG_general, "信息", "自动重连已开启,网络端口%d", run->recipe.port);
    }
    if (!m_watchThread.Start("delvo-watch", [this, run] { WatchLoop(run); })) {
        Writestr(1, LOG_Errorinfo, "错误", "创建网关重连线程失败!");
        return;
    }
    m_watch = std::move(run);
}

void DelvoInteraction::StopWatch() {
    std::shared_ptr<WatchRun> run;
    {
        std::lock_guard<std::mutex> guard(m_watchLock);
        run.swap(m_watch);
    }
    if (run) {
        // Under the link lock as well: a reopen that looks at the mark under
        // it either installed its transport already (Close then closes it) or
        // sees the mark.
        {
            std::lock_guard<std::mutex> linkGuard(m_linkLock);
            run->stopped.store(true);
        }
        run->Signal([](WatchRun&) {});
    }
    const bool self = m_watchThread.OnThread();
    if (!m_watchThread.Stop(kThreadStopWait) && !self)
        Writestr(1, LOG_Errorinfo, "错误", "网关重连线程未在5000ms内结束,已放弃等待!");
}

// ---- what the receive path tells the supervisor ------------------------------------------------------------

void DelvoInteraction::NoteHeard(uint32_t address, int port) {
    if (address != 0 && port != 0) m_lastPeer.store(static_cast<uint64_t>(address) << 32 | static_cast<uint32_t>(port));
    m_lastHeardNs.store(NowNs());
}

void DelvoInteraction::NoteRegistered() {
    if (!m_reconnecting.load()) return;
    if (std::shared_ptr<WatchRun> run = CurrentWatch()) run->Signal([](WatchRun& r) { r.registered = true; });
}

bool DelvoInteraction::HandOverSerialLoss() {
    if (m_autoReconnect.load() == 0) return false;
    std::shared_ptr<WatchRun> run = CurrentWatch();
    if (!run) return false;
    run->Signal([](WatchRun& r) { r.serialLost = true; });
    return true;
}

// ---- the supervisor ----------------------------------------------------------------------------------

void DelvoInteraction::WatchLoop(const std::shared_ptr<WatchRun>& run) {
    enum class Phase { kWatching, kReopening, kAwaitingRegistration };
    Phase phase = Phase::kWatching;
    const auto first = [this] { return std::chrono::milliseconds(m_backoffFirstMs.load()); };
    std::chrono::milliseconds pause = first();
    Clock::time_point next = Clock::now();
    const auto grow = [&] { pause = std::min(pause * 2, std::chrono::milliseconds(m_backoffLongestMs.load())); };

    std::unique_lock<std::mutex> guard(run->lock);
    while (!run->stopped.load()) {
        if (phase == Phase::kWatching) {
            bool silent = false;
            if (!run->serialLost) {
                // UDP: silence counts only once the gateway has been heard.
                Clock::time_point until = Clock::now() + std::chrono::seconds(1);
                const int64_t heard = m_lastHeardNs.load();
                if (!run->recipe.serial && heard != 0 && m_autoReconnect.load() != 0) {
                    const int interval = GetHeartIntervalSec() > 0 ? GetHeartIntervalSec() : kDefaultHeartSeconds;
                    const auto limit = Clock::time_point(std::chrono::nanoseconds(heard)) +
                                       std::chrono::seconds(kSilentIntervals * interval);
                    if (Clock::now() > limit)
                        silent = true;
                    else
                        until = std::min(until, limit + std::chrono::milliseconds(1));
                }
                if (!silent) {
                    // Woken by a read error or a stop; otherwise looks again
                    // when the silence would pass its limit (or within 1 s,
                    // for a changed interval or a first frame).
                    run->changed.wait_until(guard, until);
                    continue;
                }
            }
            run->serialLost = false;
            guard.unlock();
            m_reconnecting.store(true);
            WriteLog(1, LOG_Errorinfo, "错误", "%s(%s)", kLostText,
                     silent ? "网关超过三个心跳周期无数据" : "串口读取错误或设备已移除");
            NotifyErrorMessage(BromError::ERROR_GATEWAY_LOST, kLostText);
            guard.lock();
            phase = Phase::kReopening;
            pause = first();
            next = Clock::now();
            continue;
        }

        if (phase == Phase::kReopening) {
            if (run->changed.wait_until(guard, next, [&] { return run->stopped.load(); })) break;
            guard.unlock();
            const bool open = Reopen(run);
            guard.lock();
            if (run->stopped.load()) break;
            if (open) {
                phase = Phase::kAwaitingRegistration;
                pause = first();
                next = Clock::now() + pause;
            } else {
                next = Clock::now() + pause;
                grow();
            }
            continue;
        }

        // Awaiting the registration of the reopened gateway.
        run->changed.wait_until(guard, next, [&] { return run->stopped.load() || run->registered || run->serialLost; });
        if (run->stopped.load()) break;
        if (run->serialLost) {
            // Lost again before it came back: the same loss, not reported again.
            run->serialLost = false;
            phase = Phase::kReopening;
            pause = first();
            next = Clock::now();
            continue;
        }
        if (run->registered) {
            guard.unlock();
            ResendLastSession();
            m_lastHeardNs.store(NowNs());
            m_reconnecting.store(false);
            Writestr(1, LOG_general, "信息", kBackText);
            NotifyErrorMessage(BromError::ERROR_GATEWAY_BACK, kBackText);
            guard.lock();
            phase = Phase::kWatching;
            continue;
        }
        guard.unlock();
        SendReconnectActivation();
        guard.lock();
        next = Clock::now() + pause;
        grow();
    }
}

bool DelvoInteraction::Reopen(const std::shared_ptr<WatchRun>& run) {
    const ReopenRecipe& recipe = run->recipe;
    // The lost transport goes first: a serial port is taken exclusively and a
    // UDP port bound once, so the new one could not open beside it.
    std::shared_ptr<IPortLink> old;
    {
        std::lock_guard<std::mutex> guard(m_linkLock);
        if (run->stopped.load()) return false;
        old.swap(m_link);
    }
    if (old) {
        old->macClose();
        auto* serial = dynamic_cast<SerialEx*>(old.get());
        if (serial != nullptr && serial->HasLetGo()) {
            std::lock_guard<std::mutex> guard(m_linkLock);
            m_letGoLinks.push_back(std::move(old));
        }
        old.reset();
        // What is left of a frame cut off by the loss is not the start of
        // the next connection's first frame.
        std::lock_guard<std::mutex> guard(m_paserLock);
        RsetInit();
    }

    std::shared_ptr<IPortLink> link;
    int failed = 0;
    if (recipe.serial) {
        auto serial = std::make_shared<SerialEx>();
        if (!recipe.iniPath.empty()) serial->SetConfigPath(recipe.iniPath);
        serial->macSetRev(this, &DelvoInteraction::macRevDataCallback);
        failed = serial->macOpenPath(recipe.path.c_str(), recipe.port, recipe.baudRate);
        if (failed != 0) {
            const char* info = serial->macGetErrorInfo();
            WriteLog(1, LOG_Errorinfo, "错误", "重新打开串口失败(%s): %s", recipe.path.c_str(), info ? info : "");
        }
        link = std::move(serial);
    } else {
        auto udp = std::make_shared<UDPServer>();
        udp->macSetRev(this, &DelvoInteraction::macRevDataCallback);
        const UdpOpenParam param{recipe.address, recipe.port};
        failed = udp->macOpen(&param);
        if (failed != 0) WriteLog(1, LOG_Errorinfo, "错误", "重新绑定网络端口%d失败,错误=%d", recipe.port, failed);
        link = std::move(udp);
    }
    if (failed != 0) {
        link->macClose();
        return false;
    }
    {
        // Before the new transport delivers anything: its first registration counts.
        std::lock_guard<std::mutex> guard(run->lock);
        run->registered = false;
        run->serialLost = false;
    }
    m_lastHeardNs.store(0);
    {
        std::lock_guard<std::mutex> guard(m_linkLock);
        if (!run->stopped.load()) {
            m_link = link;
            link.reset();
        }
    }
    if (link) {
        // Closed meanwhile: this transport is nobody's.
        link->macClose();
        return false;
    }
    WriteLog(1, LOG_general, "信息", "%s已重新打开,等待网关注册", recipe.serial ? "串口" : "网络端口");
    SendReconnectActivation();
    return true;
}

void DelvoInteraction::SendReconnectActivation() {
    // The gateway's last known address; the send-to address before it was heard.
    const uint64_t peer = m_lastPeer.load();
    const uint32_t address = peer != 0 ? static_cast<uint32_t>(peer >> 32) : GetSndToAddr();
    const int port = peer != 0 ? static_cast<int>(static_cast<uint32_t>(peer)) : GetSndToPort();
    const unsigned char registerAgain = 1;
    const SentRequest r = SendRequestTo(address, port, CMD_RESTART_NETGATE, nullptr, &registerAgain, 1,
                                        "触发网关重新发起注册,激活网关命令(重连)");
    if (!r.sent) Writestr(1, LOG_Errorinfo, "错误", "触发网关重新发起注册,激活网关(重连),发送失败!");
}

void DelvoInteraction::ResendLastSession() {
    std::vector<unsigned char> body;
    {
        std::lock_guard<std::mutex> guard(m_lastSessionLock);
        if (!m_haveLastSession) return;
        body = m_lastSessionBody;
    }
    const int mode = body.size() >= 2 ? body[1] : 0;
    const char* caption = SessionCaption(mode);
    // The same kind, identifier and parameters; the answer memory, the
    // identifiers and the result store stay as they are, so that answers
    // delivered before the loss are repeats now.
    const SentRequest sent = SendRequest(CMD_SET_SESSION, nullptr, body.data(), static_cast<int>(body.size()), caption,
                                         static_cast<int>(kBPMaxFrameSize));
    if (sent.sent)
        WriteLog(1, LOG_general, "信息", "%s,重连后重新发送(会话号%d)", caption, body.empty() ? 0 : body[0]);
    else
        WriteLog(1, LOG_Errorinfo, "错误", "%s,重连后重新发送失败!", caption);
}
