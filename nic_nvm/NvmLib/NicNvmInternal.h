// Helpers the NVM layer's files share; not part of its interface.
#pragma once

#include "NicNvm.h"

void NicStall(NicHardware* hw, u32 microseconds);
void NicPrint(NicHardware* hw, const char* text);
// prefix, the value (hexadecimal digits or decimal), suffix.
void NicPrintValue(NicHardware* hw, const char* prefix, u32 value, bool hex, const char* suffix);

// Whether the register's bits under mask are set. 0 or 5.
NicStatus NicRegisterBit(NicHardware* hw, u32 offset, u32 mask, bool* set);

// Runs one shadow-RAM step under NVM ownership and gives the ownership
// back whatever the step did. The step's failure wins over the release's.
template <typename Step>
NicStatus WithNvmOwnership(NicHardware* hw, Step step) {
  NicStatus status = AcquireNvmOwnership(hw);
  if (status != kNicSuccess) {
    return status;
  }
  NicStatus result = step();
  NicStatus released = ReleaseNvmOwnership(hw);
  return result != kNicSuccess ? result : released;
}

// Reads shadow word index under its own ownership bracket.
NicStatus ReadShadowWordOwned(NicHardware* hw, u16 index, u16* word);
// Writes shadow word index under its own ownership bracket.
NicStatus WriteShadowWordOwned(NicHardware* hw, u16 index, u16 word);
