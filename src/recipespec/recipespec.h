// The recipe format: a declarative YAML document that says how to install,
// run, stop, probe, configure and back up one kind of game server.
//
// Every record member carries the document key as its name. Members marked
// "omitted when empty" are left out of any JSON or YAML form written from a
// record (ToJson, ToYaml); the others are always written. Every member has an
// initializer, so that designated initializers may name only what they set.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/result.h"

namespace hv::recipespec {

// The only recipe format this agent speaks.
inline constexpr int64_t kRecipeFormat = 1;

// Exactly two reals.
using Pair = std::array<double, 2>;

// Any YAML scalar kept with its type; std::monostate when absent (or null).
using Scalar = std::variant<std::monostate, std::string, int64_t, double, bool>;

using StringMap = std::map<std::string, std::string>;

// --- install steps, one record per primitive ---------------------------------

struct SteamCMDStep {
  int64_t app_id = 0;
  std::string branch{};            // omitted when empty
  std::optional<bool> validate{};  // omitted when absent
  std::string login{};
  bool operator==(const SteamCMDStep&) const = default;
};

struct EnsureSteamCMDStep {
  bool operator==(const EnsureSteamCMDStep&) const = default;
};

struct SteamAppUpdateStep {
  int64_t app_id = 0;
  std::string branch{};            // omitted when empty
  std::optional<bool> validate{};  // omitted when absent; absent means true
  bool operator==(const SteamAppUpdateStep&) const = default;
};

struct SteamUserLoginStep {
  int64_t app_id = 0;
  bool operator==(const SteamUserLoginStep&) const = default;
};

struct FetchStep {
  std::string url{};
  std::string sha256{};  // omitted when empty
  std::string sha1{};    // omitted when empty
  int64_t size = 0;
  bool operator==(const FetchStep&) const = default;
};

struct MojangJavaServerStep {
  std::string version{};  // "latest_release" or a version id
  bool operator==(const MojangJavaServerStep&) const = default;
};

struct PaperServerStep {
  std::string version{};
  bool operator==(const PaperServerStep&) const = default;
};

struct FabricServerStep {
  std::string version{};
  bool operator==(const FabricServerStep&) const = default;
};

struct ModrinthModpackStep {
  std::string project{};
  std::string version_id{};
  std::string mrpack_sha512{};  // omitted when empty
  bool operator==(const ModrinthModpackStep&) const = default;
};

struct ServerPackStep {
  std::string url{};
  std::string sha256{};
  std::string archive_format{};
  std::string loader{};
  std::string subdir{};      // omitted when empty
  std::string server_jar{};  // omitted when empty
  std::vector<std::string> allowed_hosts{};
  int64_t size = 0;  // omitted when 0
  bool operator==(const ServerPackStep&) const = default;
};

struct EnsureRuntimeStep {
  std::string type{};  // "java"
  int64_t major = 0;
  bool operator==(const EnsureRuntimeStep&) const = default;
};

struct NativeDownloadStep {
  std::string url{};
  std::string sha256{};
  std::string archive_format{};
  std::string subdir{};  // omitted when empty
  std::vector<std::string> allowed_hosts{};
  int64_t size = 0;  // omitted when 0
  bool operator==(const NativeDownloadStep&) const = default;
};

struct UnpackStep {
  std::string format{};
  std::string into{};
  bool operator==(const UnpackStep&) const = default;
};

struct AcceptEULAStep {
  std::string consent_url{};
  std::string file{};
  std::string content{};
  bool operator==(const AcceptEULAStep&) const = default;
};

// One install step: a valid step has exactly one member present, whose key is
// the primitive's name. Every member is omitted when absent.
struct InstallStep {
  std::optional<SteamCMDStep> steamcmd{};
  std::optional<EnsureSteamCMDStep> ensure_steamcmd{};
  std::optional<SteamAppUpdateStep> steam_app_update{};
  std::optional<SteamUserLoginStep> steam_user_login{};
  std::optional<FetchStep> fetch{};
  std::optional<MojangJavaServerStep> mojang_java_server{};
  std::optional<PaperServerStep> paper_server{};
  std::optional<FabricServerStep> fabric_server{};
  std::optional<ModrinthModpackStep> modrinth_modpack{};
  std::optional<ServerPackStep> server_pack{};
  std::optional<EnsureRuntimeStep> ensure_runtime{};
  std::optional<NativeDownloadStep> native_download{};
  std::optional<UnpackStep> unpack{};
  std::optional<AcceptEULAStep> accept_eula{};

  // The name of the one present member; "" when none or more than one is.
  std::string Primitive() const;

  bool operator==(const InstallStep&) const = default;
};

// --- the other sections -------------------------------------------------------

struct Runtime {
  std::string type{};
  int64_t major = 0;  // Java major version
  bool operator==(const Runtime&) const = default;
};

struct ReadyProbe {
  std::string type{};     // "log" or "query"
  std::string pattern{};  // omitted when empty
  int64_t timeout_s = 0;
  bool operator==(const ReadyProbe&) const = default;
};

struct StopStep {
  std::string type{};     // "stdin", "kill"; others are skipped when stopping
  std::string command{};  // omitted when empty
  int64_t timeout_s = 0;  // omitted when 0
  bool operator==(const StopStep&) const = default;
};

struct Run {
  std::string exe{};
  std::vector<std::string> args{};  // omitted when empty
  StringMap env{};                  // omitted when empty
  std::vector<ReadyProbe> ready{};
  std::vector<StopStep> stop{};
  bool operator==(const Run&) const = default;
};

struct Port {
  std::string name{};
  std::string proto{};                // "tcp" or "udp"
  int64_t default_port = 0;           // document key "default"
  int64_t count = 0;                  // omitted when 0
  std::string port_mode{};            // omitted when empty
  std::string validator{};            // omitted when empty
  std::optional<bool> public_port{};  // document key "public"; omitted when absent
  bool operator==(const Port&) const = default;
};

struct RelayRateLimit {
  int64_t per_source_pps = 0;
  int64_t per_source_mbps = 0;
  bool operator==(const RelayRateLimit&) const = default;
};

struct TrafficProfile {
  Pair pps_per_player{};
  int64_t packet_bytes_p50 = 0;
  int64_t packet_bytes_p95 = 0;
  Pair out_in_byte_ratio{};
  Pair session_minutes{};
  std::string duty{};
  bool operator==(const TrafficProfile&) const = default;
};

struct Relay {
  std::string mode{};                               // omitted when empty
  int64_t udp_session_timeout_s = 0;                // omitted when 0
  int64_t mtu_max = 0;                              // omitted when 0
  std::optional<RelayRateLimit> rate_limits{};      // omitted when absent
  std::optional<TrafficProfile> traffic_profile{};  // omitted when absent
  bool operator==(const Relay&) const = default;
};

struct Network {
  bool binds_ipv6 = false;  // omitted when false
  bool operator==(const Network&) const = default;
};

struct Query {
  std::string protocol{};  // "minecraft_slp"; anything else means no status query
  std::string port{};      // name of a port; omitted when empty
  bool operator==(const Query&) const = default;
};

struct RCONInfo {
  std::string port{};
  std::string password_field{};
  bool operator==(const RCONInfo&) const = default;
};

struct Broadcast {
  std::string command{};  // holds a "{message}" placeholder
  bool operator==(const Broadcast&) const = default;
};

// A console command that makes the server tell its tick rate, and how to
// read the reply. The watch sends it while the server is online and free,
// at most once per `min_interval_s`, and reads the lines that follow it for
// up to `reply_timeout_s`; each pattern's first group is the number (a
// decimal comma is read as a point).
struct TickQuery {
  std::string command{};
  int64_t min_interval_s = 0;
  int64_t reply_timeout_s = 0;     // omitted when 0 (5 s)
  std::string tps_pattern{};       // omitted when empty; ticks per second
  std::string mspt_pattern{};      // omitted when empty; milliseconds per tick
  bool tps_is_target = false;      // omitted when false; see below
  std::string min_game_version{};  // omitted when empty; see below
  bool operator==(const TickQuery&) const = default;
};
// The longest wait for a tick query's reply a recipe may ask for.
inline constexpr int64_t kMaxTickReplyTimeoutS = 10;
// `tps_is_target`: the number `tps_pattern` reads is the rate the server aims
// at, not the one it reaches; the reached rate is the lower of it and
// 1000 / milliseconds per tick. `min_game_version`: the oldest game version
// (dotted numbers, "1.20.3") that knows the command; a server installed at an
// older pinned version is not asked.

struct CommandChannel {
  std::string type{};                              // omitted when empty
  std::optional<RCONInfo> rcon{};                  // omitted when absent
  std::vector<std::string> destructive_confirm{};  // omitted when empty
  std::optional<Broadcast> broadcast{};            // omitted when absent
  std::optional<TickQuery> tick_query{};           // omitted when absent
  bool operator==(const CommandChannel&) const = default;
};

struct Logs {
  std::string line_pattern{};  // omitted when empty
  StringMap levels{};          // omitted when empty
  bool operator==(const Logs&) const = default;
};

struct ConfigField {
  std::string key{};
  std::string type{};  // "string", "int", "bool" or "enum"
  std::string label{};
  std::string help{};                      // omitted when empty
  Scalar default_value{};                  // document key "default"
  std::optional<double> min{};             // omitted when absent
  std::optional<double> max{};             // omitted when absent
  int64_t max_len = 0;                     // omitted when 0
  std::string pattern{};                   // omitted when empty
  std::vector<std::string> values{};       // omitted when empty
  bool essential = false;                  // omitted when false
  std::optional<bool> restart_required{};  // omitted when absent
  std::string section{};                   // omitted when empty
  bool operator==(const ConfigField&) const = default;
};

struct ConfigTemplate {
  std::string path{};    // relative to the server directory
  std::string format{};  // "properties"
  std::vector<ConfigField> fields{};
  bool operator==(const ConfigTemplate&) const = default;
};

struct Whitelist {
  std::string file{};
  std::string format{};
  std::string enforce_field{};
  bool operator==(const Whitelist&) const = default;
};

struct Resources {
  int64_t min_ram_mb = 0;
  int64_t rec_ram_mb = 0;
  double disk_gb = 0;
  bool operator==(const Resources&) const = default;
};

struct Players {
  int64_t max = 0;
  int64_t recommended = 0;
  bool operator==(const Players&) const = default;
};

struct Restarts {
  bool recommended = false;     // omitted when false
  int64_t default_every_h = 0;  // omitted when 0
  std::string reason{};         // omitted when empty
  bool operator==(const Restarts&) const = default;
};

struct Updates {
  std::string policy{};  // omitted when empty
  bool operator==(const Updates&) const = default;
};

struct BackupQuiesce {
  std::string type{};            // "none"/"" or "console"
  std::string pause{};           // omitted when empty
  std::string flush{};           // omitted when empty
  std::string flushed_signal{};  // omitted when empty
  int64_t max_flush_wait_s = 0;  // omitted when 0
  std::string resume{};          // omitted when empty
  bool operator==(const BackupQuiesce&) const = default;
};

struct Backup {
  std::vector<std::string> paths{};
  std::vector<std::string> exclude{};      // omitted when empty
  bool stop_before = false;                // omitted when false
  std::optional<BackupQuiesce> quiesce{};  // omitted when absent
  bool operator==(const Backup&) const = default;
};

struct JoinInstructions {
  std::string address_display{};
  std::vector<std::string> steps{};
  std::string alt{};  // omitted when empty
  bool operator==(const JoinInstructions&) const = default;
};

struct Crossplay {
  bool supported = false;
  std::vector<std::string> platforms{};  // omitted when empty
  std::string notes{};                   // omitted when empty
  bool operator==(const Crossplay&) const = default;
};

struct Assets {
  std::string cover{};
  bool operator==(const Assets&) const = default;
};

struct License {
  std::string commercial_hosting{};
  std::string managed_tier{};
  std::string self_host{};
  std::string user_consent{};
  std::string redistribution{};
  std::string unofficial_label{};
  std::string notes_url{};    // omitted when empty
  std::string consent_url{};  // omitted when empty
  bool operator==(const License&) const = default;
};

// The document.
struct Recipe {
  int64_t recipe_format = 0;
  std::string id{};
  std::string name{};
  std::string summary{};
  std::vector<std::string> tags{};
  std::string min_agent_version{};
  std::vector<std::string> platforms{};  // omitted when empty
  std::vector<InstallStep> install{};
  std::optional<Runtime> runtime{};  // omitted when absent
  Run run{};
  StringMap install_hints{};         // omitted when empty
  std::vector<Port> ports{};         // omitted when empty
  std::optional<Relay> relay{};      // omitted when absent
  std::optional<Network> network{};  // omitted when absent
  Query query{};
  std::optional<CommandChannel> command_channel{};  // omitted when absent
  std::optional<Logs> logs{};                       // omitted when absent
  std::vector<ConfigTemplate> config_templates{};   // omitted when empty
  std::optional<Whitelist> whitelist{};             // omitted when absent
  Resources resources{};
  Players players{};
  std::optional<Restarts> restarts{};  // omitted when absent
  std::optional<Updates> updates{};    // omitted when absent
  std::optional<Backup> backup{};      // omitted when absent
  JoinInstructions join_instructions{};
  std::optional<Crossplay> crossplay{};  // omitted when absent
  Assets assets{};
  bool client_copy_required = false;
  License license{};

  // The format checks, in a fixed order; the first failure is returned as a
  // ValidationError, the empty error when all pass. Sections that are only
  // used elsewhere (run.exe, args, ready probes, templates, descriptive
  // records) are checked where they are used.
  Error Validate() const;

  bool operator==(const Recipe&) const = default;
};

// The error Validate returns: "recipespec: invalid <Field>: <Msg>". Index is
// the position (from 0) of the offending install step or port, 0 otherwise;
// it is not part of the text.
class ValidationError : public ErrorBase {
 public:
  ValidationError(std::string field, std::string msg, int64_t index = 0);

  std::string field;
  std::string msg;
  int64_t index;
};

// The checks of a tick query, the last of Validate's (Field
// "command_channel.tick_query"); the empty error when it passes.
Error ValidateTickQuery(const TickQuery& query);

// Decodes exactly one YAML document into a new Recipe, strictly: keys the
// record does not define, duplicate keys, values of the wrong type and a
// second document are errors ("recipespec: parse: ..."). Does not validate.
Result<Recipe> Parse(std::string_view data);

// Reads the whole file and parses it ("recipespec: load <path>: ...").
Result<Recipe> Load(const std::filesystem::path& path);

// The JSON and YAML forms of a recipe; members marked optional are left out
// when empty. Parse(ToYaml(r)) gives r back. Texts must be UTF-8, as they
// are in every recipe Parse returns (nlohmann's dump() throws otherwise).
nlohmann::ordered_json ToJson(const Recipe& recipe);
std::string ToYaml(const Recipe& recipe);

}  // namespace hv::recipespec
