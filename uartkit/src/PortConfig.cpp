// Section "SERIAL" of Open.ini: port numbers mapped to device paths.

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "uartkit/PortNames.h"
#include "utilkit/Ini.h"
#include "utilkit/Platform.h"

namespace uartkit {
namespace {

constexpr const char* kSection = "SERIAL";

// n of a key "COMn" (any letter case), n of 1 or more in plain decimal; 0 otherwise.
int KeyNumber(const std::string& key) {
    if (key.size() < 4 || key.size() > 13) return 0;
    if (strncasecmp(key.c_str(), "COM", 3) != 0) return 0;
    const std::string digits = key.substr(3);
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits[0] == '0') return 0;
    const long long value = std::stoll(digits);
    return value <= 0x7FFFFFFF ? static_cast<int>(value) : 0;
}

}  // namespace

std::string DefaultConfigPath() { return GetDataFolder() + "/bromini/Open.ini"; }

std::vector<PortMapEntry> ReadPortMap(const std::string& iniPath) {
    const CIni ini(iniPath.c_str());
    std::vector<std::string> keys;
    ini.GetKeyNames(kSection, &keys);
    std::vector<PortMapEntry> map;
    for (const std::string& key : keys) {
        const int port = KeyNumber(key);
        if (port == 0) continue;
        // The first line of a number counts, as it does for a reader of the file.
        if (std::any_of(map.begin(), map.end(), [&](const PortMapEntry& e) { return e.port == port; })) continue;
        std::string path = ini.GetString(kSection, key.c_str(), "");
        const size_t first = path.find_first_not_of(" \t");
        const size_t last = path.find_last_not_of(" \t\r");
        if (first == std::string::npos) continue;
        path = path.substr(first, last - first + 1);
        map.push_back({port, std::move(path)});
    }
    std::sort(map.begin(), map.end(), [](const PortMapEntry& a, const PortMapEntry& b) { return a.port < b.port; });
    return map;
}

}  // namespace uartkit
