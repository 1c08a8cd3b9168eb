/*
 * Checks UDPSocket's open, close and send rules on the loopback. PlainSocket from udptest serves
 * as the peer, and Readable confirms that refused sends left nothing queued. OpenUDPSocket takes a
 * broadcast flag, an address (dotted text, numeric or null) and a port. It returns 1 on success
 * and 0 on failure or when already open. Broadcast itself is only tried in a forked child inside
 * its own network namespace, which reports each stage by exit status.
 */
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <cstring>
#include <string>

#include "UdpTestSupport.h"
#include "dgramkit/UDPSocket.h"

namespace {

using namespace udptest;

// True when a datagram is waiting on `fd` right now.
bool Readable(int fd) {
    // A zero timeout makes poll answer at once, without waiting.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

TEST(UDPSocket, OpenAndClose) {
    UDPSocket socket;
    EXPECT_EQ(socket.IsClose(), 1);
    EXPECT_EQ(socket.IsBroadcastMode(), 0);
    // Port 0 lets the system pick a free port.
    ASSERT_EQ(socket.OpenUDPSocket(0, "127.0.0.1", 0), 1);
    EXPECT_EQ(socket.IsClose(), 0);
    EXPECT_EQ(socket.OpenUDPSocket(0, "127.0.0.1", 0), 0);  // already open
    EXPECT_EQ(socket.IsClose(), 0);
    socket.CloseUDPSocket();
    EXPECT_EQ(socket.IsClose(), 1);
    socket.CloseUDPSocket();
    ASSERT_EQ(socket.OpenUDPSocket(0, kLoopback, 0), 1);  // by address
    socket.CloseUDPSocket();
    ASSERT_EQ(socket.OpenUDPSocket(0, nullptr, 0), 1);  // every interface
}

TEST(UDPSocket, FailedOpenLeavesItClosed) {
    PlainSocket holder;
    ASSERT_TRUE(holder.Ok());
    UDPSocket socket;
    // Each failed open must leave the socket closed, whatever the cause.
    EXPECT_EQ(socket.OpenUDPSocket(0, "127.0.0.1", holder.Port()), 0);  // address in use
    EXPECT_EQ(socket.IsClose(), 1);
    EXPECT_EQ(socket.OpenUDPSocket(0, "1.2.3", 0), 0);  // not an address
    EXPECT_EQ(socket.IsClose(), 1);
    EXPECT_EQ(socket.OpenUDPSocket(0, "192.0.2.1", 0), 0);  // not an address of this machine
    EXPECT_EQ(socket.IsClose(), 1);
    EXPECT_EQ(socket.OpenUDPSocket(0, "127.0.0.1", 65536), 0);
    EXPECT_EQ(socket.IsClose(), 1);
}

TEST(UDPSocket, SendToLoopback) {
    PlainSocket peer;
    ASSERT_TRUE(peer.Ok());
    UDPSocket socket;
    EXPECT_EQ(socket.SendTo("127.0.0.1", peer.Port(), "x", 1), -1);  // closed
    ASSERT_EQ(socket.OpenUDPSocket(0, "127.0.0.1", 0), 1);
    EXPECT_EQ(socket.SendTo("127.0.0.1", peer.Port(), "abc", 3), 3);
    EXPECT_EQ(socket.SendTo(kLoopback, peer.Port(), "de", 2), 2);
    // The cast selects the text overload, so a null address string is refused.
    EXPECT_EQ(socket.SendTo(static_cast<const char*>(nullptr), peer.Port(), "x", 1), -1);
    EXPECT_EQ(socket.SendTo("localhost", peer.Port(), "x", 1), -1);  // dotted text only
    EXPECT_EQ(socket.SendTo("127.0.0.1", -1, "x", 1), -1);
    // SendBroadcast returns 0 outside broadcast mode, while a refused SendTo returns -1.
    EXPECT_EQ(socket.SendBroadcast(peer.Port(), "x", 1), 0);  // not in broadcast mode
    std::string bytes;
    ASSERT_TRUE(peer.Receive(&bytes));
    EXPECT_EQ(bytes, "abc");
    ASSERT_TRUE(peer.Receive(&bytes));
    EXPECT_EQ(bytes, "de");
    // Nothing else is queued, so the four refused sends sent no datagram.
    EXPECT_FALSE(Readable(peer.Fd()));
}

TEST(UDPSocket, BroadcastModeRules) {
    PlainSocket peer;
    ASSERT_TRUE(peer.Ok());
    UDPSocket socket;
    // Setting the option needs an open socket. Cancelling while closed reports success because the
    // mode is already off.
    EXPECT_EQ(socket.SetBroadcastMode(), 0);     // closed: the option cannot be set
    EXPECT_EQ(socket.CancelBroadcastMode(), 1);  // already as wanted
    ASSERT_EQ(socket.OpenUDPSocket(1, "127.0.0.1", 0), 1);
    EXPECT_EQ(socket.IsBroadcastMode(), 1);
    EXPECT_EQ(socket.SetBroadcastMode(), 1);
    // In broadcast mode, SendTo refuses both the text and the numeric form of the address.
    EXPECT_EQ(socket.SendTo("127.0.0.1", peer.Port(), "no", 2), -1);  // broadcast mode: refused
    EXPECT_EQ(socket.SendTo(kLoopback, peer.Port(), "no", 2), -1);
    EXPECT_EQ(socket.CancelBroadcastMode(), 1);
    EXPECT_EQ(socket.IsBroadcastMode(), 0);
    EXPECT_EQ(socket.CancelBroadcastMode(), 1);
    EXPECT_EQ(socket.SendTo("127.0.0.1", peer.Port(), "yes", 3), 3);
    std::string bytes;
    ASSERT_TRUE(peer.Receive(&bytes));
    EXPECT_EQ(bytes, "yes");  // nothing was sent before it
    EXPECT_EQ(socket.SetBroadcastMode(), 1);
    socket.CloseUDPSocket();
    // Closing also clears broadcast mode.
    EXPECT_EQ(socket.IsBroadcastMode(), 0);
}

TEST(UDPSocket, CopiesShareTheSocket) {
    PlainSocket peer;
    UDPSocket socket;
    ASSERT_EQ(socket.OpenUDPSocket(0, "127.0.0.1", 0), 1);
    UDPSocket copy(socket);
    EXPECT_EQ(copy.IsClose(), 0);
    EXPECT_EQ(copy.SendTo("127.0.0.1", peer.Port(), "c", 1), 1);
    std::string bytes;
    sockaddr_in fromCopy{}, fromOriginal{};
    ASSERT_TRUE(peer.Receive(&bytes, &fromCopy));
    EXPECT_EQ(socket.SendTo("127.0.0.1", peer.Port(), "o", 1), 1);
    ASSERT_TRUE(peer.Receive(&bytes, &fromOriginal));
    EXPECT_EQ(fromCopy.sin_port, fromOriginal.sin_port);  // one socket
    copy = UDPSocket();                                   // forget it without closing the shared socket
    EXPECT_EQ(socket.IsClose(), 0);
}

// ---- Broadcast, inside a network namespace of a child process ----------------

constexpr int kSkipped = 77;

enum BroadcastStage {
    kOk = 0,
    kReceiverFailed = 1,
    kOpenFailed = 2,
    kSendFailed = 3,
    kNothingArrived = 4,
    kWrongBytes = 5
};

bool BringLoopbackUp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    ::close(fd);
    return up;
}

// In the child, alone in its namespace: a receiver on every interface, and a
// UDPSocket in broadcast mode bound to 127.0.0.1 (so the limited broadcast
// leaves through the loopback device) sends to 255.255.255.255.
int BroadcastInChild() {
    // The receiver binds to every interface on port 0, and getsockname reads back the port the
    // system chose.
    const int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof any;
    if (receiver < 0 || ::bind(receiver, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
        ::getsockname(receiver, reinterpret_cast<sockaddr*>(&any), &length) != 0)
        return kReceiverFailed;
    const int port = ntohs(any.sin_port);

    UDPSocket socket;
    if (socket.OpenUDPSocket(1, "127.0.0.1", 0) != 1 || socket.IsBroadcastMode() != 1) return kOpenFailed;
    if (socket.SendBroadcast(port, "bcast", 5) != 5) return kSendFailed;
    pollfd p{receiver, POLLIN, 0};
    // Waits up to 5,000 ms for the broadcast to arrive.
    if (::poll(&p, 1, 5000) != 1) return kNothingArrived;
    char buffer[64];
    const ssize_t n = ::recv(receiver, buffer, sizeof buffer, 0);
    return n == 5 && std::memcmp(buffer, "bcast", 5) == 0 ? kOk : kWrongBytes;
}

TEST(UDPSocket, SendBroadcastInsideOwnNetworkNamespace) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A new network namespace needs CAP_SYS_ADMIN; without it, try one
        // inside a new user namespace, which unprivileged users may create.
        if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) ::_exit(kSkipped);
        // The loopback of a new namespace starts down. Without it, nothing could be sent, so the
        // child reports a skip.
        if (!BringLoopbackUp()) ::_exit(kSkipped);
        ::_exit(BroadcastInChild());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child status " << status;
    if (WEXITSTATUS(status) == kSkipped) GTEST_SKIP() << "no network namespace can be made here";
    const char* const stages[] = {"ok", "receiver", "OpenUDPSocket", "SendBroadcast", "nothing arrived", "wrong bytes"};
    const int code = WEXITSTATUS(status);
    // `code < 6` keeps the index inside `stages`.
    EXPECT_EQ(code, kOk) << "failed at: " << (code < 6 ? stages[code] : "?");
}

}  // namespace
