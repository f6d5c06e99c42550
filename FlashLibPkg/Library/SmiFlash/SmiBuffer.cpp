#include "SmiBuffer.h"

constinit u16 gSmiPort = 0x80;
