/*
 * Turns an errno value into message text through the standard library's generic error category.
 */
#include "core/errno_text.h"

#include <system_error>

namespace hv {

std::string ErrnoText(int err) {
  std::string out = std::generic_category().message(err);
  // The second letter decides: "No" becomes "no", while "I/O" stays.
  if (out.size() > 1 && out[0] >= 'A' && out[0] <= 'Z' && out[1] >= 'a' && out[1] <= 'z') {
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  }
  return out;
}

}  // namespace hv
