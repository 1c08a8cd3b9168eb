// Arbitrary bytes from arbitrary senders through the engine's parser, its
// acknowledgement gate, its dispatch tables and every handler, with every
// callback registered and every switch on (duplicate check, filing of exam
// answers in a result store in a temporary folder). The callbacks read the
// whole structure they are given, so a handler that hands over a pointer past
// a frame's body is caught by the address sanitizer. Every frame the engine
// sends must be well formed.
//
// Input: one byte that seeds the chunk sizes and the senders (bits 0-3) and
// picks a session to start first (bits 4-6, 0: none), then the stream.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "delvocore/DelvoInteraction.h"

#define FUZZ_CHECK(cond)                                                                                  \
    do {                                                                                                  \
        if (!(cond)) {                                                                                    \
            std::fprintf(stderr, "fuzz_dispatch: check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            __builtin_trap();                                                                             \
        }                                                                                                 \
    } while (0)

namespace {

// Reads every byte of a structure the engine hands over.
template <typename T>
void Touch(const T* p) {
    FUZZ_CHECK(p != nullptr);
    unsigned char copy[sizeof(T)];
    std::memcpy(copy, p, sizeof copy);
    volatile unsigned char sink = 0;
    for (unsigned char c : copy) sink = sink ^ c;
    (void)sink;
}

void Header(const BPMessageHeader_* h) {
    Touch(h);
    FUZZ_CHECK(h->Sync[0] == kBPSync0 && h->Sync[1] == kBPSync1);
    FUZZ_CHECK(h->BodyLen <= kBPMaxBodySize);
}

void OnRegister(void*, const TeshDevID_* gw, const RegisterBody_* body) {
    Touch(gw);
    Touch(body);
}
void OnError(void*, BromError::ERRORcode, const char* text) { FUZZ_CHECK(text != nullptr); }
void OnDevHardwareInfo(void*, const BPRbody_* r, const GetDevHardwareInfoBPRExtendData_* info) {
    Touch(r);
    Touch(info);
}
void OnLinkTest(void*, const BPMessageHeader_* h, const LinkTestBPRBody_* body) {
    Header(h);
    Touch(body);
}
// A record: its whole value is readable, and a known type's value holds its layout.
void OnData(void*, unsigned short, const TLVHEAD_* head, const void* value) {
    Touch(head);
    FUZZ_CHECK(value != nullptr);
    FUZZ_CHECK(head->length >= TLV_ValueLength(head->type));
    volatile unsigned char sink = 0;
    for (int i = 0; i < head->length; ++i) sink = sink ^ static_cast<const unsigned char*>(value)[i];
    (void)sink;
    if (head->type == TLV_TYPE_PF || head->type == TLV_TYPE_KSPF)
        (void)GetPingfenResulScore(static_cast<const TLV_PFRESULT_VALUE_*>(value));
    if (head->type == TLV_TYPE_MSELECT || head->type == TLV_TYPE_KSXUANZE) {
        unsigned char keys[16];
        FUZZ_CHECK(GetMulSelectResultKeys(static_cast<const TLV_MSRESULT_VALUE_*>(value), keys, 16) <= 16);
    }
}
void OnSetDevHardwareInfo(void*, const BPRbody_* r, const SetDevHardwareInfoExtendData_* info) {
    Touch(r);
    Touch(info);
}
void OnSetHardwareInfo(void*, const BPRbody_* r, const SetHardwareInfoExtendDataEx_* info) {
    Touch(r);
    Touch(info);
}
void OnSetIpInfo(void*, const BPMessageHeader_* h, const BPRbody_* r) {
    Header(h);
    Touch(r);
}
void OnGetIpInfo(void*, const BPMessageHeader_* h, const BPRbody_* r, const NetGateIP_* ip) {
    Header(h);
    Touch(r);
    Touch(ip);
    // A name is always followed by a 0 byte, whatever it holds itself.
    if (ip->ServerNameLen != 0) FUZZ_CHECK(ip->ServerName[ip->ServerNameLen] == 0);
}
void OnLed(void*, const BPMessageHeader_* h, const BPRbody_* r, const TeshDevID_* d) {
    Header(h);
    Touch(r);
    Touch(d);
}
void OnSession(void*, uint32_t, int, const BPMessageHeader_* h, const BPRbody_* r) {
    Header(h);
    Touch(r);
}
void OnHeartbeat(void*, uint32_t, int, const BPMessageHeader_* h, const BPRbody_* body) {
    Header(h);
    // The heartbeat's own body: BodyLen bytes.
    if (h->BodyLen > 0) {
        volatile unsigned char last = reinterpret_cast<const unsigned char*>(body)[h->BodyLen - 1];
        (void)last;
    }
}
void OnDisplay(void*, const BPMessageHeader_* h, const BPRbody_* r, const TeshDevID_* d) {
    Header(h);
    Touch(r);
    Touch(d);
}
void OnAck(void*, const BPMessageHeader_* h, const BPRbody_* r) {
    Header(h);
    Touch(r);
}
void OnHardwareInfo(void*, const BPMessageHeader_* h, const BPRbody_* r, const HardwareInfoExtendData_* info) {
    Header(h);
    Touch(r);
    Touch(info);
}

// A transport that takes every frame and checks it.
class CheckingLink : public IPortLink {
public:
    ComType macGetType() override { return ComUdp; }
    int macOpen(const void*) override { return 0; }
    void macClose() override {}
    int macIsVisable() override { return 1; }
    int macSend(const void* data, int length, uint32_t, int) override {
        const auto* f = static_cast<const uint8_t*>(data);
        FUZZ_CHECK(length >= kBPFrameOverhead && length <= DelvoInteraction::kFrameBufferSize);
        FUZZ_CHECK(f[0] == kBPSync0 && f[1] == kBPSync1 && f[2] == kBPVersion);
        FUZZ_CHECK(((f[12] << 8) | f[13]) + kBPFrameOverhead == length);
        FUZZ_CHECK(BPFrameCrc16(f, length - 2) == ((f[length - 2] << 8) | f[length - 1]));
        return length;
    }
    void macSetRev(void*, PortLinkRevCallback) override {}
    const char* macGetErrorInfo() override { return nullptr; }
};

// Handles every frame inline, on the fuzzer's thread.
class FuzzEngine : public DelvoInteraction {
public:
    FuzzEngine() {
        ON_NETGATE_MESSAGE(this, NETGATE_CB_REGISTER, NetgateCallback(&OnRegister));
        ON_NETGATE_MESSAGE(this, NETGATE_CB_ERROR, NetgateCallback(&OnError));
        ON_NETGATE_MESSAGE(this, NETGATE_CB_DEV_HARDWARE_INFO, NetgateCallback(&OnDevHardwareInfo));
        ON_NETGATE_MESSAGE(this, NETGATE_CB_LINK_TEST, NetgateCallback(&OnLinkTest));
        ON_NETGATE_MESSAGE(this, NETGATE_CB_DATA, NetgateCallback(&OnData));
        ON_NETGATE_MESSAGE(this, NETGATE_CB_SET_DEV_HARDWARE_INFO, NetgateCallback(&OnSetDevHardwareInfo));
        ON_NETGATE_MESSAGE(this, NETGATE_CB_SET_HARDWARE_INFO, NetgateCallback(&OnSetHardwareInfo));
        ON_NETGATE_MESSAGE(this, NETGATE_CB_SET_IP_INFO, NetgateCallback(&OnSetIpInfo));
        ON_NETGATE_MESSAGE(this, NETGATE_CB_GET_IP_INFO, NetgateCallback(&OnGetIpInfo));
        ON_NETGATE_MESSAGE(this, NETGATE_CB_LED, NetgateCallback(&OnLed));
        ON_NETGATE_MESSAGE(this, NETGATE_CB_SET_SESSION, NetgateCallback(&OnSession));
        ON_NETGATE_MESSAGE(this, NETGATE_CB_HEARTBEAT, NetgateCallback(&OnHeartbeat));
        ON_NETGATE_MESSAGE(this, NETGATE_CB_DISPLAY, NetgateCallback(&OnDisplay));
        ON_NETGATE_MESSAGE(this, NETGATE_CB_ACK, NetgateCallback(&OnAck));
        ON_NETGATE_MESSAGE(this, NETGATE_CB_HARDWARE_INFO, NetgateCallback(&OnHardwareInfo));
        // Every switch on, the result store in a folder of this run.
        char folder[] = "/tmp/fuzz_dispatch-XXXXXX";
        FUZZ_CHECK(::mkdtemp(folder) != nullptr);
        const std::string ini = std::string(folder) + "/Open.ini";
        std::ofstream(ini) << "[TLV]\nrevcheck=1\ntlvdb=1\n";
        SetIniPath(ini);
        SetTLVDbPath(std::string(folder) + "/TLVDb.db");
        SetSndToAddr(0x0100007F, 9);
        const UdpOpenParam param{0x0100007F, 0};
        FUZZ_CHECK(OpenTransport(std::make_shared<CheckingLink>(), &param) == 1);
        FUZZ_CHECK(Getm_revcheck() == 1 && Getm_tlvdb() == 1);
    }
    using DelvoInteraction::FeedReceivedBytes;

protected:
    void OnBPMessage(uint32_t addr, int port, const BPMessageHeader_* header, void* body) override {
        HandleFrameInline(addr, port, header, body);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One engine for the whole run, open over the checking transport; its own
    // threads stay idle since nothing arrives through the transport.
    static FuzzEngine* engine = new FuzzEngine;
    if (size < 1) return 0;
    // Every input starts from the same state: a vote empties the answer
    // memory, and a session under an identifier never used before empties the
    // store. Bits 4-6 of the first byte pick that session (0: the vote alone).
    static uint16_t sessionId = 0;
    static const int kSessions[] = {SESSION_MSELECT, SESSION_PF,   SESSION_KSXUANJU,  SESSION_KSXUANZE,
                                    SESSION_KSPF,    SESSION_IDLE, SESSION_ZUOYEBUZHI};
    const unsigned char record[kSessionParamMax] = {};
    FUZZ_CHECK(engine->sndSetSession(SESSION_VOTE, record, SessionParamLength(SESSION_VOTE), ++sessionId) != 0);
    if (const int pick = (data[0] >> 4) & 7; pick != 0) {
        const int mode = kSessions[pick - 1];
        FUZZ_CHECK(engine->sndSetSession(mode, record, SessionParamLength(mode), ++sessionId) != 0);
    }
    uint32_t state = 0x9E3779B9u ^ data[0];
    const uint32_t maxChunk = 1u + (data[0] & 0x0F) * 37u;
    for (size_t at = 1; at < size;) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        const size_t n = std::min<size_t>(1 + state % maxChunk, size - at);
        const uint32_t address = 0x0100007Fu + ((state >> 8) & 1);
        engine->FeedReceivedBytes(address, 5000 + static_cast<int>((state >> 9) & 1), data + at, static_cast<int>(n));
        at += n;
    }
    return 0;
}
