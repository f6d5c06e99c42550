// The helper programs of the real host, started in a fixed environment.
#include "HelperProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "LostOutput.h"

namespace {

// posix_spawn takes the environment as writable pointers, but reads it only.
constinit char* const kHelperEnvironment[] = {const_cast<char*>(kHelperSearchPath), nullptr};

// Starts argv[0] directly (no shell, no search) with kHelperEnvironment and the given file
// actions, where null leaves output as inherited, then waits for it; -1 when the attributes, the
// spawn or the wait fail.
int SpawnAndWait(const char* const* argv, const posix_spawn_file_actions_t* actions) {
  posix_spawnattr_t attributes;
  if (!InitCommandSpawnAttributes(&attributes)) {
    return -1;
  }
  pid_t pid;
  const int spawned =
      posix_spawn(&pid, argv[0], actions, &attributes, const_cast<char* const*>(argv), kHelperEnvironment);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    return -1;
  }
  int status = 0;
  // A wait interrupted by a signal (EINTR) is retried; any other failure gives -1, and the child
  // is not waited for again.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  // A child ended by a signal gives -1 rather than a status.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int RunHelper(const char* const* argv, bool discardOutput) {
  if (!discardOutput) {
    return SpawnAndWait(argv, nullptr);
  }
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    return -1;
  }
  int status = -1;
  // The child's standard output is opened on /dev/null first, then error output is duplicated from
  // it. The order matters: reversed, error output would copy the inherited descriptor.
  if (posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
      posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO) == 0) {
    status = SpawnAndWait(argv, &actions);
  }
  // The actions are destroyed whether or not the spawn ran.
  posix_spawn_file_actions_destroy(&actions);
  return status;
}
