// The exit report of every status, against the error table as published
// (tests/golden/error_texts.tsv: code, hexadecimal code, text).
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "ConsoleOutput.h"
#include "FakePlatform.h"

namespace KIV_TEST_FILE {

// One line of the golden table: the decimal code, the hexadecimal code exactly as the report
// prints it, and the text with its "\n" escapes already turned into newlines.
struct GoldenRow {
  u32 Code;
  std::string Hex;
  std::string Text;
};

// Turns each two-character "\n" sequence into a real newline and keeps every other character,
// including a lone trailing backslash; "a\nb" written with a backslash becomes "a", newline, "b".
std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out += '\n';
      i++;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<GoldenRow> LoadGolden() {
  std::vector<GoldenRow> rows;
  std::ifstream file(KIV_TEST_GOLDEN_DIR "/error_texts.tsv");
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string code, hex, text;
    // Tab-separated fields; the text takes the rest of the line, so it may itself hold tabs, and
    // std::stoul throws on a line whose first field is not a number.
    std::getline(fields, code, '\t');
    std::getline(fields, hex, '\t');
    std::getline(fields, text);
    rows.push_back({static_cast<u32>(std::stoul(code)), hex, Unescape(text)});
  }
  return rows;
}

TEST(ErrorText, EveryStatusReportsItsCodeInHexAndItsText) {
  const std::vector<GoldenRow> golden = LoadGolden();
  // Both counts must be 137 so that each table row has exactly one golden line; a missing file
  // gives no rows and fails here.
  ASSERT_EQ(golden.size(), 137u);
  ASSERT_EQ(ErrorTextRowCount, 137u);
  FakePlatform platform;
  FakePlatformScope scope(&platform);
  for (const GoldenRow& row : golden) {
    platform.Output.clear();
    // The report returns the status unchanged as an int, so the exit status equals the code.
    EXPECT_EQ(ReportExitCode(static_cast<KivStatus>(row.Code)), static_cast<int>(row.Code));
    EXPECT_EQ(platform.Output, row.Hex + " - " + row.Text + "\n") << "status " << row.Code;
  }
}

TEST(ErrorText, TableCodesAreUnique) {
  std::set<u32> codes;
  for (u32 i = 0; i < ErrorTextRowCount; i++) {
    EXPECT_TRUE(codes.insert(ErrorTextTable[i].Code).second) << ErrorTextTable[i].Code;
  }
}

TEST(ErrorText, CodesWithoutARowAreUnknown) {
  FakePlatform platform;
  FakePlatformScope scope(&platform);
  // Gaps in the table, up to the largest u32; %x prints lowercase without padding, so 231 gives
  // "e7 - Unknown Error...".
  for (u32 code : {5u, 8u, 231u, 255u, 257u, 45279u, 45290u, 0xFFFFFFFFu}) {
    platform.Output.clear();
    (void)ReportExitCode(static_cast<KivStatus>(code));
    char expected[64];
    snprintf(expected, sizeof expected, "%x - Unknown Error...\n", code);
    EXPECT_EQ(platform.Output, expected);
  }
}

TEST(ErrorText, ReportSilentlyPrintsNothingAndKeepsTheCode) {
  FakePlatform platform;
  FakePlatformScope scope(&platform);
  EXPECT_EQ(ReportSilently(KIV_ERR_UNDEFINED), 45289);
  EXPECT_EQ(platform.Output, "");
}

TEST(ErrorText, EfiStatusNames) {
  EXPECT_STREQ(GetEfiStatusName(0), "EFI_SUCCESS");
  EXPECT_STREQ(GetEfiStatusName(0x8000000000000001ull), "EFI_LOAD_ERROR");
  EXPECT_STREQ(GetEfiStatusName(0x800000000000001Cull), "EFI_END_OF_MEDIA");
  EXPECT_STREQ(GetEfiStatusName(0x800000000000001Full), "EFI_END_OF_FILE");
  // A high-bit code between two named ones, and 1 without the high bit, both have no name.
  EXPECT_STREQ(GetEfiStatusName(0x800000000000001Dull), "Unknown Error...");
  EXPECT_STREQ(GetEfiStatusName(1), "Unknown Error...");
}

}  // namespace
