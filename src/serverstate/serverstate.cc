/*
 * Stores one JSON file per server record in a directory and turns records into text and back. Save
 * stamps the record, encodes it and replaces the file atomically under a name derived from the
 * server id. Load and Delete derive the same name but then compare the id inside the file, because
 * different ids can share a name; List goes by the contents alone. Encoding writes the members by
 * hand while decoding walks the kMembers table, so a new member has to be added to both. Nothing
 * is cached or locked here: each call works on the files as they are.
 */
#include "serverstate/serverstate.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <system_error>
#include <utility>

#include "core/digest.h"
#include "core/file.h"
#include "core/format.h"
#include "core/json_errors.h"

namespace hv::serverstate {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// Load attaches this as the cause when the file is certainly absent, so that callers can tell
// "never saved" from "could not be read".
const Error kErrNoRecord("serverstate: no such record");

namespace {

// ---------------------------------------------------------------------------
// File names.

bool IsNameByte(char c) {
  // Spelled out as ASCII ranges, so the result does not depend on the locale and bytes of
  // multi-byte characters count as foreign.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Windows refuses these as the first part of a file name ("con.json" names
// the console), whatever the case and whatever follows the first dot.
bool IsReservedName(std::string_view name) {
  // Without a dot, find gives npos and the whole name is the stem. "COM1.backup" gives "com1" and
  // is reserved.
  std::string stem(name.substr(0, name.find('.')));
  std::transform(stem.begin(), stem.end(), stem.begin(), Lower);
  static constexpr std::array<std::string_view, 4> kDevices = {"con", "prn", "aux", "nul"};
  if (std::find(kDevices.begin(), kDevices.end(), stem) != kDevices.end()) return true;
  // Matches com1 to com9 and lpt1 to lpt9; "com0" and "com10" are ordinary names.
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' &&
         stem[3] <= '9';
}

// Turns each run of other bytes into one dash: "a/ b" becomes "a-b". A dash already in the id does
// not join a run, so "a-/b" becomes "a--b". The mapping loses information: "a/b" and "a:b" both
// give "a-b", which is why Load and Delete check the id in the file.
std::string ReplaceForeignRuns(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  bool in_run = false;
  for (char c : id) {
    if (IsNameByte(c)) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  return out;
}

// Returns a view into its argument, so the caller has to keep that string alive. A name made only
// of dots, such as "..", comes out empty.
std::string_view TrimDots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// ---------------------------------------------------------------------------
// Times.

std::string FormatTime(Time t) { return FormatRfc3339Nano(t); }

// Go's zero time and every instant outside what a Time can hold (years
// 1678 to 2261) are out of range; the zero time reads back as Time{}.
Result<Time> ParseTime(std::string_view text) {
  // Only the start is compared, so any fraction or offset is accepted. EncodeJson leaves out a
  // Time{}, so such a member disappears at the next save.
  if (text.starts_with("0001-01-01T00:00:00")) return Time{};
  // The year is checked before the full parse, since a time outside the range could not be
  // represented in the result. For "2026-..." the loop builds 2, 20, 202, 2026. Text shorter than
  // four digits yields a small year and is refused as out of range.
  int year = 0;
  for (size_t i = 0; i < 4 && i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return Error("parsing time " + Quote(text) + ": not RFC 3339");
    year = year * 10 + (text[i] - '0');
  }
  if (year < 1678 || year > 2261) return Error("parsing time " + Quote(text) + ": year out of range");
  Time t;
  if (!ParseRfc3339(text, &t)) return Error("parsing time " + Quote(text) + ": not RFC 3339");
  return t;
}

// ---------------------------------------------------------------------------
// Encoding.

// Whole numbers are written without a fraction (8, not 8.0), as every JSON
// writer of the format does.
ordered_json Number(double v) {
  // The bound lies just under 2^53, where a double still holds every whole number exactly, so the
  // cast loses nothing. Infinities and NaN fail the first test, which also keeps them away from
  // the cast, and the JSON writer turns them into null.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.0e15) return static_cast<int64_t>(v);
  return v;
}

// The kind is written even when empty; a missing command or a zero timeout is left out.
ordered_json EncodeStop(const StopStep& step) {
  ordered_json j = ordered_json::object();
  j["kind"] = step.kind;
  if (!step.command.empty()) j["command"] = step.command;
  if (step.timeout_s != 0) j["timeout_s"] = step.timeout_s;
  return j;
}

// ordered_json keeps the order of insertion, so the assignments below fix the order of members in
// the file. server_id, game_id, server_dir and exe are written even when empty; the others are
// left out when empty, zero or false. The keys must match those in kMembers.
ordered_json EncodeJson(const Record& r) {
  ordered_json j = ordered_json::object();
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  auto list = [&](const char* key, const std::vector<std::string>& v) {
    if (!v.empty()) j[key] = v;
  };
  auto time = [&](const char* key, Time t) {
    if (t != Time{}) j[key] = FormatTime(t);
  };
  j["server_id"] = r.server_id;
  text("world_name", r.world_name);
  j["game_id"] = r.game_id;
  text("game_label", r.game_label);
  text("version", r.version);
  if (r.max_players != 0) j["max_players"] = r.max_players;
  j["server_dir"] = r.server_dir;
  j["exe"] = r.exe;
  list("args", r.args);
  list("env", r.env);
  if (!r.stop.empty()) {
    ordered_json steps = ordered_json::array();
    for (const auto& s : r.stop) steps.push_back(EncodeStop(s));
    j["stop"] = std::move(steps);
  }
  text("ready_pattern", r.ready_pattern);
  if (r.ram_cap_gb != 0) j["ram_cap_gb"] = Number(r.ram_cap_gb);
  if (r.auto_restart) j["auto_restart"] = true;
  if (r.pid != 0) j["pid"] = r.pid;
  time("process_created_at", r.process_created_at);
  text("process_exe", r.process_exe);
  time("started_at", r.started_at);
  text("last_state", r.last_state);
  time("updated_at", r.updated_at);
  return j;
}

// ---------------------------------------------------------------------------
// Decoding: a table of members, each reading its own key.

Error WrongType(const json& v, std::string_view field, std::string_view type) {
  // A nested member is named by its path, such as "stop.timeout_s".
  return CannotUnmarshalField(JsonKind(v), field, type);
}

Error ReadText(const json& v, std::string_view field, std::string* out) {
  // Null counts as absent, here and in the other readers: the field keeps the value it had.
  if (v.is_null()) return {};
  if (!v.is_string()) return WrongType(v, field, "string");
  *out = v.get<std::string>();
  return {};
}

Error ReadInt(const json& v, std::string_view field, int64_t* out) {
  if (v.is_null()) return {};
  if (v.is_number_integer()) {
    // The parser holds non-negative whole numbers as unsigned, so a value above INT64_MAX would
    // turn negative in the conversion. A number with a fraction or exponent, even 8.0, is not an
    // integer to the parser and is refused below.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return WrongType(v, field, "int64");
    }
    *out = v.get<int64_t>();
    return {};
  }
  return WrongType(v, field, "int64");
}

Error ReadTexts(const json& v, std::string_view field, std::vector<std::string>* out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return WrongType(v, field, "[]string");
  out->clear();
  for (const auto& item : v) {
    // A null inside the list is an error, unlike a null in place of the whole list.
    if (!item.is_string()) return WrongType(item, field, "string");
    out->push_back(item.get<std::string>());
  }
  return {};
}

Error ReadTime(const json& v, std::string_view field, Time* out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return WrongType(v, field, "time.Time");
  HV_ASSIGN_OR_RETURN(*out, ParseTime(v.get<std::string>()));
  return {};
}

Error ReadStop(const json& v, std::vector<StopStep>* out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return WrongType(v, "stop", "[]StopStep");
  out->clear();
  for (const auto& item : v) {
    // A fresh step for each item, so that a member missing from one step does not take the value
    // of the step before. Unknown keys in a step are ignored.
    StopStep step;
    if (!item.is_object()) return WrongType(item, "stop", "StopStep");
    for (const auto& [key, value] : item.items()) {
      if (key == "kind") {
        HV_TRY(ReadText(value, "stop.kind", &step.kind));
      } else if (key == "command") {
        HV_TRY(ReadText(value, "stop.command", &step.command));
      } else if (key == "timeout_s") {
        HV_TRY(ReadInt(value, "stop.timeout_s", &step.timeout_s));
      }
    }
    out->push_back(std::move(step));
  }
  return {};
}

// A plain function pointer, so the lambdas in the table cannot capture anything.
struct Member {
  const char* key;
  Error (*read)(const json& v, Record* r);
};

// The argument serves as both the JSON key and the name of the Record field, so renaming a field
// read this way changes the file format.
#define HV_TEXT(k)                                                      \
  {                                                                     \
#k, [](const json& v, Record* r) { return ReadText(v, #k, &r->k); } \
  }
#define HV_INT(k)                                                      \
  {                                                                    \
#k, [](const json& v, Record* r) { return ReadInt(v, #k, &r->k); } \
  }
#define HV_TEXTS(k)                                                      \
  {                                                                      \
#k, [](const json& v, Record* r) { return ReadTexts(v, #k, &r->k); } \
  }
#define HV_TIME(k)                                                      \
  {                                                                     \
#k, [](const json& v, Record* r) { return ReadTime(v, #k, &r->k); } \
  }

// The size must equal the number of entries: too many do not compile, but too few leave entries
// with null pointers that DecodeRecord would use. When several members are wrong, the order here
// decides which one is reported.
const std::array<Member, 20> kMembers = {{
    HV_TEXT(server_id),
    HV_TEXT(world_name),
    HV_TEXT(game_id),
    HV_TEXT(game_label),
    HV_TEXT(version),
    HV_INT(max_players),
    HV_TEXT(server_dir),
    HV_TEXT(exe),
    HV_TEXTS(args),
    HV_TEXTS(env),
    {"stop", [](const json& v, Record* r) { return ReadStop(v, &r->stop); }},
    HV_TEXT(ready_pattern),
    {"ram_cap_gb",
     [](const json& v, Record* r) {
       // The lambda's return type is deduced, so each return has to name an Error; a bare {} would
       // not compile.
       if (v.is_null()) return Error();
       // Accepts whole numbers too, since Number writes 8.0 as 8.
       if (!v.is_number()) return WrongType(v, "ram_cap_gb", "float64");
       r->ram_cap_gb = v.get<double>();
       return Error();
     }},
    {"auto_restart",
     [](const json& v, Record* r) {
       if (v.is_null()) return Error();
       if (!v.is_boolean()) return WrongType(v, "auto_restart", "bool");
       r->auto_restart = v.get<bool>();
       return Error();
     }},
    HV_INT(pid),
    HV_TIME(process_created_at),
    HV_TEXT(process_exe),
    HV_TIME(started_at),
    HV_TEXT(last_state),
    HV_TIME(updated_at),
}};

#undef HV_TEXT
#undef HV_INT
#undef HV_TEXTS
#undef HV_TIME

// The id as it appears in messages: the first one found.
Error ParseError(std::string_view server_id, const Error& cause) {
  return Wrap(cause, "serverstate: parse " + std::string(server_id) + ": ");
}

// Whether `file` is certainly absent (not merely unreadable).
bool IsMissing(const fs::path& file) {
  // A missing file makes exists return false with the error code clear, while a failed check, for
  // instance for lack of permission, sets it. Only the first counts as missing.
  std::error_code ec;
  return !fs::exists(file, ec) && !ec;
}

Result<Record> ReadRecordFile(const fs::path& file) {
  HV_ASSIGN_OR_RETURN(std::string text, ReadFile(file));
  return DecodeRecord(text);
}

}  // namespace

// ---------------------------------------------------------------------------

std::string FileName(std::string_view server_id) {
  // The steps build on each other: trimming can uncover a reserved name (".con" becomes "con",
  // then "_con"), and the length is checked last so that it includes the added underscore. The
  // limit does not count the ".json" suffix.
  std::string replaced = ReplaceForeignRuns(server_id);
  std::string name(TrimDots(replaced));
  if (name.empty()) name = "server";
  if (IsReservedName(name)) name = "_" + name;
  if (name.size() > kMaxNameLength) {
    // Cut and make unique again with a hash of the id as given.
    std::string hash = DigestHex(DigestAlgo::kSha256, server_id).substr(0, 16);
    // Leaves room for the dash and the 16 hash digits. With a limit of 100, 83 characters of the
    // name would be kept, and 83 + 1 + 16 is 100 again. Long ids that differ only near the end
    // still get different names through the hash.
    std::string_view cut = std::string_view(name).substr(0, kMaxNameLength - hash.size() - 1);
    while (!cut.empty() && cut.back() == '.') cut.remove_suffix(1);
    name = std::string(cut) + "-" + hash;
  }
  return name + ".json";
}

std::string EncodeRecord(const Record& record) {
  // Indented by two spaces, with non-ASCII text written as it is. Invalid UTF-8 is replaced by
  // U+FFFD instead of making dump throw.
  return EncodeJson(record).dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

Result<Record> DecodeRecord(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return Error(e.what());
  }
  if (!doc.is_object()) {
    // A bare null decodes to an empty record; Load then refuses it and List skips it, because it
    // has no server_id.
    if (doc.is_null()) return Record{};
    return CannotUnmarshal(JsonKind(doc), "a server record");
  }
  Record r;
  // Walks the table and not the document, so unknown keys are ignored and absent ones leave the
  // field at its default. Since Save writes only the fields of Record, unknown keys are gone after
  // the next save.
  for (const auto& m : kMembers) {
    auto it = doc.find(m.key);
    if (it != doc.end()) HV_TRY(m.read(*it, &r));
  }
  return r;
}

Store::Store(fs::path dir, Clock now) : dir_(std::move(dir)), now_(std::move(now)) {
  // An empty clock means the system clock; passing one lets a caller control updated_at.
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

fs::path Store::Path(std::string_view server_id) const { return dir_ / FileName(server_id); }

Error Store::Save(Record& record) const {
  if (record.server_id.empty()) return Error("serverstate: record needs a server_id");
  // Sets the time in the caller's own record, and it stays set even if a later step fails.
  record.updated_at = now_();
  std::string text;
  try {
    text = EncodeRecord(record);
  } catch (const std::exception& e) {
    return Error("serverstate: marshal " + record.server_id + ": " + e.what());
  }
  // Done at every save, so the store needs no set-up step and copes with a directory removed in
  // between.
  if (Error e = MakeDirs(dir_)) return Wrap(e, "serverstate: create " + dir_.string() + ": ");
  const fs::path file = Path(record.server_id);
  if (Error e = AtomicWrite(file, text, kFileMode)) {
    const auto* failure = e.As<AtomicWriteFailure>();
    // A failure before the commit concerns the temporary file, so the message names that one. Any
    // other failure is reported against the record's own file.
    if (failure != nullptr && !failure->committing) {
      return Wrap(e, "serverstate: write " + failure->temp.string() + ": ");
    }
    return Wrap(e, "serverstate: commit " + file.string() + ": ");
  }
  return {};
}

Result<Record> Store::Load(std::string_view server_id) const {
  const fs::path file = Path(server_id);
  const std::string id(server_id);
  auto text = ReadFile(file);
  if (!text.ok()) {
    // Asked only after the read has failed. A file that exists but cannot be read keeps its own
    // error and does not become kErrNoRecord.
    if (IsMissing(file)) {
      return Error::WithCause("serverstate: load " + id + ": " + text.error().message(), kErrNoRecord);
    }
    return Wrap(text.error(), "serverstate: load " + id + ": ");
  }
  auto record = DecodeRecord(*text);
  if (!record.ok()) return ParseError(server_id, record.error());
  if (record->server_id.empty()) return Error("serverstate: record " + id + " has no server_id");
  // Guards against two ids with one file name: after a save for "a:b", loading "a/b" finds that
  // record in a-b.json and must not return it as its own.
  if (record->server_id != server_id) {
    return Error("serverstate: load " + id + ": " + file.filename().string() + " holds the record of " +
                 Quote(record->server_id));
  }
  return record;
}

Result<std::vector<Record>> Store::List() const {
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  // The directory first appears with the first save, so its absence means an empty list and not a
  // failure.
  if (ec == std::errc::no_such_file_or_directory) return std::vector<Record>{};
  if (ec) return Error("serverstate: list " + dir_.string() + ": " + ec.message());
  std::vector<std::pair<std::string, Record>> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Error("serverstate: list " + dir_.string() + ": " + ec.message());
    // Kept apart from ec, so that failing to learn one entry's type does not end the listing; such
    // an entry goes on to the checks below.
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    std::string name = it->path().filename().string();
    if (!name.ends_with(".json")) continue;
    auto record = ReadRecordFile(it->path());
    // One damaged or unreadable file is passed over silently and does not hide the other records.
    if (!record.ok() || record->server_id.empty()) continue;
    found.emplace_back(std::move(name), std::move(*record));
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    // Newest first. File names are unique within the directory, so equal times still give the same
    // order whatever order the directory is read in.
    if (a.second.updated_at != b.second.updated_at) return a.second.updated_at > b.second.updated_at;
    return a.first < b.first;
  });
  std::vector<Record> out;
  out.reserve(found.size());
  for (auto& [name, record] : found) out.push_back(std::move(record));
  return out;
}

Error Store::Delete(std::string_view server_id) const {
  const fs::path file = Path(server_id);
  const std::string prefix = "serverstate: delete " + std::string(server_id) + ": ";
  // The file is read first because its name alone does not prove whose record it holds.
  auto text = ReadFile(file);
  // Deleting a record that does not exist succeeds, so a repeated delete does no harm.
  if (!text.ok()) return IsMissing(file) ? Error() : Wrap(text.error(), prefix);
  auto record = DecodeRecord(*text);
  // A file that does not parse could belong to another server, so it is kept and the caller gets
  // an error.
  if (!record.ok())
    return Wrap(record.error(), prefix + "kept " + file.filename().string() + ", it does not parse: ");
  // Another server's record under the same file name: nothing of ours left.
  if (record->server_id != server_id) return {};
  std::error_code ec;
  fs::remove(file, ec);
  // If the file vanished between the read and this removal, the goal is reached and the call
  // succeeds.
  if (ec && ec != std::errc::no_such_file_or_directory) return Error(prefix + ec.message());
  return {};
}

}  // namespace hv::serverstate
