#include <string>
#include <vector>

#include "app/entry.h"
#include "gateway/gwclient.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // glibc gives every thread that allocates an arena of its own, up to
  // eight a core; the agent's threads mostly wait, and its allocations fit
  // in two arenas with less memory held.
  mallopt(M_ARENA_MAX, 2);
#endif
  hv::gateway::PrepareGrpcRuntime();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return hv::app::Main(args);
}
