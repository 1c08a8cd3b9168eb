// Replays seed files through a fuzz target's LLVMFuzzerTestOneInput without
// libFuzzer, so that the seeds (each named after the fault it found) run as an
// ordinary test in every build. Arguments: files or folders of files. A target
// reports a fault by trapping or through a sanitizer; reaching the end means
// every seed passed.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

int Replay(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "replay: cannot read %s\n", file.c_str());
        return 1;
    }
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::printf("replay: %s (%zu bytes)\n", file.c_str(), bytes.size());
    std::fflush(stdout);
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int failures = 0;
    int seeds = 0;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path arg(argv[i]);
        if (std::filesystem::is_directory(arg)) {
            std::vector<std::filesystem::path> files;
            for (const auto& e : std::filesystem::directory_iterator(arg))
                if (e.is_regular_file()) files.push_back(e.path());
            std::sort(files.begin(), files.end());
            for (const auto& f : files) failures += Replay(f), ++seeds;
        } else {
            failures += Replay(arg), ++seeds;
        }
    }
    if (seeds == 0) {
        std::fprintf(stderr, "replay: no seed files given\n");
        return 1;
    }
    std::printf("replay: %d seeds, %d unreadable\n", seeds, failures);
    return failures == 0 ? 0 : 1;
}
