// The readers of the embedded items join with the resource container; until
// then the executable carries no configuration, which is the common case.
#include "EmbeddedConfig.h"

bool HasEmbeddedRom() { return false; }

void MergeEmbeddedCommandLine(ArgList*) {}

bool LoadEmbeddedCommandLine() { return false; }

const char* GetEmbeddedVersionText() { return nullptr; }
