// Persisted server records: one small JSON file per server in one directory,
// replaced atomically on every save, so that an agent that restarts can find
// its server again and re-adopt a process that outlived it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/result.h"

namespace hv::serverstate {

// A record's timestamps. Time{} is the zero time: such a member is left out
// of the file, and a missing member reads back as Time{}.
using Time = std::chrono::system_clock::time_point;

// One step of a stop ladder as persisted (the live form is the supervisor's).
struct StopStep {
  std::string kind;       // "kind"
  std::string command;    // "command", omitted when empty
  int64_t timeout_s = 0;  // "timeout_s", omitted when 0; whole seconds

  friend bool operator==(const StopStep&, const StopStep&) = default;
};

// The persisted description of one installed server. Members are written in
// this order; see EncodeRecord for the omission rules.
struct Record {
  std::string server_id;   // always written; required
  std::string world_name;  // omitted when empty
  std::string game_id;     // always written
  std::string game_label;  // omitted when empty
  std::string version;     // omitted when empty
  int64_t max_players = 0;
  std::string server_dir;  // always written
  std::string exe;         // always written
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<StopStep> stop;
  std::string ready_pattern;
  double ram_cap_gb = 0;
  bool auto_restart = false;
  int64_t pid = 0;
  Time process_created_at{};
  std::string process_exe;
  Time started_at{};
  std::string last_state;
  Time updated_at{};  // set by every save

  friend bool operator==(const Record&, const Record&) = default;
};

// The file text of a record: two-space indentation, members in the order of
// Record, empty optional members left out, times as RFC 3339 with
// nanoseconds in UTC, no line feed at the end. Invalid UTF-8 in a text
// becomes U+FFFD.
std::string EncodeRecord(const Record& record);

// Decodes a record's file text; unknown keys are ignored, a member of the
// wrong type is an error. Does not check server_id.
Result<Record> DecodeRecord(std::string_view text);

// The file name (without directory) a server id is stored under: runs of
// characters outside [A-Za-z0-9._-] become "-", dots are trimmed from both
// ends, an empty result is "server"; a name the file system reserves (a
// Windows device name such as "con" or "com1") gets a "_" in front, and a
// name longer than kMaxNameLength is cut and given a hash of the id.
std::string FileName(std::string_view server_id);

inline constexpr std::size_t kMaxNameLength = 100;

class Store {
 public:
  using Clock = std::function<Time()>;

  // Nothing is created on disk until the first save. `now` gives the time
  // Save stamps (the system clock unless a test gives its own).
  explicit Store(std::filesystem::path dir, Clock now = {});

  const std::filesystem::path& Dir() const { return dir_; }

  // Writes the record, first setting record.updated_at to now (UTC).
  Error Save(Record& record) const;
  // The record of `server_id`. A missing file is an error that holds
  // kErrNoRecord; a file that holds another server's record (two ids that
  // share a file name) is an error too.
  Result<Record> Load(std::string_view server_id) const;
  // Every readable record, newest updated_at first, ties by file name. A
  // missing directory is an empty list.
  Result<std::vector<Record>> List() const;
  // Removes the record of `server_id`, and only that: the file is read
  // first and removed only when it holds this server's record, so a record
  // saved since under another id that shares the file name ("a b" and "a/b")
  // stays. A missing file, or one that holds another server's record, counts
  // as removed; a file that cannot be read or does not parse is kept and is
  // an error. The store has no lock: the caller keeps saves of the same file
  // from running meanwhile.
  Error Delete(std::string_view server_id) const;
  // The file of a server id.
  std::filesystem::path Path(std::string_view server_id) const;

 private:
  std::filesystem::path dir_;
  Clock now_;
};

// Held by Load's error when no record file exists for the id.
extern const Error kErrNoRecord;

}  // namespace hv::serverstate
