#include "support/proc_figures.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>

namespace hv::testing {

namespace {

namespace fs = std::filesystem;

// The number after "<key>:" in a /proc file of "Key:   value kB" lines.
long KeyedKib(const std::string& path, std::string_view key) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == ':') {
      return std::stol(line.substr(key.size() + 1));
    }
  }
  return -1;
}

uint64_t Switches(const fs::path& status) {
  const long voluntary = KeyedKib(status, "voluntary_ctxt_switches");
  const long involuntary = KeyedKib(status, "nonvoluntary_ctxt_switches");
  return static_cast<uint64_t>(std::max(0L, voluntary) + std::max(0L, involuntary));
}

double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream fields(stat.substr(paren + 2));
  // After the name: state is field 3, utime 14 and stime 15.
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

bool IsMappingHeader(const std::string& line) {
  const size_t dash = line.find('-');
  return dash != std::string::npos && dash > 0 &&
         std::all_of(line.begin(), line.begin() + static_cast<long>(dash),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

ProcFigures SampleProc(pid_t pid, pid_t skip_tid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  ProcFigures f;
  f.rss_kib = KeyedKib(dir + "/status", "VmRSS");
  f.private_dirty_kib = KeyedKib(dir + "/smaps_rollup", "Private_Dirty");
  f.cpu_s = CpuSeconds(pid);
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(dir + "/task", ec)) {
    ++f.threads;
    if (task.path().filename() == std::to_string(skip_tid)) continue;
    f.switches += Switches(task.path() / "status");
  }
  return f;
}

std::vector<MappingFigures> TopMappings(pid_t pid, size_t n) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, MappingFigures> by_name;
  MappingFigures* current = nullptr;
  for (std::string line; std::getline(in, line);) {
    if (IsMappingHeader(line)) {
      // address perms offset dev inode [name]
      std::istringstream words(line);
      std::string word, name;
      for (int i = 0; i < 5; ++i) words >> word;
      std::getline(words >> std::ws, name);
      if (name.empty()) name = "[anon]";
      current = &by_name[name];
      current->name = name;
      ++current->mappings;
    } else if (current != nullptr) {
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string key = line.substr(0, colon);
      if (key == "Rss") current->rss_kib += std::stol(line.substr(colon + 1));
      if (key == "Private_Dirty") current->private_dirty_kib += std::stol(line.substr(colon + 1));
    }
  }
  std::vector<MappingFigures> all;
  for (auto& [name, figures] : by_name) all.push_back(std::move(figures));
  std::sort(all.begin(), all.end(),
            [](const MappingFigures& a, const MappingFigures& b) { return a.rss_kib > b.rss_kib; });
  if (all.size() > n) all.resize(n);
  return all;
}

std::string MappingsReport(const std::vector<MappingFigures>& top) {
  std::ostringstream out;
  out << "  rss_kib private_dirty_kib mappings file\n";
  for (const MappingFigures& m : top) {
    out << "  " << m.rss_kib << " " << m.private_dirty_kib << " " << m.mappings << " " << m.name << "\n";
  }
  return out.str();
}

}  // namespace hv::testing
