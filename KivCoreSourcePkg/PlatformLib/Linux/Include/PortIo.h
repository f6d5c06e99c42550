// Port I/O of the Linux programs: through the utility driver or directly.
#pragma once

// Chooses how ports are reached for the run. Returns 0.
int SelectPortIoMethod();
