// Platform mode detection.
#include "PlatformMode.h"

// The firmware probes (the protected-update interface and the DSDT markers)
// join with the Tallow interface; until then nothing is detected and the
// platform flags keep their values, which are off in every run.
void DetectTallowMode() {}
