/*
 * Finds a link in a folder of device links that reaches the same character device as the given
 * path, returning the path unchanged when it is not a character device, already lies in that
 * folder, or no link matches.
 */
#include "uartkit/StablePath.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

namespace uartkit {

std::string StableSerialPath(const std::string& devicePath, const std::string& byIdFolder) {
    struct stat device {};
    if (devicePath.empty() || ::stat(devicePath.c_str(), &device) != 0 || !S_ISCHR(device.st_mode)) return devicePath;
    if (!byIdFolder.empty() && devicePath.rfind(byIdFolder + "/", 0) == 0) return devicePath;

    DIR* dir = ::opendir(byIdFolder.c_str());
    if (dir == nullptr) return devicePath;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    // Sorted so that, when several links reach one device, the first name in byte order wins
    // rather than whichever readdir lists first.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string link = byIdFolder + "/" + name;
        struct stat target {};
        if (::stat(link.c_str(), &target) != 0 || !S_ISCHR(target.st_mode)) continue;
        // stat follows the link, so equal st_rdev means both paths name the same device.
        if (target.st_rdev == device.st_rdev) return link;
    }
    return devicePath;
}

}  // namespace uartkit
