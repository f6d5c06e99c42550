// The ROM file model against the simulated machine: loading the file once,
// the comparison of the file's "$FID" with the system's (sizes, ids,
// lengths, the firmware's policy), the split of a whole-flash file on a QZ
// machine, and the prompt for a file without the system's "$FID".
#include "RomFile.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../FlashLibPkg/SmiFlash/FlashMachine.h"
#include "ConsoleOutput.h"
#include "FileHub.h"
#include "HxprCore.h"
#include "InitBiosInfo.h"
#include "OptionState.h"
#include "QzImage.h"
#include "QzMachine.h"
#include "QzRegion.h"
#include "RomImageBuilder.h"
#include "RomLayout.h"
#include "ScriptedConsole.h"
#include "BuiltRomImage.h"

namespace KIV_TEST_FILE {

RomImage Built(const RomBuildOptions& changes = {}) { return BuiltRomImage(changes); }

class RomFileSimTest : public FlashMachineTest {
 protected:
  void SetUp() override {
    FlashMachineTest::SetUp();
    Host.ReadKey = NextScriptedKey;
    ResetScriptedConsole();
    InitSystemRomLayout();
    InitRomFileState();
    InitFileHub();
  }

  // A machine whose flash is the builder's sound image, its ROM read and
  // its id selected.
  void StartWith(const RomInfoProfile& profile = Version12Profile(), const FirmwareSettings& settings = {}) {
    mSystem = Built();
    StartAndReadTable(profile, settings, mSystem.Data);
    gPrint = PrintToScriptedOutput;
    ASSERT_NE(GetSystemRomImage(), nullptr);
    ASSERT_EQ(GetSystemRomReadStatus(), KIV_SUCCESS);
  }

  std::string WriteRomFile(const Bytes& data, const std::string& name = "/new.rom") {
    EXPECT_TRUE(WriteMachineFile(Machine, name, data));
    return HostPath(name);
  }

  RomImage mSystem;
};

// ---------------------------------------------------------------------------
// Loading

TEST_F(RomFileSimTest, FileIsLoadedOnceThroughTheHub) {
  StartWith();
  const RomImage file = Built();
  const std::string path = WriteRomFile(file.Data);
  EXPECT_EQ(CheckRomFileArgument(path.c_str()), 1);
  SetRomFileName(path.c_str());
  ASSERT_EQ(LoadRomFile(), KIV_SUCCESS);
  EXPECT_EQ(IsRomFileLoaded(), 1);
  ASSERT_EQ(GetRomFileSize(), file.Data.size());
  EXPECT_EQ(memcmp(GetRomFileData(), file.Data.data(), file.Data.size()), 0);
  EXPECT_EQ(GetRomImageData(), GetRomFileData());
  u8* const loaded = GetRomFileData();

  // Changed on disk: the run keeps what it loaded.
  ASSERT_TRUE(WriteMachineFile(Machine, "/new.rom", Bytes(16, 0)));
  EXPECT_EQ(LoadRomFile(), KIV_SUCCESS);
  EXPECT_EQ(GetRomFileData(), loaded);
  EXPECT_EQ(GetRomFileSize(), file.Data.size());
}

TEST_F(RomFileSimTest, FilesThatCannotBeLoaded) {
  StartWith();
  ASSERT_EQ(mkdir(HostPath("/folder").c_str(), 0755), 0);
  struct Case {
    const char* Name;
    std::string Path;
    u8 HasFile;
  };
  const Case cases[] = {
      {"missing", HostPath("/missing.rom"), 0},
      // Taken as the file, so that the load refuses it by name.
      {"directory", HostPath("/folder"), 1},
      {"no name", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    InitRomFileState();
    EXPECT_EQ(CheckRomFileArgument(c.Path.empty() ? nullptr : c.Path.c_str()), c.HasFile);
    SetRomFileName(c.HasFile != 0 ? c.Path.c_str() : nullptr);
    EXPECT_EQ(LoadRomFile(), KIV_ERR_FILE_OPEN);
    EXPECT_EQ(IsRomFileLoaded(), 0);
    EXPECT_EQ(GetRomFileData(), nullptr);
  }
}

// A file larger than any item could take (two tanks of the ROM's size or a
// whole flash, and a header) is refused by its size before it is read:
// nothing of it reaches memory. The largest that may be taken is read as
// ever. The files are sparse.
TEST_F(RomFileSimTest, FileLargerThanAnyItemTakesIsRefusedUnread) {
  StartWith();
  ASSERT_LT(2 * u64{SumBlockSizes()}, u64{128} << 20);
  const u64 limit = (u64{128} << 20) + 0x10000;
  const struct {
    const char* Name;
    u64 Size;
    KivStatus Status;
  } cases[] = {
      {"largest", limit, KIV_SUCCESS},
      {"one byte more", limit + 1, KIV_ERR_ROM_SIZE_MISMATCH},
      {"a gigabyte", u64{1} << 30, KIV_ERR_ROM_SIZE_MISMATCH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    HubFreeAll();
    InitFileHub();
    InitRomFileState();
    const std::string path = HostPath("/large.rom");
    ASSERT_EQ(truncate(WriteRomFile({}, "/large.rom").c_str(), static_cast<off_t>(c.Size)), 0);
    SetRomFileName(path.c_str());
    EXPECT_EQ(LoadRomFile(), c.Status);
    EXPECT_EQ(GetRomFileSize(), c.Status == KIV_SUCCESS ? c.Size : 0u);
    u32 size = 0;
    EXPECT_EQ(HubFind(path.c_str(), &size, nullptr) != nullptr, c.Status == KIV_SUCCESS);
  }
}

// The built-in image's name takes what the configuration placed as the
// working image, without touching the file system.
TEST_F(RomFileSimTest, BuiltInImageName) {
  StartWith();
  Bytes builtIn = mSystem.Data;
  EXPECT_EQ(CheckRomFileArgument("KZPIMG"), 1);
  SetRomFileName("KZPIMG");
  SetWorkingImage(builtIn.data(), static_cast<u32>(builtIn.size()));
  ASSERT_EQ(LoadRomFile(), KIV_SUCCESS);
  EXPECT_EQ(GetRomFileData(), builtIn.data());
  EXPECT_EQ(GetRomImageSize(), builtIn.size());

  // Without a built-in image the file is empty, and that is no load error.
  InitRomFileState();
  EXPECT_EQ(CheckRomFileArgument("KZPIMG"), 1);
  SetRomFileName("KZPIMG");
  EXPECT_EQ(LoadRomFile(), KIV_SUCCESS);
  EXPECT_EQ(GetRomFileSize(), 0u);
}

// ---------------------------------------------------------------------------
// The id comparison

TEST_F(RomFileSimTest, CompareRomIdWithTheSystem) {
  StartWith();
  struct Case {
    const char* Name;
    u32 Faults;
    KivStatus Status;
  };
  const Case cases[] = {
      {"same firmware", 0, KIV_SUCCESS},
      {"other id", kRomFaultFirmwareId, KIV_ERR_ROMID_INCOMPATIBLE},
      {"other GUID", kRomFaultFirmwareGuid, KIV_ERR_ROMID_INCOMPATIBLE},
      {"no \"$FID\"", kRomFaultMissingFid, KIV_ERR_ROMID_INCOMPATIBLE},
      {"wrong size", kRomFaultWrongSize, KIV_ERR_ROM_SIZE_MISMATCH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    RomBuildOptions options;
    options.Faults = c.Faults;
    const RomImage file = Built(options);
    SetRomIdCheck(1);
    EXPECT_EQ(CompareRomId(file.Data.data(), static_cast<u32>(file.Data.size())), c.Status);
    // With the comparison off only the size counts.
    SetRomIdCheck(0);
    EXPECT_EQ(CompareRomId(file.Data.data(), static_cast<u32>(file.Data.size())),
              c.Status == KIV_ERR_ROM_SIZE_MISMATCH ? c.Status : KIV_SUCCESS);
  }
}

// The system is "KIVR0100", the file "KIVR0X00": they agree in 5 characters.
TEST_F(RomFileSimTest, CompareLengthFromTheFirmwareOrTheOption) {
  struct Case {
    const char* Name;
    int BptLength;  // -1: no "$BPT"
    u8 Explicit;
    u32 Length;
    KivStatus Status;
  };
  const Case cases[] = {
      {"no length from the firmware: 5", -1, 0, 0, KIV_SUCCESS},
      {"0xFF from the firmware: 5", 0xFF, 0, 0, KIV_SUCCESS},
      {"6 from the firmware", 6, 0, 0, KIV_ERR_ROMID_INCOMPATIBLE},
      {"the option overrides the firmware", 6, 1, 5, KIV_SUCCESS},
      {"the option asks for more", -1, 1, 8, KIV_ERR_ROMID_INCOMPATIBLE},
      // Beyond the id and its terminator the comparison stops at 9 bytes.
      {"the option's length is bounded", -1, 1, 200, KIV_ERR_ROMID_INCOMPATIBLE},
  };
  RomBuildOptions options;
  options.FirmwareId = "KIVR0X00";
  const RomImage file = Built(options);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    RomInfoProfile profile = Version12Profile();
    profile.BptLength = c.BptLength;
    ForgetProgramState();
    ASSERT_NO_FATAL_FAILURE(StartWith(profile));
    SetRomIdCheck(1);
    SetRomIdLength(c.Explicit, c.Length);
    EXPECT_EQ(CompareRomId(file.Data.data(), static_cast<u32>(file.Data.size())), c.Status);
  }
}

TEST_F(RomFileSimTest, FirmwarePolicyForbidsSkippingTheComparison) {
  const RomImage file = Built();
  for (const char* policy : {"allow", "forbid"}) {
    SCOPED_TRACE(policy);
    ResetSystemRomLayout();
    ResetCoreState();
    ASSERT_NO_FATAL_FAILURE(StartWith(Version12Profile(), {{"romid-policy", policy}, {"romid-slice", "0x10+0x20"}}));
    // As in a run, where the option-control item asks for it at registration:
    // the policy request takes the cached version and asks for none itself.
    ASSERT_NE(GetHxprVersion(), 0);
    gReport = ReportExitCode;
    SetRomIdCheck(0);
    const bool forbid = strcmp(policy, "forbid") == 0;
    EXPECT_EQ(CompareRomId(file.Data.data(), static_cast<u32>(file.Data.size())),
              forbid ? KIV_ERR_ROMID_BYPASS_POLICY : KIV_SUCCESS);
    // The firmware asked for a silent report with its refusal.
    EXPECT_EQ(gReport, forbid ? ReportSilently : ReportExitCode);
  }
}

// ---------------------------------------------------------------------------
// Whole-flash files

TEST_F(RomFileSimTest, WholeFlashFileIsSplitAtItsBiosRegion) {
  ResetCoreState();
  const RomImage bios = Built();
  Prepare(Version12Profile());
  ASSERT_TRUE(WriteQzProfile(Machine, static_cast<u32>(bios.Data.size()), bios.Data));
  Open();
  ASSERT_EQ(InitBiosInfo(), KIV_SUCCESS);
  gPrint = PrintToScriptedOutput;

  RomBuildOptions options;
  options.WholeFlash = true;
  RomImage file = Built(options);
  ASSERT_EQ(file.BiosOffset, kQzBiosRegionBase);
  ASSERT_EQ(LoadQzRegionInfo(), 1);
  SetWorkingImage(file.Data.data(), static_cast<u32>(file.Data.size()));
  EXPECT_EQ(SplitRomImage(), KIV_SUCCESS);
  EXPECT_EQ(IsFullFlashImage(), 1);
  EXPECT_EQ(GetRomImageData(), file.Data.data() + kQzBiosRegionBase);
  EXPECT_EQ(GetRomImageSize(), file.BiosSize);
  EXPECT_EQ(GetWorkingImageData(), GetRomImageData());
  EXPECT_EQ(GetQzImageData(), file.Data.data());
  EXPECT_EQ(GetQzImageSize(), kQzBiosRegionBase);
  EXPECT_EQ(gScriptedOutput, " - QZ Data Size Checking ............ Pass\n");

  // A BIOS region without its "$FID" is refused, and no QZ image is given.
  ResetQzImageState();
  InitRomFileState();
  file.Data[file.FidOffset] = '#';
  ASSERT_EQ(LoadQzRegionInfo(), 1);
  SetWorkingImage(file.Data.data(), static_cast<u32>(file.Data.size()));
  EXPECT_EQ(SplitRomImage(), KIV_ERR_ROM_FILE_ANALYSIS);
  EXPECT_EQ(IsFullFlashImage(), 0);
  EXPECT_EQ(GetQzImageData(), nullptr);
  EXPECT_EQ(GetQzImageSize(), 0u);
}

// ---------------------------------------------------------------------------
// A file without the system's "$FID"

TEST_F(RomFileSimTest, DesignMismatchAsksBeforeGoingOn) {
  StartWith();
  ASSERT_NE(FindSystemFid(GetSystemRomImage()), nullptr);
  RomBuildOptions options;
  options.Fid = false;
  RomImage file = Built(options);
  SetRomImageData(file.Data.data());
  SetRomImageSize(static_cast<u32>(file.Data.size()));
  const std::string warning =
      "WARNING !\n"
      "This Image file doesn't match current System design!\n"
      "Force update it will destroy the System's Activation Key.\n"
      "We do not recommend flashing your BIOS.\n"
      "  Press \"Y\" to force update BIOS.\n"
      "  Press \"N\" to quit flash.\n";
  struct Case {
    const char* Name;
    std::vector<int> Keys;
    bool Quiet;
    u8 GoOn;
  };
  const Case cases[] = {
      {"declined", {'n'}, false, 0},
      {"accepted", {'Y'}, false, 1},
      {"quiet", {}, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ResetScriptedConsole();
    for (const int key : c.Keys) {
      gScriptedKeys.push_back(key);
    }
    const u8 selected = 1;
    BindQuietSelected(c.Quiet ? &selected : nullptr);
    u8 goOn = 7;
    EXPECT_EQ(AskDesignMismatch(&goOn), KIV_SUCCESS);
    EXPECT_EQ(goOn, c.GoOn);
    EXPECT_EQ(gScriptedOutput.rfind(warning, 0), 0u) << gScriptedOutput;
    EXPECT_EQ(gScriptedOutput.find("- Please select one of the options:") != std::string::npos, !c.Quiet);
    BindQuietSelected(nullptr);
  }

  // The file with its "$FID" is not asked about.
  ResetScriptedConsole();
  SetRomImageData(mSystem.Data.data());
  SetRomImageSize(static_cast<u32>(mSystem.Data.size()));
  u8 goOn = 7;
  EXPECT_EQ(AskDesignMismatch(&goOn), KIV_SUCCESS);
  EXPECT_EQ(goOn, 1);
  EXPECT_EQ(gScriptedOutput, "");
}

}  // namespace
