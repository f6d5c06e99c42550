// The usage screen's pager: a pause waits for a key typed after the prompt,
// with the keyboard interface on only while it waits, and starts a new page;
// flash access the run did not hold is not taken after it.
#include "FakeUefiFirmware.h"
#include "KivCore.h"
#include "UpdateFlow.h"

namespace KIV_TEST_FILE {

using FakeUefi::Firmware;

// What was printed, with the keyboard writes seen by then.
std::vector<std::string> gEvents;

int RecordPrint(const char* format, ...) {
  std::string mark = format;
  for (const auto& write : FakeUefi::gFirmware->PortWrites) {
    mark += write.Port == 0x64 && write.Value == 0xAE   ? " on"
            : write.Port == 0x64 && write.Value == 0xAD ? " off"
                                                        : " ?";
  }
  gEvents.push_back(mark);
  return 0;
}

TEST(UefiUsagePager, APauseWaitsForAKeyTypedAfterThePromptWithTheKeyboardOn) {
  Firmware firmware;
  ResetCoreState();
  const PrintFunction saved = gPrint;
  gPrint = RecordPrint;
  gEvents.clear();
  ResetUsageLineCount();
  (void)CountUsageLines(20);
  firmware.WaitingKeys = {{0, u'q'}};  // typed before the prompt: does not end it
  firmware.TypedKeys = {{0, u' '}};
  // No flash access was held, so none is handed back or taken.
  EXPECT_EQ(Uefi::PauseUsagePage(), KIV_SUCCESS);
  gPrint = saved;
  EXPECT_EQ(gEvents, (std::vector<std::string>{"<Press any key to continue>\r on"}));
  EXPECT_EQ(firmware.Waits, 1);
  EXPECT_TRUE(firmware.TypedKeys.empty() && firmware.WaitingKeys.empty());
  ASSERT_EQ(firmware.PortWrites.size(), 2u);
  EXPECT_EQ(firmware.PortWrites[1].Value, 0xADu);  // off again after the key
  EXPECT_EQ(CountUsageLines(0), 0);
  // Nothing of the flash interface was asked for: a usage screen comes before
  // the words are checked. (An enable, granted or not, leaves the hook that
  // hands access back at the end.)
  EXPECT_EQ(GetExitHook(EXIT_SLOT_DISABLE_FLASH), nullptr);
}

}  // namespace
