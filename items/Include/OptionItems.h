// What the small option items share: the firmware's keyed option words,
// the parse conventions of a recognised word, and the top-swap detection
// that the build runs after every flash-interface SMI.
#pragma once

#include "KivCore.h"

// A keyed option word: the 16 bytes of the firmware's name and a
// terminator.
inline constexpr u32 kKeyedWordSize = 16;
struct KeyedWord {
  char Text[kKeyedWordSize + 1];
};

// The word the firmware's keyed string table gives key: its name in
// manufacturing mode when the table has the key; empty otherwise.
KeyedWord TakeKeyedWord(u8 key);

// How an argument matches an option word (case ignored): the whole word, or
// a longer argument that begins with it (a word followed by its value).
enum class WordMatch : u8 { Whole, Prefix };

// The next argument at or after *index that matches word, moving *index
// past it; null when there is none. An empty or null word matches nothing.
// Arguments are looked at from index 1 (the program name is not one).
ArgRecord* NextOptionWord(ArgList* args, u32* index, const char* word, WordMatch match);

// Takes every argument equal to word: selects the item, marks the argument
// consumed and calls taken (null: nothing) for each. KIV_SUCCESS, or
// LoneOptionStatus's refusal when the word stands alone.
KivStatus TakeOptionWords(ArgList* args, QueueItem* item, const char* word, void (*taken)());

// The answer of a parse step that recognised its word: KIV_ERR_UNKNOWN_COMMAND
// (which ends the parse pass) when the list holds no more than the program
// name and that word, KIV_SUCCESS otherwise.
KivStatus LoneOptionStatus(ArgList* args);

// The number after a word of prefixLength characters, for the number words
// ("/smidelay:5"): true with the value when the rest of the word is a
// decimal number within [minimum, maximum]; false (value untouched) for
// anything else, so that a number that cannot be used is refused, never
// wrapped. The caller has checked that the word is longer than the prefix.
[[nodiscard]] bool ReadWordNumber(const char* word, u32 prefixLength, i32 minimum, i32 maximum, i32* value);

// Keeps the file name a word gives (the text after its prefix) in a buffer
// of size bytes: true when it fits there with its terminator, the rest of
// the buffer cleared. A longer name is refused (false, the buffer left as it
// was), never cut: a cut name could name another file. The caller refuses
// the word with KIV_ERR_FILE_OPEN before anything is read.
[[nodiscard]] bool TakeWordFileName(const char* name, char* buffer, u32 size);

// The element at i, null for an empty list (ListGetAt's answer made safe to
// use): the queued item an execute or usage step was called for, an
// argument record.
template <typename T>
T ElementAt(ItemList<T>* list, u32 i) {
  T* slot = ListGetAt(list, i);
  return slot != nullptr ? *slot : nullptr;
}

// True when the execute or usage step of the item at index does nothing:
// the item is not there, or the mode filter refuses its class.
bool IsStepRefused(QueueItemList* queue, u32 index);

// True when some queued item with FlashItem 1 is selected: the run flashes.
bool IsFlashItemSelected(QueueItemList* queue);

// Post-SMI hook: after the ROM-information SMI, a "$BTS" mark starting at
// any offset up to kTopSwapLastOffset of the SMI data buffer turns top-swap
// mode on. Returns KIV_SUCCESS.
inline constexpr u32 kTopSwapLastOffset = 69627;
KivStatus DetectTopSwap(u32 smiValue, u32 flashAddress, u32 length, const void* data, const void* progress);

// The option items' run state back to its start (the run's reset).
void ResetOptionItemsState();
// The TDR items' state: delay value 0.
void ResetTdrState();
// The delay value the TDR options asked for (kept; nothing on this platform
// uses it).
i32 GetTdrDelayValue();
