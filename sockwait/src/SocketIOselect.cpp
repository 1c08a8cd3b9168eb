#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>

#include <climits>

#include "sockwait/SocketIO.h"

namespace {

enum class Readiness { Read, Write };

// What select() counts as readable and as writable, in poll()'s terms: a
// hang-up or an error makes a socket readable (the read reports it); an error
// makes it writable, a hang-up alone does not.
constexpr short kReadable = POLLIN | POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR;
constexpr short kWritable = POLLOUT | POLLWRNORM | POLLWRBAND | POLLERR;

// The longest single poll; longer limits are waited for in steps, so that no
// sum of times can overflow in the kernel.
constexpr time_t kLongestStepSeconds = 24 * 60 * 60;

int CheckSocket(int s) {
    if (s < 0) return EBADF;
    struct stat status {};
    if (::fstat(s, &status) != 0) return errno;
    return S_ISSOCK(status.st_mode) ? 0 : ENOTSOCK;
}

timespec Now() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

// now + limit on the monotonic clock, saturating at the largest time.
timespec Deadline(const timeval& limit) {
    const timespec now = Now();
    const time_t carry = limit.tv_usec / 1000000;
    const long nanoseconds = now.tv_nsec + static_cast<long>(limit.tv_usec % 1000000) * 1000;
    timespec deadline{};
    if (limit.tv_sec > LONG_MAX - carry - now.tv_sec - 1) return timespec{LONG_MAX, 0};
    deadline.tv_sec = now.tv_sec + limit.tv_sec + carry + nanoseconds / 1000000000;
    deadline.tv_nsec = nanoseconds % 1000000000;
    return deadline;
}

// What is left until deadline, 0 when it has passed, at most one step.
timespec Remaining(const timespec& deadline) {
    const timespec now = Now();
    if (now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec)) {
        return timespec{0, 0};
    }
    timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
    if (left.tv_nsec < 0) {
        left.tv_nsec += 1000000000;
        --left.tv_sec;
    }
    if (left.tv_sec >= kLongestStepSeconds) left = timespec{kLongestStepSeconds, 0};
    return left;
}

bool Passed(const timespec& deadline) {
    const timespec left = Remaining(deadline);
    return left.tv_sec == 0 && left.tv_nsec == 0;
}

// A socket that poll() calls writable may be so only because its connection
// failed (the failure is its pending error) or because it has none, which a
// write would report at once.
int WriteReadiness(int s) {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    if (error != 0) return error;
    sockaddr_storage peer{};
    length = sizeof peer;
    if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return errno;
    return 0;
}

int Wait(int s, Readiness readiness, const timeval& limit) {
    if (const int bad = CheckSocket(s); bad != 0) return bad;
    if (limit.tv_sec < 0 || limit.tv_usec < 0) return EINVAL;

    const bool read = readiness == Readiness::Read;
    const timespec deadline = Deadline(limit);
    pollfd watched{};
    watched.fd = s;
    watched.events = read ? (POLLIN | POLLRDNORM | POLLRDBAND) : (POLLOUT | POLLWRNORM | POLLWRBAND);
    for (;;) {
        watched.revents = 0;
        timespec left = Remaining(deadline);
        const int ready = ::ppoll(&watched, 1, &left, nullptr);
        if (ready < 0) {
            // A signal handled on this thread: wait for the rest of the limit.
            if (errno == EINTR) continue;
            return errno;
        }
        if (ready == 0) {
            if (Passed(deadline)) return ETIMEDOUT;
            continue;  // one step of a long limit
        }
        // Closed by another thread while we waited.
        if (watched.revents & POLLNVAL) return EBADF;
        if (read) {
            if (watched.revents & kReadable) return 0;
        } else {
            // Room, an error or a hang-up: whichever, the wait is over.
            if (watched.revents & (kWritable | POLLHUP)) {
                const int readiness = WriteReadiness(s);
                if (readiness != 0) return readiness;
                return (watched.revents & kWritable) ? 0 : EPIPE;
            }
        }
        // Nothing that counts: wait for the rest of the limit.
        if (Passed(deadline)) return ETIMEDOUT;
    }
}

int WaitWithSet(int s, fd_set& set, Readiness readiness, const timeval& limit) {
    FD_ZERO(&set);
    const int result = Wait(s, readiness, limit);
    // Only a descriptor below FD_SETSIZE has a bit in the set.
    if (result == 0 && s >= 0 && s < FD_SETSIZE) FD_SET(s, &set);
    return result;
}

}  // namespace

namespace SocketIOselect {

int IsRead(int s, const timeval& limit) { return Wait(s, Readiness::Read, limit); }

int IsReadEx(int s, fd_set& set, const timeval& limit) { return WaitWithSet(s, set, Readiness::Read, limit); }

int IsWrite(int s, const timeval& limit) { return Wait(s, Readiness::Write, limit); }

int IsWriteEx(int s, fd_set& set, const timeval& limit) { return WaitWithSet(s, set, Readiness::Write, limit); }

}  // namespace SocketIOselect
