/*
 * Runs a simulated host on a background thread that polls an eventfd, a loopback listening socket
 * and every client socket. Bytes read from a client go through its StreamParser. The packets and
 * errors that come out are recorded under m_lock, announced on m_changed to the Wait methods,
 * passed to hooks outside the lock, and then echoed or answered as the mode says. Sends from any
 * thread go through SendPacketTo, which takes the next queued fault and a fresh group mark under
 * m_lock, encodes once and writes under each client's writeLock. Start must succeed before clients
 * can connect, and Stop joins the thread before it closes anything.
 */
#include "hostsim/Host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace hostsim {

// Shared through shared_ptr between the hostsim thread and sending threads. fd is -1 once closed,
// and the parser is used only from ReadFrom on the hostsim thread.
struct Host::Client {
    uint64_t id = 0;
    std::mutex writeLock;  // serialises writes; the hostsim thread closes under it
    int fd = -1;
    StreamParser parser;

    Client(uint64_t number, int socket, uint32_t limit) : id(number), fd(socket), parser(limit) {}
};

namespace {

using Clock = std::chrono::steady_clock;

// Copies the hook under its lock and calls the copy unlocked, so a hook may set hooks itself and a
// slow hook does not hold up setters.
template <typename Hook, typename... Args>
void CallHook(std::mutex& lock, const Hook& hook, Args&&... args) {
    Hook copy;
    {
        std::lock_guard guard(lock);
        copy = hook;
    }
    if (copy) copy(std::forward<Args>(args)...);
}

}  // namespace

Host::Host(Config config) : m_config(std::move(config)) {}

Host::~Host() { Stop(); }

std::string Host::Error() const {
    std::lock_guard guard(m_lock);
    return m_error;
}

bool Host::Start() {
    if (m_thread.joinable()) return true;
    auto fail = [this](const char* what) {
        // The text is built before any close, so errno still belongs to the failed call.
        const std::string text = std::string(what) + ": " + std::strerror(errno);
        if (m_listen >= 0) ::close(m_listen);
        if (m_wake >= 0) ::close(m_wake);
        m_listen = m_wake = -1;
        std::lock_guard guard(m_lock);
        m_error = text;
        return false;
    };
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_listen < 0) return fail("socket");
    const int one = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(m_config.port);
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("bind 127.0.0.1");
    if (::listen(m_listen, 16) != 0) return fail("listen");
    socklen_t len = sizeof addr;
    if (::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail("getsockname");
    m_port = ntohs(addr.sin_port);
    m_wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wake < 0) return fail("eventfd");
    {
        std::lock_guard guard(m_lock);
        m_stop = false;
    }
    try {
        m_thread = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
        return fail("thread");
    }
    pthread_setname_np(m_thread.native_handle(), "hostsim");
    return true;
}

// Closes clients only after the thread has joined, so Run never polls a closed descriptor. Each
// close happens under the client's writeLock and sets fd to -1, so a sender still holding the
// client sees it closed. Waiters are then notified to recheck their conditions.
void Host::Stop() {
    if (!m_thread.joinable()) return;
    {
        std::lock_guard guard(m_lock);
        m_stop = true;
    }
    Wake();
    m_thread.join();
    std::vector<std::shared_ptr<Client>> clients;
    {
        std::lock_guard guard(m_lock);
        clients.swap(m_clients);
    }
    for (const auto& c : clients) {
        std::lock_guard guard(c->writeLock);
        if (c->fd >= 0) ::close(c->fd);
        c->fd = -1;
    }
    ::close(m_listen);
    ::close(m_wake);
    m_listen = m_wake = -1;
    m_changed.notify_all();
}

// Adds 1 to the eventfd counter, which makes the pending poll in Run return.
void Host::Wake() {
    const uint64_t one = 1;
    if (m_wake >= 0) [[maybe_unused]]
        ssize_t n = ::write(m_wake, &one, sizeof one);
}

std::vector<std::shared_ptr<Host::Client>> Host::Clients() const {
    std::lock_guard guard(m_lock);
    return m_clients;
}

// Each round copies the client list so its descriptors stay valid for the poll, in the order
// eventfd, listening socket, then clients. A failed poll, for example on a signal, starts a new
// round. Any event on a client, a hangup included, leads to ReadFrom, and a false result drops the
// client. New connections are accepted last and polled from the next round.
void Host::Run() {
    std::vector<pollfd> fds;
    std::vector<std::shared_ptr<Client>> polled;
    for (;;) {
        {
            std::lock_guard guard(m_lock);
            if (m_stop) return;
            polled = m_clients;
        }
        fds.assign({{m_wake, POLLIN, 0}, {m_listen, POLLIN, 0}});
        for (const auto& c : polled) fds.push_back({c->fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            [[maybe_unused]] ssize_t n = ::read(m_wake, &count, sizeof count);
        }
        for (size_t i = 0; i < polled.size(); ++i) {
            if (fds[i + 2].revents == 0) continue;
            if (!ReadFrom(*polled[i])) Drop(polled[i]);
        }
        if (fds[1].revents & POLLIN) Accept();
    }
}

// Accepts until accept4 fails, which on this non-blocking socket includes having no connection
// left. Ids count up from 1. The onConnect packets are copied under the lock and sent after the
// connection hook has run.
void Host::Accept() {
    for (;;) {
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::shared_ptr<Client> c;
        std::vector<Packet> greeting;
        {
            std::lock_guard guard(m_lock);
            c = std::make_shared<Client>(++m_accepted, fd, m_config.lengthLimit);
            m_clients.push_back(c);
            greeting = m_config.onConnect;
        }
        m_changed.notify_all();
        CallHook(m_hookLock, m_connectionHook, c->id, true);
        for (const Packet& p : greeting) SendTo(*c, p);
    }
}

// Closes under writeLock so no send uses the descriptor during or after the close, then removes
// the client and reports the disconnection.
void Host::Drop(const std::shared_ptr<Client>& c) {
    {
        std::lock_guard guard(c->writeLock);
        if (c->fd >= 0) ::close(c->fd);
        c->fd = -1;
    }
    {
        std::lock_guard guard(m_lock);
        std::erase(m_clients, c);
    }
    m_changed.notify_all();
    CallHook(m_hookLock, m_connectionHook, c->id, false);
}

// Does one recv of up to 64 KiB per poll event. Returns false when the peer closed or a real error
// occurred, while EAGAIN and EINTR keep the client. Packets and errors are recorded under m_lock,
// where m_received keeps at most keepReceived entries, oldest out first, and m_receivedCount
// counts all. Hooks and answers run after the lock is released.
bool Host::ReadFrom(Client& c) {
    uint8_t buf[65536];
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (n == 0) return false;
    std::vector<Packet> packets;
    std::vector<std::string> errors;
    const uint64_t skippedBefore = c.parser.SkippedBytes();
    c.parser.Feed(std::span<const uint8_t>(buf, static_cast<size_t>(n)), packets, errors);
    Mode mode;
    Packet reply;
    std::vector<ReceivedPacket> arrived;
    {
        std::lock_guard guard(m_lock);
        m_skipped += c.parser.SkippedBytes() - skippedBefore;
        for (const std::string& e : errors) m_errors.push_back(e);
        for (Packet& p : packets) {
            arrived.push_back({c.id, std::move(p)});
            m_received.push_back(arrived.back());
            if (m_received.size() > m_config.keepReceived) m_received.pop_front();
            ++m_receivedCount;
        }
        mode = m_config.mode;
        if (mode == Mode::kReply) reply = m_config.reply;
    }
    if (!errors.empty() || !arrived.empty()) m_changed.notify_all();
    for (const std::string& e : errors) CallHook(m_hookLock, m_errorHook, c.id, e);
    for (const ReceivedPacket& r : arrived) {
        CallHook(m_hookLock, m_packetHook, r);
        if (mode == Mode::kEcho) {
            Packet echo = r.packet;
            // Clearing the mark keeps the received mark off a whole echo, and EncodeWire writes a
            // fresh one when the echo is split.
            echo.header.groupMark = 0;
            SendTo(c, echo);
        } else if (mode == Mode::kReply) {
            // The reply was copied under the lock, so one unchanging reply goes out per packet
            // received even if SetMode runs meanwhile.
            SendTo(c, reply);
        }
    }
    return true;
}

// Writes every byte within one sendTimeout for the whole buffer, not per send, and the caller
// holds c.writeLock. MSG_NOSIGNAL makes a write to a closed peer fail instead of raising SIGPIPE.
// When the socket is full it waits for POLLOUT for the time left plus 1 ms, so a remainder
// truncated to whole milliseconds is not cut short. Returns false on timeout or error.
bool Host::WriteAll(Client& c, const uint8_t* data, size_t size) {
    const auto deadline = Clock::now() + m_config.sendTimeout;
    while (size > 0) {
        if (c.fd < 0) return false;
        const ssize_t n = ::send(c.fd, data, size, MSG_NOSIGNAL);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{c.fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) return false;
    }
    return true;
}

// Shuts the connection down but keeps the descriptor open; Run then sees the hangup, reads 0, and
// Drop closes it. The caller holds writeLock.
void Host::CutLocked(Client& c) {
    if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
}

// Takes the fault, split size, garbage, over-limit length and a new group mark in one locked step.
// The mark skips 0 because EncodeWire writes no mark for 0. A cut counts as sent, while a failed
// write cuts the client and counts a send failure. Returns true when every client got the packet.
bool Host::SendPacketTo(const std::vector<std::shared_ptr<Client>>& to, const Packet& p, size_t& sent) {
    sent = 0;
    if (to.empty()) return true;  // nobody to send to: the next fault waits for a packet that goes out
    WireOptions options;
    {
        std::lock_guard guard(m_lock);
        if (!m_faults.empty()) {
            options.fault = m_faults.front();
            m_faults.pop_front();
        }
        options.chunk = m_config.splitChunk;
        options.garbage = m_garbage;
        options.overLimitLength = m_overLimit;
        if (++m_groupMark == 0) ++m_groupMark;
        options.groupMark = m_groupMark;
    }
    const std::vector<uint8_t> wire = EncodeWire(p, options);
    for (const auto& c : to) {
        std::lock_guard guard(c->writeLock);
        if (options.fault == Fault::kCut) {
            WriteAll(*c, wire.data(), CutLength(wire.size()));
            CutLocked(*c);
            ++sent;
        } else if (WriteAll(*c, wire.data(), wire.size())) {
            ++sent;
        } else if (c->fd >= 0) {
            CutLocked(*c);
            std::lock_guard counts(m_lock);
            ++m_sendFailures;
        }
    }
    return sent == to.size();
}

// The result covers only this client and consumes a queued fault like any other send.
bool Host::SendTo(Client& c, const Packet& p) {
    // The hostsim thread holds the client alive; a shared_ptr without owner
    // lets it go through the same path as Send.
    std::shared_ptr<Client> alias(std::shared_ptr<Client>(), &c);
    size_t sent = 0;
    return SendPacketTo({alias}, p, sent);
}

// Sends to a snapshot of the clients and returns how many took the whole packet.
size_t Host::Send(const Packet& p) {
    size_t sent = 0;
    SendPacketTo(Clients(), p, sent);
    return sent;
}

size_t Host::SendJson(uint16_t command, uint32_t value, std::string_view text) {
    return Send(MakeJsonPacket(command, value, text));
}

size_t Host::SendPicture(uint16_t command, uint32_t value, std::span<const uint8_t> block21,
                         std::span<const uint8_t> data) {
    return Send(MakePicturePacket(command, value, block21, data));
}

size_t Host::SendSinglePart(uint16_t command, uint32_t value, std::span<const uint8_t> data) {
    return Send(MakeSinglePartPacket(command, value, data));
}

// Writes the bytes repeat times to each client with no framing, and consumes no fault or group
// mark. A repeat of 0 writes nothing yet counts every client as sent.
size_t Host::SendRaw(std::span<const uint8_t> bytes, size_t repeat) {
    size_t sent = 0;
    for (const auto& c : Clients()) {
        std::lock_guard guard(c->writeLock);
        bool ok = true;
        for (size_t i = 0; ok && i < repeat; ++i) ok = WriteAll(*c, bytes.data(), bytes.size());
        if (ok) {
            ++sent;
        } else if (c->fd >= 0) {
            CutLocked(*c);
            std::lock_guard counts(m_lock);
            ++m_sendFailures;
        }
    }
    return sent;
}

// Queues f once per packet, and each later packet sent consumes one entry in order.
void Host::InjectFault(Fault f, size_t packets) {
    std::lock_guard guard(m_lock);
    for (size_t i = 0; i < packets; ++i) m_faults.push_back(f);
}

size_t Host::PendingFaults() const {
    std::lock_guard guard(m_lock);
    return m_faults.size();
}

void Host::SetSplit(size_t chunk) {
    std::lock_guard guard(m_lock);
    m_config.splitChunk = chunk;
}

void Host::SetGarbage(std::vector<uint8_t> bytes) {
    std::lock_guard guard(m_lock);
    m_garbage = std::move(bytes);
}

void Host::SetOverLimitLength(uint32_t length) {
    std::lock_guard guard(m_lock);
    m_overLimit = length;
}

// Without a reply the stored one is kept.
void Host::SetMode(Mode mode, std::optional<Packet> reply) {
    std::lock_guard guard(m_lock);
    m_config.mode = mode;
    if (reply) m_config.reply = std::move(*reply);
}

// Shuts every connection down; each client is removed once Run sees its hangup.
void Host::CutConnections() {
    for (const auto& c : Clients()) {
        std::lock_guard guard(c->writeLock);
        CutLocked(*c);
    }
}

std::vector<ReceivedPacket> Host::Received() const {
    std::lock_guard guard(m_lock);
    return {m_received.begin(), m_received.end()};
}

uint64_t Host::ReceivedCount() const {
    std::lock_guard guard(m_lock);
    return m_receivedCount;
}

std::vector<std::string> Host::ParseErrors() const {
    std::lock_guard guard(m_lock);
    return m_errors;
}

uint64_t Host::SkippedBytes() const {
    std::lock_guard guard(m_lock);
    return m_skipped;
}

uint64_t Host::SendFailures() const {
    std::lock_guard guard(m_lock);
    return m_sendFailures;
}

size_t Host::Connections() const {
    std::lock_guard guard(m_lock);
    return m_clients.size();
}

uint64_t Host::Accepted() const {
    std::lock_guard guard(m_lock);
    return m_accepted;
}

// Waits on m_changed until the condition holds or the limit passes, returning false on timeout.
// Accepts, drops, received packets or errors, and Stop all wake these waits.
bool Host::WaitForPackets(uint64_t count, std::chrono::milliseconds limit) const {
    std::unique_lock guard(m_lock);
    return m_changed.wait_for(guard, limit, [&] { return m_receivedCount >= count; });
}

bool Host::WaitForErrors(size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock guard(m_lock);
    return m_changed.wait_for(guard, limit, [&] { return m_errors.size() >= count; });
}

bool Host::WaitForConnections(size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock guard(m_lock);
    // Waits for an exact count, so it can also wait for clients to go.
    return m_changed.wait_for(guard, limit, [&] { return m_clients.size() == count; });
}

bool Host::WaitForAccepted(uint64_t count, std::chrono::milliseconds limit) const {
    std::unique_lock guard(m_lock);
    return m_changed.wait_for(guard, limit, [&] { return m_accepted >= count; });
}

void Host::SetPacketHook(std::function<void(const ReceivedPacket&)> hook) {
    std::lock_guard guard(m_hookLock);
    m_packetHook = std::move(hook);
}

void Host::SetErrorHook(std::function<void(uint64_t, const std::string&)> hook) {
    std::lock_guard guard(m_hookLock);
    m_errorHook = std::move(hook);
}

void Host::SetConnectionHook(std::function<void(uint64_t, bool)> hook) {
    std::lock_guard guard(m_hookLock);
    m_connectionHook = std::move(hook);
}

}  // namespace hostsim
