#include "platform/internal/errno_text.h"

#include <cstring>

namespace hv::platform::internal {

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r: the text may or may not be placed in buf.
  std::string out = strerror_r(err, buf, sizeof buf);
  if (out.size() > 1 && out[0] >= 'A' && out[0] <= 'Z' && out[1] >= 'a' && out[1] <= 'z') {
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  }
  return out;
}

}  // namespace hv::platform::internal
