// Keeps the simulated program off the real machine at the kernel's door: a
// seccomp filter that ends the process on any system call that would give it
// the ports (iopl, ioperm), load or unload a kernel module, or reboot.
#pragma once

// Installs the filter for the rest of the process's life. False when the
// kernel (or an emulator standing in for it) does not take it.
bool SimInstallSyscallGuard();
