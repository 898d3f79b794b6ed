#include "slp/slp.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "core/errorf.h"
#include "core/format.h"
#include "core/json_errors.h"
#include "core/strings.h"
#include "core/utf8.h"
#include "platform/tcp.h"
#include "slp/internal/wire.h"

namespace hv::slp {

using internal::EncodeVarInt;
using internal::StripLegacyCodes;

const Error kErrEof("EOF");
const Error kErrUnexpectedEof("unexpected EOF");

namespace {

using json = nlohmann::ordered_json;

constexpr int32_t kMaxFrame = 1 << 20;  // 1 MiB: the most a status answer may make us allocate
constexpr int kMaxJsonDepth = 10000;    // nesting beyond this is refused, as common decoders do

// ---------------------------------------------------------------------------
// Address splitting, with the rules and the texts of the usual "host:port"
// splitter (brackets around IPv6 literals).

Error AddrError(std::string_view addr, std::string_view why) {
  if (addr.empty()) return Error(std::string(why));
  return Error(fmt::format("address {}: {}", addr, why));
}

Error SplitHostPort(std::string_view hostport, std::string* host, std::string* port) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t j = 0, k = 0;
  const size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return AddrError(hostport, kMissingPort);
  if (hostport[0] == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return AddrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return AddrError(hostport, kMissingPort);
    if (end + 1 != i) {
      return AddrError(hostport, hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    *host = std::string(hostport.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    *host = std::string(hostport.substr(0, i));
    if (host->find(':') != std::string::npos) return AddrError(hostport, kTooManyColons);
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) {
    return AddrError(hostport, "unexpected '[' in address");
  }
  if (hostport.substr(k).find(']') != std::string_view::npos) {
    return AddrError(hostport, "unexpected ']' in address");
  }
  *port = std::string(hostport.substr(i + 1));
  return Error();
}

// A decimal number of at most 16 bits: digits only, no sign. Scanning stops
// at the first fault, so "99999x" is out of range rather than bad syntax.
Result<uint16_t> ParsePort(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return Error(fmt::format("strconv.ParseUint: parsing {}: {}", Quote(s), why));
  };
  if (s.empty()) return fail("invalid syntax");
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 0xFFFF) return fail("value out of range");
  }
  return static_cast<uint16_t>(v);
}

// ---------------------------------------------------------------------------
// Reading.

// Yields bytes one at a time or in blocks; the connection and the frame
// readers share the VarInt decoding through it.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Result<uint8_t> ReadByte() = 0;
};

Result<int32_t> ReadVarint(ByteSource& in) {
  uint32_t value = 0;
  for (int i = 0; i < 5; ++i) {
    HV_ASSIGN_OR_RETURN(uint8_t b, in.ReadByte());
    value |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return static_cast<int32_t>(value);
  }
  return Error("slp: VarInt longer than 5 bytes");
}

// Buffered reads from the connection under the caller's context.
class ConnReader : public ByteSource {
 public:
  ConnReader(platform::TcpConn& conn, const Context& ctx) : conn_(conn), ctx_(ctx) {}

  Result<uint8_t> ReadByte() override {
    if (pos_ == len_) HV_TRY(Fill());
    return static_cast<uint8_t>(buf_[pos_++]);
  }

  // Exactly n bytes: kErrEof when none came, kErrUnexpectedEof when some did.
  Result<std::string> ReadFull(size_t n) {
    std::string out(n, '\0');
    size_t have = std::min(n, len_ - pos_);
    std::memcpy(out.data(), buf_.data() + pos_, have);
    pos_ += have;
    while (have < n) {
      HV_ASSIGN_OR_RETURN(size_t got, conn_.ReadSome(ctx_, out.data() + have, n - have));
      if (got == 0) return have == 0 ? kErrEof : kErrUnexpectedEof;
      have += got;
    }
    return out;
  }

 private:
  Error Fill() {
    HV_ASSIGN_OR_RETURN(size_t got, conn_.ReadSome(ctx_, buf_.data(), buf_.size()));
    if (got == 0) return kErrEof;
    pos_ = 0;
    len_ = got;
    return Error();
  }

  platform::TcpConn& conn_;
  const Context& ctx_;
  std::array<char, 4096> buf_{};
  size_t pos_ = 0;
  size_t len_ = 0;
};

class FrameReader : public ByteSource {
 public:
  explicit FrameReader(std::string_view frame) : rest_(frame) {}
  Result<uint8_t> ReadByte() override {
    if (rest_.empty()) return kErrEof;
    uint8_t b = static_cast<uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// ---------------------------------------------------------------------------
// UTF-8.

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kSection = "\xC2\xA7";          // U+00A7 "§"

// ---------------------------------------------------------------------------
// The status document.

// Whether `key` names `field` without regard to ASCII case.
bool KeyIs(std::string_view key, std::string_view field) { return EqualsIgnoreCase(key, field); }

// A fraction is shown with its text: it cannot fit any field the status
// document has.
std::string KindOf(const json& v) {
  return v.is_number_float() ? JsonKindWithNumber(v) : std::string(JsonKind(v));
}

Error TypeError(const json& v, std::string_view field, std::string_view type) {
  return CannotUnmarshalField(KindOf(v), field, type);
}

// Decoding keeps going after a type mismatch and reports the first one, so
// that the fields after it are still filled in as far as they fit.
struct Decoder {
  Error first;
  void Fail(Error e) {
    if (!first) first = std::move(e);
  }

  // A whole number; null leaves the target as it is.
  void Integer(const json& v, std::string_view field, int64_t* out) {
    if (v.is_null()) return;
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      *out = v.get<int64_t>();
    } else if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t{std::numeric_limits<int64_t>::max()}) {
      *out = static_cast<int64_t>(v.get<uint64_t>());
    } else {
      Fail(TypeError(v, field, "int"));
    }
  }

  void Text(const json& v, std::string_view field, std::string* out) {
    if (v.is_null()) return;
    if (v.is_string()) {
      *out = v.get<std::string>();
    } else {
      Fail(TypeError(v, field, "string"));
    }
  }

  void DecodeVersion(const json& v, Status* st) {
    if (v.is_null()) return;
    if (!v.is_object()) return Fail(TypeError(v, "version", "object"));
    for (const auto& [k, val] : v.items()) {
      if (KeyIs(k, "name")) Text(val, "version.name", &st->version);
      if (KeyIs(k, "protocol")) Integer(val, "version.protocol", &st->protocol);
    }
  }

  void Sample(const json& v, std::vector<std::string>* names) {
    if (v.is_null()) {
      names->clear();
      return;
    }
    if (!v.is_array()) return Fail(TypeError(v, "players.sample", "array"));
    names->clear();
    for (const json& entry : v) {
      std::string name;
      if (entry.is_object()) {
        for (const auto& [k, val] : entry.items()) {
          if (KeyIs(k, "name")) Text(val, "players.sample.name", &name);
        }
      } else if (!entry.is_null()) {
        Fail(TypeError(entry, "players.sample", "object"));
      }
      names->push_back(std::move(name));
    }
  }

  void DecodePlayers(const json& v, Status* st) {
    if (v.is_null()) return;
    if (!v.is_object()) return Fail(TypeError(v, "players", "object"));
    for (const auto& [k, val] : v.items()) {
      if (KeyIs(k, "max")) Integer(val, "players.max", &st->max);
      if (KeyIs(k, "online")) Integer(val, "players.online", &st->online);
      if (KeyIs(k, "sample")) Sample(val, &st->players);
    }
  }
};

// The deepest nesting of arrays and objects in a JSON text, counted
// outside strings; stops counting past `limit`.
int JsonDepth(std::string_view s, int limit) {
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : s) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) break;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

Result<json> ParseJson(std::string_view text) {
  if (JsonDepth(text, kMaxJsonDepth) > kMaxJsonDepth) return Error("json: exceeded max depth");
  try {
    return json::parse(ToValidUtf8(text));
  } catch (const json::exception& e) {
    return Error(std::string("json: ") + e.what());
  }
}

// Reads a chat component object as {text, extra}: false when a field has
// the wrong type, which makes the whole component flatten to "".
bool TextComponent(const json& v, std::string* text, const json** extra) {
  for (const auto& [k, val] : v.items()) {
    if (KeyIs(k, "text")) {
      if (val.is_string()) {
        *text = val.get<std::string>();
      } else if (!val.is_null()) {
        return false;
      }
    } else if (KeyIs(k, "extra")) {
      if (val.is_array()) {
        *extra = &val;
      } else if (val.is_null()) {
        *extra = nullptr;
      } else {
        return false;
      }
    }
  }
  return true;
}

// The flattening of a component tree, without recursion: a server decides
// how deep its description nests.
std::string Flatten(const json& root) {
  struct Frame {
    const json* extra;  // may be null
    size_t next;
    std::string acc;  // text, then the flattening of each extra element so far
  };
  std::vector<Frame> stack;
  // A leaf's text, or nullopt after pushing a frame for a component object.
  auto visit = [&stack](const json& v) -> std::optional<std::string> {
    if (v.is_string()) return StripLegacyCodes(v.get_ref<const std::string&>());
    if (v.is_object()) {
      std::string text;
      const json* extra = nullptr;
      if (TextComponent(v, &text, &extra)) {
        stack.push_back(Frame{extra, 0, std::move(text)});
        return std::nullopt;
      }
    }
    return std::string();
  };

  if (auto leaf = visit(root)) return *leaf;
  for (;;) {
    Frame& top = stack.back();
    if (top.extra != nullptr && top.next < top.extra->size()) {
      const json& child = (*top.extra)[top.next++];
      if (auto leaf = visit(child)) stack.back().acc += *leaf;
      continue;
    }
    std::string done = StripLegacyCodes(top.acc);
    stack.pop_back();
    if (stack.empty()) return done;
    std::string& parent = stack.back().acc;
    if (parent.empty()) {
      parent = std::move(done);
    } else {
      parent += done;
    }
  }
}

Result<Status> DecodeStatusDocument(const json& doc) {
  Status st;
  if (doc.is_null()) return st;
  if (!doc.is_object()) {
    return CannotUnmarshal(KindOf(doc), "a status document");
  }
  Decoder dec;
  const json* description = nullptr;
  for (const auto& [k, v] : doc.items()) {
    if (KeyIs(k, "version")) dec.DecodeVersion(v, &st);
    if (KeyIs(k, "players")) dec.DecodePlayers(v, &st);
    if (KeyIs(k, "description")) description = &v;
  }
  if (dec.first) return dec.first;
  if (description != nullptr) st.motd = Flatten(*description);
  return st;
}

std::string HandshakeAndRequest(std::string_view host, uint16_t port) {
  std::string body;
  body += EncodeVarInt(0x00);  // handshake
  body += EncodeVarInt(-1);    // protocol version: "whatever you speak"
  body += EncodeVarInt(static_cast<int32_t>(host.size()));
  body += host;
  body += static_cast<char>(port >> 8);
  body += static_cast<char>(port & 0xFF);
  body += EncodeVarInt(1);  // next state: status
  std::string out = EncodeVarInt(static_cast<int32_t>(body.size()));
  out += body;
  out += std::string_view("\x01\x00", 2);  // status request: length 1, id 0
  return out;
}

}  // namespace

std::string internal::EncodeVarInt(int32_t value) {
  auto v = static_cast<uint32_t>(value);
  std::string out;
  do {
    auto b = static_cast<uint8_t>(v & 0x7F);
    v >>= 7;
    if (v != 0) b |= 0x80;
    out += static_cast<char>(b);
  } while (v != 0);
  return out;
}

std::string internal::StripLegacyCodes(std::string_view s) {
  if (s.find(kSection) == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  bool skip_next = false;
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    if (skip_next) {
      skip_next = false;
    } else if (r == 0xA7) {
      skip_next = true;
    } else if (r == 0xFFFD && n == 1) {
      out += kReplacement;
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

std::string internal::FlattenDescription(std::string_view json_text) {
  if (json_text.empty()) return "";
  auto doc = ParseJson(json_text);
  if (!doc.ok()) return "";
  return Flatten(*doc);
}

Result<Status> internal::DecodeStatus(std::string_view json_text) {
  HV_ASSIGN_OR_RETURN(json doc, ParseJson(json_text));
  return DecodeStatusDocument(doc);
}

Result<Status> Ping(const Context& ctx, std::string_view address) {
  std::string host, port_text;
  if (Error e = SplitHostPort(address, &host, &port_text)) return Wrap(e, "slp: ");
  auto port = ParsePort(port_text);
  if (!port.ok()) return Wrapf(port.error(), "slp: bad port {}: ", Quote(port_text));

  const auto start = std::chrono::steady_clock::now();
  auto dialed = platform::TcpConn::Dial(ctx, host, *port);
  if (!dialed.ok()) return Wrapf(dialed.error(), "slp: dial {}: ", address);
  platform::TcpConn conn = std::move(dialed).value();  // closed on every way out

  if (Error e = conn.WriteAll(ctx, HandshakeAndRequest(host, *port))) return Wrap(e, "slp: write: ");

  ConnReader in(conn, ctx);
  auto length = ReadVarint(in);
  if (!length.ok()) return Wrap(length.error(), "slp: read frame length: ");
  if (*length < 1 || *length > kMaxFrame) return Errorf("slp: unreasonable frame length {}", *length);
  auto frame = in.ReadFull(static_cast<size_t>(*length));
  if (!frame.ok()) return Wrap(frame.error(), "slp: read frame: ");
  conn.Close();  // everything we want is in hand

  FrameReader fr(*frame);
  auto id = ReadVarint(fr);
  if (!id.ok()) return Wrap(id.error(), "slp: read packet id: ");
  if (*id != 0) return Errorf("slp: unexpected packet id 0x{:02x} (want status response 0x00)", *id);
  auto declared = ReadVarint(fr);
  if (!declared.ok()) return Wrap(declared.error(), "slp: read string length: ");
  const auto remaining = static_cast<int64_t>(fr.rest().size());
  if (*declared != remaining) {
    return Errorf("slp: string length {} does not match remaining frame {}", *declared, remaining);
  }

  auto status = internal::DecodeStatus(fr.rest());
  if (!status.ok()) return Wrap(status.error(), "slp: bad status JSON: ");
  status->latency =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  return status;
}

}  // namespace hv::slp
