#include "Jept.h"

// The command bits join with the JEPT request; until then there is no state.
void ResetJeptState(ArgList*, u8*) {}
