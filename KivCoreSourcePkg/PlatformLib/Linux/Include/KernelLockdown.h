// The kernel's lockdown: while it is on, neither the utility driver nor
// /dev/mem opens and no program reaches the ports, so a run has no way to
// the firmware.
#pragma once

// When the kernel is locked down, prints why the run cannot reach physical
// memory, with the lockdown's level, and returns true. False, and nothing
// printed, when it is not or the kernel has no lockdown.
bool ReportKernelLockdown();
