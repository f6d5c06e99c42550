// Output that can no longer be written: standard output or error a pipe
// whose reader went away (`| head`, a log collector that ended), a file on
// a full disk. SIGPIPE would end the run at its next print, also halfway
// through a flash rewrite, so the run ignores it: the write fails instead
// (EPIPE, as it fails with ENOSPC or EIO), the C library drops what it could
// not write, and the run goes on to its end, its exit status and its
// flash-log record.
#pragma once

#include <spawn.h>

// Ignores SIGPIPE for the run.
void IgnoreLostOutput();

// Sets up the spawn attributes of a command the run starts (the driver's
// build, insmod, shutdown): SIGPIPE at its default handling again, as the
// program was started with it, since a signal ignored stays ignored across
// exec. A program started with SIGPIPE ignored passes that on. False when
// the attributes cannot be had; else the caller destroys them
// (posix_spawnattr_destroy).
[[nodiscard]] bool InitCommandSpawnAttributes(posix_spawnattr_t* attributes);

// SIGPIPE's handling back to what it was before IgnoreLostOutput: tests only.
void ResetLostOutputState();
