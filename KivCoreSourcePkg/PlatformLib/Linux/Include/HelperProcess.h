// The helper programs the real host starts as root (tar, make, insmod,
// rmmod, rm, shutdown). Only the real host's table calls this; it lives
// apart from that table so that tests can run it with a harmless helper.
#pragma once

// What every helper is started with, whatever the caller's environment
// holds: a fixed search path and nothing else. Run under "sudo -E" or a
// plain "su", the caller's variables (KERNEL, MAKEFLAGS, MAKEFILES, ...)
// would otherwise choose the kernel tree, compiler and makefiles a root
// build uses. No locale is passed either: the output of the driver's build
// and module helpers is discarded (RealRunCommand), and shutdown's goes to
// the program's own output and error output (RealReboot, RealPowerOff) in
// the default locale's words.
inline constexpr char kHelperSearchPath[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

// Runs a program with an argument vector (argv[0] an absolute path, null
// terminated), without a shell, in the helper environment, and waits for
// it. Its output and error output go to /dev/null when discardOutput is
// set, else to the program's own. Its exit status, or -1 when it could not
// run or did not exit normally.
int RunHelper(const char* const* argv, bool discardOutput);
