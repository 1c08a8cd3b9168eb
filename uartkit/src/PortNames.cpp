#include "uartkit/PortNames.h"

#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <vector>

namespace uartkit {
namespace {

struct Family {
    const char* prefix;  // device name without its index
    int first;           // number of index 0
};
constexpr Family kFamilies[] = {{"ttyS", 1}, {"ttyUSB", kComFirstUsb}, {"ttyACM", kComFirstAcm}};

// A character that the display name does not show as it is: control
// characters and bytes that do not form UTF-8. Returns the length of the
// character at text[i] when it is fine, 0 otherwise.
size_t ValidCharacter(const std::string& text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x20 || lead == 0x7F) return 0;
    if (lead < 0x80) return 1;
    size_t need;
    unsigned minimum;
    if ((lead & 0xE0) == 0xC0) {
        need = 2;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        need = 3;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        need = 4;
        minimum = 0x10000;
    } else {
        return 0;
    }
    if (i + need > text.size()) return 0;
    unsigned value = lead & (0x7F >> need);
    for (size_t k = 1; k < need; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        value = (value << 6) | (byte(i + k) & 0x3F);
    }
    // Over-long forms, surrogates and values past U+10FFFF are not UTF-8;
    // C1 control characters are not shown either.
    if (value < minimum || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return 0;
    if (value >= 0x80 && value <= 0x9F) return 0;
    return need;
}

// `text` made fit for a display name, cut to at most `room` bytes at a
// character boundary.
std::string Printable(const std::string& text, size_t room) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const size_t n = ValidCharacter(text, i);
        const size_t take = n ? n : 1;
        if (out.size() + take > room) break;
        if (n) {
            out.append(text, i, n);
        } else {
            out.push_back('?');
        }
        i += take;
    }
    // A "(COM" of the text itself would be taken for the number.
    for (size_t at = out.find("(COM"); at != std::string::npos; at = out.find("(COM", at + 1)) out[at] = '[';
    return out;
}

}  // namespace

std::string DefaultPortPath(int port, const std::string& devRoot) {
    for (const Family& f : kFamilies) {
        if (port >= f.first && port < f.first + kComPerFamily) {
            return devRoot + "/" + f.prefix + std::to_string(port - f.first);
        }
    }
    return {};
}

int DefaultPortNumber(const std::string& deviceName) {
    for (const Family& f : kFamilies) {
        const size_t length = strlen(f.prefix);
        if (deviceName.compare(0, length, f.prefix) != 0) continue;
        const std::string index = deviceName.substr(length);
        // Plain decimal, no sign or leading zero ("ttyS01" is not ttyS1).
        if (index.empty() || index.size() > 2 || (index.size() > 1 && index[0] == '0')) return 0;
        if (index.find_first_not_of("0123456789") != std::string::npos) return 0;
        return f.first + std::stoi(index);
    }
    return 0;
}

std::string ResolvePortPath(int port, const std::string& iniPath, const std::string& devRoot) {
    for (const PortMapEntry& e : ReadPortMap(iniPath)) {
        if (e.port == port) return e.path;
    }
    return DefaultPortPath(port, devRoot);
}

int ParseComNumber(const char* name) {
    if (name == nullptr) return -1;
    const char* at = strstr(name, "(COM");
    if (at == nullptr || at == name) return -1;
    long long value = 0;
    for (const char* p = at + 4; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > INT_MAX) return 0;
    }
    return static_cast<int>(value);
}

std::string BuildPortName(const std::string& description, const std::string& path, int port) {
    const std::string end = " (COM" + std::to_string(port) + ")";
    const size_t room = UARTKIT_PORT_NAME_SIZE - 1 - end.size();
    // The path says which device it is: it is kept whole where it fits, and
    // the description gets what room is left.
    const std::string shownPath = Printable(path, room);
    std::string name;
    if (!description.empty() && shownPath.size() + 3 < room) {
        name = Printable(description, room - shownPath.size() - 3);
        if (!name.empty()) name += " - ";
    }
    return name + shownPath + end;
}

int PortNumberOfPath(const std::string& path, const std::string& iniPath, const std::string& devRoot) {
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::canonical(path, ec);
    if (ec) return 0;
    // std::filesystem::equivalent refuses two device files, so stat them:
    // the same file, or the same device number for two device nodes.
    struct stat wanted {};
    if (::stat(target.c_str(), &wanted) != 0) return 0;
    const auto same = [&](const std::string& other) {
        struct stat st {};
        if (other.empty() || ::stat(other.c_str(), &st) != 0) return false;
        if (S_ISCHR(wanted.st_mode) && S_ISCHR(st.st_mode)) return wanted.st_rdev == st.st_rdev;
        return wanted.st_dev == st.st_dev && wanted.st_ino == st.st_ino;
    };
    const std::vector<PortMapEntry> map = ReadPortMap(iniPath);
    for (const PortMapEntry& e : map) {
        if (same(e.path)) return e.port;
    }
    const int port = DefaultPortNumber(target.filename().string());
    if (port == 0 || !same(ResolvePortPath(port, iniPath, devRoot))) return 0;
    return port;
}

}  // namespace uartkit
