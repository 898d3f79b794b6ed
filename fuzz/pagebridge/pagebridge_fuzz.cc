// Arbitrary bytes as one HTTP request to the page bridge, sent on a real
// loopback connection. Every answer is an HTTP status line; a method runs
// at most once per request and only a request that ran one gets a 200 with
// a result. The secret and the address cannot be guessed, so the input may
// name them: "{HOST}" becomes the bridge's host and port, "{SECRET}" the
// secret, "{COOKIE}" the cookie that carries it, "{TOKEN}" a fresh
// bootstrap token.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/bridge.h"
#include "core/result.h"
#include "fuzz/support/fuzz_support.h"

namespace {

using hv::fuzzing::Fail;

std::atomic<int> calls{0};

// One request on a fresh connection, and the whole answer (the head only
// for an event stream, which would not end). The bridge answers nobody who
// ends their side of the connection, as browsers never do; a request that
// never completes ends when the bridge stops waiting for the rest of it.
std::string Exchange(const hv::bridge::Server& server, std::string_view request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The loopback address the bridge drew for this launch.
  if (::inet_pton(AF_INET, server.Host().c_str(), &addr.sin_addr) != 1) Fail("no address", server.Host());
  addr.sin_port = htons(static_cast<uint16_t>(server.Port()));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Fail("cannot connect");
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  while (!request.empty()) {
    const ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    request.remove_prefix(static_cast<size_t>(n));
  }
  std::string answer;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) Fail("the bridge neither answered nor closed");
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
    const size_t head_end = answer.find("\r\n\r\n");
    if (head_end != std::string::npos &&
        answer.substr(0, head_end).find("text/event-stream") != std::string::npos)
      break;
  }
  ::close(fd);
  return answer;
}

struct Bridge {
  Bridge() {
    hv::bridge::Methods methods;
    auto echo = [](const hv::Context&, const nlohmann::json& args) -> hv::Result<nlohmann::ordered_json> {
      ++calls;
      if (!args.empty() && args[0] == "fail") return hv::Error("ui: the call failed");
      if (!args.empty() && args[0] == "throw") throw std::runtime_error("the method threw");
      return nlohmann::ordered_json(args);
    };
    methods[hv::bridge::QualifiedName("GetSettings")] = echo;
    methods["Echo"] = echo;
    hv::bridge::Files files = {{"index.html", "<html><head><title>x</title></head><body></body></html>"},
                               {"assets/app.js", "console.log(1)"}};
    hv::bridge::Options options;
    options.heartbeat = std::chrono::milliseconds(20);
    options.write_timeout = std::chrono::milliseconds(500);
    // A request cut short is the common case here: waited for briefly.
    options.read_timeout = std::chrono::milliseconds(100);
    options.max_body = 64 << 10;
    server = std::make_unique<hv::bridge::Server>(std::move(methods), std::move(files), std::move(options));
    if (hv::Error err = server->Start()) Fail("bridge does not start", err.message());
    host = server->Address().substr(std::string_view("http://").size());
    // The secret, as a page gets it: from the bootstrap address's cookie.
    const std::string open = Token();
    const std::string answer =
        Exchange(*server, "GET /bridge/open?token=" + open + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    const size_t at = answer.find("Set-Cookie: ");
    if (at == std::string::npos) Fail("no cookie from the bootstrap address", answer);
    cookie = answer.substr(at + 12, answer.find(';', at) - at - 12);
    secret = cookie.substr(cookie.find('=') + 1);
  }

  std::string Token() const {
    auto url = server->BootstrapUrl();
    if (!url.ok()) Fail("no bootstrap address", url.error().message());
    return url->substr(url->find("token=") + 6);
  }

  std::unique_ptr<hv::bridge::Server> server;
  std::string host;
  std::string cookie;
  std::string secret;
};

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Bridge kBridge;
  std::string request(reinterpret_cast<const char*>(data), size);
  ReplaceAll(request, "{HOST}", kBridge.host);
  ReplaceAll(request, "{SECRET}", kBridge.secret);
  ReplaceAll(request, "{COOKIE}", kBridge.cookie);
  if (request.find("{TOKEN}") != std::string::npos) ReplaceAll(request, "{TOKEN}", kBridge.Token());

  const int before = calls.load();
  const std::string answer = Exchange(*kBridge.server, request);
  const int ran = calls.load() - before;
  if (ran > 1) Fail("one request ran several methods", request);
  if (answer.empty()) {
    if (ran != 0) Fail("a method ran and the page got no answer", request);
    return 0;
  }
  if (answer.size() < 12 || !answer.starts_with("HTTP/1.1 ")) Fail("an answer that is not HTTP", answer);
  const std::string code = answer.substr(9, 3);
  if (code.find_first_not_of("0123456789") != std::string::npos)
    Fail("a status that is not a number", answer);
  const size_t head_end = answer.find("\r\n\r\n");
  const std::string body = head_end == std::string::npos ? std::string() : answer.substr(head_end + 4);
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  const bool result = code == "200" && doc.is_object() && doc.contains("result");
  if (ran == 1 && code != "200") Fail("a method ran and the answer is a refusal", answer);
  if (ran == 1 && !(doc.is_object() && (doc.contains("result") || doc.contains("error"))))
    Fail("a method ran and the answer holds neither its result nor its error", answer);
  if (ran == 0 && result) Fail("a result without a method call", answer);
  return 0;
}
