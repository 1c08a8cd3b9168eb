#pragma once

// The process-wide registry of live servers, and the reaper: a small thread
// of the library that closes and frees servers whose destroy (or close) was
// asked for from inside one of their own callbacks, where the engine cannot
// be closed or freed.

#include <cstdint>
#include <functional>
#include <memory>

class BromServer;

namespace bromhub {

// Creates a server and enters it under a new handle: never 0, never reused
// within the process. 0 when it could not be created.
uintptr_t AddServer(uint32_t userData);
// The live server of `handle`, or null (0, destroyed or made-up handles).
std::shared_ptr<BromServer> FindServer(uintptr_t handle);
// Removes `handle` from the registry and returns its server (null when none).
std::shared_ptr<BromServer> TakeServer(uintptr_t handle);

// Runs `task` on the reaper thread, after the tasks posted before it. The
// thread is started when needed and ends when it has nothing to do; the
// library's unloading waits for it.
void Reap(std::function<void()> task);

}  // namespace bromhub
