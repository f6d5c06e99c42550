// The simulated embedded controller behind the EC requests: its flash in
// the machine's ec-flash.bin, the steps it takes and refuses, the settings
// that make a step fail, and the battery answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../FlashLibPkg/SmiFlash/FlashMachine.h"
#include "../HxprLibPkg/HxprRequestBytes.h"
#include "FakePlatform.h"
#include "HxprCore.h"
#include "HxprEc.h"
#include "SimHxpr.h"
#include "SmiDataBuffer.h"

namespace KIV_TEST_FILE {

// Starts a simulated machine with the version 12 profile and routes printed output into mConsole.
// Tests can then compare the EC trace lines and the console text after each step.
class SimHxprEcTest : public FlashMachineTest {
 protected:
  // StartWith points gFakePlatform at this fixture's member, so the pointer is cleared after
  // teardown and does not outlive the object.
  void TearDown() override {
    FlashMachineTest::TearDown();
    gFakePlatform = nullptr;
  }

  // The console goes to mConsole.Output.
  void StartWith(const FirmwareSettings& settings = {}) {
    // Core state and captured output are reset first, so each case of a table-driven test starts
    // from nothing.
    ResetCoreState();
    mConsole.Output.clear();
    Start(Version12Profile(), settings);
    gFakePlatform = &mConsole;
    gPrint = CapturePrint;
  }

  // Returns the trace lines since the machine was opened that begin with the prefix. The default
  // picks out the type 0x54 lines that the EC requests produce.
  std::vector<std::string> EcTrace(const char* type = "hxpr type 0x54") const { return TraceSinceOpen(type); }

  // Counts the requests of one kind, for example the per-chunk writes of a single step.
  size_t Lines(const std::string& prefix) const { return TraceSinceOpen(prefix).size(); }

  FakePlatform mConsole;
};

// What the EC image item does with an image.
KivStatus Program(const Bytes& image) {
  // GetEcFlashSize may overwrite size. length keeps the image length, and every later step uses
  // length.
  u32 size = static_cast<u32>(image.size());
  const u32 length = size;
  KivStatus status = BeginEcFlash();
  if (status == KIV_SUCCESS) {
    status = GetEcFlashSize(&size, nullptr);
  }
  if (status == KIV_SUCCESS) {
    status = EraseEcFlash(length, nullptr);
  }
  if (status == KIV_SUCCESS) {
    status = WriteEcFlash(length, image.data(), nullptr);
  }
  if (status == KIV_SUCCESS) {
    status = VerifyEcFlash(length, image.data(), nullptr);
  }
  // EndEcFlash runs even after a failed step. The first failing step's status wins, and the end's
  // own status is returned only when every step succeeded.
  const KivStatus end = EndEcFlash();
  return status != KIV_SUCCESS ? status : end;
}

// 65537 bytes is 0x10001. With a 0x10000 erase unit, the erase splits into 0x0+0x10000 and
// 0x10000+0x1. Writes and verifies go in 0x1000 chunks, so each takes 16 full chunks plus one
// 1-byte chunk, 17 requests. The size answer shows 64 KB, since 65537 / 1024 rounds down.
TEST_F(SimHxprEcTest, ImageOf65537BytesInTheEcFlash) {
  StartWith({{"ec-flash-size", "65537"}});
  // Whatever the EC held before: the erase must clear it for the write.
  ASSERT_TRUE(WriteMachineFile(Machine, "/ec-flash.bin", Bytes(65537, 0x5A)));
  const Bytes image = PatternBytes(65537, 7);
  ASSERT_EQ(Program(image), KIV_SUCCESS);
  EXPECT_EQ(ReadBytes("/ec-flash.bin"), image);
  EXPECT_EQ(Lines("hxpr type 0x54 sub 2: status 0x1 (EC 0x1, write "), 17u);
  EXPECT_EQ(Lines("hxpr type 0x54 sub 32: status 0x1 (EC 0x1, verify "), 17u);
  const auto trace = EcTrace();
  ASSERT_GE(trace.size(), 4u);
  EXPECT_EQ(trace[0], "hxpr type 0x54 sub 1: status 0x1 (EC 0x1, flash mode)");
  EXPECT_EQ(trace[1], "hxpr type 0x54 sub 8: status 0x1 (EC 0x1, 64 KB, erase unit 0x10000)");
  EXPECT_EQ(trace[2], "hxpr type 0x54 sub 16: status 0x1 (EC 0x1, erase 0x0+0x10000)");
  EXPECT_EQ(trace[3], "hxpr type 0x54 sub 16: status 0x1 (EC 0x1, erase 0x10000+0x1)");
  EXPECT_EQ(trace[4 + 16], "hxpr type 0x54 sub 2: status 0x1 (EC 0x1, write 0x10000+0x1)");
  EXPECT_EQ(trace.back(), "hxpr type 0x54 sub 4: status 0x1 (EC 0x1, left flash mode)");
}

// A missing ec-flash.bin is created erased, so a first write without an erase lands exactly. A
// second write without an erase makes verify fail with KIV_ERR_EC_WRITE at the first 0x1000 chunk.
TEST_F(SimHxprEcTest, NewFlashIsErasedAndAMissingEraseShowsAtTheVerify) {
  StartWith({{"ec-flash-size", "0x2000"}});
  ASSERT_TRUE(RemoveMachineFile("/ec-flash.bin"));
  const Bytes image = PatternBytes(0x2000, 3);
  ASSERT_EQ(BeginEcFlash(), KIV_SUCCESS);
  ASSERT_EQ(WriteEcFlash(0x2000, image.data(), nullptr), KIV_SUCCESS);
  EXPECT_EQ(ReadBytes("/ec-flash.bin"), image);
  ASSERT_EQ(VerifyEcFlash(0x2000, image.data(), nullptr), KIV_SUCCESS);
  ASSERT_EQ(EndEcFlash(), KIV_SUCCESS);

  // Written again without an erase, the bits only clear.
  const Bytes other = PatternBytes(0x2000, 4);
  ASSERT_EQ(BeginEcFlash(), KIV_SUCCESS);
  ASSERT_EQ(WriteEcFlash(0x2000, other.data(), nullptr), KIV_SUCCESS);
  EXPECT_EQ(VerifyEcFlash(0x2000, other.data(), nullptr), KIV_ERR_EC_WRITE);
  EXPECT_EQ(EcTrace().back(), "hxpr type 0x54 sub 32: status 0x1 (EC 0x40, verify 0x0+0x1000, differs)");
  // The expected flash is the bitwise AND of both patterns, because a write can only clear bits
  // that are set.
  Bytes both(0x2000);
  for (size_t i = 0; i < both.size(); i++) {
    both[i] = static_cast<u8>(image[i] & other[i]);
  }
  EXPECT_EQ(ReadBytes("/ec-flash.bin"), both);
}

// The size query answers the file's own size; the erase stays inside it.
TEST_F(SimHxprEcTest, SizeAndEraseUnit) {
  StartWith({{"ec-erase-unit", "0x1000"}});
  ASSERT_TRUE(WriteMachineFile(Machine, "/ec-flash.bin", Bytes(0x3000, 0)));
  // The caller's 0x20000 is larger than the 0x3000-byte file. The query fails with
  // KIV_ERR_EC_ROM_INVALID but still writes back the file's size; the trace shows it as 12 KB.
  // Called again with 0x3000, it succeeds.
  u32 size = 0x20000;
  EXPECT_EQ(GetEcFlashSize(&size, nullptr), KIV_ERR_EC_ROM_INVALID);
  EXPECT_EQ(size, 0x3000u);
  EXPECT_EQ(EcTrace().back(), "hxpr type 0x54 sub 8: status 0x1 (EC 0x1, 12 KB, erase unit 0x1000)");
  ASSERT_EQ(GetEcFlashSize(&size, nullptr), KIV_SUCCESS);
  ASSERT_EQ(BeginEcFlash(), KIV_SUCCESS);
  // With a 0x1000 unit, the erase of 0x2000 sets the first two units to 0xFF and leaves the third
  // unit's zeros. The second erase's last request asks for 0x3000+0x1000, beyond the file, and the
  // EC answers 0x8.
  EXPECT_EQ(EraseEcFlash(0x2000, nullptr), KIV_SUCCESS);
  EXPECT_EQ(ReadBytes("/ec-flash.bin"), Cat({Bytes(0x2000, 0xFF), Bytes(0x1000, 0)}));
  EXPECT_EQ(EraseEcFlash(0x2000, nullptr), KIV_ERR_EC_ERASE);
  EXPECT_EQ(EcTrace().back(), "hxpr type 0x54 sub 16: status 0x1 (EC 0x8, erase 0x3000+0x1000)");
}

// A request whose checksum is not that of its data is not taken.
TEST_F(SimHxprEcTest, ChecksumChecked) {
  // The request is put together by hand so that its checksum can disagree with its data, which a
  // normal send cannot produce.
  StartWith();
  ASSERT_EQ(GetHxprVersion(), 0x210);
  ASSERT_EQ(BeginEcFlash(), KIV_SUCCESS);
  const u8 data[8] = {1, 0, 0, 0, 2, 0, 0, 0};
  Bytes request(1024, 0);
  const HxprEcRecord record = {EC_SUB_WRITE, 0, ~4u, sizeof data};
  ASSERT_EQ(BuildHxprRequest(request, HXPR_TYPE_EC_UPDATE, record), KIV_SUCCESS);
  // The data address is pointed at the bulk area of the SMI buffer, and the 8 data bytes are
  // placed there. With that, only the checksum is wrong.
  ASSERT_TRUE(PutHxprU64(request, kEcDataAddressOffset, SmiBufferPhysical + kHxprBulkDataOffset));
  ASSERT_TRUE(PlaceHxprRequest(request));
  ASSERT_TRUE(PlaceHxprRequest({data, sizeof data}, kHxprBulkDataOffset));
  SendHxprRequest();
  EXPECT_EQ(EcTrace().back(), "hxpr type 0x54 sub 2: status 0x1 (EC 0x2, write 0x0+0x8, checksum mismatch)");
  // The same data sent through SendEcRequest succeeds. This shows that the rejected request did
  // not end flash mode.
  EXPECT_EQ(SendEcRequest(EC_SUB_WRITE, sizeof data, 0, data), KIV_SUCCESS);
}

// One failure case: the settings, the status Program returns, the last EC trace line, the total
// number of EC requests, and the console text.
struct StepCase {
  const char* Name;
  FirmwareSettings Settings;
  KivStatus Result;
  const char* Last;  // the last EC trace line
  size_t Requests;   // EC requests in all
  const char* Printed;
};

// The counts show how failures are handled. "erase" and "verify 21" each spend 21 requests on the
// failing step before Program fails. "write 2" adds only two extra write requests to the three
// chunks, and Program still succeeds. A failed begin, whatever the cause, leaves a single request,
// so no end request follows it.
TEST_F(SimHxprEcTest, StepsThatFail) {
  const Bytes image = PatternBytes(0x3000, 5);
  const StepCase cases[] = {
      {"begin",
       {{"ec-fail", "begin"}},
       KIV_ERR_EC_FLASH_MODE,
       "hxpr type 0x54 sub 1: status 0x1 (EC 0x4, failed as set)",
       1,
       ""},
      {"size, no Length answered",
       {{"ec-fail", "size"}},
       KIV_ERR_EC_ROM_INVALID,
       "hxpr type 0x54 sub 4: status 0x1 (EC 0x1, left flash mode)",
       3,
       ""},
      {"erase",
       {{"ec-fail", "erase"}},
       KIV_ERR_EC_ERASE,
       "hxpr type 0x54 sub 4: status 0x1 (EC 0x1, left flash mode)",
       1 + 1 + 21 + 1,
       ""},
      {"write twice",
       {{"ec-fail", "write 2"}},
       KIV_SUCCESS,
       "hxpr type 0x54 sub 4: status 0x1 (EC 0x1, left flash mode)",
       1 + 1 + 1 + (3 + 2) + 3 + 1,
       ""},
      {"verify",
       {{"ec-fail", "verify 21"}},
       KIV_ERR_EC_WRITE,
       "hxpr type 0x54 sub 4: status 0x1 (EC 0x1, left flash mode)",
       1 + 1 + 1 + 3 + 21 + 1,
       ""},
      {"end",
       {{"ec-fail", "end"}},
       KIV_ERR_EC_EXIT_PROGRAM,
       "hxpr type 0x54 sub 4: status 0x1 (EC 0x80, failed as set)",
       1 + 1 + 1 + 3 + 3 + 1,
       ""},
      {"refused",
       {{"hxpr-refuse", "0x54"}},
       KIV_ERR_EC_FLASH_MODE,
       "hxpr type 0x54 sub 1: status 0x1 (EC 0x4, refused)",
       1,
       ""},
      {"error",
       {{"hxpr-error", "0x54 EC busy"}},
       KIV_ERR_EC_DENIES_UPDATE,
       "hxpr type 0x54 sub 1: status 0x19 (error)",
       1,
       " - EC busy \n"},
      {"not served",
       {{"hxpr-unsupported", "0x54"}},
       KIV_ERR_EC_DENIES_UPDATE,
       "hxpr type 0x54 sub 1: status 0x0 (not served)",
       1,
       ""},
      {"no HXPR", {{"hxpr", "off"}}, KIV_ERR_EC_DENIES_UPDATE, "hxpr type 0x54 sub 1: status 0x0 (no HXPR)", 1, ""},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Every case gets a 0x3000-byte flash that matches the image, and the file is removed so each
    // case starts from a newly erased flash.
    FirmwareSettings settings = c.Settings;
    settings.push_back({"ec-flash-size", "0x3000"});
    StartWith(settings);
    ASSERT_TRUE(RemoveMachineFile("/ec-flash.bin"));
    EXPECT_EQ(Program(image), c.Result);
    const auto trace = EcTrace();
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back(), c.Last);
    EXPECT_EQ(trace.size(), c.Requests);
    EXPECT_EQ(mConsole.Output, c.Printed);
  }
}

// Outside a begin and its end the EC takes no programming step.
TEST_F(SimHxprEcTest, StepsNeedFlashMode) {
  // An erase outside flash mode is refused with EC 0x4, and an end without a begin is refused too.
  StartWith();
  const Bytes image = PatternBytes(0x1000, 9);
  EXPECT_EQ(EraseEcFlash(0x1000, nullptr), KIV_ERR_EC_FLASH_MODE);
  EXPECT_EQ(EcTrace().back(), "hxpr type 0x54 sub 16: status 0x1 (EC 0x4, not in flash mode)");
  EXPECT_EQ(SendEcRequest(EC_SUB_END, 0, 0, nullptr), KIV_ERR_EC_FLASH_MODE);
  // The file is made at the first request, erased.
  EXPECT_EQ(ReadBytes("/ec-flash.bin"), Bytes(0x20000, 0xFF));
}

// The "not served" case passes the check, and so does "no HXPR". Without HXPR no battery request
// is traced, yet the error reads KIV_ERR_EC_BATTERY_UNSUPPORTED. A refusal fails the check
// silently, and only a low battery prints a message.
TEST_F(SimHxprEcTest, BatteryAnswers) {
  const struct {
    const char* Name;
    FirmwareSettings Settings;
    bool Result;
    KivStatus Error;
    const char* Trace;
    const char* Printed;
  } cases[] = {
      {"good", {}, true, KIV_SUCCESS, "hxpr type 0x5b sub 1: status 0x1 (battery good)", ""},
      {"low",
       {{"ec-battery", "low"}},
       false,
       KIV_ERR_BIOS_REPORT,
       "hxpr type 0x5b sub 1: status 0x11 (battery low)",
       " - Battery too low for an EC update \n"},
      {"refused",
       {{"hxpr-refuse", "0x5b"}},
       false,
       KIV_ERR_BIOS_REPORT,
       "hxpr type 0x5b sub 1: status 0x1 (battery low)",
       ""},
      {"not served",
       {{"hxpr-unsupported", "0x5b"}},
       true,
       KIV_SUCCESS,
       "hxpr type 0x5b sub 1: status 0x0 (not served)",
       ""},
      {"no HXPR", {{"hxpr", "off"}}, true, KIV_ERR_EC_BATTERY_UNSUPPORTED, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    StartWith(c.Settings);
    EXPECT_EQ(CheckEcBattery(), c.Result);
    EXPECT_EQ(GetEcBatteryError(), c.Error);
    const auto trace = EcTrace("hxpr type 0x5b");
    if (c.Trace == nullptr) {
      EXPECT_TRUE(trace.empty());
    } else {
      EXPECT_EQ(trace, std::vector<std::string>{c.Trace});
    }
    EXPECT_EQ(mConsole.Output, c.Printed);
  }
}

// SimReadHxprSetting returns whether a value was taken. A zero flash size is rejected, and the
// battery accepts only "low" or "good". ec-fail needs a known step name, optionally followed by a
// number.
TEST_F(SimHxprEcTest, SettingsRead) {
  const struct {
    const char* Key;
    const char* Value;
    bool Taken;
  } cases[] = {
      {"ec-flash-size", "0x10000", true}, {"ec-flash-size", "0", false}, {"ec-erase-unit", "0x1800", true},
      {"ec-battery", "low", true},        {"ec-battery", "good", true},  {"ec-battery", "empty", false},
      {"ec-fail", "write", true},         {"ec-fail", "verify 3", true}, {"ec-fail", "write x", false},
      {"ec-fail", "flash", false},        {"ec-fail", "", false},
  };
  for (const auto& c : cases) {
    SimHxprSettings settings;
    EXPECT_EQ(SimReadHxprSetting(c.Key, c.Value, &settings), c.Taken) << c.Key << " " << c.Value;
  }
}

}  // namespace
