// The crash-report event: the part of the Sentry event schema the agent
// fills in, and its JSON form as the envelope carries it.
#pragma once

#include <chrono>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace hv::sentry {

// One entry of the event's exception list.
struct Exception {
  std::string type;   // "std::runtime_error", "SIGSEGV"
  std::string value;  // the message; may carry credentials, so it is scrubbed
  // How the client caught it ("signalhandler", "terminate", ...); empty for
  // an exception reported by hand.
  std::string mechanism;
  bool handled = true;
};

struct Breadcrumb {
  std::chrono::system_clock::time_point timestamp;
  std::string type = "default";
  std::string category;
  std::string message;
  std::string level = "info";
  nlohmann::json data = nlohmann::json::object();
};

// The HTTP request an event happened in. Never sent: the before-send hook
// drops it, since URLs and headers are where credentials live.
struct Request {
  std::string method;
  std::string url;
  std::string query_string;
  std::map<std::string, std::string> headers;
};

struct User {
  std::string id;
  std::string username;
  std::string email;
  std::string ip_address;
};

struct Event {
  std::string event_id;  // 32 lower-case hex digits; filled in by the client when empty
  std::chrono::system_clock::time_point timestamp;  // filled in by the client when unset
  std::string level = "error";                      // "fatal", "error", "warning", "info", "debug"
  std::string platform = "native";
  std::string release;
  std::string environment;
  std::string server_name;
  std::string message;
  std::vector<Exception> exceptions;
  std::vector<Breadcrumb> breadcrumbs;
  std::map<std::string, std::string> tags;
  nlohmann::json extra = nlohmann::json::object();
  std::optional<User> user;
  std::optional<Request> request;
};

// What the client knows about where an event came from, for the hook.
struct Hint {
  std::exception_ptr original_exception;
};

// The event in Sentry's JSON form. `sdk_version` names the sending client.
nlohmann::json ToJson(const Event& event, const std::string& sdk_version);

// A new random event id (32 lower-case hex digits).
std::string NewEventId();

}  // namespace hv::sentry
