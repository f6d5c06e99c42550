// The fault-tolerant flash items: on platforms with a fault-tolerant backup
// block the firmware backs the firmware up before the main block is
// rewritten, names the blocks to rewrite first, and is told at the end of
// the run that flashing is over.
#pragma once

#include "KivCore.h"

// The start of the sequence, called by the main-block write steps just
// before they write: KIV_SUCCESS (also when the sequence does not apply),
// KIV_ERR_PLATFORM_CONDITION when the backup did not finish (still running
// after the poll bound, or a poll left unanswered), or the status of the
// reflash of the blocks the firmware named. The caller returns a failure
// before it touches the main block. On success the end item is selected.
[[nodiscard]] KivStatus FTFlashStExecute(QueueItemList* queue, u32 index);

// The backup's polls are bounded: a firmware that still reports the backup
// running after this many answers fails the run.
inline constexpr u32 kMaxFaultTolerantPolls = 10000;
