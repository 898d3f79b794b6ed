/*
 * Turns path names that arrive as text into paths under a chosen directory, or refuses them. It
 * works on the text alone and never asks the filesystem. A name has its backslashes made slashes,
 * is checked for rooted or volume forms, has "." and ".." folded, is refused if a ".." is left in
 * front, and is then joined piece by piece. The three entry points differ at the edges: secureJoin
 * refuses an empty name, secureSubdir takes it as the root itself, and memberPath accepts a rooted
 * name.
 */
#include "install/paths.h"

#include <vector>

#include "core/format.h"

namespace hv::install {

namespace fs = std::filesystem;

std::string toSlash(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

bool hasVolumeName(std::string_view name) {
  auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  if (name.size() >= 2 && name[1] == ':') return true;  // drive, whatever the letter
  // Two separators: a UNC share or a device path.
  if (name.size() >= 2 && is_sep(name[0]) && is_sep(name[1])) return true;
  if (name.size() >= 4 && is_sep(name[0]) && name[1] == '?' && name[2] == '?' && is_sep(name[3])) return true;
  return false;
}

std::string cleanSlashPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." cancels the last real segment but not a ".." already kept. With nothing to cancel,
      // a relative path keeps it and a rooted one drops it: "a/../../x" becomes "../x", "/../x"
      // becomes "/x".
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

// Needs cleanSlashPath output, where a remaining ".." can stand only in front. A name such as
// "..a/b" does not match.
bool escapesRoot(std::string_view cleaned) { return cleaned == ".." || cleaned.substr(0, 3) == "../"; }

fs::path joinCleaned(const fs::path& root, std::string_view cleaned) {
  fs::path out = root;
  size_t i = 0;
  while (i < cleaned.size()) {
    size_t j = cleaned.find('/', i);
    if (j == std::string_view::npos) j = cleaned.size();
    std::string_view seg = cleaned.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    out /= fs::path(std::string(seg));
  }
  return out;
}

Result<fs::path> secureJoin(const fs::path& serverDir, std::string_view rel) {
  if (rel.empty()) return Error("path discipline: empty path");
  const std::string slashed = toSlash(rel);
  if (slashed.front() == '/' || hasVolumeName(slashed)) {
    return Error("path discipline: " + quote(slashed) + " must be relative to the server directory");
  }
  const std::string cleaned = cleanSlashPath(slashed);
  if (escapesRoot(cleaned)) {
    return Error("path discipline: " + quote(slashed) + " escapes the server directory");
  }
  return joinCleaned(serverDir, cleaned);
}

Result<fs::path> secureSubdir(const fs::path& root, std::string_view name) {
  if (!name.empty() && (name.front() == '/' || name.front() == '\\' || hasVolumeName(name))) {
    return Error("subdir " + quote(name) + " must be relative");
  }
  const std::string cleaned = cleanSlashPath(toSlash(name));
  if (escapesRoot(cleaned)) return Error("subdir " + quote(name) + " escapes the archive");
  return joinCleaned(root, cleaned);
}

Result<fs::path> memberPath(const fs::path& target, std::string_view name, std::string_view kind) {
  const std::string slashed = toSlash(name);
  // Tested before cleaning, because cleaning folds "//host/share" into "/host/share", which would
  // then pass as a plain rooted name.
  if (hasVolumeName(slashed)) {
    return Error(std::string(kind) + " member " + quote(name) + " has an absolute path");
  }
  std::string cleaned = cleanSlashPath(slashed);
  if (escapesRoot(cleaned)) {
    return Error(std::string(kind) + " member " + quote(name) + " escapes the target dir");
  }
  // A rooted name without a volume lands under the target.
  if (!cleaned.empty() && cleaned.front() == '/') cleaned.erase(0, 1);
  return joinCleaned(target, cleaned);
}

}  // namespace hv::install
