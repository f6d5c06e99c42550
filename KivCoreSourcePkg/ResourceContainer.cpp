#include "ResourceContainer.h"

// A program without an appended container runs on its command line alone.
int LoadResourceContainer(int, char**) { return 0; }
