#pragma once

// The live clients of the process, by handle. Handles count up from 1 and are
// never reused; a handle that is not (or no longer) here is refused by every
// export without being dereferenced.

#include <cstdint>
#include <memory>

#include "PacketClient.h"

namespace lumolink {

// Enters the client and returns its new handle.
uintptr_t AddClient(std::shared_ptr<PacketClient> client);
// The live client of `handle` (of `kind`, when given), or null.
std::shared_ptr<PacketClient> FindClient(uintptr_t handle);
std::shared_ptr<VentoSocket> FindVento(uintptr_t handle);
std::shared_ptr<LumoClient> FindLumo(uintptr_t handle);
// Removes the client from the registry and returns it (null when none).
std::shared_ptr<PacketClient> TakeClient(uintptr_t handle);

}  // namespace lumolink
