// A stand-in for the Vento_ exports that `tallyctl present` calls, for builds
// in which lumolink's packet client is not there yet (the CMake file picks
// it only then). One thread: Lumo_PumpMessages reads every live client's
// socket and runs the packet callbacks. Framing from hostsim's code.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "hostsim/Frame.h"
#include "lumolink/lumolink.h"

namespace {

// State of one handle: the socket (-1 when not connected), the local address stamped on outgoing
// packets, the callback for incoming packets, and a stream parser that keeps partial frames
// between reads.
struct StandIn {
    int fd = -1;
    uint32_t localAddr = 0;
    VentoPackProc proc = nullptr;
    hostsim::StreamParser parser{0xFFFFFFFFu};
};

std::mutex g_lock;
// Maps each handle to its client and is guarded by g_lock; the shared_ptr lets a caller keep using
// a client after releasing g_lock, even if its entry is erased meanwhile.
std::map<uintptr_t, std::shared_ptr<StandIn>> g_clients;
// Handles come from pre-increment, so the first handle is 0x1001 and zero is never issued.
uintptr_t g_next = 0x1000;

std::shared_ptr<StandIn> Find(uintptr_t h) {
    std::lock_guard guard(g_lock);
    const auto it = g_clients.find(h);
    return it == g_clients.end() ? nullptr : it->second;
}

void Close(StandIn& c) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
}

// Returns -1 for an unknown or unconnected handle, 0 once every byte is written, and otherwise
// errno from send. The loop resends the rest after a partial write and retries on EINTR;
// MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
int SendPacket(uintptr_t h, const hostsim::Packet& p) {
    const auto c = Find(h);
    if (!c || c->fd < 0) return -1;
    hostsim::Packet out = p;
    // The copy takes this client's address from Vento_SetLocaladrr, replacing whatever the packet
    // builder put there.
    out.header.localAddr = c->localAddr;
    const std::vector<uint8_t> wire = hostsim::EncodeWire(out);
    size_t done = 0;
    while (done < wire.size()) {
        const ssize_t n = ::send(c->fd, wire.data() + done, wire.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return errno;
        done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

extern "C" {

uintptr_t Vento_Create(void) {
    std::lock_guard guard(g_lock);
    g_clients[++g_next] = std::make_shared<StandIn>();
    return g_next;
}

// Closes the socket but keeps the handle, so Vento_Connect can be called on it again.
void Vento_Disconn(uintptr_t h) {
    if (const auto c = Find(h)) Close(*c);
}

void Vento_Destory(uintptr_t h) {
    Vento_Disconn(h);
    std::lock_guard guard(g_lock);
    g_clients.erase(h);
}

int Vento_Connect(uintptr_t h, const char* host, unsigned short port, int timeoutMs) {
    (void)timeoutMs;  // loopback connects at once or is refused
    const auto c = Find(h);
    // An unknown handle, or one that is already connected, gives 0 and leaves the open socket
    // untouched.
    if (!c || c->fd >= 0) return 0;
    addrinfo hints{};
    // Only IPv4 results are asked for, to match the AF_INET socket made below.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host, std::to_string(port).c_str(), &hints, &found) != 0) return 0;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ok = fd >= 0 && ::connect(fd, found->ai_addr, found->ai_addrlen) == 0;
    ::freeaddrinfo(found);
    if (!ok) {
        if (fd >= 0) ::close(fd);
        return 0;
    }
    c->fd = fd;
    return 1;
}

int Vento_Isconn(uintptr_t h) {
    const auto c = Find(h);
    return c && c->fd >= 0 ? 1 : 0;
}

int Vento_SendPackJsonstr(uintptr_t h, uint16_t command, uint32_t value, uint32_t packetId, const char* text) {
    return SendPacket(h, hostsim::MakeJsonPacket(command, value, text, packetId));
}

int Vento_SendPackBmp(uintptr_t h, uint16_t command, uint32_t value, uint32_t packetId, const unsigned char* block21,
                      const void* data, uint32_t length) {
    return SendPacket(h, hostsim::MakePicturePacket(command, value, std::span(block21, 21),
                                                    std::span(static_cast<const uint8_t*>(data), length), packetId));
}

VentoPackProc Vento_SetPackProc(uintptr_t h, VentoPackProc proc) {
    if (const auto c = Find(h)) c->proc = proc;
    // Returns the callback just set, not the one it replaced.
    return proc;
}

uintptr_t Vento_SetLocaladrr(uintptr_t h, unsigned char a, unsigned char b, unsigned short c) {
    // Packs a into the top byte, b into the next byte and c into the low 16 bits: a=1, b=2, c=3
    // gives 0x01020003.
    if (const auto client = Find(h)) client->localAddr = (uint32_t(a) << 24) | (uint32_t(b) << 16) | c;
    return h;
}

// Takes a snapshot of the connected clients under g_lock, then polls them without the lock for up
// to waitMs. Each readable socket gets one recv of at most 64 KiB; the bytes go to its parser, and
// each complete packet goes to its callback. Returns the number of packets and disconnects seen,
// and 0 when nothing was connected or nothing arrived in time.
int Lumo_PumpMessages(int waitMs) {
    std::vector<std::shared_ptr<StandIn>> live;
    {
        std::lock_guard guard(g_lock);
        for (const auto& [h, c] : g_clients)
            if (c->fd >= 0) live.push_back(c);
    }
    std::vector<pollfd> fds;
    for (const auto& c : live) fds.push_back({c->fd, POLLIN, 0});
    if (fds.empty() || ::poll(fds.data(), fds.size(), waitMs) <= 0) return 0;
    int ran = 0;
    for (size_t i = 0; i < live.size(); ++i) {
        if (fds[i].revents == 0) continue;
        StandIn& c = *live[i];
        uint8_t buf[65536];
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        // End of stream or a read error closes the client and counts as one event, so the caller
        // sees that something happened.
        if (n <= 0) {
            Close(c);
            ++ran;
            continue;
        }
        std::vector<hostsim::Packet> packets;
        std::vector<std::string> errors;
        c.parser.Feed(std::span(buf, static_cast<size_t>(n)), packets, errors);
        // The handle is found by pointer identity; it stays 0 if the client was removed while the
        // lock was released.
        uintptr_t handle = 0;
        {
            std::lock_guard guard(g_lock);
            for (const auto& [h, client] : g_clients)
                if (client.get() == &c) handle = h;
        }
        for (const hostsim::Packet& p : packets) {
            ++ran;
            if (c.proc == nullptr) continue;
            const std::string json = p.Json();
            const std::vector<uint8_t> binary = p.Binary();
            // An empty JSON or binary part is passed as a null pointer with length 0.
            c.proc(handle, p.header.localAddr, p.header.command, p.header.commandValue,
                   json.empty() ? nullptr : json.c_str(), static_cast<uint32_t>(json.size()),
                   binary.empty() ? nullptr : binary.data(), static_cast<uint32_t>(binary.size()));
        }
    }
    return ran;
}

}  // extern "C"
