// The agent service's device link and self-update: each is a class of its
// own (LinkFlow, UpdateFlow) that the service owns and forwards to.
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "ui/service.h"

namespace hv::ui {

namespace {

// Without a window the program leaves at once: the installer is on its
// way, and a server process keeps running in its own session.
void ExitNow() {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace

void AgentService::StartFlows(ServiceOptions& options) {
  link_ = options.link ? std::move(options.link) : LinkClientOf(*cfg_, version_);
  // The payloads go on as they are: their members keep the order they were
  // written in, up to the page.
  auto emit = [this](std::string_view event, const nlohmann::ordered_json& payload) { Emit(event, payload); };
  auto open_url = [this](std::string_view url) { return OpenURL(url); };

  LinkFlow::Options link;
  link.logger = logger_;
  link.link = link_.get();
  link.link_page_url = [cfg = cfg_.get()] { return cfg->LinkPageURL(); };
  link.emit = emit;
  link.open_url = open_url;
  link_flow_ = std::make_unique<LinkFlow>(std::move(link), life_);

  UpdateFlow::Options update = std::move(options.update);
  update.logger = logger_;
  update.version = version_;
  update.config = cfg_.get();
  update.emit = emit;
  update.open_url = open_url;
  if (!update.exit) update.exit = ExitNow;
  update_flow_ = std::make_unique<UpdateFlow>(std::move(update));
}

Error AgentService::BeginLink() { return link_flow_->BeginLink(); }
Error AgentService::OpenLinkPage() { return link_flow_->OpenLinkPage(); }
Error AgentService::UnlinkDevice() { return link_flow_->UnlinkDevice(); }

void AgentService::StartUpdateChecker(const Context& ctx) { update_flow_->StartUpdateChecker(ctx); }
std::optional<update::UpdateInfo> AgentService::GetPendingUpdate() const {
  return update_flow_->GetPendingUpdate();
}
Error AgentService::OpenUpdateNotes() const { return update_flow_->OpenUpdateNotes(); }
Error AgentService::ApplyUpdate() { return update_flow_->ApplyUpdate(); }

}  // namespace hv::ui
