// One run at a time on a machine: an exclusive lock on a file under /run,
// taken before the run touches anything of the platform. The kernel drops
// the lock when the process ends, however it ends, so a run that crashed
// never blocks the next one.
#pragma once

#include "KivBase.h"
#include "KivStatus.h"

inline constexpr char kInstanceLockPath[] = "/run/movrane.lock";

// KIV_SUCCESS with the lock held; KIV_ERR_ALREADY_RUNNING while another run holds it;
// KIV_ERR_FILE_OPEN when the lock file cannot be opened (a link in its
// place is not followed) or locked: a run that cannot be sure it is alone
// does not start.
KivStatus TakeInstanceLock();
// Gives the lock up; nothing when it is not held.
void ReleaseInstanceLock();
