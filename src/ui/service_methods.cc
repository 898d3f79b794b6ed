#include "ui/service_methods.h"

#include <string>

namespace hv::ui {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// The first argument of a call, or null.
const json& Arg0(const json& args) {
  static const json kNull;
  if (args.is_array() && !args.empty()) return args[0];
  return kNull;
}

Result<nlohmann::ordered_json> Done(const Error& e) {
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
  AddMethod(m, "ListGames", [s](const Context&, const json&) -> Result<nlohmann::ordered_json> {
    auto games = s->ListGames();
    if (!games.ok()) return games.error();
    ojson list = ojson::array();
    for (const auto& g : *games) list.push_back(ojson(catalog::ToJson(g)));
    return list;
  });
  AddMethod(m, "GetHardware", [s](const Context&, const json&) -> Result<nlohmann::ordered_json> {
    auto hw = s->GetHardware();
    if (!hw.ok()) return hw.error();
    return ojson(ToJson(*hw));
  });
  AddMethod(m, "Install", [s](const Context&, const json& args) -> Result<nlohmann::ordered_json> {
    auto req = InstallRequestFromJson(Arg0(args));
    if (!req.ok()) return req.error();
    return Done(s->Install(*req));
  });
  AddMethod(m, "SubscribeServer", [s](const Context&, const json&) -> Result<nlohmann::ordered_json> {
    auto snap = s->SubscribeServer();
    return snap ? ojson(ToJson(*snap)) : ojson(nullptr);
  });
  AddMethod(m, "SubscribeConsole", [s](const Context&, const json&) -> Result<nlohmann::ordered_json> {
    ojson list = ojson::array();
    for (const auto& line : s->SubscribeConsole()) list.push_back(ojson(console::ToJson(line)));
    return list;
  });
  AddMethod(m, "SendCommand", [s](const Context&, const json& args) -> Result<nlohmann::ordered_json> {
    const json& cmd = Arg0(args);
    if (!cmd.is_string()) return Error("ui: SendCommand needs a command text");
    return Done(s->SendCommand(cmd.get<std::string>()));
  });
  AddMethod(m, "StartServer", [s](const Context&, const json&) -> Result<nlohmann::ordered_json> {
    return Done(s->StartServer());
  });
  AddMethod(m, "StopServer", [s](const Context&, const json&) -> Result<nlohmann::ordered_json> {
    return Done(s->StopServer());
  });
  AddMethod(m, "GetSettings", [s](const Context&, const json&) -> Result<nlohmann::ordered_json> {
    return ojson(settings::ToJson(s->GetSettings()));
  });
  AddMethod(m, "UpdateSettings", [s](const Context&, const json& args) -> Result<nlohmann::ordered_json> {
    const json& patch = Arg0(args);
    if (!patch.is_object()) return Error("ui: UpdateSettings needs a settings object");
    return Done(s->UpdateSettings(patch));
  });

  // Device link (LinkFlow) and self-update (UpdateFlow), through the service.
  AddMethod(m, "BeginLink", [s](const Context&, const json&) -> Result<nlohmann::ordered_json> {
    return Done(s->BeginLink());
  });
  AddMethod(m, "OpenLinkPage", [s](const Context&, const json&) -> Result<nlohmann::ordered_json> {
    return Done(s->OpenLinkPage());
  });
  AddMethod(m, "UnlinkDevice", [s](const Context&, const json&) -> Result<nlohmann::ordered_json> {
    return Done(s->UnlinkDevice());
  });
  AddMethod(m, "GetPendingUpdate", [s](const Context&, const json&) -> Result<nlohmann::ordered_json> {
    auto info = s->GetPendingUpdate();
    return info ? ojson(update::ToJson(*info)) : ojson(nullptr);
  });
  AddMethod(m, "OpenUpdateNotes", [s](const Context&, const json&) -> Result<nlohmann::ordered_json> {
    return Done(s->OpenUpdateNotes());
  });
  AddMethod(m, "ApplyUpdate", [s](const Context&, const json&) -> Result<nlohmann::ordered_json> {
    return Done(s->ApplyUpdate());
  });

  // Backups (ui::BackupFlow through the service).
  AddMethod(m, "ListBackups", [s](const Context&, const json&) -> Result<nlohmann::ordered_json> {
    auto list = s->ListBackups();
    if (!list.ok()) return list.error();
    ojson out = ojson::array();
    for (const auto& info : *list) out.push_back(ojson(ToJson(info)));
    return out;
  });
  AddMethod(m, "CreateBackup", [s](const Context&, const json&) -> Result<nlohmann::ordered_json> {
    return Done(s->CreateBackup());
  });
  AddMethod(m, "RestoreBackup", [s](const Context& ctx, const json& args) -> Result<nlohmann::ordered_json> {
    const json& file = Arg0(args);
    if (!file.is_string()) return Error("ui: RestoreBackup needs a backup file name");
    return Done(s->RestoreBackup(ctx, file.get<std::string>()));
  });

  return m;
}

}  // namespace hv::ui
