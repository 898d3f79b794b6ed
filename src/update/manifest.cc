/*
 * Turns manifest bytes into a checked Manifest, and defines the version syntax and order used for
 * it. ParseManifest has the JSON library build a document, walks it with DecodeObject and the
 * field tables, then calls Manifest::Validate. Decoding settles JSON types and integer range;
 * versions, digests, URLs and limits are left to Validate, which leans on ParseSemver,
 * CompareSemver and AllowedFetchURL. Failures travel as Error values, where an empty Error means
 * success, and the exceptions of the JSON parse are turned into one. The field tables are constant
 * statics built on first use.
 */
#include "update/manifest.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/errorf.h"
#include "core/format.h"
#include "core/json_errors.h"
#include "core/strings.h"
#include "net/url.h"

namespace hv::update {

namespace {

using Json = nlohmann::ordered_json;

// --- Lenient decoding ------------------------------------------------------
//
// The document is read the way a struct decoder with tagged fields reads it:
// each member of an object is matched to a field by its key without regard
// to ASCII letter case, unknown members are skipped, null leaves a field at
// its zero value, and a value of the wrong JSON type is an error.

Error TypeError(const Json& j, std::string_view field, std::string_view want) {
  return CannotUnmarshalField(JsonKindWithNumber(j), field, want);
}

Error DecodeString(const Json& j, std::string_view field, std::string* out) {
  // Null returns before *out is touched, so a value already decoded from an earlier key that folds
  // to the same field stays.
  if (j.is_null()) return {};
  if (!j.is_string()) return TypeError(j, field, "string");
  *out = j.get<std::string>();
  return {};
}

Error DecodeInt(const Json& j, std::string_view field, int64_t* out) {
  if (j.is_null()) return {};
  // The JSON library stores a parsed non-negative integer as unsigned and a negative one as
  // signed, and is_number_integer is true for both. This branch therefore takes the negative
  // numbers, and the next one the rest.
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    *out = j.get<int64_t>();
    return {};
  }
  // 9223372036854775807 is the largest value accepted; one more would not fit int64_t and becomes
  // a type error. So does anything written as a float, even 1.0.
  if (j.is_number_unsigned() &&
      j.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    *out = static_cast<int64_t>(j.get<uint64_t>());
    return {};
  }
  return TypeError(j, field, "integer");
}

Error DecodeStrings(const Json& j, std::string_view field, std::vector<std::string>* out) {
  if (j.is_null()) {
    // Unlike a string or an integer, a null list empties what an earlier duplicate key had filled.
    out->clear();
    return {};
  }
  if (!j.is_array()) return TypeError(j, field, "list of strings");
  std::vector<std::string> items;
  for (const Json& item : j) {
    // A null item leaves s empty and is kept as "". In blocked_versions, Release::Validate then
    // refuses it, because an empty string is no version.
    std::string s;
    if (Error e = DecodeString(item, field, &s)) return e;
    items.push_back(std::move(s));
  }
  *out = std::move(items);
  return {};
}

// Ties a JSON key to the function that decodes its value into one member of T. The key is a view,
// so it must point at text that outlives the table; the tables below use literals.
template <class T>
struct Field {
  std::string_view key;
  std::function<Error(const Json&, T*)> decode;
};

// Walks the members of `j` in document order, decoding each whose key folds
// to a field's key; a later member for the same field wins.
template <class T>
Error DecodeObject(const Json& j, std::string_view type, const std::vector<Field<T>>& fields, T* out) {
  // Null counts as an object without members. A document of just null therefore decodes, and fails
  // later in Validate because its schema_version is 0.
  if (j.is_null()) return {};
  if (!j.is_object()) return TypeError(j, type, "object");
  for (const auto& [key, value] : j.items()) {
    for (const Field<T>& f : fields) {
      if (EqualsIgnoreCase(key, f.key)) {
        if (Error e = f.decode(value, out)) return e;
        // The first matching field takes the member, so the keys of one table must differ by more
        // than letter case.
        break;
      }
    }
  }
  return {};
}

// Each name stands twice in a row of the table: once as the key to match and once inside the
// lambda for error messages. Keep the two the same when adding a field.
const std::vector<Field<Release>>& ReleaseFields() {
  static const std::vector<Field<Release>> kFields = {
      {"version", [](const Json& j, Release* r) { return DecodeString(j, "version", &r->version); }},
      {"sha256", [](const Json& j, Release* r) { return DecodeString(j, "sha256", &r->sha256); }},
      {"url", [](const Json& j, Release* r) { return DecodeString(j, "url", &r->url); }},
      {"size", [](const Json& j, Release* r) { return DecodeInt(j, "size", &r->size); }},
      {"rollout_pct", [](const Json& j, Release* r) { return DecodeInt(j, "rollout_pct", &r->rollout_pct); }},
      {"min_version",
       [](const Json& j, Release* r) { return DecodeString(j, "min_version", &r->min_version); }},
      {"blocked_versions",
       [](const Json& j, Release* r) { return DecodeStrings(j, "blocked_versions", &r->blocked_versions); }},
      {"notes_url", [](const Json& j, Release* r) { return DecodeString(j, "notes_url", &r->notes_url); }},
  };
  return kFields;
}

Error DecodeChannels(const Json& j, std::map<std::string, Release>* out) {
  if (j.is_null()) {
    out->clear();
    return {};
  }
  if (!j.is_object()) return TypeError(j, "channels", "object");
  // Channels are gathered in a fresh map and replace *out as a whole. A second "channels" key
  // therefore does not merge with the first, and a failure leaves *out as it was. Channel names
  // keep their letter case, unlike field keys.
  std::map<std::string, Release> channels;
  for (const auto& [name, value] : j.items()) {
    Release r;
    if (Error e = DecodeObject(value, "channels." + name, ReleaseFields(), &r)) return e;
    channels[name] = std::move(r);
  }
  *out = std::move(channels);
  return {};
}

const std::vector<Field<Manifest>>& ManifestFields() {
  static const std::vector<Field<Manifest>> kFields = {
      {"schema_version",
       [](const Json& j, Manifest* m) { return DecodeInt(j, "schema_version", &m->schema_version); }},
      {"channels", [](const Json& j, Manifest* m) { return DecodeChannels(j, &m->channels); }},
      {"sig", [](const Json& j, Manifest* m) { return DecodeString(j, "sig", &m->sig); }},
  };
  return kFields;
}

// --- Versions --------------------------------------------------------------

bool IsDigits(std::string_view s) {
  // The empty check matters because all_of is true for an empty range. The explicit ASCII range
  // keeps the result independent of the locale.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsIdentifierChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// Empty pieces are kept: "" gives one empty piece, "rc." gives two and "rc..1" three. The callers
// need them to refuse such input. The pieces are views into s and must not outlive it.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t end = s.find(sep, start);
    if (end == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, end - start));
    start = end + 1;
  }
}

Error VersionError(std::string_view text, std::string_view problem) {
  return Error("invalid semver " + Quote(text) + " (" + std::string(problem) + ")");
}

// Dot-separated identifiers, each one or more of [0-9A-Za-z-].
Error CheckIdentifiers(std::string_view text, std::string_view ids, std::string_view kind) {
  // Stops at the first bad identifier from the left, which settles the message: "/../../x" is
  // reported for "/", not for the empty piece after it.
  for (std::string_view id : Split(ids, '.')) {
    if (id.empty()) return VersionError(text, fmt::format("empty {} identifier", kind));
    if (!std::all_of(id.begin(), id.end(), IsIdentifierChar)) {
      return VersionError(text, fmt::format("bad {} identifier {}", kind, Quote(id)));
    }
  }
  return {};
}

bool ParseNumber(std::string_view piece, uint64_t* out) {
  // A lone "0" passes but "01" does not, so each number has one spelling.
  if (!IsDigits(piece) || (piece.size() > 1 && piece[0] == '0')) return false;
  uint64_t n = 0;
  for (char c : piece) {
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. With n
    // at 1844674407370955161 a next digit 5 still fits, giving the largest uint64_t, and a 6 is
    // refused.
    if (n > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
    n = n * 10 + digit;
  }
  *out = n;
  return true;
}

// Numeric identifiers (digits only, leading zeros allowed) compared by value
// whatever their length.
int CompareNumeric(std::string_view a, std::string_view b) {
  // Keeps at least one character, so "00" becomes "0" and not an empty string.
  auto strip = [](std::string_view s) {
    while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
    return s;
  };
  a = strip(a);
  b = strip(b);
  // Without leading zeros the longer number is the larger: 20 nines are below a 1 followed by 20
  // zeros. At equal length, text order is numeric order, so no conversion that could overflow is
  // needed.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Two numeric identifiers compare by value, so "2" is below "11". A numeric one is below any
// other, so "999" is below "a". Otherwise byte order decides, which puts "B" below "a".
int CompareIdentifier(std::string_view a, std::string_view b) {
  const bool a_num = IsDigits(a);
  const bool b_num = IsDigits(b);
  if (a_num && b_num) return CompareNumeric(a, b);
  if (a_num) return -1;
  if (b_num) return 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

template <class T>
int Cmp(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// True for an empty string, so a caller that needs a digest has to check the length as well.
bool IsLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool IsLoopbackHost(std::string_view host) {
  // The IPv6 address is compared without brackets, so the host must arrive with them already
  // removed.
  if (EqualsIgnoreCase(host, "localhost") || host == "::1") return true;
  // 127.0.0.0/8 written as a dotted quad.
  std::vector<std::string_view> parts = Split(host, '.');
  // Four pieces are required, so "127.0.0.1.example.com", which has six, does not pass as
  // loopback, and neither does the short form "127.1".
  if (parts.size() != 4 || parts[0] != "127") return false;
  for (std::string_view p : parts) {
    uint64_t n = 0;
    // ParseNumber refuses leading zeros, so a piece such as "010", which some resolvers read as
    // octal, is not accepted.
    if (!ParseNumber(p, &n) || n > 255) return false;
  }
  return true;
}

// "scheme://" followed by a non-empty authority, as written. (libcurl's
// parser, lenient, reads "https:///x" as the host "x"; the text has none.)
bool HasAuthority(std::string_view url) {
  const size_t colon = url.find(':');
  // The comparison with "//" also proves that three characters from the colon exist, which the
  // next substr needs in order not to throw.
  if (colon == std::string_view::npos || url.substr(colon + 1, 2) != "//") return false;
  const std::string_view rest = url.substr(colon + 3);
  return !rest.empty() && rest[0] != '/' && rest[0] != '?' && rest[0] != '#';
}

}  // namespace

bool ValidChannel(std::string_view channel) {
  return channel == kChannelStable || channel == kChannelBeta || channel == kChannelCanary;
}

bool AllowedFetchURL(std::string_view url) {
  auto u = net::ParseUrl(url);
  if (!u.ok() || u->host.empty() || !HasAuthority(url)) return false;
  if (u->scheme == "https") return true;
  return u->scheme == "http" && IsLoopbackHost(u->host);
}

// Stricter than AllowedFetchURL: plain http is refused here even for a loopback host.
bool OpenableNotesURL(std::string_view url) {
  auto u = net::ParseUrl(url);
  return u.ok() && u->scheme == "https" && !u->host.empty() && HasAuthority(url);
}

Error Release::Validate() const {
  // The parsed version is kept, since the min_version check below compares against it.
  auto offered = ParseSemver(version);
  if (!offered.ok()) return Wrap(offered.error(), "version: ");
  if (sha256.size() != 64 || !IsLowerHex(sha256)) {
    return Error("sha256: want 64 lowercase hex chars, got " + Quote(sha256));
  }
  if (!AllowedFetchURL(url)) return Error("url: want absolute https URL, got " + Quote(url));
  if (size < 0) return Errorf("size: negative ({})", size);
  if (rollout_pct < 0 || rollout_pct > 100) return Errorf("rollout_pct: want 0..100, got {}", rollout_pct);
  if (!min_version.empty()) {
    auto min = ParseSemver(min_version);
    if (!min.ok()) return Wrap(min.error(), "min_version: ");
    // Equal versions pass. A minimum above the offer is refused, because an agent forced to update
    // would still be below the minimum afterwards.
    if (CompareSemver(*min, *offered) > 0) {
      return Errorf("min_version {} is newer than offered version {}", min_version, version);
    }
  }
  // One unparsable entry refuses the whole release, and with it the manifest.
  for (const std::string& blocked : blocked_versions) {
    auto b = ParseSemver(blocked);
    if (!b.ok()) return Wrap(b.error(), "blocked_versions " + Quote(blocked) + ": ");
  }
  return {};
}

Error Manifest::Validate() const {
  // Checked first, so a document of another schema is reported as such and not for contents that
  // schema may define differently.
  if (schema_version != kSchemaVersion) {
    return Errorf("update: unsupported schema_version {} (want {})", schema_version, kSchemaVersion);
  }
  if (channels.empty()) return Error("update: manifest has no channels");
  // The map iterates in name order, so with several bad channels "beta" is reported before
  // "stable", whatever the order in the document.
  for (const auto& [name, release] : channels) {
    if (!ValidChannel(name)) return Error("update: unknown channel " + Quote(name));
    if (Error e = release.Validate()) return Wrapf(e, "update: channel {}: ", name);
  }
  return {};
}

Result<Manifest> ParseManifest(std::string_view bytes) {
  // substr shortens itself on input under three bytes, so no length check is needed.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  Manifest m;
  Json doc;
  try {
    // The parser throws on malformed text, including anything left over after the document, so the
    // call has to stay inside the try block.
    doc = Json::parse(bytes.begin(), bytes.end());
  } catch (const Json::exception& ex) {
    return Wrap(Error(ex.what()), "update: bad manifest JSON: ");
  }
  if (Error e = DecodeObject(doc, "manifest", ManifestFields(), &m))
    return Wrap(e, "update: bad manifest JSON: ");
  // Validate's messages already begin with "update: " and are returned without another prefix.
  if (Error e = m.Validate()) return e;
  return m;
}

// --- Versions --------------------------------------------------------------

std::string Semver::Canonical() const {
  // The identifiers {"rc", "1"} give "-rc.1": a dash before the first and a dot before each later
  // one. Leading zeros are kept as written, so 1.0.0-rc.01 and 1.0.0-rc.1 compare equal but differ
  // here; use CompareSemver, not this text, to test equality.
  std::string s = fmt::format("{}.{}.{}", major, minor, patch);
  for (size_t i = 0; i < prerelease.size(); ++i) {
    s += i == 0 ? '-' : '.';
    s += prerelease[i];
  }
  return s;
}

Result<Semver> ParseSemver(std::string_view text) {
  std::string_view rest = text;
  if (!rest.empty() && rest[0] == 'v') rest.remove_prefix(1);
  // The build part is cut off before the search for a dash, since it may contain dashes itself: in
  // "1.0.0+build-7" the dash starts no pre-release. The cut is at the first "+", so a second one
  // lands in an identifier and is refused.
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    HV_TRY(CheckIdentifiers(text, rest.substr(plus + 1), "build"));
    rest = rest.substr(0, plus);
  }
  Semver v;
  // Cuts at the first dash, so later ones belong to the identifiers: "1.0.0-x-y" has the single
  // identifier "x-y". This must precede the split into numbers, because the pre-release may
  // contain dots too.
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    std::string_view pre = rest.substr(dash + 1);
    HV_TRY(CheckIdentifiers(text, pre, "prerelease"));
    // The identifiers are copied into strings, so the result does not depend on the caller's text.
    for (std::string_view id : Split(pre, '.')) v.prerelease.emplace_back(id);
    rest = rest.substr(0, dash);
  }
  std::vector<std::string_view> core = Split(rest, '.');
  // The count is checked before the loop reads three pieces. An empty input ends here, as Split
  // gives it one empty piece.
  if (core.size() != 3) return VersionError(text, "want MAJOR.MINOR.PATCH");
  uint64_t* numbers[] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < 3; ++i) {
    if (!ParseNumber(core[i], numbers[i])) return VersionError(text, "bad number " + Quote(core[i]));
  }
  return v;
}

int CompareSemver(const Semver& a, const Semver& b) {
  if (int c = Cmp(a.major, b.major)) return c;
  if (int c = Cmp(a.minor, b.minor)) return c;
  if (int c = Cmp(a.patch, b.patch)) return c;
  if (a.prerelease.empty() && b.prerelease.empty()) return 0;
  if (a.prerelease.empty()) return 1;  // a release is above its pre-releases
  if (b.prerelease.empty()) return -1;
  // The first differing identifier decides. If the shared ones are all equal, the longer list is
  // higher, so alpha is below alpha.1.
  const size_t n = std::min(a.prerelease.size(), b.prerelease.size());
  for (size_t i = 0; i < n; ++i) {
    if (int c = CompareIdentifier(a.prerelease[i], b.prerelease[i])) return c;
  }
  return Cmp(a.prerelease.size(), b.prerelease.size());
}

}  // namespace hv::update
