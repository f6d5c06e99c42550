/*
 * Keeps the scripted console in two globals: AppendFormatted adds printed text to gScriptedOutput,
 * keys are taken from the front of gScriptedKeys, and ResetScriptedConsole empties both.
 */
#include "ScriptedConsole.h"

#include <stdarg.h>

#include "FakePlatform.h"

std::string gScriptedOutput;
std::deque<int> gScriptedKeys;

int PrintToScriptedOutput(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int length = AppendFormatted(&gScriptedOutput, format, args);
  va_end(args);
  return length;
}

int NextScriptedKey() {
  if (gScriptedKeys.empty()) {
    return -1;
  }
  const int key = gScriptedKeys.front();
  gScriptedKeys.pop_front();
  return key;
}

void ResetScriptedConsole() {
  gScriptedKeys.clear();
  gScriptedOutput.clear();
}
