// Packages through the IoTrap on a simulated Tallow machine: the flash loop's
// progress and error lines, the flash window's SMIs on every path, where a
// package may be placed, the QZ check, and the whole-image requests with
// their prompt and power-off.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../ItemMachineTest.h"
#include "FileHub.h"
#include "InitBiosInfo.h"
#include "ModuleIds.h"
#include "RomFile.h"
#include "TallowFlash.h"
#include "TallowImage.h"
#include "TallowImageBuilder.h"
#include "TallowMachine.h"
#include "TallowMode.h"
#include "TallowNvs.h"
#include "TallowOptions.h"

namespace KIV_TEST_FILE {

TallowPackageSpec Package(size_t size, uint8_t fill, uint32_t address) {
  return {.Data = Bytes(size, fill), .FlashAddress = address};
}

TallowModuleSpec Module(uint8_t type, const std::string& name, std::vector<TallowPackageSpec> packages) {
  return {.Type = type, .Name = name, .Description = name + " update", .Packages = std::move(packages)};
}

// A boot module of one package, a main module of three and an EC module.
TallowImageSpec ThreeModules() {
  TallowImageSpec spec;
  spec.Modules = {
      Module(1, "BOOT", {Package(0x1000, 0xB0, 0x0)}),
      Module(1, "MAIN", {Package(0x800, 0xA1, 0x10000), Package(0x800, 0xA2, 0x10800), Package(0x800, 0xA3, 0x11000)}),
      Module(2, "EC", {Package(0x100, 0xEC, 0x20000)})};
  return spec;
}

std::string Dots(size_t count) { return std::string(count, '.'); }

// The progress lines of the boot and main modules.
const std::string kBootLine = " BOOT update " + Dots(23) + " (100%)\n";
const std::string kMainLines[3] = {" MAIN update_00 " + Dots(20) + " ( 33%)\n",
                                   " MAIN update_01 " + Dots(20) + " ( 66%)\n",
                                   " MAIN update_02 " + Dots(20) + " (100%)\n"};

std::string ErrorLines(u32 status, u32 additional, u32 line, u32 se) {
  char text[256];
  snprintf(text, sizeof text,
           " ERROR: Tallow Status          = 0x%X\n ERROR: Tallow Additional Data = 0x%X\n"
           " ERROR: Tallow Terminal Line   = 0x%X\n ERROR: Tallow SE              = 0x%X\n",
           status, additional, line, se);
  return text;
}

class TallowFlashTest : public ItemMachineTest {
 protected:
  void TearDown() override {
    ResetTallowModeState();
    FreeTallowImageState();
    FreeTallowOptionTable();
    ResetTallowNvsInfo();
    ItemMachineTest::TearDown();
  }

  // A machine with the Tallow protection of profile and the settings, the
  // image written to it and loaded as a run loads it.
  void StartTallow(const TallowProfile& profile, const FirmwareSettings& settings, const TallowImageSpec& spec) {
    ForgetProgramState();
    ResetTallowModeState();
    FreeTallowImageState();
    ResetTallowNvsInfo();
    Prepare(Version12Profile(RomShape{.RomSize = 2 * 1024 * 1024}), settings);
    ASSERT_TRUE(AddPlatformDsdt(Machine, &profile, {}));
    Open();
    ResetScriptedConsole();
    gPrint = PrintToScriptedOutput;
    ASSERT_EQ(ReadTallowNvsInfo(), KIV_SUCCESS);
    mFile = BuildTallowImage(spec);
    ASSERT_TRUE(WriteMachineFile(Machine, "/update.tlw", mFile));
    mPath = HostPath("/update.tlw");
    HubFreeAll();
    InitFileHub();
    gTallowImage.ImageName = mPath.c_str();
    const u32 tableEnd = CheckTallowImageHeader(&gTallowImage.Header);
    ASSERT_NE(tableEnd, 0u);
    const u32 total = LoadTallowModuleTable(tableEnd);
    ASSERT_NE(total, 0u);
    IndexTallowPackages(tableEnd, total);
    gTallowRun.Queue = &mQueue;
  }

  void Select(std::initializer_list<u32> rows) {
    for (const u32 r : rows) {
      gTallowImage.Rows[r].Selected = 1;
    }
  }

  // The trace since the machine was opened: flash-window SMIs, IoTraps and
  // power-offs, in order.
  std::vector<std::string> Events() const {
    std::vector<std::string> events;
    for (const std::string& line : TraceSinceOpen("")) {
      if (line.find("value=0x20 ") != std::string::npos) {
        events.push_back("open");
      } else if (line.find("value=0x24 ") != std::string::npos) {
        events.push_back("close");
      } else if (line.rfind("tallow iotrap", 0) == 0) {
        events.push_back("iotrap");
      } else if (line == "power-off") {
        events.push_back(line);
      }
    }
    return events;
  }

  size_t TraceCount(const std::string& text) const {
    const std::vector<std::string> lines = TraceSinceOpen("");
    const auto holds = [&](const std::string& line) { return line.find(text) != std::string::npos; };
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), holds));
  }

  Bytes mFile;
  std::string mPath;
};

TEST_F(TallowFlashTest, SelectedModulesGoPackageByPackageAndTheWindowIsClosedOnEveryPath) {
  const std::string refused = ErrorLines(7, 3, 0x12, 2);
  const std::string busy = ErrorLines(6, 3, 0, 0);
  // A package never answered leaves its own first bytes where the status
  // belongs: no answer, shown as a package that was not taken.
  const std::string silent = ErrorLines(0xFFFF, 0, 0, 0);
  const struct {
    const char* Refusal;  // tallow-refuse; null: none
    KivStatus Status;
    std::string Output;
    size_t Applied;  // packages whose data reached the flash
  } cases[] = {
      {nullptr, KIV_SUCCESS, kBootLine + kMainLines[0] + kMainLines[1] + kMainLines[2], 4},
      {"3 7 0x12 3", KIV_ERR_TALLOW_RUNTIME_FLASH, kBootLine + kMainLines[0] + kMainLines[1] + refused, 2},
      {"3 busy", KIV_ERR_TALLOW_RUNTIME_FLASH, kBootLine + kMainLines[0] + kMainLines[1] + busy, 2},
      {"3 silent", KIV_ERR_TALLOW_RUNTIME_FLASH, kBootLine + kMainLines[0] + kMainLines[1] + silent, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Refusal != nullptr ? c.Refusal : "none");
    FirmwareSettings settings;
    if (c.Refusal != nullptr) {
      settings.push_back({"tallow-refuse", c.Refusal});
    }
    ASSERT_NO_FATAL_FAILURE(StartTallow(TallowProfile{}, settings, ThreeModules()));
    Select({0, 1});
    EXPECT_EQ(FlashTallowModules(), c.Status);
    EXPECT_EQ(gScriptedOutput, c.Output);
    std::vector<std::string> expected = {"open"};
    expected.insert(expected.end(), c.Status == KIV_SUCCESS ? 4 : 3, "iotrap");
    expected.push_back("close");
    EXPECT_EQ(Events(), expected);
    const Bytes flash = Flash();
    const struct {
      u32 Address;
      u8 Fill;
    } packages[] = {{0x0, 0xB0}, {0x10000, 0xA1}, {0x10800, 0xA2}, {0x11000, 0xA3}};
    for (size_t k = 0; k < 4; k++) {
      EXPECT_EQ(flash[packages[k].Address] == packages[k].Fill, k < c.Applied) << k;
    }
    // The EC module was not selected.
    EXPECT_NE(flash[0x20000], 0xEC);
  }
}

TEST(TallowPlacement, TheBodyStaysClearOfTheCertificateSlot) {
  constexpr u64 kMb = 1u << 20;
  const struct {
    u64 Memory;
    u64 Body;
    u64 Certificate;
    bool WithCertificate;
    bool Fits;
  } cases[] = {
      {kMb, kMb - kTallowCertificateSlot, 524, true, true},
      {kMb, kMb - kTallowCertificateSlot + 1, 524, true, false},
      {kMb, kMb - 524, 524, false, true},
      {kMb, kMb - 523, 524, false, false},
      {kMb, 0x100, kTallowCertificateSlot, true, true},
      {kMb, 0x100, kTallowCertificateSlot + 1, true, false},
      // Sizes near the top of 32 bits do not wrap.
      {kMb, 0xFFFFFFFF, 0xFFFFFFFF, true, false},
      {kMb, 0x100, 0xFFFFFFFF, true, false},
      {kTallowCertificateSlot - 1, 0x10, 0x10, true, false},
      {16 * kMb, 0x100, 0, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TallowPackageFits(c.Memory, c.Body, c.Certificate, c.WithCertificate), c.Fits)
        << c.Memory << " " << c.Body << " " << c.Certificate;
  }
}

// A package that cannot be placed is not written and reads as 0xFFFF.
TEST_F(TallowFlashTest, APackageThatCannotBePlacedEndsTheLoopWithoutAnIoTrap) {
  TallowProfile small;
  small.MemorySizeMb = 1;
  TallowImageSpec spec;
  spec.Modules = {Module(1, "BIG", {Package((1u << 20) - kTallowCertificateSlot, 0x5A, 0x0)})};
  const std::string line = " BIG update " + Dots(24) + " (100%)\n";
  for (const bool portCleared : {false, true}) {
    SCOPED_TRACE(portCleared);
    ASSERT_NO_FATAL_FAILURE(StartTallow(portCleared ? TallowProfile{} : small, {}, spec));
    if (portCleared) {
      gTallowNvs.IoTrapPort = 0;
    }
    Select({0});
    EXPECT_EQ(FlashTallowModules(), KIV_ERR_TALLOW_RUNTIME_FLASH);
    EXPECT_EQ(gScriptedOutput, line + ErrorLines(0xFFFF, 0, 0, 0));
    EXPECT_EQ(Events(), (std::vector<std::string>{"open", "close"}));
  }
}

// A body that begins as no package header does (its lead would read as the
// firmware's "done"), or that is shorter than a status, is not placed; the
// firmware hears nothing of it.
TEST_F(TallowFlashTest, ABodyThatCouldReadAsItsOwnAnswerIsNotPlaced) {
  TallowImageSpec spec;
  spec.Modules = {Module(1, "BOOT", {Package(0x100, 0xB0, 0x0)})};
  ASSERT_NO_FATAL_FAILURE(StartTallow(TallowProfile{}, {{"tallow-refuse", "1 silent"}}, spec));
  const TallowPackageEntry& entry = gTallowImage.Packages[0];
  Bytes body(mFile.begin() + entry.BodyOffset, mFile.begin() + entry.BodyOffset + entry.BodySize);
  const Bytes certificate(mFile.begin() + entry.CertificateOffset,
                          mFile.begin() + entry.CertificateOffset + entry.CertificateSize);
  const auto submit = [&](const Bytes& b) {
    return SubmitTallowPackage(b.data(), static_cast<u32>(b.size()), certificate.data(),
                               static_cast<u32>(certificate.size()), 1, 1)
        .Status;
  };
  Bytes zeroLead = body;
  memset(zeroLead.data(), 0, 8);
  EXPECT_EQ(submit(zeroLead), kTallowNotPlaced);
  EXPECT_EQ(submit(Bytes(body.begin(), body.begin() + 7)), kTallowNotPlaced);
  EXPECT_EQ(TraceCount("tallow iotrap"), 0u);
  // A package header the firmware never answers: still not done.
  EXPECT_EQ(submit(body), kTallowNotPlaced);
  EXPECT_EQ(TraceCount("tallow iotrap"), 1u);
}

TEST_F(TallowFlashTest, AQzModuleNeedsTheFirmwaresLeave) {
  TallowImageSpec spec;
  spec.Modules = {Module(0, "QZ", {Package(0x100, 0x51, 0x30000)})};
  const struct {
    u16 Ktts;
    const char* Key;
    const char* Value;
    bool Allowed;
    const char* Asked;  // the trace line of the question
  } cases[] = {
      {0, nullptr, nullptr, true, "in port=0xcfc width=4"},
      {0, "tallow-qz-pci", "on", false, "pci read 0x8000b000: 0x7e708086"},
      {2, "tallow-active", "yes", true, "sub 128: status 0x1 (active answer 1)"},
      {2, "tallow-active", "no", false, "sub 128: status 0x1 (active answer 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Asked);
    TallowProfile profile;
    profile.KttsValue = c.Ktts;
    FirmwareSettings settings;
    if (c.Key != nullptr) {
      settings.push_back({c.Key, c.Value});
    }
    ASSERT_NO_FATAL_FAILURE(StartTallow(profile, settings, spec));
    Select({0});
    EXPECT_EQ(FlashTallowModules(), c.Allowed ? KIV_SUCCESS : KIV_ERR_TALLOW_QZ_UNSUPPORTED);
    EXPECT_EQ(TraceCount(c.Asked), 1u);
    EXPECT_EQ(Events(), c.Allowed ? (std::vector<std::string>{"open", "iotrap", "close"}) : std::vector<std::string>{});
  }
}

// The option items before and after the packages: a failing one ends the
// loop with its status, and the window is closed all the same.
TEST_F(TallowFlashTest, AFailingOptionItemStillClosesTheWindow) {
  constexpr QueueItemBehaviour kFailing = {.Execute = [](QueueItemList*, u32) { return KIV_ERR_FILE_READ; }};
  const struct {
    u32 Id;
    u32 Row;  // the option row given
    std::vector<std::string> Events;
  } cases[] = {
      {Id_JBC, 37, {"open", "close"}},
      {Id_deleteoemactkey, 36, {"open", "iotrap", "close"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Id);
    TallowImageSpec spec;
    spec.Modules = {Module(1, "BOOT", {Package(0x100, 0xB0, 0x0)})};
    ASSERT_NO_FATAL_FAILURE(StartTallow(TallowProfile{}, {}, spec));
    Select({0});
    ListClear(&mQueue);
    QueueItem item = ItemRecord(c.Id, 0x04, kFailing, 1);
    ASSERT_EQ(PushQueueItem(&mQueue, &item), KIV_SUCCESS);
    gTallowOptions.Rows[c.Row].Given = 1;
    EXPECT_EQ(FlashTallowModules(), KIV_ERR_FILE_READ);
    EXPECT_EQ(Events(), c.Events);
    ListClear(&mQueue);
  }
}

// The whole-image requests: the pieces, one set method with its operation
// type and sections, the prompt unless quiet, one power-off.
TEST_F(TallowFlashTest, WholeImageRequestsHandTheImageOverAndSwitchTheMachineOff) {
  TallowImageSpec spec;
  // Two pieces and a bit.
  spec.Modules = {Module(1, "MAIN", {Package(0x11000, 0x3C, 0x40000)})};
  const struct {
    const char* Name;
    u8 Mode;  // 0: the OEM capsule
    u32 Sections;
    u8 Quiet;
    const char* SetMethod;
    KivStatus Status;
    bool Uploaded;
    bool Prompt;
    bool PowerOff;
  } cases[] = {
      {"capsule", TALLOW_REQUEST_CAPSULE, 0x2, 0, "set method op-type 2 sections 0x2", KIV_SUCCESS, true, true, true},
      {"quiet capsule", TALLOW_REQUEST_CAPSULE, 0x1, 1, "set method op-type 2 sections 0x1", KIV_SUCCESS, true, false,
       true},
      {"recovery", TALLOW_REQUEST_RECOVERY, 0x5, 0, "set method op-type 1 sections 0x5", KIV_SUCCESS, false, true,
       true},
      {"runtime", TALLOW_REQUEST_RUNTIME, 0, 0, "set method op-type 4 sections 0x1", KIV_SUCCESS, true, false, false},
      {"OEM capsule", 0, 0x8, 1, "set method op-type 2 sections 0x8", KIV_SUCCESS, true, false, true},
      {"refused capsule", TALLOW_REQUEST_CAPSULE, 0x2, 0, "set method op-type 2 sections 0x2", KIV_ERR_TALLOW_VERIFY,
       true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FirmwareSettings settings;
    if (c.Status == KIV_ERR_TALLOW_VERIFY) {
      settings.push_back({"secure-flash-set-method", "refuse"});
    }
    ASSERT_NO_FATAL_FAILURE(StartTallow(TallowProfile{}, settings, spec));
    gTallowRun.SectionFlags = c.Sections;
    gTallowRun.Quiet = c.Quiet;
    gScriptedKeys = {'x'};
    EXPECT_EQ(c.Mode == 0 ? RunTallowOemCapsule() : RunTallowCapsuleUpdate(c.Mode), c.Status);
    EXPECT_EQ(TraceCount(c.SetMethod), 1u);
    EXPECT_EQ(TraceCount("sub 8:"), 1u);
    EXPECT_EQ(TraceCount("sub 2:"), c.Uploaded ? 3u : 0u);
    if (c.Uploaded) {
      EXPECT_EQ(ReadBytes("/secure-image.bin"), mFile);
    }
    EXPECT_EQ(gScriptedOutput, c.Prompt ? "Press any key to reset.\n" : "");
    EXPECT_EQ(gScriptedKeys.empty(), c.Prompt);
    EXPECT_EQ(TraceCount("power-off"), c.PowerOff ? 1u : 0u);
    // Switched off, the machine is going down: the run writes no flash
    // after the request, and its execute pass ends.
    EXPECT_EQ(IsMachineGoingDown(), c.PowerOff);
    EXPECT_EQ(FlashWritesAllowed(), !c.PowerOff);
    // The runtime request has the firmware write the packages' data.
    if (c.Mode == TALLOW_REQUEST_RUNTIME) {
      SimFlushMachine();
      EXPECT_EQ(Flash()[0x40000], 0x3C);
    }
  }
}

// A file larger than any ROM file may be is refused by its length before
// it is read: it is no Tallow image, and the hub never holds it.
TEST_F(TallowFlashTest, AFileLargerThanAFlashIsRefusedUnread) {
  TallowImageSpec spec;
  spec.Modules = {Module(1, "MAIN", {Package(0x100, 0x3C, 0x0)})};
  ASSERT_NO_FATAL_FAILURE(StartTallow(TallowProfile{}, {}, spec));
  // The bound follows the firmware's block table, as a run reads it first.
  ASSERT_EQ(InitBiosInfo(), KIV_SUCCESS);
  ASSERT_NE(SumBlockSizes(), 0u);
  const u64 rom = SumBlockSizes();
  const u64 bound = std::max<u64>(kMaxRomFileTanks * rom, kLargestFlash) + kRomFileHeaderRoom;
  const std::string path = HostPath("/large.tlw");
  ASSERT_TRUE(WriteMachineFile(Machine, "/large.tlw", mFile));
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(bound + 1)), 0);
  gTallowImage.ImageName = path.c_str();
  TallowImageHeader header = {};
  EXPECT_EQ(CheckTallowImageHeader(&header), 0u);
  EXPECT_EQ(RunTallowCapsuleUpdate(TALLOW_REQUEST_RECOVERY), KIV_ERR_TALLOW_LOAD_IMAGE);
  u32 size = 0;
  EXPECT_EQ(HubFind(path.c_str(), &size, nullptr), nullptr);
  gTallowImage.ImageName = nullptr;
}

TEST_F(TallowFlashTest, AMissingFileIsNoRequest) {
  TallowImageSpec spec;
  spec.Modules = {Module(1, "MAIN", {Package(0x100, 0x3C, 0x0)})};
  ASSERT_NO_FATAL_FAILURE(StartTallow(TallowProfile{}, {}, spec));
  const std::string missing = HostPath("/missing.tlw");
  gTallowImage.ImageName = missing.c_str();
  for (const u8 mode : {TALLOW_REQUEST_RECOVERY, TALLOW_REQUEST_CAPSULE, TALLOW_REQUEST_RUNTIME}) {
    EXPECT_EQ(RunTallowCapsuleUpdate(mode), KIV_ERR_TALLOW_LOAD_IMAGE) << int{mode};
  }
  EXPECT_EQ(RunTallowOemCapsule(), KIV_ERR_TALLOW_LOAD_IMAGE);
  EXPECT_EQ(TraceCount("hxpr type 0x72"), 0u);
  gTallowImage.ImageName = nullptr;
}

}  // namespace KIV_TEST_FILE
