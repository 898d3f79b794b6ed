// "hv-agent link" and "hv-agent unlink": link this PC to an account from a
// terminal (for hosts without a window) and remove the link again.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace hv::app {

// Runs "hv-agent link" with the arguments after "link"; returns the exit
// status: 0 linked, 1 denied, expired or failed, 2 a command-line error,
// 130 cancelled by an interrupt.
int LinkMain(const std::vector<std::string>& args);

// Runs "hv-agent unlink": removes the token file. 0 done, 1 failed.
int UnlinkMain(const std::vector<std::string>& args);

// The four device-link settings of the configuration file, with the
// service's defaults. Read by a small reader of its own until the desktop
// settings object exists: a key counts when it holds a non-empty text.
struct LinkSettings {
  std::string api_base_url;
  std::string device_link_fn_url;
  std::string device_link_anon_key;
  std::string link_page_url;
};
LinkSettings ReadLinkSettings(const std::filesystem::path& config_path);

// The address shown to the user: the service's verification address when it
// is https (or http to a loopback host, for development); else `link_page`.
std::string ChooseVerificationUri(std::string_view from_service, std::string_view link_page);

}  // namespace hv::app
