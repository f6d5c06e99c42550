// The SMI command port: the I/O port whose write raises a software SMI.
#pragma once

#include "KivBase.h"

// 0x80 until the platform's start-up sets the machine's port.
extern u16 gSmiPort;
