#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "SocketTestSupport.h"
#include "sockwait/SocketIO.h"

namespace {

using SocketIOselect::IsRead;
using SocketIOselect::IsReadEx;
using SocketIOselect::IsWrite;
using SocketIOselect::IsWriteEx;

enum class Want { Read, Write };

int PlainWait(int s, Want want, const timeval& limit) {
    return want == Want::Read ? IsRead(s, limit) : IsWrite(s, limit);
}

// The Ex wait on s; its set must hold s exactly when the result is 0 (never
// when s does not fit into a set), whatever it held before.
int ExWait(int s, Want want, const timeval& limit) {
    fd_set set;
    FD_ZERO(&set);
    for (int bit = 0; bit < FD_SETSIZE; bit += 3) FD_SET(bit, &set);  // leftovers the wait must clear
    const int result = want == Want::Read ? IsReadEx(s, set, limit) : IsWriteEx(s, set, limit);
    const bool fits = s >= 0 && s < FD_SETSIZE;
    for (int bit = 0; bit < FD_SETSIZE; ++bit) {
        const bool expectedBit = fits && bit == s && result == 0;
        EXPECT_EQ(FD_ISSET(bit, &set) != 0, expectedBit) << "bit " << bit << " of the set, result " << result;
        if (FD_ISSET(bit, &set) != 0 && !expectedBit) break;
    }
    return result;
}

// For a socket whose state no wait changes: both waits give expected.
void ExpectBothWaits(int s, Want want, const timeval& limit, int expected, const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(PlainWait(s, want, limit), expected) << "plain";
    EXPECT_EQ(ExWait(s, want, limit), expected) << "Ex";
}

// One socket in a known state; the case keeps whatever makes that state.
struct SocketState {
    std::vector<UniqueFd> keep;
    int tested = -1;
};

struct StateCase {
    const char* name;
    std::function<SocketState()> make;
    Want want;
    timeval limit;
    int expected;
};

SocketState IdleConnection() {
    ConnectedPair pair;
    SocketState state;
    state.tested = pair.client.Get();
    state.keep.push_back(std::move(pair.client));
    state.keep.push_back(std::move(pair.server));
    return state;
}

SocketState ConnectionWithData() {
    ConnectedPair pair;
    EXPECT_EQ(::send(pair.server.Get(), "x", 1, MSG_NOSIGNAL), 1);
    SocketState state;
    state.tested = pair.client.Get();
    state.keep.push_back(std::move(pair.client));
    state.keep.push_back(std::move(pair.server));
    return state;
}

SocketState PeerClosed() {
    ConnectedPair pair;
    pair.server.Reset();
    SocketState state;
    state.tested = pair.client.Get();
    state.keep.push_back(std::move(pair.client));
    return state;
}

SocketState Listener() {
    SocketState state;
    state.keep.push_back(BoundSocket());
    state.tested = state.keep.back().Get();
    return state;
}

SocketState ListenerWithPendingConnection() {
    SocketState state = Listener();
    int connectErrno = 0;
    state.keep.push_back(StartConnect(PortOf(state.tested), connectErrno));
    EXPECT_TRUE(connectErrno == 0 || connectErrno == EINPROGRESS) << connectErrno;
    return state;
}

SocketState NeverConnected() {
    SocketState state;
    state.keep.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    state.tested = state.keep.back().Get();
    return state;
}

SocketState ConnectionReset() {
    ConnectedPair pair;
    const linger abortive{1, 0};  // close with a reset instead of the end of the stream
    EXPECT_EQ(::setsockopt(pair.server.Get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive), 0);
    pair.server.Reset();
    SocketState state;
    state.tested = pair.client.Get();
    state.keep.push_back(std::move(pair.client));
    return state;
}

// A non-blocking connect to a bound port of 127.0.0.1 that does not listen;
// the listener-to-be stays bound so that nobody else takes the port.
SocketState RefusedConnect() {
    SocketState state;
    state.keep.push_back(BoundSocket(false));
    int connectErrno = 0;
    state.keep.push_back(StartConnect(PortOf(state.keep.front().Get()), connectErrno));
    state.tested = state.keep.back().Get();
    EXPECT_EQ(connectErrno, EINPROGRESS);
    return state;
}

// A limit of zero for the states that are not ready (an answer at once), a
// long one for those that become ready (the answer comes as soon as they are).
const StateCase kStateCases[] = {
    {"idle connection, read", IdleConnection, Want::Read, Limit(0), ETIMEDOUT},
    {"idle connection, write", IdleConnection, Want::Write, Limit(0), 0},
    {"connection with data, read", ConnectionWithData, Want::Read, LongLimit(), 0},
    {"peer closed, read (end of stream)", PeerClosed, Want::Read, LongLimit(), 0},
    {"listener, read", Listener, Want::Read, Limit(0), ETIMEDOUT},
    {"listener, write (never writable)", Listener, Want::Write, Limit(0), ETIMEDOUT},
    {"listener with a pending connection, read", ListenerWithPendingConnection, Want::Read, LongLimit(), 0},
    {"never connected, write", NeverConnected, Want::Write, LongLimit(), ENOTCONN},
    {"connection reset by the peer, write", ConnectionReset, Want::Write, LongLimit(), ECONNRESET},
    {"connection refused, write", RefusedConnect, Want::Write, LongLimit(), ECONNREFUSED},
};

// Each case runs twice, on a socket of its own for each wait, since a wait
// for writing takes a failed connection's error from the socket.
TEST(SocketIOselect, EachSocketStateGivesTheSameAnswerFromPlainAndExWaits) {
    for (const StateCase& c : kStateCases) {
        SCOPED_TRACE(c.name);
        SocketState forPlain = c.make();
        EXPECT_EQ(PlainWait(forPlain.tested, c.want, c.limit), c.expected) << "plain";
        SocketState forEx = c.make();
        EXPECT_EQ(ExWait(forEx.tested, c.want, c.limit), c.expected) << "Ex";
    }
}

TEST(SocketIOselect, FailedConnectionIsReportedOnceThenAsNotConnected) {
    for (auto make : {ConnectionReset, RefusedConnect}) {
        SocketState state = make();
        const int first = IsWrite(state.tested, LongLimit());
        EXPECT_TRUE(first == ECONNRESET || first == ECONNREFUSED) << first;
        ExpectBothWaits(state.tested, Want::Write, LongLimit(), ENOTCONN, "after the error was reported");
    }
}

TEST(SocketIOselect, ZeroLimitAnswersAtOnceWithReadyOrTimeOut) {
    ConnectedPair pair;
    EXPECT_EQ(IsRead(pair.client.Get(), Limit(0)), ETIMEDOUT);
    ASSERT_EQ(::send(pair.server.Get(), "x", 1, MSG_NOSIGNAL), 1);
    ASSERT_EQ(IsRead(pair.client.Get(), LongLimit()), 0);  // the byte has arrived
    EXPECT_EQ(IsRead(pair.client.Get(), Limit(0)), 0);
    char byte = 0;
    ASSERT_EQ(::recv(pair.client.Get(), &byte, 1, 0), 1);
    EXPECT_EQ(IsRead(pair.client.Get(), Limit(0)), ETIMEDOUT);
}

TEST(SocketIOselect, InvalidDescriptorsGiveTheirErrorNotATimeOut) {
    int pipeEnds[2] = {-1, -1};
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    UniqueFd pipeRead(pipeEnds[0]), pipeWrite(pipeEnds[1]);
    UniqueFd file(::open("/dev/null", O_RDWR | O_CLOEXEC));
    ASSERT_GE(file.Get(), 0);
    int closed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(closed, 0);
    ::close(closed);

    const struct {
        const char* name;
        int fd;
        int expected;
    } cases[] = {
        {"-1", -1, EBADF},
        {"a large negative number", INT_MIN, EBADF},
        {"a closed descriptor", closed, EBADF},
        {"a pipe", pipeRead.Get(), ENOTSOCK},
        {"the writing end of a pipe", pipeWrite.Get(), ENOTSOCK},
        {"a device file", file.Get(), ENOTSOCK},
    };
    for (const auto& c : cases) {
        // A long limit as well: the answer must not wait for it.
        for (const timeval& limit : {Limit(0), LongLimit()}) {
            ExpectBothWaits(c.fd, Want::Read, limit, c.expected, std::string(c.name) + ", read");
            ExpectBothWaits(c.fd, Want::Write, limit, c.expected, std::string(c.name) + ", write");
        }
    }
}

TEST(SocketIOselect, TimeLimits) {
    ConnectedPair pair;
    ASSERT_EQ(::send(pair.server.Get(), "x", 1, MSG_NOSIGNAL), 1);
    ASSERT_EQ(IsRead(pair.client.Get(), LongLimit()), 0);

    // Negative limits are refused, also for a ready socket.
    for (const timeval& limit : {Limit(-1), Limit(0, -1), Limit(LONG_MIN, 0)}) {
        ExpectBothWaits(pair.client.Get(), Want::Read, limit, EINVAL, "negative limit");
    }
    // Microseconds of a million or more carry into the seconds; the largest
    // limit does not overflow.
    for (const timeval& limit : {Limit(0, 1000000), Limit(0, 2500000), Limit(LONG_MAX, 999999)}) {
        ExpectBothWaits(pair.client.Get(), Want::Read, limit, 0, "long limit, ready socket");
    }
}

TEST(SocketIOselect, NonBlockingConnectIsWritableWhenEstablished) {
    UniqueFd listener = BoundSocket();
    int connectErrno = 0;
    UniqueFd client = StartConnect(PortOf(listener.Get()), connectErrno);
    ASSERT_TRUE(connectErrno == 0 || connectErrno == EINPROGRESS) << connectErrno;
    ExpectBothWaits(client.Get(), Want::Write, LongLimit(), 0, "connect to a listener");
    int error = -1;
    socklen_t length = sizeof error;
    ASSERT_EQ(::getsockopt(client.Get(), SOL_SOCKET, SO_ERROR, &error, &length), 0);
    EXPECT_EQ(error, 0);
}

// Raises the soft descriptor limit so that numbers above FD_SETSIZE can be
// used; false when the hard limit does not allow it.
bool AllowDescriptorsAboveSetSize() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    const rlim_t wanted = FD_SETSIZE + 64;
    if (limit.rlim_cur >= wanted) return true;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
    limit.rlim_cur = wanted;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

TEST(SocketIOselect, DescriptorAboveSetSizeIsWaitedForAndLeavesTheSetEmpty) {
    if (!AllowDescriptorsAboveSetSize()) GTEST_SKIP() << "the descriptor limit stays below " << FD_SETSIZE + 64;
    ConnectedPair pair;
    UniqueFd high(::fcntl(pair.client.Get(), F_DUPFD_CLOEXEC, FD_SETSIZE));
    ASSERT_GE(high.Get(), FD_SETSIZE) << errno;
    pair.client.Reset();

    ExpectBothWaits(high.Get(), Want::Read, Limit(0), ETIMEDOUT, "high, idle, read");
    ExpectBothWaits(high.Get(), Want::Write, Limit(0), 0, "high, idle, write");
    ASSERT_EQ(::send(pair.server.Get(), "x", 1, MSG_NOSIGNAL), 1);
    ExpectBothWaits(high.Get(), Want::Read, LongLimit(), 0, "high, data waiting, read");
    ExpectBothWaits(high.Get(), Want::Read, Limit(0), 0, "high, data waiting, read at once");

    // A number far above the set that is not open.
    const int unused = high.Get() + 32;
    ASSERT_EQ(::fcntl(unused, F_GETFD), -1);
    ExpectBothWaits(unused, Want::Read, Limit(0), EBADF, "high, not open");
}

}  // namespace
