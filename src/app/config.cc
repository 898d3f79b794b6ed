#include "app/config.h"
#include "core/strings.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace hv::app {

namespace {

struct Field {
  const char* key;
  std::string Config::*member;
};

constexpr std::array<Field, 6> kFields = {{
    {"mode", &Config::Mode},
    {"gateway_discovery_url", &Config::GatewayDiscoveryURL},
    {"gateway_addr", &Config::GatewayAddr},
    {"api_base_url", &Config::APIBaseURL},
    {"servers_dir", &Config::ServersDir},
    {"log_level", &Config::LogLevel},
}};

const Field* field_for(std::string_view key) {
  for (const auto& f : kFields) {
    if (key == f.key) return &f;
  }
  for (const auto& f : kFields) {
    if (EqualsIgnoreCase(key, f.key)) return &f;
  }
  return nullptr;
}

std::string json_kind(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::string:
      return "string";
    default:
      return "number";
  }
}

Error decode(const std::string& text, Config* cfg) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return Error("unexpected end of JSON input");
    return Error(e.what());
  }
  if (doc.is_null()) return {};
  if (!doc.is_object())
    return Error("json: cannot unmarshal " + json_kind(doc) + " into a configuration object");
  // Like a lenient decoder, set every field that fits and report the first
  // value of the wrong type.
  Error first;
  for (const auto& [key, value] : doc.items()) {
    const Field* f = field_for(key);
    if (f == nullptr || value.is_null()) continue;
    if (!value.is_string()) {
      if (!first)
        first =
            Error("json: cannot unmarshal " + json_kind(value) + " into field " + f->key + " of type string");
      continue;
    }
    cfg->*(f->member) = value.get<std::string>();
  }
  return first;
}

}  // namespace

const Config& DefaultConfig() {
  static const Config kDefault{
      .Mode = "selfhost",
      .GatewayDiscoveryURL = "https://api.halvorn.com/v1/config/gateway",
      .GatewayAddr = "gateway.halvorn.com:443",
      .APIBaseURL = "https://api.halvorn.com",
      .ServersDir = "",
      .LogLevel = "info",
  };
  return kDefault;
}

Result<Config> loadConfig(const std::filesystem::path& path) {
  Config cfg = DefaultConfig();
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (st.type() == std::filesystem::file_type::not_found) return cfg;
  // "read config %s: %w": the reading error stays inspectable as the cause.
  const std::string read_prefix = "read config " + path.string() + ": ";
  if (st.type() == std::filesystem::file_type::directory) {
    return wrap(Error("read " + path.string() + ": is a directory"), read_prefix);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int err = errno;
    return wrap(Error("open " + path.string() + ": " + std::strerror(err ? err : EIO)), read_prefix);
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return wrap(Error("read " + path.string() + ": I/O error"), read_prefix);
  if (Error e = decode(buf.str(), &cfg)) return wrap(e, "parse config " + path.string() + ": ");
  return cfg;
}

}  // namespace hv::app
