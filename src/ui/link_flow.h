// The device-link flow of the desktop service: asks the link service for a
// user code, shows it to the page with the link page address and its expiry,
// opens the page in the browser, waits for the user's decision on a
// background thread and stores the credential. Every phase reaches the page
// as a "link:update" event carrying a DeviceLinkState.
//
//   LinkFlow flow({.logger = log, .link = client, .link_page_url = ..., .emit = ..., .open_url = ...},
//   run_ctx); flow.BeginLink();     // the page opened the link screen flow.OpenLinkPage();  // "open the
//   page again" flow.UnlinkDevice();
//
// The exchange ends with `run_ctx` (the agent quitting) or with the flow's
// destruction at the latest, so quitting never waits for a pending code.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/result.h"
#include "devicelink/devicelink.h"
#include "settings/settings.h"
#include "tokens/tokens.h"

namespace hv::ui {

// The event that carries every DeviceLinkState to the page.
inline constexpr std::string_view kLinkUpdateEvent = "link:update";
// Sent just before the "expired" state of an exchange that ended for another
// reason than the code running out or being denied: {"kind", "message"}, kind
// "network" (the link service could not be asked or stopped answering) or
// "storage" (the approved credential could not be stored).
inline constexpr std::string_view kLinkProblemEvent = "link:problem";
inline constexpr std::string_view kLinkProblemNetwork = "network";
inline constexpr std::string_view kLinkProblemStorage = "storage";

enum class LinkPhase { kWaiting, kApproved, kDenied, kExpired };

// "waiting", "approved", "denied", "expired".
std::string_view LinkPhaseWord(LinkPhase phase);

// What the page is shown of a link exchange.
struct DeviceLinkState {
  LinkPhase phase = LinkPhase::kWaiting;
  std::string user_code;                         // empty when not known
  std::string verification_uri;                  // the page where the user approves
  int64_t expires_at = 0;                        // Unix milliseconds; 0 when not known
  std::optional<settings::AccountInfo> account;  // only with kApproved

  friend bool operator==(const DeviceLinkState&, const DeviceLinkState&) = default;
};

// {"phase", "userCode", "verificationUri", "expiresAt"[, "account": {"email", "initials"}]}.
nlohmann::ordered_json ToJson(const DeviceLinkState& state);

// The account shown for a linked PC; no account data is fetched.
settings::AccountInfo LinkedAccount();

// The link client of the settings: the API base URL, and the functions'
// request-rewriting transport when a functions URL is set (the build's
// deployment values where the file sets none). The desktop service and
// "hv-agent link" both link through it.
std::shared_ptr<const devicelink::Client> LinkClientOf(const settings::UiConfig& cfg,
                                                       std::string_view version);

// The address the user is sent to: the link service's own when it is safe to
// open (https, or http to this machine for development), else `link_page`.
std::string ChooseVerificationUri(std::string_view from_service, std::string_view link_page);

// Where the device credential lives (the token file by default).
struct TokenStore {
  std::function<Result<tokens::DeviceToken>()> load;
  std::function<Error(const tokens::DeviceToken&)> store;
  std::function<Error()> wipe;
};
// The machine's token file (devicelink::LoadToken, StoreToken, WipeToken).
TokenStore FileTokenStore();

class LinkFlow {
 public:
  struct Options {
    log::Logger logger;
    // The link client; must outlive the flow.
    const devicelink::Client* link = nullptr;
    // Default: FileTokenStore().
    TokenStore tokens;
    // The link page address (the setting link_page_url with its default).
    std::function<std::string()> link_page_url;
    // Sends an event to the page.
    std::function<void(std::string_view event, const nlohmann::ordered_json& payload)> emit;
    // Opens an address in the user's browser.
    std::function<Error(std::string_view url)> open_url;
    // The wall clock the expiry is computed from. Default: the system clock.
    std::function<std::chrono::system_clock::time_point()> now;
  };

  // `run` is the agent's run context: an exchange still waiting when it ends
  // is given up.
  LinkFlow(Options options, const Context& run);
  // Gives up a running exchange and waits for its thread.
  ~LinkFlow();

  LinkFlow(const LinkFlow&) = delete;
  LinkFlow& operator=(const LinkFlow&) = delete;

  // Starts an exchange unless one is running (then the last state is sent
  // again) or the PC is linked (then "approved" is sent at once). Never
  // fails.
  Error BeginLink();
  // Opens the link page address (the setting, not the exchange's address).
  Error OpenLinkPage();
  // Wipes the credential and forgets the last state.
  Error UnlinkDevice();

  // Whether an exchange is running; the last state sent.
  bool Linking() const;
  std::optional<DeviceLinkState> LastLink() const;

 private:
  void RunLinkFlow(const Context& ctx);
  void Finish(const DeviceLinkState& state);
  void Emit(const DeviceLinkState& state) const;
  void EmitProblem(std::string_view kind, const Error& cause) const;

  Options opts_;
  Context ctx_;
  CancelFunc cancel_;

  mutable std::mutex mu_;
  bool linking_ = false;                      // guarded by mu_
  std::optional<DeviceLinkState> last_link_;  // guarded by mu_
  std::jthread exchange_;                     // guarded by mu_
};

}  // namespace hv::ui
