#pragma once

// BromServer: one vote server, the object behind a bromhub handle. It owns
// the engine (DelvoInteraction) of one gateway connection, registers its own
// static handlers with the engine and turns engine events into the host's
// callbacks (bromhub.h lists them by index).
//
// Lifetime: the handle registry (Handles.h) holds a shared reference from
// CreateBromServer to DestoryBromServer; every export holds one more for the
// duration of its call. The engine is closed before the last reference goes
// (DestoryBromServer, or the reaper thread when the destroy came from one of
// this server's own callbacks).

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "bromhub/bromhub.h"
#include "delvocore/DelvoInteraction.h"
#include "schoolstore/ResultStore.h"

class BromServer {
public:
    explicit BromServer(uint32_t userData);
    virtual ~BromServer();
    BromServer(const BromServer&) = delete;
    BromServer& operator=(const BromServer&) = delete;

    // The handle the registry gave this server (passed first to every callback).
    void SetHandle(uintptr_t handle) { m_handle = handle; }
    uintptr_t GetHandle() const { return m_handle; }

    // Slot `index` (1 to 8) takes `function` (null empties it); other indexes
    // are ignored. Takes effect for the next event.
    void RegisterBromcallback(int index, BromCallback function);
    void UnRegisterBromcallbackkAll();

    int OpenSerial(int port, int rate);
    int OpenUDP(const char* localIp, int localPort, const char* gatewayIp, int gatewayPort);
    void Close();
    // Closes unless the server was opened again since `openCount` was read
    // (a close deferred to the reaper must not close a later connection).
    // The count goes up with every successful open.
    void CloseIfOpenCount(uint64_t openCount);
    uint64_t GetOpenCount() const { return m_openCount.load(); }
    DelvoInteraction* GetComm() { return &m_engine; }
    uint32_t GetUserData() const { return m_userData; }

    // Removes every static handler from the engine. Waits for handlers running
    // on other threads; a handler of this server on the calling thread is not
    // waited for.
    void UnRegisterThiscallback();
    // True on a thread that is inside one of this server's static handlers.
    bool InOwnCallback() const;
    // True when that thread is the transport's receive thread (the engine
    // refuses Close there).
    bool InOwnTransportCallback() const;
    // Waits until no thread is inside a handler of this server on the
    // transport's receive thread. A close deferred from there waits for this
    // first: the transport's close waits for its receive thread, which may
    // itself be about to open or close this server.
    void WaitTransportHandlers() const;

    // The school-wide store (SetBromResultStore): every record that callback 5
    // is given is handed to it as well, after the host's callback. `uri`
    // empty: filing stops. False with the reason for a URI the store refuses.
    bool SetResultStore(const std::string& uri, std::string& why);
    // The session export just sent (kind, identifier): the records filed from
    // now on name it, with the time it was sent as its start.
    void NoteSession(int mode, unsigned short sessionId);
    // The store's status; false when there is none.
    bool StoreStatus(schoolstore::StoreStatus& status) const;

private:
    void LockSnd();
    void UnlockSnd();
    void SetErrorInfo(BromError::ERRORcode code, const char* text);
    void SetErrorInfoFormat(BromError::ERRORcode code, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void ClearError();
    int Loadgateini();
    void Registerthiscallback();

    void FileRecord(unsigned short sessionId, uint8_t type, const void* value, int length);

    template <typename Fn>
    Fn Slot(int index) const {
        return reinterpret_cast<Fn>(m_slots[static_cast<size_t>(index - 1)].load());
    }

    // The static handlers, each registered with this server as its context.
    static void OnRegister(void* context, const TeshDevID_* gateway, const RegisterBody_* body);
    static void OnNetGateError(void* context, BromError::ERRORcode code, const char* text);
    static void OnTermalInfo(void* context, const BPRbody_* reply, const GetDevHardwareInfoBPRExtendData_* info);
    static void OnLinkTestBPR(void* context, const BPMessageHeader_* header, const LinkTestBPRBody_* body);
    static void OnTLVData(void* context, unsigned short sessionId, const TLVHEAD_* head, const void* value);
    static void OnSetDevHardwareInfo(void* context, const BPRbody_* reply, const SetDevHardwareInfoExtendData_* info);
    static void OnResSetHardwareInfoEx(void* context, const BPRbody_* reply, const SetHardwareInfoExtendDataEx_* info);
    static void OnSetIPInfo(void* context, const BPMessageHeader_* header, const BPRbody_* reply);
    static void OnGetIPInfo(void* context, const BPMessageHeader_* header, const BPRbody_* reply, const NetGateIP_* ip);
    static void OnSetDevLedStatus(void* context, const BPMessageHeader_* header, const BPRbody_* reply,
                                  const TeshDevID_* keypad);
    static void OnSetSession(void* context, uint32_t address, int port, const BPMessageHeader_* header,
                             const BPRbody_* reply);
    static void OnHeart(void* context, uint32_t address, int port, const BPMessageHeader_* header,
                        const BPRbody_* body);
    static void OnSetDevDisply(void* context, const BPMessageHeader_* header, const BPRbody_* reply,
                               const TeshDevID_* keypad);
    static void OnNetgateAckBPRbody(void* context, const BPMessageHeader_* header, const BPRbody_* reply);
    static void OnGetHardwareInfo(void* context, const BPMessageHeader_* header, const BPRbody_* reply,
                                  const HardwareInfoExtendData_* info);

    std::mutex m_errorLock;  // guards the error code and text
    BromError::ERRORcode m_errorCode{};
    std::string m_errorText;
    const uint32_t m_userData;
    std::mutex m_sndLock;
    std::atomic<int> m_heartIntervalSec{5};
    std::array<std::atomic<BromCallback>, 8> m_slots{};
    uintptr_t m_handle = 0;
    std::atomic<uint64_t> m_openCount{0};
    std::atomic<int> m_transportHandlers{0};
    // The store and what its records name, guarded by m_storeLock.
    mutable std::mutex m_storeLock;
    std::shared_ptr<schoolstore::ResultStore> m_store;
    std::string m_room;
    std::string m_gatewayText;
    int m_sessionKind = 0;
    unsigned short m_sessionId = 0;
    int64_t m_sessionStartedUs = 0;
    // Last, so that it goes first: its destructor waits for any engine thread
    // still in a handler of this server, while the members above still live.
    DelvoInteraction m_engine;
};
