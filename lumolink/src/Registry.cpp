#include "Registry.h"

#include <mutex>
#include <unordered_map>
#include <utility>

namespace lumolink {
namespace {

struct Registry {
    std::mutex mu;
    std::unordered_map<uintptr_t, std::shared_ptr<PacketClient>> clients;
    uintptr_t last = 0;
};

// Never destroyed: a window of a client that a host never destroyed may still
// point at it while the process ends.
Registry& TheRegistry() {
    static Registry* const registry = new Registry;
    return *registry;
}

// Clients a host never destroyed are disconnected when the library goes, so
// that no receive thread outlives it; the objects themselves stay.
struct DisconnectAtUnload {
    ~DisconnectAtUnload() {
        Registry& r = TheRegistry();
        std::lock_guard<std::mutex> lock(r.mu);
        for (auto& [handle, client] : r.clients) client->Disconnect();
    }
} s_disconnectAtUnload;

}  // namespace

uintptr_t AddClient(std::shared_ptr<PacketClient> client) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mu);
    const uintptr_t handle = ++r.last;
    client->SetHandle(handle);
    r.clients.emplace(handle, std::move(client));
    return handle;
}

std::shared_ptr<PacketClient> FindClient(uintptr_t handle) {
    if (handle == 0) return nullptr;
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mu);
    const auto it = r.clients.find(handle);
    return it == r.clients.end() ? nullptr : it->second;
}

std::shared_ptr<VentoSocket> FindVento(uintptr_t handle) {
    std::shared_ptr<PacketClient> client = FindClient(handle);
    if (!client || client->Kind() != ClientKind::Vento) return nullptr;
    return std::static_pointer_cast<VentoSocket>(std::move(client));
}

std::shared_ptr<LumoClient> FindLumo(uintptr_t handle) {
    std::shared_ptr<PacketClient> client = FindClient(handle);
    if (!client || client->Kind() != ClientKind::Lumo) return nullptr;
    return std::static_pointer_cast<LumoClient>(std::move(client));
}

std::shared_ptr<PacketClient> TakeClient(uintptr_t handle) {
    if (handle == 0) return nullptr;
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mu);
    const auto it = r.clients.find(handle);
    if (it == r.clients.end()) return nullptr;
    std::shared_ptr<PacketClient> client = std::move(it->second);
    r.clients.erase(it);
    return client;
}

}  // namespace lumolink
