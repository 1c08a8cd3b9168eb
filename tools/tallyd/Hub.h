#pragma once

// The service's state: the gateways (one vote server of libbromhub each), the
// current session with its records and tally, the display's hide switch, and
// the event log that the event stream serves. Engine callbacks only copy what
// they carry into a queue; the thread `tallyd-events` turns it into events, so
// that the engine's work thread never waits for a client.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace tallyd {

using Json = nlohmann::json;

// One gateway as the options name it.
struct GatewayLink {
    bool serial = false;
    std::string host;  // UDP: the gateway's IPv4 address
    int port = 0;
    std::string localIp;  // UDP: the address to bind ("" every interface)
    int localPort = 0;
    int serialPort = 0;      // serial: port number n of COMn
    std::string serialPath;  // serial: a device path, opened by the number that maps to it
    int baud = 115200;
    std::string Text() const;
};

// "HOST:PORT" (IPv4). False with the reason.
bool ParseAddress(const std::string& text, std::string& host, int& port, std::string& why);
// "COMn" or "n" (n of 1 or more), or a device path (starting with '/').
bool ParseSerialPort(const std::string& text, GatewayLink& link, std::string& why);

// What a request handler answers: an HTTP status and a JSON body.
struct Reply {
    int status = 200;
    Json body;
};
// {"error": text} with `status`.
Reply Error(int status, const std::string& text);

class Hub {
public:
    // What an engine callback carried.
    struct Incoming {
        int kind = 0;  // the callback index
        size_t gateway = 0;
        int code = 0;
        std::string text, feature, version, name, id;
        uint16_t seq = 0, sessionId = 0;
        uint8_t status = 0, tlvType = 0;
        uint8_t record[16] = {};
    };

    struct Options {
        // Events kept: those of the current and of the last session (and
        // before the first session, everything), at most this many; a client
        // asking for events no longer kept gets a "reset".
        size_t eventLimit = 200000;
        // When set, called with every callback as it is handed over, on the
        // engine's thread before it is queued (bench_tallyd times the records
        // here); it must return at once.
        std::function<void(const Incoming&)> onPost;
    };
    explicit Hub(Options options);
    Hub() : Hub(Options{}) {}
    ~Hub();  // closes every gateway, then stops the event thread
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    // Creates a server per gateway and opens it; false with the reason at the
    // first that does not open (those opened stay open).
    bool Open(const std::vector<GatewayLink>& gateways, std::string& why);

    Json Gateways() const;
    Json Session() const;  // {"session": null} before the first
    Json Tally() const;
    // Records of the current session after record number `since` (0: all).
    Json Records(uint64_t since) const;
    Json Display() const;

    // The changing requests; each checks its whole body first and changes
    // nothing when it refuses it.
    Reply StartSession(const Json& body);
    Reply KeypadCommand(const Json& body);
    Reply SetDisplay(const Json& body);

    // ---- event log ----
    using EventText = std::shared_ptr<const std::string>;
    struct Batch {
        bool reset = false;  // events after `since` are no longer kept: the client starts again
        uint64_t first = 0;  // the first sequence number kept
        uint64_t last = 0;   // the newest sequence number given out
        std::vector<std::pair<uint64_t, EventText>> events;
    };
    // Up to `max` events after `since` that are kept.
    Batch EventsAfter(uint64_t since, size_t max) const;
    uint64_t LastSeq() const;
    // Called (on the event thread or a request's thread) after events were
    // added; must not block. Returns an id for Unsubscribe.
    int Subscribe(std::function<void()> notify);
    void Unsubscribe(int id);
    // Waits until the event thread has handled everything queued so far (tests).
    void Flush();

    // Engine callbacks land here (any engine thread); public for the C trampolines.
    void Post(Incoming item);

private:
    struct Gateway;
    struct SessionState;
    void EventLoop();
    void Handle(const Incoming& item);
    // Adds `event` (its "seq" set here) under m_mu; returns listeners to notify.
    void AddEvent(Json event);
    void Notify();
    uintptr_t HandleOf(size_t gateway) const;

    const Options m_options;
    std::vector<std::unique_ptr<Gateway>> m_gateways;  // fixed after Open

    mutable std::mutex m_mu;  // everything below
    std::unique_ptr<SessionState> m_session;
    bool m_hidden = false;
    uint64_t m_seq = 0;
    uint64_t m_sessionStart = 0;  // the current session's event
    std::deque<std::pair<uint64_t, EventText>> m_log;
    std::map<int, std::function<void()>> m_listeners;
    int m_nextListener = 1;

    std::mutex m_inMu;
    std::condition_variable m_inCv;
    std::deque<Incoming> m_in;
    uint64_t m_posted = 0, m_handled = 0;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace tallyd
