#pragma once

// What the terminal, batch-numbering and score-display pages share and what
// needs no widget: keypad identifier parsing, reply texts, the link-test
// statistics, and the sender that runs keypad requests off the
// user-interface thread.

#include <QObject>
#include <QString>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "EngineBridge.h"
#include "delvocore/TeshDevID.h"

namespace tallydesk {

// Parses a keypad identifier typed as three fields: type (88 or 255), date
// "YYYYMMDD" (exactly 8 digits forming a real date) and serial (0..65535).
// Returns 0 and fills `out` (year modulo 100), or the number of the first bad
// field (1, 2 or 3); `out` is untouched then.
int ParseKeypadId(const QString& type, const QString& date, const QString& serial, TeshDevID_* out);

// "%d-%02d%02d%02d-%d": type, year, month, day, serial.
QString FormatKeypadId(const TeshDevID_& id);
// The engine's "[DEC]" text without its prefix and line end.
QString FormatKeypadIdDec(const TeshDevID_& id);

// Status texts of the set-hardware and LED replies.
QString ReplyStatusText(int status);

// The idle power-off box: a number typed (clamped to 0..255) or "不自动关机"
// (255). False for anything else.
bool ParsePowerOffTime(const QString& text, uint8_t* out);

// Text cut to at most `maxBytes` bytes of UTF-8 without splitting a
// character (the engine cuts at the byte).
std::string Utf8Field(const QString& text, int maxBytes = 12);

// The log texts of replies of kinds 2, 5 and 9.
QString DevHardwareInfoText(const DevHardwareInfoEvent& e);
QString SetDevHardwareInfoText(const SetDevHardwareInfoEvent& e);
QString LedReplyText(const LedEvent& e);

// Running statistics of a link test.
class LinkStats {
public:
    void Reset();
    // A reply from keypad `serial`: returns how many replies that keypad has
    // given, this one included.
    int AddReply(uint16_t serial, uint8_t devSignal, uint8_t gatewaySignal);
    void CountRequest() { ++m_requests; }
    int Requests() const { return m_requests; }
    int Replies() const { return m_replies; }
    double DevSignalAverage() const { return m_replies ? double(m_devSum) / m_replies : 0.0; }
    double GatewaySignalAverage() const { return m_replies ? double(m_gatewaySum) / m_replies : 0.0; }
    int RepliesFrom(uint16_t serial) const;

private:
    int m_requests = 0;
    int m_replies = 0;
    long long m_devSum = 0;
    long long m_gatewaySum = 0;
    std::map<uint16_t, int> m_perKeypad;
};

// The log text of one link-test reply with the statistics after it.
QString LinkTestReplyText(const LinkTestBPRBody_& body, int fromKeypad, const LinkStats& stats);

// Runs keypad requests one after another on a thread of its own
// ("desk-keypad"): the engine sends each keypad request up to five times,
// 80 ms apart, and the user-interface thread must not wait for that. The
// result (the request's SeqNo, 0 on failure) comes back to `receiver` on the
// receiver's thread; it is dropped when the receiver is gone.
class KeypadSender {
public:
    KeypadSender();
    ~KeypadSender();  // drops what has not started, waits for the running request
    KeypadSender(const KeypadSender&) = delete;
    KeypadSender& operator=(const KeypadSender&) = delete;

    void Post(QObject* receiver, std::function<unsigned short()> request,
              std::function<void(unsigned short)> done = nullptr);
    // Requests posted and not yet finished.
    int Pending() const;

private:
    struct Job {
        QObject* receiver;
        std::function<unsigned short()> request;
        std::function<void(unsigned short)> done;
    };
    void Run();

    mutable std::mutex m_mu;
    std::condition_variable m_cv;
    std::deque<Job> m_jobs;
    int m_pending = 0;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace tallydesk
