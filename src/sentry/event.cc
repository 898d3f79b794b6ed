#include "sentry/event.h"

#include <random>

#include "core/format.h"

namespace hv::sentry {

namespace {

using nlohmann::json;

// The operating system the event comes from, as Sentry's "os" context
// names it.
constexpr const char* kOsName =
#if defined(_WIN32)
    "Windows";
#elif defined(__APPLE__)
    "macOS";
#else
    "Linux";
#endif

void PutIf(json& obj, const char* key, const std::string& value) {
  if (!value.empty()) obj[key] = value;
}

json ExceptionJson(const Exception& ex) {
  json out = json::object();
  PutIf(out, "type", ex.type);
  PutIf(out, "value", ex.value);
  if (!ex.mechanism.empty()) out["mechanism"] = {{"type", ex.mechanism}, {"handled", ex.handled}};
  return out;
}

json BreadcrumbJson(const Breadcrumb& b) {
  json out = {{"timestamp", FormatRfc3339Nano(b.timestamp)}};
  PutIf(out, "type", b.type);
  PutIf(out, "category", b.category);
  PutIf(out, "message", b.message);
  PutIf(out, "level", b.level);
  if (!b.data.is_null() && !b.data.empty()) out["data"] = b.data;
  return out;
}

}  // namespace

json ToJson(const Event& event, const std::string& sdk_version) {
  json out = json::object();
  out["event_id"] = event.event_id;
  out["timestamp"] = FormatRfc3339Nano(event.timestamp);
  PutIf(out, "level", event.level);
  PutIf(out, "platform", event.platform);
  PutIf(out, "release", event.release);
  PutIf(out, "environment", event.environment);
  PutIf(out, "server_name", event.server_name);
  PutIf(out, "message", event.message);
  if (!event.exceptions.empty()) {
    json values = json::array();
    for (const auto& ex : event.exceptions) values.push_back(ExceptionJson(ex));
    out["exception"] = {{"values", std::move(values)}};
  }
  if (!event.breadcrumbs.empty()) {
    json values = json::array();
    for (const auto& b : event.breadcrumbs) values.push_back(BreadcrumbJson(b));
    out["breadcrumbs"] = {{"values", std::move(values)}};
  }
  if (!event.tags.empty()) out["tags"] = event.tags;
  if (!event.extra.is_null() && !event.extra.empty()) out["extra"] = event.extra;
  if (event.user) {
    json user = json::object();
    PutIf(user, "id", event.user->id);
    PutIf(user, "username", event.user->username);
    PutIf(user, "email", event.user->email);
    PutIf(user, "ip_address", event.user->ip_address);
    out["user"] = std::move(user);
  }
  if (event.request) {
    json req = json::object();
    PutIf(req, "method", event.request->method);
    PutIf(req, "url", event.request->url);
    PutIf(req, "query_string", event.request->query_string);
    if (!event.request->headers.empty()) req["headers"] = event.request->headers;
    out["request"] = std::move(req);
  }
  out["contexts"] = {{"os", {{"name", kOsName}}}};
  out["sdk"] = {{"name", "hv-agent"}, {"version", sdk_version}};
  return out;
}

std::string NewEventId() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  uint64_t bits = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i % 16 == 0) bits = rng();
    out[i] = kHex[bits & 0xf];
    bits >>= 4;
  }
  return out;
}

}  // namespace hv::sentry
