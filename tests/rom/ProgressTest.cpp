// Progress lines against golden text written from the line rules: labels of
// every category and verb, percentages with and without the 4 KB scaling,
// the range and step forms, and the ends of a line.
#include <gtest/gtest.h>

#include <string>

#include "FakePlatform.h"
#include "Progress.h"
#include "TestFiles.h"

namespace KIV_TEST_FILE {

class ProgressTest : public ::testing::Test {
 protected:
  FakePlatform platform;
  FakePlatformScope scope{&platform};
};

TEST_F(ProgressTest, EveryLabelWithoutATotalShowsTheBareLabelThenDone) {
  using Callback = void (*)(u32, u32, u32);
  for (u8 category = 0; category < PROGRESS_CATEGORIES; category++) {
    for (Callback callback : {EraseBlockProgress, ProgramBlockProgress, VerifyBlockProgress}) {
      SetProgressContext(category, 0);
      callback(0x1000, 0x1000000, 0x10000);
      callback(kProgressEnd, 0, 0);
    }
  }
  EXPECT_EQ(platform.Output, ReadGoldenFile("progress_labels.txt"));
}

TEST_F(ProgressTest, MainBlockOf2MiBIn64KiBRequests) {
  SetProgressContext(PROGRESS_MAIN_BLOCK, 0x200000);
  for (u32 k = 0; k < 32; k++) {
    ProgramBlockProgress(0xE00000 + k * 0x10000, 0x1000000, 0x10000);
  }
  ProgramBlockProgress(kProgressEnd, 0, 0);
  EXPECT_EQ(platform.Output, ReadGoldenFile("progress_main_2m.txt"));
  // The next step starts counting from 0 again.
  platform.Output.clear();
  ProgramBlockProgress(0xE00000, 0x1000000, 0x10000);
  EXPECT_EQ(platform.Output, " Updating Main Block ................ 0x00E00000 (3%) \r");
}

TEST_F(ProgressTest, SmallTotalsAreCountedInBytes) {
  SetProgressContext(PROGRESS_EC_BLOCK, 3000);
  EraseBlockProgress(0x10, 0, 1000);
  EraseBlockProgress(0x20, 0, 1000);
  EraseBlockProgress(0x30, 0, 1000);
  EXPECT_EQ(platform.Output,
            " Erasing EC Block ................... 0x00000010 (33%) \r"
            " Erasing EC Block ................... 0x00000020 (66%) \r"
            " Erasing EC Block ................... 0x00000030 (100%) \r");
}

TEST_F(ProgressTest, RangeReadAndRangeEraseEndWithDoneAtTheTotal) {
  gProgressState.RangeTotal = 0x2800;
  SetProgressContext(PROGRESS_NONE, 0x2800);
  ReadRangeProgress(0, 0x0000, 0);
  ReadRangeProgress(0x1000, 0x1000, 0);
  ReadRangeProgress(0x2000, 0x2000, 0);
  ReadRangeProgress(0x2800, 0x2800, 0);
  gProgressState.RangeTotal = 3000;
  SetProgressContext(PROGRESS_NCB_BLOCK, 0);
  EraseRangeProgress(0, 0x1000, 0);
  EraseRangeProgress(1000, 0x1000 + 1000, 0);
  EraseRangeProgress(2000, 0x1000 + 2000, 0);
  EraseRangeProgress(3000, 0x1000 + 3000, 0);
  EXPECT_EQ(platform.Output, ReadGoldenFile("progress_ranges.txt"));
}

TEST_F(ProgressTest, RangeWithoutATotalNeverDividesByZero) {
  gProgressState.RangeTotal = 0;
  SetProgressContext(PROGRESS_OA_BLOCK, 0);
  ProgramRangeProgress(0x1000, 0x2000, 0);  // done past a total of 0
  ProgramRangeProgress(0, 0x2000, 0);       // done equal to it
  EXPECT_EQ(platform.Output,
            " Updating OA Block .................. 0x00002000 (100%) \r"
            " Updating OA Block .................. Done                \n");
}

TEST_F(ProgressTest, StepProgressOfAnUpload) {
  const char* text = " Loading The Signature QZ Data ...... ";
  PrintStepProgress(text, 0x00000, 0x30000, 0x10000);
  PrintStepProgress(text, 0x10000, 0x30000, 0x10000);
  PrintStepProgress(text, 0x20000, 0x30000, 0x10000);
  PrintStepProgress(text, kProgressEnd, 0, 0);
  EXPECT_EQ(platform.Output, ReadGoldenFile("progress_steps.txt"));
}

TEST_F(ProgressTest, LineEndsOtherThanDone) {
  SetProgressContext(PROGRESS_BOOT_BLOCK, 0x10000);
  ProgramBlockProgress(0x0, 0, 0x8000);
  ProgramBlockProgress(kProgressEnd, 0, kProgressEnd);  // carriage return, count reset
  ProgramBlockProgress(0x8000, 0, 0x8000);
  ProgramBlockProgress(kProgressEnd, kProgressEnd, kProgressEnd);  // newline, count kept
  EXPECT_EQ(platform.Output,
            " Updating Boot Block ................ 0x00000000 (50%) \r"
            " Updating Boot Block ................ \r"
            " Updating Boot Block ................ 0x00008000 (50%) \r"
            " Updating Boot Block ................ \n");
  EXPECT_EQ(gProgressState.BlockDone, 8u);
}

TEST_F(ProgressTest, PercentSignsAndLongLinesStayInTheLine) {
  // The line is printed as text: the percent sign appears once, the
  // largest address fits the line buffer, and a count far past the total
  // (steps sent again) stops at 100 %.
  SetProgressContext(PROGRESS_BACKUP_NVRAM_BLOCK, 4096);
  VerifyBlockProgress(0xFFFFFFF0, 0, 0xFFFFF000);
  EXPECT_EQ(platform.Output, " Verifying Backup NVRAM Block ....... 0xFFFFFFF0 (100%) \r");
}

}  // namespace
