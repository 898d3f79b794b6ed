#include "net/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "support/loopback_server.h"

namespace hv::net {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;

// A latch the server's handlers wait on, so a test decides when a slow
// response continues; the destructor releases every waiter.
class Gate {
 public:
  ~Gate() { Open(); }
  void Open() {
    {
      // The flag changes under the mutex so that a waiter cannot test it, find it false and then
      // miss the notification before it sleeps. The inner block releases the lock before
      // notify_all(), so woken threads need not wait for it.
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu_);
    // The predicate covers spurious wake-ups and a gate opened before Wait() was called. Nothing
    // closes the gate again, so later calls return at once.
    cv_.wait(lk, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = srv_.Server();
    s.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Thing", "v1");
      res.set_content("hello world", "text/plain");
    });
    s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      if (res.status != 204 && res.status != 304) res.set_content("status body", "text/plain");
    });
    s.Get("/echo-headers", [](const httplib::Request& req, httplib::Response& res) {
      std::string out;
      for (const char* h : {"User-Agent", "X-Token", "Authorization", "Content-Type", "Accept-Encoding"}) {
        out += std::string(h) + "=" + (req.has_header(h) ? req.get_header_value(h) : "<none>") + "\n";
      }
      res.set_content(out, "text/plain");
    });
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + " " + req.body + " ct=" + req.get_header_value("Content-Type"),
                      "text/plain");
    };
    s.Post("/echo", echo);
    s.Get("/echo", echo);
    // /chain/N redirects N times (relative Locations), then answers "done".
    s.Get(R"(/chain/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      int n = std::stoi(req.matches[1]);
      if (n == 0) {
        res.set_content("done", "text/plain");
        return;
      }
      res.status = 302;
      res.set_header("Location", std::to_string(n - 1));
      res.set_content(std::string(100000, 'r'), "text/plain");  // never read
    });
    s.Post(R"(/redirect/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_header("Location", "/echo");
    });
    s.Get("/no-location", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_content("no location", "text/plain");
    });
    s.Get("/big", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(big_size_, "application/octet-stream",
                               [](size_t offset, size_t length, httplib::DataSink& sink) {
                                 std::string block(std::min<size_t>(length, 64 * 1024), '\0');
                                 for (size_t i = 0; i < block.size(); ++i) {
                                   block[i] = static_cast<char>((offset + i) % 251);
                                 }
                                 sink.write(block.data(), block.size());
                                 return true;
                               });
    });
    // Sends 64 KiB, then waits for the gate before the rest.
    s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1 << 20, "application/octet-stream",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset > 0) gate_.Wait();
                                 std::string block(64 * 1024, 's');
                                 sink.write(block.data(), block.size());
                                 return true;
                               });
    });
    // Waits for the gate before answering at all.
    s.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      gate_.Wait();
      res.set_content("late", "text/plain");
    });
    // Announces 1000 bytes, sends 600 and closes.
    s.Get("/truncated", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1000, "application/octet-stream",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;
                                 std::string block(600, 't');
                                 sink.write(block.data(), block.size());
                                 return true;
                               });
    });
    s.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      ++requests_;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    srv_.Start();
  }

  void TearDown() override {
    // The gate opens first because a handler blocked in Wait() cannot finish, and stopping the
    // server could then hang on it.
    gate_.Open();
    srv_.Stop();
  }

  // Runs `attempt` with a time limit of 150 ms, then twice that and so on up
  // to 9.6 s, until an attempt says the limit ran out where the test means it
  // to: on a loaded machine the first limits may run out before the request
  // is even sent. False when none did.
  static bool WithGrowingLimit(const std::function<bool(std::chrono::milliseconds)>& attempt) {
    for (std::chrono::milliseconds limit = 150ms; limit <= 9600ms; limit *= 2) {
      if (attempt(limit)) return true;
    }
    return false;
  }

  // Whether a stalled request ended by a time limit (expected): with the
  // deadline error, from the client's own limit (`client_limit`) or the
  // caller's context.
  static bool EndedByLimit(const Result<Response>& resp, bool client_limit) {
    if (resp.ok()) {
      ADD_FAILURE() << "a stalled request succeeded";
      return false;
    }
    EXPECT_TRUE(resp.error().Is(kErrDeadlineExceeded)) << resp.error().message();
    const auto* re = resp.error().As<RequestError>();
    EXPECT_NE(re, nullptr);
    if (re != nullptr) {
      EXPECT_EQ(re->timeout(), client_limit);
    }
    return true;
  }

  // Handlers reach the members below through this. Those members are destroyed before srv_, so the
  // server has to be stopped in TearDown() and not left to its destructor.
  LoopbackServer srv_;
  Gate gate_;
  size_t big_size_ = 3 * 1024 * 1024 + 17;
  std::atomic<int> requests_{0};
};

// An HTTP error status is still a successful call: resp.ok() tells only whether the exchange
// worked, and callers must look at status themselves.
TEST_F(HttpTest, EveryStatusIsReturnedAsIs) {
  Client http;
  struct Case {
    int status;
    const char* body;
  };
  const Case cases[] = {
      {200, "status body"}, {204, ""}, {304, ""}, {404, "status body"}, {500, "status body"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    auto resp = http.Get(Context(), srv_.Url("/status/" + std::to_string(c.status)));
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->body, c.body);
    EXPECT_EQ(resp->url, srv_.Url("/status/" + std::to_string(c.status)));
  }
}

TEST_F(HttpTest, HeadersAreLookedUpWithoutLetterCase) {
  Client http;
  auto resp = http.Get(Context(), srv_.Url("/hello"));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->body, "hello world");
  EXPECT_EQ(resp->headers.Get("x-thing"), "v1");
  EXPECT_EQ(resp->headers.Get("CONTENT-TYPE"), "text/plain");
  // "hello world" is 11 bytes.
  EXPECT_EQ(resp->headers.Get("Content-Length"), "11");
  EXPECT_FALSE(resp->headers.Has("X-Missing"));
}

TEST_F(HttpTest, RequestHeadersAreSent) {
  Client http;
  auto plain = http.Get(Context(), srv_.Url("/echo-headers"));
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_NE(plain->body.find("User-Agent=hv-agent\n"), std::string::npos) << plain->body;
  EXPECT_NE(plain->body.find("X-Token=<none>\n"), std::string::npos);
  // No transparent compression: the bytes hashed are the bytes served.
  EXPECT_NE(plain->body.find("Accept-Encoding=<none>\n"), std::string::npos);

  auto custom = http.Get(Context(), srv_.Url("/echo-headers"),
                         {{"User-Agent", "halvorn-agent (+https://example.test)"}, {"x-token", "abc"}});
  ASSERT_TRUE(custom.ok()) << custom.error().message();
  EXPECT_NE(custom->body.find("User-Agent=halvorn-agent (+https://example.test)\n"), std::string::npos)
      << custom->body;
  // The field was sent as "x-token"; the server also looks names up without regard to case.
  EXPECT_NE(custom->body.find("X-Token=abc\n"), std::string::npos);
}

TEST_F(HttpTest, HeaderInjectionIsRefusedBeforeTheNetwork) {
  Client http;
  auto bad_value = http.Get(Context(), srv_.Url("/hello"), {{"X-A", "v\r\nX-Injected: 1"}});
  ASSERT_FALSE(bad_value.ok());
  EXPECT_NE(bad_value.error().message().find("invalid header field value"), std::string::npos);
  auto bad_name = http.Get(Context(), srv_.Url("/hello"), {{"X A", "v"}});
  ASSERT_FALSE(bad_name.ok());
  EXPECT_NE(bad_name.error().message().find("invalid header field name"), std::string::npos);
  // Both requests fail in CheckRequest(), which runs ahead of the transport, so not even a
  // connection reaches the server.
  EXPECT_EQ(requests_.load(), 0);
}

TEST_F(HttpTest, PostSendsTheBody) {
  Client http;
  auto resp = http.Post(Context(), srv_.Url("/echo"), R"({"a":1})", {{"Content-Type", "application/json"}});
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->body, R"(POST {"a":1} ct=application/json)");
  // Without a Content-Type none is made up.
  auto bare = http.Post(Context(), srv_.Url("/echo"), "x=1");
  ASSERT_TRUE(bare.ok()) << bare.error().message();
  // Nothing follows "ct=", so no type was sent. libcurl by itself labels a POST body as form data,
  // which the transport has to suppress.
  EXPECT_EQ(bare->body, "POST x=1 ct=");
}

TEST_F(HttpTest, RedirectsAreFollowedAndTheHookSeesEachOne) {
  std::vector<std::pair<std::string, int>> seen;
  // The hook runs after a redirect's head arrived and before the next request, so made is 1 when
  // the second request is about to go out. An empty Error lets it proceed.
  Client http({.check_redirect = [&](const Request& next, int made) {
    seen.emplace_back(next.url, made);
    return Error();
  }});
  auto resp = http.Get(Context(), srv_.Url("/chain/3"));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "done");
  EXPECT_EQ(resp->url, srv_.Url("/chain/0"));
  const std::vector<std::pair<std::string, int>> want = {
      {srv_.Url("/chain/2"), 1}, {srv_.Url("/chain/1"), 2}, {srv_.Url("/chain/0"), 3}};
  EXPECT_EQ(seen, want);
}

TEST_F(HttpTest, HookRefusalFailsWithItsErrorNamingTheTarget) {
  const Error refused("not on the list");
  Client http({.check_redirect = [&](const Request& next, int) {
    // The redirect to /chain/2 is allowed and the one to /chain/1 refused, so the server sees two
    // requests: /chain/3 and /chain/2. The error names the target that was refused, not the URL
    // that redirected to it.
    return next.url.ends_with("/chain/1") ? refused : Error();
  }});
  auto resp = http.Get(Context(), srv_.Url("/chain/3"));
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().Is(refused));
  EXPECT_EQ(resp.error().message(), "Get \"" + srv_.Url("/chain/1") + "\": not on the list");
  EXPECT_EQ(requests_.load(), 2);
}

TEST_F(HttpTest, DefaultRuleAllowsTenRequests) {
  Client http;
  // Nine redirects and the final answer make 10 requests, which is just within the limit.
  auto nine = http.Get(Context(), srv_.Url("/chain/9"));
  ASSERT_TRUE(nine.ok()) << nine.error().message();
  EXPECT_EQ(nine->body, "done");
  // Here the tenth request is /chain/1. Its redirect finds the count already at 10, so /chain/0 is
  // named in the error but not requested.
  auto ten = http.Get(Context(), srv_.Url("/chain/10"));
  ASSERT_FALSE(ten.ok());
  EXPECT_EQ(ten.error().message(), "Get \"" + srv_.Url("/chain/0") + "\": stopped after 10 redirects");
}

TEST_F(HttpTest, RedirectMethodRules) {
  Client http;
  struct Case {
    int status;
    const char* want;
  };
  // 301/302/303 turn a POST into a GET without body; 307/308 repeat it.
  const Case cases[] = {{301, "GET  ct="},
                        {302, "GET  ct="},
                        {303, "GET  ct="},
                        {307, "POST payload ct=text/plain"},
                        {308, "POST payload ct=text/plain"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    auto resp = http.Post(Context(), srv_.Url("/redirect/" + std::to_string(c.status)), "payload",
                          {{"Content-Type", "text/plain"}});
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    // When the body is dropped its Content-Type goes with it, hence the empty "ct=" for 301 to
    // 303.
    EXPECT_EQ(resp->body, c.want);
  }
}

// A redirect status alone does not make a hop a redirect. Without a Location there is nowhere to
// go, so the body is passed on as for any other response.
TEST_F(HttpTest, RedirectWithoutLocationIsTheResponse) {
  Client http;
  auto resp = http.Get(Context(), srv_.Url("/no-location"));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->body, "no location");
}

TEST_F(HttpTest, CredentialsDoNotFollowToAnotherHost) {
  // This test needs only its own server. TearDown() calls Stop() on this one again, so Stop() must
  // accept a second call.
  srv_.Stop();
  LoopbackServer other;
  other.Server().Get("/echo-headers", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("Authorization=" + req.get_header_value("Authorization"), "text/plain");
  });
  // The handler captures the server by reference and asks for its port when a request arrives, by
  // which time Start() has run.
  other.Server().Get("/hop", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    // Same address, another host name.
    res.set_header("Location", "http://localhost:" + std::to_string(other.port()) + "/echo-headers");
  });
  other.Start();
  Client http;
  // The control case: the header does reach the server on a direct request, so its absence below
  // is due to the redirect.
  auto same = http.Get(Context(), other.Url("/echo-headers"), {{"Authorization", "Bearer t"}});
  ASSERT_TRUE(same.ok()) << same.error().message();
  EXPECT_EQ(same->body, "Authorization=Bearer t");
  auto moved = http.Get(Context(), other.Url("/hop"), {{"Authorization", "Bearer t"}});
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  // Hosts are compared by name, not by address, so localhost counts as foreign although the same
  // server answers, and FollowRedirect() removes Authorization.
  EXPECT_EQ(moved->body, "Authorization=");
}

TEST_F(HttpTest, BodyIsStreamedInPieces) {
  Client http;
  size_t total = 0, pieces = 0, largest = 0;
  bool order_ok = true;
  int head_status = 0;
  BodySink sink;
  sink.on_head = [&](const Response& r) {
    head_status = r.status;
    EXPECT_EQ(total, 0u);  // the head comes before any byte
    return Error();
  };
  sink.on_data = [&](std::string_view chunk) {
    for (size_t i = 0; i < chunk.size(); ++i) {
      // total is advanced only after this loop, so total + i is the byte's offset in the whole
      // body. Both sides are char, so its signedness does not matter.
      if (chunk[i] != static_cast<char>((total + i) % 251)) order_ok = false;
    }
    total += chunk.size();
    largest = std::max(largest, chunk.size());
    ++pieces;
    return Error();
  };
  Request req;
  req.url = srv_.Url("/big");
  auto resp = http.Send(Context(), req, sink);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(head_status, 200);
  EXPECT_EQ(total, big_size_);
  EXPECT_TRUE(order_ok);
  EXPECT_GT(pieces, 1u);
  // Bounds the size of one piece, which shows that the transport hands data on as it comes instead
  // of gathering it first.
  EXPECT_LE(largest, 256u * 1024);
  EXPECT_TRUE(resp->body.empty());
}

TEST_F(HttpTest, CollectingStopsAtTheLimit) {
  Client http;
  // The limits sit on the edges of Fetch(). At 0 it stops at the head; at 1 and at size - 1 it
  // cuts a piece short; at the exact size the last piece fills the room and stops the transfer; at
  // size + 1 the body ends by itself.
  for (uint64_t limit :
       {uint64_t{0}, uint64_t{1}, uint64_t{big_size_ - 1}, uint64_t{big_size_}, uint64_t{big_size_ + 1}}) {
    SCOPED_TRACE(limit);
    auto resp = http.Get(Context(), srv_.Url("/big"), {}, limit);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->body.size(), std::min<uint64_t>(limit, big_size_));
  }
}

TEST_F(HttpTest, SinkErrorIsReturnedUnchanged) {
  Client http;
  const Error disk_full("write x: no space left on device");
  BodySink sink;
  size_t calls = 0;
  sink.on_data = [&](std::string_view) {
    ++calls;
    return disk_full;
  };
  Request req;
  req.url = srv_.Url("/big");
  auto resp = http.Send(Context(), req, sink);
  ASSERT_FALSE(resp.ok());
  // Compared with == and not Is(), since a wrapped error would also satisfy Is(). The sink's error
  // must come back without the Get "url" prefix.
  EXPECT_TRUE(resp.error() == disk_full);
  // The first error ends the transfer; later pieces must not reach a sink that has failed.
  EXPECT_EQ(calls, 1u);

  BodySink refuse_head;
  refuse_head.on_head = [&](const Response&) { return disk_full; };
  refuse_head.on_data = [&](std::string_view) {
    ADD_FAILURE() << "no body after a refused head";
    return Error();
  };
  resp = http.Send(Context(), req, refuse_head);
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error() == disk_full);
}

TEST_F(HttpTest, CancellationInTheMiddleOfTheBody) {
  Client http;
  auto [ctx, cancel] = Context().WithCancel();
  size_t received = 0;
  // joinable() doubles as the "already started" flag. Assigning to a thread that is still joinable
  // terminates the program, so the sink may start it only once.
  std::thread canceller;
  BodySink sink;
  // The init-capture gives the lambda its own copy of cancel, a structured binding, which not
  // every compiler lets a lambda capture by reference.
  sink.on_data = [&, cancel = cancel](std::string_view chunk) {
    received += chunk.size();
    // Cancel from another thread while the transfer waits for the rest.
    if (received >= 64 * 1024 && !canceller.joinable()) canceller = std::thread(cancel);
    return Error();
  };
  Request req;
  req.url = srv_.Url("/slow");
  auto resp = http.Send(ctx, req, sink);
  // Joined before the assertions, because a failing ASSERT returns from the test and destroying a
  // joinable thread terminates the program.
  if (canceller.joinable()) canceller.join();
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().Is(kErrCanceled)) << resp.error().message();
  EXPECT_EQ(resp.error().message(), "Get \"" + srv_.Url("/slow") + "\": context canceled");
  // The gate stays shut until TearDown(), so the rest of the body cannot arrive and let the call
  // succeed before the cancellation is noticed.
  EXPECT_EQ(received, 64u * 1024);
  const auto* re = resp.error().As<RequestError>();
  ASSERT_NE(re, nullptr);
  EXPECT_FALSE(re->timeout());
}

TEST_F(HttpTest, ContextDeadlineWhileAwaitingHeaders) {
  Client http;
  EXPECT_TRUE(WithGrowingLimit([&](std::chrono::milliseconds limit) {
    const int before = requests_;
    auto [ctx, cancel] = Context().WithTimeout(limit);
    auto resp = http.Get(ctx, srv_.Url("/stall"));
    if (!EndedByLimit(resp, false)) return true;
    return requests_ > before;  // the server holds it: the deadline came while awaiting its headers
  })) << "no request reached the server before its deadline";
}

TEST_F(HttpTest, ClientTimeoutCoversTheBody) {
  Request req;
  req.url = srv_.Url("/slow");
  EXPECT_TRUE(WithGrowingLimit([&](std::chrono::milliseconds limit) {
    Client http({.timeout = limit});
    bool head = false;
    size_t received = 0;
    BodySink sink;
    sink.on_head = [&](const Response&) {
      head = true;
      return Error();
    };
    sink.on_data = [&](std::string_view chunk) {
      received += chunk.size();
      return Error();
    };
    auto resp = http.Send(Context(), req, sink);
    if (!EndedByLimit(resp, true)) return true;
    EXPECT_EQ(resp.error().message(), "Get \"" + srv_.Url("/slow") +
                                          "\": context deadline exceeded (Client.Timeout exceeded while " +
                                          (head ? "reading body)" : "awaiting headers)"));
    return received == 64u * 1024;  // the limit ran out while the body waited at the server's gate
  })) << "no response body reached the server's gate before the limit";
}

TEST_F(HttpTest, TruncatedBodyIsAnError) {
  Client http;
  auto resp = http.Get(Context(), srv_.Url("/truncated"));
  ASSERT_FALSE(resp.ok());
  // rfind() with position 0 tests for a prefix. The rest of the message is the transport's own
  // wording and is left open.
  EXPECT_EQ(resp.error().message().rfind("Get \"" + srv_.Url("/truncated") + "\": ", 0), 0u)
      << resp.error().message();
  EXPECT_FALSE(resp.error().Is(kErrCanceled));
}

TEST_F(HttpTest, RefusalsBeforeTheNetwork) {
  Client http;
  struct Case {
    std::string url;
    // Empty means that only the failure is checked, as for the URL with the unclosed bracket,
    // where the URL parser words the error.
    std::string message;
  };
  const Case cases[] = {
      {"ftp://127.0.0.1/x", R"(Get "ftp://127.0.0.1/x": unsupported protocol scheme "ftp")"},
      {"file:///etc/passwd", R"(Get "file:///etc/passwd": unsupported protocol scheme "file")"},
      {"127.0.0.1/x", R"(Get "127.0.0.1/x": unsupported protocol scheme "")"},
      {"http://[::1/x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto resp = http.Get(Context(), c.url);
    ASSERT_FALSE(resp.ok());
    if (!c.message.empty()) {
      EXPECT_EQ(resp.error().message(), c.message);
    }
  }
  auto [ctx, cancel] = Context().WithCancel();
  // This request is valid and passes CheckRequest(), so it is the ended context that must keep it
  // from the server.
  cancel();
  auto resp = http.Get(ctx, srv_.Url("/hello"));
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().Is(kErrCanceled));
  EXPECT_EQ(requests_.load(), 0);
}

TEST_F(HttpTest, ConnectionRefused) {
  LoopbackServer closed;
  // Starting and stopping a server yields a port that was just in use and now has no listener, so
  // connecting to it should fail.
  closed.Start();
  const std::string url = closed.Url("/x");
  closed.Stop();
  Client http;
  auto resp = http.Get(Context(), url);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().message().rfind("Get \"" + url + "\": ", 0), 0u) << resp.error().message();
}

// A transport layered over another: rewrites every request to the test
// server, as a rewriting layer for a linked device would.
class RewritingTransport : public Transport {
 public:
  RewritingTransport(std::shared_ptr<Transport> inner, std::string base)
      : inner_(std::move(inner)), base_(std::move(base)) {}
  Error RoundTrip(const Context& ctx, const Request& req, const BodySink& sink) override {
    Request copy = req;
    copy.url = base_ + req.url.substr(req.url.find('/', req.url.find("//") + 2));
    seen.push_back(req.url);
    // Context and sink pass through untouched, so cancellation and sink errors behave as they
    // would without this layer.
    return inner_->RoundTrip(ctx, copy, sink);
  }
  std::vector<std::string> seen;

 private:
  std::shared_ptr<Transport> inner_;
  std::string base_;
};

TEST_F(HttpTest, TransportsCompose) {
  // The concrete pointer type is kept so that seen can be read after the call; the client holds
  // the same object as a plain Transport.
  auto rewriting = std::make_shared<RewritingTransport>(DefaultTransport(), srv_.Base());
  Client http({.transport = rewriting});
  auto resp = http.Get(Context(), "https://api.example.invalid/chain/1");
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->body, "done");
  const std::vector<std::string> want = {"https://api.example.invalid/chain/1",
                                         "https://api.example.invalid/chain/0"};
  // The second URL still has the original host because the client resolves the relative Location
  // against the URL it asked for, not the rewritten one. The rewriting therefore stays invisible
  // above the transport.
  EXPECT_EQ(rewriting->seen, want);
}

}  // namespace
}  // namespace hv::net
