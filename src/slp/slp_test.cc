/*
 * Tests the status client at three levels: the pure helpers from the wire header (VarInt encoding,
 * colour code stripping, description flattening, JSON decoding), then Ping against a scripted
 * loopback server, then Ping against a Node server. The loopback tests build a reply byte by byte,
 * hand it to a ByteServer that answers from its own thread, and check the Status or the exact
 * error text. ByteServer joins that thread before its recorded request is read and again on
 * destruction, so a reply that holds the connection open relies on Ping closing its end before it
 * returns.
 */
#include "slp/slp.h"

#include "slp/internal/wire.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/node_peer.h"

namespace hv::slp {
namespace {

using namespace std::chrono_literals;
using internal::DecodeStatus;
using internal::EncodeVarInt;
using internal::FlattenDescription;
using internal::StripLegacyCodes;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Takes ints so that values above 0x7F can be listed without a narrowing error, and appends one
// char at a time so that a 0x00 is kept as data instead of ending the string.
std::string Bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += static_cast<char>(b);
  return s;
}

// A status response frame around `doc`.
std::string ResponseFrame(std::string_view doc, int packet_id = 0) {
  // The outer length counts the packet id and the string length as well as the document. For "{}"
  // with id 0 the body is 00 02 7B 7D, so the frame is 04 00 02 7B 7D. A nonzero `packet_id`
  // builds a well-formed frame of the wrong kind.
  std::string body = EncodeVarInt(packet_id) + EncodeVarInt(static_cast<int32_t>(doc.size()));
  body += doc;
  return EncodeVarInt(static_cast<int32_t>(body.size())) + body;
}

// The request a client sends to 127.0.0.1:<port>, written out byte by byte.
std::string ExpectedRequest(uint16_t port) {
  // 0x13 is 19, the handshake without its own length byte: id 0x00 (1), protocol version -1 as a
  // five-byte VarInt (5), host length 9 (1), the host (9), the port (2) and the next state (1).
  std::string s = Bytes({0x13, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x09});
  s += "127.0.0.1";
  // The port goes out high byte first: 25565 is 0x63DD and becomes 63 DD. The 0x01 after it asks
  // for the status state; the final 01 00 is a second frame, the empty status request with id 0.
  s += Bytes({port >> 8, port & 0xFF, 0x01, 0x01, 0x00});
  return s;
}

// A loopback server for one connection: it reads the client's whole request,
// runs `on_request`, writes `reply`, then either closes at once or keeps the
// connection open until the client goes away.
class ByteServer {
 public:
  // kClose lets the client see the end of input after the reply. With kHold that end never comes,
  // so a client that asks for more bytes than were sent blocks until its context ends the wait.
  enum class After { kClose, kHold };

  // Binds and listens before it returns, so a client may connect at once, even if the thread has
  // not reached accept yet. An empty `on_request` is allowed and skipped.
  explicit ByteServer(std::string reply, After after = After::kClose, std::function<void()> on_request = {})
      : reply_(std::move(reply)), after_(after), on_request_(std::move(on_request)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero-initialised, so the port is 0 and the kernel picks a free one; getsockname then reads
    // back which. Tests running side by side therefore don't compete for a fixed port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because Serve uses `listener_` and `port_` without a lock; both must be set
    // before the thread exists.
    thread_ = std::thread([this] { Serve(); });
  }
  ~ByteServer() {
    ::shutdown(listener_, SHUT_RDWR);  // ends an accept that never got a client
    // With kHold this join waits until the client has closed its connection, so a Ping that left
    // its socket open would hang the test here. The listener is closed only after the join, while
    // no thread can still be using it.
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }

  uint16_t port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // What the client sent (valid after the client is done).
  std::string Request() {
    // The join makes the thread's writes to `request_` visible here. Later calls, and the
    // destructor, find the thread no longer joinable and skip it. Called before a client has
    // connected, this would block in accept.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  void Serve() {
    int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // Reached when the destructor shuts the listener down before a client came, as can happen when
    // Ping fails before dialling.
    if (c < 0) return;
    // The expected length, 22 bytes for a loopback address, is what tells the server that the
    // request is complete, since the client keeps its side open while it waits for the answer.
    const size_t want = ExpectedRequest(port_).size();
    char buf[256];
    while (request_.size() < want) {
      // Reading the whole request before replying also matters for kClose: closing a TCP socket
      // with unread input can reset the connection and cost the client the reply.
      ssize_t n = ::read(c, buf, std::min(sizeof buf, want - request_.size()));
      if (n <= 0) break;
      request_.append(buf, static_cast<size_t>(n));
    }
    // Runs once the request has arrived and before any reply, so a test can act at a moment when
    // the client has nothing left to do but wait for the answer.
    if (on_request_) on_request_();
    if (!reply_.empty()) {
      // MSG_NOSIGNAL turns a write to a client that has gone into an error return; otherwise
      // SIGPIPE would kill the whole test process.
      EXPECT_EQ(::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL), ssize_t(reply_.size()));
    }
    if (after_ == After::kHold) {
      // Discards whatever arrives and ends when read returns 0 for a closed connection or a
      // negative value for an error.
      while (::read(c, buf, sizeof buf) > 0) {
      }
    }
    ::close(c);
  }

  std::string reply_;
  After after_;
  std::function<void()> on_request_;
  int listener_ = -1;
  uint16_t port_ = 0;
  // Filled by the server thread without a lock; read it from outside only through Request, which
  // joins first.
  std::string request_;
  std::thread thread_;
};

// Lets a context be built inside the call to Ping. The cancel function goes out through `keep`, so
// the caller holds it for as long as the exchange runs.
Context TimeoutCtx(std::chrono::milliseconds d, CancelFunc* keep) {
  auto [ctx, cancel] = Context().WithTimeout(d);
  *keep = std::move(cancel);
  return ctx;
}

// Each byte carries seven bits, lowest group first, with 0x80 set while more follow. 25565 gives
// 0x5D, 0x47 and 1, hence DD C7 01. Negative values are encoded as their unsigned 32-bit pattern,
// so they take five bytes, the last one holding just the top four bits: 0x0F for -1, 0x08 for the
// minimum.
TEST(EncodeVarInt, KnownValues) {
  struct Case {
    int32_t v;
    std::string want;
  } cases[] = {
      {0, Bytes({0x00})},
      {1, Bytes({0x01})},
      {127, Bytes({0x7F})},
      {128, Bytes({0x80, 0x01})},
      {255, Bytes({0xFF, 0x01})},
      {25565, Bytes({0xDD, 0xC7, 0x01})},
      {2097151, Bytes({0xFF, 0xFF, 0x7F})},
      {2147483647, Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x07})},
      {-1, Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
      {-2147483648, Bytes({0x80, 0x80, 0x80, 0x80, 0x08})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(EncodeVarInt(c.v), c.want);
  }
}

// A "§" and the one character after it are removed together. In "§§x" the second "§" is the code
// character of the first, so only "x" is left. The character is a whole UTF-8 sequence, not a
// byte: "§é" takes both bytes of "é" with it. A "§" at the very end is dropped alone.
TEST(StripLegacyCodes, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text", "plain text"},
      {"§6My §lserver", "My server"},
      {"§§x", "x"},
      {"trailing§", "trailing"},
      {"§", ""},
      {"a§éb", "ab"},                          // the code character may be any character
      {"\xff no section", "\xff no section"},  // untouched without "§"
      {"\xff§a!", "\xEF\xBF\xBD!"},            // with one, bad bytes become U+FFFD
      {"§\xffz", "z"},                         // a bad byte after "§" is the code character
      {"\xC2", "\xC2"},                        // half a "§" is not one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(StripLegacyCodes(c.in), c.want);
  }
}

// Flattening has no error to return, so an unusable document gives an empty string. Text comes out
// depth first, a component's own `text` before its `extra`, as "abcde" shows. A wrong type for
// `text` or `extra` itself empties the whole result, even where `text` was good, while a wrong
// type among the elements of `extra` skips just that element. A null `extra` counts as absent, and
// keys match in any letter case.
TEST(FlattenDescription, Cases) {
  struct Case {
    std::string json, want;
  } cases[] = {
      {"", ""},
      {"null", ""},
      {R"("§6My §lserver")", "My server"},
      {R"({"text":"§aHello ","extra":[{"text":"§lworld"}]})", "Hello world"},
      {R"({"text":"a","extra":["b",{"text":"c","extra":[{"text":"d"}]},"e"]})", "abcde"},
      {R"({"TEXT":"Up","Extra":["per"]})", "Upper"},
      {R"({"extra":[{"text":"only extra"}],"color":"gold","bold":true})", "only extra"},
      {R"({"translate":"chat.type.text"})", ""},
      // The whole is stripped again: "§" + "a" becomes a code.
      {R"({"text":"§","extra":["a","b"]})", "b"},
      {R"({"text":"x","extra":[42,true,null,["y"],"z"]})", "xz"},
      {R"({"text":5})", ""},
      {R"({"text":"x","extra":"y"})", ""},
      {R"({"text":"x","extra":null})", "x"},
      {R"(["a","b"])", ""},
      {"12", ""},
      {"{not json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(FlattenDescription(c.json), c.want);
  }
}

TEST(FlattenDescription, DeepNestingIsWalkedWithoutRecursion) {
  // 4,000 components deep (8,000 levels of JSON): far more than a call
  // stack per level would survive on a small thread stack.
  constexpr int kDepth = 4000;
  std::string doc;
  // Each step opens an object and an array, two JSON levels, so 4,000 steps stay under the 10,000
  // limit tested below. The "§x" of each component strips to nothing, which leaves "end" as the
  // whole result.
  for (int i = 0; i < kDepth; ++i) doc += R"({"text":"§x","extra":[)";
  doc += R"("end")";
  for (int i = 0; i < kDepth; ++i) doc += "]}";
  std::string got;
  std::thread t([&] { got = FlattenDescription(doc); });  // a thread's stack, not main's
  t.join();
  EXPECT_EQ(got, "end");

  // Beyond 10,000 levels the document is refused, like common decoders do.
  std::string deeper(10001, '[');
  deeper += std::string(10001, ']');
  // FlattenDescription reports a refusal only as an empty string, so the limit is checked by name
  // through DecodeStatus, whose error carries the message.
  EXPECT_EQ(FlattenDescription(deeper), "");
  auto st = DecodeStatus(R"({"description":)" + deeper + "}");
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), HasSubstr("exceeded max depth"));
}

// Sections and fields that are absent leave the defaults of Status in place, a bare null included.
// Keys match in any letter case, and unknown ones such as `favicon` are ignored.
TEST(DecodeStatus, Documents) {
  {
    auto st = DecodeStatus(R"({"version":{"name":"1.21.4","protocol":769},"players":{"max":10,"online":2}})");
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(st->max, 10);
    EXPECT_EQ(st->online, 2);
    EXPECT_THAT(st->players, IsEmpty());  // no sample
    EXPECT_EQ(st->motd, "");
  }
  {
    auto st = DecodeStatus(R"({"version":{"name":"x","protocol":1},"description":"hi"})");
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->online, 0);  // no players
    EXPECT_EQ(st->max, 0);
    EXPECT_EQ(st->motd, "hi");
  }
  {
    auto st = DecodeStatus(
        R"({"VERSION":{"Name":"Paper 1.21","PROTOCOL":767},"Players":{"MAX":5,"Online":1,)"
        R"("SAMPLE":[{"NAME":"steve","id":"u1"},{"name":"alex"}]},"favicon":"data:...","enforcesSecureChat":true})");
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(st->version, "Paper 1.21");
    EXPECT_EQ(st->protocol, 767);
    EXPECT_EQ(st->max, 5);
    EXPECT_EQ(st->online, 1);
    EXPECT_THAT(st->players, ElementsAre("steve", "alex"));
  }
  {
    auto st = DecodeStatus("null");
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->version, "");
  }
  {
    // Invalid UTF-8 inside a string is read leniently, not refused.
    auto st = DecodeStatus("{\"version\":{\"name\":\"caf\xe9\"}}");
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(st->version, "caf\xEF\xBF\xBD");
  }
}

// Counts must be JSON integers that fit int64_t: a quoted "2", 2.5 and a 20-digit number are all
// refused. Unlike a description of the wrong shape, which just flattens to nothing, a wrong type
// in `players` or `version` fails the whole document.
TEST(DecodeStatus, WrongTypesAreErrors) {
  const char* docs[] = {
      R"({"players":{"online":"2"}})",
      R"({"players":{"max":2.5}})",
      R"({"players":{"online":99999999999999999999}})",
      R"({"players":{"sample":{"name":"a"}}})",
      R"({"players":{"sample":[{"name":7}]}})",
      R"({"version":{"name":1}})",
      R"({"version":"1.21"})",
      R"([1,2])",
      R"({"players":)",
  };
  for (const char* doc : docs) {
    SCOPED_TRACE(doc);
    auto st = DecodeStatus(doc);
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().message(), StartsWith("json: "));
  }
}

TEST(Ping, AnswersTheStatusAndSendsTheExactRequest) {
  const std::string doc =
      R"({"version":{"name":"1.21.4","protocol":769},"players":{"max":10,"online":2,)"
      R"("sample":[{"name":"a","id":"00000000-0000-0000-0000-000000000001"},{"name":"b","id":"x"}]},)"
      R"("description":{"text":"§aHello ","extra":[{"text":"§lworld"}]}})";
  ByteServer server(ResponseFrame(doc));
  CancelFunc cancel;
  auto st = Ping(TimeoutCtx(10s, &cancel), server.Address());
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->online, 2);
  EXPECT_EQ(st->max, 10);
  EXPECT_EQ(st->version, "1.21.4");
  EXPECT_EQ(st->protocol, 769);
  EXPECT_EQ(st->motd, "Hello world");
  EXPECT_THAT(st->players, ElementsAre("a", "b"));
  EXPECT_GT(st->latency.count(), 0);
  // Request joins the server thread, which ends by itself because the default is kClose. Comparing
  // the full bytes pins the handshake fields and their order, not just that the server was
  // satisfied.
  EXPECT_EQ(server.Request(), ExpectedRequest(server.port()));
}

TEST(Ping, TheAnswerMayArriveInPieces) {
  // A frame larger than one read, to cover reads that span many chunks.
  std::string motd(300000, 'm');
  std::string doc = R"({"description":")" + motd + R"("})";
  ByteServer server(ResponseFrame(doc));
  CancelFunc cancel;
  auto st = Ping(TimeoutCtx(10s, &cancel), server.Address());
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->motd, motd);
}

// Each reply breaks one step of parsing, in the order the client reads: frame length, frame,
// packet id, string length. No bytes of a frame at all is "EOF", while 3 of the announced 10 is
// "unexpected EOF". The id and string length are read from within the frame, so 01 80 ends in EOF
// although the connection is held open. In 05 00 05 'a' 'b' 'c' the frame has 3 bytes left after
// the id and the length, which must equal the string length exactly.
TEST(Ping, BadResponses) {
  const std::string ok_doc = R"({"players":{"max":1,"online":0}})";
  struct Case {
    const char* name;
    std::string reply;
    ByteServer::After after;
    std::string want;
  } cases[] = {
      {"nothing", "", ByteServer::After::kClose, "slp: read frame length: EOF"},
      {"length cut short", Bytes({0x85}), ByteServer::After::kClose, "slp: read frame length: EOF"},
      {"zero length", Bytes({0x00}), ByteServer::After::kHold, "slp: unreasonable frame length 0"},
      {"huge length", EncodeVarInt(2000000), ByteServer::After::kHold,
       "slp: unreasonable frame length 2000000"},
      {"just over 1 MiB", EncodeVarInt(1048577), ByteServer::After::kHold,
       "slp: unreasonable frame length 1048577"},
      {"negative length", EncodeVarInt(-1), ByteServer::After::kHold, "slp: unreasonable frame length -1"},
      {"six-byte VarInt", Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), ByteServer::After::kHold,
       "slp: read frame length: slp: VarInt longer than 5 bytes"},
      {"no frame", Bytes({0x0A}), ByteServer::After::kClose, "slp: read frame: EOF"},
      {"frame cut short", Bytes({0x0A, 0x00, 0x01, 0x02}), ByteServer::After::kClose,
       "slp: read frame: unexpected EOF"},
      {"packet id cut short", Bytes({0x01, 0x80}), ByteServer::After::kHold, "slp: read packet id: EOF"},
      {"packet id too long", Bytes({0x05, 0x80, 0x80, 0x80, 0x80, 0x80}), ByteServer::After::kHold,
       "slp: read packet id: slp: VarInt longer than 5 bytes"},
      {"packet id 1", ResponseFrame(ok_doc, 1), ByteServer::After::kHold,
       "slp: unexpected packet id 0x01 (want status response 0x00)"},
      {"packet id 0x7f", ResponseFrame(ok_doc, 0x7F), ByteServer::After::kHold,
       "slp: unexpected packet id 0x7f (want status response 0x00)"},
      {"no string length", Bytes({0x01, 0x00}), ByteServer::After::kHold, "slp: read string length: EOF"},
      {"string longer than frame", Bytes({0x05, 0x00, 0x05, 'a', 'b', 'c'}), ByteServer::After::kHold,
       "slp: string length 5 does not match remaining frame 3"},
      {"string shorter than frame", Bytes({0x05, 0x00, 0x01, 'a', 'b', 'c'}), ByteServer::After::kHold,
       "slp: string length 1 does not match remaining frame 3"},
      {"negative string length", Bytes({0x07, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 'a'}),
       ByteServer::After::kHold, "slp: string length -1 does not match remaining frame 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteServer server(c.reply, c.after);
    // A generous deadline: an error that only came from it would mean the
    // client waited for bytes it should not have asked for.
    CancelFunc cancel;
    auto st = Ping(TimeoutCtx(30s, &cancel), server.Address());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.want);
  }
}

// The frames are valid here, so the failure comes from the decoder; the prefix check covers both
// layers of the message, Ping's own and the decoder's "json: ". The three documents are broken
// syntax, a wrong field type and a wrong top-level type.
TEST(Ping, BadStatusJson) {
  struct Case {
    std::string doc;
  } cases[] = {{"{oops"}, {R"({"players":{"online":"two"}})"}, {"[]"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    ByteServer server(ResponseFrame(c.doc), ByteServer::After::kHold);
    CancelFunc cancel;
    auto st = Ping(TimeoutCtx(30s, &cancel), server.Address());
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().message(), StartsWith("slp: bad status JSON: json: "));
  }
}

// The server takes the request and then says nothing, so the first read of the answer is where the
// deadline strikes. The error must name that step and still match kErrDeadlineExceeded through its
// wrapping.
TEST(Ping, DeadlineEndsASilentRead) {
  ByteServer server("", ByteServer::After::kHold);
  CancelFunc cancel;
  auto st = Ping(TimeoutCtx(200ms, &cancel), server.Address());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "slp: read frame length: context deadline exceeded");
  EXPECT_TRUE(st.error().Is(kErrDeadlineExceeded));
}

TEST(Ping, CancellationEndsASilentRead) {
  // No deadline at all: only the cancellation can end the wait.
  auto [ctx, cancel] = Context().WithCancel();
  // Cancelling from the server thread, after the full request has arrived, puts the cancellation
  // past the connect and the writes, so the error is always from the frame length read. The
  // init-capture makes a copy, since C++17 does not let a lambda capture a structured binding by
  // name.
  ByteServer server("", ByteServer::After::kHold, [cancel = cancel] { cancel(); });
  auto st = Ping(ctx, server.Address());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "slp: read frame length: context canceled");
  EXPECT_TRUE(st.error().Is(kErrCanceled));
}

TEST(Ping, CanceledBeforeDialing) {
  ByteServer server(ResponseFrame("{}"));
  auto [ctx, cancel] = Context().WithCancel();
  cancel();
  auto st = Ping(ctx, server.Address());
  ASSERT_FALSE(st.ok());
  // The cancellation is reported as a dial failure with the address in it, and Is still finds
  // kErrCanceled underneath.
  EXPECT_THAT(st.error().message(), StartsWith("slp: dial " + server.Address() + ": "));
  EXPECT_TRUE(st.error().Is(kErrCanceled));
}

TEST(Ping, ConnectionRefused) {
  // A port that was free a moment ago and has no listener now.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bound but never put into listen, this socket only serves to have the kernel name a free port,
  // which is released again before Ping dials it.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  CancelFunc cancel;
  auto st = Ping(TimeoutCtx(10s, &cancel), addr);
  ASSERT_FALSE(st.ok());
  // Only the prefix is compared, because the text after "connect: " comes from the system error.
  EXPECT_THAT(st.error().message(), StartsWith("slp: dial " + addr + ": dial tcp " + addr + ": connect: "));
}

// Covers the split into host and port, then the port number. Digits are checked from left to
// right, so "99999x" is out of range as soon as 99999 passes 65535, before the "x" is seen, while
// "8x" gets as far as the "x" and is a syntax error. Signs are refused, even "+". The empty
// address has no "address ...:" part in its message.
TEST(Ping, BadAddressesFailBeforeConnecting) {
  struct Case {
    std::string addr, want;
  } cases[] = {
      {"localhost", "slp: address localhost: missing port in address"},
      {"", "slp: missing port in address"},
      {"a:b:c", "slp: address a:b:c: too many colons in address"},
      {"[::1", "slp: address [::1: missing ']' in address"},
      {"[::1]", "slp: address [::1]: missing port in address"},
      {"[::1]x:1", "slp: address [::1]x:1: missing port in address"},
      {"[::1]:1:2", "slp: address [::1]:1:2: too many colons in address"},
      {"a[b:1", "slp: address a[b:1: unexpected '[' in address"},
      {"ab]:1", "slp: address ab]:1: unexpected ']' in address"},
      {"127.0.0.1:70000", R"(slp: bad port "70000": strconv.ParseUint: parsing "70000": value out of range)"},
      {"127.0.0.1:65536", R"(slp: bad port "65536": strconv.ParseUint: parsing "65536": value out of range)"},
      {"127.0.0.1:", R"(slp: bad port "": strconv.ParseUint: parsing "": invalid syntax)"},
      {"127.0.0.1:http", R"(slp: bad port "http": strconv.ParseUint: parsing "http": invalid syntax)"},
      {"127.0.0.1:+80", R"(slp: bad port "+80": strconv.ParseUint: parsing "+80": invalid syntax)"},
      {"127.0.0.1:-1", R"(slp: bad port "-1": strconv.ParseUint: parsing "-1": invalid syntax)"},
      {"127.0.0.1:99999x",
       R"(slp: bad port "99999x": strconv.ParseUint: parsing "99999x": value out of range)"},
      {"127.0.0.1:8x", R"(slp: bad port "8x": strconv.ParseUint: parsing "8x": invalid syntax)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    // A context that is already over: reaching the dial would say so instead.
    auto [ctx, cancel] = Context().WithCancel();
    cancel();
    auto st = Ping(ctx, c.addr);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.want);
  }
}

TEST(Ping, BracketedIpv6Address) {
  int s = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // A host without IPv6 can fail at either call, so both lead to a skip rather than a failure; the
  // socket is closed only if it was opened.
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (s >= 0) ::close(s);
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  ::close(s);
  // No listener: the point is that the address is understood and dialled.
  const std::string addr = "[::1]:" + std::to_string(ntohs(a.sin6_port));
  CancelFunc cancel;
  auto st = Ping(TimeoutCtx(10s, &cancel), addr);
  ASSERT_FALSE(st.ok());
  // The brackets must survive in both places where the address is printed. What follows depends on
  // the system, so it is not compared.
  EXPECT_THAT(st.error().message(), StartsWith("slp: dial " + addr + ": dial tcp " + addr + ": "));
}

// ---------------------------------------------------------------------------
// Against an independent implementation of the protocol: the minecraft-protocol
// package for Node, run as a status-only server (tests/node/slp_server.js).

using NodeServer = testing::NodeSlpServer;

class AgainstMinecraftProtocol : public ::testing::Test {
 protected:
  // A missing HV_SOURCE_DIR is a failure, since the test setup must provide it, but an absent
  // package is only a skip. Either one in SetUp keeps the test body from running.
  void SetUp() override {
    const char* src = std::getenv("HV_SOURCE_DIR");
    ASSERT_NE(src, nullptr) << "HV_SOURCE_DIR is not set";
    if (!std::filesystem::exists(std::filesystem::path(src) / "tests/node/node_modules/minecraft-protocol")) {
      GTEST_SKIP() << "tests/node/node_modules is absent (run: npm ci --prefix tests/node)";
    }
  }
};

TEST_F(AgainstMinecraftProtocol, ComponentDescriptionAndPlayers) {
  NodeServer node(
      R"({"version":"1.21.4","max":10,"online":2,"sample":["a","b"],)"
      R"("description":{"text":"§aHello ","extra":[{"text":"§lworld","bold":true,"color":"gold"}]}})");
  // Checked before Ping, so that a server that never came up is reported as such and not as a
  // connection error.
  ASSERT_GT(node.Port(), 0) << "the node server did not start";
  CancelFunc cancel;
  auto st = Ping(TimeoutCtx(10s, &cancel), node.Address());
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->online, 2);
  EXPECT_EQ(st->max, 10);
  EXPECT_EQ(st->version, "1.21.4");
  // The options above give only a version name, so 769 shows that the number was read from the
  // server's answer.
  EXPECT_EQ(st->protocol, 769);
  EXPECT_EQ(st->motd, "Hello world");
  EXPECT_THAT(st->players, ElementsAre("a", "b"));
}

TEST_F(AgainstMinecraftProtocol, StringDescriptionNoSample) {
  NodeServer node(R"({"version":"1.20.4","max":20,"online":0,"description":"§6My §lserver"})");
  ASSERT_GT(node.Port(), 0) << "the node server did not start";
  CancelFunc cancel;
  // Both rounds share this one context, so the 10 seconds cover the two calls together.
  auto ctx = TimeoutCtx(10s, &cancel);
  // Twice on one server: every call is a connection of its own.
  for (int i = 0; i < 2; ++i) {
    auto st = Ping(ctx, node.Address());
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(st->online, 0);
    EXPECT_EQ(st->max, 20);
    EXPECT_EQ(st->version, "1.20.4");
    EXPECT_EQ(st->protocol, 765);
    EXPECT_EQ(st->motd, "My server");
    EXPECT_THAT(st->players, IsEmpty());
  }
}

}  // namespace
}  // namespace hv::slp
