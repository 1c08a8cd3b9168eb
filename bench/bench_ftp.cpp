// Download rate of Lumo_DownFileft for a 50 MiB file from pyftpdlib (Debian's
// python3-pyftpdlib) on 127.0.0.1, beside curl fetching the same file from the
// same server in the same run. Each iteration is one whole download (log-on,
// PASV, RETR, 50 MiB, final reply) into a file in /tmp, timed on the wall
// clock; curl's time includes starting the program (a few ms of the ~100 ms
// or more that a download takes).
//
// Both clients are limited by the same server, so the ratio says whether the
// client costs anything beside it. Three repetitions, interleaved; the ratio
// is taken from the medians.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchRatio.h"
#include "FtpServerProcess.h"
#include "lumolink/lumolink.h"

namespace {

constexpr size_t kFileSize = 50u << 20;

struct Setup {
    std::string root;
    std::string home;  // TALLY_HOME: no Open.ini, the fixed account
    std::string local;
    ftptest::ServerProcess server;
    std::string error;

    Setup() {
        char rootName[] = "/tmp/bench-ftp-root-XXXXXX";
        char homeName[] = "/tmp/bench-ftp-home-XXXXXX";
        root = ::mkdtemp(rootName);
        home = ::mkdtemp(homeName);
        local = home + "/download.bin";
        ::setenv("TALLY_HOME", home.c_str(), 1);
        std::string bytes(kFileSize, '\0');
        uint32_t x = 0x12345678;
        for (char& c : bytes) {
            x = x * 1664525u + 1013904223u;
            c = static_cast<char>(x >> 24);
        }
        std::ofstream(root + "/big.bin", std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        server.Start({"/usr/bin/python3", std::string(FTP_TEST_DIR) + "/ftp_server.py", "--root", root, "--user",
                      "mxdata", "--password", "vbnrty482"},
                     error);
    }
    ~Setup() {
        server.Stop();
        std::filesystem::remove_all(root);
        std::filesystem::remove_all(home);
    }
};

Setup& TheSetup() {
    static Setup setup;
    return setup;
}

bool Downloaded(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) == kFileSize;
}

template <typename Fn>
void TimeDownloads(benchmark::State& state, Fn download) {
    Setup& s = TheSetup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    for (auto _ : state) {
        std::filesystem::remove(s.local);
        const auto start = std::chrono::steady_clock::now();
        const bool ok = download(s);
        const auto end = std::chrono::steady_clock::now();
        if (!ok || !Downloaded(s.local)) {
            state.SkipWithError("the download failed");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
}

void BM_LumoDownFileft(benchmark::State& state) {
    TimeDownloads(state, [](Setup& s) {
        return Lumo_DownFileft("127.0.0.1", static_cast<unsigned short>(s.server.Port()), s.local.c_str(), "big.bin") ==
               0;
    });
}

void BM_Curl(benchmark::State& state) {
    TimeDownloads(state, [](Setup& s) {
        const std::string url = "ftp://mxdata:vbnrty482@127.0.0.1:" + std::to_string(s.server.Port()) + "/big.bin";
        std::vector<std::string> args{"/usr/bin/curl", "-s", "-S", "-o", s.local, url};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
        int status = 0;
        return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    });
}

BENCHMARK(BM_Curl)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_LumoDownFileft)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
    return benchratio::RunWithRatios(
        argc, argv,
        {
            .ratios = {{"Lumo_DownFileft / curl, 50 MiB", "BM_LumoDownFileft/min_time:1.000/manual_time",
                        "BM_Curl/min_time:1.000/manual_time", 0.8, 1.0}},
            .baseline = "",
        },
        {"--benchmark_repetitions=3", "--benchmark_enable_random_interleaving=true"});
}
