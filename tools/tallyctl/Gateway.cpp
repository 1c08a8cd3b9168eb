/*
 * Implements `tallyctl gateway`: RunGateway parses the connection options and one action, then
 * checks the action's arguments before any network traffic. It hands them to GatewayCommand, which
 * opens the engine through EngineOpener, waits for the gateway's registration and runs the action
 * as send-then-wait steps. The engine reports replies through Session's static callbacks. These
 * copy the data into maps keyed by SeqNo under one mutex and wake the waiting command thread,
 * which reads those maps only under the same mutex. A SeqNo of 0 from a send call is treated as a
 * request that could not be sent.
 */
#include "Gateway.h"

#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "Connection.h"
#include "Link.h"
#include "delvocore/DelvoInteraction.h"

namespace tallyctl {

// Printed to `out` for --help and to `err` after each usage error; the connection options' part
// comes from kConnectionUsage.
const std::string kGatewayUsage =
    std::string(
        "usage: tallyctl gateway (--udp HOST:PORT [--local ADDR:PORT] | --serial N|PATH [--baud N])\n"
        "                        [--timeout SECONDS] [ACTION [ARGUMENTS]]\n"
        "\n") +
    kConnectionUsage +
    "\n"
    "actions (each waits for the gateway's registration first):\n"
    "  info                 print the registration, hardware information and network settings (default)\n"
    "  set-name TEXT        device name (12 bytes at most)\n"
    "  set-feature TEXT     feature code (12 bytes at most)\n"
    "  set-channel N        radio channel 0-31\n"
    "  set-poweroff N       keypad power-off delay 0-255 (0: device default, 255: never)\n"
    "  set-beep on|off      keypads beep on a key press\n"
    "  set-report on|off    keypads send status reports periodically\n"
    "  set-net [--dhcp on|off] [--ip A] [--mask A] [--router A] [--dns1 A] [--dns2 A]\n"
    "          [--server HOST] [--server-port N]\n"
    "                       network settings; what is not given stays as the gateway has it\n"
    "  restart              hardware restart; waits for the new registration\n"
    "  activate             make the gateway register again; waits for the registration\n"
    "  update start|stop    start or stop a firmware update\n";

namespace {

using Clock = std::chrono::steady_clock;

// Stops at the first NUL or after `width` bytes, so a field filled completely without a terminator
// still gives at most `width` characters.
std::string Text(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

// Prints the hex form from TeshDevID_formatstr, two blanks, then the decimal form with its first
// six and last two characters cut away.
std::string DevIdText(const TeshDevID_& id) {
    char hex[kTeshDevIDTextMax + 1];
    TeshDevID_formatstr(&id, hex, sizeof hex);
    std::string dec;
    TeshDevID_formatstr_DEC(&id, dec);
    return std::string(hex) + "  " + dec.substr(6, dec.size() - 8);
}

// Only the exact lowercase words are accepted; on any other text `on` is left untouched and the
// result is false.
bool ParseOnOff(const std::string& text, bool& on) {
    if (text == "on") return on = true, true;
    if (text == "off") return on = false, true;
    return false;
}

// The ResCmd and StatusCode of a reply, as the engine's callbacks hand it over
// (whether the gateway answered with 0xFF or with the request's own code).
struct Reply {
    uint8_t resCmd = 0;
    uint8_t status = 0;
};

// Everything the engine reports through its callbacks, collected for the
// waiting command thread.
class Session {
public:
    // Each callback gets `this` as its context, which the static handlers cast back to Session;
    // the destructor closes the engine before any member is destroyed.
    Session() {
        m_engine.ON_NETGATE_MESSAGE(this, NETGATE_CB_REGISTER, NetgateCallback(&OnRegister));
        m_engine.ON_NETGATE_MESSAGE(this, NETGATE_CB_HARDWARE_INFO, NetgateCallback(&OnHardwareInfo));
        m_engine.ON_NETGATE_MESSAGE(this, NETGATE_CB_GET_IP_INFO, NetgateCallback(&OnNetInfo));
        m_engine.ON_NETGATE_MESSAGE(this, NETGATE_CB_SET_IP_INFO, NetgateCallback(&OnSetNetInfo));
        m_engine.ON_NETGATE_MESSAGE(this, NETGATE_CB_SET_HARDWARE_INFO, NetgateCallback(&OnSetHardwareInfo));
    }
    ~Session() { m_engine.Close(); }

    DelvoInteraction& Engine() { return m_engine; }

    // Waits until `done` holds (under the lock) or the time-out passes.
    bool WaitFor(std::chrono::milliseconds limit, const std::function<bool()>& done) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate is checked before sleeping and after each wake-up, so a reply stored
        // before the wait began is found at once; false only when the time-out passes with `done`
        // still false.
        return m_changed.wait_for(lock, limit, done);
    }

    std::mutex m_mutex;
    // A count rather than a flag, so Restart can tell a new registration from the one already seen
    // by comparing with a count taken earlier.
    int m_registrations = 0;
    TeshDevID_ m_gateway{};
    RegisterBody_ m_register{};
    std::map<uint16_t, Reply> m_replies;  // by SeqNo
    // Records are keyed by the SeqNo of the request that fetched them, beside that request's entry
    // in m_replies, so each read waits for its own answer.
    std::map<uint16_t, HardwareInfoExtendData_> m_hardware;
    std::map<uint16_t, NetGateIP_> m_network;
    // The set-hardware reply carries no SeqNo: the last one.
    std::optional<Reply> m_setHardwareReply;
    std::optional<SetHardwareInfoExtendDataEx_> m_setHardware;

private:
    // Every callback writes through here, so a WaitFor predicate never sees a half-written record;
    // the notify comes after the lock is released, so woken waiters can take it at once.
    void Update(const std::function<void()>& change) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            change();
        }
        m_changed.notify_all();
    }

    // Each registration overwrites the stored gateway id and body and raises the count.
    static void OnRegister(void* context, const TeshDevID_* gateway, const RegisterBody_* body) {
        auto* s = static_cast<Session*>(context);
        s->Update([&] {
            s->m_gateway = *gateway;
            s->m_register = *body;
            ++s->m_registrations;
        });
    }
    static void OnHardwareInfo(void* context, const BPMessageHeader_* header, const BPRbody_* reply,
                               const HardwareInfoExtendData_* info) {
        auto* s = static_cast<Session*>(context);
        s->Update([&] {
            // The record and the reply are stored in one locked change, so once the reply is
            // visible the record is too.
            s->m_hardware[header->SeqNo] = *info;
            s->m_replies[header->SeqNo] = {reply->ResCmd, reply->StatusCode};
        });
    }
    static void OnNetInfo(void* context, const BPMessageHeader_* header, const BPRbody_* reply, const NetGateIP_* ip) {
        auto* s = static_cast<Session*>(context);
        s->Update([&] {
            s->m_network[header->SeqNo] = *ip;
            s->m_replies[header->SeqNo] = {reply->ResCmd, reply->StatusCode};
        });
    }
    static void OnSetNetInfo(void* context, const BPMessageHeader_* header, const BPRbody_* reply) {
        auto* s = static_cast<Session*>(context);
        s->Update([&] { s->m_replies[header->SeqNo] = {reply->ResCmd, reply->StatusCode}; });
    }
    // This reply carries no SeqNo, so only the latest one is kept; SetHardware clears both fields
    // before it sends.
    static void OnSetHardwareInfo(void* context, const BPRbody_* reply, const SetHardwareInfoExtendDataEx_* info) {
        auto* s = static_cast<Session*>(context);
        s->Update([&] {
            s->m_setHardwareReply = Reply{reply->ResCmd, reply->StatusCode};
            s->m_setHardware = *info;
        });
    }

    DelvoInteraction m_engine;
    std::condition_variable m_changed;
};

// Applies a set-* action to the gateway's hardware information; false with
// the reason in `why` for arguments that make no sense.
bool ApplyHardwareChange(const std::string& a, const std::vector<std::string>& v, HardwareInfoExtendData_& h,
                         std::string& why) {
    // Runs twice for a set-* action: first on a zeroed scratch record in RunGateway, only to check
    // the arguments, then in SetHardware on the record read from the gateway.
    if (v.size() != 1) return why = a + " takes one argument", false;
    long n = 0;
    bool on = false;
    if (a == "set-name" || a == "set-feature") {
        if (v[0].size() > 12) return why = a + ": at most 12 bytes", false;
        char* field = a == "set-name" ? h.DevName : h.FeatureCode;
        // Zero-filled first, so "Room 4" leaves 6 text bytes and 6 zeros; a 12-byte text fills the
        // field without a terminator, which Text's width limit handles.
        std::memset(field, 0, 12);
        std::memcpy(field, v[0].data(), v[0].size());
    } else if (a == "set-channel") {
        if (!ParseInt(v[0], 0, 31, n)) return why = "set-channel: a channel 0-31", false;
        h.Channel = static_cast<uint8_t>(n);
    } else if (a == "set-poweroff") {
        if (!ParseInt(v[0], 0, 255, n)) return why = "set-poweroff: a delay 0-255", false;
        h.PowOffDelay = static_cast<uint8_t>(n);
    } else if (a == "set-beep" || a == "set-report") {
        if (!ParseOnOff(v[0], on)) return why = a + ": on or off", false;
        const uint8_t bit = a == "set-beep" ? HARDWARE_FLAG_KEY_BEEP : HARDWARE_FLAG_STATUS_REPORT;
        // Only the chosen bit changes: with both bits set, "set-beep off" clears the beep bit and
        // keeps the status-report bit.
        h.Flags = static_cast<uint8_t>(on ? (h.Flags | bit) : (h.Flags & ~bit));
    } else {
        return why = "unknown action \"" + a + "\"", false;
    }
    return true;
}

// The settings set-net changes; what is not given stays as the gateway has it.
// Addresses in network order.
struct NetChange {
    std::optional<uint32_t> ip, mask, router, dns1, dns2;
    std::optional<bool> dhcp;
    std::optional<std::string> server;
    std::optional<uint16_t> serverPort;
};

bool ParseNetChange(const std::vector<std::string>& v, NetChange& c, std::string& why) {
    for (size_t i = 0; i < v.size(); i += 2) {
        const std::string& key = v[i];
        if (i + 1 >= v.size()) return why = "set-net: " + key + " needs a value", false;
        const std::string& value = v[i + 1];
        std::optional<uint32_t>* address = key == "--ip"       ? &c.ip
                                           : key == "--mask"   ? &c.mask
                                           : key == "--router" ? &c.router
                                           : key == "--dns1"   ? &c.dns1
                                           : key == "--dns2"   ? &c.dns2
                                                               : nullptr;
        long n = 0;
        bool on = false;
        if (address != nullptr) {
            in_addr a{};
            // inet_pton leaves s_addr in network order, the order sndDevNetIP takes.
            if (inet_pton(AF_INET, value.c_str(), &a) != 1) return why = key + ": not an IPv4 address", false;
            *address = a.s_addr;
        } else if (key == "--dhcp") {
            if (!ParseOnOff(value, on)) return why = "--dhcp: on or off", false;
            c.dhcp = on;
        } else if (key == "--server") {
            if (value.empty() || value.size() > kNetGateServerNameMax)
                return why = "--server: a name or address of 1 to 255 bytes", false;
            c.server = value;
        } else if (key == "--server-port") {
            if (!ParseInt(value, 0, 65535, n)) return why = "--server-port: 0-65535", false;
            c.serverPort = static_cast<uint16_t>(n);
        } else {
            return why = "set-net: unknown option " + key, false;
        }
    }
    return true;
}

struct Options {
    ConnectionOptions connection;
    // Stays "info" when no action follows the options.
    std::string action = "info";
    std::vector<std::string> actionArgs;
};

class GatewayCommand {
public:
    GatewayCommand(const Options& o, std::ostream& out, std::ostream& err) : m_o(o), m_out(out), m_err(err) {}

    int Run() {
        // Every action opens the engine and waits for the first registration, so each one prints
        // the registration before its own output.
        if (!Open()) return 1;
        if (!WaitRegistration(0)) return 1;
        PrintRegistration();
        const std::string& a = m_o.action;
        if (a == "info") return Info();
        if (a == "set-net") return SetNet();
        if (a == "restart" || a == "activate") return Restart(a == "restart");
        if (a == "update") return Update();
        // Only the set-* hardware actions reach this point, because RunGateway rejects every other
        // name.
        return SetHardware();
    }

private:
    bool Open() {
        std::string why;
        // Fail prints the reason and returns false, so a failed Open yields false after the
        // message.
        return m_opener.Open(m_s.Engine(), m_o.connection, why) || Fail(why);
    }

    bool Fail(const std::string& why) {
        m_err << "tallyctl gateway: " << why << "\n";
        return false;
    }

    bool WaitRegistration(int seen) {
        // `seen` is 0 for the first registration; Restart passes the count from before its
        // request, so only a newer registration ends the wait.
        if (m_s.WaitFor(m_o.connection.timeout, [&] { return m_s.m_registrations > seen; })) return true;
        return Fail("no registration from the gateway within " + std::to_string(m_o.connection.timeout.count()) +
                    " ms");
    }

    // Waits for the reply to `seqNo` and prints its status; true for success.
    bool WaitReply(uint16_t seqNo, const char* what) {
        // A SeqNo of 0 from the send call counts as a failed send; nothing is awaited then.
        if (seqNo == 0) return Fail(std::string("could not send the ") + what + " request");
        return ShowReply(seqNo, what, [&]() -> std::optional<Reply> {
            const auto it = m_s.m_replies.find(seqNo);
            if (it == m_s.m_replies.end()) return std::nullopt;
            return it->second;
        });
    }

    // Waits until `found` (under the session's lock) has the reply, prints it;
    // true for success.
    bool ShowReply(uint16_t seqNo, const char* what, const std::function<std::optional<Reply>()>& found) {
        std::optional<Reply> got;
        // The predicate copies the lookup into `got` while the session lock is held, so the reply
        // is read under the lock the callbacks write under and needs no second lookup after
        // waking.
        if (!m_s.WaitFor(m_o.connection.timeout, [&] { return (got = found()).has_value(); }))
            return Fail(std::string("no reply to the ") + what + " request (SeqNo " + std::to_string(seqNo) +
                        ") within " + std::to_string(m_o.connection.timeout.count()) + " ms");
        const Reply r = *got;
        const char* name = BPCmdName(r.resCmd);
        char code[8];
        std::snprintf(code, sizeof code, "0x%02X", r.resCmd);
        m_out << "reply to " << what << " (SeqNo " << seqNo << "): ResCmd " << code << " " << (name ? name : "")
              << ", StatusCode " << StatusText(r.status) << "\n";
        // The reply is printed even when refused; any status other than STATUS_SUCCESS then fails
        // the step.
        if (r.status != STATUS_SUCCESS) return Fail(std::string("the gateway refused the ") + what + " request");
        return true;
    }

    TeshDevID_ Gateway() {
        std::lock_guard<std::mutex> lock(m_s.m_mutex);
        return m_s.m_gateway;
    }

    void PrintRegistration() {
        std::lock_guard<std::mutex> lock(m_s.m_mutex);
        const RegisterBody_& r = m_s.m_register;
        m_out << "registration\n"
              << "  gateway        " << DevIdText(m_s.m_gateway) << "\n"
              << "  feature code   " << Text(r.FeatureCode, sizeof r.FeatureCode) << "\n"
              << "  firmware       " << int(r.Version[0]) << "." << int(r.Version[1]) << "." << int(r.Version[2]) << "."
              << int(r.Version[3]) << "\n"
              << "  name           " << Text(r.Name, sizeof r.Name) << "\n";
    }

    std::optional<HardwareInfoExtendData_> ReadHardware() {
        const TeshDevID_ gw = Gateway();
        const uint16_t seq = m_s.Engine().sndGetHardwareInfo(&gw);
        if (!WaitReply(seq, "hardware information")) return std::nullopt;
        // Returns at once when OnHardwareInfo stored the record with the reply; if the record is
        // missing, the step fails after a further time-out.
        if (!m_s.WaitFor(m_o.connection.timeout, [&] { return m_s.m_hardware.count(seq) > 0; })) {
            Fail("the hardware information reply carried no information");
            return std::nullopt;
        }
        std::lock_guard<std::mutex> lock(m_s.m_mutex);
        // The count check above makes this a copy of an existing entry, never an insert.
        return m_s.m_hardware[seq];
    }

    std::optional<NetGateIP_> ReadNetwork() {
        const TeshDevID_ gw = Gateway();
        const uint16_t seq = m_s.Engine().sndDevGetNetIP(&gw);
        if (!WaitReply(seq, "network settings")) return std::nullopt;
        if (!m_s.WaitFor(m_o.connection.timeout, [&] { return m_s.m_network.count(seq) > 0; })) {
            Fail("the network settings reply carried no settings");
            return std::nullopt;
        }
        std::lock_guard<std::mutex> lock(m_s.m_mutex);
        return m_s.m_network[seq];
    }

    void PrintHardware(const HardwareInfoExtendData_& h) {
        std::string delay = std::to_string(h.PowOffDelay);
        // 0 and 255 get the same meanings the usage text gives them.
        if (h.PowOffDelay == 0) delay += " (device default)";
        if (h.PowOffDelay == 255) delay += " (never)";
        m_out << "hardware information\n"
              << "  device name    " << Text(h.DevName, sizeof h.DevName) << "\n"
              << "  feature code   " << Text(h.FeatureCode, sizeof h.FeatureCode) << "\n"
              << "  channel        " << int(h.Channel) << " (" << Get24Gmhz(h.Channel) << " MHz)\n"
              << "  power-off      " << delay << "\n"
              << "  key beep       " << ((h.Flags & HARDWARE_FLAG_KEY_BEEP) ? "on" : "off") << "\n"
              << "  status report  " << ((h.Flags & HARDWARE_FLAG_STATUS_REPORT) ? "on" : "off") << "\n";
    }

    // The network record as the engine hands it: addresses and port in host order.
    void PrintNetwork(const NetGateIP_& n) {
        // A name length of 0 means the server is held as an address, printed dotted; otherwise the
        // name is cut at its stated length or first NUL.
        const std::string server = n.ServerNameLen == 0
                                       ? Dotted(n.ServerIP)
                                       : std::string(n.ServerName, strnlen(n.ServerName, n.ServerNameLen));
        m_out << "network settings\n"
              << "  DHCP           " << (n.DHCP ? "on" : "off") << "\n"
              << "  IP             " << Dotted(htonl(n.IP)) << "\n"
              << "  mask           " << Dotted(htonl(n.Mask)) << "\n"
              << "  router         " << Dotted(htonl(n.Router)) << "\n"
              << "  DNS            " << Dotted(htonl(n.DNS1)) << ", " << Dotted(htonl(n.DNS2)) << "\n"
              << "  server         " << server << ":" << n.ServerPort << "\n";
    }

    int Info() {
        const auto hw = ReadHardware();
        if (!hw) return 1;
        PrintHardware(*hw);
        const auto net = ReadNetwork();
        if (!net) return 1;
        PrintNetwork(*net);
        return 0;
    }

    int SetHardware() {
        auto hw = ReadHardware();
        if (!hw) return 1;
        std::string why;
        // The result is not checked because RunGateway ran the same check on a scratch record;
        // applying the change to the record just read keeps every other field as the gateway has
        // it.
        ApplyHardwareChange(m_o.action, m_o.actionArgs, *hw, why);  // checked before the open
        SetHardwareInfoBodyEx_ body{};
        body.DevID = Gateway();
        body.Info = *hw;
        const TeshDevID_ gw = body.DevID;
        {
            std::lock_guard<std::mutex> lock(m_s.m_mutex);
            // Cleared before sending, so ShowReply cannot pick up a reply left from an earlier
            // request.
            m_s.m_setHardware.reset();
            m_s.m_setHardwareReply.reset();
        }
        const uint16_t seq = m_s.Engine().sndSetHardwareInfoEx(&gw, &body);
        if (seq == 0) return Fail("could not send the set hardware information request"), 1;
        if (!ShowReply(seq, "set hardware information", [&] { return m_s.m_setHardwareReply; })) return 1;
        HardwareInfoExtendData_ now;
        {
            std::lock_guard<std::mutex> lock(m_s.m_mutex);
            // OnSetHardwareInfo stores the record in the same change as the reply, so after
            // ShowReply succeeds the record is present.
            now = m_s.m_setHardware->Info;
        }
        m_out << "the gateway now holds:\n";
        PrintHardware(now);
        return 0;
    }

    int SetNet() {
        auto net = ReadNetwork();
        if (!net) return 1;
        NetChange c;
        std::string why;
        // The result is not checked because RunGateway already parsed the same arguments.
        ParseNetChange(m_o.actionArgs, c, why);  // checked before the open
        // The engine takes addresses in network order; the record it hands out
        // holds them in host order.
        const std::string server = c.server.value_or(
            net->ServerNameLen == 0 ? Dotted(net->ServerIP)
                                    : std::string(net->ServerName, strnlen(net->ServerName, net->ServerNameLen)));
        const TeshDevID_ gw = Gateway();
        const uint16_t seq = m_s.Engine().sndDevNetIP(
            &gw, c.ip.value_or(htonl(net->IP)), c.mask.value_or(htonl(net->Mask)),
            c.router.value_or(htonl(net->Router)), c.dns1.value_or(htonl(net->DNS1)), c.dns2.value_or(htonl(net->DNS2)),
            c.dhcp.value_or(net->DHCP != 0) ? 1 : 0, server.c_str(), c.serverPort.value_or(net->ServerPort));
        if (!WaitReply(seq, "set network settings")) return 1;
        // Reads the settings back, so what is printed is what the gateway reports after the
        // change.
        const auto now = ReadNetwork();
        if (!now) return 1;
        PrintNetwork(*now);
        return 0;
    }

    int Restart(bool hardware) {
        int seen;
        {
            std::lock_guard<std::mutex> lock(m_s.m_mutex);
            // The count is taken before sending, so a registration arriving between the send and
            // the wait still counts as new.
            seen = m_s.m_registrations;
        }
        const TeshDevID_ gw = Gateway();
        // A hardware restart and an activation differ only in the request sent; both end when the
        // gateway registers again.
        const uint16_t seq = hardware ? m_s.Engine().sndRestartNetgate(0, &gw) : m_s.Engine().ActiveNetgate(&gw);
        if (seq == 0) {
            Fail("could not send the restart request");
            return 1;
        }
        m_out << (hardware ? "restart" : "activation") << " sent (SeqNo " << seq << ")\n";
        if (!WaitRegistration(seen)) return 1;
        m_out << "registered again\n";
        PrintRegistration();
        return 0;
    }

    // The engine hands the firmware update's reply to no callback: the request
    // is reported as sent.
    int Update() {
        const TeshDevID_ gw = Gateway();
        // RunGateway has already required exactly one argument, "start" or "stop", so index 0
        // exists.
        const bool start = m_o.actionArgs[0] == "start";
        const char* what = start ? "firmware update start" : "firmware update stop";
        const uint16_t seq = m_s.Engine().sndSetHardwareUpdate(&gw, start ? 1 : 0);
        if (seq == 0) return Fail(std::string("could not send the ") + what + " request"), 1;
        m_out << what << " sent (SeqNo " << seq << ")\n";
        return 0;
    }

    const Options& m_o;
    std::ostream& m_out;
    std::ostream& m_err;
    // Members are destroyed in reverse order of declaration, so m_s, whose destructor closes the
    // engine, goes before m_opener.
    EngineOpener m_opener;  // declared first: its Open.ini stays until the engine has closed
    Session m_s;
};

}  // namespace

int RunGateway(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    Options o;
    std::string why;
    size_t i = 0;
    auto usage = [&](const std::string& reason) {
        err << "tallyctl gateway: " << reason << "\n" << kGatewayUsage;
        return 2;
    };
    // Options are read only while arguments start with "--". The first other argument is the
    // action, so connection options must come before it, and later "--" arguments such as
    // set-net's go to actionArgs.
    for (; i < args.size() && args[i].rfind("--", 0) == 0; ++i) {
        if (args[i] == "--help") {
            out << kGatewayUsage;
            return 0;
        }
        const OptionTaken taken = TakeConnectionOption(args, i, o.connection, why);
        if (taken == OptionTaken::kError) return usage(why);
        if (taken == OptionTaken::kNo) return usage("unknown option " + args[i]);
    }
    if (!ConnectionComplete(o.connection, why)) return usage(why);
    if (i < args.size()) o.action = args[i++];
    o.actionArgs.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());

    static const char* const kActions[] = {"info",         "set-name", "set-feature", "set-channel",
                                           "set-poweroff", "set-beep", "set-report",  "set-net",
                                           "restart",      "activate", "update"};
    bool known = false;
    for (const char* a : kActions) known = known || o.action == a;
    // Any name outside the list is a usage error (exit 2) before any connection is made.
    if (!known) return usage("unknown action \"" + o.action + "\"");
    if ((o.action == "info" || o.action == "restart" || o.action == "activate") && !o.actionArgs.empty())
        return usage(o.action + " takes no arguments");
    // The set-* hardware actions, except set-net, are checked on a zeroed scratch record, so bad
    // arguments exit with 2 without contacting the gateway.
    if (o.action.rfind("set-", 0) == 0 && o.action != "set-net") {
        HardwareInfoExtendData_ scratch{};
        if (!ApplyHardwareChange(o.action, o.actionArgs, scratch, why)) return usage(why);
    }
    NetChange net;
    // This parse only checks the arguments; SetNet parses them again after reading the gateway's
    // settings.
    if (o.action == "set-net" && !ParseNetChange(o.actionArgs, net, why)) return usage(why);
    if (o.action == "update" && (o.actionArgs.size() != 1 || (o.actionArgs[0] != "start" && o.actionArgs[0] != "stop")))
        return usage("update: start or stop");

    // The command holds references to `o`, `out` and `err`, all of which outlive Run.
    GatewayCommand command(o, out, err);
    return command.Run();
}

}  // namespace tallyctl
