// The ROM package's one reset, over the flash engine, the machine's ROM
// layout and the ROM file's model.
#include "RomState.h"

#include "FlashEngine.h"
#include "RomFile.h"
#include "RomLayout.h"

void ResetRomState() {
  // With the progress output's state.
  ResetFlashEngineState();
  ResetSystemRomLayout();
  ResetRomFileState();
}
