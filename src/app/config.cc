#include "app/config.h"
#include "core/json_errors.h"
#include "core/strings.h"
#include "settings/deployment.h"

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

// Decode treats a key without a row here as unknown, so a new string setting needs a row as well
// as a default.
constexpr std::array<Field, 6> kFields = {{
    {"mode", &Config::mode},
    {"gateway_discovery_url", &Config::gateway_discovery_url},
    {"gateway_addr", &Config::gateway_addr},
    {"api_base_url", &Config::api_base_url},
    {"servers_dir", &Config::servers_dir},
    {"log_level", &Config::log_level},
}};

const Field* FieldFor(std::string_view key) {
  for (const auto& f : kFields) {
    if (key == f.key) return &f;
  }
  for (const auto& f : kFields) {
    if (EqualsIgnoreCase(key, f.key)) return &f;
  }
  return nullptr;
}

Error Decode(const std::string& text, Config* cfg) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return Error("unexpected end of JSON input");
    return Error(e.what());
  }
  if (doc.is_null()) return {};
  if (!doc.is_object()) return CannotUnmarshal(JsonKind(doc), "a configuration object");
  // Like a lenient decoder, set every field that fits and report the first
  // value of the wrong type.
  Error first;
  // Iteration is in sorted key order, not file order: with both "MODE" and "mode" present,
  // capitals sort first, so the value of "mode" is written last and stays.
  for (const auto& [key, value] : doc.items()) {
    const Field* f = FieldFor(key);
    if (f == nullptr || value.is_null()) continue;
    if (!value.is_string()) {
      if (!first) first = CannotUnmarshalField(JsonKind(value), f->key, "string");
      continue;
    }
    cfg->*(f->member) = value.get<std::string>();
  }
  return first;
}

}  // namespace

const Config& DefaultConfig() {
  static const Config kDefault{
      .mode = "selfhost",
      .gateway_discovery_url = "https://api.halvorn.com/v1/config/gateway",
      .gateway_addr = "gateway.halvorn.com:443",
      .api_base_url = std::string(settings::BuildDeployment().api_base_url),
      .servers_dir = "",
      .log_level = "info",
  };
  return kDefault;
}

Result<Config> LoadConfig(const std::filesystem::path& path) {
  Config cfg = DefaultConfig();
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (st.type() == std::filesystem::file_type::not_found) return cfg;
  // "read config %s: %w": the reading error stays inspectable as the cause.
  const std::string read_prefix = "read config " + path.string() + ": ";
  if (st.type() == std::filesystem::file_type::directory) {
    return Wrap(Error("read " + path.string() + ": is a directory"), read_prefix);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved before the message is built, since string work may change errno; EIO stands in for
    // zero.
    int err = errno;
    return Wrap(Error("open " + path.string() + ": " + std::strerror(err ? err : EIO)), read_prefix);
  }
  std::ostringstream buf;
  // An empty file sets the fail state of buf, not of in, so it passes the check below and Decode
  // reports it.
  buf << in.rdbuf();
  if (in.bad()) return Wrap(Error("read " + path.string() + ": I/O error"), read_prefix);
  if (Error e = Decode(buf.str(), &cfg)) return Wrap(e, "parse config " + path.string() + ": ");
  return cfg;
}

}  // namespace hv::app
