// Pieces of "hv-agent boot" (app/boot_main.h), exposed for its tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/flags.h"
#include "recipespec/recipespec.h"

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

// The initial heap, in MB rounded up, that run arguments give a JVM: the
// last "-Xms<size>" among them, the size read as the JVM reads it (a whole
// number of bytes, or of KiB, MiB, GiB or TiB with a k, m, g or t in either
// case). 0 when none is given or it is not a plain size (a run token).
int64_t InitialHeapMb(const std::vector<std::string>& run_args);

// Refuses a heap cap (--max-ram-mb, in MB) that the recipe's server cannot
// run with: below the initial heap of its run arguments (the JVM refuses to
// start when its maximum heap is below its initial one, and the crash policy
// would start it again and again), or below the recipe's min_ram_mb. The
// error names both numbers. A cap that is not positive (the recipe's
// recommended memory applies) passes.
Error CheckMaxRam(const recipespec::Recipe& recipe, int64_t max_ram_mb);

// Reads lines from the file descriptor (standard input by default) until a
// line that, trimmed of surrounding white space, is "stop" in any letter
// case: then calls `stop` and returns. The end of the input, a read error or
// a line longer than 64 KiB ends it quietly. Blocks; run it on a thread.
void WatchStdinForStop(const std::function<void()>& stop, int fd = 0);

}  // namespace hv::app::internal
