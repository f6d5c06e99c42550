#include "PortIo.h"

// No port is reached yet: the programs do not talk to the firmware until the
// port back ends join them.
int SelectPortIoMethod() { return 0; }
