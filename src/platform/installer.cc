/*
 * Joins prefix, version and kPackageKind: "1.2" becomes "hv-agent-1.2.deb" outside Windows.
 */
#include "platform/installer.h"

namespace hv::platform {

std::string PackageFileName(std::string_view version) {
  std::string name = "hv-agent-";
  name += version;
  name += '.';
  name += kPackageKind;
  return name;
}

}  // namespace hv::platform
