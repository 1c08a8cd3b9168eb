// Port numbers and device paths: the fixed rule, section "SERIAL" of
// Open.ini, the display names and the rule that reads a number back.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "uartkit/PortNames.h"

namespace {

using namespace uartkit;
namespace fs = std::filesystem;

TEST(PortNames, RuleMapsNumbersToDevicesAndBack) {
    struct Case {
        int port;
        const char* device;  // "" = no device
    };
    const Case cases[] = {
        {1, "ttyS0"},     {2, "ttyS1"},      {100, "ttyS99"}, {101, "ttyUSB0"}, {112, "ttyUSB11"}, {200, "ttyUSB99"},
        {201, "ttyACM0"}, {300, "ttyACM99"}, {0, ""},         {-1, ""},         {301, ""},         {2147483647, ""},
    };
    for (const Case& c : cases) {
        const std::string expected = *c.device ? std::string("/dev/") + c.device : "";
        EXPECT_EQ(DefaultPortPath(c.port), expected) << c.port;
        if (*c.device) {
            EXPECT_EQ(DefaultPortNumber(c.device), c.port) << c.device;
            EXPECT_EQ(DefaultPortPath(c.port, "/tmp/dev"), std::string("/tmp/dev/") + c.device);
        }
    }
    for (const char* name : {"ttyS", "ttyS01", "ttyS100", "ttyUSB-1", "ttyUSBx", "tty0", "ttyAMA0", "pts/3", ""}) {
        EXPECT_EQ(DefaultPortNumber(name), 0) << name;
    }
}

TEST(PortNames, ParseTakesTheNumberAfterTheFirstCom) {
    struct Case {
        const char* name;
        int port;
    };
    const Case cases[] = {
        {"USB-SERIAL CH340 (COM12)", 12},
        {"x (COM7) (COM9)", 7},
        {"x (COM12", 12},     // digits up to where they end
        {"Modem (COM0)", 0},  // no port 0
        {"Modem (COMx)", 0},
        {"Modem (COM99999999999)", 0},
        {"(COM3) at the start", -1},
        {"no number here", -1},
        {"lower (com3)", -1},
        {"", -1},
        {nullptr, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseComNumber(c.name), c.port) << (c.name ? c.name : "null");
}

TEST(PortNames, BuiltNamesFitAndParseBack) {
    struct Case {
        std::string description;
        std::string path;
        int port;
        std::string name;  // "" = only check fit and parse
    };
    const std::string longText(400, 'v');
    const Case cases[] = {
        {"FTDI FT232R USB UART", "/dev/ttyUSB0", 101, "FTDI FT232R USB UART - /dev/ttyUSB0 (COM101)"},
        {"", "/dev/ttyS0", 1, "/dev/ttyS0 (COM1)"},
        {"Fake (COM3) adapter", "/dev/ttyUSB1", 102, "Fake [COM3) adapter - /dev/ttyUSB1 (COM102)"},
        {"tab\there\x01", "/dev/pts/(COM4)", 9, "tab?here? - /dev/pts/[COM4) (COM9)"},
        {"bad \xC3 utf8 \xE2\x82", "/dev/ttyACM0", 201, "bad ? utf8 ?? - /dev/ttyACM0 (COM201)"},
        {"串口转换器", "/dev/ttyUSB2", 103, "串口转换器 - /dev/ttyUSB2 (COM103)"},
        {longText, "/dev/ttyUSB3", 104, ""},
        {"中文" + longText, "/dev/ttyUSB3", 2147483647, ""},
        {"desc", "/dev/" + longText, 5, ""},
    };
    for (const Case& c : cases) {
        const std::string name = BuildPortName(c.description, c.path, c.port);
        if (!c.name.empty()) {
            EXPECT_EQ(name, c.name);
        }
        EXPECT_LE(name.size(), static_cast<size_t>(UARTKIT_PORT_NAME_SIZE - 1)) << name;
        EXPECT_EQ(ParseComNumber(name.c_str()), c.port) << name;
        EXPECT_EQ(name.substr(name.size() - 1), ")");
    }
    // A description cut to fit ends on a whole character.
    const std::string cut = BuildPortName(std::string(300, '\xE4'), "/dev/ttyS0", 1);
    EXPECT_LE(cut.size(), 255u);
    const std::string chinese = BuildPortName(
        [] {
            std::string s;
            for (int i = 0; i < 120; ++i) s += "串";
            return s;
        }(),
        "/dev/ttyS0", 1);
    EXPECT_LE(chinese.size(), 255u);
    EXPECT_EQ((chinese.size() - std::string(" - /dev/ttyS0 (COM1)").size()) % 3, 0u);
}

TEST(PortNames, IniSectionMapsNumbersToPaths) {
    char folder[] = "/tmp/uartkit-ini-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string ini = std::string(folder) + "/Open.ini";
    std::ofstream(ini) << "[TLV]\nCOM1=/dev/wrong\n"
                          "[serial]\n"
                          "COM3=/dev/serial/by-id/usb-FTDI-if00-port0\n"
                          "com12 = /dev/pts/4\n"
                          "COM3=/dev/second-line-of-3\n"
                          "COM0=/dev/zero-is-no-port\n"
                          "COM01=/dev/leading-zero\n"
                          "COMX=/dev/not-a-number\n"
                          "PORT5=/dev/not-a-com-key\n"
                          "COM6=\n"
                          "COM2=/dev/ttyUSB7\n";
    const std::vector<PortMapEntry> map = ReadPortMap(ini);
    ASSERT_EQ(map.size(), 3u);
    EXPECT_EQ(map[0].port, 2);
    EXPECT_EQ(map[0].path, "/dev/ttyUSB7");
    EXPECT_EQ(map[1].port, 3);
    EXPECT_EQ(map[1].path, "/dev/serial/by-id/usb-FTDI-if00-port0");
    EXPECT_EQ(map[2].port, 12);
    EXPECT_EQ(map[2].path, "/dev/pts/4");

    EXPECT_EQ(ResolvePortPath(12, ini), "/dev/pts/4");
    EXPECT_EQ(ResolvePortPath(1, ini), "/dev/ttyS0");  // not in the section: the rule
    EXPECT_EQ(ResolvePortPath(6, ini), "/dev/ttyS5");  // empty value: the rule
    EXPECT_EQ(ResolvePortPath(0, ini), "");
    EXPECT_TRUE(ReadPortMap(std::string(folder) + "/missing.ini").empty());
    fs::remove_all(folder);

    // The default file sits below the executable's folder.
    const std::string exe = fs::canonical("/proc/self/exe").parent_path().string();
    EXPECT_EQ(DefaultConfigPath(), exe + "/bromini/Open.ini");
}

TEST(PortNames, PathLeadsBackToTheNumberThatOpensIt) {
    char folder[] = "/tmp/uartkit-path-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const fs::path dev = folder;
    for (const char* name : {"ttyUSB3", "ttyACM0", "ttyS0", "pts4", "ttyUSB5", "ttyUSB9"}) std::ofstream(dev / name);
    fs::create_directories(dev / "serial/by-id");
    fs::create_symlink("../../ttyUSB3", dev / "serial/by-id/usb-FTDI-if00-port0");
    fs::create_symlink("../../pts4", dev / "serial/by-id/sim");
    const std::string ini = (dev / "Open.ini").string();
    // COM9 maps a device the rule does not number; COM2 takes ttyUSB5 (whose
    // rule number 106 stays free); COM106 gives that number to another path.
    std::ofstream(ini) << "[SERIAL]\nCOM9=" << (dev / "pts4").string() << "\nCOM2=" << (dev / "ttyUSB5").string()
                       << "\nCOM110=" << (dev / "ttyACM0").string() << "\n";

    const struct {
        const char* path;
        int port;
    } cases[] = {
        {"ttyUSB3", 104},                           // the rule
        {"serial/by-id/usb-FTDI-if00-port0", 104},  // a link to it
        {"ttyS0", 1},
        {"ttyS1", 0},  // missing, and its number 2 is ttyUSB5
        {"pts4", 9},   // the section
        {"serial/by-id/sim", 9},
        {"ttyUSB5", 2},    // the section wins over the rule
        {"ttyACM0", 110},  // the section's number, not the rule's 201
        {"ttyUSB9", 0},    // its rule number 110 is mapped to another path: nothing opens it
        {"missing", 0},
        {"Open.ini", 0},  // no number for a name the rule does not know
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PortNumberOfPath((dev / c.path).string(), ini, dev.string()), c.port) << c.path;
    }
    fs::remove_all(folder);
}

}  // namespace
