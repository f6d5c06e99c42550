// The shared update-flow helpers: the region table, sums, GUID text, the
// usage line counter and the yes/no prompt.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakePlatform.h"
#include "FlashIfc.h"
#include "OptionState.h"
#include "RegionDescriptors.h"
#include "SmiBuffer.h"
#include "UpdateFlow.h"
#include "UsageScreens.h"

namespace KIV_TEST_FILE {

// Each test gets a fresh FakePlatform. The platform is declared before the scope, so it is built
// before the scope that is handed its address and is destroyed after it.
class UpdateFlowTest : public ::testing::Test {
 protected:
  FakePlatform platform;
  FakePlatformScope scope{&platform};
};

// ---------------------------------------------------------------------------
// AskYesNo

struct PromptCase {
  // One prompt run: the keys queued for it, the quiet and default-answer switches, and what must
  // come out.
  const char* Name;
  std::vector<int> Keys;
  bool Quiet;
  bool DefaultAnswers;
  // The answer AskYesNo stores: 0 for yes and 1 for no in every case below.
  u8 Answer;
  std::string Output;
  // How many "key" events must fall between opening and closing the keyboard. A read that finds no
  // key still counts, as in "end of input answers no", which reads once with no keys queued.
  int KeysRead;
};

TEST_F(UpdateFlowTest, AskYesNoAnswers) {
  const std::vector<PromptCase> cases = {
      {"yes", {'y'}, false, false, 0, "Go? y\n", 1},
      {"upper-case no", {'N'}, false, false, 1, "Go? N\n", 1},
      {"other key asks again", {'x', 'Y'}, false, false, 0, "Go? x\nGo? Y\n", 2},
      {"end of input answers no", {}, false, false, 1, "Go? \n", 1},
      {"end of input after a wrong key", {'q'}, false, false, 1, "Go? q\nGo? \n", 2},
      {"quiet", {'n'}, true, false, 0, "", 0},
      {"default answers", {'n'}, false, true, 0, "Go?  Yes\n", 0},
      {"quiet comes first", {'n'}, true, true, 0, "", 0},
  };
  for (const PromptCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ResetOptionState();
    // The switches are bound by address, so the prompt reads these locals; the option state is
    // reset before each binding.
    const u8 quiet = c.Quiet ? 1 : 0;
    const u8 defans = c.DefaultAnswers ? 1 : 0;
    BindQuietSelected(&quiet);
    BindDefAnsSelected(&defans);
    platform.Keys.assign(c.Keys.begin(), c.Keys.end());
    platform.Events.clear();
    platform.Output.clear();
    // 0xFF matches neither 0 nor 1, so a prompt that never stores an answer fails the check.
    u8 answer = 0xFF;
    EXPECT_EQ(AskYesNo("Go? ", &answer), KIV_SUCCESS);
    EXPECT_EQ(answer, c.Answer);
    EXPECT_EQ(platform.Output, c.Output);
    // For example, "other key asks again" expects keyboard 1, key, key, keyboard 0. Quiet and
    // default-answer runs still open and close the keyboard but read no key.
    std::vector<std::string> expected = {"keyboard 1"};
    expected.insert(expected.end(), static_cast<size_t>(c.KeysRead), "key");
    expected.push_back("keyboard 0");
    EXPECT_EQ(platform.Events, expected);
  }
}

// The prompt text is printed literally: "%s%n" must come out unchanged rather than be treated as
// format directives.
TEST_F(UpdateFlowTest, PromptTextIsPrintedAsText) {
  platform.Keys = {'y'};
  u8 answer = 0xFF;
  EXPECT_EQ(AskYesNo("%s%n ", &answer), KIV_SUCCESS);
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(platform.Output, "%s%n y\n");
}

// ---------------------------------------------------------------------------
// The flash bracket around a wait for the user

// The refusal the firmware gives to the next enable request; 0 grants it.
u8 mEnableRefusal = 0;

// Fake SMI handler. It writes only the Status byte of an enable request, setting it to
// mEnableRefusal, and leaves every other SMI and a null buffer alone.
void RefusingFirmware(u8 value, u8* buffer) {
  if (value == SMI_FLASH_ENABLE && buffer != nullptr) {
    buffer[offsetof(FlashBlockRequest, Status)] = mEnableRefusal;
  }
}

// Every wait hands flash access back and takes it again afterwards. When
// the firmware then refuses, a run that held the access no longer does and
// must stop flashing: the wait answers with the refusal. Access a run did
// not hold is not taken: the firmware is not asked at all.
TEST_F(UpdateFlowTest, RefusedFlashReenableAfterAWaitSurfaces) {
  const struct {
    const char* Name;
    KivStatus (*Wait)();
  } waits[] = {
      {"yes/no prompt",
       [] {
         u8 answer = 0;
         return AskYesNo("Go? ", &answer);
       }},
      {"Tallow keyboard bracket", RunTallowKeyboardBracket},
      {"Norda banner in Tallow mode",
       [] {
         SetTallowMode(1);
         return PrintNordaBanner();
       }},
  };
  // Each case sets the refusal the re-enable meets and whether flash was held when the wait began.
  const struct {
    const char* Name;
    u8 Refusal;
    bool HeldBefore;
    KivStatus Status;
  } cases[] = {
      {"granted again", 0, true, KIV_SUCCESS},
      {"write protected", kFlashEnableWriteProtected, true, KIV_ERR_WRITE_PROTECTED},
      {"no power", kFlashEnableNoPower, true, KIV_ERR_POWER_CORD},
      {"platform condition", kFlashEnablePlatformRefused, true, KIV_ERR_PLATFORM_CONDITION},
      {"not held", 0, false, KIV_SUCCESS},
      {"refusing while not held", kFlashEnableWriteProtected, false, KIV_SUCCESS},
  };
  platform.Firmware = RefusingFirmware;
  for (const auto& wait : waits) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(wait.Name) + ": " + c.Name);
      ResetCoreState();
      gPrint = CapturePrint;
      ASSERT_EQ(AllocSmiBuffer(), KIV_SUCCESS);
      mEnableRefusal = 0;
      if (c.HeldBefore) {
        // The refusal is still 0 here, so taking access before the wait is always granted.
        ASSERT_EQ(EnableFlash(), KIV_SUCCESS);
      }
      // Cleared after the enable, so only the wait's own SMIs are compared.
      platform.SmiValues.clear();
      mEnableRefusal = c.Refusal;
      EXPECT_EQ(wait.Wait(), c.Status);
      // Access is held afterwards only when it was held before and the re-enable was granted;
      // "refusing while not held" stays not held because nothing asks.
      EXPECT_EQ(IsFlashEnabled(), c.HeldBefore && c.Refusal == 0);
      const std::vector<u8> smis =
          c.HeldBefore ? std::vector<u8>{SMI_FLASH_DISABLE, SMI_FLASH_ENABLE} : std::vector<u8>{};
      EXPECT_EQ(platform.SmiValues, smis);
      // gStatus stays at success even when the wait returns a refusal.
      EXPECT_EQ(gStatus, KIV_SUCCESS);  // the caller decides what the run makes of it
    }
  }
}

// ---------------------------------------------------------------------------
// GUID text

TEST_F(UpdateFlowTest, GuidTextRoundTrip) {
  EFI_GUID guid = {};
  // Mixed-case digits are accepted. The first 8 fill Data1, the next 4 fill Data2, the next 4 fill
  // Data3, and the last 16 fill the Data4 bytes in order.
  ASSERT_EQ(ParseGuidText("0123456789ABCDEFfedcba9876543210", &guid), KIV_SUCCESS);
  EXPECT_EQ(guid.Data1, 0x01234567u);
  EXPECT_EQ(guid.Data2, 0x89AB);
  EXPECT_EQ(guid.Data3, 0xCDEF);
  const u8 data4[8] = {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
  EXPECT_EQ(memcmp(guid.Data4, data4, 8), 0);
  PrintGuid(&guid);
  PrintGuid(nullptr);
  // Printed in lower case with Data4 unbroken. Only one line appears, so the null GUID prints
  // nothing.
  EXPECT_EQ(platform.Output, "01234567-89ab-cdef-fedcba9876543210\n");
}

TEST_F(UpdateFlowTest, GuidTextMustBeExactly32HexDigits) {
  const std::string good = "0123456789abcdef0123456789abcdef";
  // Rejected texts: empty, 31 digits, 33 digits, a dash in place of a digit, a non-hex last
  // character, and the dashed GUID form.
  const std::vector<std::string> bad = {
      "",
      good.substr(0, 31),
      good + "0",
      good.substr(0, 8) + "-" + good.substr(9),
      good.substr(0, 31) + "g",
      "01234567-89ab-cdef-0123-456789abcdef",
  };
  for (const std::string& text : bad) {
    // The prefilled values show that a rejected text leaves the GUID untouched.
    EFI_GUID guid = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {1, 2, 3, 4, 5, 6, 7, 8}};
    // A heap copy of exactly the text, so a read past it is caught.
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back('\0');
    EXPECT_EQ(ParseGuidText(copy.data(), &guid), KIV_ERR_UNKNOWN_COMMAND) << text;
    EXPECT_EQ(guid.Data1, 0xAAAAAAAAu) << text;
  }
  EFI_GUID guid;
  EXPECT_EQ(ParseGuidText(nullptr, &guid), KIV_ERR_UNKNOWN_COMMAND);
}

TEST_F(UpdateFlowTest, HexTextValueReadsFromTheEnd) {
  struct Row {
    const char* Text;
    u32 Value;
  } rows[] = {{"1a", 0x1A}, {"FF", 0xFF}, {"1G2", 0x102}, {"", 0}, {"123456789", 0x23456789}};
  for (const Row& row : rows) {
    // A writable copy is needed because the call upper-cases the text in place.
    std::string text = row.Text;
    EXPECT_EQ(HexTextValue(text.data()), row.Value) << row.Text;
    for (char c : text) EXPECT_FALSE(c >= 'a' && c <= 'z') << row.Text;  // upper-cased in place
  }
  EXPECT_EQ(HexCharValue('7'), 7);
  EXPECT_EQ(HexCharValue('c'), 12);
  EXPECT_EQ(HexCharValue('C'), 12);
}

// ---------------------------------------------------------------------------
// Sums and the counter

TEST_F(UpdateFlowTest, SumsWrap) {
  const u8 bytes[] = {0xFF, 0x02, 0x10, 0x00};
  // The sum wraps at 8 bits: 0xFF + 0x02 + 0x10 = 0x111, which leaves 0x11. A zero length gives 0.
  EXPECT_EQ(Checksum8(bytes, 4), 0x11);
  EXPECT_EQ(Checksum8(bytes, 0), 0);
  const u8 words[] = {0xFF, 0xFF, 0x02, 0x00, 0x34, 0x12};  // 0xFFFF, 0x0002, 0x1234
  // The length counts little-endian 16-bit words: 0xFFFF + 0x0002 + 0x1234 = 0x11235, which wraps
  // to 0x1235.
  EXPECT_EQ(Checksum16(words, 3), 0x1235);
  EXPECT_EQ(Checksum16(words + 1, 1), 0x02FF);  // unaligned start
}

TEST_F(UpdateFlowTest, UsageLineCounterWraps) {
  ResetUsageLineCount();
  // Each call adds to an 8-bit total and returns it: 250, then 255, then 256 wraps to 0, then 19.
  // Adding 0 only reads the total.
  EXPECT_EQ(CountUsageLines(250), 250);
  EXPECT_EQ(CountUsageLines(5), 255);
  EXPECT_EQ(CountUsageLines(1), 0);
  EXPECT_EQ(CountUsageLines(19), 19);
  ResetUsageLineCount();
  EXPECT_EQ(CountUsageLines(0), 0);
}

// ---------------------------------------------------------------------------
// Region descriptors

TEST_F(UpdateFlowTest, CollectRegionNeedsTakesSelectedRegionsOnly) {
  u8 bootSelected = 0;
  u8 ecSelected = 1;
  // The boot block is listed but unselected, so its system ROM, ROM file and password needs must
  // not be collected.
  RegionDescriptorTable[REGION_BOOT_BLOCK_OPEN] = {
      .Selected = &bootSelected, .NeedSystemRom = 1, .NeedRomFile = 1, .NeedPassword = 1};
  RegionDescriptorTable[REGION_EC] = {.Selected = &ecSelected,
                                      .NeedImageCheck = 1,
                                      .NeedQzSplit = 1,
                                      .NeedFfsCheck = 1,
                                      .Unused = 1,
                                      .NeedRomIdCheck = 1};
  // Filled but never bound to an item's Selected byte: never counts.
  RegionDescriptorTable[REGION_OEM_SMI] = {.NeedSystemRom = 1};

  // CollectRegionNeeds ORs the selected regions' flags into the result. A flag already set stays
  // set, and no flag is ever cleared.
  RegionNeeds needs = {};
  needs.NeedPassword = 1;  // already set: stays set
  CollectRegionNeeds(&needs);
  EXPECT_EQ(needs.NeedSystemRom, 0);
  EXPECT_EQ(needs.NeedRomFile, 0);
  EXPECT_EQ(needs.NeedImageCheck, 1);
  EXPECT_EQ(needs.NeedQzSplit, 1);
  EXPECT_EQ(needs.NeedFfsCheck, 1);
  EXPECT_EQ(needs.Unused, 0);  // never collected
  EXPECT_EQ(needs.NeedRomIdCheck, 1);
  EXPECT_EQ(needs.NeedPassword, 1);

  // Selected is read through its pointer at each call, so changing the byte changes the next
  // collection without touching the table.
  bootSelected = 1;  // read live
  RegionNeeds more = {};
  CollectRegionNeeds(&more);
  EXPECT_EQ(more.NeedSystemRom, 1);
  EXPECT_EQ(more.NeedRomFile, 1);
  EXPECT_EQ(more.NeedPassword, 1);
  EXPECT_TRUE(AnyRegionNeedsFfsCheck());
  EXPECT_TRUE(AnyRegionNeedsRomIdCheck());

  ecSelected = 0;
  EXPECT_FALSE(AnyRegionNeedsFfsCheck());
  bootSelected = 0;
  RegionNeeds none = {};
  CollectRegionNeeds(&none);
  const RegionNeeds clear = {};
  EXPECT_EQ(memcmp(&none, &clear, sizeof none), 0);
}

// The log the callbacks below append to, so their order can be checked.
std::vector<std::string> mCalls;

TEST_F(UpdateFlowTest, RegionCallbacksRunInSlotOrderUntilOneFails) {
  mCalls.clear();
  u8 on = 1;
  u8 off = 0;
  struct Callbacks {
    static KivStatus MainCheck(i16 comparison) {
      mCalls.push_back("main " + std::to_string(comparison));
      return KIV_SUCCESS;
    }
    static KivStatus NvramCheck(i16) {
      mCalls.push_back("nvram");
      return KIV_ERR_ROM_SIZE_MISMATCH;
    }
    static KivStatus EcCheck(i16) {
      mCalls.push_back("ec");
      return KIV_SUCCESS;
    }
    static KivStatus BootPrepare() {
      mCalls.push_back("boot prepare");
      return KIV_SUCCESS;
    }
    static KivStatus QzPrepare() {
      mCalls.push_back("qz prepare");
      return KIV_ERR_QZ_DATA_ANALYSIS;
    }
  };
  RegionDescriptorTable[REGION_EC] = {.RomIdCheck = Callbacks::EcCheck, .Selected = &on};
  RegionDescriptorTable[REGION_NVRAM_OPEN] = {.RomIdCheck = Callbacks::NvramCheck, .Selected = &on};
  RegionDescriptorTable[REGION_MAIN_BIOS_OPEN] = {.RomIdCheck = Callbacks::MainCheck, .Selected = &on};
  RegionDescriptorTable[REGION_BOOT_BLOCK_OPEN] = {
      .RomIdCheck = Callbacks::EcCheck, .Prepare = Callbacks::BootPrepare, .Selected = &off};
  RegionDescriptorTable[REGION_QZ] = {.Prepare = Callbacks::QzPrepare, .Selected = &on};

  // Selected slots run in slot order: main runs before nvram, and nvram's failure stops the walk,
  // so EC is never called. The comparison argument reaches the callback unchanged ("main -1").
  EXPECT_EQ(RunRegionRomIdCallbacks(-1), KIV_ERR_ROM_SIZE_MISMATCH);
  EXPECT_EQ(mCalls, (std::vector<std::string>{"main -1", "nvram"}));
  mCalls.clear();
  // The boot block is unselected, so its prepare callback is skipped and only QZ's failing one
  // runs.
  EXPECT_EQ(RunRegionPrepareCallbacks(), KIV_ERR_QZ_DATA_ANALYSIS);
  EXPECT_EQ(mCalls, (std::vector<std::string>{"qz prepare"}));

  // After a reset no slot has a callback, so both walks return success.
  ResetRegionDescriptors();
  EXPECT_EQ(RunRegionRomIdCallbacks(0), KIV_SUCCESS);
  EXPECT_EQ(RunRegionPrepareCallbacks(), KIV_SUCCESS);
}

}  // namespace
