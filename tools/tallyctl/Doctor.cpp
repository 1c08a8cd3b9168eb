/*
 * Checks a PC for what a gateway needs and prints one ok, warn or FAIL line per check through
 * Report, which counts failures and warnings for the exit status (0 with no failure, 1 with any, 2
 * on a usage error). RunDoctor runs the checks in an order that matters: Open.ini first, because
 * its SERIAL section picks which serial ports are checked, then device access and busy state, the
 * result store, and the UDP port, which must bind free before the UDP gateway check opens the
 * engine on it. Processes holding a device or socket are found by scanning a proc tree, and every
 * system root can be redirected through TALLY_DOCTOR_* variables. The gateway checks open the
 * engine inside a temporary TALLY_HOME made by EngineHome and wait on a Listener for the first
 * registration or heartbeat.
 */
#include "Doctor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "Connection.h"
#include "Records.h"
#include "delvocore/DelvoInteraction.h"
#include "iportlink/MessageBox.h"
#include "uartkit/PortNames.h"
#include "uartkit/UartkitEnum.h"
#include "utilkit/Ini.h"
#include "utilkit/Platform.h"

namespace tallyctl {

namespace fs = std::filesystem;

namespace {

// Printed to out for --help and to err after the reason on a usage error; the default UDP port it
// names must match kDefaultUdpPort.
const char kDoctorUsage[] =
    "usage: tallyctl doctor [--serial COMn|PATH] [--baud N] [--udp [ADDR:]PORT] [--gateway ADDR:PORT]\n"
    "                       [--wait SECONDS] [--json]\n"
    "\n"
    "Checks this PC for what a gateway needs and prints one line per check: ok, warn or FAIL,\n"
    "what was found and, when not ok, the fix.\n"
    "\n"
    "  --serial COMn|PATH   the gateway's serial port (a number, COMn or a device path); its\n"
    "                       group access and holders are checked and the gateway is asked to\n"
    "                       register on it. Without it the ports of section SERIAL of Open.ini\n"
    "                       are checked, or else every serial device present.\n"
    "  --baud N             baud rate of the serial gateway check (default 115200)\n"
    "  --udp [ADDR:]PORT    the UDP address and port the PC listens on for gateways (ADDR\n"
    "                       default 0.0.0.0); checked free, then bound for the gateway check\n"
    "  --gateway ADDR:PORT  a gateway's own (unicast) address: the activation command goes\n"
    "                       there; without it the doctor only listens (UDP port 6688 when\n"
    "                       --udp is not given). Broadcast addresses are refused.\n"
    "  --wait SECONDS       how long to wait for a registration or heartbeat (default 5)\n"
    "  --json               one JSON object per check instead of the text lines\n"
    "\n"
    "exit status: 0 every check passed (warnings allowed), 1 a check failed, 2 usage error.\n";

constexpr int kDefaultUdpPort = 6688;

// Callers copy errno into a local before any other call, since close, string building or stat can
// overwrite it before this runs.
std::string Errno(int error) { return std::strerror(error); }

// An unset variable and an empty one both give the fallback, so TALLY_DOCTOR_PROC="" keeps the
// default root.
std::string Env(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

// Quotes only when a space, tab, quote, $ or backslash is present, for paths pasted into fix
// hints; each ' becomes '\'' (close, escaped quote, reopen), so it's gives 'it'\''s'.
std::string Quote(const std::string& path) {
    if (path.find_first_of(" \t'\"$\\") == std::string::npos) return path;
    std::string q = "'";
    for (char c : path) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Gives "" when the file cannot be read (a process that exited meanwhile), which HolderText shows
// as "?"; trailing CR, LF and spaces are dropped.
std::string FirstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

// All-whitespace or empty text gives "" rather than an out-of-range substr.
std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// ---- processes that hold a device or a socket ---------------------------------------------------------

struct Holder {
    // Name comes from the process's comm file and may be empty.
    long pid = 0;
    std::string name;
};

// Two holders give "picocom (pid 12), ? (pid 40)": comma-separated, "?" for an unknown name.
std::string HolderText(const std::vector<Holder>& holders) {
    std::string text;
    for (const Holder& h : holders) {
        if (!text.empty()) text += ", ";
        text += (h.name.empty() ? std::string("?") : h.name) + " (pid " + std::to_string(h.pid) + ")";
    }
    return text;
}

// The processes under `procRoot` (other than this one) with an open
// descriptor for which `matches` holds, as far as they are visible.
template <typename Match>
std::vector<Holder> FindHolders(const std::string& procRoot, const Match& matches) {
    std::vector<Holder> holders;
    std::error_code ec;
    const long self = static_cast<long>(getpid());
    // Only all-digit entries are processes. Processes whose fd folder cannot be listed (another
    // user's, without privilege) are skipped silently, which is why callers word an empty result
    // as "not visible".
    for (fs::directory_iterator it(procRoot, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const long pid = std::atol(name.c_str());
        // The doctor's own descriptors (its probe open, its test socket) would otherwise name
        // itself as the holder.
        if (pid == self) continue;
        std::error_code fdError;
        for (fs::directory_iterator fd(it->path() / "fd", fdError), fdEnd; !fdError && fd != fdEnd;
             fd.increment(fdError)) {
            if (!matches(fd->path())) continue;
            // One match is enough: a process with several descriptors on the same device or socket
            // is listed once.
            holders.push_back({pid, FirstLine(it->path() / "comm")});
            break;
        }
    }
    // Sorted by pid so output is stable and the fix hint's `kill` names the lowest pid.
    std::sort(holders.begin(), holders.end(), [](const Holder& a, const Holder& b) { return a.pid < b.pid; });
    return holders;
}

std::vector<Holder> DeviceHolders(const std::string& procRoot, dev_t device) {
    // stat follows the fd link to the device itself, so a process that opened a by-id link or
    // another alias still matches by device number.
    return FindHolders(procRoot, [&](const fs::path& fd) {
        struct stat st {};
        return ::stat(fd.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device;
    });
}

// The inodes of UDP sockets bound to `port` on `address` or on every address
// (also the other way round), from <proc>/net/udp.
std::set<std::string> UdpSocketInodes(const std::string& procRoot, uint32_t address, int port) {
    std::set<std::string> inodes;
    std::ifstream in(fs::path(procRoot) / "net" / "udp");
    std::string line;
    std::getline(in, line);  // the heading
    // Each row's fields are whitespace-separated; only the local "ADDR:PORT" and the inode are
    // used, and rows without a colon or an inode are skipped.
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        const size_t colon = local.find(':');
        if (colon == std::string::npos || inode.empty()) continue;
        // The address is the 32-bit value as the kernel holds it, in hex.
        const auto boundAddress = static_cast<uint32_t>(std::strtoul(local.substr(0, colon).c_str(), nullptr, 16));
        const int boundPort = static_cast<int>(std::strtol(local.substr(colon + 1).c_str(), nullptr, 16));
        if (boundPort != port) continue;
        if (boundAddress != address && boundAddress != 0 && address != 0) continue;
        inodes.insert(inode);
    }
    return inodes;
}

std::vector<Holder> SocketHolders(const std::string& procRoot, const std::set<std::string>& inodes) {
    // Without inodes no process can match, so the proc scan is skipped.
    if (inodes.empty()) return {};
    return FindHolders(procRoot, [&](const fs::path& fd) {
        std::error_code ec;
        const std::string target = fs::read_symlink(fd, ec).string();
        if (ec || target.rfind("socket:[", 0) != 0) return false;
        // A socket descriptor links to "socket:[12345]": substr(8, size-9) drops the 8-character
        // prefix and the closing bracket, leaving 12345.
        return inodes.count(target.substr(8, target.size() - 9)) > 0;
    });
}

// ---- the report ----------------------------------------------------------------------------------------

class Report {
public:
    // Writes to out as each check finishes; json selects one object per line instead of aligned
    // text.
    Report(std::ostream& out, bool json) : m_out(out), m_json(json) {}

    // While set, failures are reported as warnings with `note` added: for
    // ports that are present but that nothing configures.
    void Soften(const std::string& note) { m_soften = note; }

    void Add(CheckLine line) {
        // Softening happens before counting, so a softened line adds to Warned, not Failed, and
        // cannot change the exit status.
        if (!m_soften.empty() && line.verdict == Verdict::kFail) {
            line.verdict = Verdict::kWarn;
            line.found += " " + m_soften;
        }
        if (line.verdict == Verdict::kFail) ++m_failed;
        if (line.verdict == Verdict::kWarn) ++m_warned;
        const char* word = line.verdict == Verdict::kOk ? "ok" : line.verdict == Verdict::kWarn ? "warn" : "FAIL";
        if (m_json) {
            // JSON carries the fix whenever one is given, even on an ok line; the text form below
            // shows it only when not ok.
            m_out << "{\"check\":" << JsonString(line.check) << ",\"status\":" << JsonString(word)
                  << ",\"found\":" << JsonString(line.found);
            if (!line.fix.empty()) m_out << ",\"fix\":" << JsonString(line.fix);
            m_out << "}\n";
        } else {
            std::string head = word;
            // Verdicts pad to 6 columns and names to 16, so "ok" becomes "ok    " and
            // "serial-access" "serial-access   "; longer names push the text right instead of
            // being cut.
            head.resize(6, ' ');
            std::string name = line.check;
            if (name.size() < 16) name.resize(16, ' ');
            m_out << head << name << " " << line.found;
            if (line.verdict != Verdict::kOk && !line.fix.empty()) m_out << "; fix: " << line.fix;
            m_out << "\n";
        }
        // Flushed per line so results show while a gateway check waits its seconds.
        m_out.flush();
    }
    void Ok(const std::string& check, const std::string& found) { Add({check, Verdict::kOk, found, ""}); }
    void Warn(const std::string& check, const std::string& found, const std::string& fix) {
        Add({check, Verdict::kWarn, found, fix});
    }
    void Fail(const std::string& check, const std::string& found, const std::string& fix) {
        Add({check, Verdict::kFail, found, fix});
    }
    int Failed() const { return m_failed; }
    int Warned() const { return m_warned; }

private:
    std::ostream& m_out;
    bool m_json;
    // Empty means off; RunDoctor sets it per present-only port and clears it after each.
    std::string m_soften;
    // Counted after softening; RunDoctor compares Failed before and after the serial checks.
    int m_failed = 0;
    int m_warned = 0;
};

// ---- options ---------------------------------------------------------------------------------------------

struct Options {
    // Kept as typed (COM9, 9 or a path) for messages; ResolveSerialOption turns it into a path.
    std::string serial;  // as given
    int baud = 115200;
    bool udpGiven = false;
    uint32_t udpAddress = 0;  // network order
    int udpPort = kDefaultUdpPort;
    // Only true after the address passed every check, including the broadcast test.
    bool gatewayGiven = false;
    uint32_t gatewayAddress = 0;  // network order
    int gatewayPort = 0;
    // Applies to each gateway check separately, so with both --udp and --serial the waits add up.
    int waitSeconds = 5;
    bool json = false;
};

// A broadcast (or multicast) address: the limited one, a local network's as
// an interface gives it, or one ending in .255 (the host part of a /24 or
// wider network all ones).
bool LooksLikeBroadcast(uint32_t networkOrder) {
    const uint32_t a = ntohl(networkOrder);
    if (a == 0xFFFFFFFFu || (a >> 28) == 0xE || (a & 0xFF) == 0xFF) return true;
    ifaddrs* list = nullptr;
    // Without the interface list only the fixed tests above count.
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (const ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_BROADCAST) == 0 ||
            i->ifa_broadaddr == nullptr)
            continue;
        found = reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr)->sin_addr.s_addr == networkOrder;
    }
    freeifaddrs(list);
    return found;
}

bool ParseOptions(const std::vector<std::string>& args, Options& o, bool& help, std::string& why) {
    std::set<std::string> seen;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // --help wins at once, even before later bad arguments; the comma sets help and returns
        // true.
        if (a == "--help" || a == "-h") return help = true, true;
        if (a == "--json") {
            o.json = true;
            continue;
        }
        if (a != "--serial" && a != "--baud" && a != "--udp" && a != "--gateway" && a != "--wait")
            return why = "unknown argument " + a, false;
        // --json may repeat, but a value option given twice is a usage error rather than
        // last-one-wins.
        if (!seen.insert(a).second) return why = a + " given twice", false;
        if (i + 1 >= args.size()) return why = a + " needs a value", false;
        // The value is consumed here, so "--wait --json" takes "--json" as the wait and fails its
        // range check.
        const std::string& v = args[++i];
        long n = 0;
        if (a == "--serial") {
            if (v.empty()) return why = "--serial: COMn, a port number or a device path", false;
            o.serial = v;
        } else if (a == "--baud") {
            if (!ParseInt(v, 50, 4000000, n)) return why = "--baud: a baud rate", false;
            o.baud = static_cast<int>(n);
        } else if (a == "--udp") {
            o.udpGiven = true;
            if (v.find(':') == std::string::npos) {
                if (!ParseInt(v, 1, 65535, n)) return why = "--udp: [ADDR:]PORT, port 1-65535", false;
                o.udpPort = static_cast<int>(n);
            } else if (!ParseHostPort(v, o.udpAddress, o.udpPort) || o.udpPort == 0) {
                return why = "--udp: [ADDR:]PORT with an IPv4 address, port 1-65535", false;
            }
        } else if (a == "--gateway") {
            if (!ParseHostPort(v, o.gatewayAddress, o.gatewayPort) || o.gatewayPort == 0 || o.gatewayAddress == 0)
                return why = "--gateway: ADDR:PORT with the gateway's IPv4 address", false;
            // A broadcast would reach every gateway on the network instead of the one being
            // checked.
            if (LooksLikeBroadcast(o.gatewayAddress))
                return why = "--gateway: " + v + " is a broadcast or multicast address; give the gateway's own address",
                       false;
            o.gatewayGiven = true;
        } else {
            if (!ParseInt(v, 1, 3600, n)) return why = "--wait: seconds, 1-3600", false;
            o.waitSeconds = static_cast<int>(n);
        }
    }
    return true;
}

// ---- serial devices ------------------------------------------------------------------------------------------

struct SerialDevice {
    // The number uartkit assigns, shown as COMn.
    int port = 0;             // COMn
    std::string path;         // as listed
    std::string description;  // vendor and model, "Open.ini", or ""
    // Names under the by-id folder that resolve to this device, sorted; empty when none do.
    std::vector<std::string> byId;
};

// The by-id links below `byIdRoot`, by the device they lead to.
std::map<std::string, std::vector<std::string>> ByIdLinks(const std::string& byIdRoot) {
    std::map<std::string, std::vector<std::string>> links;
    std::error_code ec;
    // Keyed by the canonical target so a device's links group together; dangling links fail
    // canonical and are left out.
    for (fs::directory_iterator it(byIdRoot, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code rc;
        const fs::path real = fs::canonical(it->path(), rc);
        if (!rc) links[real.string()].push_back(it->path().filename().string());
    }
    for (auto& [device, names] : links) std::sort(names.begin(), names.end());
    return links;
}

std::string Canonical(const std::string& path) {
    std::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    // A path that does not resolve is returned unchanged, so the by-id lookup simply misses.
    return ec ? path : real.string();
}

std::vector<SerialDevice> ListSerialDevices(const DoctorRoots& roots, const std::string& ini) {
    // The enumeration reads the same roots as the rest of the doctor, plus Open.ini for configured
    // ports.
    uartkit::EnumRoots er;
    er.sys = roots.sys;
    er.dev = roots.dev;
    er.udev = roots.udev;
    er.ini = ini;
    UartkitEnumList* list = uartkit::EnumUartkitAt(er);
    const auto links = ByIdLinks(roots.byId);
    std::vector<SerialDevice> devices;
    for (int i = 0; i < GetSearialComCount(list); ++i) {
        UartkitPortInfo info{};
        // Entries for which GetComPortInfo returns 0 are skipped.
        if (GetComPortInfo(list, i, &info) == 0) continue;
        SerialDevice d;
        d.port = info.port;
        // "description - path (COMn)" or "path (COMn)".
        std::string name = info.name;
        // "USB Serial - /dev/ttyUSB0 (COM3)" loses " (COM3)" and splits into description "USB
        // Serial" and path "/dev/ttyUSB0"; without " (COM" the whole name is kept.
        name = name.substr(0, name.rfind(" (COM"));
        const size_t dash = name.find(" - ");
        if (dash != std::string::npos) {
            d.description = name.substr(0, dash);
            d.path = name.substr(dash + 3);
        } else {
            d.path = name;
        }
        if (const auto it = links.find(Canonical(d.path)); it != links.end()) d.byId = it->second;
        devices.push_back(std::move(d));
    }
    // The list is released here after its entries were copied out.
    CloseEnum(list);
    return devices;
}

bool IsCharDevice(const std::string& path) {
    struct stat st {};
    // stat follows links, so a by-id link counts as the device it points to.
    return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

// A port configured by path (a pseudo-terminal, say) need not be in the
// system's list: what counts is that the configured ports exist.
void CheckSerialDevices(Report& r, const std::vector<SerialDevice>& devices, bool configured,
                        const std::vector<std::string>& configuredPaths) {
    // With nothing enumerated, a configured port that exists by path (a pseudo-terminal, say) is
    // still ok; configured but absent fails; neither is fine for UDP-only use.
    if (devices.empty()) {
        // False when no paths were configured, so configured with an empty list fails.
        const bool allThere =
            !configuredPaths.empty() && std::all_of(configuredPaths.begin(), configuredPaths.end(),
                                                    [](const std::string& p) { return IsCharDevice(p); });
        if (configured && allThere)
            r.Ok("serial-devices", "no serial device in the system's list; the configured port exists");
        else if (configured)
            r.Fail("serial-devices", "no serial device found",
                   "plug the gateway's USB adapter in, then look at `ls -l /dev/serial/by-id` and `dmesg | tail`");
        else
            r.Ok("serial-devices", "no serial device found and none configured (not needed over UDP)");
        return;
    }
    std::string text;
    // Joins every device as "path (COMn) description, by-id link", separated by "; ".
    for (const SerialDevice& d : devices) {
        if (!text.empty()) text += "; ";
        text += d.path + " (COM" + std::to_string(d.port) + ")";
        if (!d.description.empty()) text += " " + d.description;
        for (const std::string& link : d.byId) text += ", by-id " + link;
    }
    r.Ok("serial-devices", text);
}

// A serial port to check: the path it opens and how it was named.
struct SerialTarget {
    // Passed to the access, busy and serial gateway checks.
    std::string path;
    // "present" turns on softening in RunDoctor.
    std::string named;  // "--serial COM9", "Open.ini COM9", "present"
};

std::string FixForMissing(const std::string& path) {
    return "plug the adapter in, or name an existing device (`ls -l /dev/serial/by-id`) instead of " + path;
}

// --serial: COMn, n, or a path.
bool ResolveSerialOption(const std::string& given, const std::string& ini, const DoctorRoots& roots,
                         std::string& path) {
    std::string number = given;
    // "COM9", "com9" and "9" all yield 9; "COM" alone is not stripped and is taken as a path.
    if (number.size() > 3 && strncasecmp(number.c_str(), "COM", 3) == 0) number = number.substr(3);
    long n = 0;
    if (ParseInt(number, 1, 0x7FFFFFFF, n)) {
        // A number is resolved through Open.ini and the dev root; false when neither maps it.
        path = uartkit::ResolvePortPath(static_cast<int>(n), ini, roots.dev);
        return !path.empty();
    }
    // Anything that is not a port number in range is taken as a path unchecked; access and busy
    // checks report whether it exists.
    path = given;
    return true;
}

CheckLine JudgeAccessOf(const std::string& path, const UserGroups& user, bool& present) {
    struct stat st {};
    // present tells RunDoctor whether the busy check can run at all.
    present = ::stat(path.c_str(), &st) == 0;
    if (!present) return {"serial-access", Verdict::kFail, path + ": " + Errno(errno), FixForMissing(path)};
    if (!S_ISCHR(st.st_mode))
        return {"serial-access", Verdict::kFail, path + " is not a character device", FixForMissing(path)};
    DeviceAccess d;
    d.owner = st.st_uid;
    d.group = st.st_gid;
    d.mode = st.st_mode;
    // Without a group entry the number is used by JudgeDeviceAccess.
    if (const group* g = getgrgid(st.st_gid)) d.groupName = g->gr_name;
    return JudgeDeviceAccess(path, d, user);
}

UserGroups CurrentUser() {
    UserGroups u;
    // Effective ids, since those decide what open() may do.
    u.uid = geteuid();
    u.primary = getegid();
    const int count = getgroups(0, nullptr);
    if (count > 0) {
        u.session.resize(static_cast<size_t>(count));
        const int got = getgroups(count, u.session.data());
        u.session.resize(got > 0 ? static_cast<size_t>(got) : 0);
    }
    // The primary group may already be in the list; only membership is tested, so a duplicate does
    // no harm.
    u.session.push_back(u.primary);
    if (const passwd* pw = getpwuid(u.uid)) {
        u.name = pw->pw_name;
        // The database list includes groups added since login; comparing it with the session list
        // tells "not in group" from "log in again".
        int n = 64;
        std::vector<gid_t> groups(static_cast<size_t>(n));
        // When 64 slots are too few, getgrouplist returns -1 and sets n to the count needed, so a
        // second call with that size gets them all.
        if (getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &n) < 0) {
            groups.resize(static_cast<size_t>(n));
            getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &n);
        }
        groups.resize(static_cast<size_t>(std::max(n, 0)));
        u.database = groups;
    } else {
        // No passwd entry: the uid serves as the name and the session groups as the database, so
        // the "added but not yet" case cannot arise.
        u.name = std::to_string(u.uid);
        u.database = u.session;
    }
    return u;
}

// Opens the port as the engine would (without taking it) to see whether
// another program holds it: EBUSY or the exclusive flag (TIOCEXCL, which
// root's open passes), or a flock lock of another of our programs.
void CheckSerialBusy(Report& r, const std::string& path, const DoctorRoots& roots) {
    struct stat st {};
    // Missing or not a character device: serial-access already failed it.
    if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return;  // reported by serial-access
    // Holders are looked up first so each verdict below can name them.
    const std::vector<Holder> holders = DeviceHolders(roots.proc, st.st_rdev);
    const std::string who = holders.empty() ? std::string(
                                                  "another program (its process is not visible; "
                                                  "`sudo fuser -v " +
                                                  Quote(path) + "` names it)")
                                            : HolderText(holders);
    // With holders, the hint kills the lowest pid, the first after FindHolders' sort.
    const std::string fix =
        holders.empty() ? "close the program that has the port open"
                        : "close " + HolderText(holders) + " or `kill " + std::to_string(holders.front().pid) + "`";
    // O_NONBLOCK keeps open from waiting on modem lines; O_NOCTTY keeps the port from becoming
    // this process's controlling terminal.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == EBUSY) return r.Fail("serial-busy", path + " is held by " + who, fix);
        // Permission problems were already judged by serial-access, so nothing is added here.
        if (error == EACCES || error == EPERM) return;  // reported by serial-access
        return r.Fail(
            "serial-busy", path + " does not open: " + Errno(error),
            error == EIO ? "the UART is configured but no chip answers: pick another port" : FixForMissing(path));
    }
    int exclusive = 0;
    // A port whose exclusive flag is set is in use even though root's own open got through.
    const bool excl = ::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
    // Only a refused non-blocking lock means held; a lock taken here is released by close.
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    if (excl || locked) return r.Fail("serial-busy", path + " is held by " + who, fix);
    // Open elsewhere without exclusivity or a lock only warns: the engine's own open would still
    // succeed.
    if (!holders.empty())
        return r.Warn("serial-busy", path + " is free but also open in " + HolderText(holders),
                      "make sure it is not a modem manager probing the port (the udev rule in packaging/ "
                      "keeps ModemManager away)");
    r.Ok("serial-busy", path + " is free");
}

// ---- Open.ini ------------------------------------------------------------------------------------------------

// Keys of section TLV (read by the engine at every open), all switches.
const char* const kTlvKeys[] = {"revcheck", "tlvdb", "printPaserBufSize", "printrevpoolsize", "AutoReconnect"};
// Sections read elsewhere, whose keys the doctor does not judge.
const char* const kOtherSections[] = {"LOG", "LUMO"};

// Section and key names match without regard to case, so [tlv] and RevCheck are recognised.
bool SameName(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// A switch's value: 0/1 (and true/false/yes/no) are fine; other numbers read
// as 1; anything else reads as 0, which a hand-written "on" would not expect.
CheckLine JudgeSwitch(const std::string& key, const std::string& raw) {
    // "1", "TRUE" and "no" are ok; "" warns as off; "2" or "-5" warns as 1; "on" fails and the
    // message gives what StringToBool makes of it.
    const std::string v = Trim(raw);
    const std::string line = key + "=" + v;
    if (v == "0" || v == "1" || SameName(v, "true") || SameName(v, "false") || SameName(v, "yes") || SameName(v, "no"))
        return {"open-ini-tlv", Verdict::kOk, "[TLV] " + line, ""};
    // Computed before the cases below but used only in the out-of-range message.
    const int reads = CIni::StringToBool(v.c_str(), 0);
    if (v.empty()) return {"open-ini-tlv", Verdict::kWarn, "[TLV] " + line + " is empty (reads as off)", key + "=0"};
    long n = 0;
    if (ParseInt(v, -2147483647L, 2147483647L, n))
        return {"open-ini-tlv", Verdict::kWarn, "[TLV] " + line + " reads as 1", "write " + key + "=1"};
    return {"open-ini-tlv", Verdict::kFail,
            "[TLV] " + line + " is out of range (0 or 1) and reads as " + std::to_string(reads),
            "write " + key + "=1 (on) or " + key + "=0 (off)"};
}

struct IniFacts {
    // False on every early return, and then map stays empty and tlvdb false, as with no file.
    bool readable = false;
    bool tlvdb = false;
    std::vector<uartkit::PortMapEntry> map;
};

IniFacts CheckOpenIni(Report& r, const std::string& ini) {
    IniFacts facts;
    struct stat st {};
    // A missing file only warns because the engine falls back to its defaults; other stat errors
    // fail.
    if (::stat(ini.c_str(), &st) != 0) {
        const int error = errno;
        if (error == ENOENT) {
            r.Warn("open-ini", ini + " not found: the defaults apply (revcheck=1, tlvdb=0, no SERIAL mappings)",
                   "mkdir -p " + Quote(fs::path(ini).parent_path().string()) + " && printf '[TLV]\\nrevcheck=1\\n' > " +
                       Quote(ini));
        } else {
            r.Fail("open-ini", ini + ": " + Errno(error), "check the folder named by TALLY_HOME (or the program's)");
        }
        return facts;
    }
    if (!S_ISREG(st.st_mode)) {
        r.Fail("open-ini", ini + " is not a regular file (the engine ignores it)",
               "rm -r " + Quote(ini) + " and write the file again");
        return facts;
    }
    {
        std::ifstream in(ini);
        if (!in) {
            r.Fail("open-ini", ini + " cannot be read: " + Errno(errno), "chmod a+r " + Quote(ini));
            return facts;
        }
    }
    facts.readable = true;
    r.Ok("open-ini", ini + " is readable");

    const CIni file(ini.c_str());
    std::vector<std::string> sections;
    file.GetSectionNames(&sections);
    for (const std::string& s : sections) {
        const bool known = SameName(s, "TLV") || SameName(s, "SERIAL") ||
                           std::any_of(std::begin(kOtherSections), std::end(kOtherSections),
                                       [&](const char* o) { return SameName(s, o); });
        // Section names outside TLV, SERIAL and kOtherSections warn; the known ones are not judged
        // further here.
        if (!known)
            r.Warn("open-ini", "unknown section [" + s + "] (nothing reads it)",
                   "remove it, or check its name (TLV, SERIAL, LOG, LUMO)");
    }

    std::vector<std::string> tlvKeys;
    file.GetKeyNames("TLV", &tlvKeys);
    for (const std::string& key : tlvKeys) {
        const auto known =
            std::find_if(std::begin(kTlvKeys), std::end(kTlvKeys), [&](const char* k) { return SameName(key, k); });
        if (known == std::end(kTlvKeys)) {
            r.Warn("open-ini-tlv", "[TLV] unknown key " + key + " (ignored)",
                   "remove the line, or check the name (revcheck, tlvdb, printPaserBufSize, printrevpoolsize, "
                   "AutoReconnect)");
            continue;
        }
        // Each known key is judged on its raw text, so values with stray spaces are still judged
        // after Trim.
        r.Add(JudgeSwitch(key, file.GetString("TLV", key.c_str(), "")));
    }
    // Read as the engine would, default off; CheckTlvDb needs it to tell a fatal missing store
    // from a harmless one.
    facts.tlvdb = file.GetBool("TLV", "tlvdb", 0) != 0;

    std::vector<std::string> serialKeys;
    file.GetKeyNames("SERIAL", &serialKeys);
    // The map comes from uartkit's reader while the keys come from CIni, so every key is checked
    // against what uartkit kept.
    facts.map = uartkit::ReadPortMap(ini);
    std::set<int> numbers;
    for (const std::string& key : serialKeys) {
        // "COM9" gives "9"; "COM09" is refused for its leading zero; "COM" alone and "TTY1" give
        // "" and are refused.
        std::string digits = key.size() > 3 && strncasecmp(key.c_str(), "COM", 3) == 0 ? key.substr(3) : "";
        long n = 0;
        if (digits.empty() || digits[0] == '0' || !ParseInt(digits, 1, 0x7FFFFFFF, n)) {
            r.Warn("open-ini-serial", "[SERIAL] unknown key " + key + " (ignored; keys are COMn)",
                   "rename it COMn, n a port number of 1 or more");
            continue;
        }
        // The number, not the key text, is the identity: COM9 and com9 count as the same port.
        if (!numbers.insert(static_cast<int>(n)).second) {
            r.Warn("open-ini-serial", "[SERIAL] " + key + " appears twice; the first line counts",
                   "remove the other " + key + " line");
            continue;
        }
        const auto entry = std::find_if(facts.map.begin(), facts.map.end(),
                                        [&](const uartkit::PortMapEntry& e) { return e.port == n; });
        // A key uartkit did not keep (an empty value, say) is ignored by the engine, so it only
        // warns.
        if (entry == facts.map.end()) {
            r.Warn("open-ini-serial", "[SERIAL] " + key + " has no path (ignored)",
                   key + "=/dev/serial/by-id/<your adapter>");
            continue;
        }
        struct stat dev {};
        const std::string line = "[SERIAL] " + key + "=" + entry->path;
        // A configured path that is absent or not a character device fails, since a session on
        // that port would not open.
        if (::stat(entry->path.c_str(), &dev) != 0) {
            r.Fail("open-ini-serial", line + ": " + Errno(errno),
                   "change the line to a present device (`ls -l /dev/serial/by-id`), or plug the adapter in");
        } else if (!S_ISCHR(dev.st_mode)) {
            r.Fail("open-ini-serial", line + " is not a character device",
                   "change the line to a serial device (`ls -l /dev/serial/by-id`)");
        } else {
            r.Ok("open-ini-serial", line + " is a character device");
        }
    }
    return facts;
}

// ---- TLVDb.db ------------------------------------------------------------------------------------------------

bool Writable(const std::string& path) { return ::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) == 0; }

// Whether the store holds the table the engine files into (KS_XUANZE);
// `why` says what is wrong when not. An empty file is a database without it.
bool HasResultTable(const std::string& file, std::string& why) {
    sqlite3* db = nullptr;
    // Read-write (never create): a read-only connection cannot always open a
    // store in WAL mode; nothing is written.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        why = std::string("does not open: ") + (db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        return false;
    }
    sqlite3_stmt* query = nullptr;
    bool found = false;
    // sqlite_master lists the schema; one row means the table exists.
    if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='KS_XUANZE'", -1, &query,
                           nullptr) == SQLITE_OK) {
        found = sqlite3_step(query) == SQLITE_ROW;
    } else {
        why = std::string("cannot be read: ") + sqlite3_errmsg(db);
    }
    // Both finalize and close accept a null handle, so this cleanup runs on every path.
    sqlite3_finalize(query);
    sqlite3_close(db);
    // why stays empty only when the query ran and found no row.
    if (!found && why.empty()) why = "has no table KS_XUANZE";
    return found;
}

void CheckTlvDb(Report& r, const std::string& folder, bool filing) {
    // The checks go in order: exists, regular file, opens read-write, SQLite header, result table,
    // folder writable; the first failure ends the check.
    const std::string file = (fs::path(folder) / "TLVDb.db").string();
    const std::string create = "sqlite3 " + Quote(file) + " < sql/TLVDb.sql (from the source tree)";
    const std::string state = filing ? "filing is on (tlvdb=1)" : "filing is off (tlvdb=0)";
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        const int error = errno;
        // ENOTDIR also counts as missing, as when a part of the folder path is a file.
        if (error != ENOENT && error != ENOTDIR)
            return r.Fail("tlvdb", file + ": " + Errno(error), "make the folder " + folder + " usable");
        // Missing: can it be made? In the folder it would go to (that of a
        // link's target when the name is a dangling link).
        std::error_code ec;
        // read_symlink succeeds only when the name is itself a link, here a dangling one since
        // stat failed.
        fs::path target = fs::read_symlink(file, ec);
        // A relative target is relative to the link's folder.
        if (!ec && target.is_relative()) target = fs::path(folder) / target;
        const fs::path parent = (ec ? fs::path(file) : target).parent_path();
        struct stat dir {};
        // Holds the errno of the first thing that prevents creation; 0 means the file could be
        // made.
        int cannot = 0;
        if (::stat(parent.c_str(), &dir) != 0)
            cannot = errno;
        else if (!S_ISDIR(dir.st_mode))
            cannot = ENOTDIR;
        else if (!Writable(parent.string()))
            cannot = errno;
        if (cannot != 0)
            return r.Fail(
                "tlvdb", file + " is missing and cannot be created: " + Errno(cannot),
                "point TALLY_HOME at a folder you can write, or `sudo chown $USER " + Quote(parent.string()) + "`");
        // With filing on the engine would need a store it does not create, so that fails; with
        // filing off a missing store only warns.
        if (filing) return r.Fail("tlvdb", file + " is missing (the engine does not create it) and " + state, create);
        return r.Warn("tlvdb", file + " is missing but can be created; " + state, create);
    }
    if (!S_ISREG(st.st_mode))
        return r.Fail("tlvdb", file + " is not a regular file", "rm -r " + Quote(file) + " && " + create);
    // Read-write open is the real write test, independent of mode bits.
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return r.Fail("tlvdb", file + " is not writable: " + Errno(errno),
                      "sudo chown $USER " + Quote(file) + " && chmod u+rw " + Quote(file));
    // The SQLite header is the 16 bytes "SQLite format 3" with its terminating NUL; a file shorter
    // than 16 bytes skips this test and is judged by HasResultTable.
    char magic[16] = {};
    const ssize_t got = ::read(fd, magic, sizeof magic);
    ::close(fd);
    if (got == static_cast<ssize_t>(sizeof magic) && std::memcmp(magic, "SQLite format 3", 16) != 0)
        return r.Fail("tlvdb", file + " is not an SQLite database",
                      "mv " + Quote(file) + " " + Quote(file + ".bad") + " && " + create);
    std::string why;
    if (!HasResultTable(file, why))
        return r.Fail("tlvdb", file + " " + why, "mv " + Quote(file) + " " + Quote(file + ".bad") + " && " + create);
    // The journal (WAL) files go beside it.
    if (!Writable(folder))
        return r.Fail("tlvdb", file + " is writable but its folder is not (SQLite keeps its journal there)",
                      "sudo chown $USER " + Quote(folder));
    r.Ok("tlvdb", file + " is present and writable; " + state);
}

// ---- UDP --------------------------------------------------------------------------------------------------------

bool CheckUdpPort(Report& r, const Options& o, const DoctorRoots& roots) {
    // Binds a throwaway socket to the address and port the engine will use; true only on success,
    // which gates gateway-udp.
    const std::string where = Dotted(o.udpAddress) + ":" + std::to_string(o.udpPort);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        r.Fail("udp-port", "no UDP socket: " + Errno(errno), "");
        return false;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = o.udpAddress;
    sa.sin_port = htons(static_cast<uint16_t>(o.udpPort));
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    // Saved before close, which may change errno.
    const int error = errno;
    ::close(fd);
    if (bound == 0) {
        r.Ok("udp-port", where + " is free");
        return true;
    }
    if (error == EADDRINUSE) {
        // Holders are looked up only when the port is taken, by matching socket inodes from the
        // udp table to descriptors.
        const auto holders = SocketHolders(roots.proc, UdpSocketInodes(roots.proc, o.udpAddress, o.udpPort));
        const std::string who =
            holders.empty()
                ? "another program (not visible; `sudo ss -ulpn sport = :" + std::to_string(o.udpPort) + "` names it)"
                : HolderText(holders);
        r.Fail("udp-port", where + " is taken by " + who,
               "stop that program, or use another port (--udp PORT here, 服务器端口 in the operator tool)");
    } else if (error == EADDRNOTAVAIL) {
        r.Fail("udp-port", where + ": no interface of this PC has " + Dotted(o.udpAddress),
               "pick an address from `tallyctl adapters`, or 0.0.0.0");
    } else if (error == EACCES) {
        r.Fail("udp-port", where + ": ports below 1024 need privileges", "use a port of 1024 or more");
    } else {
        r.Fail("udp-port", where + ": " + Errno(error), "");
    }
    return false;
}

// ---- a gateway answering ----------------------------------------------------------------------------------------

// The engine clears the result store TLVDb.db of the data folder at every
// open and reads section TLV of its Open.ini. A check must not wipe the last
// lesson's answers: while the gateway checks run, TALLY_HOME names an empty
// folder of their own (no Open.ini, no TLVDb.db), and the engine's message
// about the missing store is kept out of the report. Serial ports are opened
// by path, resolved beforehand with the real Open.ini.
class EngineHome {
public:
    // Each failure before the folder exists leaves Ok false and nothing changed; the destructor
    // then does nothing.
    EngineHome() {
        char folder[] = "/tmp/tallyctl-doctor-XXXXXX";
        if (mkdtemp(folder) == nullptr) return;
        m_folder = folder;
        if (const char* home = std::getenv("TALLY_HOME")) m_previous = home;
        // Recorded separately from the value so the destructor can tell an unset variable from one
        // set to "".
        m_hadPrevious = std::getenv("TALLY_HOME") != nullptr;
        ::setenv("TALLY_HOME", m_folder.c_str(), 1);
        // The previous handler and its user data are saved through the last two arguments for the
        // destructor to put back.
        SetMessageBoxHandler(&Swallow, nullptr, &m_handler, &m_handlerUser);
    }
    // Undoes the constructor in reverse: handler, then TALLY_HOME, then the folder and anything
    // the engine wrote in it.
    ~EngineHome() {
        if (m_folder.empty()) return;
        SetMessageBoxHandler(m_handler, m_handlerUser);
        if (m_hadPrevious)
            ::setenv("TALLY_HOME", m_previous.c_str(), 1);
        else
            ::unsetenv("TALLY_HOME");
        std::error_code ignored;
        fs::remove_all(m_folder, ignored);
    }
    // Copying would restore the environment and remove the folder twice.
    EngineHome(const EngineHome&) = delete;
    EngineHome& operator=(const EngineHome&) = delete;
    bool Ok() const { return !m_folder.empty(); }

private:
    // Answers every message as if acknowledged, so the engine goes on without a prompt.
    static int Swallow(void*, const char*, const char*, unsigned) { return IDOK; }

    std::string m_folder;
    std::string m_previous;
    bool m_hadPrevious = false;
    MessageBoxHandler m_handler = nullptr;
    void* m_handlerUser = nullptr;
};

// The engine opened for the check, counting registrations and heartbeats.
class Listener {
public:
    Listener() {
        // this is the callback context; the static handlers cast it back.
        m_engine.ON_NETGATE_MESSAGE(this, NETGATE_CB_REGISTER, NetgateCallback(&OnRegister));
        m_engine.ON_NETGATE_MESSAGE(this, NETGATE_CB_HEARTBEAT, NetgateCallback(&OnHeartbeat));
    }
    // Close runs in the destructor body before any member is destroyed; m_engine is declared last,
    // so it goes before the mutex, condition variable and strings its callbacks use.
    ~Listener() { m_engine.Close(); }

    DelvoInteraction& Engine() { return m_engine; }

    // What arrived first ("registration" or "heartbeat"), empty when nothing
    // did before the deadline or the interruption.
    std::string Wait(std::chrono::seconds limit, const std::atomic<bool>* interrupted) {
        // Steady clock, so a change of the wall clock does not stretch or cut the wait.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::unique_lock<std::mutex> lock(m_mutex);
        // Ends on the first event, on interruption or at the deadline; a 5-second limit with
        // nothing arriving wakes about 50 times.
        while (m_first.empty()) {
            if (interrupted != nullptr && interrupted->load()) break;
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) break;
            // The interruption flag is set from a signal handler: look every 100 ms.
            m_changed.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(100)));
        }
        return m_first;
    }
    // Callbacks may still write while the check thread reads, hence the lock.
    std::string Gateway() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_gateway;
    }

private:
    // Only the first kind is kept, but every event with a non-empty text replaces m_gateway, so
    // the report names the latest source.
    void Seen(const char* what, const std::string& gateway) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_first.empty()) m_first = what;
            if (!gateway.empty()) m_gateway = gateway;
        }
        // Notified after unlocking so the woken waiter need not block on the mutex again.
        m_changed.notify_all();
    }
    static void OnRegister(void* context, const TeshDevID_* gateway, const RegisterBody_*) {
        // "[DEC]88-201128-1" and the like: the decimal form without its tag.
        std::string dec;
        TeshDevID_formatstr_DEC(gateway, dec);
        // Without a ']' the whole text is kept.
        const size_t tag = dec.find(']');
        static_cast<Listener*>(context)->Seen("registration",
                                              Trim(tag == std::string::npos ? dec : dec.substr(tag + 1)));
    }
    static void OnHeartbeat(void* context, uint32_t address, int port, const BPMessageHeader_*, const BPRbody_*) {
        // The heartbeat's sender address and port are all that is recorded.
        static_cast<Listener*>(context)->Seen("heartbeat", "from " + Dotted(address) + ":" + std::to_string(port));
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_first;
    std::string m_gateway;
    // The engine under test; Engine() hands it to the openers and SetSndToAddr.
    DelvoInteraction m_engine;
};

void CheckUdpGateway(Report& r, const Options& o, const std::atomic<bool>* interrupted) {
    const std::string where = Dotted(o.udpAddress) + ":" + std::to_string(o.udpPort);
    // Declared before the Listener, so the engine is closed and destroyed before TALLY_HOME and
    // the message handler are restored.
    const EngineHome home;
    if (!home.Ok()) return r.Fail("gateway-udp", "no temporary folder for the engine: " + Errno(errno), "");
    Listener l;
    // The engine sends its activation frame at the open, to this address; with
    // none (0) it sends nothing and the check only listens.
    l.Engine().SetSndToAddr(o.gatewayGiven ? o.gatewayAddress : 0, o.gatewayGiven ? o.gatewayPort : 0);
    // 0 means the open failed, though udp-port just bound the same port.
    if (l.Engine().OpenUdp(o.udpAddress, o.udpPort) == 0)
        return r.Fail("gateway-udp", "cannot open " + where, "see the udp-port line");
    const std::string gateway = o.gatewayGiven ? Dotted(o.gatewayAddress) + ":" + std::to_string(o.gatewayPort) : "";
    const std::string asked = o.gatewayGiven ? "activation sent to " + gateway : "listening only (no --gateway)";
    const std::string got = l.Wait(std::chrono::seconds(o.waitSeconds), interrupted);
    // Closed before the results are read, so no callback can arrive while the report line is
    // built.
    l.Engine().Close();
    if (!got.empty())
        return r.Ok("gateway-udp",
                    "a gateway answered on " + where + " with a " + got + " (" + l.Gateway() + "); " + asked);
    // Interruption is judged only when nothing answered; an answer that arrived first still
    // reports ok.
    if (interrupted != nullptr && interrupted->load())
        return r.Fail("gateway-udp", "interrupted before a gateway answered on " + where, "run the doctor again");
    const std::string wait = std::to_string(o.waitSeconds) + " s";
    // With --gateway the hint covers reachability, the gateway's server settings and the firewall;
    // without it the hint is to give the address so the gateway is asked.
    if (o.gatewayGiven)
        return r.Fail("gateway-udp", "no registration or heartbeat on " + where + " within " + wait + "; " + asked,
                      "check that the gateway is powered and reachable (`ping " + Dotted(o.gatewayAddress) +
                          "`), that its server address is this PC and its server port " + std::to_string(o.udpPort) +
                          " (`tallyctl gateway --udp " + gateway + " set-net --server-port " +
                          std::to_string(o.udpPort) + "`), and that a firewall lets UDP " + std::to_string(o.udpPort) +
                          " in");
    r.Fail("gateway-udp", "no registration or heartbeat on " + where + " within " + wait + "; " + asked,
           "give the gateway's address (--gateway ADDR:27754) so that it is asked to register, or check its server "
           "address and port and the firewall");
}

void CheckSerialGateway(Report& r, const Options& o, const std::string& path, const std::atomic<bool>* interrupted) {
    // Same order as the UDP check: the temporary home outlives the Listener and its engine.
    const EngineHome home;
    if (!home.Ok()) return r.Fail("gateway-serial", "no temporary folder for the engine: " + Errno(errno), "");
    Listener l;
    ConnectionOptions c;
    c.serial = true;
    c.serialPort = path;  // by path: the engine reads no Open.ini of ours
    c.baud = o.baud;
    EngineOpener opener;
    std::string why;
    // EngineOpener opens by the resolved path, and its reason is reported as found.
    if (!opener.Open(l.Engine(), c, why))
        return r.Fail("gateway-serial", why, "see the serial-access and serial-busy lines");
    const std::string got = l.Wait(std::chrono::seconds(o.waitSeconds), interrupted);
    l.Engine().Close();
    if (!got.empty())
        return r.Ok("gateway-serial",
                    "a gateway answered on " + o.serial + " with a " + got + " (" + l.Gateway() + "); activation sent");
    if (interrupted != nullptr && interrupted->load())
        return r.Fail("gateway-serial", "interrupted before a gateway answered on " + o.serial, "run the doctor again");
    r.Fail("gateway-serial",
           "no registration or heartbeat on " + o.serial + " within " + std::to_string(o.waitSeconds) +
               " s; activation sent at " + std::to_string(o.baud) + " bit/s",
           "check that the gateway is powered and its cable plugged in, and the baud rate (--baud)");
}

}  // namespace

DoctorRoots DoctorRoots::FromEnvironment() {
    // Each root keeps its default unless its variable is set and non-empty, which lets the checks
    // read another tree.
    DoctorRoots r;
    r.sys = Env("TALLY_DOCTOR_SYS", r.sys);
    r.dev = Env("TALLY_DOCTOR_DEV", r.dev);
    r.udev = Env("TALLY_DOCTOR_UDEV", r.udev);
    r.byId = Env("TALLY_DOCTOR_BYID", r.byId);
    r.proc = Env("TALLY_DOCTOR_PROC", r.proc);
    return r;
}

CheckLine JudgeDeviceAccess(const std::string& path, const DeviceAccess& d, const UserGroups& u) {
    // Numbers stand in for names the group or passwd database does not give.
    const std::string group = d.groupName.empty() ? std::to_string(d.group) : d.groupName;
    const std::string user = u.name.empty() ? std::to_string(u.uid) : u.name;
    const auto has = [](const std::vector<gid_t>& groups, gid_t g) {
        return std::find(groups.begin(), groups.end(), g) != groups.end();
    };
    // Owner bits: the owner passes only when both are set.
    const mode_t rw = S_IRUSR | S_IWUSR;
    const std::string owned = path + " (group " + group + ")";
    // Tried in order: root, owner, everyone, then group; a later test never overrides an earlier
    // ok.
    if (u.uid == 0) return {"serial-access", Verdict::kOk, owned + ": root may open it", ""};
    if (u.uid == d.owner && (d.mode & rw) == rw)
        return {"serial-access", Verdict::kOk, owned + ": " + user + " owns it", ""};
    if ((d.mode & (S_IROTH | S_IWOTH)) == (S_IROTH | S_IWOTH))
        return {"serial-access", Verdict::kOk, owned + ": everyone may open it", ""};
    const bool groupRw = (d.mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    // The primary group is tested apart from the session list, as a caller's UserGroups may leave
    // it out.
    const bool inSession = has(u.session, d.group) || u.primary == d.group;
    const bool inDatabase = has(u.database, d.group);
    // Group membership is pointless if the group bits lack read or write, so that fails before
    // membership is looked at.
    if (!groupRw) {
        char mode[8];
        // Type bits are masked off: a character device of mode 020600 prints "0600".
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(d.mode & 07777));
        return {"serial-access", Verdict::kFail, owned + " has mode " + mode + ": its group may not read and write it",
                "install packaging/60-tally-gateway.rules (mode 0660), or `sudo chmod 0660 " + Quote(path) + "`"};
    }
    if (inSession) return {"serial-access", Verdict::kOk, owned + ": " + user + " is in group " + group, ""};
    // In the database but not the session, e.g. a user just added to dialout with a 0660 device,
    // fails with "log out and in" rather than a usermod hint.
    if (inDatabase)
        return {"serial-access", Verdict::kFail,
                owned + ": " + user + " was added to group " + group + " but this session does not have it yet",
                "log out and in again (or run `newgrp " + group + "` in this shell)"};
    return {"serial-access", Verdict::kFail, owned + ": " + user + " is not in group " + group,
            "sudo usermod -aG " + group + " " + user + ", then log out and in again"};
}

int RunDoctor(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
              const std::atomic<bool>* interrupted) {
    Options o;
    bool help = false;
    std::string why;
    // A usage error prints the reason and the usage to err and returns 2 before any check.
    if (!ParseOptions(args, o, help, why)) {
        err << "tallyctl doctor: " << why << "\n" << kDoctorUsage;
        return 2;
    }
    if (help) {
        out << kDoctorUsage;
        return 0;
    }
    const DoctorRoots roots = DoctorRoots::FromEnvironment();
    const std::string folder = GetDataFolder();
    // The same path the engine reads for its TLV and SERIAL settings.
    const std::string ini = folder + "/bromini/Open.ini";
    Report r(out, o.json);

    // Open.ini first: its SERIAL section names the configured ports.
    const IniFacts facts = CheckOpenIni(r, ini);

    const std::vector<SerialDevice> devices = ListSerialDevices(roots, ini);
    std::vector<SerialTarget> targets;
    // Targets come from --serial alone, else every SERIAL mapping, else every enumerated device
    // marked "present".
    if (!o.serial.empty()) {
        std::string path;
        if (!ResolveSerialOption(o.serial, ini, roots, path)) {
            // An unresolved --serial leaves targets empty, so the serial gateway check is skipped
            // with a warning below.
            r.Fail("serial-devices", "--serial " + o.serial + " names no device (no SERIAL entry, no rule)",
                   "give a device path, or map it in " + ini + ": [SERIAL] COMn=/dev/serial/by-id/<adapter>");
        } else {
            targets.push_back({path, "--serial " + o.serial});
        }
    } else if (!facts.map.empty()) {
        for (const auto& e : facts.map) targets.push_back({e.path, "Open.ini COM" + std::to_string(e.port)});
    } else {
        for (const SerialDevice& d : devices) targets.push_back({d.path, "present"});
    }
    std::vector<std::string> configuredPaths;
    // Only configured targets count for CheckSerialDevices; merely present devices say nothing
    // about configuration.
    if (!o.serial.empty() || !facts.map.empty())
        for (const SerialTarget& t : targets) configuredPaths.push_back(t.path);
    CheckSerialDevices(r, devices, !o.serial.empty() || !facts.map.empty(), configuredPaths);

    // Taken after the device listing, so serialUsable reflects only the access and busy lines
    // below.
    const int failedBeforeSerial = r.Failed();
    if (targets.empty()) {
        r.Ok("serial-access", "no serial port configured or present; nothing to check");
    } else {
        const UserGroups user = CurrentUser();
        for (const SerialTarget& t : targets) {
            // A device that is merely present may not be the gateway's.
            if (t.named == "present") r.Soften("(no port configured: this matters if the gateway is on it)");
            bool present = false;
            CheckLine line = JudgeAccessOf(t.path, user, present);
            line.found += " [" + t.named + "]";
            r.Add(line);
            // The busy check needs an existing path; a missing one has already failed above.
            if (present) CheckSerialBusy(r, t.path, roots);
            r.Soften("");
        }
    }

    const bool serialUsable = r.Failed() == failedBeforeSerial;
    // Runs whatever the serial outcome, since the store matters to every session.
    CheckTlvDb(r, folder, facts.tlvdb);

    const bool udp = o.udpGiven || o.gatewayGiven;
    if (!udp) {
        r.Ok("udp-port", "no UDP port given (--udp PORT); not checked");
    } else if (CheckUdpPort(r, o, roots)) {
        CheckUdpGateway(r, o, interrupted);
    } else {
        r.Warn("gateway-udp", "not run: the UDP port is not free", "see the udp-port line");
    }
    // Only the first target is tried; with --serial there is only one.
    if (!o.serial.empty() && serialUsable && !targets.empty()) {
        CheckSerialGateway(r, o, targets.front().path, interrupted);
    } else if (!o.serial.empty()) {
        r.Warn("gateway-serial", "not run: the serial port failed a check above", "fix that first");
    } else if (!udp) {
        r.Ok("gateway", "no --serial or --udp given; no gateway asked");
    }
    // JSON output stays one object per line, without the summary.
    if (!o.json) {
        out << (r.Failed() == 0 ? "all checks passed" : std::to_string(r.Failed()) + " check(s) failed");
        if (r.Warned() != 0) out << ", " << r.Warned() << " warning(s)";
        out << "\n";
    }
    // Warnings never change the exit status.
    return r.Failed() == 0 ? 0 : 1;
}

}  // namespace tallyctl
