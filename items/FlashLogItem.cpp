// The flash-log item: every run leaves its words and the status it ended
// with in the firmware's flash log. The words are kept during the parse
// pass, before any item acts, so that a run that fails in any later step
// still logs what it was asked to do.
#include "FlashLogItem.h"

#include <string.h>

#include "HxprCore.h"
#include "HxprFlashLog.h"
#include "HxprRecords.h"
#include "ItemBehaviours.h"
#include "ModeFilter.h"
#include "OptionItems.h"

namespace {

constexpr u32 kLogTextSize = sizeof HxprFlashLogRecord::CommandText;

constinit bool mTextStored = false;

// The words are read, never consumed: the item selects nothing.
KivStatus QelFlashLogParse(ArgList* args, QueueItem* item) {
  mTextStored = false;
  if (ModeFilterRefuses(item->Class)) {
    return KIV_SUCCESS;
  }
  char text[kLogTextSize] = {};
  const u32 length = JoinFlashLogWords(args, text, sizeof text);
  SetFlashLogText(text, static_cast<u8>(length));
  mTextStored = true;
  return KIV_SUCCESS;
}

KivStatus QelFlashLogAfterRegister(QueueItemList*, KivStatus registered) {
  mTextStored = false;
  SetExitHook(EXIT_SLOT_FLASH_LOG, SendFlashLogAtExit);
  return registered;
}

}  // namespace

u32 JoinFlashLogWords(ArgList* args, char* text, u32 capacity) {
  u32 used = 0;
  for (u32 i = 1; i < ListCount(args) && used < capacity; i++) {
    const ArgRecord* arg = ElementAt(args, i);
    const char* word = arg != nullptr && arg->Argv != nullptr ? arg->Argv : "";
    if (i > 1) {
      text[used++] = ' ';
    }
    const u32 length = BoundedTextLength(word, capacity - used);
    memcpy(text + used, word, length);
    used += length;
  }
  return used;
}

// The transport's errors (no HXPR, no memory) leave the run's status alone.
void SendFlashLogAtExit() {
  if (mTextStored) {
    (void)SendFlashLog(gStatus);
  }
}

void ResetFlashLogItemState() { mTextStored = false; }

constinit const QueueItemBehaviour kFlashLogItem = {
    .Parse = QelFlashLogParse,
    .AfterRegister = QelFlashLogAfterRegister,
};
