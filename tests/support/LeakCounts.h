#pragma once

// What leak tests count: the process's open descriptors, and the threads that
// this project's libraries and tools start. Each names its threads when it
// creates them; counting by name leaves out threads that a sanitizer runtime
// starts whenever it likes (they carry the program's name, like the test's own
// threads).

#include <dirent.h>

#include <fstream>
#include <string>

namespace testsupport {

// Open descriptors of this process, less the one that reading the list takes.
inline int OpenDescriptorCount() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        ::closedir(dir);
    }
    return count - 1;
}

inline bool IsProjectThreadName(const std::string& name) {
    for (const char* known :
         {"udp-listen", "udpsrv-listen", "serial-rx", "delvo-recv", "delvo-work", "gatewaysim", "bromhub-reap",
          "lumo-recv", "hostsim", "delvo-watch", "school-store", "tallyd-events", "tallyd-http"})
        if (name == known) return true;
    return false;
}

// Threads of this process whose name satisfies `wanted`.
template <typename Wanted>
int ThreadsWhere(Wanted wanted) {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string name;
            if (std::getline(comm, name) && wanted(name)) ++count;
        }
        ::closedir(dir);
    }
    return count;
}

inline int ProjectThreadCount() { return ThreadsWhere(IsProjectThreadName); }

inline int ThreadsNamed(const std::string& name) {
    return ThreadsWhere([&](const std::string& n) { return n == name; });
}

}  // namespace testsupport
