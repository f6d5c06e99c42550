// The ROM-hole items through the simulated test program that queues them
// (the Linux programs register them without queueing them): their words
// reach them through the program's built-in command line, a run rewrites
// the holes it names and nothing else of the flash, and a refusal ends with
// its report line. The items' cases are tested in process
// (tests/items/RomHoleItemsTest.cpp); these runs show the program reaches
// them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "ImageRunTest.h"
#include "RomHoleWords.h"
#include "RomRecords.h"

namespace KIV_TEST_FILE {

const std::string kShapeWords = "--rom-size 2097152";
const std::string kSystemWords = kShapeWords + " --seed 1 --holes 0x000F";
const std::string kFileWords = kShapeWords + " --seed 9 --holes 0x000F";
constexpr uint32_t kFfsHeader = 24;

class RomHoleItemsRunTest : public ImageRunTest {
 protected:
  void SetUp() override {
    ImageRunTest::SetUp();
    mProgram = KIV_HOLES_PROGRAM_PATH;
  }

  // The file's hole n (at the same flash address as the system's) in place.
  Bytes WithFileHole(Bytes flash, const RomImage& file, uint32_t n) const {
    const RomHolePlace& hole = file.Holes.at(n);
    const auto from = file.Data.begin() + hole.Offset;
    EXPECT_EQ(hole.Offset - file.BiosOffset, mSystem.Holes.at(n).Offset);
    std::copy(from, from + hole.Size, flash.begin() + (hole.Offset - file.BiosOffset));
    return flash;
  }
};

TEST_F(RomHoleItemsRunTest, TheProgramReachesTheItems) {
  const RomImage file = BuildRomFromWords(kFileWords);
  ASSERT_NO_FATAL_FAILURE(MakeMachine(kSystemWords));
  ChildResult result = RunWith("/L3", file.Data, {"/q"});
  EXPECT_EQ(result.ExitStatus, 0) << result.Stdout;
  const Bytes withHole3 = WithFileHole(mSystem.Data, file, 3);
  EXPECT_TRUE(Flash() == withHole3);

  const Bytes body = HoleBody(1000, 3);
  const std::string word = "/HOLE:" + HoleGuidText(2, true);
  result = RunWith(word, body, {"/q"});
  EXPECT_EQ(result.ExitStatus, 0) << result.Stdout;
  const Bytes withBody = WithBytesAt(withHole3, mSystem.Holes.at(2).Offset + kFfsHeader, body);
  EXPECT_TRUE(Flash() == withBody);

  result = RunWith(word, HoleBody(0x3000 + 1, 1));  // hole 2 holds 12 KiB of data
  EXPECT_EQ(result.ExitStatus, 190) << result.Stdout;
  EXPECT_NE(result.Stdout.find("be - Error: Rom Hole's in ROM image file do not match those in the system.\n"),
            std::string::npos)
      << result.Stdout;
  EXPECT_TRUE(Flash() == withBody);
}

}  // namespace KIV_TEST_FILE
