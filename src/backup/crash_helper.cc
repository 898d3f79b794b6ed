// A process that runs one backup or one restore and exits; the crash tests
// kill it with SIGKILL at random moments.
//
//   backup_crash_helper backup  BACKUPS_DIR SERVER_DIR SERVER_ID
//   backup_crash_helper restore BACKUPS_DIR SERVER_DIR SERVER_ID FILE
#include <cstdio>
#include <string>

#include "backup/backup.h"

int main(int argc, char** argv) {
  if (argc < 5) return 2;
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
