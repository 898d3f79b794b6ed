// The service's deployment values, supplied with the build: where the agent
// reaches the service's API and its device-link functions, the functions'
// anonymous key and the page where a user approves a link. Every mode takes
// its defaults from here (the desktop service's settings and link client,
// "hv-agent link", the entry's configuration); the configuration file may
// override each.
#pragma once

#include <string_view>

namespace hv::settings {

struct Deployment {
  std::string_view api_base_url;  // "api_base_url"
  // "device_link_fn_url"; empty in a build without one: the link requests
  // then go to the API itself.
  std::string_view device_link_fn_url;
  // "device_link_anon_key"; grants anonymous access to the functions and
  // nothing else. Never logged.
  std::string_view device_link_anon_key;
  std::string_view link_page_url;  // "link_page_url"
};

// The values this program was built with (the CMake cache variables
// HV_API_BASE_URL, HV_DEVICE_LINK_FN_URL, HV_DEVICE_LINK_ANON_KEY and
// HV_LINK_PAGE_URL).
const Deployment& BuildDeployment();

}  // namespace hv::settings
