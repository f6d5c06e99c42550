// The embedded configuration appended to the executable: a built-in ROM image
// ("@ROM"), a built-in command line ("@CMD") and a version text ("@VER").
// A utility without these items runs with its default behaviour.
#pragma once

#include "KivCore.h"

// True when a built-in ROM image with a nonzero length exists.
bool HasEmbeddedRom();
// Merges the words of the built-in command line into the list.
void MergeEmbeddedCommandLine(ArgList* args);
// Fills the command-line buffer from "@CMD"; true when it is not empty.
bool LoadEmbeddedCommandLine();
// The version text the embedded-configuration item fetched: null until it
// did, "" when the executable carries none.
const char* GetEmbeddedVersionText();
