// The page's side of the page bridge, for whole-process tests: admitted once
// through the address of the agent's ui-url file (a one-time token that sets
// the secret cookie), then calling the page's methods with that cookie.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "bridge/bridge.h"

namespace hv::testing {

class PageClient {
 public:
  // `open_url`: the first line of the ui-url file,
  // "http://<host>:<port>/bridge/open?token=...".
  explicit PageClient(const std::string& open_url) {
    constexpr std::string_view kScheme = "http://";
    if (open_url.rfind(kScheme, 0) != 0) return;
    const size_t path_at = open_url.find('/', kScheme.size());
    const size_t colon = open_url.rfind(':', path_at);
    if (path_at == std::string::npos || colon == std::string::npos || colon < kScheme.size()) return;
    host_ = open_url.substr(kScheme.size(), colon - kScheme.size());
    port_ = std::stoi(open_url.substr(colon + 1, path_at - colon - 1));
    httplib::Client client(host_, port_);
    auto res = client.Get(open_url.substr(path_at));
    if (res && res->status == 303) {
      const std::string set_cookie = res->get_header_value("Set-Cookie");
      cookie_ = set_cookie.substr(0, set_cookie.find(';'));
    }
  }

  bool Admitted() const { return !cookie_.empty(); }
  const std::string& Host() const { return host_; }
  int Port() const { return port_; }
  const std::string& Cookie() const { return cookie_; }

  // The call's answer, {"result": ...} or {"error": "..."}; nothing when no
  // answer came (the agent went away).
  std::optional<nlohmann::json> Call(std::string_view method,
                                     const nlohmann::json& args = nlohmann::json::array(),
                                     std::chrono::seconds timeout = std::chrono::seconds(120)) const {
    httplib::Client client(host_, port_);
    client.set_read_timeout(timeout);
    auto res = client.Post("/bridge/call/" + bridge::QualifiedName(method), {{"Cookie", cookie_}},
                           args.dump(), "application/json");
    if (!res) return std::nullopt;
    auto answer = nlohmann::json::parse(res->body, nullptr, false);
    if (answer.is_discarded()) return std::nullopt;
    return answer;
  }

 private:
  std::string host_;
  int port_ = 0;
  std::string cookie_;
};

// A page's event stream, exactly as the bytes arrive, read on a thread of its
// own from construction until destruction (which leaves it as a page that
// closes does).
class PageEventStream {
 public:
  PageEventStream(const std::string& host, int port, httplib::Headers headers) : client_(host, port) {
    client_.set_read_timeout(std::chrono::minutes(5));
    thread_ = std::thread([this, headers = std::move(headers)] {
      client_.Get(
          "/bridge/events", headers,
          [this](const httplib::Response& res) {
            std::lock_guard lock(mu_);
            status_ = res.status;
            content_type_ = res.get_header_value("Content-Type");
            return true;
          },
          [this](const char* data, std::size_t n) {
            std::lock_guard lock(mu_);
            text_.append(data, n);
            cv_.notify_all();
            return true;
          });
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  // The stream of an admitted page.
  explicit PageEventStream(const PageClient& page)
      : PageEventStream(page.Host(), page.Port(), {{"Cookie", page.Cookie()}}) {}
  ~PageEventStream() {
    client_.stop();
    thread_.join();
  }
  PageEventStream(const PageEventStream&) = delete;
  PageEventStream& operator=(const PageEventStream&) = delete;

  // Waits until `pred` holds for the text so far; false when the stream
  // ended first or after a minute, which only turns a hang into a failure.
  bool WaitUntil(const std::function<bool(const std::string& text)>& pred) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::minutes(1), [&] { return ended_ || pred(text_); });
    return pred(text_);
  }
  // Waits until the text holds `part`. The first bytes of every stream are
  // "retry: ...": once they are here, events reach it.
  bool WaitFor(std::string_view part) {
    std::size_t from = 0;  // the text before has been searched already
    return WaitUntil([part, &from](const std::string& text) {
      if (text.find(part, from) != std::string::npos) return true;
      from = text.size() < part.size() ? 0 : text.size() - part.size();
      return false;
    });
  }
  // Waits for the server to end the stream.
  bool WaitEnded() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return ended_; });
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  int Status() {
    std::lock_guard lock(mu_);
    return status_;
  }
  std::string ContentType() {
    std::lock_guard lock(mu_);
    return content_type_;
  }

 private:
  httplib::Client client_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  int status_ = 0;
  std::string content_type_;
  bool ended_ = false;
  std::thread thread_;
};

}  // namespace hv::testing
