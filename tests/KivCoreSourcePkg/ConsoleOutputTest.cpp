// Console printing and the hex dump, against golden text.
#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ConsoleOutput.h"
#include "FakePlatform.h"
#include "TestFiles.h"

namespace KIV_TEST_FILE {

// Only a leading X in the format is dropped; an X that arrives through a %s argument is printed.
TEST(ConsolePrint, PrintsAndDropsALeadingX) {
  const std::string text = CaptureStream(stdout, [] {
    ConsolePrint("plain %d\n", 1);
    ConsolePrint("Xmarked %s\n", "two");
    ConsolePrint("%s", "Xvalue printed as is\n");
  });
  EXPECT_EQ(text, "plain 1\nmarked two\nXvalue printed as is\n");
}

int mPrintCalls = 0;
// Installed as gPrint so each print call is counted; it formats with vasprintf and appends the
// result to the fake platform's output.
int CountingPrint(const char* format, ...) {
  mPrintCalls++;
  va_list args;
  va_start(args, format);
  char* text = nullptr;
  const int n = vasprintf(&text, format, args);
  va_end(args);
  gFakePlatform->Output.append(text, static_cast<size_t>(n));
  free(text);
  return n;
}

TEST(HexDump, MatchesGoldenTextWithOneWritePerLine) {
  FakePlatform platform;
  FakePlatformScope scope(&platform);
  gPrint = CountingPrint;
  std::vector<u8> data(40);
  for (size_t i = 0; i < data.size(); i++) {
    // i*7+30 wraps at 256 from i = 33 (261 becomes 5), so both high and low byte values appear.
    data[i] = static_cast<u8>(i * 7 + 30);
  }
  struct Case {
    u32 Length;
    bool Ascii;
    const char* Golden;
  };
  for (const Case& c : {Case{0, true, "hexdump_0_ascii.txt"}, Case{5, true, "hexdump_5_ascii.txt"},
                        Case{8, true, "hexdump_8_ascii.txt"}, Case{16, true, "hexdump_16_ascii.txt"},
                        Case{40, true, "hexdump_40_ascii.txt"}, Case{40, false, "hexdump_40_plain.txt"}}) {
    platform.Output.clear();
    mPrintCalls = 0;
    HexDump(data.data(), c.Length, c.Ascii);
    EXPECT_EQ(platform.Output, ReadGoldenFile(c.Golden)) << c.Golden;
    // One call for the heading plus one per started line of 16 bytes: length 40 gives 1+3 = 4
    // calls, and length 0 gives 1.
    EXPECT_EQ(mPrintCalls, 1 + static_cast<int>((c.Length + 15) / 16)) << c.Golden;
  }
}

TEST(Report, EmptyTextStatusesPrintTheCodeAlone) {
  FakePlatform platform;
  FakePlatformScope scope(&platform);
  (void)ReportExitCode(KIV_ERR_EMPTY_229);
  (void)ReportExitCode(KIV_ERR_EMPTY_230);
  // Codes 229 and 230 print as e5 and e6, followed by nothing after " - ".
  EXPECT_EQ(platform.Output, "e5 - \ne6 - \n");
}

}  // namespace
