// Tunnel grants and the relay client's configuration.
//
// The gateway hands the agent a TunnelGrant: which relay server to connect
// to, the tunnel's public name and token, and the ports to forward. This
// module turns it into a Grant, validates it and renders the frp client's
// TOML configuration. It does no I/O.
//
//   auto grant = hv::relay::GrantFromProto(&msg, hv::relay::DefaultLocalPorts());
//   if (!grant.ok()) return grant.error();
//   hv::Result<std::string> toml = hv::relay::GenerateConfig(*grant);
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/result.h"

namespace agentgw::v1 {
class TunnelGrant;
}

namespace hv::relay {

struct PortMapping {
  std::string name;         // logical port name, such as "game"; may be empty
  std::string proto;        // "tcp" or "udp"
  int64_t remote_port = 0;  // port on the relay server, 0 to 65535
  int64_t local_port = 0;   // port on this PC, 1 to 65535
};

struct Grant {
  std::string server_addr;  // relay server host (name or address)
  int64_t server_port = 0;  // 1 to 65535
  std::string slug;         // adjective-noun-1234
  std::string token;        // credential the client presents to the relay server
  std::string protocol;     // frp transport: "", "tcp" or "quic"; "" from the gateway
  std::vector<PortMapping> ports;
};

// Port name to local port, for mappings whose grant leaves local_port 0.
using LocalPortTable = std::map<std::string, int64_t, std::less<>>;

// The command bridge's table: "game" -> 25565.
const LocalPortTable& DefaultLocalPorts();

// Slug + "-" + name, or the slug alone for an unnamed mapping.
std::string ProxyName(const Grant& grant, const PortMapping& port);

// Converts a protocol grant (null: "relay: nil TunnelGrant"). Checks only
// what the conversion needs; Validate checks the rest.
Result<Grant> GrantFromProto(const agentgw::v1::TunnelGrant* msg, const LocalPortTable& default_local_ports);

// The first rule the grant breaks, or the empty error.
Error Validate(const Grant& grant);

// The frp client's configuration for a valid grant: proxies sorted by name.
Result<std::string> GenerateConfig(const Grant& grant);

// `s` as a quoted TOML basic string (invalid UTF-8 becomes U+FFFD).
std::string TomlString(std::string_view s);

}  // namespace hv::relay
