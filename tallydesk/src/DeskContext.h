#pragma once

// Process-wide state of the operator tool: the one engine and what every page
// shares. Lives on the user-interface thread; only that thread touches it.

#include <array>
#include <cstdint>

#include "delvocore/DelvoInteraction.h"

namespace tallydesk {

class EngineBridge;

struct DeskContext {
    DelvoInteraction& engine;
    EngineBridge& bridge;
    // Incremented before every set-session that any page sends; the new value
    // is the session identifier.
    uint16_t sessionCounter = 0;
    // Continue-exam memory: the session identifier of the last successful exam
    // (choice) session (0 = none) and its 5-byte parameter block.
    uint16_t continueSessionId = 0;
    std::array<uint8_t, 5> continueParams{};

    uint16_t NextSessionId() { return ++sessionCounter; }
};

}  // namespace tallydesk
