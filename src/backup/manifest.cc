// The manifest, progress and listing records and their JSON.
#include <cmath>
#include <nlohmann/json.hpp>

#include "backup/backup.h"
#include "core/format.h"

namespace hv::backup {

using nlohmann::ordered_json;

namespace {

// Stands for an unset time in the JSON. TimeText writes it and ParseTime recognises it by exact
// comparison, so both must keep using the same text.
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

std::string TimeText(SystemTime t) {
  if (t == ZeroTime()) return std::string(kZeroTimeText);
  return FormatRfc3339Nano(t);
}

Result<SystemTime> ParseTime(const std::string& s) {
  if (s == kZeroTimeText) return ZeroTime();
  SystemTime t{};
  if (!ParseRfc3339(s, &t)) return Error("parsing time " + Quote(s) + ": bad format");
  return t;
}

// Whole values become JSON integers, so 20.0 prints as 20 while 12.5 stays 12.5. The 1e15 bound
// keeps the cast well inside the int64_t range; NaN and infinity fail the test and stay doubles.
ordered_json Number(double v) {
  if (std::floor(v) == v && std::fabs(v) < 1e15) return static_cast<int64_t>(v);
  return v;
}

}  // namespace

const Error kErrServerRunning(
    "the server is running. Stop it first, then restore: restoring a live world would corrupt it");

const Error kErrUnchanged("backup: nothing changed since the last backup");
const Error kErrLowDisk("backup: not enough free disk space");

// The earliest value the clock type can hold serves as the "not set" mark, so it must be compared
// for equality and not formatted as a date.
SystemTime ZeroTime() { return SystemTime::min(); }

std::string ProgressJson(const Progress& p) {
  ordered_json j;
  j["phase"] = p.phase;
  j["pct"] = Number(p.pct);
  if (!p.detail.empty()) j["detail"] = p.detail;
  return j.dump();
}

// ordered_json keeps insertion order, so the order of these assignments is the order of keys in
// the text. Optional fields are left out when empty or zero, and ParseManifest accepts their
// absence.
std::string ManifestJson(const Manifest& m) {
  ordered_json j;
  j["server"] = m.server;
  j["recipe"] = m.recipe;
  if (!m.recipe_version.empty()) j["recipe_version"] = m.recipe_version;
  if (!m.agent_version.empty()) j["agent_version"] = m.agent_version;
  j["consistency"] = m.consistency;
  j["world_dir"] = m.world_dir;
  j["started_at"] = TimeText(m.started_at);
  j["finished_at"] = TimeText(m.finished_at);
  ordered_json files = ordered_json::array();
  for (const FileEntry& f : m.files) {
    ordered_json e;
    e["path"] = f.path;
    e["bytes"] = f.bytes;
    e["sha256"] = f.sha256;
    files.push_back(std::move(e));
  }
  j["files"] = std::move(files);
  j["total_bytes"] = m.total_bytes;
  // A manifest stored inside the archive cannot hold that archive's own hash. Restore reads it
  // from the sidecar and skips the hash check when it is absent.
  if (m.archive_bytes != 0) j["archive_bytes"] = m.archive_bytes;
  if (!m.archive_sha256.empty()) j["archive_sha256"] = m.archive_sha256;
  // Bytes that are not valid UTF-8 become replacement characters; the default handler would throw
  // here.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<Manifest> ParseManifest(std::string_view text) {
  // With exceptions turned off, bad syntax yields a discarded value, which the next line turns
  // into an Error.
  ordered_json j = ordered_json::parse(text, nullptr, false);
  if (j.is_discarded()) return Error("invalid JSON");
  if (!j.is_object()) return Error("manifest is not a JSON object");
  Manifest m;
  // A missing or null field leaves `out` at its default; a value of another type is an error
  // naming the key.
  auto str = [&](const char* key, std::string& out) -> Error {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return Error(std::string("field ") + key + ": not a string");
    out = it->get<std::string>();
    return {};
  };
  // Takes the object as a parameter because it reads both the top level and each file entry. A
  // value written as 5.0 is refused, since it parses as a float.
  auto num = [](const ordered_json& obj, const char* key, int64_t& out) -> Error {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    if (!it->is_number_integer()) return Error(std::string("field ") + key + ": not an integer");
    out = it->get<int64_t>();
    return {};
  };
  auto time = [&](const char* key, SystemTime& out) -> Error {
    std::string s;
    HV_TRY(str(key, s));
    if (s.empty()) return {};
    HV_ASSIGN_OR_RETURN(out, ParseTime(s));
    return {};
  };
  HV_TRY(str("server", m.server));
  HV_TRY(str("recipe", m.recipe));
  HV_TRY(str("recipe_version", m.recipe_version));
  HV_TRY(str("agent_version", m.agent_version));
  HV_TRY(str("consistency", m.consistency));
  HV_TRY(str("world_dir", m.world_dir));
  HV_TRY(time("started_at", m.started_at));
  HV_TRY(time("finished_at", m.finished_at));
  HV_TRY(num(j, "total_bytes", m.total_bytes));
  HV_TRY(num(j, "archive_bytes", m.archive_bytes));
  HV_TRY(str("archive_sha256", m.archive_sha256));
  if (auto it = j.find("files"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Error("field files: not a list");
    for (const ordered_json& e : *it) {
      if (!e.is_object()) return Error("field files: entry is not an object");
      FileEntry f;
      auto p = e.find("path");
      auto h = e.find("sha256");
      // Path and hash are required, while a missing "bytes" keeps its default. Only types are
      // checked here; restore puts each path through CheckName.
      if (p == e.end() || !p->is_string() || h == e.end() || !h->is_string()) {
        return Error("field files: entry without path or sha256");
      }
      f.path = p->get<std::string>();
      f.sha256 = h->get<std::string>();
      HV_TRY(num(e, "bytes", f.bytes));
      m.files.push_back(std::move(f));
    }
  }
  return m;
}

// Keys are camelCase here, unlike the manifest's, and empty values are written too.
std::string InfoJson(const Info& info) {
  ordered_json j;
  j["file"] = info.file;
  j["createdAt"] = TimeText(info.created_at);
  j["bytes"] = info.bytes;
  j["totalBytes"] = info.total_bytes;
  j["fileCount"] = info.file_count;
  j["consistency"] = info.consistency;
  j["sha256"] = info.sha256;
  return j.dump();
}

}  // namespace hv::backup
