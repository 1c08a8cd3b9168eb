#include "uartkit/UartkitEnum.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "iportlink/MessageBox.h"
#include "uartkit/PortNames.h"

struct UartkitEnumList {
    std::vector<UartkitPortInfo> records;
};

namespace uartkit {
namespace {

namespace fs = std::filesystem;

// First line of a small sysfs file, without its line end; empty when unreadable.
std::string ReadLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

// udev's "\x20"-style escapes (ID_VENDOR_ENC, ID_MODEL_ENC) undone.
std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
            isxdigit(static_cast<unsigned char>(text[i + 2])) && isxdigit(static_cast<unsigned char>(text[i + 3]))) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16)));
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string Trimmed(std::string text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// "vendor model", leaving out what is empty or repeated.
std::string Describe(const std::string& vendor, const std::string& model) {
    const std::string v = Trimmed(vendor);
    const std::string m = Trimmed(model);
    if (v.empty()) return m;
    if (m.empty() || m.compare(0, v.size(), v) == 0) return m.empty() ? v : m;
    return v + " " + m;
}

// Vendor and model from the udev database record of device <major>:<minor>:
// the names from the hardware database first, then the device's own strings.
std::string DescribeFromUdev(const EnumRoots& roots, const std::string& majorMinor) {
    if (majorMinor.empty()) return {};
    std::ifstream in(fs::path(roots.udev) / "data" / ("c" + majorMinor));
    std::map<std::string, std::string> values;
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, 2, "E:") != 0) continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        values[line.substr(2, eq - 2)] = line.substr(eq + 1);
    }
    const auto pick = [&](const char* fromDatabase, const char* encoded, const char* plain) {
        if (auto it = values.find(fromDatabase); it != values.end() && !it->second.empty()) return it->second;
        if (auto it = values.find(encoded); it != values.end() && !it->second.empty()) return Unescape(it->second);
        if (auto it = values.find(plain); it != values.end()) return it->second;
        return std::string();
    };
    return Describe(pick("ID_VENDOR_FROM_DATABASE", "ID_VENDOR_ENC", "ID_VENDOR"),
                    pick("ID_MODEL_FROM_DATABASE", "ID_MODEL_ENC", "ID_MODEL"));
}

// Vendor and model from sysfs: the strings of the USB device above the tty
// (manufacturer, product, else the vendor:product identifiers), else the
// name of the tty's driver.
std::string DescribeFromSysfs(const EnumRoots& roots, const fs::path& ttyDir) {
    std::error_code ec;
    const fs::path sysRoot = fs::weakly_canonical(roots.sys, ec);
    fs::path device = fs::canonical(ttyDir / "device", ec);
    if (ec) return {};
    for (fs::path dir = device; !dir.empty() && dir != sysRoot && dir != dir.root_path(); dir = dir.parent_path()) {
        if (!fs::exists(dir / "idVendor", ec)) continue;
        std::string described = Describe(ReadLine(dir / "manufacturer"), ReadLine(dir / "product"));
        if (described.empty()) described = "USB " + ReadLine(dir / "idVendor") + ":" + ReadLine(dir / "idProduct");
        return described;
    }
    const fs::path driver = fs::read_symlink(ttyDir / "device" / "driver", ec);
    return ec ? std::string() : driver.filename().string();
}

// The device a path leads to, for comparing paths; the path itself when it
// cannot be resolved.
std::string Resolved(const std::string& path) {
    std::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    return ec ? path : real.string();
}

struct Found {
    int port;
    std::string description;
    std::string path;
};

// The number of the device at `path` named `name`: the lowest "SERIAL" entry
// whose path leads to it, else the rule's number unless an entry takes that
// number for another path; 0 when it has none.
int NumberOf(const std::vector<PortMapEntry>& map, const std::string& name, const std::string& real) {
    for (const PortMapEntry& e : map) {
        if (Resolved(e.path) == real) return e.port;
    }
    const int port = DefaultPortNumber(name);
    for (const PortMapEntry& e : map) {
        if (e.port == port) return 0;
    }
    return port;
}

}  // namespace

UartkitEnumList* EnumUartkitAt(const EnumRoots& roots) {
    std::error_code ec;
    const fs::path classDir = fs::path(roots.sys) / "class" / "tty";
    fs::directory_iterator it(classDir, ec);
    if (ec) return nullptr;

    const std::vector<PortMapEntry> map = ReadPortMap(roots.ini.empty() ? DefaultConfigPath() : roots.ini);
    std::vector<Found> found;
    std::vector<std::string> listedDevices;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path dir = it->path();
        const std::string name = dir.filename().string();
        // Virtual terminals, the console and pseudo-terminals have no device.
        if (!fs::exists(dir / "device", ec)) continue;
        // Serial-core ports list every possible UART; type 0 means none answered.
        if (fs::exists(dir / "type", ec) && ReadLine(dir / "type") == "0") continue;

        const std::string path = roots.dev + "/" + name;
        const std::string real = Resolved(path);
        const int port = NumberOf(map, name, real);
        if (port <= 0) continue;
        std::string description = DescribeFromUdev(roots, ReadLine(dir / "dev"));
        if (description.empty()) description = DescribeFromSysfs(roots, dir);
        found.push_back({port, description, path});
        listedDevices.push_back(real);
    }

    // Entries of "SERIAL" that lead to no listed device but to a character
    // device all the same (a pseudo-terminal, a device sysfs does not show).
    for (const PortMapEntry& e : map) {
        const std::string real = Resolved(e.path);
        if (std::find(listedDevices.begin(), listedDevices.end(), real) != listedDevices.end()) continue;
        struct stat st {};
        if (stat(e.path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
        if (std::any_of(found.begin(), found.end(), [&](const Found& f) { return f.port == e.port; })) continue;
        found.push_back({e.port, "Open.ini", e.path});
        listedDevices.push_back(real);
    }

    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.port < b.port; });
    auto* list = new UartkitEnumList;
    for (const Found& f : found) {
        const std::string name = BuildPortName(f.description, f.path, f.port);
        // The number is taken back from the name as a port picker does.
        const int port = ParseComNumber(name.c_str());
        if (port < 0) continue;
        if (port == 0) {
            ShowMessageBox(nullptr, (name + "[解析串口错误！]").c_str(), MB_OK);
            continue;
        }
        UartkitPortInfo info{};
        memcpy(info.name, name.c_str(), std::min(name.size(), sizeof info.name - 1));
        info.port = port;
        list->records.push_back(info);
    }
    return list;
}

}  // namespace uartkit

extern "C" {

UartkitEnumList* EnumUartkit(void) { return uartkit::EnumUartkitAt(uartkit::EnumRoots{}); }

int GetSearialComCount(const UartkitEnumList* list) { return list ? static_cast<int>(list->records.size()) : 0; }

int GetComPortInfo(const UartkitEnumList* list, int index, UartkitPortInfo* info) {
    if (list == nullptr || info == nullptr || index < 0 || static_cast<size_t>(index) >= list->records.size()) return 0;
    *info = list->records[static_cast<size_t>(index)];
    return 1;
}

void CloseEnum(UartkitEnumList* list) { delete list; }

}  // extern "C"
