// The flash engine's progress lines, rewritten in place until each
// operation ends with "Done".
#include "Progress.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "KivCore.h"

// Shared by every progress call: Category picks the label, BlockTotal and BlockDone drive block
// progress, RangeTotal drives range progress, and Line is the text being built and then printed.
constinit ProgressState gProgressState = {.Category = PROGRESS_NONE};

namespace {

// Running scaled sum for PrintStepProgress. It is cleared only by an end marker or by
// ResetProgressState, so it carries over between the steps of one operation.
constinit u32 mStepDone = 0;

// Labels are " <verb> <label> " padded with dots to column 37 and a blank.
constexpr u32 kLabelWidth = 38;
// Indexed by gProgressState.Category. Any category at or past PROGRESS_CATEGORIES gets an empty
// label instead.
constexpr const char* kCategoryLabels[PROGRESS_CATEGORIES] = {
    "Boot Block",    "Main Block",        "NVRAM Block",       "EC Block",           "NCB Block",
    "RomHole Block", "QZ Block",          "ECX Block",         "OA Block",           "All Block",
    "OvtFt Block",   "Backup Boot Block", "Backup Main Block", "Backup NVRAM Block",
};
constexpr char kReadingFlash[] = " Reading flash ...................... ";
static_assert(sizeof(kReadingFlash) - 1 == kLabelWidth);

void SetLine(const char* text) { snprintf(gProgressState.Line, sizeof gProgressState.Line, "%s", text); }

// Pads the line with dots to kLabelWidth. For example, " Erasing Boot Block " is 20 characters, so
// dots fill 20..36, a blank goes at 37 and the terminator at 38. A text already 38 or longer gets
// no padding.
void SetCategoryLine(const char* verb) {
  const u8 category = gProgressState.Category;
  const char* label = category < PROGRESS_CATEGORIES ? kCategoryLabels[category] : "";
  char* line = gProgressState.Line;
  int length = snprintf(line, sizeof gProgressState.Line, " %s %s ", verb, label);
  if (length < 0) {
    length = 0;
  }
  u32 at = static_cast<u32>(length);
  while (at + 1 < kLabelWidth) {
    line[at++] = '.';
  }
  if (at < kLabelWidth) {
    line[at++] = ' ';
  }
  line[at] = '\0';
}

void Append(const char* format, ...) KIV_PRINTF(1, 2);
// Writes after whatever the line already holds, truncated at the buffer's end, so the label must
// be set first.
void Append(const char* format, ...) {
  char* line = gProgressState.Line;
  const size_t used = strlen(line);
  va_list args;
  va_start(args, format);
  vsnprintf(line + used, sizeof gProgressState.Line - used, format, args);
  va_end(args);
}

// scaledDone * 100 / the scaled total (unsigned 32-bit arithmetic); a total
// of 0 counts as complete rather than dividing by zero. A step sent again (a
// chunk the firmware refused and the loop retries) is counted again, so the
// count can pass the total: the line stops at 100.
u32 Percent(u32 scaledDone, u32 total) {
  // Example: a total of 0x100000 scales to 256, and a scaledDone of 64 gives 64 * 100 / 256 = 25.
  const u32 scaledTotal = ScaleProgressValue(total);
  return scaledTotal == 0 ? 100 : std::min<u32>(scaledDone * 100 / scaledTotal, 100);
}

void AppendPosition(u32 address, u32 percent) { Append("0x%08X (%u%%) \r", address, percent); }

void AppendDone() { Append("%s                \n", "Done"); }

void PrintLine() { gPrint("%s", gProgressState.Line); }

void BlockProgress(const char* verb, u32 address, u32 romSize, u32 length) {
  SetCategoryLine(verb);
  FormatProgressLine(address, romSize, length);
  PrintLine();
}

void RangeProgress(const char* verb, u32 done, u32 address) {
  SetCategoryLine(verb);
  AppendRangeProgress(done, address);
}

}  // namespace

void SetProgressContext(u8 category, u32 total) {
  gProgressState.Category = category;
  gProgressState.BlockTotal = total;
  // BlockDone is not cleared here. The end cases of FormatProgressLine clear it.
  gProgressState.Line[0] = '\0';
}

void ResetProgressState() {
  gProgressState = ProgressState{.Category = PROGRESS_NONE};
  mStepDone = 0;
}

// Values below 4096 are kept as they are; larger ones are divided by 4096. So 0x10000 gives 16,
// 4095 stays 4095, and 4096 gives 1.
u32 ScaleProgressValue(u32 value) { return value < 4096 ? value : value >> 12; }

// The kProgressEnd markers choose the case. A real address adds to the count and appends a
// percentage. End with b 0 and length end clears the count and returns the cursor. End with b and
// length both end only ends the line. Any other end clears the count and prints "Done".
void FormatProgressLine(u32 address, u32 b, u32 length) {
  ProgressState& state = gProgressState;
  if (address != kProgressEnd) {
    if (state.BlockTotal == 0) {
      return;  // no total: the label alone
    }
    // Example: BlockTotal 0x200000 scales to 512. Each 0x10000 chunk adds 16, so after eight
    // chunks the line shows 128 / 512 = 25%.
    state.BlockDone += ScaleProgressValue(length);
    AppendPosition(address, Percent(state.BlockDone, state.BlockTotal));
  } else if (b == 0 && length == kProgressEnd) {
    state.BlockDone = 0;
    Append("\r");
  } else if (b == kProgressEnd && length == kProgressEnd) {
    Append("\n");
  } else {
    state.BlockDone = 0;
    AppendDone();
  }
}

// The line is rebuilt from the label on each call. The trailing "\r" lets the next print overwrite
// it.
void EraseBlockProgress(u32 address, u32 romSize, u32 length) { BlockProgress("Erasing", address, romSize, length); }

void ProgramBlockProgress(u32 address, u32 romSize, u32 length) { BlockProgress("Updating", address, romSize, length); }

void VerifyBlockProgress(u32 address, u32 romSize, u32 length) { BlockProgress("Verifying", address, romSize, length); }

// Reading always shows the fixed label, whatever the category; the third argument is ignored.
void ReadRangeProgress(u32 done, u32 address, u32) {
  SetLine(kReadingFlash);
  AppendRangeProgress(done, address);
}

void EraseRangeProgress(u32 done, u32 address, u32) { RangeProgress("Erasing", done, address); }

void ProgramRangeProgress(u32 done, u32 address, u32) { RangeProgress("Updating", done, address); }

void VerifyRangeProgress(u32 done, u32 address, u32) { RangeProgress("Verifying", done, address); }

void AppendRangeProgress(u32 done, u32 address) {
  // done is compared unscaled and only for equality. A done that passes the total prints a
  // percentage capped at 100 rather than "Done".
  if (done == gProgressState.RangeTotal) {
    AppendDone();
  } else {
    // The chunk in hand does not count yet.
    AppendPosition(address, Percent(ScaleProgressValue(done), gProgressState.RangeTotal));
  }
  PrintLine();
}

// The caller's text replaces the label. The end address prints "Done" and clears the running sum
// for the next operation.
void PrintStepProgress(const char* text, u32 address, u32 total, u32 step) {
  SetLine(text);
  if (address == kProgressEnd) {
    AppendDone();
    mStepDone = 0;
  } else {
    mStepDone += ScaleProgressValue(step);
    AppendPosition(address, Percent(mStepDone, total));
  }
  PrintLine();
}
