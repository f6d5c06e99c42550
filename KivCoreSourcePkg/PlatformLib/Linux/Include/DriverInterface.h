// The records and command codes the utility driver shares with the
// programs: the driver's own definitions, checked here against the layout
// the programs were written for.
#pragma once

#include <stddef.h>

#include "OsServices.h"

// The frame record is the core's own (OsServices.h).
#define VARAZIDU_CPU_CONTEXT_DEFINED
#include "zorfldrvdefs.h"

static_assert(sizeof(VARAZIDU_ALLOC) == 5 * sizeof(void*));
static_assert(offsetof(VARAZIDU_ALLOC, kvirtadd) == 3 * sizeof(void*));
static_assert(offsetof(VARAZIDU_ALLOC, kphysadd) == 4 * sizeof(void*));
static_assert(sizeof(VARAZIDU_PORTRW) == 34);
static_assert(offsetof(VARAZIDU_PORTRW, Port) == 4);
static_assert(offsetof(VARAZIDU_PORTRW, CpuContext) == 6);
static_assert(offsetof(VARAZIDU_PORTRW, CpuContext.Eax) == 30);
static_assert(sizeof(ZORDRV_INFO) == 16);
static_assert(offsetof(ZORDRV_INFO, Major) == 8);
