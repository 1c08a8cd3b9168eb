// The Vento_ and Lumo_ packet exports.
//
// Every export looks its handle up in the registry first; a handle that is
// not a live client (null, destroyed, made up, or of the other kind where the
// export needs one) is refused: 0, -1 for a send (as for "not connected"), or
// nothing done. The client found is held for the duration of the call.

#include <sched.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "LumoConfig.h"
#include "PacketClient.h"
#include "Registry.h"
#include "iportlink/MessageBox.h"
#include "lumolink/lumolink.h"
#include "winq/WndMsgQueue.h"

using namespace lumolink;

namespace {

// The number of sched_yield rounds Lumo_PumpMessages spends polling before it blocks in a timed
// wait.
constexpr int kPumpYields = 64;

// Builds a client of either kind from the loaded configuration and registers it. A throwing
// LumoConfig::Load or a zero from CreateMsgWnd shows failureText in an error box and yields handle
// 0. Otherwise AddClient's result is the handle given to the caller.
template <typename Client>
uintptr_t CreateClient(const char* failureText) {
    std::shared_ptr<Client> client;
    try {
        client = std::make_shared<Client>(LumoConfig::Load());
    } catch (const std::exception&) {
        ShowMessageBox("错误", failureText, MB_ICONERROR);
        return 0;
    }
    // CreateMsgWnd runs on the creating thread, which is the thread on which this client's packets
    // and loss notices are later delivered.
    if (client->CreateMsgWnd() == 0) {
        ShowMessageBox("错误", failureText, MB_ICONERROR);
        return 0;
    }
    return AddClient(std::move(client));
}

void DestroyClient(uintptr_t handle) {
    // TakeClient removes the handle from the registry first, so later lookups refuse it. Destroy
    // then runs on the pointer held here, which keeps the object alive until the call returns.
    if (const std::shared_ptr<PacketClient> client = TakeClient(handle)) client->Destroy();
}

int ConnectClient(uintptr_t handle, const char* host, unsigned short port, int timeoutMs) {
    const auto client = FindClient(handle);
    return client ? client->Connect(host, port, timeoutMs) : 0;
}

void DisconnectClient(uintptr_t handle) {
    if (const auto client = FindClient(handle)) client->Disconnect();
}

int IsConnected(uintptr_t handle) {
    const auto client = FindClient(handle);
    return client ? client->IsConnected() : 0;
}

// Shared by the JSON and single-part sends of both kinds, so any live handle is accepted. A
// refused handle answers -1, the same as "not connected".
int SendPacket(uintptr_t handle, uint16_t command, uint32_t value, uint32_t packetId, const void* data,
               uint32_t length) {
    const auto client = FindClient(handle);
    return client ? client->SendPacket(command, value, packetId, data, length) : -1;
}

// A null text counts as 0 bytes, so the send goes out with an empty payload.
uint32_t TextLength(const char* text) { return text != nullptr ? static_cast<uint32_t>(std::strlen(text)) : 0; }

// Returns the window on success, and 0 when the handle is not live.
uintptr_t RegisterWindow(uintptr_t handle, uintptr_t window) {
    const auto client = FindClient(handle);
    if (!client) return 0;
    client->SetNotifyWindow(window);
    return window;
}

void RegisterMessage(uintptr_t handle, int kind, unsigned int message) {
    const auto client = FindClient(handle);
    // Only kind 0 sets the connection-loss message. Any other kind is ignored without a report.
    if (client && kind == 0) client->SetNotifyMessage(message);
}

}  // namespace

extern "C" {

uintptr_t Vento_Create(void) { return CreateClient<VentoSocket>("创建Vento客户端失败!"); }
uintptr_t Lumo_Create(void) { return CreateClient<LumoClient>("创建服务失败!"); }
void Vento_Destory(uintptr_t handle) { DestroyClient(handle); }
void Lumo_Destory(uintptr_t handle) { DestroyClient(handle); }

int Vento_Connect(uintptr_t handle, const char* host, unsigned short port, int timeoutMs) {
    return ConnectClient(handle, host, port, timeoutMs);
}
int Lumo_Connect(uintptr_t handle, const char* host, unsigned short port, int timeoutMs) {
    return ConnectClient(handle, host, port, timeoutMs);
}
void Vento_Disconn(uintptr_t handle) { DisconnectClient(handle); }
void Lumo_Disconn(uintptr_t handle) { DisconnectClient(handle); }
int Vento_Isconn(uintptr_t handle) { return IsConnected(handle); }
int Lumo_Isconn(uintptr_t handle) { return IsConnected(handle); }

int Vento_SendPackJson(uintptr_t handle, uint16_t command, uint32_t commandValue, uint32_t packetId, const void* data,
                       uint32_t length) {
    return SendPacket(handle, command, commandValue, packetId, data, length);
}
int Vento_SendPackJsonstr(uintptr_t handle, uint16_t command, uint32_t commandValue, uint32_t packetId,
                          const char* text) {
    return SendPacket(handle, command, commandValue, packetId, text, TextLength(text));
}
int Vento_SendPackBmp(uintptr_t handle, uint16_t command, uint32_t commandValue, uint32_t packetId,
                      const unsigned char* block21, const void* data, uint32_t length) {
    // FindVento accepts only Vento clients, so a Lumo handle is refused with -1.
    const auto client = FindVento(handle);
    return client ? client->SendPicture(command, commandValue, packetId, block21, data, length) : -1;
}
int Vento_Send(uintptr_t handle, const void* bytes, uint32_t length) {
    const auto client = FindClient(handle);
    // Sends the bytes exactly as given, with no packet header added, under the client's own send
    // time limit.
    return client ? client->Send(bytes, length, client->SendTimeoutMs()) : -1;
}
int Lumo_SendPack(uintptr_t handle, uint16_t command, uint32_t commandValue, uint32_t packetId, const void* data,
                  uint32_t length) {
    return SendPacket(handle, command, commandValue, packetId, data, length);
}
int Lumo_SendPackstr(uintptr_t handle, uint16_t command, uint32_t commandValue, uint32_t packetId, const char* text) {
    return SendPacket(handle, command, commandValue, packetId, text, TextLength(text));
}

VentoPackProc Vento_SetPackProc(uintptr_t handle, VentoPackProc proc) {
    const auto client = FindVento(handle);
    return client ? client->SetPackProc(proc) : nullptr;
}
LumoPackProc Lumo_SetPackProc(uintptr_t handle, LumoPackProc proc) {
    const auto client = FindLumo(handle);
    return client ? client->SetPackProc(proc) : nullptr;
}
uintptr_t Vento_RegisterMsgEventWnd(uintptr_t handle, uintptr_t window) { return RegisterWindow(handle, window); }
uintptr_t Lumo_RegisterMsgEventWnd(uintptr_t handle, uintptr_t window) { return RegisterWindow(handle, window); }
void Vento_RegisterMsgEvent(uintptr_t handle, int kind, unsigned int message) {
    RegisterMessage(handle, kind, message);
}
void Lumo_RegisterMsgEvent(uintptr_t handle, int kind, unsigned int message) { RegisterMessage(handle, kind, message); }

uintptr_t Vento_SetLocaladrr(uintptr_t handle, unsigned char a, unsigned char b, unsigned short c) {
    const auto client = FindVento(handle);
    if (!client) return 0;
    // The Vento layout puts a in the top byte. For example, a=10, b=20, c=0x0102 gives 0x0A140102.
    client->SetLocalAddress(uint32_t{a} << 24 | uint32_t{b} << 16 | c);
    return handle;
}
uintptr_t Lumo_SetLocaladrr(uintptr_t handle, unsigned char a, unsigned char b, unsigned short c) {
    const auto client = FindLumo(handle);
    if (!client) return 0;
    // The Lumo layout swaps a and b. The same arguments a=10, b=20, c=0x0102 give 0x140A0102.
    client->SetLocalAddress(uint32_t{b} << 24 | uint32_t{a} << 16 | c);
    return handle;
}
uint32_t Vento_GetLocaladdr(uintptr_t handle) {
    const auto client = FindVento(handle);
    return client ? client->LocalAddress() : 0;
}

int Lumo_PumpMessages(int waitMs) {
    // Packets tend to come in runs: a few yields before going to sleep spare
    // the receive thread a wake-up call per packet.
    bool waiting = winq::WaitMessage(0) != 0;
    // With waitMs 0 the polling rounds are skipped, and the wait below is a single non-blocking
    // check.
    for (int i = 0; !waiting && waitMs > 0 && i < kPumpYields; ++i) {
        sched_yield();
        waiting = winq::WaitMessage(0) != 0;
    }
    // The timed wait runs only when no message has turned up yet. A timeout returns 0 without
    // dispatching anything.
    if (!waiting && winq::WaitMessage(waitMs) == 0) return 0;
    int ran = 0;
    winq::MSG msg;
    // Drains every waiting message, not just one, so a run of packets is delivered in a single
    // call.
    while (winq::PeekMessage(&msg) != 0) {
        // WM_QUIT is neither dispatched nor counted. Its exit code is posted again and the drain
        // stops, leaving later messages for the next pump or for the host's loop.
        if (msg.message == WM_QUIT) {
            // Not ours: put it back for the host's own loop.
            winq::PostQuitMessage(static_cast<int>(static_cast<intptr_t>(msg.wParam)));
            break;
        }
        winq::DispatchMessage(&msg);
        ++ran;
    }
    return ran;
}

}  // extern "C"
