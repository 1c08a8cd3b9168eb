// tallyd: the classroom service (docs/tallyd.md).

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "Cli.h"

// Parses the arguments, with the page's folder defaulting to `www` beside the executable (empty,
// so no files served, when /proc/self/exe cannot be read). It blocks SIGINT and SIGTERM before the
// hub and server start their threads. It then opens the gateways, starts the HTTP server and
// prints the port actually bound. Finally it waits in sigwait and stops the server. Exit codes: 2
// for bad arguments, 1 when opening or starting fails, 0 after a help request or a signal.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::string www = ec ? std::string() : (exe.parent_path() / "www").string();
    tallyd::CommandLine cl;
    std::string why;
    if (!tallyd::ParseCommandLine(args, www, cl, why)) {
        std::cerr << "tallyd: " << why << "\n" << tallyd::kUsage;
        return 2;
    }
    if (cl.help) {
        std::cout << tallyd::kUsage;
        return 0;
    }
    // Signals are taken with sigwait on this thread; every thread started
    // from here on inherits the block.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    tallyd::Hub hub;
    if (!hub.Open(cl.gateways, why)) {
        std::cerr << "tallyd: " << why << "\n";
        return 1;
    }
    tallyd::Server server(hub, cl.server);
    if (!server.Start(why)) {
        std::cerr << "tallyd: " << why << "\n";
        return 1;
    }
    std::printf("tallyd: listening on http://%s:%u/\n", cl.server.address.c_str(), server.Port());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    server.Stop();
    std::printf("tallyd: stopped\n");
    return 0;
}
