// The port list over a made-up sysfs, udev database and /dev: which ttys are
// listed, their names and numbers, section "SERIAL" of Open.ini; the C API.

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "uartkit/PortNames.h"
#include "uartkit/UartkitEnum.h"

extern "C" int UartkitCountFromC(void);

namespace {

namespace fs = std::filesystem;
using uartkit::EnumRoots;

struct Listed {
    std::string name;
    int port;
    bool operator==(const Listed&) const = default;
};

void PrintTo(const Listed& l, std::ostream* os) { *os << l.port << " \"" << l.name << "\""; }

std::vector<Listed> Read(UartkitEnumList* list) {
    std::vector<Listed> out;
    for (int i = 0; i < GetSearialComCount(list); ++i) {
        UartkitPortInfo info;
        EXPECT_EQ(GetComPortInfo(list, i, &info), 1);
        out.push_back({info.name, info.port});
    }
    return out;
}

// A sysfs, udev database, /dev and Open.ini of our own below a temporary folder.
class FakeSystem : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/uartkit-enum-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        root = name;
        roots.sys = (root / "sys").string();
        roots.dev = (root / "dev").string();
        roots.udev = (root / "udev").string();
        roots.ini = (root / "Open.ini").string();
        fs::create_directories(root / "sys/class/tty");
        fs::create_directories(root / "dev");
        fs::create_directories(root / "udev/data");
    }
    void TearDown() override { fs::remove_all(root); }

    void Write(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }

    // A tty in class/tty whose device is sys/devices/<devicePath>; a /dev node for it.
    void AddTty(const std::string& name, const std::string& devicePath, const std::string& majorMinor,
                const char* type = nullptr) {
        const fs::path device = root / "sys/devices" / devicePath;
        fs::create_directories(device);
        const fs::path tty = root / "sys/class/tty" / name;
        fs::create_directories(tty);
        fs::create_directory_symlink(device, tty / "device");
        Write(tty / "dev", majorMinor + "\n");
        if (type) Write(tty / "type", std::string(type) + "\n");
        Write(root / "dev" / name, "");
    }

    // USB device strings in sys/devices/<usbDevice>.
    void AddUsb(const std::string& usbDevice, const char* vendor, const char* product, const char* manufacturer,
                const char* productName) {
        const fs::path dir = root / "sys/devices" / usbDevice;
        Write(dir / "idVendor", std::string(vendor) + "\n");
        Write(dir / "idProduct", std::string(product) + "\n");
        if (manufacturer) Write(dir / "manufacturer", std::string(manufacturer) + "\n");
        if (productName) Write(dir / "product", std::string(productName) + "\n");
    }

    std::string Dev(const std::string& name) const { return roots.dev + "/" + name; }

    fs::path root;
    EnumRoots roots;
};

TEST_F(FakeSystem, ListsDevicesWithNamesAndNumbers) {
    // A UART that answered, one that did not, a virtual terminal.
    AddTty("ttyS0", "platform/serial8250", "4:64", "4");
    fs::create_directories(root / "sys/bus/platform/drivers/serial8250");
    fs::create_directory_symlink(root / "sys/bus/platform/drivers/serial8250",
                                 root / "sys/devices/platform/serial8250/driver");
    AddTty("ttyS1", "platform/serial8250.1", "4:65", "0");
    fs::create_directories(root / "sys/class/tty/tty0");
    // USB converters: strings from the device, from the udev database, none.
    AddTty("ttyUSB0", "pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0", "188:0");
    AddUsb("pci0000:00/usb1/1-1", "0403", "6001", "FTDI", "FT232R USB UART");
    AddTty("ttyUSB1", "pci0000:00/usb1/1-2/1-2:1.0/ttyUSB1", "188:1");
    AddUsb("pci0000:00/usb1/1-2", "1a86", "7523", nullptr, nullptr);
    Write(root / "udev/data/c188:1",
          "S:serial/by-id/usb-1a86_USB_Serial-if00-port0\nE:ID_VENDOR=1a86\n"
          "E:ID_VENDOR_FROM_DATABASE=QinHeng Electronics\nE:ID_MODEL_FROM_DATABASE=CH340 serial converter\n");
    AddTty("ttyUSB2", "pci0000:00/usb1/1-3/1-3:1.0/ttyUSB2", "188:2");
    AddUsb("pci0000:00/usb1/1-3", "067b", "2303", nullptr, nullptr);
    AddTty("ttyACM0", "pci0000:00/usb1/1-4/1-4:1.0/tty/ttyACM0", "166:0");
    Write(root / "udev/data/c166:0", "E:ID_VENDOR_ENC=Arduino\\x20LLC\nE:ID_VENDOR=Arduino_LLC\nE:ID_MODEL=Uno\n");
    // A converter beyond the rule's hundred.
    AddTty("ttyUSB150", "pci0000:00/usb2/2-1/2-1:1.0/ttyUSB150", "188:150");
    AddUsb("pci0000:00/usb2/2-1", "10c4", "ea60", "Silicon Labs", "CP2102 USB to UART Bridge Controller");

    UartkitEnumList* list = uartkit::EnumUartkitAt(roots);
    ASSERT_NE(list, nullptr);
    const std::vector<Listed> expected = {
        {"serial8250 - " + Dev("ttyS0") + " (COM1)", 1},
        {"FTDI FT232R USB UART - " + Dev("ttyUSB0") + " (COM101)", 101},
        {"QinHeng Electronics CH340 serial converter - " + Dev("ttyUSB1") + " (COM102)", 102},
        {"USB 067b:2303 - " + Dev("ttyUSB2") + " (COM103)", 103},
        {"Arduino LLC Uno - " + Dev("ttyACM0") + " (COM201)", 201},
    };
    EXPECT_EQ(Read(list), expected);

    // Out of range, a null record, a null list.
    UartkitPortInfo info;
    memset(&info, 0x5A, sizeof info);
    const UartkitPortInfo before = info;
    for (const int index : {-1, 5, 1000}) {
        EXPECT_EQ(GetComPortInfo(list, index, &info), 0) << index;
        EXPECT_EQ(memcmp(&info, &before, sizeof info), 0) << index;
    }
    EXPECT_EQ(GetComPortInfo(list, 0, nullptr), 0);
    EXPECT_EQ(GetComPortInfo(nullptr, 0, &info), 0);
    EXPECT_EQ(GetSearialComCount(nullptr), 0);
    CloseEnum(list);
    CloseEnum(nullptr);

    // The numbers open what they name: section "SERIAL" moves ttyUSB1 to COM3
    // (through a by-id link), gives COM101 to a pseudo-terminal (so ttyUSB0,
    // whose number that was, is not listed: no number opens it), gives
    // ttyUSB150 a number, and names a path that does not exist.
    int master = -1, slave = -1;
    char ptyName[256];
    ASSERT_EQ(openpty(&master, &slave, ptyName, nullptr, nullptr), 0);
    fs::create_directories(root / "dev/serial/by-id");
    fs::create_symlink("../../ttyUSB1", root / "dev/serial/by-id/usb-1a86_USB_Serial-if00-port0");
    Write(roots.ini, "[SERIAL]\nCOM3=" + Dev("serial/by-id/usb-1a86_USB_Serial-if00-port0") +
                         "\nCOM4=" + Dev("ttyUSB1") + "\nCOM101=" + ptyName + "\nCOM20=" + Dev("ttyUSB150") +
                         "\nCOM40=" + (root / "gone").string() + "\n");
    list = uartkit::EnumUartkitAt(roots);
    ASSERT_NE(list, nullptr);
    const std::vector<Listed> mapped = {
        {"serial8250 - " + Dev("ttyS0") + " (COM1)", 1},
        {"QinHeng Electronics CH340 serial converter - " + Dev("ttyUSB1") + " (COM3)", 3},
        {"Silicon Labs CP2102 USB to UART Bridge Controller - " + Dev("ttyUSB150") + " (COM20)", 20},
        {"Open.ini - " + std::string(ptyName) + " (COM101)", 101},
        {"USB 067b:2303 - " + Dev("ttyUSB2") + " (COM103)", 103},
        {"Arduino LLC Uno - " + Dev("ttyACM0") + " (COM201)", 201},
    };
    EXPECT_EQ(Read(list), mapped);
    CloseEnum(list);
    close(master);
    close(slave);
}

TEST_F(FakeSystem, NamesStayParseable) {
    // Device strings that would break a name: a "(COM" of their own, control
    // characters, and more text than a record holds.
    AddTty("ttyUSB5", "usb/5-1/5-1:1.0/ttyUSB5", "188:5");
    AddUsb("usb/5-1", "1234", "5678", "Evil (COM9) Corp\x07", std::string(400, 'x').c_str());
    UartkitEnumList* list = uartkit::EnumUartkitAt(roots);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(GetSearialComCount(list), 1);
    UartkitPortInfo info;
    ASSERT_EQ(GetComPortInfo(list, 0, &info), 1);
    EXPECT_EQ(info.port, 106);
    EXPECT_EQ(uartkit::ParseComNumber(info.name), 106) << info.name;
    EXPECT_LE(strlen(info.name), 255u);
    EXPECT_EQ(std::string(info.name).rfind("Evil [COM9) Corp? xxx", 0), 0u) << info.name;
    EXPECT_NE(std::string(info.name).find(" - " + Dev("ttyUSB5") + " (COM106)"), std::string::npos) << info.name;
    CloseEnum(list);
}

TEST_F(FakeSystem, EmptyAndMissingDeviceLists) {
    UartkitEnumList* list = uartkit::EnumUartkitAt(roots);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(GetSearialComCount(list), 0);
    CloseEnum(list);

    roots.sys = (root / "no-sysfs").string();
    EXPECT_EQ(uartkit::EnumUartkitAt(roots), nullptr);
}

// This machine's own list (likely empty here): well formed, from C as from C++.
TEST(UartkitEnum, ThisMachine) {
    UartkitEnumList* list = EnumUartkit();
    ASSERT_NE(list, nullptr);
    for (const Listed& l : Read(list)) EXPECT_EQ(uartkit::ParseComNumber(l.name.c_str()), l.port) << l.name;
    EXPECT_EQ(UartkitCountFromC(), GetSearialComCount(list));
    CloseEnum(list);
}

}  // namespace
