// gatewaysim: a simulated gateway on UDP or a pseudo-terminal, printing every
// frame it sends and receives. See gatewaysim --help.
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "gatewaysim/Cli.h"

int main(int argc, char** argv) {
    using namespace gatewaysim;
    std::string error;
    // Arguments after the program name are parsed. A parse error exits with status 2, and a setup
    // failure below exits with 1.
    const std::optional<Options> options = ParseOptions(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!options) {
        std::fprintf(stderr, "gatewaysim: %s\n(gatewaysim --help for the options)\n", error.c_str());
        return 2;
    }
    if (options->help) {
        std::fputs(Usage(), stdout);
        return 0;
    }
    // Line buffering makes each frame line appear at once, even when stdout is a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // SIGINT and SIGTERM arrive through a signalfd; blocked before the
    // simulator's thread starts, so that thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // With the signals already blocked, they are queued for the signalfd instead of ending the
    // process, and the poll loop sees them as readable input.
    const int sigFd = signalfd(-1, &signals, SFD_CLOEXEC);
    if (sigFd < 0) {
        std::perror("gatewaysim: signalfd");
        return 1;
    }

    Simulator sim(options->config);
    std::mutex printLock;
    const bool hex = options->hex;
    if (!options->quiet) {
        // The hook runs on the simulator's thread. The line is formatted before the lock is taken,
        // so only the printf is serialised with the main thread's output.
        sim.SetFrameHook([&printLock, hex](const FrameRecord& r) {
            const std::string line = FrameLine(r, hex);
            std::lock_guard lock(printLock);
            std::printf("%s\n", line.c_str());
        });
    }
    ApplyFaults(sim, *options);
    if (!sim.Start()) {
        std::fprintf(stderr, "gatewaysim: %s\n", sim.Error().c_str());
        close(sigFd);
        return 1;
    }
    {
        // The banner is printed under the lock because, once Start has returned, the hook may
        // already be printing frames.
        std::lock_guard lock(printLock);
        const Config& c = options->config;
        if (c.transport == Transport::kPty) {
            std::printf("gatewaysim: serial line at %s (open this path in the engine)\n", sim.SlavePath().c_str());
        } else {
            std::printf("gatewaysim: UDP %s:%u -> %s\n", c.bindAddress.c_str(), unsigned(sim.BoundPort()),
                        c.enginePort != 0 ? (c.engineAddress + ":" + std::to_string(c.enginePort)).c_str()
                                          : "the sender of the last frame");
        }
        std::printf("gatewaysim: gateway %s, heartbeat %u s\n", c.id.ToString().c_str(), unsigned(c.heartbeatSeconds));
    }

    bool quit = false;
    bool stdinOpen = true;
    std::string line;
    while (!quit) {
        // Once stdin is closed its entry becomes -1, which poll ignores, leaving only the signal
        // descriptor.
        pollfd fds[2] = {{sigFd, POLLIN, 0}, {stdinOpen ? STDIN_FILENO : -1, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        // A pending signal ends the loop; the signalfd is only closed, never read.
        if (fds[0].revents & POLLIN) break;
        if (fds[1].revents == 0) continue;
        char buf[1024];
        const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            stdinOpen = false;  // keep running until a signal
            continue;
        }
        line.append(buf, static_cast<size_t>(n));
        // Complete lines run one by one, and a partial tail stays in line for the next read. After
        // quit, the remaining lines are not run.
        for (size_t nl; !quit && (nl = line.find('\n')) != std::string::npos;) {
            const std::string command = line.substr(0, nl);
            line.erase(0, nl + 1);
            const std::string answer = RunCommand(sim, command, quit);
            if (!answer.empty()) {
                std::lock_guard lock(printLock);
                std::printf("gatewaysim: %s\n", answer.c_str());
            }
        }
    }
    // The simulator is stopped before the signal descriptor is closed and the final message
    // printed.
    sim.Stop();
    close(sigFd);
    std::printf("gatewaysim: stopped\n");
    return 0;
}
