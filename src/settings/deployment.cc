// Compiled into a library of its own (hv_deployment) with the build's values,
// so that a test program can link other ones instead.
#include "settings/deployment.h"

#if !defined(HV_API_BASE_URL) || !defined(HV_DEVICE_LINK_FN_URL) || !defined(HV_DEVICE_LINK_ANON_KEY) || \
    !defined(HV_LINK_PAGE_URL)
#error "the deployment values are defined by the build (src/settings/CMakeLists.txt)"
#endif

namespace hv::settings {

const Deployment& BuildDeployment() {
  static constexpr Deployment kBuilt{
      .api_base_url = HV_API_BASE_URL,
      .device_link_fn_url = HV_DEVICE_LINK_FN_URL,
      .device_link_anon_key = HV_DEVICE_LINK_ANON_KEY,
      .link_page_url = HV_LINK_PAGE_URL,
  };
  return kBuilt;
}

}  // namespace hv::settings
