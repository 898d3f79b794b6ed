// The install flow of the agent service: from the page's or the dashboard's
// request through consent, the recipe install engine, the command line the
// server runs with and the record to a mounted, started and ready server.
#include <cctype>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "core/file.h"
#include "core/format.h"
#include "core/strings.h"
#include "core/utf8.h"
#include "recipes/runspec.h"
#include "ui/internal/service_mount.h"
#include "ui/service.h"

namespace hv::ui {

namespace {

using Json = nlohmann::json;
using Ojson = nlohmann::ordered_json;

// A requested version that names a release rather than "the latest".
bool PinsVersion(std::string_view version) {
  // An empty version counts as the latest. For "1.20.4" this is true, and the install then fixes
  // the download to that release and adds it to the label.
  return !version.empty() && version != "latest" && version != "latest_release";
}

// Lists the consent pages in step order. An empty result means that the recipe asks for no
// consent, and Install then ignores eula_accepted.
std::vector<std::string> ConsentURLs(const recipespec::Recipe& recipe) {
  std::vector<std::string> urls;
  for (const auto& step : recipe.install) {
    if (step.accept_eula) urls.push_back(step.accept_eula->consent_url);
  }
  return urls;
}

}  // namespace

int64_t MaxPlayersLimit(const recipespec::Recipe& recipe) {
  return recipe.players.max > 0 ? recipe.players.max : kMaxPlayersWithoutLimit;
}

Error AgentService::OpenConsentPage(std::string_view game_id) {
  auto recipe = catalog::LoadEmbeddedRecipe(game_id);
  if (!recipe.ok()) return recipe.error();
  std::vector<std::string> urls = ConsentURLs(*recipe);
  if (urls.empty()) return Error(fmt::format("ui: game {} asks for no consent", Quote(game_id)));
  return OpenURL(urls.front());
}

namespace {

// Reads a member of the page's request when present and of the right type.
template <class T>
Error ReadMember(const Json& j, const char* key, T* out) {
  // A missing or null member leaves the request's default in place and is no error.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Error();
  try {
    *out = it->get<T>();
  } catch (const Json::exception&) {
    // Names the member but not its value. The JSON library converts between number types itself,
    // so 7.5 for an integer member becomes 7 without coming here, while a string does.
    return Error(fmt::format("ui: install request: {} has the wrong type", key));
  }
  return Error();
}

}  // namespace

// Makes the directory name and the default server id from a world name: "  Frost Peak!! " becomes
// "frost-peak". The result holds only a-z, 0-9 and single inner hyphens, so it is one path
// component and cannot climb out of the servers directory.
std::string Slugify(std::string_view world_name) {
  std::string_view trimmed = StripAsciiWhitespace(world_name);
  std::string slug;
  bool gap = false;
  for (char ch : trimmed) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 127 have where char is signed.
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      // A hyphen is written only when another letter or digit follows, so a run such as "!! "
      // gives one hyphen between words and none at the start or the end.
      if (gap && !slug.empty()) slug.push_back('-');
      gap = false;
      slug.push_back(c);
    } else {
      gap = true;
    }
  }
  // A name without ASCII letters or digits, such as "!!!", still needs a directory, so it becomes
  // "world".
  return slug.empty() ? std::string("world") : slug;
}

Result<InstallRequest> InstallRequestFromJson(const Json& j) {
  if (!j.is_object()) return Error("ui: install request must be an object");
  InstallRequest req;
  // All members are read while the list is built, and the first error in list order is returned. A
  // request with several bad members therefore reports one of them.
  for (Error e : {ReadMember(j, "gameId", &req.game_id), ReadMember(j, "worldName", &req.world_name),
                  ReadMember(j, "version", &req.version), ReadMember(j, "maxPlayers", &req.max_players),
                  ReadMember(j, "eulaAccepted", &req.eula_accepted),
                  ReadMember(j, "serverId", &req.server_id), ReadMember(j, "motd", &req.motd)}) {
    if (e) return e;
  }
  return req;
}

Ojson ToJson(const InstallProgress& p) {
  Ojson j = Ojson::object();
  j["pct"] = p.pct;
  j["phase"] = p.phase;
  // Without a line the key is left out instead of being null; the final "done" step is sent that
  // way.
  if (p.line) {
    console::ConsoleLine line = *p.line;
    if (!ValidUtf8(line.text)) line.text = ToValidUtf8(line.text);  // error texts may quote file names
    j["line"] = console::ToJson(line);
  }
  return j;
}

// ---------------------------------------------------------------------------
// The requests.

Error AgentService::Install(const InstallRequest& req) {
  auto recipe = catalog::LoadEmbeddedRecipe(req.game_id);
  if (!recipe.ok()) return recipe.error();
  if (StripAsciiWhitespace(req.world_name).empty()) return Error("ui: install needs a world name");
  // 0 asks for the recipe's recommendation.
  if (const int64_t most = MaxPlayersLimit(*recipe); req.max_players < 0 || req.max_players > most) {
    return Error(fmt::format("ui: max players must be between 1 and {}", most));
  }

  std::vector<std::string> urls = ConsentURLs(*recipe);
  if (!urls.empty() && !req.eula_accepted) {
    logger_.Warn("install refused: required consent not granted",
                 {{"game", req.game_id}, {"consent_urls", FormatList(urls)}});
    return Error(
        fmt::format("this game's terms require explicit acceptance ({}); tick the consent box to continue",
                    FormatList(urls)));
  }
  for (const auto& url : urls) {
    logger_.Info("consent: user accepted the terms",
                 {{"url", url}, {"game", req.game_id}, {"world", req.world_name}});
  }

  auto lease = TryBeginOperation("install");
  if (!lease.ok()) return lease.error();

  std::lock_guard lock(install_mu_);
  if (install_thread_.joinable()) install_thread_.join();  // the previous task has released its lease
  install_thread_ =
      std::jthread([this, recipe = std::move(*recipe), req, lease = std::move(*lease)]() mutable {
        RunInstall(std::move(recipe), std::move(req), std::move(lease));
      });
  return Error();
}

// Turns the dashboard's loose string values into a page request and hands it to Install, so both
// ways in share the same consent check and gate.
Error AgentService::InstallServer(const agentctrl::InstallRequest& req) {
  if (req.recipe_id.empty()) return Error("ui: install needs a recipe id");
  auto value = [&](const char* key) -> std::string {
    auto it = req.values.find(key);
    return it == req.values.end() ? std::string() : it->second;
  };
  // The world name falls back from name to motd to a made-up one. With a blank name and the motd
  // "Friday night" the world is "Friday night"; with neither it is "My minecraft-java server".
  std::string world(StripAsciiWhitespace(value("name")));
  if (world.empty()) world = std::string(StripAsciiWhitespace(value("motd")));
  if (world.empty()) world = "My " + req.recipe_id + " server";

  int64_t max_players = 0;
  {
    std::string text = value("max-players");
    char* end = nullptr;
    // strtoll sets errno only on failure, so it is cleared first. The whole text has to be a
    // number: "7" gives 7, while "7x" stops at the x and leaves 0, for which RunInstall takes the
    // recipe's recommended count.
    errno = 0;
    long long n = text.empty() ? 0 : std::strtoll(text.c_str(), &end, 10);
    if (!text.empty() && errno == 0 && end != nullptr && *end == '\0') max_players = n;
  }
  std::string version = value("version");
  if (version.empty()) version = "latest_release";

  if (req.eula_accepted) {
    logger_.Info("consent: dashboard install consent recorded",
                 {{"game", req.recipe_id},
                  {"server_id", req.server_id},
                  {"consented_by", req.consented_by},
                  {"consented_at", FormatRfc3339Nano(req.consented_at)}});
  }
  InstallRequest page;
  page.game_id = req.recipe_id;
  page.world_name = world;
  page.version = version;
  page.max_players = max_players;
  page.eula_accepted = req.eula_accepted;
  page.server_id = req.server_id;
  // Passed on even when empty; RunInstall then uses the world name as the motd.
  page.motd = value("motd");
  return Install(page);
}

// ---------------------------------------------------------------------------
// The task.

void AgentService::RunInstall(recipespec::Recipe recipe, InstallRequest req, OperationLease lease) {
  const std::string slug = Slugify(req.world_name);
  const std::string server_id = req.server_id.empty() ? "srv-" + slug : req.server_id;
  const std::filesystem::path dir =
      std::filesystem::absolute(std::filesystem::path(cfg_->ServersDir()) / slug);
  bool mounted = false;  // from the mount on, the new server is the one a failure concerns

  auto progress = [&](int pct, std::string_view phase,
                      std::optional<std::pair<console::Kind, std::string>> line) {
    InstallProgress p{pct, std::string(phase), std::nullopt};
    if (line) {
      auto now = console_now_ ? console_now_() : std::chrono::system_clock::now();
      p.line = console::ConsoleLine{console::ConsoleTime(now), line->first, std::move(line->second)};
    }
    Emit(kEventInstallProgress, Ojson(ToJson(p)));
  };
  auto fail = [&](std::string_view stage, const Error& err) {
    if (life_.err()) {
      // The agent is ending, which is no failure of the install: a server
      // it started keeps running under its record (state and process
      // identity), and the next agent adopts it.
      logger_.Info("install interrupted: the agent is stopping", {{"stage", stage}, {"server", server_id}});
      lease.Release();
      return;
    }
    logger_.Error("install failed", {{"stage", stage}, {"err", err}});
    progress(0, "installing", std::pair{console::Kind::kWarn, "install failed: " + err.message()});
    // Only the server this install mounted is marked stopped: a previous
    // server that still runs keeps its state. A process that still runs
    // (its stop failed) is never recorded as "stopped": it stays as the
    // supervisor reports it.
    supervisor::State reported = supervisor::State::kStopped;
    if (mounted) {
      if (IsServerRunning()) {
        std::lock_guard lock(mu_);
        reported = state_;
      } else {
        uint64_t mount_id = 0;
        int64_t ended = 0;
        {
          std::lock_guard lock(mu_);
          mount_id = mount_id_;
          ended = mount_ ? mount_->record.pid : 0;
        }
        SetState(supervisor::State::kStopped);
        // Its process has ended; the supervisor's own "stopped" event, which
        // lets go of it in the record, may still be on its way. Only that
        // process is let go of: a later one stays named.
        if (ended != 0) UnrecordLaunch(mount_id, ended);
      }
    }
    registry_->ReportState(server_id, supervisor::StateWord(reported),
                           ToValidUtf8("install failed: " + err.message()), std::nullopt, "", false);
    lease.Release();
  };

  if (Error e = MakeDirs(dir)) return fail("mkdir", e);
  registry_->ReportState(server_id, supervisor::StateWord(supervisor::State::kInstalling), "", std::nullopt,
                         "", false);

  if (PinsVersion(req.version)) {
    for (auto& step : recipe.install) {
      if (step.mojang_java_server) step.mojang_java_server->version = req.version;
    }
  }
  const int64_t max_players = req.max_players > 0 ? req.max_players : recipe.players.recommended;
  recipes::ExecEnv env;
  env.server_dir = dir.string();
  env.runtimes_dir = cfg_->RuntimesDir();
  env.cache_dir = cfg_->CacheDir();
  env.config_values["motd"] = req.motd.empty() ? req.world_name : req.motd;
  env.config_values["max-players"] = std::to_string(max_players);
  env.config_values["max_ram_mb"] = std::to_string(recipe.resources.rec_ram_mb);
  env.consent_granted = [accepted = req.eula_accepted](const std::string&) { return accepted; };

  progress(
      8, "installing",
      std::pair{console::Kind::kSys,
                fmt::format("> installing {} \xC2\xB7 files come from official sources only", recipe.name)});
  if (Error e = installer_->Install(life_, recipe, env)) return fail("engine", e);
  progress(78, "installing",
           std::pair{console::Kind::kSys,
                     std::string("> server files verified \xC2\xB7 runtime ready \xC2\xB7 config rendered")});

  auto spec = recipes::BuildRunSpec(server_id, recipe, env);
  if (!spec.ok()) return fail("runspec", spec.error());

  std::string ready_pattern;
  for (const auto& probe : recipe.run.ready) {
    if (probe.type == "log" && !probe.pattern.empty()) {
      ready_pattern = probe.pattern;
      break;
    }
  }
  std::string label = recipe.name;
  if (PinsVersion(req.version)) label += " " + req.version;

  serverstate::Record record;
  record.server_id = server_id;
  record.world_name = req.world_name;
  record.game_id = recipe.id;
  record.game_label = label;
  record.version = req.version;
  record.max_players = max_players;
  record.server_dir = dir.string();
  record.exe = spec->exe;
  record.args = spec->args;
  record.env = spec->env;
  // The record keeps the recipe's words for the ladder, those of kinds the
  // supervisor skips included; the run spec has one step per recipe step.
  for (std::size_t i = 0; i < spec->stop.size(); ++i) {
    const supervisor::StopStep& step = spec->stop[i];
    std::string kind = i < recipe.run.stop.size() ? recipe.run.stop[i].type
                       : step.kind                ? std::string(supervisor::StopKindWord(*step.kind))
                                                  : std::string();
    record.stop.push_back(
        serverstate::StopStep{std::move(kind), step.command,
                              std::chrono::duration_cast<std::chrono::seconds>(step.timeout).count()});
  }
  record.ready_pattern = ready_pattern;
  record.ram_cap_gb = static_cast<double>(recipe.resources.rec_ram_mb) / 1024.0;
  // A reinstall of the mounted server overwrites its record while its
  // process may still run (the mount stops it next): the record keeps
  // naming that process until then, so an agent that dies in between
  // leaves no server that no record names.
  {
    std::lock_guard lock(mu_);
    if (mount_ && mount_->record.server_id == server_id && mount_->record.pid != 0) {
      record.pid = mount_->record.pid;
      record.process_created_at = mount_->record.process_created_at;
      record.process_exe = mount_->record.process_exe;
      record.started_at = mount_->record.started_at;
      record.last_state = mount_->record.last_state;
    }
  }
  if (Error e = store_.Save(record)) return fail("persist", e);

  if (Error e = MountServer(record)) return fail("mount", e);
  mounted = true;
  progress(90, "starting", std::pair{console::Kind::kSys, std::string("> starting server")});

  std::shared_ptr<OnlineSignal> online;
  std::shared_ptr<supervisor::Supervisor> sup;
  {
    std::lock_guard lock(mu_);
    if (mount_ && mount_->record.server_id == server_id) {
      online = mount_->online;
      sup = mount_->sup;
    }
  }
  if (!sup) return fail("start", Error("ui: the installed server was replaced"));
  if (Error e = sup->Start(Context(), server_id)) return fail("start", e);

  std::chrono::nanoseconds wait = kDefaultReadyTimeout;
  if (!recipe.run.ready.empty() && recipe.run.ready.front().timeout_s > 0) {
    wait = std::chrono::seconds(recipe.run.ready.front().timeout_s);
  }
  if (ready_timeout_ > std::chrono::nanoseconds::zero()) wait = ready_timeout_;
  if (!online->WaitFor(life_, wait)) {
    Error late(fmt::format("server did not report ready within {}", FormatDuration(wait)));
    // A server that never reported ready is stopped through its ladder
    // before it is called stopped, so no process runs behind that word.
    if (!life_.err()) {
      if (Error e = StopServer())
        logger_.Warn("ui: server not stopped after its ready time-out", {{"err", e}});
    }
    return fail("ready", late);
  }
  progress(100, "done", std::nullopt);
  logger_.Info("install complete", {{"server", server_id}, {"dir", dir.string()}});
  lease.Release();
}

}  // namespace hv::ui
