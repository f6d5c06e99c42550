// Option control (HXPR type 0x51): the user's switch words that enable
// ("/b") or disable ("/-b", "~b") update steps go to the firmware, and the
// steps the firmware answers select or deselect the matching queue items and
// adjust the JEPT command set. The configuration item collects while
// parsing, applies while executing and lets go at the end.
#pragma once

#include "KivCore.h"
#include "OptionControlRecords.h"

struct OptionControlRow {
  char Name[16];  // upper case
  u32 CommandBit;
  u32 ItemId;   // the queue item's module id
  u32 JeptBit;  // 0: none
};

// Walked in order; the row with CommandBit 0 ends it.
extern const OptionControlRow kOptionControlTable[19];

// The id that names no queue item: a pass that finds no row selects nothing.
inline constexpr u32 kOptionNoItem = 97;

// Builds the work request and takes the switch words from the arguments:
// enabling words stay for the items that own them, disabling words leave the
// list. True when collected now; false when already collected or without
// memory.
bool CollectOptionControl(ArgList* args);
// 1 for an enabling word, -1 for a disabling one, 0 for any other word. bit
// is the row's CommandBit, left as it was for a word that names no row.
i16 ParseOptionSwitch(const char* word, u32* bit);
// Sets bit n of the word for n up to 15; nothing for other n.
void SetOptionIndexBit(u32 n, u16* word);
// Sends the masks: true, with the firmware's masks, when it answered other
// masks than those sent (the work request is kept for the answer's pairs);
// false when nothing was collected, the firmware did not handle it, reported
// an error or agreed, and then the work request is let go.
bool SendOptionControl(const OptionControlMasks& sent, OptionControlMasks* answered);
// After a changed answer: the firmware's Kn and Ln pairs, when pairs were sent.
void ReadOptionControlAnswer();
// Sends the collected masks and, when the firmware changed them, selects the
// items it added and deselects those it removed.
void ApplyOptionControl(QueueItemList* queue);
// One row of a pass: the first row whose bit is in the mask leaves the mask,
// names the item (remapped to its capsule or recovery twin) and changes the
// JEPT command set. True when the mask is now empty.
bool ApplyOptionControlRow(u32* mask, u32* itemId);
void RemapSecureFlashItem(u32 mask, u32* itemId, u32 row);

bool IsOptionControlChanged();
const OptionControlMasks& GetOptionControlMasks();
const OptionSelectionPair* GetKnOptionBits();
const OptionSelectionPair* GetLnOptionBits();
const char* GetOptionControlMessage();
bool HasOptionControlMessage();
bool IsOptionControlErrorReported();

// Lets the work request go; a later collect builds it again.
void FreeOptionControl();
// Everything back to the start of a run.
void ResetOptionControlState();
