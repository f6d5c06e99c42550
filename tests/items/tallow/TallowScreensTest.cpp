// The Tallow mode's banner, usage box and command help against golden text,
// for the Linux edition here and, in the UEFI table tests, for the UEFI
// edition.
#include <gtest/gtest.h>

#include <string>

#include "FakePlatform.h"
#include "OptionState.h"
#include "TallowMode.h"
#include "TestEdition.h"
#include "TestFiles.h"

namespace KIV_TEST_FILE {

const std::string kEdition = kTestUefiEdition ? "uefi" : "linux";

class TallowScreensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetTallowModeState();
    SetTallowMode(1);
  }
  void TearDown() override {
    SetTallowMode(0);
    ResetTallowModeState();
  }

  FakePlatform platform;
  FakePlatformScope scope{&platform};
};

TEST_F(TallowScreensTest, TheScreensMatchTheirGoldenText) {
  const std::string banner = ReadGoldenFile("tallow_banner_" + kEdition + ".txt");
  const std::string usage = ReadGoldenFile("tallow_usage_" + TestProgramName() + ".txt");
  ASSERT_FALSE(banner.empty());
  ASSERT_FALSE(usage.empty());
  // The item's head lines: the banner, once per run, then the usage box.
  TLWUsage(1, 0);
  EXPECT_EQ(platform.Output, banner + usage);
  platform.Output.clear();
  TLWUsage(1, 0);
  EXPECT_EQ(platform.Output, usage);
  platform.Output.clear();
  TLWUsage(0, 0);
  PrintTallowCommandHelp(1);
  EXPECT_EQ(platform.Output, ReadGoldenFile("tallow_command_help.txt"));
  // Outside Tallow mode the item shows nothing.
  platform.Output.clear();
  ResetTallowModeState();
  SetTallowMode(0);
  TLWUsage(1, 0);
  EXPECT_EQ(platform.Output, "");
}

}  // namespace KIV_TEST_FILE
