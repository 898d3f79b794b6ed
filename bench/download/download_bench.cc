// Whole-operation comparisons for the download discipline, run by hand:
//
//   download_bench [--size-mib N] [--tar-mib N] [--runs N]
//
// 1. A verified download (SHA-256, streamed to a partial file, renamed) of
//    N MiB (default 1024) from a loopback HTTP server, against
//    `curl -s URL | sha256sum` (hashing only, nothing written; goal: ours
//    at least 2x faster, the hashing overlapped with receiving) and
//    `curl -s URL | tee FILE | sha256sum`.
// 2. Extraction of a tar.gz of many files (default 512 MiB of contents)
//    with ExtractTar, against `tar -xzf` (GNU tar).
// Prints the best wall time of each contender and the ratios.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "core/digest.h"
#include "install/archive.h"
#include "install/download.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Best wall time of each contender over `runs` rounds; the contenders take
// turns within a round so that a busy machine weighs on all of them alike.
std::vector<double> BestOf(int runs, const std::vector<std::function<void()>>& fns) {
  // Larger than a real round can take, so the first round's time always replaces it.
  std::vector<double> best(fns.size(), 1e300);
  for (int i = 0; i < runs; ++i) {
    for (size_t k = 0; k < fns.size(); ++k) {
      auto t0 = Clock::now();
      // A contender checks its own result inside the timed call, so one that fails ends the
      // program and can't enter a short, false time as its best.
      fns[k]();
      best[k] = std::min(best[k], std::chrono::duration<double>(Clock::now() - t0).count());
    }
  }
  return best;
}

// Leaves through std::exit, which does not destroy main's locals: a failure while the server
// thread is still running doesn't reach std::thread's destructor, and the work directory stays on
// disk.
void Must(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what.c_str());
    std::exit(1);
  }
}

// Returns what the command wrote to standard output. A shell pipeline's status is that of its last
// command, so in "curl | sha256sum" a failed curl passes the pclose check below and is caught only
// when the caller compares the digest.
std::string RunCapture(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  Must(p != nullptr, cmd);
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // Closed only after the read loop has met end of file, so the command has never had its output
  // cut off before its status is taken.
  Must(pclose(p) == 0, cmd);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t size_mib = 1024, tar_mib = 512;
  int runs = 3;
  // Arguments are taken in pairs: an unknown flag is skipped with its value, and a last flag
  // without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--size-mib")) size_mib = std::strtoull(argv[i + 1], nullptr, 10);
    if (!std::strcmp(argv[i], "--tar-mib")) tar_mib = std::strtoull(argv[i + 1], nullptr, 10);
    if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[i + 1]);
  }
  const fs::path work = fs::temp_directory_path() / ("hv-download-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);

  // --- 1. Verified download ------------------------------------------------
  const uint64_t total = size_mib << 20;
  // The served body is this 1 MiB block over and over, so memory use stays the same whatever
  // --size-mib is. The fixed seed makes the body the same in each run.
  std::string block(1 << 20, '\0');
  std::mt19937_64 rng(42);
  for (size_t i = 0; i < block.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(block.data() + i, &v, 8);
  }
  hv::Hasher h(hv::DigestAlgo::kSha256);
  // total is a whole number of MiB, so whole blocks add up to exactly the body served: 1024
  // updates for the default size.
  for (uint64_t off = 0; off < total; off += block.size()) h.Update(block);
  const std::string sha = h.Hex();

  httplib::Server srv;
  srv.Get("/blob", [&](const httplib::Request&, httplib::Response& res) {
    // The provider runs after this handler has returned and refers to block in main, which
    // therefore has to outlive the server thread.
    res.set_content_provider(total, "application/octet-stream",
                             [&](size_t offset, size_t length, httplib::DataSink& sink) {
                               // Sends at most up to the end of the block and leaves the rest to
                               // the next call. At offset 1572864 (1.5 MiB), at is 524288 and n is
                               // no more than the 524288 bytes left in the block.
                               size_t at = offset % block.size();
                               size_t n = std::min(length, block.size() - at);
                               sink.write(block.data() + at, n);
                               return true;
                             });
  });
  // Bound before the thread starts, so the port is known for the URL; listening blocks and gets a
  // thread of its own. The wait for is_running keeps the first contender from connecting too
  // early.
  const int port = srv.bind_to_any_port("127.0.0.1");
  std::thread server([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::yield();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/blob";

  hv::net::Client http;
  const fs::path dest = work / "blob.archive";
  auto variant = hv::install::NativeArchiveDownload(url, sha, static_cast<int64_t>(total));
  variant.reuse = false;  // measure the transfer every time
  // The larger of the two, so that a --size-mib beyond kNativeDownloadCap still gets a cap that
  // covers the whole body.
  variant.cap = std::max<uint64_t>(total, hv::install::kNativeDownloadCap);
  const fs::path tee_file = work / "tee.out";
  const auto times =
      BestOf(runs, {[&] {
                      auto r = hv::install::VerifiedDownload(hv::Context(), http, url, dest, variant);
                      // The message is built before Must is entered, even on success, so error()
                      // is asked for only when the result holds one.
                      Must(r.ok(), r.ok() ? "" : r.error().message());
                    },
                    [&] {
                      std::string out = RunCapture("curl -s " + url + " | sha256sum");
                      // sha256sum prints the digest and then a file name, so only the start of the
                      // output is compared.
                      Must(out.rfind(sha, 0) == 0, "curl | sha256sum digest");
                    },
                    [&] {
                      std::string out =
                          RunCapture("curl -s " + url + " | tee " + tee_file.string() + " | sha256sum");
                      Must(out.rfind(sha, 0) == 0, "curl | tee | sha256sum digest");
                    }});
  // The times come back in the order the contenders were listed above.
  const double ours = times[0], curl_hash = times[1], curl_tee = times[2];
  // Stopping makes listen_after_bind return, without which the join would wait forever.
  srv.stop();
  server.join();
  fs::remove(dest);
  fs::remove(tee_file);

  const double mib = static_cast<double>(size_mib);
  std::printf("verified download of %llu MiB over loopback (best of %d)\n",
              static_cast<unsigned long long>(size_mib), runs);
  std::printf("  hv verifiedDownload (sha256 + file): %7.3f s  %7.1f MiB/s\n", ours, mib / ours);
  std::printf("  curl -s | sha256sum               : %7.3f s  %7.1f MiB/s\n", curl_hash, mib / curl_hash);
  std::printf("  curl -s | tee file | sha256sum    : %7.3f s  %7.1f MiB/s\n", curl_tee, mib / curl_tee);
  // The same comparison both ways round: 2 s against 5 s prints 0.40 and 2.50x.
  std::printf("  ratio ours / (curl|sha256sum) = %.2f, %.2fx faster   (goal: at least 2x faster)\n",
              ours / curl_hash, curl_hash / ours);
  std::printf("  ratio ours / (curl|tee|sha256sum) = %.2f\n", ours / curl_tee);

  // --- 2. tar.gz extraction --------------------------------------------------
  // Files of 4 KiB to 4 MiB, half random (incompressible), half text-like.
  const fs::path tree = work / "tree";
  uint64_t written = 0;
  int n = 0;
  std::uniform_int_distribution<uint64_t> sizes(4 << 10, 4 << 20);
  // The last file may pass the target, by less than its own size, so the tree holds under 4 MiB
  // more than asked for. The report prints the real sum.
  while (written < (tar_mib << 20)) {
    // As 37 is odd, each directory gets both kinds of file: d3 holds f3 (text) and f40 (random).
    const fs::path p = tree / ("d" + std::to_string(n % 37)) / ("f" + std::to_string(n) + ".bin");
    fs::create_directories(p.parent_path());
    uint64_t sz = sizes(rng);
    std::string data(sz, '\0');
    if (n % 2 == 0) {
      // Whole words only; when the size is no multiple of 8, the last 1 to 7 bytes stay zero.
      for (size_t i = 0; i + 8 <= data.size(); i += 8) {
        uint64_t v = rng();
        std::memcpy(data.data() + i, &v, 8);
      }
    } else {
      // The text is 28 characters with its newline, so the index wraps without reaching the
      // terminating null.
      for (size_t i = 0; i < data.size(); ++i) data[i] = "minecraft server properties\n"[i % 28];
    }
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // tar reads it.
    std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    written += sz;
    ++n;
  }
  const fs::path tgz = work / "big.tar.gz";
  Must(std::system(("tar -C " + work.string() + " -czf " + tgz.string() + " tree").c_str()) == 0, "tar -czf");
  fs::remove_all(tree);
  const auto tar_times =
      BestOf(runs, {[&] {
                      // Clearing the last round's tree falls inside the timing, for both
                      // contenders alike. The final round's trees are left in place for the diff
                      // below.
                      const fs::path out = work / "x-ours";
                      fs::remove_all(out);
                      hv::Error e = hv::install::ExtractTar(tgz, "tar.gz", out);
                      Must(e.ok(), e.message());
                    },
                    [&] {
                      const fs::path out = work / "x-gnu";
                      fs::remove_all(out);
                      // tar -C needs an existing directory, while ExtractTar is given a path that
                      // does not exist yet.
                      fs::create_directories(out);
                      Must(std::system(("tar -C " + out.string() + " -xzf " + tgz.string()).c_str()) == 0,
                           "tar -xzf");
                    }});
  const double ours_tar = tar_times[0], gnu_tar = tar_times[1];
  // Both trees must be the same.
  Must(std::system(("diff -r -q " + (work / "x-ours").string() + " " + (work / "x-gnu").string()).c_str()) ==
           0,
       "extracted trees differ");
  std::printf("extraction of a tar.gz of %d files, %llu MiB (%.1f MiB compressed), best of %d\n", n,
              static_cast<unsigned long long>(written >> 20),
              static_cast<double>(fs::file_size(tgz)) / (1 << 20), runs);
  std::printf("  hv extractTar : %7.3f s\n", ours_tar);
  std::printf("  GNU tar -xzf  : %7.3f s\n", gnu_tar);
  std::printf("  ratio ours / GNU tar = %.2f\n", ours_tar / gnu_tar);
  fs::remove_all(work);
  return 0;
}
