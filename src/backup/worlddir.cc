// File selection: the world directory, glob patterns, exclusions and the
// stability snapshot.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <system_error>

#include "backup/backup.h"
#include "backup/internal/steps.h"
#include "core/format.h"
#include "core/paths.h"
#include "core/strings.h"
#include "platform/native_file.h"

namespace hv::backup {

namespace fs = std::filesystem;

namespace {

// Turns configured path patterns into the sorted list of files to back up, and records each file's
// size and modification time. ResolveWorldDir reads the world's directory name from the server
// properties; CollectFiles puts that name into the patterns, expands them with Glob, and feeds the
// matches to a Selection, which walks directories, drops excluded paths and removes duplicates.
// GlobMatch and Glob check a pattern's syntax before MatchFrom compares anything, so a malformed
// pattern is an error whatever names it meets.
constexpr size_t kMaxPropertiesLine = 64 * 1024;

}  // namespace

// The first level-name line decides and later ones are not read. A missing file, a missing key or
// an unusable value gives "world"; other open failures, read failures and overlong lines are
// errors.
Result<std::string> ResolveWorldDir(const fs::path& server_dir) {
  const fs::path props = server_dir / "server.properties";
  std::ifstream in(props, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return std::string("world");
    return Error("open " + props.string() + ": " + std::strerror(errno));
  }
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxPropertiesLine)
      return Error("read " + props.string() + ": line longer than 64 KiB");
    std::string t(StripAsciiWhitespace(line));
    if (t.empty() || t[0] == '#' || t[0] == '!') continue;
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    if (StripAsciiWhitespace(std::string_view(t).substr(0, eq)) != "level-name") continue;
    std::string v(StripAsciiWhitespace(std::string_view(t).substr(eq + 1)));
    // The value must be a single directory name: separators, a colon, "." and ".." would lead away
    // from a direct child of the server directory, so "../other" falls back to "world".
    if (v.empty() || v == "." || v == ".." || v.find_first_of("/\\:") != std::string::npos)
      return std::string("world");
    return v;
  }
  // The loop ends on end of file and on a read error alike; only the stream's bad bit tells them
  // apart.
  if (in.bad()) return Error("read " + props.string() + ": " + std::strerror(errno));
  return std::string("world");
}

namespace internal {

namespace {

// One character class "[...]" at the start of `p` against rune `c`; sets
// `len` to the class's length.
Result<bool> MatchClass(std::string_view p, char c, size_t& len) {
  size_t i = 1;
  bool negate = false;
  if (i < p.size() && p[i] == '^') {
    negate = true;
    ++i;
  }
  bool matched = false;
  bool first = true;
  for (;;) {
    if (i >= p.size()) return Error("syntax error in pattern");
    // A "]" in first place is a literal member, also after "^": "[]a]" matches "]" or "a".
    if (p[i] == ']' && !first) {
      ++i;
      break;
    }
    first = false;
    char lo = p[i];
    if (lo == '\\') {
      if (++i >= p.size()) return Error("syntax error in pattern");
      lo = p[i];
    }
    ++i;
    char hi = lo;
    // A "-" right before the closing bracket is no range: "[a-c]" covers a to c, while "[a-]"
    // holds just "a" and "-".
    if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
      hi = p[i + 1];
      if (hi == '\\') {
        if (i + 2 >= p.size()) return Error("syntax error in pattern");
        hi = p[i + 2];
        ++i;
      }
      i += 2;
    }
    if (lo <= c && c <= hi) matched = true;
  }
  len = i;
  return matched != negate;
}

// Checks the whole pattern's syntax (Go reports a bad pattern even when an
// earlier part already failed to match).
Error CheckPattern(std::string_view p) {
  for (size_t i = 0; i < p.size();) {
    if (p[i] == '[') {
      size_t len = 0;
      // The 'a' is a dummy; the class's length and any syntax error are what count here.
      auto r = MatchClass(p.substr(i), 'a', len);
      if (!r.ok()) return r.error();
      i += len;
    } else if (p[i] == '\\') {
      if (i + 1 >= p.size()) return Error("syntax error in pattern");
      i += 2;
    } else {
      ++i;
    }
  }
  return {};
}

// Matches the whole of `s`, not a prefix. "*", "?" and classes do not cross a "/", which has to be
// matched literally.
Result<bool> MatchFrom(std::string_view p, std::string_view s) {
  while (!p.empty()) {
    char pc = p[0];
    if (pc == '*') {
      while (!p.empty() && p[0] == '*') p.remove_prefix(1);
      if (p.empty()) return s.find('/') == std::string_view::npos;
      // Lets the star swallow k characters and matches the rest of the pattern against what
      // remains. For "*.dat" and "a.dat", k=0 fails and k=1 leaves ".dat", which matches. It stops
      // once the star would have swallowed a "/".
      for (size_t k = 0; k <= s.size(); ++k) {
        if (k > 0 && s[k - 1] == '/') break;
        HV_ASSIGN_OR_RETURN(bool m, MatchFrom(p, s.substr(k)));
        if (m) return true;
      }
      return false;
    }
    if (s.empty()) return false;
    if (pc == '?') {
      if (s[0] == '/') return false;
      p.remove_prefix(1);
    } else if (pc == '[') {
      if (s[0] == '/') return false;
      size_t len = 0;
      HV_ASSIGN_OR_RETURN(bool m, MatchClass(p, s[0], len));
      if (!m) return false;
      p.remove_prefix(len);
    } else {
      if (pc == '\\') {
        p.remove_prefix(1);
        pc = p[0];
      }
      if (pc != s[0]) return false;
      p.remove_prefix(1);
    }
    s.remove_prefix(1);
  }
  return s.empty();
}

bool HasMeta(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

std::vector<std::string_view> SplitSlash(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // The "<=" keeps a trailing empty element: "a/" gives "a" and "", and an empty string gives one
  // empty element.
  while (i <= s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool LstatExists(const fs::path& p) {
  auto st = platform::StatusOf(p, false);
  return st.ok() && st.value().has_value();
}

std::string TrimmedPattern(std::string_view p) {
  std::string s = ToSlash(p);
  if (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Relative "/" path with "." elements and doubled separators removed.
std::string CleanRel(std::string_view rel) {
  std::string out;
  for (std::string_view el : SplitSlash(rel)) {
    if (el.empty() || el == ".") continue;
    if (!out.empty()) out += '/';
    out += el;
  }
  return out;
}

// Sort key that orders paths as if separated by backslashes. "/" sorts before "0" but a backslash
// after it, so "a0" comes ahead of "a/b".
std::string BackslashKey(std::string s) {
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

// Holds a reference to the exclusion list, which must outlive it. The set catches files reached
// through overlapping patterns.
class Selection {
 public:
  explicit Selection(const std::vector<std::string>& exclude) : exclude_(exclude) {}

  void Add(std::string_view rel) {
    std::string c = CleanRel(rel);
    if (c.empty() || Excluded(c, exclude_) || !seen_.insert(c).second) return;
    list_.push_back(std::move(c));
  }

  // Recurses without following symbolic links; entries that are neither directories nor regular
  // files are skipped. Any failure to open or read a directory ends the walk with an error.
  Error Walk(const fs::path& server_dir, const std::string& rel) {
    std::error_code ec;
    fs::directory_iterator it(server_dir / rel, ec);
    if (ec) return Error("open " + (server_dir / rel).string() + ": " + ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const std::string child = rel + "/" + it->path().filename().string();
      const fs::file_status st = it->symlink_status(ec);
      if (ec) return Error("lstat " + it->path().string() + ": " + ec.message());
      if (fs::is_directory(st)) {
        // Prunes the whole subtree, so nothing below an excluded directory is even listed.
        if (Excluded(CleanRel(child), exclude_)) continue;
        HV_TRY(Walk(server_dir, child));
      } else if (fs::is_regular_file(st)) {
        Add(child);
      }
    }
    // A failed increment turns the iterator into the end iterator, so a read error shows up only
    // here.
    if (ec) return Error("read " + (server_dir / rel).string() + ": " + ec.message());
    return {};
  }

  // Callable on an rvalue only, because it moves the list out and leaves the selection spent.
  std::vector<std::string> Sorted() && {
    std::sort(list_.begin(), list_.end(),
              [](const std::string& a, const std::string& b) { return BackslashKey(a) < BackslashKey(b); });
    return std::move(list_);
  }

 private:
  const std::vector<std::string>& exclude_;
  std::set<std::string> seen_;
  std::vector<std::string> list_;
};

}  // namespace

Result<bool> GlobMatch(std::string_view pattern, std::string_view name) {
  HV_TRY(CheckPattern(pattern));
  return MatchFrom(pattern, name);
}

// Expands one path element at a time: `current` holds the relative paths matched so far, and each
// element replaces it with those that also match one level deeper. No match gives an empty list,
// not an error.
Result<std::vector<std::string>> Glob(const fs::path& base, std::string_view pattern) {
  HV_TRY(CheckPattern(pattern));
  std::vector<std::string> current{""};
  for (std::string_view el : SplitSlash(pattern)) {
    std::vector<std::string> next;
    for (const std::string& dir : current) {
      if (el.empty()) {
        next.push_back(dir);
        continue;
      }
      auto join = [&](std::string_view name) {
        return dir.empty() ? std::string(name) : dir + "/" + std::string(name);
      };
      // A literal element needs only an existence check, not a directory listing. A backslash
      // counts as a metacharacter, so escaped names go through the matcher.
      if (!HasMeta(el)) {
        if (LstatExists(base / join(el))) next.push_back(join(el));
        continue;
      }
      std::error_code ec;
      fs::directory_iterator it(dir.empty() ? base : base / dir, ec);
      // A prefix that is a file or can't be opened simply yields no matches.
      if (ec) continue;
      std::vector<std::string> names;
      for (; it != fs::directory_iterator(); it.increment(ec))
        names.push_back(it->path().filename().string());
      std::sort(names.begin(), names.end());
      for (const std::string& n : names) {
        HV_ASSIGN_OR_RETURN(bool m, MatchFrom(el, n));
        if (m) next.push_back(join(n));
      }
    }
    current = std::move(next);
  }
  std::sort(current.begin(), current.end());
  return current;
}

// "world" stands for the real world directory, alone or as the first element. With the world
// "survival", "world/region" becomes "survival/region", since substr(5) keeps the slash; "world2"
// stays as it is.
std::string MapWorldPath(std::string_view pattern, std::string_view world) {
  std::string p = TrimmedPattern(pattern);
  if (p == "world") return std::string(world);
  if (p.rfind("world/", 0) == 0) return std::string(world) + p.substr(5);
  return p;
}

bool Excluded(std::string_view rel_in, const std::vector<std::string>& patterns) {
  const std::string rel = ToSlash(rel_in);
  const size_t slash = rel.rfind('/');
  const std::string_view last =
      slash == std::string::npos ? std::string_view(rel) : std::string_view(rel).substr(slash + 1);
  // Left out whatever the patterns say.
  if (last == "session.lock") return true;
  for (const std::string& raw : patterns) {
    const std::string p = TrimmedPattern(raw);
    // Tried against the last element first, so "*.log" excludes logs at any depth, then against
    // the full path. A malformed pattern is not reported here; it just doesn't match as a glob.
    auto m1 = GlobMatch(p, last);
    if (m1.ok() && *m1) return true;
    auto m2 = GlobMatch(p, rel);
    if (m2.ok() && *m2) return true;
    // A pattern naming a directory covers everything below it. "world/region" excludes
    // "world/region/a.mca" but not "world/region2/a.mca", because the next character must be "/".
    if (rel.size() > p.size() && rel.compare(0, p.size(), p) == 0 && rel[p.size()] == '/') return true;
  }
  return false;
}

Result<std::vector<std::string>> CollectFiles(const fs::path& server_dir, std::string_view world,
                                              const std::vector<std::string>& paths,
                                              const std::vector<std::string>& exclude) {
  const std::vector<std::string> patterns = paths.empty() ? std::vector<std::string>{"world"} : paths;
  Selection sel(exclude);
  for (const std::string& raw : patterns) {
    const std::string mapped = MapWorldPath(raw, world);
    auto matches = Glob(server_dir, mapped);
    if (!matches.ok()) return Wrap(matches.error(), "bad glob " + Quote(mapped) + ": ");
    for (const std::string& rel : *matches) {
      auto st = platform::StatusOf(server_dir / rel, false);
      // A match that has vanished or can't be examined since the glob is skipped rather than
      // failing the collection.
      if (!st.ok() || !st.value()) continue;
      if (st.value()->kind == platform::FileKind::kDirectory) {
        if (Excluded(CleanRel(rel), exclude)) continue;
        HV_TRY(sel.Walk(server_dir, CleanRel(rel)));
      } else if (st.value()->kind == platform::FileKind::kRegular) {
        sel.Add(rel);
      }
    }
  }
  return std::move(sel).Sorted();
}

// Missing files are left out without an error, so the result can be shorter than `files` and must
// be matched by path, not by index.
Result<Snapshot> SnapshotSet(const fs::path& server_dir, const std::vector<std::string>& files) {
  Snapshot out;
  for (const std::string& rel : files) {
    HV_ASSIGN_OR_RETURN(const std::optional<platform::FileStatus> st,
                        platform::StatusOf(server_dir / rel, true));
    if (!st) continue;
    out.emplace_back(rel, FileStamp{st->size, st->mtime_ns});
  }
  return out;
}

}  // namespace internal
}  // namespace hv::backup
