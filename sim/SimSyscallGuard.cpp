/*
 * Installs a seccomp filter on the calling process that kills it on any system call entered
 * through a non-native architecture, on any x32-numbered call in 64-bit builds, and on any of the
 * listed calls that touch port I/O privileges, kernel modules, reboot or kexec; every other call
 * is allowed. The filter is built as a classic BPF program in a vector and handed to the kernel in
 * a single prctl.
 */
#include "SimSyscallGuard.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <vector>

namespace {

#if defined(__x86_64__)
constexpr unsigned kNativeArch = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
constexpr unsigned kNativeArch = AUDIT_ARCH_I386;
#else
#error "the simulated program is built for x86 only"
#endif

constexpr unsigned kForbidden[] = {
    __NR_iopl,
    __NR_ioperm,
    __NR_init_module,
    __NR_finit_module,
    __NR_delete_module,
    __NR_reboot,
    __NR_kexec_load,
#ifdef __NR_kexec_file_load
    __NR_kexec_file_load,
#endif
};

}  // namespace

bool SimInstallSyscallGuard() {
  const sock_filter kill = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
  std::vector<sock_filter> program;
  // A call through another architecture's entry (int 0x80 from a 64-bit
  // process, the x32 numbers) would slip past the numbers below.
  program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  // Jump offsets count the instructions skipped: the native architecture skips the kill that
  // follows, and any other architecture falls into it.
  program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kNativeArch, 1, 0));
  program.push_back(kill);
  program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
#if defined(__x86_64__)
  // Numbers at or above the x32 bit fall into the kill; smaller ones skip it.
  program.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, __X32_SYSCALL_BIT, 0, 1));
  program.push_back(kill);
#endif
  for (unsigned number : kForbidden) {
    // Each listed number costs two instructions, so on x86-64 with all eight numbers the program
    // has 23 instructions.
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number, 0, 1));
    program.push_back(kill);
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));

  const sock_fprog filter = {
      .len = static_cast<unsigned short>(program.size()),
      .filter = program.data(),
  };
  // The kernel refuses a filter from an unprivileged process unless no-new-privileges is set
  // first, so this order is required; both settings are inherited across fork and exec.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return false;
  }
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0, 0) == 0;
}
