/*
 * Splits URL text into parts and resolves one URL against another, with libcurl handling texts
 * that have an authority and plain string cuts the rest. ParseUrl rejects control characters,
 * scans for a scheme, then either cuts the text itself or hands it to ParseAuthorityUrl.
 * ResolveUrl feeds two texts in turn to one libcurl handle. Failures in both go through
 * ParseError, and no state outlives a call.
 */
#include "net/url.h"

#include <curl/curl.h>

#include <memory>

#include "core/format.h"
#include "core/strings.h"

namespace hv::net {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

// Quote escapes control characters, so a rejected newline shows as "\n" and the message stays on
// one line.
Error ParseError(std::string_view text, std::string_view reason) {
  return Error("parse " + Quote(text) + ": " + std::string(reason));
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads one part of a parsed URL; an absent part is the empty text.
std::string GetPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  // A failed query also gives the empty text, so callers cannot tell it from an absent part.
  if (curl_url_get(u, part, &raw, flags) != CURLUE_OK || raw == nullptr) return {};
  // libcurl allocates the text, so it must go back through curl_free, even if the copy below
  // throws.
  std::unique_ptr<char, CurlFree> owned(raw);
  return std::string(raw);
}

// Accepts schemes libcurl cannot transfer, and spaces in the text, so that parsing does not depend
// on the build's protocols.
constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE;

// Parses an absolute URL with an authority through libcurl.
Result<Url> ParseAuthorityUrl(std::string_view original, const std::string& text, bool keep_scheme) {
  UrlHandle u(curl_url());
  if (!u) return ParseError(original, "out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), kParseFlags);
  if (rc != CURLUE_OK) return ParseError(original, curl_url_strerror(rc));
  Url out;
  if (keep_scheme) out.scheme = AsciiStrToLower(GetPart(u.get(), CURLUPART_SCHEME));
  out.host = GetPart(u.get(), CURLUPART_HOST);
  // libcurl keeps the brackets of an IPv6 literal: "[::1]" has size 5, and substr(1, 3) leaves
  // "::1".
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  out.port = GetPart(u.get(), CURLUPART_PORT);
  out.path = GetPart(u.get(), CURLUPART_PATH);
  out.query = GetPart(u.get(), CURLUPART_QUERY);
  // Without keep_scheme the handle holds a borrowed "http:", which must not leak into the result.
  out.text = keep_scheme ? GetPart(u.get(), CURLUPART_URL) : std::string(original);
  return out;
}

}  // namespace

Result<Url> ParseUrl(std::string_view text) {
  for (char c : text) {
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and fail
    // the test.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return ParseError(text, "net/url: invalid control character in URL");
    }
  }
  // The scheme, if any: a letter, then letters, digits, "+", "-" or ".",
  // then ":". Any other character before the first ":" means there is none.
  size_t colon = std::string_view::npos;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (IsAlpha(c)) continue;
    if ((IsDigit(c) || c == '+' || c == '-' || c == '.') && i > 0) continue;
    if (c == ':') {
      if (i == 0) return ParseError(text, "missing protocol scheme");
      colon = i;
    }
    break;
  }
  if (colon == std::string_view::npos) {
    // A reference without a scheme: "//host/path" names a host, anything
    // else is a path.
    if (text.substr(0, 2) == "//") return ParseAuthorityUrl(text, "http:" + std::string(text), false);
    Url out;
    std::string_view rest = text;
    // Only the first "?" cuts: "a?b?c" gives path "a" and query "b?c".
    if (size_t q = rest.find('?'); q != std::string_view::npos) {
      out.query = std::string(rest.substr(q + 1));
      rest = rest.substr(0, q);
    }
    out.path = std::string(rest);
    out.text = std::string(text);
    return out;
  }
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") {
    // Opaque ("mailto:x", "http:x"): a scheme and no host.
    Url out;
    out.scheme = AsciiStrToLower(text.substr(0, colon));
    out.path = std::string(rest);
    out.text = std::string(text);
    return out;
  }
  return ParseAuthorityUrl(text, std::string(text), true);
}

Result<std::string> ResolveUrl(std::string_view base, std::string_view ref) {
  for (char c : ref) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return ParseError(ref, "net/url: invalid control character in URL");
    }
  }
  UrlHandle u(curl_url());
  if (!u) return ParseError(ref, "out of memory");
  std::string b(base);
  // The base must be set first, because the handle resolves the next URL against what it already
  // holds.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, b.c_str(), kParseFlags); rc != CURLUE_OK) {
    return ParseError(base, curl_url_strerror(rc));
  }
  std::string r(ref);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, r.c_str(), kParseFlags); rc != CURLUE_OK) {
    return ParseError(ref, curl_url_strerror(rc));
  }
  std::string out = GetPart(u.get(), CURLUPART_URL);
  // GetPart turns a failure into the empty text, so this is where a failed rebuild surfaces.
  if (out.empty()) return ParseError(ref, "cannot resolve against " + Quote(base));
  return out;
}

}  // namespace hv::net
