// The embedded configuration appended to the executable: a built-in ROM image
// ("@ROM"), a built-in command line ("@CMD"), disabled options ("@DIS") and a
// version text ("@VER"); and the table that ties option words to queue items
// so that "@DIS" can switch them off. A utility without these items runs
// with its default behaviour.
#pragma once

#include "KivCore.h"

// Layouts of the configuration items, for their writers too.
// "@CMD" and "@VER" are read into buffers of this size; "@CMD" words and the
// closing blank fill the buffer with its terminator.
inline constexpr u32 kTextBufferSize = 256;
inline constexpr u32 kMaxCommandLineLength = kTextBufferSize - 2;
// "@DIS": u16 row count at offset 2, rows of 290 bytes from offset 16, each
// with its option name (16 bytes) at offset 2.
inline constexpr u32 kDisabledCountOffset = 2;
inline constexpr u32 kDisabledRowsOffset = 16;
inline constexpr u32 kDisabledRowSize = 290;
inline constexpr u32 kDisabledNameOffset = 2;
inline constexpr u32 kDisabledNameSize = 16;

// The pseudo file name that makes the ROM-file loader take the built-in image.
inline constexpr char kEmbeddedRomFileName[] = "KZPIMG";

// Set when the built-in ROM image has been fetched.
extern u8 gBuiltInRomFlag;

// True when a built-in ROM image exists whose header gives a nonzero
// unpacked size; nothing is unpacked, so a stream that will not unpack still
// counts (its fetch then fails).
bool HasEmbeddedRom();
// Hands out the built-in ROM image as the container keeps it
// (ViewEmbeddedItem: no copy; valid for the run, not freed by the caller)
// and sets gBuiltInRomFlag; image and length stay untouched when there is
// none, when it is empty or when it does not unpack.
void GetEmbeddedRomImage(u8** image, u32* length);
// Copies "@VER" into the version buffer.
void LoadEmbeddedVersion();
// Fills the command-line buffer from "@CMD" and one closing blank; *present
// tells whether it is not empty. KIV_SUCCESS, or KIV_ERR_FILE_READ (nothing
// kept) for a line longer than kMaxCommandLineLength: the program's own
// configuration cannot be taken whole, and a run without it would run other
// words than its writer chose.
[[nodiscard]] KivStatus LoadEmbeddedCommandLine(bool* present);
// Merges the words of the built-in command line into the list. A built-in
// line that cannot be taken whole ends the run with KIV_ERR_FILE_READ.
void MergeEmbeddedCommandLine(ArgList* args);
// As LoadEmbeddedCommandLine; a line that cannot be taken whole ends the run
// with its status. True when a built-in line is there.
bool HasEmbeddedCommandLine(ArgList* args);
// Links record in before element position (at the end when position is at
// or past the count). KIV_SUCCESS, or KIV_ERR_OUT_OF_MEMORY when no memory
// is left.
KivStatus InsertArgument(ArgList* args, ArgRecord* record, u32 position);

// The ROM-image fetcher and the merge function become the configuration
// hooks.
void InstallEmbeddedConfigHooks();
// The version text, the built-in ROM image and the merge, for the
// embedded-configuration item's parse step.
void ApplyEmbeddedConfiguration(ArgList* args, const char** version, u8** romImage, u32* romLength);
// The version text ApplyEmbeddedConfiguration handed out: null until then,
// "" when the executable carries none.
const char* GetEmbeddedVersionText();

// OptionKeywordTable: one row per module id.
inline constexpr u32 kOptionKeywordRows = 97;
inline constexpr u32 kOptionKeywordSize = 16;
enum : u8 {
  OPTION_STATE_DISABLED = 0,  // parse, execute and usage removed
  OPTION_STATE_NORMAL = 1,
  OPTION_STATE_HIDDEN = 2,  // usage removed
  OPTION_STATE_KEPT = 3,    // treated as normal
};
struct OptionKeywordRow {
  i32 Id;
  char Keyword[kOptionKeywordSize];  // lower-case with the leading "/"; empty: unused
  u8 State;
};

// Ties keyword to module id with state 1; a null keyword is ignored, one of
// more than 15 characters is cut.
void RegisterOptionKeyword(i32 id, const char* keyword);
// The row of a module id; null past the table.
const OptionKeywordRow* GetOptionKeywordRow(u32 id);
// Gives the rows the states "@DIS" names; nothing when it is absent.
void LoadDisabledOptions();
// LoadDisabledOptions, then removes the callbacks of disabled and hidden
// items from the queue.
void ApplyDisabledOptions(QueueItemList* queue);

// Run-wide state back to its start (tests and the core reset).
void ResetEmbeddedConfig();
