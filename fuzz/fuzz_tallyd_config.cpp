// tallyd's configuration file (--config) on any bytes: every line it takes
// becomes one option and its value, and what it refuses names the line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Cli.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> args;
    std::string why;
    if (tallyd::ConfigArgs(text, "f", args, why)) {
        if (args.size() % 2 != 0) __builtin_trap();
        for (size_t i = 0; i < args.size(); i += 2)
            if (args[i].rfind("--", 0) != 0 || args[i + 1].empty()) __builtin_trap();
        tallyd::CommandLine cl;
        (void)tallyd::ParseCommandLine(args, "/www", cl, why);
    } else if (why.rfind("f", 0) != 0) {
        __builtin_trap();
    }
    return 0;
}
