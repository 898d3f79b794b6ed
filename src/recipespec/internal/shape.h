// The one table of every record's document keys, shared by the YAML decoder
// and the JSON and YAML writers, so that the three can never disagree on a
// key or on which members are left out when empty.
//
// Shape<R>::Fields(v, r) calls v(key, member, presence) for each member of r
// in document order; r may be const (writers) or not (decoder).
#pragma once

#include <type_traits>

#include "recipespec/recipespec.h"

namespace hv::recipespec::internal {

// Ties document keys to struct members at compile time, one specialisation per record type, and
// leaves the work to a visitor. To find a key, the decoder in load.cc runs a record's whole table
// with a lambda that compares names, once for each key of the mapping, and the type of the
// matching member picks the Decode overload. A member that is itself a record leads on to its own
// table, so one call on Recipe reaches the nested records. The tables hold no state; what must be
// remembered between rows lives in the visitor.
enum class Presence {
  kAlways,     // always written
  kOmitEmpty,  // left out of written forms when empty
};

// Presence steers writing only, since the decoder's visitor ignores the argument. A kAlways key
// missing from a document is therefore not a decoding error: the member keeps the value it had
// before the call.
inline constexpr Presence kAlways = Presence::kAlways;
// A key left out on writing leaves its member untouched on reading, so a round trip is exact only
// where the empty value is also the member's initial value. A member that starts at 30 and was set
// to an empty 0 would come back as 30.
inline constexpr Presence kOmit = Presence::kOmitEmpty;

// The primary template has no body, so a type without a specialisation has an incomplete Shape,
// and that makes Record false for it. A member added to a struct needs a row in its table too: the
// code still compiles without one, but the decoder then reports the key as "field ... not found in
// type ...".
template <class R>
struct Shape;  // specialised for every record below

// Naming kName in an incomplete Shape is a substitution failure, which yields false instead of a
// compile error. Const is stripped because the tables are specialised for the plain types, and
// Shape<const Port> would be a different, undefined one. The decoder uses this to tell records
// from text, numbers and lists, so a specialisation must be declared before its type is first
// checked.
template <class T>
concept Record = requires {
  Shape<std::remove_const_t<T>>::kName;
};

template <>
struct Shape<SteamCMDStep> {
  static constexpr const char* kName = "SteamCMDStep";
  // The visitor is taken by non-const reference, so callers pass a named object, which can carry
  // state such as the decoder's found flag from row to row. There is no early exit: later rows are
  // still called after a match, and the visitor has to ignore them itself.
  template <class V, class R>
  static void Fields(V& v, R& r) {
    // Keys are compared byte for byte, so `App_ID` does not match and is reported as unknown.
    v("app_id", r.app_id, kAlways);
    v("branch", r.branch, kOmit);
    v("validate", r.validate, kOmit);
    // SteamAppUpdateStep has the other three keys but not this one, so moving a step from one form
    // to the other with login still in it fails to decode.
    v("login", r.login, kAlways);
  }
};

// A record without keys: `{}` decodes because there is no key to look up, while any key inside it
// is an error. Held in a std::optional, `{}` sets the member and a null value resets it, which is
// how the two differ.
template <>
struct Shape<EnsureSteamCMDStep> {
  static constexpr const char* kName = "EnsureSteamCMDStep";
  // There are no rows to visit, but the function must exist because the decoder calls it for each
  // key it meets.
  template <class V, class R>
  static void Fields(V&, R&) {}
};

template <>
struct Shape<SteamAppUpdateStep> {
  static constexpr const char* kName = "SteamAppUpdateStep";
  template <class V, class R>
  static void Fields(V& v, R& r) {
    v("app_id", r.app_id, kAlways);
    v("branch", r.branch, kOmit);
    v("validate", r.validate, kOmit);
  }
};

template <>
struct Shape<SteamUserLoginStep> {
  static constexpr const char* kName = "SteamUserLoginStep";
  template <class V, class R>
  static void Fields(V& v, R& r) {
    v("app_id", r.app_id, kAlways);
  }
};

template <>
struct Shape<FetchStep> {
  static constexpr const char* kName = "FetchStep";
  template <class V, class R>
  static void Fields(V& v, R& r) {
    v("url", r.url, kAlways);
    v("sha256", r.sha256, kOmit);
    v("sha1", r.sha1, kOmit);
    // Written even at zero, unlike size in ServerPackStep and NativeDownloadStep, where an empty
    // one is left out.
    v("size", r.size, kAlways);
  }
};

template <>
struct Shape<MojangJavaServerStep> {
  static constexpr const char* kName = "MojangJavaServerStep";
  template <class V, class R>
  static void Fields(V& v, R& r) {
    // For a text member the decoder copies the scalar's source text before any number parsing, so
    // 1.20 stays "1.20"; going through a double would have given 1.2.
    v("version", r.version, kAlways);
  }
};

// Same single key as the Mojang and Fabric records, yet it needs its own table: Shape is looked up
// by exact type, and kName tells the reader which kind of step failed.
template <>
struct Shape<PaperServerStep> {
  static constexpr const char* kName = "PaperServerStep";
  template <class V, class R>
  static void Fields(V& v, R& r) {
    v("version", r.version, kAlways);
  }
};

template <>
struct Shape<FabricServerStep> {
  static constexpr const char* kName = "FabricServerStep";
  template <class V, class R>
  static void Fields(V& v, R& r) {
    v("version", r.version, kAlways);
  }
};

template <>
struct Shape<ModrinthModpackStep> {
  static constexpr const char* kName = "ModrinthModpackStep";
  template <class V, class R>
  static void Fields(V& v, R& r) {
    v("project", r.project, kAlways);
    v("version_id", r.version_id, kAlways);
    v("mrpack_sha512", r.mrpack_sha512, kOmit);
  }
};

template <>
struct Shape<ServerPackStep> {
  static constexpr const char* kName = "ServerPackStep";
  template <class V, class R>
  static void Fields(V& v, R& r) {
    v("url", r.url, kAlways);
    v("sha256", r.sha256, kAlways);
    v("archive_format", r.archive_format, kAlways);
    // NativeDownloadStep shares most of these keys but has no loader or server_jar, so either of
    // them there is an unknown field.
    v("loader", r.loader, kAlways);
    v("subdir", r.subdir, kOmit);
    v("server_jar", r.server_jar, kOmit);
    v("allowed_hosts", r.allowed_hosts, kAlways);
    v("size", r.size, kOmit);
  }
};

// Lists the same keys as Runtime. The two tables are independent, so a key added to one is not
// accepted in the other.
template <>
struct Shape<EnsureRuntimeStep> {
  static constexpr const char* kName = "EnsureRuntimeStep";
  template <class V, class R>
  static void Fields(V& v, R& r) {
    v("type", r.type, kAlways);
    v("major", r.major, kAlways);
  }
};

template <>
struct Shape<NativeDownloadStep> {
  static constexpr const char* kName = "NativeDownloadStep";
  template <class V, class R>
  static void Fields(V& v, R& r) {
    v("url", r.url, kAlways);
    v("sha256", r.sha256, kAlways);
    v("archive_format", r.archive_format, kAlways);
    v("subdir", r.subdir, kOmit);
    v("allowed_hosts", r.allowed_hosts, kAlways);
    v("size", r.size, kOmit);
  }
};

template <>
struct Shape<UnpackStep> {
  static constexpr const char* kName = "UnpackStep";
  template <class V, class R>
  static void Fields(V& v, R& r) {
    // Spelled format here but archive_format in the two download records; neither spelling is
    // accepted in the other's place.
    v("format", r.format, kAlways);
    v("into", r.into, kAlways);
  }
};

template <>
struct Shape<AcceptEULAStep> {
  static constexpr const char* kName = "AcceptEULAStep";
  template <class V, class R>
  static void Fields(V& v, R& r) {
    v("consent_url", r.consent_url, kAlways);
    v("file", r.file, kAlways);
    v("content", r.content, kAlways);
  }
};

// The decoder treats these like the keys of any record: a mapping with two of them fills both
// members, and an empty mapping fills none. With kOmit on each row, a written step shows just the
// members that are set.
template <>
struct Shape<InstallStep> {
  static constexpr const char* kName = "InstallStep";
  template <class V, class R>
  static void Fields(V& v, R& r) {
    v("steamcmd", r.steamcmd, kOmit);
    v("ensure_steamcmd", r.ensure_steamcmd, kOmit);
    v("steam_app_update", r.steam_app_update, kOmit);
    v("steam_user_login", r.steam_user_login, kOmit);
    v("fetch", r.fetch, kOmit);
    v("mojang_java_server", r.mojang_java_server, kOmit);
    v("paper_server", r.paper_server, kOmit);
    v("fabric_server", r.fabric_server, kOmit);
    v("modrinth_modpack", r.modrinth_modpack, kOmit);
    v("server_pack", r.server_pack, kOmit);
    v("ensure_runtime", r.ensure_runtime, kOmit);
    v("native_download", r.native_download, kOmit);
    v("unpack", r.unpack, kOmit);
    v("accept_eula", r.accept_eula, kOmit);
  }
};

template <>
struct Shape<Runtime> {
  static constexpr const char* kName = "Runtime";
  template <class V, class R>
  static void Fields(V& v, R& r) {
    v("type", r.type, kAlways);
    v("major", r.major, kAlways);
  }
};

template <>
struct Shape<ReadyProbe> {
  static constexpr const char* kName = "ReadyProbe";
  template <class V, class R>
  static void Fields(V& v, R& r) {
    v("type", r.type, kAlways);
    v("pattern", r.pattern, kOmit);
    // Written even at zero, whereas StopStep leaves an empty timeout_s out.
    v("timeout_s", r.timeout_s, kAlways);
  }
};

template <>
struct Shape<StopStep> {
  static constexpr const char* kName = "StopStep";
  template <class V, class R>
  static void Fields(V& v, R& r) {
    v("type", r.type, kAlways);
    v("command", r.command, kOmit);
    v("timeout_s", r.timeout_s, kOmit);
  }
};

template <>
struct Shape<Run> {
  static constexpr const char* kName = "Run";
  template <class V, class R>
  static void Fields(V& v, R& r) {
    v("exe", r.exe, kAlways);
    v("args", r.args, kOmit);
    v("env", r.env, kOmit);
    // A member that is a record is decoded against its own table, so an unknown key inside it is
    // reported under that record's name, not Run.
    v("ready", r.ready, kAlways);
    v("stop", r.stop, kAlways);
  }
};

template <>
struct Shape<Port> {
  static constexpr const char* kName = "Port";
  template <class V, class R>
  static void Fields(V& v, R& r) {
    v("name", r.name, kAlways);
    v("proto", r.proto, kAlways);
    // Key and member differ because default is a C++ keyword. The string is what documents use, so
    // `default_port: 2456` is rejected.
    v("default", r.default_port, kAlways);
    v("count", r.count, kOmit);
    v("port_mode", r.port_mode, kOmit);
    v("validator", r.validator, kOmit);
    // Another keyword, so the member again carries a longer name than the key.
    v("public", r.public_port, kOmit);
  }
};

template <>
struct Shape<RelayRateLimit> {
  static constexpr const char* kName = "RelayRateLimit";
  template <class V, class R>
  static void Fields(V& v, R& r) {
    v("per_source_pps", r.per_source_pps, kAlways);
    v("per_source_mbps", r.per_source_mbps, kAlways);
  }
};

// Each row is kAlways, so a profile that is written at all is written in full, zeros included.
template <>
struct Shape<TrafficProfile> {
  static constexpr const char* kName = "TrafficProfile";
  template <class V, class R>
  static void Fields(V& v, R& r) {
    v("pps_per_player", r.pps_per_player, kAlways);
    v("packet_bytes_p50", r.packet_bytes_p50, kAlways);
    v("packet_bytes_p95", r.packet_bytes_p95, kAlways);
    v("out_in_byte_ratio", r.out_in_byte_ratio, kAlways);
    v("session_minutes", r.session_minutes, kAlways);
    v("duty", r.duty, kAlways);
  }
};

// With each row kOmit, a relay whose members are all empty has no keys left to write.
template <>
struct Shape<Relay> {
  static constexpr const char* kName = "Relay";
  template <class V, class R>
  static void Fields(V& v, R& r) {
    v("mode", r.mode, kOmit);
    v("udp_session_timeout_s", r.udp_session_timeout_s, kOmit);
    v("mtu_max", r.mtu_max, kOmit);
    v("rate_limits", r.rate_limits, kOmit);
    v("traffic_profile", r.traffic_profile, kOmit);
  }
};

template <>
struct Shape<Network> {
  static constexpr const char* kName = "Network";
  template <class V, class R>
  static void Fields(V& v, R& r) {
    v("binds_ipv6", r.binds_ipv6, kOmit);
  }
};

template <>
struct Shape<Query> {
  static constexpr const char* kName = "Query";
  template <class V, class R>
  static void Fields(V& v, R& r) {
    v("protocol", r.protocol, kAlways);
    // Left out when empty, while the port of RCONInfo is written whatever its value.
    v("port", r.port, kOmit);
  }
};

template <>
struct Shape<RCONInfo> {
  static constexpr const char* kName = "RCONInfo";
  template <class V, class R>
  static void Fields(V& v, R& r) {
    v("port", r.port, kAlways);
    v("password_field", r.password_field, kAlways);
  }
};

template <>
struct Shape<Broadcast> {
  static constexpr const char* kName = "Broadcast";
  template <class V, class R>
  static void Fields(V& v, R& r) {
    v("command", r.command, kAlways);
  }
};

template <>
struct Shape<TickQuery> {
  static constexpr const char* kName = "TickQuery";
  template <class V, class R>
  static void Fields(V& v, R& r) {
    v("command", r.command, kAlways);
    v("min_interval_s", r.min_interval_s, kAlways);
    v("reply_timeout_s", r.reply_timeout_s, kOmit);
    v("tps_pattern", r.tps_pattern, kOmit);
    v("mspt_pattern", r.mspt_pattern, kOmit);
    v("tps_is_target", r.tps_is_target, kOmit);
    v("min_game_version", r.min_game_version, kOmit);
  }
};

template <>
struct Shape<CommandChannel> {
  static constexpr const char* kName = "CommandChannel";
  template <class V, class R>
  static void Fields(V& v, R& r) {
    v("type", r.type, kOmit);
    v("rcon", r.rcon, kOmit);
    v("destructive_confirm", r.destructive_confirm, kOmit);
    v("broadcast", r.broadcast, kOmit);
    v("tick_query", r.tick_query, kOmit);
  }
};

template <>
struct Shape<Logs> {
  static constexpr const char* kName = "Logs";
  template <class V, class R>
  static void Fields(V& v, R& r) {
    v("line_pattern", r.line_pattern, kOmit);
    v("levels", r.levels, kOmit);
  }
};

template <>
struct Shape<ConfigField> {
  static constexpr const char* kName = "ConfigField";
  // Keys within one table must differ: the decoder stops matching at the first hit, so a second
  // row with the same key would never be filled from a document.
  template <class V, class R>
  static void Fields(V& v, R& r) {
    v("key", r.key, kAlways);
    v("type", r.type, kAlways);
    v("label", r.label, kAlways);
    v("help", r.help, kOmit);
    // Written whatever its value, next to min and max, which are dropped when empty. The member is
    // named default_value because of the keyword.
    v("default", r.default_value, kAlways);
    v("min", r.min, kOmit);
    v("max", r.max, kOmit);
    v("max_len", r.max_len, kOmit);
    v("pattern", r.pattern, kOmit);
    v("values", r.values, kOmit);
    v("essential", r.essential, kOmit);
    v("restart_required", r.restart_required, kOmit);
    v("section", r.section, kOmit);
  }
};

template <>
struct Shape<ConfigTemplate> {
  static constexpr const char* kName = "ConfigTemplate";
  template <class V, class R>
  static void Fields(V& v, R& r) {
    v("path", r.path, kAlways);
    v("format", r.format, kAlways);
    v("fields", r.fields, kAlways);
  }
};

template <>
struct Shape<Whitelist> {
  static constexpr const char* kName = "Whitelist";
  template <class V, class R>
  static void Fields(V& v, R& r) {
    v("file", r.file, kAlways);
    v("format", r.format, kAlways);
    v("enforce_field", r.enforce_field, kAlways);
  }
};

template <>
struct Shape<Resources> {
  static constexpr const char* kName = "Resources";
  template <class V, class R>
  static void Fields(V& v, R& r) {
    v("min_ram_mb", r.min_ram_mb, kAlways);
    v("rec_ram_mb", r.rec_ram_mb, kAlways);
    v("disk_gb", r.disk_gb, kAlways);
  }
};

template <>
struct Shape<Players> {
  static constexpr const char* kName = "Players";
  template <class V, class R>
  static void Fields(V& v, R& r) {
    v("max", r.max, kAlways);
    v("recommended", r.recommended, kAlways);
  }
};

template <>
struct Shape<Restarts> {
  static constexpr const char* kName = "Restarts";
  template <class V, class R>
  static void Fields(V& v, R& r) {
    // Omitted when empty here but written in Players. Presence belongs to the row, not to the key
    // name.
    v("recommended", r.recommended, kOmit);
    v("default_every_h", r.default_every_h, kOmit);
    v("reason", r.reason, kOmit);
  }
};

template <>
struct Shape<Updates> {
  static constexpr const char* kName = "Updates";
  template <class V, class R>
  static void Fields(V& v, R& r) {
    v("policy", r.policy, kOmit);
  }
};

// The table sets no condition between type and the other keys: the decoder accepts each of them
// with any type.
template <>
struct Shape<BackupQuiesce> {
  static constexpr const char* kName = "BackupQuiesce";
  template <class V, class R>
  static void Fields(V& v, R& r) {
    v("type", r.type, kAlways);
    v("pause", r.pause, kOmit);
    v("flush", r.flush, kOmit);
    v("flushed_signal", r.flushed_signal, kOmit);
    v("max_flush_wait_s", r.max_flush_wait_s, kOmit);
    v("resume", r.resume, kOmit);
  }
};

template <>
struct Shape<Backup> {
  static constexpr const char* kName = "Backup";
  template <class V, class R>
  static void Fields(V& v, R& r) {
    v("paths", r.paths, kAlways);
    v("exclude", r.exclude, kOmit);
    v("stop_before", r.stop_before, kOmit);
    v("quiesce", r.quiesce, kOmit);
  }
};

template <>
struct Shape<JoinInstructions> {
  static constexpr const char* kName = "JoinInstructions";
  template <class V, class R>
  static void Fields(V& v, R& r) {
    v("address_display", r.address_display, kAlways);
    v("steps", r.steps, kAlways);
    v("alt", r.alt, kOmit);
  }
};

template <>
struct Shape<Crossplay> {
  static constexpr const char* kName = "Crossplay";
  template <class V, class R>
  static void Fields(V& v, R& r) {
    // Written whatever its value, so a false stays visible in the output instead of looking like a
    // missing key.
    v("supported", r.supported, kAlways);
    v("platforms", r.platforms, kOmit);
    v("notes", r.notes, kOmit);
  }
};

template <>
struct Shape<Assets> {
  static constexpr const char* kName = "Assets";
  template <class V, class R>
  static void Fields(V& v, R& r) {
    v("cover", r.cover, kAlways);
  }
};

template <>
struct Shape<License> {
  static constexpr const char* kName = "License";
  template <class V, class R>
  static void Fields(V& v, R& r) {
    v("commercial_hosting", r.commercial_hosting, kAlways);
    v("managed_tier", r.managed_tier, kAlways);
    v("self_host", r.self_host, kAlways);
    v("user_consent", r.user_consent, kAlways);
    v("redistribution", r.redistribution, kAlways);
    v("unofficial_label", r.unofficial_label, kAlways);
    v("notes_url", r.notes_url, kOmit);
    // Left out when empty, unlike the key of the same name in AcceptEULAStep.
    v("consent_url", r.consent_url, kOmit);
  }
};

// Root of the walk: Parse passes a fresh Recipe to the decoder. Members are filled in place as
// their keys are met, so a failure midway leaves the object partly filled; Parse then returns the
// error and drops it.
template <>
struct Shape<Recipe> {
  static constexpr const char* kName = "Recipe";
  // The 29 rows are run once per top-level key, so a document with three such keys makes 3 x 29 =
  // 87 visitor calls.
  template <class V, class R>
  static void Fields(V& v, R& r) {
    // The decoder gives this key no special role: it need not come first in a document, and its
    // value does not change which keys are accepted.
    v("recipe_format", r.recipe_format, kAlways);
    v("id", r.id, kAlways);
    v("name", r.name, kAlways);
    v("summary", r.summary, kAlways);
    v("tags", r.tags, kAlways);
    v("min_agent_version", r.min_agent_version, kAlways);
    v("platforms", r.platforms, kOmit);
    v("install", r.install, kAlways);
    v("runtime", r.runtime, kOmit);
    v("run", r.run, kAlways);
    v("install_hints", r.install_hints, kOmit);
    v("ports", r.ports, kOmit);
    v("relay", r.relay, kOmit);
    v("network", r.network, kOmit);
    v("query", r.query, kAlways);
    v("command_channel", r.command_channel, kOmit);
    v("logs", r.logs, kOmit);
    v("config_templates", r.config_templates, kOmit);
    v("whitelist", r.whitelist, kOmit);
    v("resources", r.resources, kAlways);
    v("players", r.players, kAlways);
    v("restarts", r.restarts, kOmit);
    v("updates", r.updates, kOmit);
    v("backup", r.backup, kOmit);
    v("join_instructions", r.join_instructions, kAlways);
    v("crossplay", r.crossplay, kOmit);
    v("assets", r.assets, kAlways);
    v("client_copy_required", r.client_copy_required, kAlways);
    v("license", r.license, kAlways);
  }
};

}  // namespace hv::recipespec::internal
