#include "FlashLibState.h"

#include "FlashIfc.h"
#include "InitBiosInfo.h"
#include "SmiBuffer.h"

void ResetFlashLibState() {
  ResetBiosInfoState();
  ResetFlashInterfaceState();
  ResetSmiBufferState();
}
