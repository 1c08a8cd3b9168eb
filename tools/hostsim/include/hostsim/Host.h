#pragma once

// A simulated presentation host for tests, benchmarks and trying the client:
// a TCP server on 127.0.0.1 that accepts any number of clients, reads their
// packets with its own parser (Frame.h), records them, and by its mode
// records only, echoes each packet back to its sender or answers it with a
// configured reply. It sends packets on demand (JSON, picture, single-part or
// raw bytes) to every client, split into sub-packets when a piece size is
// set, and builds faults into the next packets it sends.
//
// Threads: one thread named "hostsim" (started by Start, joined by Stop)
// accepts, reads, parses, records, and sends echoes and replies. Sends on
// demand go out on the caller's thread; each connection's writes are
// serialised, so a packet is never interleaved with another. A write waits at
// most Config::sendTimeout for room; a client that does not read for that long
// is cut (counted in SendFailures). Start and Stop belong to one thread; every
// other function may be called from any thread. The hooks run on the hostsim
// thread without any lock held; they may call Send but not Stop.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "hostsim/Frame.h"

namespace hostsim {

enum class Mode {
    kRecord,  // record what arrives, answer nothing
    kEcho,    // send each packet back to its sender, as it arrived
    kReply,   // answer each packet with Config::reply
};

struct Config {
    // 127.0.0.1 only; port 0 lets the system choose (Port() tells which).
    uint16_t port = 0;
    Mode mode = Mode::kRecord;
    Packet reply;  // kReply: what every received packet is answered with
    // Payload bytes per piece of what it sends; 0 sends every packet whole.
    size_t splitChunk = 0;
    // The parser refuses headers announcing more (total or piece).
    uint32_t lengthLimit = kDefaultLengthLimit;
    // Sent to each client as soon as it is accepted.
    std::vector<Packet> onConnect;
    std::chrono::milliseconds sendTimeout{5000};
    // Received packets kept for Received(); the oldest go first. Counts go on.
    size_t keepReceived = 10000;
};

struct ReceivedPacket {
    uint64_t client = 0;  // connection number, from 1 in order of acceptance
    Packet packet;
};

class Host {
public:
    explicit Host(Config config = {});
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Listens and starts the thread. False (see Error) when the socket cannot
    // be had or the thread not started.
    bool Start();
    // Cuts every connection, ends the thread and closes the listener.
    void Stop();
    uint16_t Port() const { return m_port; }
    std::string Error() const;

    // Sends to every connected client; the number of clients it went out to
    // whole (a fault's cut packet counts as sent).
    size_t Send(const Packet& p);
    size_t SendJson(uint16_t command, uint32_t value, std::string_view text);
    size_t SendPicture(uint16_t command, uint32_t value, std::span<const uint8_t> block21,
                       std::span<const uint8_t> data);
    size_t SendSinglePart(uint16_t command, uint32_t value, std::span<const uint8_t> data);
    // Bytes as they are, `repeat` times (benchmarks send one encoded packet
    // many times); no split, no fault.
    size_t SendRaw(std::span<const uint8_t> bytes, size_t repeat = 1);

    // Faults for the next packets sent (by Send or as echo or reply), one
    // packet each, in order.
    void InjectFault(Fault f, size_t packets = 1);
    size_t PendingFaults() const;
    void SetSplit(size_t chunk);
    void SetGarbage(std::vector<uint8_t> bytes);
    void SetOverLimitLength(uint32_t length);
    void SetMode(Mode mode, std::optional<Packet> reply = std::nullopt);
    // Cuts every connection now.
    void CutConnections();

    // What arrived.
    std::vector<ReceivedPacket> Received() const;
    uint64_t ReceivedCount() const;
    std::vector<std::string> ParseErrors() const;
    uint64_t SkippedBytes() const;
    uint64_t SendFailures() const;
    size_t Connections() const;
    uint64_t Accepted() const;

    // Wait at most `limit` for the condition; true when it holds.
    bool WaitForPackets(uint64_t count, std::chrono::milliseconds limit) const;
    bool WaitForErrors(size_t count, std::chrono::milliseconds limit) const;
    bool WaitForConnections(size_t count, std::chrono::milliseconds limit) const;
    bool WaitForAccepted(uint64_t count, std::chrono::milliseconds limit) const;

    void SetPacketHook(std::function<void(const ReceivedPacket&)> hook);
    void SetErrorHook(std::function<void(uint64_t client, const std::string&)> hook);
    // Connect (true) and disconnect (false) of a client.
    void SetConnectionHook(std::function<void(uint64_t client, bool connected)> hook);

private:
    struct Client;
    void Run();
    void Accept();
    // False when the connection ended.
    bool ReadFrom(Client& c);
    void Drop(const std::shared_ptr<Client>& c);
    // One packet to one client, with the next fault; true when it went out.
    bool SendTo(Client& c, const Packet& p);
    bool SendPacketTo(const std::vector<std::shared_ptr<Client>>& to, const Packet& p, size_t& sent);
    bool WriteAll(Client& c, const uint8_t* data, size_t size);
    void CutLocked(Client& c);
    std::vector<std::shared_ptr<Client>> Clients() const;
    void Wake();

    Config m_config;
    uint16_t m_port = 0;
    int m_listen = -1;
    int m_wake = -1;
    std::thread m_thread;
    bool m_stop = false;

    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::string m_error;
    std::vector<std::shared_ptr<Client>> m_clients;
    std::deque<ReceivedPacket> m_received;
    uint64_t m_receivedCount = 0;
    std::vector<std::string> m_errors;
    uint64_t m_skipped = 0;
    uint64_t m_sendFailures = 0;
    uint64_t m_accepted = 0;
    std::deque<Fault> m_faults;
    std::vector<uint8_t> m_garbage = DefaultGarbage();
    uint32_t m_overLimit = 0xFFFFFFFFu;
    uint32_t m_groupMark = 0;

    std::mutex m_hookLock;
    std::function<void(const ReceivedPacket&)> m_packetHook;
    std::function<void(uint64_t, const std::string&)> m_errorHook;
    std::function<void(uint64_t, bool)> m_connectionHook;
};

}  // namespace hostsim
