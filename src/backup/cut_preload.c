/* Loaded into a process with LD_PRELOAD by the crash tests: the process
 * kills itself with SIGKILL right before its HV_CUT_AT-th call of rename or
 * unlink (counted together, from 1), so that a restore can be cut at each of
 * the steps that change what is on disk. Without HV_CUT_AT it only passes
 * the calls on. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <unistd.h>

static atomic_long calls;

static void Step(void) {
  static long cut_at = -1;
  if (cut_at < 0) {
    const char* text = getenv("HV_CUT_AT");
    cut_at = text ? atol(text) : 0;
  }
  if (cut_at > 0 && atomic_fetch_add(&calls, 1) + 1 == cut_at) kill(getpid(), SIGKILL);
}

int rename(const char* from, const char* to) {
  static int (*real)(const char*, const char*);
  if (!real) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  Step();
  return real(from, to);
}

int unlink(const char* path) {
  static int (*real)(const char*);
  if (!real) real = (int (*)(const char*))dlsym(RTLD_NEXT, "unlink");
  Step();
  return real(path);
}
