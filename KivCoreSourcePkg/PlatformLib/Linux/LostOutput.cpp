// SIGPIPE ignored for the run, and given back to the commands it starts.
#include "LostOutput.h"

#include <signal.h>

namespace {

constinit bool mIgnored = false;
constinit struct sigaction mBefore = {};

}  // namespace

void IgnoreLostOutput() {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction before = {};
  if (!mIgnored && sigaction(SIGPIPE, &ignore, &before) == 0) {
    mBefore = before;
    mIgnored = true;
  }
}

bool InitCommandSpawnAttributes(posix_spawnattr_t* attributes) {
  if (posix_spawnattr_init(attributes) != 0) {
    return false;
  }
  // A handler the program was started with would have been reset by exec
  // too; only an ignored SIGPIPE is the commands' to keep.
  if (!mIgnored || mBefore.sa_handler == SIG_IGN) {
    return true;
  }
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (posix_spawnattr_setsigdefault(attributes, &defaults) == 0 &&
      posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSIGDEF) == 0) {
    return true;
  }
  posix_spawnattr_destroy(attributes);
  return false;
}

void ResetLostOutputState() {
  if (mIgnored) {
    sigaction(SIGPIPE, &mBefore, nullptr);
  }
  mIgnored = false;
  mBefore = {};
}
