// hostsim: a simulated presentation host on 127.0.0.1, printing every packet
// its clients send. See hostsim --help.
#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "hostsim/Cli.h"

// Parses the arguments, then sets up a signalfd and a pipe before the host starts. It starts the
// host with hooks that print what happens, then polls signals, the pipe and stdin commands until
// one of them ends the loop. It exits with 2 on bad arguments, 1 when setup or Start fails, and 0
// otherwise.
int main(int argc, char** argv) {
    using namespace hostsim;
    std::string error;
    // argv + 1 skips the program name, so running with no arguments passes an empty vector.
    const std::optional<Options> options = ParseOptions(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!options) {
        std::fprintf(stderr, "hostsim: %s\n(hostsim --help for the options)\n", error.c_str());
        return 2;
    }
    if (options->help) {
        std::fputs(Usage(), stdout);
        return 0;
    }
    // Line buffering makes each printed line appear as soon as it ends, even when stdout is a
    // pipe; the hooks print from the host's thread.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // SIGINT and SIGTERM arrive through a signalfd; blocked before the host's
    // thread starts, so that thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Blocking is what routes these signals to sigFd: without it their default action would end
    // the process before poll sees the descriptor become readable.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const int sigFd = signalfd(-1, &signals, SFD_CLOEXEC);
    int done[2];
    // The packet hook writes one byte to done[1] when the packet count is reached, which wakes the
    // poll below through done[0].
    if (sigFd < 0 || pipe2(done, O_CLOEXEC) != 0) {
        std::perror("hostsim");
        return 1;
    }

    Host host(options->config);
    std::mutex printLock;
    // Atomic because the packet hook increments it on the host's thread while main only owns it.
    std::atomic<uint64_t> received{0};
    const bool quiet = options->quiet;
    const uint64_t count = options->count;
    // quiet and count are copied, while printLock, received and done are captured by reference;
    // they stay alive until main returns, after host.Stop().
    host.SetPacketHook([&, quiet, count](const ReceivedPacket& r) {
        if (!quiet) {
            const std::string line = PacketLine(r);
            std::lock_guard lock(printLock);
            std::printf("recv %s\n", line.c_str());
        }
        // Only the increment that lands exactly on count writes to the pipe. With a count of 0 the
        // first increment already gives 1, so the pipe is never written and only a signal or quit
        // ends the run. n exists only to take the ignored result of write.
        if (++received == count) [[maybe_unused]]
            ssize_t n = write(done[1], "x", 1);
    });
    host.SetErrorHook([&](uint64_t client, const std::string& why) {
        std::lock_guard lock(printLock);
        std::printf("refused from client %llu: %s\n", static_cast<unsigned long long>(client), why.c_str());
    });
    host.SetConnectionHook([&](uint64_t client, bool connected) {
        std::lock_guard lock(printLock);
        std::printf("client %llu %s\n", static_cast<unsigned long long>(client),
                    connected ? "connected" : "disconnected");
    });
    // Faults are queued in command-line order before Start, so they apply to the first packets the
    // host sends.
    for (Fault f : options->faults) host.InjectFault(f);
    if (!host.Start()) {
        std::fprintf(stderr, "hostsim: %s\n", host.Error().c_str());
        return 1;
    }
    {
        std::lock_guard lock(printLock);
        std::printf("hostsim: listening on 127.0.0.1:%u\n", unsigned(host.Port()));
    }

    bool quit = false;
    bool stdinOpen = true;
    std::string line;
    while (!quit) {
        // A descriptor of -1 makes poll skip that entry and report no events for it, so after end
        // of input only the signal and the pipe are watched.
        pollfd fds[3] = {{sigFd, POLLIN, 0}, {done[0], POLLIN, 0}, {stdinOpen ? STDIN_FILENO : -1, POLLIN, 0}};
        // A failed poll, for instance one interrupted by a signal, is simply retried.
        if (poll(fds, 3, -1) < 0) continue;
        // A pending signal or the count being reached ends the loop; the signal itself is never
        // read from sigFd.
        if ((fds[0].revents | fds[1].revents) & POLLIN) break;
        // Any nonzero revents on stdin, including a hang-up without data, goes on to read, which
        // then returns 0 or -1 and closes stdin for polling.
        if (fds[2].revents == 0) continue;
        char buf[4096];
        const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            stdinOpen = false;  // keep running until a signal
            continue;
        }
        // Input is buffered across reads, so a command split over two reads runs only once its
        // newline arrives; text without a newline waits.
        line.append(buf, static_cast<size_t>(n));
        // Checking quit stops the remaining commands of the same read from running after a quit.
        for (size_t nl; !quit && (nl = line.find('\n')) != std::string::npos;) {
            const std::string command = line.substr(0, nl);
            line.erase(0, nl + 1);
            // RunCommand can set quit, which ends both this loop and the outer one.
            const std::string answer = RunCommand(host, command, options->localAddr, quit);
            if (!answer.empty()) {
                std::lock_guard lock(printLock);
                std::printf("hostsim: %s\n", answer.c_str());
            }
        }
    }
    // The host is stopped before the pipe its packet hook writes to is closed.
    host.Stop();
    close(sigFd);
    close(done[0]);
    close(done[1]);
    std::printf("hostsim: stopped\n");
    return 0;
}
