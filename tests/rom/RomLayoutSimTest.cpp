// The ROM layout on the simulated machine: the runs of the machine
// profiles' block tables, the one whole-flash read and the system ROM id it
// selects, the EC information block in the E0000h segment, and the
// firmware-password step with scripted keys.
#include "RomLayout.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "../FlashLibPkg/SmiFlash/FlashMachine.h"
#include "ConsoleOutput.h"
#include "FakePlatform.h"
#include "HxprCore.h"
#include "HxprPassword.h"
#include "OptionState.h"
#include "RomImageBuilder.h"
#include "BuiltRomImage.h"
#include "RomImageBytes.h"
#include "ScriptedConsole.h"
#include "SimFirmware.h"

namespace KIV_TEST_FILE {

void Type(const std::string& text) {
  for (const char c : text) {
    gScriptedKeys.push_back(c);
  }
  gScriptedKeys.push_back(13);
}

class RomLayoutSimTest : public FlashMachineTest {
 protected:
  void SetUp() override {
    FlashMachineTest::SetUp();
    Host.ReadKey = NextScriptedKey;
    ResetScriptedConsole();
    InitSystemRomLayout();
  }
  void StartWith(const RomInfoProfile& profile, const FirmwareSettings& settings = {}, const Bytes& flash = {}) {
    StartAndReadTable(profile, settings, flash);
    gPrint = PrintToScriptedOutput;
  }
};

// ---------------------------------------------------------------------------
// Runs of the machine profiles

TEST_F(RomLayoutSimTest, ProfileRuns) {
  constexpr u32 KiB = 1024;
  constexpr u32 kRom = 16 * 1024 * KiB;
  struct Case {
    const char* Name;
    RomInfoProfile Profile;
    std::vector<u16> FirstBlocks;  // of the four runs
  };
  const std::vector<Case> cases = {
      {"version 12", Version12Profile(), {0, 8, 12, 252}},
      {"version 14", Version14Profile(), {0, 128, 192, 4032}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ForgetProgramState();
    StartWith(c.Profile);
    ASSERT_EQ(GetAllRunCount(), 4u);
    const u8 types[] = {2, 0x80, 1, 0};
    const u32 starts[] = {0, 512 * KiB, 768 * KiB, kRom - 256 * KiB};
    const u32 sizes[] = {512 * KiB, 256 * KiB, kRom - 1024 * KiB, 256 * KiB};
    for (u32 i = 0; i < 4; i++) {
      SCOPED_TRACE(i);
      const LayoutRun* run = GetLayoutRun(LayoutGroup::All, i);
      ASSERT_NE(run, nullptr);
      EXPECT_EQ(run->Type, types[i]);
      EXPECT_EQ(run->Start, starts[i]);
      EXPECT_EQ(run->Size, sizes[i]);
      EXPECT_EQ(run->FirstBlock, c.FirstBlocks[i]);
    }
    EXPECT_EQ(GetBootBlockRunStart(0), kRom - 256 * KiB);
    EXPECT_EQ(GetMainBlockRunFirstBlock(0), c.FirstBlocks[2]);
    EXPECT_EQ(GetNvramRunSize(0), 512 * KiB);
    ASSERT_EQ(GetNcbRunCount(), 1u);
    EXPECT_EQ(GetNcbRunType(0), 0x80);
    EXPECT_EQ(GetNcbRunStart(0), 512 * KiB);
    EXPECT_EQ(GetNcbRunSize(0), 256 * KiB);
    EXPECT_EQ(GetLayoutTotalSize(), kRom);
    EXPECT_EQ(HasEcBlock(), 0);
  }
}

// ---------------------------------------------------------------------------
// The system ROM copy

TEST_F(RomLayoutSimTest, OneReadOfTheFlash) {
  const RomInfoProfile profile = Version12Profile();
  TestImage image(profile.RomSize);
  image.PlaceFidFile(0x100000, "MAINID01", 0x11);
  image.PlaceFidFile(profile.RomSize - 0x1000, "BOOTID01", 0x22);
  StartWith(profile, {}, image.Bytes);
  u8* rom = GetSystemRomImage();
  ASSERT_NE(rom, nullptr);
  EXPECT_EQ(GetSystemRomReadStatus(), KIV_SUCCESS);
  EXPECT_EQ(memcmp(rom, image.Data(), image.Size()), 0);
  EXPECT_NE(gScriptedOutput.find(" Reading flash ...................... "), std::string::npos) << gScriptedOutput;
  EXPECT_STREQ(GetSystemRomId()->FirmwareId, "BOOTID01");
  const size_t reads = SmiCount(SMI_FLASH_READ);
  EXPECT_EQ(GetSystemRomImage(), rom);
  EXPECT_EQ(SmiCount(SMI_FLASH_READ), reads);  // read once
}

// The system's record is searched from the copy's first firmware-id file
// as the copy is when it is asked for: the read's own search tells it for
// the copy as read, and a copy handed out again may have changed since.
TEST_F(RomLayoutSimTest, SystemFidIsSearchedInTheCopyAsItIsThen) {
  const struct {
    const char* Name;
    bool WipeFirstFile;  // after the read, through a second hand-out
    const char* Id;
  } cases[] = {
      {"as read", false, "MAINID01"},
      {"first file's name wiped since", true, "BOOTID01"},
  };
  const RomInfoProfile profile = Version12Profile();
  TestImage image(profile.RomSize);
  image.PlaceFidFile(0x100000, "MAINID01", 0x11);
  image.PlaceFidFile(profile.RomSize - 0x1000, "BOOTID01", 0x22);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ForgetProgramState();
    StartWith(profile, {}, image.Bytes);
    u8* rom = GetSystemRomImage();
    ASSERT_EQ(GetSystemRomReadStatus(), KIV_SUCCESS);
    if (c.WipeFirstFile) {
      rom = GetSystemRomImage();
      memset(rom + 0x100000, 0, sizeof(EFI_GUID));
    }
    const u8* record = FindSystemFid(rom);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record) + offsetof(RomFirmwareIdRecord, FirmwareId), 8), c.Id);
  }
}

TEST_F(RomLayoutSimTest, FailedReadIsTriedAgain) {
  // After the start-up's SMIs: the secure buffer's lock and forced lock,
  // the runtime buffer and the ROM information.
  const size_t first = NextSmi() + 4;
  StartWith(Version12Profile(), {{"fail-smi", std::to_string(first) + "-" + std::to_string(first + 4000)}});
  u8* rom = GetSystemRomImage();
  ASSERT_NE(rom, nullptr);
  EXPECT_EQ(GetSystemRomReadStatus(), KIV_ERR_FLASH_READ);
  const size_t reads = SmiCount(SMI_FLASH_READ);
  EXPECT_EQ(GetSystemRomImage(), rom);
  EXPECT_GT(SmiCount(SMI_FLASH_READ), reads);
  EXPECT_EQ(GetSystemRomReadStatus(), KIV_ERR_FLASH_READ);
  EXPECT_EQ(ReadSystemRom(nullptr), KIV_ERR_OUT_OF_MEMORY);
}

// ---------------------------------------------------------------------------
// Images of the ROM image builder

// The builder's image of the shape with holes 0-3 and 8-11, its SLP holes, an
// EC area and the firmware-id file in the boot block.
RomImage BuiltImage(const RomShape& shape) {
  RomBuildOptions options;
  options.RomHoles = 0x0F0F;
  options.FirmwareId = "LAYOUT01";
  return BuiltRomImage(options, shape);
}

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return memcmp(&a, &b, sizeof a) == 0; }

TEST_F(RomLayoutSimTest, BuilderImageHolesFidAndEcb) {
  RomShape shape;
  shape.EcSize = 128 * 1024;
  const RomImage image = BuiltImage(shape);
  ASSERT_EQ(image.Holes.size(), 8u);
  ASSERT_EQ(image.SlpHoles.size(), 2u);
  ASSERT_TRUE(image.HasFid && image.HasEc);
  for (const RomInfoProfile& profile : {Version12Profile(shape), Version14Profile(shape)}) {
    SCOPED_TRACE(+profile.Version);
    ForgetProgramState();
    StartWith(profile, {}, image.Data);
    const u8* rom = GetSystemRomImage();
    ASSERT_EQ(GetSystemRomReadStatus(), KIV_SUCCESS);

    // Eight holes and one NcbRun row: within the sixteen.
    EXPECT_TRUE(FindSystemRomHoles(rom));
    ASSERT_EQ(GetSystemRomHoleCount(), image.Holes.size());
    for (u32 i = 0; i < image.Holes.size(); i++) {
      SCOPED_TRACE(i);
      const RomHoleRecord row = GetRomHoleTable()[i];
      EXPECT_EQ(row.RomOffset, image.Holes[i].Offset);
      EXPECT_EQ(row.Size, image.Holes[i].Size);
      EXPECT_TRUE(SameGuid(row.Name, RomHoleGuid(image.Holes[i].Index)));
      EXPECT_EQ(row.Kind, u32{ROM_HOLE});
    }
    EXPECT_EQ(SystemHasSlpHoles(), 1);
    for (u32 i = 0; i < kSlpHoleRows; i++) {
      EXPECT_EQ(GetSystemSlpHoleTable()[i].RomOffset, image.SlpHoles[i].Offset);
      EXPECT_EQ(GetSystemSlpHoleTable()[i].Size, image.SlpHoles[i].Size);
    }
    // The NVRAM volume has no file system of FFS files: the locator passes it
    // over.
    ASSERT_EQ(ListCount(GetSystemVolumeList()), 2u);
    EXPECT_EQ(ListGetAt(GetSystemVolumeList(), 0)->Offset, image.Volumes[1].Offset);
    EXPECT_EQ(ListGetAt(GetSystemVolumeList(), 1)->Length, image.Volumes[2].Length);

    EXPECT_STREQ(GetSystemRomId()->FirmwareId, "LAYOUT01");
    EXPECT_TRUE(SameGuid(GetSystemRomId()->FirmwareGuid, kDefaultFirmwareGuid));
    EXPECT_EQ(FindFidFile(rom, GetSystemRomSize()), image.FidFileOffset);
    ASSERT_NE(FindSystemFid(rom), nullptr);
    EXPECT_EQ(GetSystemFidOffset(), image.FidOffset);

    u32 start = 0;
    u32 size = 0;
    EXPECT_TRUE(GetEcBlockRange(&start, &size));
    EXPECT_EQ(start, image.EcOffset);
    EXPECT_EQ(size, shape.EcSize);
    const Bytes ecb = BuildEcInfoBlock(image);
    ASSERT_TRUE(SimWritePhysical(kEcSegmentBase + 0x5A0, ecb.data(), ecb.size()));
    EXPECT_EQ(LocateEcInfoBlock(), 1);
    ASSERT_NE(GetEcInfoBlock(), nullptr);
    EXPECT_EQ(u32{GetEcInfoBlock()->EcStart}, image.EcOffset);
    EXPECT_EQ(CheckEcInfoMessage(), 1);
  }
}

// The builder writes one firmware-id file, in the boot block. A copy of it
// with another id is placed inside the body of a main-block file: the boot
// block's one still gives the system ROM id.
TEST_F(RomLayoutSimTest, BootBlockFidOfABuiltImageWins) {
  RomImage image = BuiltImage({});
  ASSERT_STREQ(image.Volumes[1].Role, "main");
  const RomFilePlace* host = nullptr;
  for (const RomFilePlace& file : image.Files) {
    if (file.Offset > image.Volumes[1].Offset && file.Offset < image.FidFileOffset && file.Size > 0x400) {
      host = &file;
      break;
    }
  }
  ASSERT_NE(host, nullptr);
  const u32 copyAt = host->Offset + 0x100;
  Bytes& data = image.Data;
  std::copy(data.begin() + image.FidFileOffset, data.begin() + image.FidFileOffset + 0x200, data.begin() + copyAt);
  data[copyAt + (image.FidOffset - image.FidFileOffset) + 7] = 'M';
  StartWith(Version12Profile(), {}, data);
  ASSERT_NE(GetSystemRomImage(), nullptr);
  ASSERT_EQ(GetSystemRomReadStatus(), KIV_SUCCESS);
  ASSERT_EQ(GetFidCandidateCount(), 2u);
  EXPECT_EQ(GetFidCandidate(0)->State, FID_NOT_CHOSEN);
  EXPECT_STREQ(GetFidCandidate(0)->FirmwareId, "MAYOUT01");
  EXPECT_EQ(GetFidCandidate(1)->State, FID_CHOSEN);
  EXPECT_EQ(GetFidCandidate(1)->Offset, image.FidOffset);
  EXPECT_STREQ(GetSystemRomId()->FirmwareId, "LAYOUT01");
}

// ---------------------------------------------------------------------------
// The EC information block

TEST_F(RomLayoutSimTest, RomEcInfoBlock) {
  struct Case {
    const char* Name;
    u32 At;  // of "$ECB" in the segment; 0xFFFFFFFF: none
    u8 Flags;
    u16 Message;  // offset of the text the flags select
    const char* Text;
    int Located;
    u8 GoOn;
    const char* Printed;
  };
  const std::vector<Case> cases = {
      {"no block", 0xFFFFFFFF, 0, 0, nullptr, 0, 1, ""},
      {"no message bit", 0x100, 0x0F, 0, nullptr, 1, 1, ""},
      {"bit 5 selects the second text", 0x100, 0x20 | 0x80, 0x400, "EC update needed", 1, 0, "EC update needed\n"},
      {"text unterminated at the segment end", 0x100, 0x10, kEcSegmentSize - 3, "abc", 1, 0, "abc\n"},
      {"message offset outside the segment", 0x100, 0x10, 0xFFFF, nullptr, 1, 0, ""},
      {"signature too near the end for the record", kEcSegmentSize - 30, 0x10, 0x400, "x", 0, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ForgetProgramState();
    StartWith(Version12Profile());
    gScriptedOutput.clear();
    std::vector<u8> segment(0x10000, 0);
    if (c.At != 0xFFFFFFFF) {
      RomEcInfoBlock block = {};
      memcpy(block.Signature, "$ECB", 4);
      block.Flags = c.Flags;
      block.EcStart = 0x123456;
      const int slot = c.Flags & 0x10 ? 0 : c.Flags & 0x20 ? 1 : c.Flags & 0x40 ? 2 : 3;
      block.MessageOffset[slot] = c.Message;
      memcpy(segment.data() + c.At, &block, std::min<size_t>(sizeof block, segment.size() - c.At));
    }
    if (c.Text != nullptr) {
      memcpy(segment.data() + c.Message, c.Text, strlen(c.Text));
    }
    // The byte past the segment is not the segment's.
    segment[0xFFFF] = 'Z';
    ASSERT_TRUE(SimWritePhysical(kEcSegmentBase, segment.data(), segment.size()));
    EXPECT_EQ(LocateEcInfoBlock(), c.Located);
    if (c.Located == 1) {
      ASSERT_NE(GetEcInfoBlock(), nullptr);
      EXPECT_EQ(u32{GetEcInfoBlock()->EcStart}, 0x123456u);
    } else {
      EXPECT_EQ(GetEcInfoBlock(), nullptr);
    }
    EXPECT_EQ(CheckEcInfoMessage(), c.GoOn);
    EXPECT_EQ(gScriptedOutput, c.Printed);
  }
}

// ---------------------------------------------------------------------------
// The firmware password

// The OS services of the machine, with a MemFree that looks for the typed
// password in every block it frees.
OsServiceTable mWatched;
const OsServiceTable* mInner;
int mUnwipedFrees;

int WatchedMemFree(void* block) {
  if (block != nullptr) {
    const size_t size = malloc_usable_size(block);
    for (const char* secret : {"s3cret", "wrong1"}) {
      if (memmem(block, size, secret, strlen(secret)) != nullptr) {
        mUnwipedFrees++;
      }
    }
  }
  return mInner->MemFree(block);
}

class PasswordTest : public RomLayoutSimTest {
 protected:
  void SetUp() override {
    RomLayoutSimTest::SetUp();
    StartWith(Version12Profile(), {{"firmware-password", "s3cret"}, {"firmware-password-length", "8"}});
    ASSERT_NE(GetHxprVersion(), 0);
    mInner = gOsServices;
    mWatched = *gOsServices;
    mWatched.MemFree = WatchedMemFree;
    mUnwipedFrees = 0;
    InstallOsServices(&mWatched);
    gReport = ReportExitCode;
  }
  void TearDown() override {
    InstallOsServices(mInner);
    RomLayoutSimTest::TearDown();
  }
};

TEST_F(PasswordTest, AcceptedAfterAMistake) {
  Type("wrong1");
  Type("s3cret");
  EXPECT_EQ(AskBiosPassword(), KIV_SUCCESS);
  EXPECT_EQ(gScriptedOutput,
            " - Please enter password and then press enter.\n"
            " - Password: ******\n - Invalid password \n"
            " - Password: ******\n");
  EXPECT_EQ(gPrint, PrintToScriptedOutput);
  EXPECT_EQ(mUnwipedFrees, 0);
}

TEST_F(PasswordTest, LockoutEndsIn155) {
  Type("wrong1");
  Type("wrong1");
  Type("wrong1");
  Type("s3cret");  // never asked for
  EXPECT_EQ(AskBiosPassword(), KIV_ERR_PASSWORD_RETRY);
  EXPECT_EQ(gScriptedKeys.size(), 7u);
  EXPECT_EQ(mUnwipedFrees, 0);
  // The firmware sent its text with the refusal: the report stays silent.
  EXPECT_EQ(gReport, ReportSilently);

  // Locked from the first query on: no prompt.
  gScriptedOutput.clear();
  EXPECT_EQ(AskBiosPassword(), KIV_ERR_PASSWORD_RETRY);
  EXPECT_EQ(gScriptedOutput.find("Please enter"), std::string::npos) << gScriptedOutput;
  EXPECT_EQ(gScriptedKeys.size(), 7u);
}

TEST_F(PasswordTest, QuietModeShowsThePromptOnTheConsole) {
  const u8 selected = 1;
  BindQuietSelected(&selected);
  Type("s3cret");
  EXPECT_EQ(AskBiosPassword(), KIV_SUCCESS);
  EXPECT_EQ(gPrint, PrintToScriptedOutput);  // restored
  EXPECT_EQ(gScriptedOutput, "");
  for (int i = 0; i < 3; i++) {
    Type("wrong1");
  }
  EXPECT_EQ(AskBiosPassword(), KIV_ERR_PASSWORD_RETRY);
  // The console printer stays for the error report that follows.
  EXPECT_EQ(gPrint, ConsolePrint);
  BindQuietSelected(nullptr);
}

TEST_F(RomLayoutSimTest, NoPasswordOrNoHxpr) {
  for (const FirmwareSettings& settings : {FirmwareSettings{}, FirmwareSettings{{"hxpr", "off"}}}) {
    ForgetProgramState();
    StartWith(Version12Profile(), settings);
    EXPECT_EQ(AskBiosPassword(), KIV_SUCCESS);
    EXPECT_EQ(gScriptedOutput, "");
  }
}

}  // namespace
