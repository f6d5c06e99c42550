// The region items on a simulated machine: a machine flashed with one
// builder image and a new file of the same firmware that differs in every
// region (other seed, other holes, other OEM key). Each region word leaves
// the file's bytes in its runs, the system's holes, SLP holes and key
// carried over, and every other byte as it was; each refusal leaves the
// flash untouched. The pure decisions (hole pairing, blank tests) are
// tested with tables.
#include "RegionItems.h"

#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "ItemMachineTest.h"
#include "ConsoleOutput.h"
#include "FileHub.h"
#include "GlobalItems.h"
#include "ItemBehaviours.h"
#include "KivHookTables.h"
#include "OptionState.h"
#include "RegionDescriptors.h"
#include "RegionFlash.h"
#include "RomFile.h"
#include "RomImageBuilder.h"
#include "RomLayout.h"
#include "ScriptedConsole.h"
#include "SecureFlashLib.h"

namespace KIV_TEST_FILE {

constexpr u32 kRow = 64 * 1024;

// 2 MiB: NVRAM rows 0-7 (row 6 the main block's top-swap backup when asked),
// non-critical rows 8-9 (type 0x80, run 0) and 10-11 (0x81, run 1), main,
// boot block.
std::vector<BlockInfo> Rows(bool backupRow = false, bool nonCritical = true) {
  RomShape shape;
  shape.RomSize = 2 * 1024 * 1024;
  std::vector<BlockInfo> rows = RomShapeRows(shape, kRow);
  u32 ncb = 0;
  for (size_t i = 0; i < rows.size(); i++) {
    if (rows[i].Type == 0x80) {
      rows[i].Type = !nonCritical ? 6 : ncb++ < 2 ? 0x80 : 0x81;
    }
    if (backupRow && i == 6) {
      rows[i].Type = 5;
    }
  }
  return rows;
}

RomInfoProfile Profile(const std::vector<BlockInfo>& rows) {
  RomShape shape;
  shape.RomSize = 2 * 1024 * 1024;
  RomInfoProfile profile = Version12Profile(shape);
  profile.Rows = rows;
  return profile;
}

RomImage Built(RomBuildOptions options, const std::vector<BlockInfo>& rows) {
  options.Rows = rows;
  RomImage image;
  std::string error;
  EXPECT_TRUE(BuildRomImage(options, &image, &error)) << error;
  return image;
}

RomBuildOptions SystemOptions() {
  RomBuildOptions options;
  options.Seed = 1;
  options.OemKey = "SYSTEM-KEY-0123";
  options.RomHoles = 0x000F;  // holes 0-3
  return options;
}

// Same firmware, other contents everywhere: the holes 1-4, so that the
// shared ones sit at other offsets than the system's.
RomBuildOptions FileOptions() {
  RomBuildOptions options;
  options.Seed = 9;
  options.OemKey = "FILE-KEY-ABCDEFGH";
  options.RomHoles = 0x001E;
  return options;
}

class RegionItemsTest : public ItemMachineTest {
 protected:
  void StartMachine(const FirmwareSettings& settings, const RomImage& system, const std::vector<BlockInfo>& rows) {
    ListClear(&mQueue);
    ResetCoreState();
    InitFileHub();
    ResetScriptedConsole();
    mSystem = system;
    StartAndReadTable(Profile(rows), settings, mSystem.Data);
    gPrint = PrintToScriptedOutput;
    gReport = ReportExitCode;
  }

  // The queue as the build orders the items, parsed with the file and the
  // words, then executed until the first failure.
  KivStatus Run(const Bytes& file, const std::vector<std::string>& words, bool withFile = true, bool noChecks = false) {
    EXPECT_TRUE(WriteMachineFile(Machine, "/new.rom", file));
    mPath = HostPath("/new.rom");
    QueueUpdateHead(!noChecks);
    for (RegisterHook reg :
         {Register_FT_Flash_St_QueueItem, RegisterBootBlockOpenQueueItem, RegisterMainBiosOpenQueueItem,
          RegisterNvRamOpenQueueItem, RegisterNCBFullOpenQueueItem, RegisterNCBKnOpenQueueItem,
          RegisterBootBlockFlashQueueItem, RegisterMainBiosFlashQueueItem, RegisterNvRamFlashQueueItem,
          RegisterNCBFullFlashQueueItem, RegisterNCBKnFlashQueueItem, Register_FT_Flash_Ed_QueueItem}) {
      EXPECT_EQ(reg(&mQueue), KIV_SUCCESS);
    }
    QueueUpdateEnd();

    std::vector<std::string> all = {"MovraneLnx64"};
    if (withFile) {
      all.push_back(mPath);
    }
    all.insert(all.end(), words.begin(), words.end());
    mBefore = Flash();
    mTraceBefore = TraceSinceOpen("").size();
    return ParseAndExecute(all);
  }

  std::vector<std::string> RunTrace() const {
    const std::vector<std::string> all = TraceSinceOpen("");
    return std::vector<std::string>(all.begin() + static_cast<long>(mTraceBefore), all.end());
  }

  Bytes Expected(const RomImage& file, const std::set<u8>& types, const std::vector<BlockInfo>& rows,
                 u32* checksumAt) const {
    const Bytes bios(file.Data.begin() + file.BiosOffset, file.Data.begin() + file.BiosOffset + file.BiosSize);
    return ExpectedRegionFlash(mSystem, file, bios, types, rows, SystemOptions().OemKey.size(), checksumAt);
  }

  void ExpectFlash(const Bytes& expected, u32 checksumAt) const {
    const Bytes flash = Flash();
    EXPECT_EQ(FirstDifference(flash, expected, checksumAt), std::string::npos);
    EXPECT_EQ(ValidateFfsChecksums(flash.data(), static_cast<u32>(flash.size())), 1);
  }

  RomImage mSystem;
  std::string mPath;
  Bytes mBefore;
  size_t mTraceBefore = 0;
};

// ---------------------------------------------------------------------------
// Words and the runs they write

TEST_F(RegionItemsTest, EachWordWritesItsRunsWithTheSystemsHolesAndKeyCarriedOver) {
  const struct {
    std::vector<std::string> Words;
    std::set<u8> Types;
  } cases[] = {
      {{"/P"}, {1}},
      {{"/B"}, {0}},
      {{"/N"}, {2}},
      {{"/K"}, {0x80, 0x81}},
      {{"/K1"}, {0x81}},
      {{"/b", "/p"}, {0, 1}},
      {{"/P", "/N", "/K"}, {1, 2, 0x80, 0x81}},
      {{"/B", "/P", "/N", "/K1"}, {0, 1, 2, 0x81}},
  };
  const std::vector<BlockInfo> rows = Rows();
  const RomImage system = Built(SystemOptions(), rows);
  const RomImage file = Built(FileOptions(), rows);
  ASSERT_NE(system.Holes[1].Offset, file.Holes[0].Offset);
  for (const auto& c : cases) {
    std::string name;
    for (const std::string& word : c.Words) {
      name += word + " ";
    }
    SCOPED_TRACE(name);
    ASSERT_NO_FATAL_FAILURE(StartMachine({}, system, rows));
    ASSERT_EQ(Run(file.Data, c.Words), KIV_SUCCESS) << gScriptedOutput;
    u32 checksumAt = 0;
    const Bytes expected = Expected(file, c.Types, rows, &checksumAt);
    ASSERT_NO_FATAL_FAILURE(ExpectFlash(expected, checksumAt));
    // The end item gave the new image back.
    EXPECT_EQ(GetNewImage(), nullptr);
  }
}

// The main block carries the system's holes as the machine had them when
// the run began, whatever the boot block's write did to the system copy: on
// a machine whose block table counts the row of a system hole (and of its
// SLP holes) to the boot block, while the file places that hole in the main
// block, the boot block's write puts the file's bytes where the hole was,
// and the main block still writes the hole's content (and the SLP holes')
// into the file's places.
TEST_F(RegionItemsTest, MainBlockCarriesTheHolesAsTheMachineHadThem) {
  const std::vector<BlockInfo> built = Rows();
  RomBuildOptions systemOptions = SystemOptions();
  systemOptions.RomHoles = 0x01FF;  // holes 0-8: hole 8 far behind the file's
  RomBuildOptions fileOptions = FileOptions();
  fileOptions.RomHoles = 0x0100;
  const RomImage system = Built(systemOptions, built);
  const RomImage file = Built(fileOptions, built);
  ASSERT_EQ(system.Holes.size(), 9u);
  ASSERT_EQ(file.Holes.size(), 1u);
  const u32 systemHole = system.Holes[8].Offset;
  const u32 fileHole = file.Holes[0].Offset - file.BiosOffset;
  std::vector<BlockInfo> rows = built;
  for (BlockInfo& row : rows) {
    if (row.StAddr <= systemHole && systemHole < row.StAddr + row.BlockSize) {
      ASSERT_EQ(row.Type, 1);
      ASSERT_FALSE(row.StAddr <= fileHole && fileHole < row.StAddr + row.BlockSize);
      row.Type = 0;
    }
  }
  for (const RomHolePlace& slp : system.SlpHoles) {
    ASSERT_EQ(rows[slp.Offset / kRow].Type, 0) << "the SLP holes lie in the boot block's row too";
  }
  ASSERT_NO_FATAL_FAILURE(StartMachine({}, system, rows));
  ASSERT_EQ(Run(file.Data, {"/B", "/P"}), KIV_SUCCESS) << gScriptedOutput;

  // One new image for both regions: the file with the holes, SLP holes and
  // key of the system as it was read.
  const Bytes bios(file.Data.begin() + file.BiosOffset, file.Data.begin() + file.BiosOffset + file.BiosSize);
  std::set<u8> everyType;
  for (const BlockInfo& row : rows) {
    everyType.insert(row.Type);
  }
  u32 checksumAt = 0;
  const Bytes image =
      ExpectedRegionFlash(system, file, bios, everyType, rows, SystemOptions().OemKey.size(), &checksumAt);
  Bytes expected = system.Data;
  for (const BlockInfo& row : rows) {
    if (row.Type == 0 || row.Type == 1) {
      CopyFlashRange(&expected, image, row.StAddr, row.BlockSize, row.StAddr);
    }
  }
  const Bytes flash = Flash();
  const u32 size = system.Holes[8].Size;
  EXPECT_EQ(Bytes(flash.begin() + fileHole, flash.begin() + fileHole + size),
            Bytes(system.Data.begin() + systemHole, system.Data.begin() + systemHole + size));
  // Rows cut through volumes here, so the flash's own checksums do not hold.
  EXPECT_EQ(FirstDifference(flash, expected, checksumAt), std::string::npos);
}

// A block file of one and a half blocks for run 1: the first block
// replaced whole, the first half of the second, the rest kept.
TEST_F(RegionItemsTest, BlockFileReplacesWholeBlocksThenTheStartOfTheNext) {
  const std::vector<BlockInfo> rows = Rows();
  const RomImage system = Built(SystemOptions(), rows);
  ASSERT_NO_FATAL_FAILURE(StartMachine({}, system, rows));
  const Bytes block = PatternBytes(kRow + kRow / 2, 77);
  ASSERT_EQ(Run(block, {"/K1"}), KIV_SUCCESS) << gScriptedOutput;
  Bytes expected = system.Data;
  CopyFlashRange(&expected, block, rows[10].StAddr, static_cast<u32>(block.size()), 0);
  ASSERT_NO_FATAL_FAILURE(ExpectFlash(expected, UINT32_MAX));
}

// ---------------------------------------------------------------------------
// Refusals: each stops with its status and leaves the flash as it was.

TEST_F(RegionItemsTest, RefusalsLeaveTheFlashUntouched) {
  struct Case {
    const char* Name;
    FirmwareSettings Settings;
    std::vector<std::string> Words;
    void (*Change)(RomBuildOptions* system, RomBuildOptions* file);
    bool NonCritical;
    void (*Before)();
    bool WithFile;
    KivStatus Status;
    bool NoChecks = false;  // the open item runs first (the checks read no ROM then)
  };
  static u8 one = 1;
  const Case cases[] = {
      {"region word without a file", {}, {"/P"}, nullptr, true, nullptr, false, KIV_ERR_UNKNOWN_COMMAND},
      {"block number other than 1", {}, {"/K2"}, nullptr, true, nullptr, true, KIV_ERR_UNKNOWN_COMMAND},
      {"size",
       {},
       {"/P"},
       [](RomBuildOptions*, RomBuildOptions* f) { f->Faults = kRomFaultWrongSize; },
       true,
       nullptr,
       true,
       KIV_ERR_ROM_SIZE_MISMATCH},
      {"checksum",
       {},
       {"/B"},
       [](RomBuildOptions*, RomBuildOptions* f) { f->Faults = kRomFaultFileData; },
       true,
       nullptr,
       true,
       KIV_ERR_BIOS_CHECKSUM},
      {"no non-critical runs", {}, {"/K"}, nullptr, false, nullptr, true, KIV_ERR_NO_NCB_IN_FILE},
      {"no non-critical runs, one block", {}, {"/K1"}, nullptr, false, nullptr, true, KIV_ERR_NO_NCB_IN_FILE},
      {"unsigned file for a signing firmware",
       {{"secure-flash", "4 4"}},
       {"/P"},
       nullptr,
       true,
       nullptr,
       true,
       KIV_ERR_SECURE_FLASH_FILE},
      {"unsigned NVRAM for a signing firmware",
       {{"secure-flash", "4 4"}},
       {"/N"},
       nullptr,
       true,
       nullptr,
       true,
       KIV_ERR_SECURE_FLASH_FILE},
      {"policy without runtime updates",
       {{"secure-flash", "2 2"}},
       {"/P"},
       [](RomBuildOptions*, RomBuildOptions* f) { f->SignedHeader = true; },
       true,
       nullptr,
       true,
       KIV_ERR_SECURE_FLASH_POLICY_UNSUPPORTED},
      {"commit refused",
       {{"secure-flash", "4 4"}, {"secure-flash-set-method", "refuse"}},
       {"/P"},
       [](RomBuildOptions*, RomBuildOptions* f) { f->SignedHeader = true; },
       true,
       nullptr,
       true,
       KIV_ERR_SECURE_FLASH_VERIFY},
      {"EMMC platform",
       {},
       {"/P"},
       nullptr,
       true,
       [] {
         SetEmmcPlatform(1);
         SetRuntimeFlashUnavailable(1);
       },
       true,
       KIV_ERR_EMMC_RUNTIME,
       true},
      {"key to delete is empty",
       {},
       {"/B"},
       [](RomBuildOptions* s, RomBuildOptions*) { s->OemKey = std::string(16, '\xFF'); },
       true,
       [] { BindDeleteOemActKeySelected(&one); },
       true,
       KIV_ERR_OA_KEY_EMPTY},
      {"holes redesigned",
       {},
       {"/P"},
       [](RomBuildOptions* s, RomBuildOptions*) { s->RomHoles = 0; },
       true,
       nullptr,
       true,
       KIV_ERR_ROM_HOLE_REDESIGNED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    RomBuildOptions systemOptions = SystemOptions();
    RomBuildOptions fileOptions = FileOptions();
    if (c.Change != nullptr) {
      c.Change(&systemOptions, &fileOptions);
    }
    const std::vector<BlockInfo> rows = Rows(false, c.NonCritical);
    ASSERT_NO_FATAL_FAILURE(StartMachine(c.Settings, Built(systemOptions, rows), rows));
    if (c.Before != nullptr) {
      c.Before();
    }
    EXPECT_EQ(Run(Built(fileOptions, rows).Data, c.Words, c.WithFile, c.NoChecks), c.Status) << gScriptedOutput;
    EXPECT_EQ(Flash(), mBefore);
    for (const std::string& line : RunTrace()) {
      EXPECT_NE(line.rfind("smi port=0xb2 value=0x22 ", 0), 0u) << line;
      EXPECT_NE(line.rfind("smi port=0xb2 value=0x23 ", 0), 0u) << line;
    }
  }
}

// A file whose "$FID" is not one of this design (its record of another
// structure version) would destroy the machine's activation key: the boot
// block's update asks first, and an answer of no leaves the flash alone.
TEST_F(RegionItemsTest, FileOfAnotherDesignIsFlashedOnlyWhenTheUserAgrees) {
  const std::vector<BlockInfo> rows = Rows();
  const RomImage system = Built(SystemOptions(), rows);
  RomImage file = Built(FileOptions(), rows);
  // StructVersion 3, with the firmware-id file's data checksum kept sound.
  ASSERT_EQ(file.Data[file.FidOffset + 4], 4);
  file.Data[file.FidOffset + 4] = 3;
  file.Data[file.FidFileOffset + 17]++;
  const std::string warning = "WARNING !\nThis Image file doesn't match current System design!\n";
  struct Case {
    const char* Name;
    const char* Keys;
    KivStatus Status;
  };
  const Case cases[] = {{"declined", "n", KIV_ERR_CANCELLED}, {"accepted", "y", KIV_SUCCESS}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_NO_FATAL_FAILURE(StartMachine({}, system, rows));
    for (const char* key = c.Keys; *key != '\0'; key++) {
      gScriptedKeys.push_back(*key);
    }
    EXPECT_EQ(Run(file.Data, {"/B"}), c.Status) << gScriptedOutput;
    EXPECT_NE(gScriptedOutput.find(warning), std::string::npos) << gScriptedOutput;
    EXPECT_EQ(Flash() == mBefore, c.Status != KIV_SUCCESS);
  }
}

// A machine's activation key that the file's key field cannot take (shorter,
// or a length that leaves its record) would be replaced by the file's: the
// open step asks first with the design-mismatch warning, once per run, and
// an answer of no leaves the flash alone. A blank key, and a main block
// that carries no key, ask nothing.
TEST_F(RegionItemsTest, AKeyTheFileCannotTakeIsReplacedOnlyWhenTheUserAgrees) {
  const std::vector<BlockInfo> rows = Rows();
  const std::string warning =
      "WARNING !\nThis Image file doesn't match current System design!\n"
      "Force update it will destroy the System's Activation Key.\n";
  struct Case {
    const char* Name;
    std::string SystemKey;
    std::string FileKey;
    bool Malformed;  // the file's key length leaves its record
    std::vector<std::string> Words;
    const char* Keys;
    size_t Warnings;
    KivStatus Status;
  };
  const std::string key = SystemOptions().OemKey;
  const Case cases[] = {
      {"shorter field, declined", key, "SHORT", false, {"/B"}, "n", 1, KIV_ERR_CANCELLED},
      {"shorter field, accepted", key, "SHORT", false, {"/B"}, "y", 1, KIV_SUCCESS},
      {"length past the record, declined", key, FileOptions().OemKey, true, {"/B"}, "n", 1, KIV_ERR_CANCELLED},
      {"asked once for both blocks", key, "SHORT", false, {"/B", "/P"}, "yy", 1, KIV_SUCCESS},
      {"main block alone carries no key", key, "SHORT", false, {"/P"}, "", 0, KIV_SUCCESS},
      {"blank key", std::string(key.size(), '\xFF'), "SHORT", false, {"/B"}, "", 0, KIV_SUCCESS},
      {"the key fits", key, FileOptions().OemKey, false, {"/B"}, "", 0, KIV_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    RomBuildOptions systemOptions = SystemOptions();
    systemOptions.OemKey = c.SystemKey;
    RomBuildOptions fileOptions = FileOptions();
    fileOptions.OemKey = c.FileKey;
    RomImage file = Built(fileOptions, rows);
    if (c.Malformed) {
      // The length's second byte, with the firmware-id file's data checksum
      // kept sound.
      file.Data[file.FidOffset + 68] = static_cast<u8>(file.Data[file.FidOffset + 68] + 0x10);
      file.Data[file.FidFileOffset + 17] = static_cast<u8>(file.Data[file.FidFileOffset + 17] - 0x10);
    }
    ASSERT_NO_FATAL_FAILURE(StartMachine({}, Built(systemOptions, rows), rows));
    for (const char* k = c.Keys; *k != '\0'; k++) {
      gScriptedKeys.push_back(*k);
    }
    EXPECT_EQ(Run(file.Data, c.Words), c.Status) << gScriptedOutput;
    size_t warnings = 0;
    for (size_t at = gScriptedOutput.find(warning); at != std::string::npos;
         at = gScriptedOutput.find(warning, at + 1)) {
      warnings++;
    }
    EXPECT_EQ(warnings, c.Warnings) << gScriptedOutput;
    const Bytes flash = Flash();
    if (c.Status != KIV_SUCCESS) {
      EXPECT_EQ(flash, mBefore);
    } else if (c.Warnings != 0) {
      // What the user agreed to: the file's key in place of the machine's.
      const u32 at = file.FidOffset - file.BiosOffset + kFidOemKeyOffset;
      EXPECT_EQ(std::string(flash.begin() + at, flash.begin() + at + c.FileKey.size()), c.FileKey);
    }
  }
}

// ---------------------------------------------------------------------------
// Secure flash

// The signed file is uploaded and committed before the first erase (the
// simulated firmware applies a committed runtime image to the whole flash);
// in top-swap mode the main block's backup row is written before the main
// block. What was uploaded already carries the system's holes and key.
TEST_F(RegionItemsTest, SecureMainBlockUploadsCommitsThenWritesBackupFirst) {
  const std::vector<BlockInfo> rows = Rows(true);
  const RomImage system = Built(SystemOptions(), rows);
  RomBuildOptions fileOptions = FileOptions();
  fileOptions.SignedHeader = true;
  const RomImage file = Built(fileOptions, rows);
  ASSERT_NO_FATAL_FAILURE(StartMachine({{"secure-flash", "4 4"}}, system, rows));
  SetTopSwapMode(1);
  ASSERT_EQ(Run(file.Data, {"/P"}), KIV_SUCCESS) << gScriptedOutput;

  size_t uploads = 0;
  size_t commit = 0;
  std::vector<std::string> erases;
  const std::vector<std::string> trace = RunTrace();
  for (size_t i = 0; i < trace.size(); i++) {
    if (trace[i].find("set method op-type 4 sections 0x2") != std::string::npos) {
      commit = i + 1;
    } else if (trace[i].rfind("hxpr type 0x70 ", 0) == 0 && trace[i].find("taken") != std::string::npos &&
               uploads == 0) {
      uploads = i + 1;
    }
    if (trace[i].rfind("flash erase ", 0) == 0) {
      EXPECT_NE(commit, 0u) << "erase before the commit: " << trace[i];
      erases.push_back(trace[i]);
    }
  }
  ASSERT_NE(uploads, 0u);
  ASSERT_NE(commit, 0u);
  EXPECT_LT(uploads, commit);
  ASSERT_FALSE(erases.empty());
  char backup[32];
  snprintf(backup, sizeof backup, "flash erase 0x%x+", rows[6].StAddr);
  EXPECT_EQ(erases.front().rfind(backup, 0), 0u) << erases.front();
  EXPECT_NE(gScriptedOutput.find(" Loading File To Verify Memory ...... Done"), std::string::npos);

  // The uploaded image: the file without its signed header.
  u32 checksumAt = 0;
  const Bytes expected = Expected(file, {0, 1, 2, 5, 0x80, 0x81}, rows, &checksumAt);
  ASSERT_NO_FATAL_FAILURE(ExpectFlash(expected, checksumAt));
}

// A block file under secure flash is uploaded as it is; the firmware takes
// only whole signed images, so its refusal ends the run before anything is
// written.
TEST_F(RegionItemsTest, SecureBlockFileIsUploadedAndTheFirmwaresRefusalStopsTheRun) {
  const std::vector<BlockInfo> rows = Rows();
  const RomImage system = Built(SystemOptions(), rows);
  ASSERT_NO_FATAL_FAILURE(StartMachine({{"secure-flash", "4 4"}}, system, rows));
  const Bytes block = PatternBytes(kRow + kRow / 2, 78);
  EXPECT_EQ(Run(block, {"/K1"}), KIV_ERR_SECURE_FLASH_VERIFY);
  EXPECT_EQ(GetFlashSessionBlock().ImageSize, block.size());
  EXPECT_EQ(GetFlashSessionBlock().ROMSection, 1u);
  EXPECT_NE(gScriptedOutput.find(" Loading File To Verify Memory ...... Done"), std::string::npos);
  EXPECT_EQ(Flash(), mBefore);
}

// ---------------------------------------------------------------------------
// Power loss during a main-block write: every cut ends the run with a flash
// status, and nothing outside the main block changes.

TEST_F(RegionItemsTest, PowerCutAfterAnySmiOfAMainBlockRunFailsAndTouchesNothingElse) {
  const std::vector<BlockInfo> rows = Rows();
  const RomImage system = Built(SystemOptions(), rows);
  const RomImage file = Built(FileOptions(), rows);
  ASSERT_NO_FATAL_FAILURE(StartMachine({}, system, rows));
  ASSERT_EQ(Run(file.Data, {"/P"}), KIV_SUCCESS);
  // SMIs are numbered from the machine's opening: the run's own begin after
  // those of the start, the block steps from the first erase to the last
  // read of the verify step.
  size_t runStart = 0;
  const std::vector<std::string> all = TraceSinceOpen("");
  for (size_t i = 0; i < mTraceBefore && i < all.size(); i++) {
    runStart += all[i].rfind("smi port=", 0) == 0 ? 1 : 0;
  }
  size_t first = 0;
  size_t last = 0;
  const std::vector<std::string> trace = TraceSinceOpen("smi port=");
  for (size_t i = 0; i < trace.size(); i++) {
    const bool erase = trace[i].rfind("smi port=0xb2 value=0x22 ", 0) == 0;
    first = first == 0 && erase ? i + 1 : first;
    if (first != 0 && (erase || trace[i].rfind("smi port=0xb2 value=0x23 ", 0) == 0 ||
                       trace[i].rfind("smi port=0xb2 value=0x21 ", 0) == 0)) {
      last = i + 1;
    }
  }
  ASSERT_NE(first, 0u);
  // A cut after SMI n leaves at least one request of the block steps
  // unanswered: n from the run's first SMI to just before the last read.
  // Within the block steps the run ends with the failing step's status;
  // before them with whatever request went unanswered first.
  for (size_t n = runStart; n < last; n++) {
    SCOPED_TRACE("power-cut " + std::to_string(n));
    ASSERT_NO_FATAL_FAILURE(StartMachine({{"power-cut", std::to_string(n)}}, system, rows));
    const KivStatus status = Run(file.Data, {"/P"});
    EXPECT_NE(status, KIV_SUCCESS);
    if (n + 1 >= first) {
      EXPECT_TRUE(status == KIV_ERR_FLASH_ERASE || status == KIV_ERR_FLASH_WRITE || status == KIV_ERR_FLASH_VERIFY)
          << status;
    }
    const Bytes flash = Flash();
    for (const BlockInfo& row : rows) {
      if (row.Type == 1) {
        continue;
      }
      for (u32 i = row.StAddr; i < row.StAddr + row.BlockSize; i++) {
        ASSERT_EQ(flash[i], system.Data[i]) << "row type " << int{row.Type} << " at 0x" << std::hex << i;
      }
    }
  }
}

// On a platform with a fault-tolerant backup block the firmware backs up
// and names the blocks to rewrite before the main block is written, and
// hears at the end that flashing is over; a failed rewrite or an unfinished
// backup stops the run before the main block is touched.
TEST_F(RegionItemsTest, FaultTolerantSequenceFramesTheMainBlockWrite) {
  std::vector<BlockInfo> rows = Rows();
  rows[7].Type = 126;  // an NVRAM row becomes the backup block
  const RomImage system = Built(SystemOptions(), rows);
  const RomImage file = Built(FileOptions(), rows);
  const FirmwareSettings settings = {{"fault-tolerant", "on"}, {"fault-tolerant-reflash", "126"}};
  ASSERT_NO_FATAL_FAILURE(StartMachine(settings, system, rows));
  ASSERT_EQ(Run(file.Data, {"/P"}), KIV_SUCCESS);
  std::vector<std::string> sequence;
  size_t erasesAfterStart = 0;  // erase requests between the start-done and the end requests
  const std::vector<std::string> trace = RunTrace();
  for (const std::string& line : trace) {
    if (line.rfind("fault-tolerant ", 0) == 0) {
      sequence.push_back(line.substr(0, line.find(':')));
    }
    if (line.rfind("smi port=0xb2 value=0x22 ", 0) == 0 && !sequence.empty() && sequence.back() == "fault-tolerant 6") {
      erasesAfterStart++;
    }
  }
  // The main block is erased and written between the two.
  EXPECT_GT(erasesAfterStart, 0u);
  EXPECT_EQ(sequence,
            (std::vector<std::string>{"fault-tolerant 0", "fault-tolerant 2", "fault-tolerant 3", "fault-tolerant 3",
                                      "fault-tolerant 3", "fault-tolerant 3", "fault-tolerant 3", "fault-tolerant 5",
                                      "fault-tolerant 6", "fault-tolerant 8"}));
  // The backup block holds the file's bytes as well as the main block.
  const Bytes flash = Flash();
  const BlockInfo backup = rows[7];
  EXPECT_TRUE(std::equal(flash.begin() + backup.StAddr, flash.begin() + backup.StAddr + backup.BlockSize,
                         file.Data.begin() + backup.StAddr));

  // The backup block cannot be written: the run stops with the write's
  // status and the main block keeps the system's bytes.
  char range[64];
  snprintf(range, sizeof range, "0x%x+0x%x", backup.StAddr, backup.BlockSize);
  FirmwareSettings protectedBackup = settings;
  protectedBackup.push_back({"protect", range});
  ASSERT_NO_FATAL_FAILURE(StartMachine(protectedBackup, system, rows));
  EXPECT_NE(Run(file.Data, {"/P"}), KIV_SUCCESS);
  EXPECT_EQ(Flash(), mBefore);

  // A backup that never finishes: the run fails at the poll bound, and
  // nothing is rewritten.
  FirmwareSettings endless = settings;
  endless.push_back({"fault-tolerant-polls", "endless"});
  ASSERT_NO_FATAL_FAILURE(StartMachine(endless, system, rows));
  EXPECT_EQ(Run(file.Data, {"/P"}), KIV_ERR_PLATFORM_CONDITION);
  EXPECT_EQ(Flash(), mBefore);
}

// ---------------------------------------------------------------------------
// Decisions

RomHoleRecord Hole(u8 name, u32 offset, u32 size) {
  RomHoleRecord row = {};
  row.Name.Data1 = name;
  row.RomOffset = offset;
  row.Size = size;
  row.Kind = ROM_HOLE;
  return row;
}

TEST(RegionDecisionsTest, HolesArePairedByNameAndSize) {
  const struct {
    const char* Name;
    std::vector<RomHoleRecord> System;
    std::vector<RomHoleRecord> File;
    u32 SystemCount;  // 0: the rows given
    KivStatus Status;
    u16 Paired;
    std::vector<u32> Peers;  // of the system rows
  } cases[] = {
      {"same order",
       {Hole(1, 0x100, 0x10), Hole(2, 0x200, 0x20)},
       {Hole(1, 0x300, 0x10), Hole(2, 0x400, 0x20)},
       0,
       KIV_SUCCESS,
       0x3,
       {0x300, 0x400}},
      {"other order",
       {Hole(1, 0x100, 0x10), Hole(2, 0x200, 0x20)},
       {Hole(2, 0x500, 0x20), Hole(1, 0x600, 0x10)},
       0,
       KIV_SUCCESS,
       0x3,
       {0x600, 0x500}},
      {"system hole missing in the file",
       {Hole(1, 0x100, 0x10), Hole(3, 0x200, 0x20)},
       {Hole(3, 0x700, 0x20)},
       0,
       KIV_SUCCESS,
       0x2,
       {0, 0x700}},
      {"file hole missing in the system",
       {Hole(1, 0x100, 0x10)},
       {Hole(4, 0x100, 0x10), Hole(1, 0x800, 0x10)},
       0,
       KIV_SUCCESS,
       0x1,
       {0x800}},
      {"same name, other size",
       {Hole(1, 0x100, 0x10), Hole(2, 0x200, 0x20)},
       {Hole(1, 0x300, 0x10), Hole(2, 0x400, 0x30)},
       0,
       KIV_ERR_NCB_MISMATCH,
       0,
       {0, 0}},
      {"more than 16 system holes",
       {Hole(1, 0x100, 0x10)},
       {Hole(1, 0x300, 0x10)},
       kRomHoleRows + 1,
       KIV_ERR_NCB_MISMATCH,
       0,
       {0}},
      {"no file holes", {Hole(1, 0x100, 0x10)}, {}, 0, KIV_SUCCESS, 0, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<RomHoleRecord> system = c.System;
    system.resize(kRomHoleRows + 1);
    const u32 count = c.SystemCount != 0 ? c.SystemCount : static_cast<u32>(c.System.size());
    u16 paired = 0xFFFF;
    EXPECT_EQ(MergeRomHoleTables(system.data(), count, c.File.data(), static_cast<u32>(c.File.size()), &paired),
              c.Status);
    EXPECT_EQ(paired, c.Paired);
    for (size_t i = 0; i < c.Peers.size(); i++) {
      EXPECT_EQ(system[i].PeerOffset, c.Peers[i]) << i;
    }
  }
}

TEST(RegionDecisionsTest, HoleCopiesStayInsideBothImages) {
  std::vector<u8> system;
  std::vector<u8> image;
  system.assign(0x1000, 0x11);
  image.assign(0x1000, 0x22);
  RomHoleRecord rows[kRomHoleRows] = {};
  rows[0] = Hole(1, 0x100, 0x10);
  rows[0].PeerOffset = 0x200;
  rows[1] = Hole(2, 0xFF8, 0x10);  // leaves the system copy
  rows[1].PeerOffset = 0x300;
  EXPECT_EQ(PreserveRomHoles(image.data(), system.data(), 0x1000, rows, 0x1), KIV_SUCCESS);
  EXPECT_EQ(image[0x200], 0x11);
  EXPECT_EQ(image[0x20F], 0x11);
  EXPECT_EQ(image[0x210], 0x22);
  EXPECT_EQ(PreserveRomHoles(image.data(), system.data(), 0x1000, rows, 0x2), KIV_ERR_NCB_MISMATCH);
  EXPECT_EQ(image[0x300], 0x22);
}

TEST(RegionDecisionsTest, BlankTests) {
  const struct {
    const char* Name;
    std::vector<u8> Area;
    KivStatus Status;
  } cases[] = {
      {"all 0xFF", {0xFF, 0xFF, 0xFF}, KIV_ERR_OA_KEY_EMPTY},
      {"all 0x00", {0, 0, 0}, KIV_ERR_OA_KEY_EMPTY},
      {"one byte set", {0xFF, 0x01, 0xFF}, KIV_SUCCESS},
      {"mixed blanks", {0xFF, 0x00}, KIV_SUCCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(CheckAreaBlank(c.Area.data(), static_cast<u32>(c.Area.size())), c.Status);
  }
  // SLP rows: a row without bytes, a body of 0x00, or one outside the copy is blank.
  std::vector<u8> system;
  system.assign(0x400, 0x5A);
  for (u32 i = 0x100 + 28; i < 0x180; i++) {
    system[i] = 0;
  }
  const struct {
    const char* Name;
    RomHoleRecord Rows[kSlpHoleRows];
    bool Blank;
  } slp[] = {
      {"both hold data", {Hole(1, 0x200, 0x80), Hole(2, 0x300, 0x80)}, false},
      {"no bytes", {Hole(1, 0x200, 0), Hole(2, 0x300, 0x80)}, true},
      {"zero body", {Hole(1, 0x200, 0x80), Hole(2, 0x100, 0x80)}, true},
      {"outside the copy", {Hole(1, 0x200, 0x80), Hole(2, 0x3F0, 0x80)}, true},
  };
  for (const auto& c : slp) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(SlpHolesBlank(system.data(), static_cast<u32>(system.size()), c.Rows), c.Blank);
  }
}

}  // namespace
