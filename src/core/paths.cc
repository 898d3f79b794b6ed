/*
 * Cleans relative names as text and joins them under a root directory, without consulting the file
 * system. Backslashes are first turned into slashes, then absolute forms are refused,
 * CleanSlashPath resolves the dots, and EscapesRoot looks for a remaining climb. SecureJoin,
 * SecureSubdir and MemberPath follow this path but differ in what they refuse. JoinCleaned does
 * the final join in all three.
 */
#include "core/paths.h"

#include <vector>

#include "core/format.h"

namespace hv {

namespace fs = std::filesystem;

std::string ToSlash(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

bool HasVolumeName(std::string_view name) {
  auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  if (name.size() >= 2 && name[1] == ':') return true;  // drive, whatever the letter
  // Two separators: a UNC share or a device path.
  if (name.size() >= 2 && is_sep(name[0]) && is_sep(name[1])) return true;
  if (name.size() >= 4 && is_sep(name[0]) && name[1] == '?' && name[2] == '?' && is_sep(name[3])) return true;
  return false;
}

std::string CleanSlashPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  // The parts are views into `path`, and nothing is copied until the output is built.
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." removes the last real segment; with none left it is kept in a relative path and
      // dropped in a rooted one. So "a/../../b" becomes "../b", and "/../a" becomes "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

// Relies on cleaned input, where ".." can remain only at the front. A name such as "..foo" does
// not match.
bool EscapesRoot(std::string_view cleaned) { return cleaned == ".." || cleaned.substr(0, 3) == "../"; }

fs::path JoinCleaned(const fs::path& root, std::string_view cleaned) {
  fs::path out = root;
  size_t i = 0;
  while (i < cleaned.size()) {
    size_t j = cleaned.find('/', i);
    if (j == std::string_view::npos) j = cleaned.size();
    std::string_view seg = cleaned.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    // Appending an absolute path with /= would replace the root, so empty segments, including one
    // from a leading slash, are skipped above.
    out /= fs::path(std::string(seg));
  }
  return out;
}

Result<std::string> CleanRelativeFile(std::string_view rel, std::string_view shown) {
  if (rel.empty()) return Error("path discipline: empty path");
  // The Windows rules on every platform: a name written for Windows must not
  // escape anywhere else either.
  const std::string slashed = ToSlash(rel);
  // Must run before cleaning, which would merge the two leading slashes of a UNC name into one.
  if (slashed.front() == '/' || HasVolumeName(slashed)) {
    return Error("path discipline: " + Quote(shown) + " must be relative to the server directory");
  }
  std::string cleaned = CleanSlashPath(slashed);
  if (EscapesRoot(cleaned)) {
    return Error("path discipline: " + Quote(shown) + " escapes the server directory");
  }
  // A file named "." (or "a/..") would be the server directory itself, and
  // its temporary file would land beside it, outside.
  if (cleaned == ".") {
    return Error("path discipline: " + Quote(shown) + " names the server directory, not a file");
  }
  return cleaned;
}

Result<fs::path> SecureJoin(const fs::path& server_dir, std::string_view rel) {
  HV_ASSIGN_OR_RETURN(std::string cleaned, CleanRelativeFile(rel, ToSlash(rel)));
  return JoinCleaned(server_dir, cleaned);
}

Result<fs::path> SecureSubdir(const fs::path& root, std::string_view name) {
  // An empty name is allowed: it cleans to "." and yields the root itself.
  if (!name.empty() && (name.front() == '/' || name.front() == '\\' || HasVolumeName(name))) {
    return Error("subdir " + Quote(name) + " must be relative");
  }
  const std::string cleaned = CleanSlashPath(ToSlash(name));
  if (EscapesRoot(cleaned)) return Error("subdir " + Quote(name) + " escapes the archive");
  return JoinCleaned(root, cleaned);
}

Result<fs::path> MemberPath(const fs::path& target, std::string_view name, std::string_view kind) {
  const std::string slashed = ToSlash(name);
  if (HasVolumeName(slashed)) {
    return Error(std::string(kind) + " member " + Quote(name) + " has an absolute path");
  }
  // A rooted name cannot climb: "/../x" cleans to "/x" and ends up as "x" under the target. A name
  // that cleans to "." gives the target itself.
  std::string cleaned = CleanSlashPath(slashed);
  if (EscapesRoot(cleaned)) {
    return Error(std::string(kind) + " member " + Quote(name) + " escapes the target dir");
  }
  // A rooted name without a volume lands under the target.
  if (!cleaned.empty() && cleaned.front() == '/') cleaned.erase(0, 1);
  return JoinCleaned(target, cleaned);
}

}  // namespace hv
