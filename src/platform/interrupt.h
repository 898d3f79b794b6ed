// The console interrupt as a cancellation: Ctrl+C / Ctrl+Break on Windows,
// SIGINT and SIGTERM elsewhere.
#pragma once

#include <functional>
#include <utility>

#include "core/context.h"

namespace hv::platform {

// A child of `parent` that is cancelled on the first interrupt. From then on
// an interrupt no longer ends the process by default, until the returned stop
// function is called, which restores the default behaviour. Call the stop
// function once, before the process ends. Only one may be active at a time.
std::pair<Context, std::function<void()>> NotifyInterrupt(const Context& parent);

}  // namespace hv::platform
