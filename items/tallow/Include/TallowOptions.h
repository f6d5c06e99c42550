// The Tallow option table: in Tallow mode the normal items never see the
// command line, so the options for the side jobs of an update (non-critical
// blocks, ROM holes, the OEM activation key, OEM command text, "/JBC", "/Q",
// OEM SMI) are recognised here. A recognised word marks its row Given and
// selects the row's target item; the flash loop runs the targeted items
// before and after the packages, handing each its row's value.
#pragma once

#include "KivCore.h"
#include "TallowRecords.h"

struct TallowOptionTable {
  TallowOptionRow* Rows;  // kTallowOptionRows rows; null before BuildTallowOptionTable
  u32 Count;
};
extern TallowOptionTable gTallowOptions;

// Builds the 42 rows afresh (keys, numbered values, target ids, Allowed).
void BuildTallowOptionTable();
// Frees the table and clears its pointer and count.
void FreeTallowOptionTable();

// Marks with 2, in marks[position], a word (upper-cased; typed is the word
// as typed, whose case the values keep) that a row recognises, and selects
// the queue items of the Given rows. A word is left unmarked when the
// firmware's KTFW value is nonzero, when its value does not fit the row's
// field, when the queue lacks the row's item (the ROM-hole and OEM SMI items
// of the Linux programs), and when another row for the same item was given
// before (two non-critical blocks, say): the item runs once per run with one
// value, so the second word is refused rather than dropped. Returns 0.
u32 MatchTallowOption(u32 position, const char* word, const char* typed, u8* marks);

// "/CMD:{...}" or "/CMD:\"{...}\"", possibly over several words joined with
// one blank each: the text between the braces becomes the "/CMD:" row's
// value and the words are marked. Returns the number of further words
// joined (the caller skips them); nothing is marked for a word that does
// not begin the text, for text that never closes or is at most 7
// characters long, or for text longer than its 255-byte buffer. word is
// the caller's copy of the word at position and is upper-cased in place;
// the value comes from args' words as typed, so the list's text must not be
// that copy.
u8 ParseTallowCmdOption(u32 position, char* word, u8* marks, ArgList* args);

// "/JBC" or "/Q" given before a capsule or recovery request: 1, and the row
// is Given and Allowed; 0 for any other word.
u8 MatchTallowCapsuleOption(const char* word);

enum class TallowOptionSet : u8 { BeforeFlash, AfterFlash };
// Runs the execute callbacks of the queue's items that the set's rules name
// for the given rows, in queue order, with the row's value where the rule
// passes one. The first nonzero status is returned at once.
[[nodiscard]] KivStatus RunTallowOptionItems(QueueItemList* queue, TallowOptionSet set);
