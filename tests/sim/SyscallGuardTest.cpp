// The simulated program's seccomp guard ends the process on every system
// call that would act on the real machine. Each call runs in a child that
// installs the guard first; the arguments are ones the kernel would refuse
// anyway, so a guard that failed would still change nothing.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "SimSyscallGuard.h"

namespace KIV_TEST_FILE {

// How a child that installed the guard and made the call ended: the signal,
// 0 after a normal end, -1 when the guard could not be installed.
int RunGuarded(long (*call)()) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (!SimInstallSyscallGuard()) {
      _exit(3);
    }
    (void)call();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status) == 3 ? -1 : 0;
  }
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

TEST(SyscallGuard, EndsTheProcessOnMachineActingCalls) {
  // An emulator that stands in for the kernel does not take seccomp filters.
  if (std::string(KIV_PROGRAM_EMULATOR) != "" && RunGuarded([] { return 0L; }) == -1) {
    GTEST_SKIP() << "no seccomp under the emulator";
  }
  const struct {
    const char* Name;
    long (*Call)();
  } cases[] = {
      {"iopl", [] { return syscall(SYS_iopl, 0); }},
      {"ioperm", [] { return syscall(SYS_ioperm, 0x80, 0, 0); }},
      {"init_module", [] { return syscall(SYS_init_module, nullptr, 0, ""); }},
      {"finit_module", [] { return syscall(SYS_finit_module, -1, "", 0); }},
      {"delete_module", [] { return syscall(SYS_delete_module, "kiv-no-such-module", 04000); }},
      {"reboot", [] { return syscall(SYS_reboot, 0, 0, 0, nullptr); }},
      {"kexec_load", [] { return syscall(SYS_kexec_load, 0, 0, nullptr, 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(RunGuarded(c.Call), SIGSYS);
  }
  // Everything else goes on.
  EXPECT_EQ(RunGuarded([] { return static_cast<long>(getpid()); }), 0);
}

}  // namespace
