/*
 * Reads the client settings from the LUMO section of the INI file, keeping each default for an
 * absent key and bounding each value read.
 */
#include "LumoConfig.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "utilkit/Ini.h"
#include "utilkit/Platform.h"

namespace lumolink {

LumoConfig LumoConfig::Load() {
    LumoConfig config;
    const std::string path = GetDataFolder() + "/bromini/Open.ini";
    struct stat st {};
    // A missing path, or one that is not a regular file, leaves every default in place.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return config;
    const CIni ini(path.c_str());
    config.maxPacketLength =
        std::min(ini.GetUInt("LUMO", "MaxPacketLength", kDefaultMaxPacketLength), kMaxPacketLengthCeiling);
    config.sendTimeoutMs = std::max(ini.GetInt("LUMO", "SendTimeoutMs", kDefaultSendTimeoutMs), 1);
    config.receiveBufferSize = std::clamp(ini.GetUInt("LUMO", "ReceiveBufferSize", kDefaultReceiveBufferSize),
                                          kMinReceiveBufferSize, kMaxReceiveBufferSize);
    return config;
}

}  // namespace lumolink
