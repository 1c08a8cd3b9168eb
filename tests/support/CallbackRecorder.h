#pragma once

// The engine's owner callbacks, recorded on the engine's threads for the test
// thread: one recorder for every test program that drives a DelvoInteraction
// (delvocore's own tests, the engine against the simulated gateway).
//
// Register(engine) registers every callback the gateway conversation has;
// each call is kept as a Call, in arrival order. onRegister, onHeartbeat and
// onError run inside callbacks 0, 11 and 1 before the call is kept (set them
// before the engine opens; onError gets the error code); drainOnRegister, when set, is drained inside callback 0 into
// the call's peerDatagrams (what the gateway had received by then).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "delvocore/DelvoInteraction.h"

namespace testsupport {

// Something that hands out what it received so far (a gateway's socket).
class DrainSource {
public:
    virtual std::vector<std::vector<uint8_t>> Drain() const = 0;

protected:
    ~DrainSource() = default;
};

class CallbackRecorder {
public:
    using Bytes = std::vector<uint8_t>;
    static constexpr std::chrono::seconds kWait{10};

    struct Call {
        uint32_t id = 0;
        uint8_t status = 0;
        uint8_t resCmd = 0;
        uint16_t seq = 0;
        uint32_t address = 0;
        int port = 0;
        int code = 0;
        std::string text;
        Bytes data;                        // a copy of the structure handed over (identifier and body for 0)
        std::vector<Bytes> peerDatagrams;  // see drainOnRegister
    };

    std::function<void()> onRegister;
    std::function<void()> onHeartbeat;
    std::function<void(int code)> onError;
    std::atomic<const DrainSource*> drainOnRegister{nullptr};

    void Register(DelvoInteraction& e) {
        e.ON_NETGATE_MESSAGE(this, NETGATE_CB_REGISTER, NetgateCallback(&OnRegister));
        e.ON_NETGATE_MESSAGE(this, NETGATE_CB_ERROR, NetgateCallback(&OnError));
        e.ON_NETGATE_MESSAGE(this, NETGATE_CB_HEARTBEAT, NetgateCallback(&OnHeartbeat));
        e.ON_NETGATE_MESSAGE(this, NETGATE_CB_SET_HARDWARE_INFO, NetgateCallback(&OnSetHardwareInfo));
        e.ON_NETGATE_MESSAGE(this, NETGATE_CB_SET_IP_INFO, NetgateCallback(&OnSetIpInfo));
        e.ON_NETGATE_MESSAGE(this, NETGATE_CB_GET_IP_INFO, NetgateCallback(&OnGetIpInfo));
        e.ON_NETGATE_MESSAGE(this, NETGATE_CB_ACK, NetgateCallback(&OnAck));
        e.ON_NETGATE_MESSAGE(this, NETGATE_CB_HARDWARE_INFO, NetgateCallback(&OnHardwareInfo));
    }
    void RegisterAll(DelvoInteraction& e) { Register(e); }

    size_t Total() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_calls.size();
    }
    size_t CountOf(uint32_t id) {
        std::lock_guard<std::mutex> g(m_lock);
        return CountLocked(id);
    }
    std::vector<Call> Of(uint32_t id) {
        std::lock_guard<std::mutex> g(m_lock);
        std::vector<Call> out;
        for (const Call& c : m_calls)
            if (c.id == id) out.push_back(c);
        return out;
    }
    // At least `n` calls of `id` within the wait.
    bool WaitFor(uint32_t id, size_t n, std::chrono::milliseconds limit = kWait) {
        std::unique_lock<std::mutex> g(m_lock);
        return m_changed.wait_for(g, limit, [&] { return CountLocked(id) >= n; });
    }
    bool WaitCount(uint32_t id, size_t n, std::chrono::milliseconds limit = kWait) { return WaitFor(id, n, limit); }
    // The call `id` with SeqNo `seq`.
    std::optional<Call> WaitSeq(uint32_t id, uint16_t seq, std::chrono::milliseconds limit = kWait) {
        std::unique_lock<std::mutex> g(m_lock);
        std::optional<Call> found;
        m_changed.wait_for(g, limit, [&] {
            for (const Call& c : m_calls) {
                if (c.id == id && c.seq == seq) {
                    found = c;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    static void OnRegister(void* ctx, const TeshDevID_* gw, const RegisterBody_* body) {
        auto* self = static_cast<CallbackRecorder*>(ctx);
        if (self->onRegister) self->onRegister();
        Call c;
        c.id = NETGATE_CB_REGISTER;
        c.data = Copy(gw, sizeof *gw);
        const Bytes b = Copy(body, sizeof *body);
        c.data.insert(c.data.end(), b.begin(), b.end());
        if (const DrainSource* peer = self->drainOnRegister.load()) c.peerDatagrams = peer->Drain();
        self->Add(std::move(c));
    }
    static void OnError(void* ctx, BromError::ERRORcode code, const char* text) {
        auto* self = static_cast<CallbackRecorder*>(ctx);
        if (self->onError) self->onError(code);
        Call c;
        c.id = NETGATE_CB_ERROR;
        c.code = code;
        c.text = text ? text : "";
        self->Add(std::move(c));
    }
    static void OnHeartbeat(void* ctx, uint32_t address, int port, const BPMessageHeader_* h, const BPRbody_*) {
        auto* self = static_cast<CallbackRecorder*>(ctx);
        if (self->onHeartbeat) self->onHeartbeat();
        Call c;
        c.id = NETGATE_CB_HEARTBEAT;
        c.address = address;
        c.port = port;
        c.seq = h->SeqNo;
        self->Add(std::move(c));
    }
    static void OnSetHardwareInfo(void* ctx, const BPRbody_* r, const SetHardwareInfoExtendDataEx_* info) {
        Call c = Reply(NETGATE_CB_SET_HARDWARE_INFO, nullptr, r);
        c.data = Copy(info, sizeof(SetHardwareInfoExtendDataEx_));
        static_cast<CallbackRecorder*>(ctx)->Add(std::move(c));
    }
    static void OnSetIpInfo(void* ctx, const BPMessageHeader_* h, const BPRbody_* r) {
        static_cast<CallbackRecorder*>(ctx)->Add(Reply(NETGATE_CB_SET_IP_INFO, h, r));
    }
    static void OnGetIpInfo(void* ctx, const BPMessageHeader_* h, const BPRbody_* r, const NetGateIP_* ip) {
        Call c = Reply(NETGATE_CB_GET_IP_INFO, h, r);
        c.data = Copy(ip, sizeof(NetGateIP_));
        static_cast<CallbackRecorder*>(ctx)->Add(std::move(c));
    }
    static void OnAck(void* ctx, const BPMessageHeader_* h, const BPRbody_* r) {
        static_cast<CallbackRecorder*>(ctx)->Add(Reply(NETGATE_CB_ACK, h, r));
    }
    static void OnHardwareInfo(void* ctx, const BPMessageHeader_* h, const BPRbody_* r,
                               const HardwareInfoExtendData_* info) {
        Call c = Reply(NETGATE_CB_HARDWARE_INFO, h, r);
        c.data = Copy(info, sizeof(HardwareInfoExtendData_));
        static_cast<CallbackRecorder*>(ctx)->Add(std::move(c));
    }

    static Bytes Copy(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        return Bytes(b, b + n);
    }

private:
    static Call Reply(uint32_t id, const BPMessageHeader_* h, const BPRbody_* r) {
        Call c;
        c.id = id;
        c.seq = h ? h->SeqNo : 0;
        c.resCmd = r->ResCmd;
        c.status = r->StatusCode;
        return c;
    }
    size_t CountLocked(uint32_t id) const {
        size_t n = 0;
        for (const Call& c : m_calls) n += c.id == id;
        return n;
    }
    void Add(Call c) {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_calls.push_back(std::move(c));
        }
        m_changed.notify_all();
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Call> m_calls;
};

}  // namespace testsupport
