// The ROM-hole items through the simulated test program that queues them
// (the Linux programs register them without queueing them). Their words
// reach them through the program's built-in command line. A run rewrites
// the holes it names and nothing else of the flash; refusals end with their
// report line and leave the flash as it was.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ImageRunTest.h"
#include "RomRecords.h"

namespace KIV_TEST_FILE {

const std::string kShapeWords = "--rom-size 2097152";
const std::string kSystemWords = kShapeWords + " --seed 1 --holes 0x000F";
const std::string kFileWords = kShapeWords + " --seed 9 --holes 0x000F";
constexpr uint32_t kFfsHeader = 24;
constexpr uint32_t kSlpHeaders = 28;

// Hole n's name in the text the "/HOLE:" word takes.
std::string HoleGuidText(uint32_t n, bool dashes) {
  EFI_GUID name = kRomHoleGuidBase;
  name.Data1 += n;
  std::string text = RomGuidText(name);
  if (!dashes) {
    text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
  }
  return text;
}

Bytes Body(size_t length, uint8_t seed) {
  Bytes body(length);
  for (size_t i = 0; i < length; i++) {
    body[i] = static_cast<uint8_t>(seed + i * 13);
  }
  return body;
}

class RomHoleItemsRunTest : public ImageRunTest {
 protected:
  void SetUp() override {
    ImageRunTest::SetUp();
    mProgram = KIV_HOLES_PROGRAM_PATH;
  }

  // The flash as the machine holds it, with bytes put at a flash address.
  Bytes WithBytes(Bytes flash, uint32_t at, const Bytes& bytes) const {
    std::copy(bytes.begin(), bytes.end(), flash.begin() + at);
    return flash;
  }

  // The file's hole n (at the same flash address as the system's) in place.
  Bytes WithFileHole(Bytes flash, const RomImage& file, uint32_t n) const {
    const RomHolePlace& hole = file.Holes.at(n);
    const auto from = file.Data.begin() + hole.Offset;
    EXPECT_EQ(hole.Offset - file.BiosOffset, mSystem.Holes.at(n).Offset);
    std::copy(from, from + hole.Size, flash.begin() + (hole.Offset - file.BiosOffset));
    return flash;
  }

  // Puts bytes into the machine's flash before a run.
  void SetFlash(const Bytes& flash) { ASSERT_TRUE(WriteFileBytes(Machine + "/flash.bin", flash.data(), flash.size())); }

  uint32_t SlpKeyArea(uint32_t n, uint32_t* length) const {
    const RomHolePlace& slp = mSystem.SlpHoles.at(n);
    *length = slp.Size - kSlpHeaders;
    return slp.Offset + kSlpHeaders;
  }
};

TEST_F(RomHoleItemsRunTest, HolesFromTheFileRewriteOnlyTheirBytes) {
  const RomImage file = BuildRomFromWords(kFileWords);
  const struct {
    const char* Words;
    std::vector<uint32_t> Holes;
  } cases[] = {{"/L", {0, 1, 2, 3}}, {"/L3", {3}}, {"/L01", {1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Words);
    ASSERT_NO_FATAL_FAILURE(MakeMachine(kSystemWords));
    const ChildResult result = RunWith(c.Words, file.Data, {"/q"});
    EXPECT_EQ(result.ExitStatus, 0) << result.Stdout;
    Bytes expected = mSystem.Data;
    for (const uint32_t n : c.Holes) {
      expected = WithFileHole(expected, file, n);
    }
    EXPECT_TRUE(Flash() == expected);
  }
}

TEST_F(RomHoleItemsRunTest, ABodyFileGoesAfterTheHeadersOfTheNamedHole) {
  const Bytes body = Body(1000, 3);
  const struct {
    const char* Name;
    std::string Words;
    bool BlankSlp;  // into the machine's first SLP hole, which holds no key (else hole 2)
  } cases[] = {
      {"by number", "/L2", false},
      {"by name", "/HOLE:" + HoleGuidText(2, false), false},
      {"by name, registry form", "/hole:" + HoleGuidText(2, true), false},
      {"SLP hole by name", "/HOLE:" + RomGuidText(kSlpHoleGuids[0]), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_NO_FATAL_FAILURE(MakeMachine(kSystemWords));
    Bytes before = mSystem.Data;
    if (c.BlankSlp) {
      uint32_t length = 0;
      const uint32_t key = SlpKeyArea(0, &length);
      std::fill(before.begin() + key, before.begin() + key + length, 0xFF);
      ASSERT_NO_FATAL_FAILURE(SetFlash(before));
    }
    const ChildResult result = RunWith(c.Words, body, {"/q"});
    EXPECT_EQ(result.ExitStatus, 0) << result.Stdout;
    const uint32_t at = c.BlankSlp ? mSystem.SlpHoles.at(0).Offset + kSlpHeaders : mSystem.Holes.at(2).Offset + kFfsHeader;
    EXPECT_TRUE(Flash() == WithBytes(before, at, body));
  }
}

// One machine for all: a refusal leaves it as it was. Cases with the same
// words stand together, so that one configured program serves them.
TEST_F(RomHoleItemsRunTest, RefusalsReportAndLeaveTheFlashUntouched) {
  const RomImage file = BuildRomFromWords(kFileWords);
  const RomImage otherHoles = BuildRomFromWords(kShapeWords + " --seed 9 --holes 0x001F");
  const RomImage noHoles = BuildRomFromWords(kShapeWords + " --seed 9 --holes 0");
  const Bytes small = Body(100, 1);
  const Bytes tooLong = Body(0x1000 + 1, 1);  // hole 0 holds 4 KiB of data
  const std::string hole0 = "/HOLE:" + HoleGuidText(0, false);
  const struct {
    const char* Name;
    std::string Words;
    Bytes File;
    bool DuplicateName;  // hole 1 of the machine renamed to hole 0
    int Status;
    const char* Line;
  } cases[] = {
      {"body longer than the named hole", hole0, tooLong, false, 190,
       "be - Error: Rom Hole's in ROM image file do not match those in the system.\n"},
      {"a name twice in the system", hole0, small, true, 188,
       "bc - Error: BIOS have more than one Rom Hole's GUID is the same.\n"},
      {"a file of the ROM's size by name", hole0, file.Data, false, 9,
       "9 - Error: Size of ROM file does not match the size of system ROM.\n"},
      {"name not in the system", "/HOLE:" + HoleGuidText(9, false), small, false, 10,
       "a - Error: Unable to update ROM hole\n"},
      {"name text not a GUID", "/HOLE:05CA01FC-0FC1-11DC-9011-00173153EBAZ", small, false, 1, nullptr},
      {"SLP key in use", "/HOLE:" + RomGuidText(kSlpHoleGuids[1]), small, false, 75,
       "4b - Error: SLP key is not empty at all.\n"},
      {"no holes in the file", "/L", noHoles.Data, false, 189,
       "bd - Error: Requested Rom Hole not available in ROM file.\n"},
      {"a smaller file for all holes", "/L", small, false, 3,
       "3 - Error: ROM file size does not match existing BIOS size.\n"},
      {"hole number past 15", "/L16", file.Data, false, 189,
       "bd - Error: Requested Rom Hole not available in ROM file.\n"},
      {"body longer than the numbered hole", "/L0", tooLong, false, 190,
       "be - Error: Rom Hole's in ROM image file do not match those in the system.\n"},
      {"file holes redesigned", "/L3", otherHoles.Data, false, 187,
       "bb - Error: Rom image layout detected Rom Hole is redesigned.\n"},
      {"hole not in the file", "/L5", file.Data, false, 11, "b - Error: Rom Hole not exist.\n"},
  };
  ASSERT_NO_FATAL_FAILURE(MakeMachine(kSystemWords));
  Bytes duplicate = mSystem.Data;
  {
    // The header checksum covers the name: it moves with it.
    RomFileHeader header;
    memcpy(&header, duplicate.data() + mSystem.Holes.at(1).Offset, sizeof header);
    header.Name.Data1 -= 1;
    header.HeaderChecksum = static_cast<uint8_t>(header.HeaderChecksum + 1);
    memcpy(duplicate.data() + mSystem.Holes.at(1).Offset, &header, sizeof header);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const Bytes& before = c.DuplicateName ? duplicate : mSystem.Data;
    ASSERT_NO_FATAL_FAILURE(SetFlash(before));
    const ChildResult result = RunWith(c.Words, c.File);
    EXPECT_EQ(result.ExitStatus, c.Status) << result.Stdout;
    if (c.Line != nullptr) {
      EXPECT_NE(result.Stdout.find(c.Line), std::string::npos) << result.Stdout;
    }
    EXPECT_TRUE(Flash() == before);
  }
}

// Under secure flash: the holes of a signed file through the firmware, and a
// body by the flash-patch walk, which rewrites a hole over erased bytes and
// refuses one whose payload neither starts a block nor lies over erased
// bytes.
TEST_F(RomHoleItemsRunTest, SecureFlashPaths) {
  const RomImage file = BuildRomFromWords(kFileWords + " --signed");
  ASSERT_NO_FATAL_FAILURE(MakeMachine(kSystemWords, {"--secure-flash", "7,3"}));
  ChildResult result = RunWith("/L", file.Data, {"/q"});
  EXPECT_EQ(result.ExitStatus, 0) << result.Stdout;
  const Bytes flash = Flash();
  for (uint32_t n = 0; n < 4; n++) {
    const RomHolePlace& hole = file.Holes.at(n);
    EXPECT_TRUE(std::equal(file.Data.begin() + hole.Offset, file.Data.begin() + hole.Offset + hole.Size,
                           flash.begin() + (hole.Offset - file.BiosOffset)))
        << "hole " << n;
  }
  EXPECT_NE(Read("/trace.log").find("set method op-type 4"), std::string::npos) << "the session was committed";

  // A body by name needs the signed header inside the system's own image.
  const Bytes body = Body(200, 7);
  const std::string words = "/HOLE:" + HoleGuidText(2, false);
  result = RunWith(words, body);
  EXPECT_EQ(result.ExitStatus, 30) << result.Stdout;
  EXPECT_TRUE(Flash() == flash);

  ASSERT_NO_FATAL_FAILURE(MakeMachine(kSystemWords + " --embedded-signed", {"--secure-flash", "7,3"}));
  const Bytes before = mSystem.Data;
  result = RunWith(words, body);
  EXPECT_EQ(result.ExitStatus, 74) << result.Stdout;
  EXPECT_TRUE(Flash() == before);

  const uint32_t data = mSystem.Holes.at(2).Offset + kFfsHeader;
  const uint32_t length = mSystem.Holes.at(2).Size - kFfsHeader;
  Bytes blank = before;
  std::fill(blank.begin() + data, blank.begin() + data + length, 0xFF);
  ASSERT_NO_FATAL_FAILURE(SetFlash(blank));
  result = RunWith(words, body, {"/q"});
  EXPECT_EQ(result.ExitStatus, 0) << result.Stdout;
  EXPECT_TRUE(Flash() == WithBytes(blank, data, body));
}

}  // namespace KIV_TEST_FILE
