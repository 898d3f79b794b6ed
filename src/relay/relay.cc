#include "relay/relay.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <optional>

#include "agentgw/v1/agent.pb.h"
#include "core/format.h"
#include "core/utf8.h"

namespace hv::relay {

namespace {

const RE2& SlugPattern() {
  static const RE2 kSlug("^[a-z]+-[a-z]+-[0-9]{4}$");
  return kSlug;
}

const RE2& PortNamePattern() {
  static const RE2 kPortName("^[a-z0-9_]+$");
  return kPortName;
}

// Compiled once at start, as the patterns are meant to be.
[[maybe_unused]] const bool kPatternsReady = (SlugPattern(), PortNamePattern(), true);

// The relay client expands "{{ ... }}" in its configuration file as a
// template before parsing it.
bool HoldsTemplateDelimiter(std::string_view s) {
  return s.find("{{") != std::string_view::npos || s.find("}}") != std::string_view::npos;
}

// Go's net.SplitHostPort: the port after the last colon, a bracketed IPv6
// literal allowed as the host.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  auto addr_error = [&](std::string_view why) {
    return Error("address " + std::string(hostport) + ": " + std::string(why));
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  const size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return addr_error(kMissingPort);
  std::string_view host;
  size_t j = 0;
  size_t k = 0;
  if (hostport[0] == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addr_error("missing ']' in address");
    if (end + 1 == hostport.size()) return addr_error(kMissingPort);
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return addr_error(kTooManyColons);
      return addr_error(kMissingPort);
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return addr_error(kTooManyColons);
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) return addr_error("unexpected '[' in address");
  if (hostport.substr(k).find(']') != std::string_view::npos) return addr_error("unexpected ']' in address");
  return std::pair<std::string, std::string>(std::string(host), std::string(hostport.substr(i + 1)));
}

// A decimal port from 1 to 65535.
std::optional<int64_t> ParsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > 65535) return std::nullopt;
  return v;
}

bool InRange(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

Error ValidatePort(const Grant& grant, const PortMapping& p, std::vector<std::string>& seen) {
  if (!p.name.empty() && !RE2::FullMatch(p.name, PortNamePattern())) {
    return Error(fmt::format("relay: port name {} is not [a-z0-9_]+", Quote(p.name)));
  }
  if (p.proto != "tcp" && p.proto != "udp") {
    return Error(
        fmt::format("relay: port {}: proto must be tcp or udp, got {}", Quote(p.name), Quote(p.proto)));
  }
  if (!InRange(p.local_port, 1, 65535)) {
    return Error(fmt::format("relay: port {}: bad local port {}", Quote(p.name), p.local_port));
  }
  if (!InRange(p.remote_port, 0, 65535)) {
    return Error(fmt::format("relay: port {}: bad remote port {}", Quote(p.name), p.remote_port));
  }
  std::string proxy = ProxyName(grant, p);
  if (std::find(seen.begin(), seen.end(), proxy) != seen.end()) {
    return Error(fmt::format("relay: duplicate proxy name {}", Quote(p.name)));
  }
  seen.push_back(std::move(proxy));
  return {};
}

}  // namespace

const LocalPortTable& DefaultLocalPorts() {
  static const LocalPortTable kTable{{"game", 25565}};
  return kTable;
}

std::string ProxyName(const Grant& grant, const PortMapping& port) {
  return port.name.empty() ? grant.slug : grant.slug + "-" + port.name;
}

Result<Grant> GrantFromProto(const agentgw::v1::TunnelGrant* msg, const LocalPortTable& default_local_ports) {
  if (msg == nullptr) return Error("relay: nil TunnelGrant");
  const std::string& pop = msg->pop_address();
  auto split = SplitHostPort(pop);
  if (!split.ok()) return Wrap(split.error(), fmt::format("relay: TunnelGrant.pop_address {}: ", Quote(pop)));
  auto port = ParsePort(split->second);
  if (!port) return Error(fmt::format("relay: TunnelGrant.pop_address {}: bad port", Quote(pop)));

  const std::string& public_host = msg->public_host();
  const size_t dot = public_host.find('.');
  if (dot == std::string::npos || dot == 0) {
    return Error(fmt::format("relay: TunnelGrant.public_host {} carries no slug label", Quote(public_host)));
  }
  if (msg->tunnel_token().empty()) return Error("relay: TunnelGrant carries no tunnel_token");

  Grant grant;
  grant.server_addr = split->first;
  grant.server_port = *port;
  grant.slug = public_host.substr(0, dot);
  grant.token = msg->tunnel_token();
  for (const auto& m : msg->ports()) {
    int64_t local = m.local_port();
    if (local == 0) {
      auto it = default_local_ports.find(m.name());
      local = it == default_local_ports.end() ? 0 : it->second;
    }
    if (!InRange(local, 1, 65535)) {
      return Error(fmt::format("relay: port {}: no local port (grant says {}, recipe map has none)",
                               Quote(m.name()), m.local_port()));
    }
    grant.ports.push_back(PortMapping{.name = m.name(),
                                      .proto = m.proto().empty() ? std::string("tcp") : m.proto(),
                                      .remote_port = m.public_port(),
                                      .local_port = local});
  }
  return grant;
}

Error Validate(const Grant& grant) {
  if (grant.server_addr.empty() || !InRange(grant.server_port, 1, 65535)) {
    return Error(fmt::format("relay: grant needs a server address (got {}:{})", Quote(grant.server_addr),
                             grant.server_port));
  }
  if (HoldsTemplateDelimiter(grant.server_addr)) {
    return Error(fmt::format(R"(relay: server address {} holds a template delimiter ("{{{{" or "}}}}"))",
                             Quote(grant.server_addr)));
  }
  if (!RE2::FullMatch(grant.slug, SlugPattern())) {
    return Error(
        fmt::format("relay: slug {} does not match the adjective-noun-4digit contract", Quote(grant.slug)));
  }
  if (grant.token.empty()) return Error("relay: grant carries no tunnel token");
  // The token is a secret: the message never shows it.
  if (HoldsTemplateDelimiter(grant.token)) {
    return Error(R"(relay: tunnel token holds a template delimiter ("{{" or "}}"))");
  }
  if (!grant.protocol.empty() && grant.protocol != "tcp" && grant.protocol != "quic") {
    return Error(fmt::format("relay: unsupported transport protocol {}", Quote(grant.protocol)));
  }
  if (grant.ports.empty()) return Error("relay: grant carries no port mappings");
  std::vector<std::string> seen;
  for (const PortMapping& p : grant.ports) HV_TRY(ValidatePort(grant, p, seen));
  return {};
}

Result<std::string> GenerateConfig(const Grant& grant) {
  HV_TRY(Validate(grant));
  std::vector<PortMapping> ports = grant.ports;
  std::sort(ports.begin(), ports.end(), [&](const PortMapping& a, const PortMapping& b) {
    return ProxyName(grant, a) < ProxyName(grant, b);  // std::string compares bytes
  });
  std::string out;
  out += fmt::format("# Generated by hv-agent; do not edit. Tunnel {}.\n", grant.slug);
  out += "serverAddr = " + TomlString(grant.server_addr) + "\n";
  out += fmt::format("serverPort = {}\n", grant.server_port);
  out += "loginFailExit = false\n";
  if (!grant.protocol.empty() && grant.protocol != "tcp") {
    out += "transport.protocol = " + TomlString(grant.protocol) + "\n";
  }
  out += "\n[metadatas]\n";
  out += "tunnel_token = " + TomlString(grant.token) + "\n";
  for (const PortMapping& p : ports) {
    out += "\n[[proxies]]\n";
    out += "name = " + TomlString(ProxyName(grant, p)) + "\n";
    out += "type = " + TomlString(p.proto) + "\n";
    out += "localIP = \"127.0.0.1\"\n";
    out += fmt::format("localPort = {}\n", p.local_port);
    out += fmt::format("remotePort = {}\n", p.remote_port);
  }
  return out;
}

std::string TomlString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    std::string_view raw = s.substr(0, n);
    s.remove_prefix(n);
    switch (r) {
      case U'\t':
        out += "\\t";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      default:
        // TOML allows no raw control character, DEL included.
        if (r < 0x20 || r == 0x7F) {
          out += fmt::format("\\u{:04X}", static_cast<uint32_t>(r));
        } else if (r == kReplacementChar && n == 1) {
          out += "\xEF\xBF\xBD";  // an invalid byte
        } else {
          out.append(raw);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace hv::relay
