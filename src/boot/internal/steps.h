// The named steps of one boot run, exposed for the module's tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "boot/boot.h"
#include "core/context.h"
#include "core/error.h"
#include "recipespec/recipespec.h"
#include "supervisor/supervisor.h"

namespace hv::boot::internal {

// The port number the recipe's status query asks: the port named by the
// query ("game" when it names none), else the first declared port; 0 (no
// query) without ports.
int64_t QueryPort(const recipespec::Recipe& recipe);

// The readiness probe and player counter, until `ctx` ends: probes `address`
// every `ready_every` until the first answer, then marks the server online
// and probes every `player_every`, printing the ready line and the player
// lines to `out`. Failed probes are silent.
void ProbeLoop(const Context& ctx, const std::string& address, const std::string& server_id, ProbeFunc probe,
               std::chrono::nanoseconds ready_every, std::chrono::nanoseconds player_every,
               supervisor::Supervisor& sup, const OutFunc& out);

// Returns once the server is "stopped", reading (and dropping) the
// supervisor's events meanwhile; fails when `ctx` ends first.
Error WaitForStopped(const Context& ctx, supervisor::Supervisor& sup, std::string_view server_id);

}  // namespace hv::boot::internal
