#include "utilkit/Platform.h"

#include <dlfcn.h>
#include <link.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// The folder part of an absolute file name, without a trailing '/'.
std::string FolderOf(const std::string& file) {
    const size_t slash = file.rfind('/');
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    return file.substr(0, slash);
}

std::string ExecutableFile() {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof path) return "";
    return std::string(path, static_cast<size_t>(n));
}

}  // namespace

std::string GetModulePath(const void* module) {
    if (!module) return FolderOf(ExecutableFile());

    Dl_info info{};
    struct link_map* map = nullptr;
    if (::dladdr1(module, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || !map) return "";
    // The executable's own entry carries no file name.
    if (!map->l_name || !*map->l_name) return FolderOf(ExecutableFile());
    char* real = ::realpath(map->l_name, nullptr);
    if (!real) return "";
    std::string file(real);
    std::free(real);
    return FolderOf(file);
}
