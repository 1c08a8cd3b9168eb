// tallyctl doctor: the group-membership verdict on its own, the udev rule's
// syntax, and the program itself against fixtures (a data folder with
// Open.ini and TLVDb.db, a pseudo-terminal standing in for a USB adapter in a
// folder tree shaped like sysfs, the udev database and /dev/serial/by-id, a
// UDP port already bound, a simulated gateway on 127.0.0.1).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Doctor.h"
#include "JsonLite.h"
#include "gatewaysim/Simulator.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tallyctl::Verdict;

// ---- the group verdict --------------------------------------------------------------------------------

TEST(DeviceAccess, GroupMembershipVerdicts) {
    constexpr gid_t kDialout = 20;
    constexpr uid_t kUser = 1000;
    struct Case {
        const char* what;
        uid_t uid;
        std::vector<gid_t> session, database;
        mode_t mode;
        Verdict verdict;
        const char* fixHas;
    };
    const Case cases[] = {
        {"in the group", kUser, {100, kDialout}, {100, kDialout}, 020660, Verdict::kOk, ""},
        {"outside the group", kUser, {100}, {100}, 020660, Verdict::kFail, "sudo usermod -aG dialout pupil"},
        {"added, not yet in this session", kUser, {100}, {100, kDialout}, 020660, Verdict::kFail, "log out and in"},
        {"root", 0, {0}, {0}, 020660, Verdict::kOk, ""},
        {"everyone may", kUser, {100}, {100}, 020666, Verdict::kOk, ""},
        {"group may not write", kUser, {kDialout}, {kDialout}, 020640, Verdict::kFail, "chmod 0660"},
    };
    for (const Case& c : cases) {
        tallyctl::DeviceAccess d;
        d.owner = 0;
        d.group = kDialout;
        d.mode = c.mode;
        d.groupName = "dialout";
        tallyctl::UserGroups u;
        u.uid = c.uid;
        u.name = "pupil";
        u.primary = 100;
        u.session = c.session;
        u.database = c.database;
        const tallyctl::CheckLine line = tallyctl::JudgeDeviceAccess("/dev/ttyUSB0", d, u);
        EXPECT_EQ(line.verdict, c.verdict) << c.what << ": " << line.found;
        EXPECT_NE(line.fix.find(c.fixHas), std::string::npos) << c.what << ": " << line.fix;
        EXPECT_NE(line.found.find("dialout"), std::string::npos) << c.what << ": " << line.found;
    }
}

// ---- the udev rule --------------------------------------------------------------------------------------

// Every line of the rule file is a comment, a blank, or comma-separated
// KEY OP "value" pairs of keys udev knows, matches with == or != and
// assignments with =, += or :=; every GOTO has its LABEL; the four converter
// families are named by vendor.
TEST(UdevRule, LinesAreKnownKeysAndOperators) {
    std::ifstream in(TALLY_UDEV_RULE);
    ASSERT_TRUE(in) << TALLY_UDEV_RULE;
    const std::set<std::string> matchKeys = {"ACTION", "SUBSYSTEM", "SUBSYSTEMS", "KERNEL", "KERNELS", "DRIVERS"};
    const std::set<std::string> assignKeys = {"GROUP", "MODE", "OWNER", "SYMLINK", "GOTO", "LABEL", "TAG"};
    const std::regex pair(R"re(^\s*([A-Z]+)(\{[A-Za-z_]+\})?\s*(==|!=|\+=|:=|=)\s*"([^"]*)"\s*(,|$))re");
    std::set<std::string> gotos, labels, vendors;
    bool group = false, mode = false, link = false;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        std::string rest = line.substr(first);
        int pairs = 0;
        while (!rest.empty()) {
            std::smatch m;
            ASSERT_TRUE(std::regex_search(rest, m, pair)) << "line " << number << ": cannot read \"" << rest << "\"";
            const std::string key = m[1], attr = m[2], op = m[3], value = m[4];
            const bool match = op == "==" || op == "!=";
            if (key == "ATTRS" || key == "ENV") {
                EXPECT_FALSE(attr.empty()) << "line " << number << ": " << key << " without {name}";
            } else {
                EXPECT_TRUE(attr.empty()) << "line " << number;
                EXPECT_TRUE(match ? matchKeys.count(key) > 0 : assignKeys.count(key) > 0)
                    << "line " << number << ": " << key << op;
            }
            if (key == "ATTRS") {
                EXPECT_TRUE(match) << "line " << number << ": ATTRS is matched, not set";
            }
            if (key == "GOTO") gotos.insert(value);
            if (key == "LABEL") labels.insert(value);
            if (key == "ATTRS" && attr == "{idVendor}") vendors.insert(value);
            group = group || (key == "GROUP" && value == "dialout");
            mode = mode || (key == "MODE" && value == "0660");
            link = link || (key == "SYMLINK" && value == "tally-gateway");
            rest = m.suffix();
            ++pairs;
        }
        EXPECT_GT(pairs, 0) << "line " << number;
    }
    EXPECT_EQ(gotos, labels);
    EXPECT_EQ(vendors, (std::set<std::string>{"0403", "1a86", "10c4", "067b"}));
    EXPECT_TRUE(group && mode && link);
}

// ---- the program ------------------------------------------------------------------------------------------

struct Result {
    int status = -1;
    std::string out;
};

fs::path TempFolder(const char* name) {
    std::string pattern = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

void Write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

int FreeUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t length = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
    ::close(fd);
    return ntohs(sa.sin_port);
}

// A data folder (TALLY_HOME) and the folders the doctor looks in, with a
// pseudo-terminal dressed as an FTDI adapter: sys/class/tty/ttyUSB0,
// udev/data/c188:0, dev/ttyUSB0 -> the slave, byid/usb-FTDI_... -> dev/ttyUSB0.
class Doctor : public ::testing::Test {
protected:
    void SetUp() override {
        root = TempFolder("tally-doctor");
        ASSERT_FALSE(root.empty());
        home = root / "home";
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0);
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        slave = ::ptsname(master);
        fs::create_directories(root / "sys/class/tty/ttyUSB0/device");
        Write(root / "sys/class/tty/ttyUSB0/dev", "188:0\n");
        Write(root / "udev/data/c188:0",
              "E:ID_VENDOR_FROM_DATABASE=Future Technology Devices International, Ltd\n"
              "E:ID_MODEL_FROM_DATABASE=FT232 Serial (UART) IC\n");
        fs::create_directories(root / "dev");
        fs::create_symlink(slave, root / "dev/ttyUSB0");
        fs::create_directories(root / "byid");
        fs::create_symlink(root / "dev/ttyUSB0", root / "byid/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
        WriteIni("[TLV]\nrevcheck=1\ntlvdb=1\n[SERIAL]\nCOM9=" + slave + "\n");
        MakeStore(home / "TLVDb.db");
    }

    // A result store as sql/TLVDb.sql makes it, holding one answer.
    static void MakeStore(const fs::path& file) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE KS_XUANZE (sessionmode INTEGER NOT NULL, sessionid INTEGER NOT NULL, "
                               "devsn INTEGER NOT NULL, tihao INTEGER NOT NULL, MultiSelValueBit INTEGER NOT NULL);"
                               "INSERT INTO KS_XUANZE VALUES (33, 7, 1, 1, 2);",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    static int StoredRows(const fs::path& file) {
        sqlite3* db = nullptr;
        int rows = -1;
        if (sqlite3_open(file.c_str(), &db) == SQLITE_OK) {
            sqlite3_exec(
                db, "SELECT count(*) FROM KS_XUANZE",
                [](void* out, int, char** values, char**) {
                    *static_cast<int*>(out) = std::atoi(values[0]);
                    return 0;
                },
                &rows, nullptr);
        }
        sqlite3_close(db);
        return rows;
    }
    void TearDown() override {
        if (master >= 0) ::close(master);
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    void WriteIni(const std::string& text) { Write(home / "bromini/Open.ini", text); }

    Result Doctor_(const std::vector<std::string>& args) {
        std::string command = "env TALLY_HOME='" + home.string() + "' TALLY_DOCTOR_SYS='" + (root / "sys").string() +
                              "' TALLY_DOCTOR_DEV='" + (root / "dev").string() + "' TALLY_DOCTOR_UDEV='" +
                              (root / "udev").string() + "' TALLY_DOCTOR_BYID='" + (root / "byid").string() + "' " +
                              TALLYCTL_PROGRAM + " doctor";
        for (const std::string& a : args) command += " '" + a + "'";
        command += " 2>&1";
        Result r;
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) return r;
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) r.out.append(buffer, n);
        const int status = ::pclose(pipe);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // A sanitizer's report in the program (sanitizer builds) is a failure
        // whatever the exit status.
        if (r.out.find("Sanitizer") != std::string::npos || r.out.find("runtime error:") != std::string::npos)
            ADD_FAILURE() << r.out;
        return r;
    }

    // The lines of one check.
    static std::vector<std::string> Lines(const Result& r, const std::string& check) {
        std::vector<std::string> found;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) {
            if (line.size() > 6 && line.compare(6, check.size() + 1, check + " ") == 0) found.push_back(line);
        }
        return found;
    }
    static bool Has(const Result& r, const std::string& status, const std::string& check, const std::string& text) {
        for (const std::string& line : Lines(r, check)) {
            if (line.rfind(status, 0) == 0 && line.find(text) != std::string::npos) return true;
        }
        return false;
    }

    fs::path root, home;
    int master = -1;
    std::string slave;
};

// Everything in order and a simulated gateway answering the activation: exit 0.
TEST_F(Doctor, AllPassWithAGatewayAnswering) {
    gatewaysim::Config c;
    c.followSender = true;
    c.registerAtStart = false;
    c.registerRepeat = 100ms;
    gatewaysim::Simulator sim(c);
    ASSERT_TRUE(sim.Start()) << sim.Error();
    const Result r = Doctor_({"--udp", "127.0.0.1:" + std::to_string(FreeUdpPort()), "--gateway",
                              "127.0.0.1:" + std::to_string(sim.BoundPort()), "--wait", "10"});
    sim.Stop();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Has(r, "ok", "serial-devices", "(COM9) Future Technology Devices International, Ltd FT232")) << r.out;
    EXPECT_TRUE(Has(r, "ok", "serial-devices", "by-id usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0")) << r.out;
    EXPECT_TRUE(Has(r, "ok", "open-ini-serial", "COM9=" + slave)) << r.out;
    EXPECT_TRUE(Has(r, "ok", "serial-busy", slave + " is free")) << r.out;
    EXPECT_TRUE(Has(r, "ok", "tlvdb", "filing is on")) << r.out;
    EXPECT_TRUE(Has(r, "ok", "gateway-udp", "registration (88-201128-01)")) << r.out;
    EXPECT_NE(r.out.find("all checks passed"), std::string::npos) << r.out;
    // The engine clears the store of its data folder at every open: the
    // gateway check ran on a folder of its own, the lesson's answer is kept.
    EXPECT_EQ(StoredRows(home / "TLVDb.db"), 1);
}

// A gateway on a serial line (a simulated one behind a pseudo-terminal)
// answers the activation; the same check on a line where nobody answers
// fails with what to look at.
TEST_F(Doctor, SerialGatewayAnswersOrNot) {
    gatewaysim::Config c;
    c.transport = gatewaysim::Transport::kPty;
    c.registerAtStart = false;
    c.registerRepeat = 100ms;
    gatewaysim::Simulator sim(c);
    ASSERT_TRUE(sim.Start()) << sim.Error();
    // A port given by path need not be in the system's device list.
    fs::rename(root / "sys", root / "sys-away");
    const Result answered = Doctor_({"--serial", sim.SlavePath(), "--wait", "10"});
    fs::rename(root / "sys-away", root / "sys");
    sim.Stop();
    EXPECT_EQ(answered.status, 0) << answered.out;
    EXPECT_TRUE(Has(answered, "ok", "gateway-serial", "with a registration (88-201128-01)")) << answered.out;
    EXPECT_TRUE(Has(answered, "ok", "serial-devices", "the configured port exists")) << answered.out;
    // The simulator keeps the line open itself: no exclusive hold, but seen.
    EXPECT_TRUE(Has(answered, "warn", "serial-busy", "also open in")) << answered.out;
    EXPECT_EQ(StoredRows(home / "TLVDb.db"), 1);

    const Result silent = Doctor_({"--serial", "COM9", "--wait", "1"});
    EXPECT_EQ(silent.status, 1) << silent.out;
    EXPECT_TRUE(Has(silent, "FAIL", "gateway-serial", "no registration or heartbeat on COM9")) << silent.out;
    EXPECT_TRUE(Has(silent, "FAIL", "gateway-serial", "fix: check that the gateway is powered")) << silent.out;
}

// The port held exclusively by another program: named with its pid.
TEST_F(Doctor, PortHeldByAnotherProgramIsNamed) {
    const int held = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::ioctl(held, TIOCEXCL), 0);
    const Result r = Doctor_({"--serial", "COM9"});
    // No port configured: the device present is judged, but a warning only.
    WriteIni("[TLV]\ntlvdb=1\n");
    const Result unconfigured = Doctor_({});
    ::close(held);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(Has(r, "FAIL", "serial-busy", "held by")) << r.out;
    EXPECT_TRUE(Has(r, "FAIL", "serial-busy", "(pid " + std::to_string(getpid()) + ")")) << r.out;
    EXPECT_TRUE(Has(r, "FAIL", "serial-busy", "fix: close")) << r.out;
    EXPECT_TRUE(Has(r, "warn", "gateway-serial", "not run")) << r.out;
    EXPECT_EQ(unconfigured.status, 0) << unconfigured.out;
    EXPECT_TRUE(Has(unconfigured, "warn", "serial-busy", "ttyUSB0 is held by")) << unconfigured.out;
    EXPECT_TRUE(Has(unconfigured, "warn", "serial-busy", "no port configured")) << unconfigured.out;
}

// A UDP port already bound by another program: FAIL with the holder; the
// gateway check does not run.
TEST_F(Doctor, UdpPortAlreadyBound) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t length = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
    const Result r = Doctor_({"--udp", "127.0.0.1:" + std::to_string(ntohs(sa.sin_port))});
    ::close(fd);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(Has(r, "FAIL", "udp-port", "is taken by")) << r.out;
    EXPECT_TRUE(Has(r, "FAIL", "udp-port", "(pid " + std::to_string(getpid()) + ")")) << r.out;
    EXPECT_TRUE(Has(r, "warn", "gateway-udp", "not run")) << r.out;
}

// Nobody answers at the gateway's address: FAIL with what to check.
TEST_F(Doctor, NoGatewayFailsWithAFix) {
    const Result r = Doctor_({"--udp", "127.0.0.1:" + std::to_string(FreeUdpPort()), "--gateway",
                              "127.0.0.1:" + std::to_string(FreeUdpPort()), "--wait", "1"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(Has(r, "FAIL", "gateway-udp", "no registration or heartbeat")) << r.out;
    EXPECT_TRUE(Has(r, "FAIL", "gateway-udp", "fix: check that the gateway is powered")) << r.out;
}

// A broken Open.ini: mappings to no device and to a regular file, a switch
// written "on" (which reads as off), unknown keys.
TEST_F(Doctor, BrokenOpenIniMappings) {
    Write(root / "plain.txt", "not a device\n");
    WriteIni("[TLV]\nrevcheck=1\ntlvdb=on\nprintPaserBufSize=2\nspeed=9\n[SERIAL]\nCOM3=" + (root / "gone").string() +
             "\nCOM4=" + (root / "plain.txt").string() + "\nCOM9=" + slave + "\nPORT=x\n[COLORS]\nred=1\n");
    const Result r = Doctor_({});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(Has(r, "FAIL", "open-ini-serial", "COM3=" + (root / "gone").string() + ": No such file")) << r.out;
    EXPECT_TRUE(Has(r, "FAIL", "open-ini-serial", "COM4=" + (root / "plain.txt").string() + " is not a character"))
        << r.out;
    EXPECT_TRUE(Has(r, "ok", "open-ini-serial", "COM9=" + slave)) << r.out;
    EXPECT_TRUE(Has(r, "warn", "open-ini-serial", "unknown key PORT")) << r.out;
    EXPECT_TRUE(Has(r, "FAIL", "open-ini-tlv", "tlvdb=on is out of range (0 or 1) and reads as 0; fix: write tlvdb=1"))
        << r.out;
    EXPECT_TRUE(Has(r, "warn", "open-ini-tlv", "printPaserBufSize=2 reads as 1")) << r.out;
    EXPECT_TRUE(Has(r, "warn", "open-ini-tlv", "unknown key speed")) << r.out;
    EXPECT_TRUE(Has(r, "warn", "open-ini", "unknown section [COLORS]")) << r.out;
    // The configured ports are the mapped ones: the missing one fails access too.
    EXPECT_TRUE(Has(r, "FAIL", "serial-access", (root / "gone").string())) << r.out;
}

// TLVDb.db that cannot be written. Root ignores permission bits, so the cases
// for everyone are a path below a regular file and a folder in the file's
// place; a read-only file is checked only when not root.
TEST_F(Doctor, TlvDbNotWritable) {
    Write(root / "afile", "x");
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* says;
    };
    std::vector<Case> cases = {
        {"below a regular file", [&] { fs::create_symlink(root / "afile" / "TLVDb.db", home / "TLVDb.db"); },
         "cannot be created: Not a directory"},
        {"a folder", [&] { fs::create_directories(home / "TLVDb.db"); }, "is not a regular file"},
        {"not SQLite", [&] { Write(home / "TLVDb.db", std::string(64, 'x')); }, "is not an SQLite database"},
        {"empty", [&] { Write(home / "TLVDb.db", ""); }, "has no table KS_XUANZE"},
    };
    if (geteuid() != 0) {
        cases.push_back({"read-only",
                         [&] {
                             MakeStore(home / "TLVDb.db");
                             fs::permissions(home / "TLVDb.db", fs::perms::owner_read);
                         },
                         "is not writable"});
    }
    for (const Case& c : cases) {
        fs::remove_all(home / "TLVDb.db");
        c.make();
        const Result r = Doctor_({});
        EXPECT_EQ(r.status, 1) << c.what << "\n" << r.out;
        EXPECT_TRUE(Has(r, "FAIL", "tlvdb", c.says)) << c.what << "\n" << r.out;
    }
    // Missing with filing off: it can be made, so a warning with the command.
    fs::remove_all(home / "TLVDb.db");
    WriteIni("[TLV]\ntlvdb=0\n");
    const Result r = Doctor_({});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Has(r, "warn", "tlvdb", "is missing but can be created")) << r.out;
    EXPECT_TRUE(Has(r, "warn", "tlvdb", "fix: sqlite3")) << r.out;
}

TEST_F(Doctor, JsonLinesAndUsageErrors) {
    const Result r = Doctor_({"--json"});
    EXPECT_EQ(r.status, 0) << r.out;
    std::istringstream in(r.out);
    int lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
        const auto v = jsonlite::Parse(line);
        ASSERT_TRUE(v.has_value()) << line;
        EXPECT_TRUE((*v)["check"].kind == jsonlite::Value::Kind::kString) << line;
        const std::string status = (*v)["status"].text;
        EXPECT_TRUE(status == "ok" || status == "warn") << line;
    }
    EXPECT_GE(lines, 6);

    for (const std::vector<std::string>& bad :
         std::vector<std::vector<std::string>>{{"--gateway", "255.255.255.255:27754"},
                                               {"--gateway", "224.0.0.1:27754"},
                                               {"--udp", "70000"},
                                               {"--wait", "0"},
                                               {"--serial"},
                                               {"--frobnicate"},
                                               {"--wait", "1", "--wait", "2"}}) {
        const Result u = Doctor_(bad);
        EXPECT_EQ(u.status, 2) << bad[0] << "\n" << u.out;
        EXPECT_NE(u.out.find("usage: tallyctl doctor"), std::string::npos) << u.out;
    }
}

}  // namespace
