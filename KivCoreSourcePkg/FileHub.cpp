#include "FileHub.h"

// Files join the hub with the file loader; until then it has nothing to hold.
void InitFileHub() {}
