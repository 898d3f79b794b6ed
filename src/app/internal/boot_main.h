// Pieces of "hv-agent boot" (app/boot_main.h), exposed for its tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/flags.h"

namespace hv::app::internal {

// The values of the repeatable -set flag: (key, value) pairs in command-line
// order. Each value is split at its first "="; the key may not be empty, the
// value may. Printed as "<n> values".
class KvFlags : public FlagValue {
 public:
  Error Set(std::string_view text) override;
  std::string String() const override;

  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// The recipe's recommended memory (resources.rec_ram_mb) when the file loads
// and names a positive one; 0 otherwise (the run reports a bad recipe).
int64_t RecipeRecRam(const std::string& path);

// Reads lines from the file descriptor (standard input by default) until a
// line that, trimmed of surrounding white space, is "stop" in any letter
// case: then calls `stop` and returns. The end of the input, a read error or
// a line longer than 64 KiB ends it quietly. Blocks; run it on a thread.
void WatchStdinForStop(const std::function<void()>& stop, int fd = 0);

}  // namespace hv::app::internal
