#include "ui/link_flow.h"

#include <utility>

#include "core/utf8.h"
#include "devicelink/fn_transport.h"
#include "devicelink/token_file.h"
#include "settings/deployment.h"
#include "update/manifest.h"

namespace hv::ui {

std::string_view LinkPhaseWord(LinkPhase phase) {
  switch (phase) {
    case LinkPhase::kWaiting:
      return "waiting";
    case LinkPhase::kApproved:
      return "approved";
    case LinkPhase::kDenied:
      return "denied";
    case LinkPhase::kExpired:
      return "expired";
  }
  // Reached only by a value outside the enumerators; the page then gets a final phase instead of
  // waiting on.
  return "expired";
}

nlohmann::ordered_json ToJson(const DeviceLinkState& state) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["phase"] = LinkPhaseWord(state.phase);
  j["userCode"] = state.user_code;
  j["verificationUri"] = state.verification_uri;
  j["expiresAt"] = state.expires_at;
  // Without an account the key is left out, not sent as null.
  if (state.account) {
    nlohmann::ordered_json account = nlohmann::ordered_json::object();
    account["email"] = state.account->email;
    account["initials"] = state.account->initials;
    j["account"] = std::move(account);
  }
  return j;
}

settings::AccountInfo LinkedAccount() {
  settings::AccountInfo account;
  account.email = "your Halvorn account";
  account.initials = "HV";
  return account;
}

TokenStore FileTokenStore() {
  TokenStore store;
  store.load = [] { return devicelink::LoadToken(); };
  store.store = [](const tokens::DeviceToken& token) { return devicelink::StoreToken(token); };
  store.wipe = [] { return devicelink::WipeToken(); };
  return store;
}

std::shared_ptr<const devicelink::Client> LinkClientOf(const settings::UiConfig& cfg,
                                                       std::string_view version) {
  auto client = std::make_shared<devicelink::Client>(cfg.APIBaseURL(), devicelink::DefaultMeta(version));
  if (const std::string fn_url = cfg.DeviceLinkFnURL(); !fn_url.empty()) {
    client->SetTransport(std::make_shared<devicelink::SupabaseFnTransport>(fn_url, cfg.DeviceLinkAnonKey()));
  }
  return client;
}

// An address from the network never reaches the browser with another scheme
// (file:, javascript:, a plain-text host).
std::string ChooseVerificationUri(std::string_view from_service, std::string_view link_page) {
  if (!from_service.empty() && update::AllowedFetchURL(from_service)) return std::string(from_service);
  return std::string(link_page);
}

namespace {

DeviceLinkState MakeState(LinkPhase phase, std::string user_code, std::string verification_uri,
                          int64_t expires_at) {
  DeviceLinkState state;
  state.phase = phase;
  state.user_code = std::move(user_code);
  state.verification_uri = std::move(verification_uri);
  state.expires_at = expires_at;
  if (phase == LinkPhase::kApproved) state.account = LinkedAccount();
  return state;
}

int64_t UnixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

LinkFlow::LinkFlow(Options options, const Context& run) : opts_(std::move(options)) {
  if (!opts_.tokens.load) opts_.tokens = FileTokenStore();
  if (!opts_.now) opts_.now = [] { return std::chrono::system_clock::now(); };
  if (!opts_.link_page_url) {
    opts_.link_page_url = [] { return std::string(settings::BuildDeployment().link_page_url); };
  }
  auto [ctx, cancel] = run.WithCancel();
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

LinkFlow::~LinkFlow() {
  // Cancelling comes first, or the join would wait for the poll to end by itself. The handle is
  // moved to a local outside the locked block, so the join happens after mu_ is released; the
  // exchange needs mu_ in Finish and would otherwise deadlock.
  cancel_();
  std::jthread exchange;
  {
    std::lock_guard lock(mu_);
    exchange = std::move(exchange_);
  }
}

Error LinkFlow::BeginLink() {
  std::unique_lock lock(mu_);
  if (linking_) {
    // The state is copied under the lock and sent after it is released, so an event receiver may
    // call back into the flow. If no state has been recorded yet, nothing is sent here.
    std::optional<DeviceLinkState> last = last_link_;
    lock.unlock();
    if (last) Emit(*last);
    return {};
  }
  // The credential is read under the lock, so two calls cannot both find
  // the PC unlinked and start two exchanges.
  auto token = opts_.tokens.load();
  if (token.ok()) {
    DeviceLinkState linked = MakeState(LinkPhase::kApproved, "", opts_.link_page_url(), 0);
    last_link_ = linked;
    lock.unlock();
    Emit(linked);
    return {};
  }
  // Set before the thread starts and while mu_ is held, so a second caller sees the exchange as
  // running.
  linking_ = true;
  // The previous exchange has finished (linking_ was clear); its thread may
  // still be returning from its last event, so it is joined off the lock.
  std::jthread previous = std::move(exchange_);
  exchange_ = std::jthread([this] { RunLinkFlow(ctx_); });
  lock.unlock();
  return {};
}

void LinkFlow::RunLinkFlow(const Context& ctx) {
  const std::string link_page = opts_.link_page_url();
  auto code = opts_.link->RequestCode(ctx);
  if (!code.ok()) {
    opts_.logger.Error("device link: request code failed", {{"err", code.error()}});
    if (!ctx.done()) EmitProblem(kLinkProblemNetwork, code.error());
    Finish(MakeState(LinkPhase::kExpired, "", link_page, 0));
    return;
  }
  const DeviceLinkState waiting = MakeState(
      LinkPhase::kWaiting, code->user_code, ChooseVerificationUri(code->verification_uri, link_page),
      UnixMillis(opts_.now() + devicelink::CodeLifetime(code->expires_in_s)));
  {
    std::lock_guard lock(mu_);
    last_link_ = waiting;
  }
  Emit(waiting);

  if (Error e = opts_.open_url ? opts_.open_url(waiting.verification_uri) : Error("ui: not configured")) {
    opts_.logger.Warn("device link: open browser failed", {{"err", e}});
  }

  auto token = opts_.link->PollToken(ctx, *code);
  if (!token.ok()) {
    DeviceLinkState ended = waiting;
    if (token.error().Is(devicelink::kErrAccessDenied)) {
      opts_.logger.Info("device link: denied by user");
      ended.phase = LinkPhase::kDenied;
    } else {
      opts_.logger.Warn("device link: poll ended", {{"err", token.error()}});
      ended.phase = LinkPhase::kExpired;
      // A code that ran out is no problem of the network; anything else
      // that ended the wait (other than the agent quitting) is.
      if (!token.error().Is(devicelink::kErrExpiredToken) && !ctx.done()) {
        EmitProblem(kLinkProblemNetwork, token.error());
      }
    }
    Finish(ended);
    return;
  }
  if (Error e = opts_.tokens.store(*token)) {
    opts_.logger.Error("device link: token store failed", {{"err", e}});
    EmitProblem(kLinkProblemStorage, e);
    Finish(MakeState(LinkPhase::kExpired, waiting.user_code, waiting.verification_uri, 0));
    return;
  }
  opts_.logger.Info("device link: approved and stored", {{"device_id", token->device_id}});
  DeviceLinkState approved = waiting;
  approved.phase = LinkPhase::kApproved;
  approved.account = LinkedAccount();
  Finish(approved);
}

void LinkFlow::EmitProblem(std::string_view kind, const Error& cause) const {
  if (!opts_.emit) return;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["kind"] = kind;
  j["message"] = ToValidUtf8(cause.message());
  opts_.emit(kLinkProblemEvent, j);
}

void LinkFlow::Finish(const DeviceLinkState& state) {
  {
    std::lock_guard lock(mu_);
    // The flag is cleared before the event goes out, so whoever reacts to a final phase can begin
    // a new exchange at once.
    linking_ = false;
    last_link_ = state;
  }
  Emit(state);
}

void LinkFlow::Emit(const DeviceLinkState& state) const {
  if (opts_.emit) opts_.emit(kLinkUpdateEvent, ToJson(state));
}

Error LinkFlow::OpenLinkPage() {
  if (!opts_.open_url) return Error("ui: not configured");
  return opts_.open_url(opts_.link_page_url());
}

Error LinkFlow::UnlinkDevice() {
  // When the wipe fails, the last state is kept and the error goes to the caller.
  if (Error e = opts_.tokens.wipe()) return e;
  opts_.logger.Info("device unlinked: DPAPI token wiped");
  std::lock_guard lock(mu_);
  last_link_.reset();
  return {};
}

bool LinkFlow::Linking() const {
  std::lock_guard lock(mu_);
  return linking_;
}

std::optional<DeviceLinkState> LinkFlow::LastLink() const {
  std::lock_guard lock(mu_);
  return last_link_;
}

}  // namespace hv::ui
