// mkrom's words beyond the builder's: the two-tank file, laid out as the
// utility reads it (the tanks back to back, the header behind them at the
// next multiple of 2048), and the words it refuses.
#include "MkromCommand.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "RomImageBuilder.h"
#include "RomRecords.h"
#include "TempTree.h"

namespace KIV_TEST_FILE {

constexpr uint32_t kRomSize = 2 * 1024 * 1024;

uint32_t U32At(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

TEST(MkromCommand, DownTankWritesATwoTankFile) {
  const std::string directory = MakeTempDirectory("kiv-mkrom");
  ASSERT_NE(directory, "");
  const std::string one = directory + "/one.bin";
  const std::string two = directory + "/two.bin";
  std::string layout;
  std::string text;
  ASSERT_EQ(RunMkrom({"--rom-size", std::to_string(kRomSize), "--id", "TANKUP01", one}, &layout, &text), 0) << text;
  ASSERT_EQ(RunMkrom({"--rom-size", std::to_string(kRomSize), "--id", "TANKUP01", "--down-tank", "TANKDN01", two},
                     &layout, &text),
            0)
      << text;
  const std::string up = ReadFileText(one);
  const std::string file = ReadFileText(two);
  const size_t header = MultiTankHeaderOffset(2ull * kRomSize);
  ASSERT_EQ(file.size(), header + sizeof(MultiTankHeader) + 2 * sizeof(uint32_t));
  EXPECT_EQ(file.compare(0, kRomSize, up), 0);
  EXPECT_EQ(memcmp(file.data() + header, &kMultiTankFileGuid, sizeof kMultiTankFileGuid), 0);
  EXPECT_EQ(U32At(file, header + offsetof(MultiTankHeader, TankCount)), 2u);
  EXPECT_EQ(U32At(file, header + sizeof(MultiTankHeader)), kRomSize);
  EXPECT_EQ(U32At(file, header + sizeof(MultiTankHeader) + 4), kRomSize);
  // The down tank is the same image with the other id.
  const std::string down = file.substr(kRomSize, kRomSize);
  EXPECT_NE(down.find("TANKDN01"), std::string::npos);
  EXPECT_EQ(down.find("TANKUP01"), std::string::npos);
  RemoveTree(directory);
}

TEST(MkromCommand, DownTankNeedsAnIdOfEightCharacters) {
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"--down-tank", "SHORT", "/tmp/never.bin"}, {"/tmp/never.bin", "--down-tank"}}) {
    std::string layout;
    std::string text;
    EXPECT_EQ(RunMkrom(words, &layout, &text), 2);
    EXPECT_NE(text.find("--down-tank ID"), std::string::npos) << text;
  }
}

}  // namespace
