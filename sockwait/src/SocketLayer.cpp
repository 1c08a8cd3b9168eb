#include <signal.h>

namespace {

// The start of the socket layer when the library is loaded. A stream socket's
// peer may go at any time, and a write to it after that raises SIGPIPE, whose
// default action ends the process. The writes on our callers' sockets are
// made outside this library (send, write, streams over the descriptor), where
// MSG_NOSIGNAL cannot be relied on, so the signal is ignored instead and such
// a write fails with EPIPE. Only the default action is replaced: a handler or
// an ignore that the host set before loading stays as it is. sigaction cannot
// fail for SIGPIPE, so loading has no failure to report.
__attribute__((constructor)) void StartSocketLayer() {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) != 0) return;
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace
