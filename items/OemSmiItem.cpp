// The OEM SMI item: "/OEMSMI:" and a hexadecimal value raise that software
// SMI (its low byte) in the execute pass. In manufacturing mode the firmware
// may rename the word through its keyed string. The Linux builds keep the
// item out of the queue, so there the word is not taken.
#include "ItemBehaviours.h"
#include "KivString.h"
#include "OptionItems.h"
#include "SmiBuffer.h"

namespace {

constexpr char kOemSmiWord[] = "/OEMSMI:";
// The firmware's keyed string that renames the word.
constexpr u8 kKeyOemSmiWord = 15;

// The sum of the values of every word taken this run; its low byte is the
// SMI raised.
constinit u32 mOemSmiValue = 0;

KivStatus OEMSMIParse(ArgList* args, QueueItem* item) {
  item->Selected = 0;
  mOemSmiValue = 0;
  const KeyedWord keyed = TakeKeyedWord(kKeyOemSmiWord);
  const char* word = keyed.Text[0] != '\0' ? keyed.Text : kOemSmiWord;
  const u32 length = StrLen(word);
  u32 at = 1;
  while (ArgRecord* arg = NextOptionWord(args, &at, word, WordMatch::Prefix)) {
    u32 value = 0;
    if (!ParseNumber(arg->Argv + length, &value, 16)) {
      return KIV_ERR_OEM_SMI_VALUE;  // no text of its own
    }
    mOemSmiValue += value;  // a second word adds to the first
    item->Selected = 1;
    arg->Consumed = 1;
  }
  return KIV_SUCCESS;
}

KivStatus OEMSMIExecute(QueueItemList*, u32) {
  (void)IssueFlashSmi(static_cast<u8>(mOemSmiValue & 0xFF));  // always 1: the SMI has no answer to read
  return KIV_SUCCESS;
}

// The item lists no usage lines.
void OEMSMIUsage(int, u32) {}

}  // namespace

constinit const QueueItemBehaviour kOemSmiItem = {
    .Parse = OEMSMIParse,
    .Execute = OEMSMIExecute,
    .Usage = OEMSMIUsage,
};
