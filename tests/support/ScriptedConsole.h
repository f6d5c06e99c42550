// The console of the tests that run a dialogue on the simulated machine: a
// print function that collects the text, and keys taken from a script (the
// host's ReadKey), -1 once it runs out.
#pragma once

#include <deque>
#include <string>

#include "KivCore.h"

extern std::string gScriptedOutput;
extern std::deque<int> gScriptedKeys;

// gPrint into gScriptedOutput.
int PrintToScriptedOutput(const char* format, ...) KIV_PRINTF(1, 2);
// The next key of gScriptedKeys, or -1.
int NextScriptedKey();
// No keys left, no text collected.
void ResetScriptedConsole();
