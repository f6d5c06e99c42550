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
