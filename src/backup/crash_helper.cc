// A process that runs one backup or one restore and exits; the crash tests
// kill it with SIGKILL at random moments.
//
//   backup_crash_helper backup  BACKUPS_DIR SERVER_DIR SERVER_ID
//   backup_crash_helper restore BACKUPS_DIR SERVER_DIR SERVER_ID FILE
//
// With HV_KILL_AFTER_CPU_US=<n> in its environment the process is killed
// with SIGKILL once it has used n microseconds of CPU time: a moment in its
// own work, which a busy machine does not move as it moves wall time.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "backup/backup.h"

namespace {

void ArmKill() {
  const char* text = std::getenv("HV_KILL_AFTER_CPU_US");
  if (text == nullptr) return;
  const long long us = std::atoll(text);
  if (us <= 0) ::kill(::getpid(), SIGKILL);
  sigevent ev{};
  ev.sigev_notify = SIGEV_SIGNAL;
  ev.sigev_signo = SIGKILL;
  timer_t timer;
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(us / 1000000);
  when.it_value.tv_nsec = static_cast<long>(us % 1000000) * 1000;
  if (::timer_create(CLOCK_PROCESS_CPUTIME_ID, &ev, &timer) != 0 ||
      ::timer_settime(timer, 0, &when, nullptr) != 0) {
    std::perror("HV_KILL_AFTER_CPU_US");
    std::exit(3);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  ArmKill();
  const std::string mode = argv[1];
  hv::backup::Engine engine;
  engine.dir = argv[2];
  engine.keep_last = 1000;
  if (mode == "backup") {
    hv::backup::Request r;
    r.server_dir = argv[3];
    r.server_id = argv[4];
    auto res = engine.BackupServer(hv::Context(), r);
    if (!res.ok()) {
      std::fprintf(stderr, "%s\n", res.error().message().c_str());
      return 1;
    }
    return 0;
  }
  if (mode == "restore" && argc == 6) {
    hv::Error e = engine.RestoreBackup(hv::Context(), argv[4], argv[3], argv[5], [] { return false; });
    if (e) {
      std::fprintf(stderr, "%s\n", e.message().c_str());
      return 1;
    }
    return 0;
  }
  return 2;
}
