// Linux: utime, stime and rss of /proc/<pid>/stat.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "core/errno_text.h"
#include "platform/process.h"
#include "platform/process_usage.h"
#include "platform/unique_fd.h"

namespace hv::platform {

namespace internal {

// Works on the text alone, so tests can pass lines and tick rates of their own.
Result<ProcessUsage> ProcessUsageFromStat(std::string_view stat, long ticks_per_second, long page_size) {
  const Error malformed("malformed stat line");
  // pid (comm) state ppid ...: the name may hold spaces and parentheses, so
  // the fields are counted from the last ')'. After it, utime and stime are
  // the 12th and 13th fields, rss the 22nd.
  const std::size_t paren = stat.rfind(')');
  if (paren == std::string_view::npos) return malformed;
  std::string_view rest = stat.substr(paren + 1);
  unsigned long long utime = 0, stime = 0, rss = 0;
  for (int field = 1; field <= 22; ++field) {
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return malformed;
    rest.remove_prefix(start);
    // For the last word find returns npos, and substr then takes all that is left.
    const std::string_view word = rest.substr(0, rest.find(' '));
    rest.remove_prefix(word.size());
    unsigned long long* into = field == 12 ? &utime : field == 13 ? &stime : field == 22 ? &rss : nullptr;
    if (into == nullptr) continue;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), *into);
    // The whole word must be a number that fits: "x", "12x" and an overflowing value are all
    // malformed.
    if (ec != std::errc() || end != word.data() + word.size()) return malformed;
  }
  // sysconf returns -1 when it has no answer; 100 ticks then stand in, and 4096 bytes for the page
  // size below.
  const auto ticks = static_cast<unsigned long long>(ticks_per_second > 0 ? ticks_per_second : 100);
  const unsigned long long total = utime + stime;
  ProcessUsage usage;
  // Seconds and remainder are converted apart to keep the product with 1000000000 small: 333 ticks
  // at 100 per second give 3 s plus 33 * 1000000000 / 100 ns, or 3.33 s.
  usage.cpu_time =
      std::chrono::seconds(total / ticks) + std::chrono::nanoseconds((total % ticks) * 1000000000ULL / ticks);
  usage.resident_bytes = rss * static_cast<unsigned long long>(page_size > 0 ? page_size : 4096);
  return usage;
}

}  // namespace internal

Result<ProcessUsage> SampleProcessUsage(std::int64_t pid) {
  // Values that cannot be a pid are answered before any path is built.
  if (pid <= 0 || pid > static_cast<std::int64_t>(INT32_MAX)) return kErrProcessNotFound;
  const std::string file = "/proc/" + std::to_string(pid) + "/stat";
  const std::string prefix = "process usage " + std::to_string(pid) + ": ";
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ESRCH) return kErrProcessNotFound;
    return Error(prefix + ErrnoText(errno));
  }
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // The process can end between open and read; the read then fails with ESRCH, which means the
    // same as a missing file.
    if (errno == ESRCH) return kErrProcessNotFound;
    return Error(prefix + ErrnoText(errno));
  }
  const std::string_view stat(buf, static_cast<std::size_t>(n));
  // An ended process that nobody has waited for yet holds nothing.
  const std::size_t paren = stat.rfind(')');
  // The state letter stands two places after the last ')', past one space; the size check keeps a
  // cut-off line from being read beyond its end.
  if (paren != std::string_view::npos && paren + 2 < stat.size()) {
    const char state = stat[paren + 2];
    if (state == 'Z' || state == 'X' || state == 'x') return kErrProcessNotFound;
  }
  auto usage = internal::ProcessUsageFromStat(stat, ::sysconf(_SC_CLK_TCK), ::sysconf(_SC_PAGESIZE));
  if (!usage.ok()) return Wrap(usage.error(), prefix);
  return usage;
}

}  // namespace hv::platform
