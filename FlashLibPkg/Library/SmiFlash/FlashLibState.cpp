// The flash library's one reset: the firmware information, the flash
// interface and the SMI buffer back to a new process's state.
#include "FlashLibState.h"

#include "FlashIfc.h"
#include "InitBiosInfo.h"
#include "SmiBuffer.h"

void ResetFlashLibState() {
  ResetBiosInfoState();
  ResetFlashInterfaceState();
  ResetSmiBufferState();
}
