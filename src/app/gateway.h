// The gateway session of the agent modes.
#pragma once

#include <string_view>

#include "app/config.h"
#include "core/context.h"
#include "core/log.h"

namespace hv::app {

// Starts the gateway session when this PC holds a device credential; true
// when a session was started.
bool startGatewaySession(const Context& ctx, const log::Logger& logger, std::string_view version,
                         const Config& cfg);

}  // namespace hv::app
