#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

// This program does not link libsockwait.so: each case loads it in a child
// process of its own after setting SIGPIPE up as a host might.

namespace {

void HostHandler(int) {}
void HostInfoHandler(int, siginfo_t*, void*) {}

// Runs body in a child process; its exit status, or 100 + the signal that
// ended it.
int InChild(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(body());
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
    if (WIFSIGNALED(status)) return 100 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool LoadLibrary() { return ::dlopen(SOCKWAIT_LIBRARY, RTLD_NOW | RTLD_LOCAL) != nullptr; }

// Writes to a stream socket whose peer has closed: 0 when the write failed
// with EPIPE (the process lives on), 5 for anything else.
int WriteToClosedPeer() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 5;
    ::close(ends[1]);
    const ssize_t written = ::write(ends[0], "x", 1);
    return written == -1 && errno == EPIPE ? 0 : 5;
}

struct sigaction CurrentSigpipe() {
    struct sigaction current {};
    ::sigaction(SIGPIPE, nullptr, &current);
    return current;
}

int SetSigpipe(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGPIPE, &action, nullptr);
}

TEST(SockwaitLoad, WithoutTheLibraryAWriteToAClosedPeerEndsTheProcess) {
    // What loading the library guards against.
    EXPECT_EQ(InChild([] {
                  SetSigpipe(SIG_DFL);
                  return WriteToClosedPeer();
              }),
              100 + SIGPIPE);
}

TEST(SockwaitLoad, LoadingIgnoresSigpipeWhenItHasItsDefaultAction) {
    EXPECT_EQ(InChild([] {
                  if (SetSigpipe(SIG_DFL) != 0) return 1;
                  if (!LoadLibrary()) return 2;
                  if (CurrentSigpipe().sa_handler != SIG_IGN) return 3;
                  return WriteToClosedPeer();
              }),
              0);
}

TEST(SockwaitLoad, LoadingKeepsWhatTheHostSetUp) {
    EXPECT_EQ(InChild([] {
                  if (SetSigpipe(HostHandler) != 0 || !LoadLibrary()) return 1;
                  return CurrentSigpipe().sa_handler == HostHandler ? 0 : 3;
              }),
              0)
        << "a handler of the host";
    EXPECT_EQ(InChild([] {
                  struct sigaction action {};
                  action.sa_sigaction = HostInfoHandler;
                  action.sa_flags = SA_SIGINFO;
                  sigemptyset(&action.sa_mask);
                  if (::sigaction(SIGPIPE, &action, nullptr) != 0 || !LoadLibrary()) return 1;
                  const struct sigaction after = CurrentSigpipe();
                  return (after.sa_flags & SA_SIGINFO) != 0 && after.sa_sigaction == HostInfoHandler ? 0 : 3;
              }),
              0)
        << "a handler of the host that takes signal information";
    EXPECT_EQ(InChild([] {
                  if (SetSigpipe(SIG_IGN) != 0 || !LoadLibrary()) return 1;
                  return CurrentSigpipe().sa_handler == SIG_IGN ? 0 : 3;
              }),
              0)
        << "an ignore of the host";
    // A host that wants the default back sets it after loading; the library
    // does not touch it again, also not when it is loaded a second time.
    EXPECT_EQ(InChild([] {
                  if (SetSigpipe(SIG_DFL) != 0 || !LoadLibrary() || SetSigpipe(SIG_DFL) != 0) return 1;
                  if (!LoadLibrary()) return 2;
                  return CurrentSigpipe().sa_handler == SIG_DFL ? 0 : 3;
              }),
              0)
        << "the default set again after loading";
}

}  // namespace
