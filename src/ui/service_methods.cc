/*
 * Builds the table through which the page's JSON calls reach the agent service. An entry is a
 * small adapter: where a call needs an argument it takes the first one and rejects a wrong JSON
 * type before the service is touched, then it calls the service and turns the outcome into ordered
 * JSON or an error. The adapters share one plain pointer to the service and keep no state of their
 * own. Calls that can only succeed or fail answer null on success through a common helper.
 */
#include "ui/service_methods.h"

#include <string>

namespace hv::ui {

namespace {

using Json = nlohmann::json;
using Ojson = nlohmann::ordered_json;

// The first argument of a call, or null.
const Json& Arg0(const Json& args) {
  // Arg0 returns a reference, so the null it may hand out has to outlive the call. A
  // function-local static does, and C++ initialises it once even when calls arrive on several
  // threads.
  static const Json kNull;
  // Both checks come before the index. An object such as {"a": 1} or an empty array gives null,
  // which the callers' type checks then reject; for ["x", "y"] the result is "x" and the rest is
  // ignored. The reference points into args and is valid only as long as args.
  if (args.is_array() && !args.empty()) return args[0];
  return kNull;
}

Result<nlohmann::ordered_json> Done(const Error& e) {
  // An Error tests true when it carries a failure. The null below therefore means success and
  // nothing else.
  if (e) return e;
  return Json(nullptr);
}

}  // namespace

void AddMethod(bridge::Methods& methods, std::string_view name, bridge::Method method) {
  // Registering a name twice keeps the later handler. A plain insert would silently keep the first
  // one and break replacement.
  methods.insert_or_assign(bridge::QualifiedName(name), std::move(method));
}

bridge::Methods PageMethods(AgentService& service) {
  // Each lambda copies this pointer, which neither copies the service nor keeps it alive.
  AgentService* s = &service;
  bridge::Methods m;
  AddMethod(m, "ListGames", [s](const Context&, const Json&) -> Result<nlohmann::ordered_json> {
    auto games = s->ListGames();
    if (!games.ok()) return games.error();
    Ojson list = Ojson::array();
    for (const auto& g : *games) list.push_back(Ojson(catalog::ToJson(g)));
    return list;
  });
  AddMethod(m, "GetHardware", [s](const Context&, const Json&) -> Result<nlohmann::ordered_json> {
    auto hw = s->GetHardware();
    if (!hw.ok()) return hw.error();
    return Ojson(ToJson(*hw));
  });
  AddMethod(m, "Install", [s](const Context&, const Json& args) -> Result<nlohmann::ordered_json> {
    // Field checks happen in this conversion. A gameId of 7 ends here with its error, and Install
    // is not called.
    auto req = InstallRequestFromJson(Arg0(args));
    if (!req.ok()) return req.error();
    return Done(s->Install(*req));
  });
  AddMethod(m, "SubscribeServer", [s](const Context&, const Json&) -> Result<nlohmann::ordered_json> {
    auto snap = s->SubscribeServer();
    // No mounted server is an ordinary result, null, and not an error.
    return snap ? Ojson(ToJson(*snap)) : Ojson(nullptr);
  });
  AddMethod(m, "SubscribeConsole", [s](const Context&, const Json&) -> Result<nlohmann::ordered_json> {
    // Starting from an explicit array makes an empty console answer [], where a default JSON value
    // would answer null.
    Ojson list = Ojson::array();
    for (const auto& line : s->SubscribeConsole()) list.push_back(Ojson(console::ToJson(line)));
    return list;
  });
  AddMethod(m, "SendCommand", [s](const Context&, const Json& args) -> Result<nlohmann::ordered_json> {
    const Json& cmd = Arg0(args);
    // get<std::string>() throws on any other JSON type, so [42] and a missing argument must both
    // be turned away first.
    if (!cmd.is_string()) return Error("ui: SendCommand needs a command text");
    return Done(s->SendCommand(cmd.get<std::string>()));
  });
  AddMethod(m, "StartServer", [s](const Context&, const Json&) -> Result<nlohmann::ordered_json> {
    return Done(s->StartServer());
  });
  AddMethod(m, "StopServer", [s](const Context&, const Json&) -> Result<nlohmann::ordered_json> {
    return Done(s->StopServer());
  });
  AddMethod(m, "RestartServer", [s](const Context&, const Json&) -> Result<nlohmann::ordered_json> {
    return Done(s->RestartServer());
  });
  AddMethod(m, "OpenConsentPage", [s](const Context&, const Json& args) -> Result<nlohmann::ordered_json> {
    const Json& game = Arg0(args);
    if (!game.is_string()) return Error("ui: OpenConsentPage needs a game id");
    return Done(s->OpenConsentPage(game.get<std::string>()));
  });
  AddMethod(m, "GetSettings", [s](const Context&, const Json&) -> Result<nlohmann::ordered_json> {
    return Ojson(settings::ToJson(s->GetSettings()));
  });
  AddMethod(m, "UpdateSettings", [s](const Context&, const Json& args) -> Result<nlohmann::ordered_json> {
    const Json& patch = Arg0(args);
    // Only the outer type is checked here. Bad values inside the object, such as an unsupported
    // channel, are refused by the service.
    if (!patch.is_object()) return Error("ui: UpdateSettings needs a settings object");
    return Done(s->UpdateSettings(patch));
  });

  // Device link (LinkFlow) and self-update (UpdateFlow), through the service.
  AddMethod(m, "BeginLink", [s](const Context&, const Json&) -> Result<nlohmann::ordered_json> {
    return Done(s->BeginLink());
  });
  AddMethod(m, "OpenLinkPage", [s](const Context&, const Json&) -> Result<nlohmann::ordered_json> {
    return Done(s->OpenLinkPage());
  });
  AddMethod(m, "UnlinkDevice", [s](const Context&, const Json&) -> Result<nlohmann::ordered_json> {
    return Done(s->UnlinkDevice());
  });
  AddMethod(m, "GetPendingUpdate", [s](const Context&, const Json&) -> Result<nlohmann::ordered_json> {
    auto info = s->GetPendingUpdate();
    return info ? Ojson(update::ToJson(*info)) : Ojson(nullptr);
  });
  AddMethod(m, "OpenUpdateNotes", [s](const Context&, const Json&) -> Result<nlohmann::ordered_json> {
    return Done(s->OpenUpdateNotes());
  });
  AddMethod(m, "ApplyUpdate", [s](const Context&, const Json&) -> Result<nlohmann::ordered_json> {
    return Done(s->ApplyUpdate());
  });

  // Backups (ui::BackupFlow through the service).
  AddMethod(m, "ListBackups", [s](const Context&, const Json&) -> Result<nlohmann::ordered_json> {
    auto list = s->ListBackups();
    if (!list.ok()) return list.error();
    Ojson out = Ojson::array();
    for (const auto& info : *list) out.push_back(Ojson(ToJson(info)));
    return out;
  });
  AddMethod(m, "CreateBackup", [s](const Context&, const Json&) -> Result<nlohmann::ordered_json> {
    return Done(s->CreateBackup());
  });
  // The entry that passes the call's Context on to the service; the others ignore it.
  AddMethod(m, "RestoreBackup", [s](const Context& ctx, const Json& args) -> Result<nlohmann::ordered_json> {
    const Json& file = Arg0(args);
    if (!file.is_string()) return Error("ui: RestoreBackup needs a backup file name");
    return Done(s->RestoreBackup(ctx, file.get<std::string>()));
  });

  // The watch's health history (ui::WatchFlow through the service).
  AddMethod(m, "GetHealthHistory", [s](const Context&, const Json&) -> Result<nlohmann::ordered_json> {
    Ojson samples = Ojson::array();
    for (const auto& sample : s->GetHealthHistory()) samples.push_back(watch::ToJson(sample));
    return samples;
  });

  return m;
}

}  // namespace hv::ui
