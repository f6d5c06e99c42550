// SIGPIPE during a run and in the commands it starts: the run ignores it,
// a command gets it as the program was started with it, and the reset
// gives it back.
#include "LostOutput.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <string>

extern char** environ;

namespace KIV_TEST_FILE {

void (*Handling())(int) {
  struct sigaction now = {};
  sigaction(SIGPIPE, nullptr, &now);
  return now.sa_handler;
}

// A shell that sends itself SIGPIPE: ended by it at its default handling,
// exit 3 with it ignored (a shell keeps a signal ignored on entry so).
std::string CommandEnding() {
  posix_spawnattr_t attributes;
  if (!InitCommandSpawnAttributes(&attributes)) {
    return "no attributes";
  }
  const char* const argv[] = {"/bin/sh", "-c", "kill -PIPE $$; exit 3", nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], nullptr, &attributes, const_cast<char* const*>(argv), environ);
  posix_spawnattr_destroy(&attributes);
  int status = 0;
  if (spawned != 0 || waitpid(pid, &status, 0) != pid) {
    return "not run";
  }
  return WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                           : "signal " + std::to_string(WTERMSIG(status));
}

TEST(LostOutput, RunIgnoresSigpipeAndCommandsGetItAsTheProgramWasStarted) {
  const struct {
    const char* Name;
    void (*StartedWith)(int);
    std::string CommandEnds;
  } cases[] = {
      {"started with the default", SIG_DFL, "signal " + std::to_string(SIGPIPE)},
      {"started with it ignored", SIG_IGN, "exit 3"},
  };
  struct sigaction saved = {};
  sigaction(SIGPIPE, nullptr, &saved);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    struct sigaction started = {};
    started.sa_handler = c.StartedWith;
    sigemptyset(&started.sa_mask);
    ASSERT_EQ(sigaction(SIGPIPE, &started, nullptr), 0);
    IgnoreLostOutput();
    EXPECT_EQ(Handling(), SIG_IGN);
    EXPECT_EQ(CommandEnding(), c.CommandEnds);
    ResetLostOutputState();
    EXPECT_EQ(Handling(), c.StartedWith);
  }
  sigaction(SIGPIPE, &saved, nullptr);
}

}  // namespace
