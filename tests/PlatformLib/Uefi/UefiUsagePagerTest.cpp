// The usage screen's pager: a full page of 18 lines pauses for a key typed
// after the prompt, with flash access given back and the keyboard interface
// on only while it waits.
#include "FakeUefiFirmware.h"
#include "KivCore.h"
#include "UpdateFlow.h"

namespace {

using FakeUefi::Firmware;

// What happened, in order, with the keyboard writes seen by then.
std::vector<std::string> gEvents;

std::string Mark(const char* what) {
  const auto& writes = FakeUefi::gFirmware->PortWrites;
  std::string mark = what;
  for (const auto& write : writes) {
    mark += write.Value == 0xAE ? " on" : " off";
  }
  return mark;
}

KivStatus RecordDisable() {
  gEvents.push_back(Mark("disable"));
  return KIV_SUCCESS;
}

KivStatus RecordEnable() {
  gEvents.push_back(Mark("enable"));
  return KIV_ERR_UNDEFINED;  // handed back by the pager
}

int RecordPrint(const char* format, ...) {
  gEvents.push_back(Mark(format));
  return 0;
}

constexpr Uefi::UsagePagerFlash kFlash = {RecordDisable, RecordEnable};

class UefiUsagePager : public ::testing::Test {
 protected:
  void SetUp() override {
    gEvents.clear();
    mSavedPrint = gPrint;
    gPrint = RecordPrint;
    ResetUsageLineCount();
  }
  void TearDown() override {
    gPrint = mSavedPrint;
    ResetUsageLineCount();
  }
  Firmware firmware;

 private:
  PrintFunction mSavedPrint = nullptr;
};

TEST_F(UefiUsagePager, APausePromptsWithFlashGivenBackAndTheKeyboardOn) {
  firmware.WaitingKeys = {{0, u'q'}};  // typed before the prompt: does not end it
  firmware.TypedKeys = {{0, u' '}};
  EXPECT_EQ(Uefi::PauseUsagePage(&kFlash), KIV_ERR_UNDEFINED);
  EXPECT_EQ(gEvents, (std::vector<std::string>{"disable", "<Press any key to continue>\r on", "enable on off"}));
  EXPECT_EQ(firmware.Waits, 1);
  EXPECT_EQ(CountUsageLines(0), 0);
}

TEST_F(UefiUsagePager, PagesFillAtEighteenLines) {
  const struct {
    const char* Name;
    std::vector<u8> Counts;  // lines counted, one call each
    int Pauses;
    u8 Left;                 // lines on the page afterwards
  } cases[] = {
      {"17 lines", std::vector<u8>(17, 1), 0, 17},
      {"18 lines", std::vector<u8>(18, 1), 1, 0},
      {"40 lines one at a time", std::vector<u8>(40, 1), 2, 4},
      {"a block that overfills the page", {10, 12, 3}, 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ResetUsageLineCount();
    firmware.Waits = 0;
    for (u8 lines : c.Counts) {
      firmware.TypedKeys = {{0, u' '}};
      const KivStatus status = Uefi::CountUsagePage(lines, &kFlash);
      EXPECT_TRUE(status == KIV_SUCCESS || status == KIV_ERR_UNDEFINED);
    }
    EXPECT_EQ(firmware.Waits, c.Pauses);
    EXPECT_EQ(CountUsageLines(0), c.Left);
  }
}

}  // namespace
