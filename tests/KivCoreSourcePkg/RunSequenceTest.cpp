// The run sequence with a small registration table of test items: what runs,
// in which order, and how each kind of run ends.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "ConsoleOutput.h"
#include "FakePlatform.h"
#include "KivString.h"
#include "ListElement.h"
#include "OptionState.h"
#include "TextPatterns.h"
#include "TestFiles.h"
#include "VerboseLog.h"

namespace KIV_TEST_FILE {

// A test item takes the word equal to its Keyword, selects itself, and
// records its callbacks in the platform's event list. A test can put its
// own Parse or Execute in place of the recording ones.
struct TestItem {
  const char* Keyword;
  int ParseStatus;
  int ExecuteStatus;
  u8 Exclusive;
  QueueItem Record;
  QueueParseFunction Parse = nullptr;
  QueueExecuteFunction Execute = nullptr;
};

TestItem mItems[3];

// Every record the run sequence hands a callback is one of mItems; any other
// is a broken test, stopped here rather than read through.
TestItem& ItemOf(const QueueItem* record) {
  for (TestItem& item : mItems) {
    if (&item.Record == record) {
      return item;
    }
  }
  abort();
}

void Event(const std::string& text) { gFakePlatform->Events.push_back(text); }

// "<what> <number>", appended piece by piece: "text " + std::to_string(n)
// draws a false -Wrestrict from GCC 12 at -O3 in the 32-bit build.
std::string Numbered(const char* what, int number) {
  std::string text = what;
  text += ' ';
  text += std::to_string(number);
  return text;
}

KivStatus TestParse(ArgList* args, QueueItem* record) {
  const TestItem& item = ItemOf(record);
  Event(std::string("parse ") + item.Keyword);
  for (u32 i = 1; i < ListCount(args); i++) {
    ArgRecord* arg = *ListGetAt(args, i);
    if (OptionEquals(arg->Argv, item.Keyword, true)) {
      arg->Consumed = 1;
      record->Selected = 1;
    }
  }
  return static_cast<KivStatus>(item.ParseStatus);
}

KivStatus TestExecute(QueueItemList* queue, u32 index) {
  const TestItem& item = ItemOf(ListElement(queue, index));
  Event(std::string("execute ") + item.Keyword);
  return static_cast<KivStatus>(item.ExecuteStatus);
}

void TestUsage(int part, u32 index) { gPrint("usage %d of item %u\n", part, index); }

void TestFail(QueueItemList* queue, u32 index) {
  Event(std::string("fail ") + ItemOf(ListElement(queue, index)).Keyword);
}

KivStatus RegisterItem(QueueItemList* queue, int i) {
  TestItem& item = mItems[i];
  const QueueItem initial = {
      .ModuleId = static_cast<u32>(i + 1),
      .Parse = item.Parse != nullptr ? item.Parse : TestParse,
      .Execute = item.Execute != nullptr ? item.Execute : TestExecute,
      .Usage = TestUsage,
      .Fail = TestFail,
      .Exclusive = item.Exclusive,
  };
  Event(Numbered("register", i));
  return RegisterQueueItem(queue, &item.Record, initial);
}

// Registration results by slot; a failing slot stops registration.
int mRegisterStatus[3];

void ExitHookOf(int slot) { Event(Numbered("exit hook", slot)); }
void ExitHook3() { ExitHookOf(3); }
void ExitHook5() { ExitHookOf(5); }
void ExitHook10() { ExitHookOf(10); }

KivStatus RegisterFirst(QueueItemList* queue) {
  SetExitHook(EXIT_SLOT_FILE_HUB, ExitHook5);
  const KivStatus status = RegisterItem(queue, 0);
  return status != KIV_SUCCESS ? status : static_cast<KivStatus>(mRegisterStatus[0]);
}
KivStatus RegisterSecond(QueueItemList* queue) {
  SetExitHook(EXIT_SLOT_LOG_FILE, ExitHook10);
  const KivStatus status = RegisterItem(queue, 1);
  return status != KIV_SUCCESS ? status : static_cast<KivStatus>(mRegisterStatus[1]);
}
KivStatus RegisterThird(QueueItemList* queue) {
  SetExitHook(EXIT_SLOT_FLASH_LOG, ExitHook3);
  const KivStatus status = RegisterItem(queue, 2);
  return status != KIV_SUCCESS ? status : static_cast<KivStatus>(mRegisterStatus[2]);
}

u8 mPreParseContinue = 1;
KivStatus mPreParseStatus = KIV_SUCCESS;
void TestPreParse(ArgList*, u8* continueFlag) {
  Event("pre-parse");
  // The edition's argument check lets any "/k" word through in Tallow mode,
  // so the test items can take such words and combine them freely: the
  // platform is one that detection finds in Tallow mode.
  gFakePlatform->TallowProtection = true;
  *continueFlag = mPreParseContinue;
  if (mPreParseStatus != KIV_SUCCESS) {
    gStatus = mPreParseStatus;
  }
}

void TestFinalExit(ArgList*) { Event("final exit"); }

constexpr PreInitHook kPreInit[] = {InstallCapturePrint, InstallExitReporter, nullptr};
constexpr PreParseHook kPreParse[] = {PreParseNop, TestPreParse, nullptr};
constexpr RegisterHook kRegister[] = {nullptr, RegisterFirst, RegisterSecond, nullptr, RegisterThird, nullptr};
constexpr char kRegisterNames[][kRegisterHookNameSize] = {"EmptyFirst", "RegisterFirst", "RegisterSecond",
                                                          "EmptyMiddle", "RegisterThird"};
constexpr FinalExitHook kFinalExit[] = {TestFinalExit, nullptr};

constexpr KivHookTables kTables = {
    .PreInit = kPreInit,
    .PreParse = kPreParse,
    .Parse = {},
    .Register = kRegister,
    .RegisterNames = kRegisterNames,
    .Startup = {},
    .FinalExit = kFinalExit,
};

const std::string kOptionsLine = ReadGoldenFile("usage_options_line.txt");
const std::string kPausePrompt = ReadGoldenFile("pause_prompt.txt");
// Every run that ends with status 0 closes with it.
const std::string kCompleted = ReadGoldenFile("process_completed.txt");

class RunSequenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mItems[0] = {"/ka", 0, 0, 0, {}};
    mItems[1] = {"/kb", 0, 0, 0, {}};
    mItems[2] = {"/kc", 0, 0, 0, {}};
    for (int& status : mRegisterStatus) {
      status = 0;
    }
    mPreParseContinue = 1;
    mPreParseStatus = KIV_SUCCESS;
  }

  RunResult Run(const std::vector<std::string>& words) { return RunKivMain(kTables, words); }

  // A run with the first test item registered alone.
  RunResult RunFirstAlone(const std::vector<std::string>& words) {
    static constexpr RegisterHook registerHooks[] = {RegisterFirst, nullptr};
    KivHookTables tables = kTables;
    tables.Register = registerHooks;
    return RunKivMain(tables, words);
  }

  // The events whose text begins with prefix, in order.
  std::vector<std::string> EventsStartingWith(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const std::string& event : platform.Events) {
      if (event.rfind(prefix, 0) == 0) {
        found.push_back(event);
      }
    }
    return found;
  }

  FakePlatform platform;
  FakePlatformScope scope{&platform};
};

TEST_F(RunSequenceTest, SelectedItemsRunInQueueOrderAndTheRunEndsWithZero) {
  const RunResult result = Run({"/kc", "/ka"});
  EXPECT_FALSE(result.Returned);
  EXPECT_EQ(result.Status, 0);
  EXPECT_EQ(EventsStartingWith("register"), (std::vector<std::string>{"register 0", "register 1", "register 2"}));
  EXPECT_EQ(EventsStartingWith("execute"), (std::vector<std::string>{"execute /ka", "execute /kc"}));
  EXPECT_EQ(platform.Output, kCompleted);  // no report line and no prompt after success
  EXPECT_EQ(EventsStartingWith("exit hook"), (std::vector<std::string>{"exit hook 3", "exit hook 5", "exit hook 10"}));
  EXPECT_EQ(platform.Events.back(), "exit");
}

TEST_F(RunSequenceTest, ExclusiveSelectedItemEndsTheParsePass) {
  mItems[1].Exclusive = 1;
  const RunResult result = Run({"/kb", "/kc"});
  EXPECT_EQ(EventsStartingWith("parse"), (std::vector<std::string>{"parse /ka", "parse /kb"}));
  // "/kc" was never offered to its item, so it stays unrecognised.
  EXPECT_EQ(result.Status, KIV_ERR_UNKNOWN_COMMAND);
  EXPECT_NE(platform.Output.find("Unknown command or option : /kc\n1 - Error: Unknown command.\n"), std::string::npos);
  EXPECT_TRUE(EventsStartingWith("execute").empty());
}

TEST_F(RunSequenceTest, ExclusiveItemThatIsNotSelectedLetsLaterItemsParse) {
  mItems[1].Exclusive = 1;
  const RunResult result = Run({"/kc"});
  EXPECT_EQ(result.Status, 0);
  EXPECT_EQ(EventsStartingWith("execute"), (std::vector<std::string>{"execute /kc"}));
}

TEST_F(RunSequenceTest, FailingExecuteStopsLaterItemsAndReportsBeforeTheExitHooks) {
  mItems[1].ExecuteStatus = KIV_ERR_FLASH_ERASE;
  const RunResult result = Run({"/ka", "/kb", "/kc"});
  EXPECT_EQ(result.Status, KIV_ERR_FLASH_ERASE);
  EXPECT_EQ(EventsStartingWith("execute"), (std::vector<std::string>{"execute /ka", "execute /kb"}));
  EXPECT_EQ(EventsStartingWith("fail"), (std::vector<std::string>{"fail /kb"}));
  // The report line comes first, then the exit hooks in slot order: the
  // pause prompt (slot 0), then 3, 5, 10, then the final exit hooks.
  EXPECT_EQ(platform.Output, "43 - Error: Problem erasing flash.\n" + kPausePrompt);
  EXPECT_EQ(EventsStartingWith("exit hook"), (std::vector<std::string>{"exit hook 3", "exit hook 5", "exit hook 10"}));
  const auto& events = platform.Events;
  auto at = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
  EXPECT_LT(at("key"), at("exit hook 3"));
  EXPECT_LT(at("exit hook 10"), at("final exit"));
}

// A reset the run asks for waits for the exit hooks (the flash log is sent
// in one of them) and comes before the final exit hooks; only the first
// request of a run is carried out.
TEST_F(RunSequenceTest, RequestedResetComesAfterTheExitHooksAndTheFirstRequestWins) {
  const struct {
    const char* Name;
    MachineReset First;
    MachineReset Second;
    const char* Event;  // null: the reset-control port is written
  } cases[] = {
      {"reboot", MachineReset::Reboot, MachineReset::PowerOff, "reboot"},
      {"power-off", MachineReset::PowerOff, MachineReset::Reboot, "power-off"},
      {"reset control", MachineReset::ResetControl, MachineReset::Reboot, nullptr},
  };
  static MachineReset first;
  static MachineReset second;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    first = c.First;
    second = c.Second;
    mItems[0].Execute = [](QueueItemList*, u32) {
      Event("execute /ka");
      RequestMachineReset(first, kResetControlGlobal, "/first");
      RequestMachineReset(second, kResetControlSoft, "/second");
      return KIV_SUCCESS;
    };
    platform.Events.clear();
    platform.SmiPorts.clear();
    platform.SmiValues.clear();
    const RunResult result = Run({"/ka"});
    EXPECT_EQ(result.Status, 0);
    std::vector<std::string> tail;
    for (const std::string& event : platform.Events) {
      if (event.rfind("exit hook", 0) == 0 || event == "reboot" || event == "power-off" || event == "final exit") {
        tail.push_back(event);
      }
    }
    std::vector<std::string> expected = {"exit hook 3", "exit hook 5", "exit hook 10"};
    if (c.Event != nullptr) {
      expected.push_back(c.Event);
    }
    expected.push_back("final exit");
    EXPECT_EQ(tail, expected);
    const bool portWritten = !platform.SmiPorts.empty() && platform.SmiPorts.back() == kResetControlPort;
    EXPECT_EQ(portWritten, c.Event == nullptr);
    if (portWritten) {
      EXPECT_EQ(platform.SmiValues.back(), kResetControlGlobal);
    }
  }
}

// An item that switches the machine off or restarts it now ends the pass:
// the machine is going down (on Linux the request returns while the system
// shuts down), so the items after it do not run, and the run ends with the
// status it has, through its exit hooks.
TEST_F(RunSequenceTest, AMachineSwitchedOffNowEndsTheExecutePass) {
  static MachineReset kind;
  for (const MachineReset k : {MachineReset::PowerOff, MachineReset::Reboot}) {
    SCOPED_TRACE(static_cast<int>(k));
    kind = k;
    mItems[0].Execute = [](QueueItemList*, u32) {
      Event("execute /ka");
      EXPECT_TRUE(FlashWritesAllowed());
      SwitchMachineNow(kind);
      EXPECT_FALSE(FlashWritesAllowed());
      return KIV_SUCCESS;
    };
    platform.Events.clear();
    const RunResult result = Run({"/ka", "/kb", "/kc"});
    EXPECT_EQ(result.Status, 0);
    EXPECT_EQ(EventsStartingWith("execute"), (std::vector<std::string>{"execute /ka"}));
    EXPECT_EQ(EventsStartingWith(k == MachineReset::PowerOff ? "power-off" : "reboot").size(), 1u);
    EXPECT_EQ(EventsStartingWith("exit hook"),
              (std::vector<std::string>{"exit hook 3", "exit hook 5", "exit hook 10"}));
  }
}

TEST_F(RunSequenceTest, SelectedFlagIsReadWhenThePassReachesTheItem) {
  // Item /a's execute deselects /b and selects /c before the pass gets there.
  struct Steer {
    static KivStatus Execute(QueueItemList* queue, u32 index) {
      Event("execute /ka");
      ListElement(queue, index + 1)->Selected = 0;
      ListElement(queue, index + 2)->Selected = 1;
      return KIV_SUCCESS;
    }
  };
  mItems[0].Execute = Steer::Execute;
  const RunResult result = Run({"/ka", "/kb"});
  EXPECT_EQ(result.Status, 0);
  EXPECT_EQ(EventsStartingWith("execute"), (std::vector<std::string>{"execute /ka", "execute /kc"}));
}

TEST_F(RunSequenceTest, RegistrationFailureStopsRegistrationAndLeavesLaterExitSlotsEmpty) {
  mRegisterStatus[1] = KIV_ERR_BIOS_BUFFER;
  const RunResult result = Run({"/ka"});
  EXPECT_EQ(result.Status, KIV_ERR_BIOS_BUFFER);
  EXPECT_EQ(EventsStartingWith("register"), (std::vector<std::string>{"register 0", "register 1"}));
  EXPECT_TRUE(EventsStartingWith("parse").empty());
  // Slot 3 would have been filled by the third registration.
  EXPECT_EQ(EventsStartingWith("exit hook"), (std::vector<std::string>{"exit hook 5", "exit hook 10"}));
  EXPECT_EQ(platform.Output, "24 - Error: Problem allocating BIOS buffer.\n" + kPausePrompt);
}

TEST_F(RunSequenceTest, RegistrationIsTracedAtLevelTwo) {
  static FILE* log;
  log = MakeTempFile();
  ASSERT_NE(log, nullptr);
  struct TraceOn {
    static void Hook() {
      InstallCapturePrint();
      SetLogMask(2);
      (void)SetLogFile(log);
    }
  };
  // Level 2 must be on before registration: turn it on in a pre-init hook.
  constexpr PreInitHook preInit[] = {TraceOn::Hook, InstallExitReporter};
  KivHookTables tables = kTables;
  tables.PreInit = preInit;
  mRegisterStatus[1] = KIV_ERR_BIOS_BUFFER;
  RunKivMain(tables, {"/ka"});
  fflush(log);
  rewind(log);
  std::string text;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, log) != nullptr) {
    text += buffer;
  }
  fclose(log);
  const std::string expected =
      "\\[KivCore\\.cpp\\(\\d+\\)\\] Enter \"RegisterFirst\"\n"
      "\\[KivCore\\.cpp\\(\\d+\\)\\] Leave \"RegisterFirst\" \\(0\\)\n"
      "\\[KivCore\\.cpp\\(\\d+\\)\\] Enter \"RegisterSecond\"\n"
      "\\[KivCore\\.cpp\\(\\d+\\)\\] Leave \"RegisterSecond\" \\(24\\)\n";
  EXPECT_TRUE(MatchesPattern(text, expected)) << text;
}

TEST_F(RunSequenceTest, OnlyTheProgramNameShowsTheUsageScreenAndEndsWithZero) {
  const RunResult result = Run({});
  EXPECT_EQ(result.Status, 0);
  EXPECT_EQ(platform.Output, "usage 1 of item 0\nusage 1 of item 1\nusage 1 of item 2\n" + kOptionsLine +
                                 "usage 0 of item 0\nusage 0 of item 1\nusage 0 of item 2\n" + kCompleted);
}

TEST_F(RunSequenceTest, UnknownWordShowsUsageAndEndsWithStatusOne) {
  const RunResult result = Run({"/ka", "/zz"});
  EXPECT_EQ(result.Status, 1);
  EXPECT_TRUE(EventsStartingWith("execute").empty());
  EXPECT_NE(platform.Output.find(kOptionsLine), std::string::npos);
  const std::string tail = "Unknown command or option : /zz\n1 - Error: Unknown command.\n" + kPausePrompt;
  ASSERT_GE(platform.Output.size(), tail.size());
  EXPECT_EQ(platform.Output.substr(platform.Output.size() - tail.size()), tail);
}

TEST_F(RunSequenceTest, UnknownWordIsPrintedAsTextNotAsFormat) {
  const RunResult result = Run({"%s%n%x"});
  EXPECT_EQ(result.Status, 1);
  EXPECT_NE(platform.Output.find("Unknown command or option : %s%n%x\n"), std::string::npos);
}

TEST_F(RunSequenceTest, ParseFailureShowsUsageThenTheReportLine) {
  mItems[0].ParseStatus = KIV_ERR_FILE_OPEN;
  const RunResult result = Run({"/ka", "/kb"});
  EXPECT_EQ(result.Status, KIV_ERR_FILE_OPEN);
  EXPECT_EQ(EventsStartingWith("parse"), (std::vector<std::string>{"parse /ka"}));
  const size_t options = platform.Output.find(kOptionsLine);
  const size_t report = platform.Output.find("30 - Error: Unable to open specified file.\n");
  ASSERT_NE(options, std::string::npos);
  ASSERT_NE(report, std::string::npos);
  EXPECT_LT(options, report);
}

TEST_F(RunSequenceTest, PreParseHookThatClearsContinueStopsWithItsStatus) {
  mPreParseContinue = 0;
  RunResult result = Run({"/ka"});
  EXPECT_EQ(result.Status, 0);
  EXPECT_TRUE(EventsStartingWith("register").empty());
  EXPECT_EQ(platform.Output, kCompleted);

  platform.Events.clear();
  platform.Output.clear();
  mPreParseStatus = KIV_ERR_SECURE_BOOT_DRIVER;
  result = Run({"/ka"});
  EXPECT_EQ(result.Status, KIV_ERR_SECURE_BOOT_DRIVER);
  // The pause hook runs before registration was ever reached, and must not
  // touch the flash interface that does not exist yet.
  EXPECT_EQ(platform.Output,
            "71 - Error: Unable to generate driver automatically when Secure Boot is enabled.\n" + kPausePrompt);
}

TEST_F(RunSequenceTest, PlatformStartUpFailureEndsTheRunBeforeRegistration) {
  platform.StartUpStatus = KIV_ERR_MEMORY_MANAGER;
  const RunResult result = Run({"/ka"});
  EXPECT_EQ(result.Status, KIV_ERR_MEMORY_MANAGER);
  EXPECT_TRUE(EventsStartingWith("register").empty());
  EXPECT_EQ(platform.Output, "20 - Error: Unable to initialize memory manager.\n" + kPausePrompt);
}

TEST_F(RunSequenceTest, PausePromptWaitsForOneKeyWithTheKeyboardUnlocked) {
  mItems[0].ExecuteStatus = KIV_ERR_FLASH_READ;
  platform.Keys = {'x'};
  Run({"/ka"});
  EXPECT_EQ(EventsStartingWith("key"), (std::vector<std::string>{"keyboard 1", "key", "keyboard 0"}));
}

TEST_F(RunSequenceTest, QuietRunNeverWaits) {
  // Typed "/q" and a quiet item selected another way (the built-in command
  // line) both keep a failing run from waiting at the prompt.
  struct Quiet {
    static KivStatus FromFlag(QueueItemList*, u32) {
      gQuietFlag = 1;
      return KIV_ERR_FLASH_READ;
    }
    static KivStatus FromItem(QueueItemList* queue, u32 index) {
      BindQuietSelection(&ListElement(queue, index)->Selected);
      return KIV_ERR_FLASH_READ;
    }
  };
  for (QueueExecuteFunction execute : {Quiet::FromFlag, Quiet::FromItem}) {
    platform.Events.clear();
    platform.Output.clear();
    mItems[0].Execute = execute;
    const RunResult result = RunFirstAlone({"/ka"});
    EXPECT_EQ(result.Status, KIV_ERR_FLASH_READ);
    EXPECT_TRUE(EventsStartingWith("key").empty());
    EXPECT_EQ(platform.Output, "42 - Error: Problem reading flash.\n");
  }
}

TEST_F(RunSequenceTest, NonRootRunIsRefusedWithoutCleanUp) {
  platform.EffectiveUserId = 1000;
  const RunResult result = Run({"/ka"});
  EXPECT_TRUE(result.Returned);
  EXPECT_EQ(result.Status, 45289);
  EXPECT_EQ(platform.Output, ReadGoldenFile("root_refusal.txt"));
  EXPECT_TRUE(EventsStartingWith("register").empty());
  EXPECT_TRUE(EventsStartingWith("exit").empty());
  EXPECT_TRUE(EventsStartingWith("pre-parse").empty());
}

TEST_F(RunSequenceTest, PlatformWithoutUserRightsSkipsTheRootCheck) {
  OsServiceTable table = kFakeOsServices;
  table.GetEffectiveUserId = nullptr;
  InstallOsServices(&table);
  platform.EffectiveUserId = 1000;
  const RunResult result = Run({"/ka"});
  EXPECT_FALSE(result.Returned);
  EXPECT_EQ(result.Status, 0);
  InstallOsServices(&kFakeOsServices);
}

TEST_F(RunSequenceTest, UsageWithMessageKeepsTheStatusAndAddsNoNewline) {
  struct Usage {
    static KivStatus Execute(QueueItemList*, u32) { ShowUsageAndExit(nullptr, "Invalid Usage"); }
  };
  mItems[0].Execute = Usage::Execute;
  const RunResult result = RunFirstAlone({"/ka"});
  EXPECT_EQ(result.Status, 0);
  EXPECT_EQ(platform.Output,
            "usage 1 of item 0\n" + kOptionsLine + "usage 0 of item 0\nERROR : Invalid Usage" + kCompleted);
}

TEST_F(RunSequenceTest, UsageOverrideReplacesTheUsageScreen) {
  struct Override {
    static void Show(const char* word, const char* message, QueueItemList*) {
      gPrint("override %s %s\n", word != nullptr ? word : "-", message != nullptr ? message : "-");
    }
    static KivStatus Parse(ArgList*, QueueItem*) {
      gUsageOverride = Show;
      return KIV_SUCCESS;
    }
  };
  mItems[0].Parse = Override::Parse;
  const RunResult result = RunFirstAlone({"/zz"});
  EXPECT_EQ(platform.Output, "override /zz -\n" + kCompleted);
  // The override decides what the run ends with; the word alone sets nothing.
  EXPECT_EQ(result.Status, 0);
}

// A step that changes its record gets the queue's own; past the queue's end
// there is none to change, and the read-only look-up answers an empty record.
TEST_F(RunSequenceTest, QueuedRecordIsTheQueuesOwnAndNullPastItsEnd) {
  QueueItemList queue;
  EXPECT_EQ(QueuedItemRecord(&queue, 0), nullptr);
  for (TestItem& item : mItems) {
    item.Record.ModuleId = 40 + static_cast<u32>(&item - mItems);
    ASSERT_EQ(PushQueueItem(&queue, &item.Record), KIV_SUCCESS);
  }
  for (u32 i = 0; i < 3; i++) {
    EXPECT_EQ(QueuedItemRecord(&queue, i), &mItems[i].Record);
    EXPECT_EQ(&QueuedItem(&queue, i), &mItems[i].Record);
  }
  EXPECT_EQ(QueuedItemRecord(&queue, 3), nullptr);
  EXPECT_EQ(QueuedItemRecord(&queue, 0xFFFFFFFF), nullptr);
  EXPECT_EQ(QueuedItem(&queue, 3).ModuleId, 0u);
  ListClear(&queue);
}

}  // namespace
