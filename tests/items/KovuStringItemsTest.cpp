// The KOVU items against the simulated firmware: the check item's decisions
// and version line, and the strings of both channels in their four phases as
// the firmware receives them (its trace), the text taken from one word or
// joined from split words, the exit hooks that still run after a failure,
// and the words the items leave alone.

#include <string>
#include <vector>

#include "../FlashLibPkg/SmiFlash/FlashMachine.h"
#include "ArgList.h"
#include "ArgWords.h"
#include "KovuChannel.h"
#include "ModuleIds.h"
#include "OptionState.h"

namespace KIV_TEST_FILE {

using RegisterFunction = KivStatus (*)(QueueItemList*);

// The KOVU items in the order the registration table has them.
constexpr RegisterFunction kKovuItems[] = {
    Register_CHECK_KOVU_QueueItem, Register_SSBCmd_BFQueueItem, RegistercmdBFQueueItem,
    Register_SSBCmd_SFQueueItem,   RegistercmdSFQueueItem,      Register_SSBCmd_AFQueueItem,
    RegistercmdAFQueueItem,        Register_SSBCmd_BEQueueItem, RegistercmdBEQueueItem,
};

class KovuStringItemsTest : public FlashMachineTest {
 protected:
  // Starts the machine with the settings and registers the items.
  void StartWith(const FirmwareSettings& settings) {
    Start(Version12Profile(), settings);
    gPrint = CaptureMachineOutput;
    gMachineOutput.clear();
    mFirst = ListCount(&gQueueItemList);
    for (RegisterFunction registerItem : kKovuItems) {
      ASSERT_EQ(registerItem(&gQueueItemList), KIV_SUCCESS);
    }
  }

  // Forgets the run, for the next case of a table.
  void Forget() { ResetCoreState(); }

  // The parse pass of the items over the program name and the words; the
  // first nonzero answer ends it, as the run's parse pass does.
  KivStatus Parse(const std::vector<std::string>& words) {
    mWords.Set(words, "MovraneLnx64-sim");
    for (u32 i = mFirst; i < ListCount(&gQueueItemList); i++) {
      QueueItem* item = *ListGetAt(&gQueueItemList, i);
      if (const KivStatus status = item->Parse(&gArgList, item); status != KIV_SUCCESS) {
        return status;
      }
    }
    return KIV_SUCCESS;
  }

  // The execute pass of the selected items, up to the first failure.
  KivStatus Execute() {
    for (u32 i = mFirst; i < ListCount(&gQueueItemList); i++) {
      const QueueItem* item = *ListGetAt(&gQueueItemList, i);
      if (item->Selected == 0 || item->Execute == nullptr) {
        continue;
      }
      if (const KivStatus status = item->Execute(&gQueueItemList, i); status != KIV_SUCCESS) {
        return status;
      }
    }
    return KIV_SUCCESS;
  }

  // The two KOVU exit slots, as the end of the run calls them.
  void Exit() {
    GetExitHook(EXIT_SLOT_KOVU_AFTER_FLASH)();
    GetExitHook(EXIT_SLOT_KOVU_CLOSING)();
  }

  // The words still in the argument list and whether each was taken.
  std::vector<std::string> Words() const {
    std::vector<std::string> words;
    for (u32 i = 1; i < ListCount(&gArgList); i++) {
      const ArgRecord* record = *ListGetAt(&gArgList, i);
      words.push_back(std::string(record->Argv) + (record->Consumed ? " (taken)" : ""));
    }
    return words;
  }

  bool Selected(u32 moduleId) const {
    for (u32 i = mFirst; i < ListCount(&gQueueItemList); i++) {
      const QueueItem* item = *ListGetAt(&gQueueItemList, i);
      if (item->ModuleId == moduleId) {
        return item->Selected != 0;
      }
    }
    return false;
  }

  void Usage() {
    for (u32 i = mFirst; i < ListCount(&gQueueItemList); i++) {
      const QueueItem* item = *ListGetAt(&gQueueItemList, i);
      if (item->Usage != nullptr) {
        item->Usage(0, i);
      }
    }
  }

 private:
  u32 mFirst = 0;
  ArgWords mWords;
};

const std::string kQuery = "kovu version query: status 0x1 (version 0x200)";

// The four phases of each channel, from the words to what the firmware saw.
TEST_F(KovuStringItemsTest, PhasesReachTheFirmwareInOrder) {
  const struct {
    const char* Name;
    FirmwareSettings Settings;
    std::vector<std::string> Words;
    KivStatus Executed;
    std::vector<std::string> Left;  // the words after the parse
    std::vector<std::string> Kovu;  // SMI 0x2A after the registration's query
    std::vector<std::string> Oem;   // HXPR type 0x57
  } cases[] = {
      {"one word",
       {},
       {"bios.bin", "/SSB:{hello}"},
       KIV_SUCCESS,
       {"bios.bin", "/SSB:{hello} (taken)"},
       {"kovu send-string: status 0x1 (reply 1, text \"hello\")", "kovu start-flash: status 0x1 (reply 1)",
        "kovu after-flash: status 0x1 (reply 1)", "kovu close: status 0x1 (reply 1)"},
       {}},
      {"words split by the shell are joined with one blank and leave the list",
       {},
       {"bios.bin", "/ssb:{hello", "big", "world}tail", "/p"},
       KIV_SUCCESS,
       {"bios.bin", "/ssb:{hello (taken)", "/p"},
       {"kovu send-string: status 0x1 (reply 1, text \"hello big world\")", "kovu start-flash: status 0x1 (reply 1)",
        "kovu after-flash: status 0x1 (reply 1)", "kovu close: status 0x1 (reply 1)"},
       {}},
      {"OEM command",
       {},
       {"/A:key.bin", "/cmd:{OAID:ABC   :TBLID   }"},
       KIV_SUCCESS,
       {"/A:key.bin", "/cmd:{OAID:ABC   :TBLID   } (taken)"},
       {},
       {"hxpr type 0x57 sub 5: status 0x1 (answer 1, text \"OAID:ABC   :TBLID   \")",
        "hxpr type 0x57 sub 6: status 0x1 (answer 1, text \"OAID:ABC   :TBLID   \")",
        "hxpr type 0x57 sub 7: status 0x1 (answer 1, text \"OAID:ABC   :TBLID   \")",
        "hxpr type 0x57 sub 8: status 0x1 (answer 1, text \"OAID:ABC   :TBLID   \")"}},
      // A refused phase ends the run: the later phases are not sent.
      {"OEM command left untouched",
       {{"oem-answer", "15"}},
       {"/A:key.bin", "/cmd:{OAID:ABC   :TBLID   }"},
       KIV_ERR_OEMCMD_UNSUPPORTED,
       {"/A:key.bin", "/cmd:{OAID:ABC   :TBLID   } (taken)"},
       {},
       {"hxpr type 0x57 sub 5: status 0x1 (answer 15, text \"OAID:ABC   :TBLID   \")"}},
      {"OEM command refused",
       {{"oem-answer", "2"}},
       {"/A:key.bin", "/cmd:{OAID:ABC   :TBLID   }"},
       KIV_ERR_BIOS_REPORT,
       {"/A:key.bin", "/cmd:{OAID:ABC   :TBLID   } (taken)"},
       {},
       {"hxpr type 0x57 sub 5: status 0x1 (answer 2, text \"OAID:ABC   :TBLID   \")"}},
      {"OEM commands not served",
       {{"hxpr-unsupported", "0x57"}},
       {"/A:key.bin", "/cmd:{OAID:ABC   :TBLID   }"},
       KIV_ERR_OEMCMD_UNSUPPORTED,
       {"/A:key.bin", "/cmd:{OAID:ABC   :TBLID   } (taken)"},
       {},
       {"hxpr type 0x57 sub 5: status 0x0 (not served)"}},
      // The exit hooks close what was opened, after the failure too.
      {"flash start refused",
       {{"kovu-start-flash", "error Battery too low"}},
       {"bios.bin", "/SSB:{x}"},
       KIV_ERR_KOVU_SSB_REPORT,
       {"bios.bin", "/SSB:{x} (taken)"},
       {"kovu send-string: status 0x1 (reply 1, text \"x\")",
        "kovu start-flash: status 0x11 (reply 4, message \"Battery too low\")",
        "kovu after-flash: status 0x1 (reply 1)", "kovu close: status 0x1 (reply 1)"},
       {}},
      {"text refused: the session is closed, no flash start",
       {{"kovu-send-string", "error no"}},
       {"bios.bin", "/SSB:{x}"},
       KIV_ERR_KOVU_SSB_REPORT,
       {"bios.bin", "/SSB:{x} (taken)"},
       {"kovu send-string: status 0x11 (reply 4, message \"no\")", "kovu close: status 0x1 (reply 1)"},
       {}},
      {"no braces: the word stays for the run to report",
       {},
       {"bios.bin", "/SSB:hello"},
       KIV_SUCCESS,
       {"bios.bin", "/SSB:hello"},
       {},
       {}},
      {"no closing brace in any word",
       {},
       {"bios.bin", "/SSB:{hello", "world"},
       KIV_SUCCESS,
       {"bios.bin", "/SSB:{hello"},
       {},
       {}},
      {"a text longer than the channel carries is not taken",
       {},
       {"bios.bin", "/SSB:{" + std::string(256, 'a') + "}"},
       KIV_SUCCESS,
       {"bios.bin", "/SSB:{" + std::string(256, 'a') + "}"},
       {},
       {}},
      {"the longest text the channel carries",
       {},
       {"bios.bin", "/SSB:{" + std::string(255, 'a') + "}"},
       KIV_SUCCESS,
       {"bios.bin", "/SSB:{" + std::string(255, 'a') + "} (taken)"},
       // The firmware's trace names a long text by its length.
       {"kovu send-string: status 0x1 (reply 1, text 255 bytes)", "kovu start-flash: status 0x1 (reply 1)",
        "kovu after-flash: status 0x1 (reply 1)", "kovu close: status 0x1 (reply 1)"},
       {}},
      {"without the module \"/SSB:\" is no option",
       {{"kovu", "off"}},
       {"bios.bin", "/SSB:{hello}"},
       KIV_SUCCESS,
       {"bios.bin", "/SSB:{hello}"},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    StartWith(c.Settings);
    ASSERT_EQ(Parse(c.Words), KIV_SUCCESS);
    EXPECT_EQ(Words(), c.Left);
    EXPECT_EQ(Execute(), c.Executed);
    Exit();
    std::vector<std::string> kovu = TraceSinceOpen("kovu");
    const bool present = kovu.empty() || kovu[0] == kQuery;
    if (present && !kovu.empty()) {
      kovu.erase(kovu.begin());
    }
    if (!present) {
      kovu.clear();  // every call asks an absent module again
    }
    EXPECT_EQ(kovu, c.Kovu);
    EXPECT_EQ(TraceSinceOpen("hxpr type 0x57"), c.Oem);
    Forget();
  }
}

TEST_F(KovuStringItemsTest, SplitOemCommandIsJoinedAndItsPartsRemoved) {
  StartWith({});
  ASSERT_EQ(Parse({"/cmd:{OAID:ABC", ":TBLID", "}", "/q"}), KIV_SUCCESS);
  EXPECT_EQ(Words(), (std::vector<std::string>{"/cmd:{OAID:ABC (taken)", "/q"}));
  EXPECT_TRUE(Selected(Id_cmd_beginflash));
  EXPECT_TRUE(Selected(Id_cmd_beginend));
  EXPECT_EQ(Execute(), KIV_SUCCESS);
  const std::vector<std::string> oem = TraceSinceOpen("hxpr type 0x57 sub 5");
  ASSERT_EQ(oem.size(), 1u);
  EXPECT_NE(oem[0].find("text \"OAID:ABC :TBLID \""), std::string::npos) << oem[0];
}

// Alone with the program name the option asks for the usage screen.
TEST_F(KovuStringItemsTest, OptionAloneAsksForUsage) {
  for (const char* word : {"/SSB:{x}", "/CMD:{x}"}) {
    SCOPED_TRACE(word);
    StartWith({});
    EXPECT_EQ(Parse({word}), KIV_ERR_UNKNOWN_COMMAND);
    Forget();
  }
}

TEST_F(KovuStringItemsTest, CheckItemDecidesPresenceAndTwinRom) {
  const struct {
    const char* Name;
    FirmwareSettings Settings;
    bool Present;
    bool TwinRom;
    KivStatus Executed;
    const char* Printed;  // by the check, the channel and the exit hooks
    bool UsageLine;
  } cases[] = {
      {"module of version 2.0",
       {},
       true,
       false,
       KIV_SUCCESS,
       " - System KOVU Support .............. Enabled\n - KOVU Version = 200.\n - Send String to BIOS : t\n",
       true},
      {"version 0xFF is refused",
       {{"kovu-version", "0xff"}},
       true,
       false,
       KIV_ERR_KOVU_VERSION,
       " - System KOVU Support .............. Enabled\n - KOVU Version = FF.\n",
       true},
      {"version 0x100 warns after the close",
       {{"kovu-version", "0x100"}},
       true,
       false,
       KIV_SUCCESS,
       " - System KOVU Support .............. Enabled\n - KOVU Version = 100.\n - Send String to BIOS : t\n"
       "\n WARNING !!\n  System switch back fail. Please restart your system.",
       true},
      // Without QZ region information the platform carries two ROMs.
      {"no module", {{"kovu", "off"}}, false, true, KIV_SUCCESS, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    StartWith(c.Settings);
    EXPECT_EQ(IsKovuPresent(), c.Present);
    ASSERT_EQ(Parse({"bios.bin", "/SSB:{t}"}), KIV_SUCCESS);
    EXPECT_EQ(IsTwinRomPlatform(), c.TwinRom);
    EXPECT_EQ(Selected(Id_CHECK_KOVU), c.Present);
    EXPECT_EQ(Execute(), c.Executed);
    Exit();
    EXPECT_EQ(gMachineOutput, c.Printed);
    gMachineOutput.clear();
    Usage();
    EXPECT_EQ(gMachineOutput.find("/SSB: - Send String to BIOS. For example, /SSB:{xxx}") != std::string::npos,
              c.UsageLine)
        << gMachineOutput;
    Forget();
  }
}

// Exit hooks of a run that never sent a text send nothing.
TEST_F(KovuStringItemsTest, UnarmedExitHooksSendNothing) {
  StartWith({});
  ASSERT_EQ(Parse({"bios.bin"}), KIV_SUCCESS);
  EXPECT_FALSE(Selected(Id_SSB_SF));
  EXPECT_FALSE(Selected(Id_cmd_startflash));
  EXPECT_EQ(Execute(), KIV_SUCCESS);
  Exit();
  EXPECT_EQ(TraceSinceOpen("kovu"), std::vector<std::string>{kQuery});
  EXPECT_TRUE(TraceSinceOpen("hxpr type 0x57").empty());
}

}  // namespace
