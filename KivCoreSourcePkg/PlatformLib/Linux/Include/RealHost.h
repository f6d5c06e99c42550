// The host operations of the real machine, root "/".
#pragma once

#include "HostOperations.h"

extern const HostOperations kRealHostOperations;
