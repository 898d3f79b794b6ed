// The process the killed-saver test of serverstate_test kills: it saves
// records of some 20 kB over and over into the store at <dir>, writing one
// byte to the descriptor <fd> after each of its first 1000 saves, until it
// is killed.
//
//   serverstate_saver_child <dir> <fd>
//
// It exits 2 on bad arguments, 3 when a save fails and 4 when the
// descriptor cannot be written.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "serverstate/serverstate.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const int fd = std::atoi(argv[2]);
  hv::serverstate::Store store{std::filesystem::path(argv[1])};
  hv::serverstate::Record r;
  r.world_name = "Overworld";
  r.game_id = "minecraft-paper";
  r.game_label = "Minecraft: Paper 1.21.4";
  r.version = "1.21.4";
  r.max_players = 20;
  r.env = {"A=1"};
  r.stop = {{"stdin", "stop", 30}, {"kill", "", 0}};
  r.ready_pattern = R"(Done \(\d+)";
  r.last_state = "online";
  r.args.assign(200, std::string(100, 'x'));  // a record of some 20 kB
  for (int i = 0;; ++i) {
    r.server_id = "srv-" + std::to_string(i % 4);
    r.exe = "/bin/" + r.server_id;
    r.pid = i;
    if (store.Save(r)) ::_exit(3);
    if (i < 1000) {
      const char one = 'x';
      if (::write(fd, &one, 1) != 1) ::_exit(4);
    }
  }
}
