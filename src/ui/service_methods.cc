#include "ui/service_methods.h"

#include <string>

namespace hv::ui {

namespace {

using json = nlohmann::json;

// The first argument of a call, or null.
const json& Arg0(const json& args) {
  static const json kNull;
  if (args.is_array() && !args.empty()) return args[0];
  return kNull;
}

Result<json> Done(const Error& e) {
  if (e) return e;
  return json(nullptr);
}

}  // namespace

void AddMethod(bridge::Methods& methods, std::string_view name, bridge::Method method) {
  methods.insert_or_assign(bridge::QualifiedName(name), std::move(method));
}

bridge::Methods PageMethods(AgentService& service) {
  AgentService* s = &service;
  bridge::Methods m;
  AddMethod(m, "ListGames", [s](const Context&, const json&) -> Result<json> {
    auto games = s->ListGames();
    if (!games.ok()) return games.error();
    json list = json::array();
    for (const auto& g : *games) list.push_back(json(catalog::ToJson(g)));
    return list;
  });
  AddMethod(m, "GetHardware", [s](const Context&, const json&) -> Result<json> {
    auto hw = s->GetHardware();
    if (!hw.ok()) return hw.error();
    return json(ToJson(*hw));
  });
  AddMethod(m, "Install", [s](const Context&, const json& args) -> Result<json> {
    auto req = InstallRequestFromJson(Arg0(args));
    if (!req.ok()) return req.error();
    return Done(s->Install(*req));
  });
  AddMethod(m, "SubscribeServer", [s](const Context&, const json&) -> Result<json> {
    auto snap = s->SubscribeServer();
    return snap ? json(ToJson(*snap)) : json(nullptr);
  });
  AddMethod(m, "SubscribeConsole", [s](const Context&, const json&) -> Result<json> {
    json list = json::array();
    for (const auto& line : s->SubscribeConsole()) list.push_back(json(console::ToJson(line)));
    return list;
  });
  AddMethod(m, "SendCommand", [s](const Context&, const json& args) -> Result<json> {
    const json& cmd = Arg0(args);
    if (!cmd.is_string()) return Error("ui: SendCommand needs a command text");
    return Done(s->SendCommand(cmd.get<std::string>()));
  });
  AddMethod(m, "StartServer",
            [s](const Context&, const json&) -> Result<json> { return Done(s->StartServer()); });
  AddMethod(m, "StopServer",
            [s](const Context&, const json&) -> Result<json> { return Done(s->StopServer()); });
  AddMethod(m, "GetSettings", [s](const Context&, const json&) -> Result<json> {
    return json(settings::ToJson(s->GetSettings()));
  });
  AddMethod(m, "UpdateSettings", [s](const Context&, const json& args) -> Result<json> {
    const json& patch = Arg0(args);
    if (!patch.is_object()) return Error("ui: UpdateSettings needs a settings object");
    return Done(s->UpdateSettings(patch));
  });

  // ---------------------------------------------------------------------
  // Bound by the owners of the other concerns, on this same table:
  //   ui::LinkFlow   -> BeginLink, OpenLinkPage, UnlinkDevice
  //   ui::BackupFlow -> ListBackups, CreateBackup, RestoreBackup
  //   ui::UpdateFlow -> GetPendingUpdate, ApplyUpdate, OpenUpdateNotes
  // ---------------------------------------------------------------------
  return m;
}

}  // namespace hv::ui
