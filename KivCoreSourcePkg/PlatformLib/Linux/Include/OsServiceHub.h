// The Linux programs' OS service table.
#pragma once

#include "OsServices.h"

extern const OsServiceTable kLinuxOsServices;
