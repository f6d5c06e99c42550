// The ROM-hole items on a simulated machine, in the order the build queues
// them among the region items: a machine flashed with a builder image with
// holes 0-3 and its SLP holes, and a new file of the same firmware. A run
// rewrites the holes it names and nothing else; every refusal (and a word
// no item takes) leaves the flash untouched.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ConsoleOutput.h"
#include "GlobalItems.h"
#include "ItemBehaviours.h"
#include "ItemMachineTest.h"
#include "Jept.h"
#include "JeptRecords.h"
#include "OptionControl.h"
#include "OptionState.h"
#include "RegionItems.h"
#include "RomHoleWords.h"
#include "RomImageBuilder.h"
#include "RomRecords.h"
#include "ScriptedConsole.h"
#include "SecureFlashLib.h"

namespace KIV_TEST_FILE {

constexpr u32 kFfsHeader = 24;
constexpr u32 kSlpHeaders = 28;

RomImage Built(u32 seed, u16 holes, bool embeddedHeader = false, bool signedHeader = false) {
  RomShape shape;
  shape.RomSize = 2 * 1024 * 1024;
  RomBuildOptions options;
  options.Rows = RomShapeRows(shape, 64 * 1024);
  options.Seed = seed;
  options.RomHoles = holes;
  options.EmbeddedSignedHeader = embeddedHeader;
  options.SignedHeader = signedHeader;
  RomImage image;
  std::string error;
  EXPECT_TRUE(BuildRomImage(options, &image, &error)) << error;
  return image;
}

class RomHoleItemsTest : public ItemMachineTest {
 protected:
  void StartMachine(const FirmwareSettings& settings, const Bytes& flash) {
    ForgetProgramState();
    ListClear(&mQueue);
    InitFileHub();
    ResetScriptedConsole();
    RomShape shape;
    shape.RomSize = 2 * 1024 * 1024;
    StartAndReadTable(Version12Profile(shape), settings, flash);
    gPrint = PrintToScriptedOutput;
    gReport = ReportExitCode;
  }

  // The global items, the region items and the three ROM-hole items in the
  // build's order, parsed with the file and the words and executed.
  KivStatus Run(const Bytes& file, const std::vector<std::string>& words) {
    EXPECT_TRUE(WriteMachineFile(Machine, "/new.rom", file));
    QueueUpdateHead();
    // The Linux registration fills the ROM-hole records without queueing
    // them: the test queues them where the UEFI builds do.
    const struct {
      RegisterHook Register;
      const QueueItemBehaviour* Holes;
    } slots[] = {
        {RegisterBootBlockOpenQueueItem, nullptr},     {RegisterMainBiosOpenQueueItem, nullptr},
        {RegisterNvRamOpenQueueItem, nullptr},         {RegisterRomHoleFlashQueueItem, &kRomHoleFlashItem},
        {RegisterBootBlockFlashQueueItem, nullptr},    {RegisterMainBiosFlashQueueItem, nullptr},
        {RegisterNvRamFlashQueueItem, nullptr},        {RegisterRHFullFlashQueueItem, &kRHFullFlashItem},
        {RegisterRHLnFlashQueueItem, &kRHLnFlashItem},
    };
    for (const auto& slot : slots) {
      EXPECT_EQ(slot.Register(&mQueue), KIV_SUCCESS);
      if (slot.Holes != nullptr) {
        EXPECT_EQ(PushQueueItem(&mQueue, slot.Holes->Record), KIV_SUCCESS);
      }
    }
    QueueUpdateEnd();
    std::vector<std::string> all = {"MovraneLnx64", HostPath("/new.rom")};
    all.insert(all.end(), words.begin(), words.end());
    return ParseAndExecute(all);
  }
};

TEST_F(RomHoleItemsTest, HolesFromTheFileRewriteOnlyTheirBytes) {
  const RomImage system = Built(1, 0x000F);
  const RomImage file = Built(9, 0x000F);
  const struct {
    std::vector<std::string> Words;
    std::vector<u32> Holes;
  } cases[] = {{{"/L"}, {0, 1, 2, 3}}, {{"/L3"}, {3}}, {{"/l01"}, {1}}, {{"/L0", "/L2"}, {0, 2}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Words[0]);
    ASSERT_NO_FATAL_FAILURE(StartMachine({}, system.Data));
    ASSERT_EQ(Run(file.Data, c.Words), KIV_SUCCESS) << gScriptedOutput;
    Bytes expected = system.Data;
    for (const u32 n : c.Holes) {
      const RomHolePlace& hole = file.Holes.at(n);
      ASSERT_EQ(hole.Offset, system.Holes.at(n).Offset);
      expected = WithBytesAt(expected, hole.Offset,
                             Bytes(file.Data.begin() + hole.Offset, file.Data.begin() + hole.Offset + hole.Size));
    }
    EXPECT_TRUE(Flash() == expected);
  }
}

TEST_F(RomHoleItemsTest, ABodyGoesAfterTheHeadersOfTheNamedHole) {
  const RomImage system = Built(1, 0x000F);
  const Bytes body = HoleBody(1000, 3);
  const u32 hole2 = system.Holes.at(2).Offset + kFfsHeader;
  const u32 slp0 = system.SlpHoles.at(0).Offset + kSlpHeaders;
  // The first SLP hole without a key: its key area erased.
  const Bytes blankSlp = WithBytesAt(system.Data, slp0, Bytes(system.SlpHoles.at(0).Size - kSlpHeaders, 0xFF));
  const struct {
    const char* Name;
    std::string Word;
    const Bytes* Before;
    u32 At;
  } cases[] = {
      {"by number", "/L2", &system.Data, hole2},
      {"by name", "/HOLE:" + HoleGuidText(2), &system.Data, hole2},
      {"by name, registry form", "/hole:" + HoleGuidText(2, true), &system.Data, hole2},
      {"SLP hole by name", "/HOLE:" + RomGuidText(kSlpHoleGuids[0]), &blankSlp, slp0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_NO_FATAL_FAILURE(StartMachine({}, *c.Before));
    ASSERT_EQ(Run(body, {c.Word}), KIV_SUCCESS) << gScriptedOutput;
    EXPECT_TRUE(Flash() == WithBytesAt(*c.Before, c.At, body));
  }
}

TEST_F(RomHoleItemsTest, RefusalsLeaveTheFlashUntouched) {
  const RomImage system = Built(1, 0x000F);
  const RomImage file = Built(9, 0x000F);
  const RomImage otherHoles = Built(9, 0x001F);
  const RomImage noHoles = Built(9, 0);
  const Bytes small = HoleBody(100, 1);
  const Bytes tooLong = HoleBody(0x1000 + 1, 1);  // hole 0 holds 4 KiB of data
  Bytes duplicate = system.Data;
  {
    // Hole 1 renamed to hole 0; the header checksum covers the name.
    RomFileHeader header;
    memcpy(&header, duplicate.data() + system.Holes.at(1).Offset, sizeof header);
    header.Name.Data1 -= 1;
    header.HeaderChecksum = static_cast<u8>(header.HeaderChecksum + 1);
    memcpy(duplicate.data() + system.Holes.at(1).Offset, &header, sizeof header);
  }
  const std::string hole0 = "/HOLE:" + HoleGuidText(0);
  const struct {
    const char* Name;
    std::vector<std::string> Words;
    const Bytes* File;
    const Bytes* Flash;
    KivStatus Status;
  } cases[] = {
      {"SLP key in use", {"/HOLE:" + RomGuidText(kSlpHoleGuids[1])}, &small, &system.Data, KIV_ERR_SLP_KEY_NOT_EMPTY},
      {"a name twice in the system", {hole0}, &small, &duplicate, KIV_ERR_ROM_HOLE_GUID_DUPLICATE},
      {"body longer than the named hole", {hole0}, &tooLong, &system.Data, KIV_ERR_ROM_HOLE_MISMATCH},
      {"body longer than the numbered hole", {"/L0"}, &tooLong, &system.Data, KIV_ERR_ROM_HOLE_MISMATCH},
      {"hole number past 15", {"/L16"}, &file.Data, &system.Data, KIV_ERR_ROM_HOLE_NOT_IN_FILE},
      {"the digits after the second are read too", {"/L123"}, &file.Data, &system.Data, KIV_ERR_ROM_HOLE_NOT_IN_FILE},
      {"a letter among the two is no hole word", {"/L1x"}, &file.Data, &system.Data, KIV_SUCCESS},
      {"no holes in the file", {"/L"}, &noHoles.Data, &system.Data, KIV_ERR_ROM_HOLE_NOT_IN_FILE},
      {"file holes redesigned", {"/L3"}, &otherHoles.Data, &system.Data, KIV_ERR_ROM_HOLE_REDESIGNED},
      {"name not in the system", {"/HOLE:" + HoleGuidText(9)}, &small, &system.Data, KIV_ERR_ROM_HOLE_UPDATE},
      {"hole not in the file", {"/L5"}, &file.Data, &system.Data, KIV_ERR_ROM_HOLE_MISSING},
      {"a file of the ROM's size by name", {hole0}, &file.Data, &system.Data, KIV_ERR_ROM_FILE_SIZE},
      {"a smaller file for all holes", {"/L"}, &small, &system.Data, KIV_ERR_ROM_SIZE_MISMATCH},
      {"name text not a GUID",
       {"/HOLE:05CA01FC-0FC1-11DC-9011-00173153EBAZ"},
       &small,
       &system.Data,
       KIV_ERR_UNKNOWN_COMMAND},
      {"name text one digit short",
       {"/HOLE:05CA01FC0FC111DC901100173153EBA"},
       &small,
       &system.Data,
       KIV_ERR_UNKNOWN_COMMAND},
      {"dashes out of place",
       {"/HOLE:05CA01FC0-FC1-11DC-9011-00173153EBA8"},
       &small,
       &system.Data,
       KIV_ERR_UNKNOWN_COMMAND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_NO_FATAL_FAILURE(StartMachine({}, *c.Flash));
    EXPECT_EQ(Run(*c.File, c.Words), c.Status) << gScriptedOutput;
    EXPECT_TRUE(Flash() == *c.Flash);
  }
}

// Each word also names its holes in the firmware's JEPT command set.
TEST_F(RomHoleItemsTest, WordsAreRecordedForTheFirmware) {
  const RomImage system = Built(1, 0x000F);
  const struct {
    std::vector<std::string> Words;
    u64 Commands;
    u64 LnBits;
    bool Guid;
  } cases[] = {
      {{"/L"}, HXPR_JEPT_L, 0, false},
      {{"/L0", "/L2"}, HXPR_JEPT_LN, 0b101, false},
      {{"/HOLE:" + HoleGuidText(2)}, HXPR_JEPT_ROMHOLE, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Words[0]);
    ASSERT_NO_FATAL_FAILURE(StartMachine({}, system.Data));
    ClearJeptSet();
    (void)Run(c.Words[0] == "/L" ? Built(9, 0x000F).Data : HoleBody(100, 1), c.Words);
    const JeptCommandSet& set = GetJeptSet();
    EXPECT_EQ(set.Commands & (HXPR_JEPT_L | HXPR_JEPT_LN | HXPR_JEPT_ROMHOLE), c.Commands);
    EXPECT_EQ(set.LnBits, c.LnBits);
    EFI_GUID guid = kRomHoleGuidBase;
    guid.Data1 += 2;
    EXPECT_EQ(memcmp(set.RomHoleGuid, &guid, sizeof guid) == 0, c.Guid);
  }
}

// With the capsule path selected the items leave the update to it.
TEST_F(RomHoleItemsTest, NothingWithTheCapsulePath) {
  const RomImage system = Built(1, 0x000F);
  const u8 selected = 1;
  for (const char* word : {"/L", "/L1"}) {
    ASSERT_NO_FATAL_FAILURE(StartMachine({}, system.Data));
    BindSecFlashCapsuleSelected(&selected);
    EXPECT_EQ(Run(Built(9, 0x000F).Data, {word}), KIV_SUCCESS) << word;
    EXPECT_TRUE(Flash() == system.Data) << word;
  }
}

// Under secure flash: the holes of a signed file through the firmware, with
// the main-block items run first (the holes lie in main blocks); a body by
// name needs the signed header in the system's own image, and goes by the
// flash-patch walk, which refuses a hole whose payload neither starts a
// block nor lies over erased bytes and rewrites one over erased bytes.
TEST_F(RomHoleItemsTest, SecureFlashPaths) {
  const FirmwareSettings secure = {{"secure-flash", "7 3"}};
  const RomImage system = Built(1, 0x000F);
  const RomImage file = Built(9, 0x000F, false, true);
  ASSERT_NO_FATAL_FAILURE(StartMachine(secure, system.Data));
  ASSERT_EQ(Run(file.Data, {"/L"}), KIV_SUCCESS) << gScriptedOutput;
  const Bytes flash = Flash();
  for (u32 n = 0; n < 4; n++) {
    const RomHolePlace& hole = file.Holes.at(n);
    EXPECT_TRUE(std::equal(file.Data.begin() + hole.Offset, file.Data.begin() + hole.Offset + hole.Size,
                           flash.begin() + (hole.Offset - file.BiosOffset)))
        << "hole " << n;
  }
  EXPECT_EQ(TraceSinceOpen("hxpr type 0x70 sub 8").size(), 1u) << "the session was committed once";

  const Bytes body = HoleBody(200, 7);
  const std::string word = "/HOLE:" + HoleGuidText(2);
  ASSERT_NO_FATAL_FAILURE(StartMachine(secure, system.Data));
  EXPECT_EQ(Run(body, {word}), KIV_ERR_SECURE_FLASH_FILE);
  EXPECT_TRUE(Flash() == system.Data);

  const RomImage embedded = Built(1, 0x000F, true);
  ASSERT_NO_FATAL_FAILURE(StartMachine(secure, embedded.Data));
  EXPECT_EQ(Run(body, {word}), KIV_ERR_PLATFORM_DATA_ALIGNMENT);
  EXPECT_TRUE(Flash() == embedded.Data);

  const u32 data = embedded.Holes.at(2).Offset + kFfsHeader;
  const Bytes blank = WithBytesAt(embedded.Data, data, Bytes(embedded.Holes.at(2).Size - kFfsHeader, 0xFF));
  ASSERT_NO_FATAL_FAILURE(StartMachine(secure, blank));
  ASSERT_EQ(Run(body, {word}), KIV_SUCCESS) << gScriptedOutput;
  EXPECT_TRUE(Flash() == WithBytesAt(blank, data, body));
}

}  // namespace KIV_TEST_FILE
