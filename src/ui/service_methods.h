// The page's bound methods of the agent service: each takes the page's JSON
// arguments, calls the service and answers JSON (null for "no result"); an
// error rejects the page's call with its text.
#pragma once

#include "bridge/bridge.h"
#include "ui/service.h"

namespace hv::ui {

// The methods of the page contract that the service itself answers, by
// their fully qualified names (bridge::QualifiedName): ListGames,
// GetHardware, Install, SubscribeServer, SubscribeConsole, SendCommand,
// StartServer, StopServer, RestartServer, OpenConsentPage, GetSettings,
// UpdateSettings; and, through its
// device-link and update concerns, BeginLink, OpenLinkPage, UnlinkDevice,
// GetPendingUpdate, OpenUpdateNotes, ApplyUpdate. The backup methods belong
// to their own concern class and are added to the same table by whoever
// creates it (see AddMethod).
// `service` must outlive the bridge that serves the table.
bridge::Methods PageMethods(AgentService& service);

// Adds (or replaces) the method `name` (unqualified) in `methods`.
void AddMethod(bridge::Methods& methods, std::string_view name, bridge::Method method);

}  // namespace hv::ui
