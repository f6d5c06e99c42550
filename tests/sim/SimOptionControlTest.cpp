// The simulated firmware's answers to option control (type 0x51) and to the
// JEPT request (type 0x5D), with the settings that choose them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../FlashLibPkg/SmiFlash/FlashMachine.h"
#include "../HxprLibPkg/OptionControlBench.h"
#include "HxprCore.h"
#include "Jept.h"
#include "ModuleIds.h"
#include "OptionControl.h"
#include "SimHxpr.h"

namespace KIV_TEST_FILE {

using Words = OptionControlBench::Words;

class SimOptionControlTest : public FlashMachineTest {
 protected:
  // ForgetProgramState runs first so nothing from an earlier case or test carries into this start.
  // The version check is an ASSERT inside a helper, so a mismatch ends only this helper, not the
  // test. Pass 0 for a machine whose hxpr is off.
  void StartWith(const FirmwareSettings& settings, u16 version = 0x210) {
    ForgetProgramState();
    Start(Version12Profile(), settings);
    ASSERT_EQ(GetHxprVersion(), version);
  }

  // The bench gets the words before CollectOptionControl runs and reads them into gArgList. A
  // refusal fails the case here.
  void Collect(const Words& words) {
    mBench.SetWords(words);
    ASSERT_TRUE(CollectOptionControl(&gArgList));
  }

  // The queue always holds these same seven ids. Only which of them start selected changes, so a
  // case's Before and After lists name ids from this set.
  void MakeQueue(const std::vector<u32>& selected) {
    mBench.MakeQueue({Id_BootBlock_Open, Id_MainBios_Open, Id_NVRAM_Open, ID_SECFLASH_CAPSULE,
                      ID_SECFLASH_BOOTBLOCK_CAPSULE, Id_REBOOT, Id_NCB_Kn_Open_File},
                     selected);
  }

  // An empty string stands for no hxpr line since the open. A missing answer then shows as a plain
  // mismatch instead of reading past an empty vector.
  std::string LastHxprLine() const {
    const auto lines = TraceSinceOpen("hxpr");
    return lines.empty() ? "" : lines.back();
  }

  OptionControlBench mBench;
};

// One row of the answer table: the firmware settings, the option words given, and the ids selected
// before and after the answer is applied. It also holds whether an error is reported, its message,
// and the last hxpr trace line expected.
struct OptionCase {
  const char* Name;
  FirmwareSettings Settings;
  Words Given;
  std::vector<u32> Before;
  std::vector<u32> After;
  bool Error;
  const char* Message;
  const char* Trace;
};

TEST_F(SimOptionControlTest, OptionControlAnswers) {
  // In each trace line the first pair is what was asked and the second what the firmware answered.
  // In the capsule row, /b goes out as enable 0x2 and the setting makes the answer enable
  // 0x800002, so the boot block gives way to the two capsule ids. In the refusing row the asked
  // enable 0x3 comes back as disable 0x3, emptying the selection. An error or an unserved request
  // leaves the selection as it was.
  const OptionCase cases[] = {
      {"agreeing firmware",
       {},
       {"/b", "~N"},
       {Id_BootBlock_Open, Id_NVRAM_Open},
       {Id_BootBlock_Open, Id_NVRAM_Open},
       false,
       "",
       "hxpr type 0x51 sub 0: status 0x1 (disable 0x4 enable 0x2, answered disable 0x4 enable 0x2)"},
      {"firmware wants the capsule",
       {{"option-control-enable", "0x800002"}},
       {"/b"},
       {Id_BootBlock_Open},
       {ID_SECFLASH_CAPSULE, ID_SECFLASH_BOOTBLOCK_CAPSULE},
       false,
       "",
       "hxpr type 0x51 sub 0: status 0x1 (disable 0x0 enable 0x2, answered disable 0x0 enable 0x800002)"},
      {"firmware turns off main block and reboot",
       {{"option-control-disable", "0x41"}, {"option-control-enable", "0"}},
       {"/p", "/reboot"},
       {Id_MainBios_Open, Id_REBOOT},
       {},
       false,
       "",
       "hxpr type 0x51 sub 0: status 0x1 (disable 0x0 enable 0x41, answered disable 0x41 enable 0x0)"},
      {"refusing firmware",
       {{"hxpr-refuse", "0x51"}},
       {"/b", "/p"},
       {Id_BootBlock_Open, Id_MainBios_Open},
       {},
       false,
       "",
       "hxpr type 0x51 sub 0: status 0x1 (disable 0x0 enable 0x3, answered disable 0x3 enable 0x0)"},
      {"error",
       {{"hxpr-error", "0x51 Option control is locked"}},
       {"/b"},
       {Id_BootBlock_Open},
       {Id_BootBlock_Open},
       true,
       "Option control is locked",
       "hxpr type 0x51 sub 0: status 0x19 (error)"},
      {"not served",
       {{"hxpr-unsupported", "0x51"}},
       {"/b"},
       {Id_BootBlock_Open},
       {Id_BootBlock_Open},
       false,
       "",
       "hxpr type 0x51 sub 0: status 0x0 (not served)"},
      {"numbered forms granted in part",
       {{"option-control-enable", "0x40040"}, {"option-control-kn", "0x8"}},
       {"/K3", "/K5"},
       {},
       {Id_REBOOT, Id_NCB_Kn_Open_File},
       false,
       "",
       "hxpr type 0x51 sub 0: status 0x1 (disable 0x0 enable 0x40000, answered disable 0x0 enable 0x40040, kn "
       "0x28 granted 0x8)"},
  };
  // Every case restarts the machine, so no case depends on another. The checks after the loop do
  // depend on order, since they read what the last case left.
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(c.Name);
    StartWith(c.Settings);
    Collect(c.Given);
    MakeQueue(c.Before);
    // The firmware's answer is applied to the queue MakeQueue just built. Collect ran first, so
    // the case's words are already in gArgList.
    ApplyOptionControl(mBench.Queue());
    EXPECT_EQ(mBench.SelectedIds(), c.After);
    EXPECT_EQ(IsOptionControlErrorReported(), c.Error);
    EXPECT_STREQ(GetOptionControlMessage(), c.Message);
    EXPECT_EQ(LastHxprLine(), c.Trace);
  }
  // The Kn pair as the firmware granted it (the last case).
  EXPECT_EQ(GetKnOptionBits()->RequestedBits, 0x28);
  // 0x8 is the firmware's option-control-kn setting and bit 3 of the requested 0x28. 0x28 is 0x8 +
  // 0x20, the bits of /K3 and /K5, so of the two only /K3 is granted.
  EXPECT_EQ(GetKnOptionBits()->FirmwareBits, 0x8);
}

TEST_F(SimOptionControlTest, NumberedFormsPassTheHeaderCheck) {
  // Both pairs, Ln alone, and a Kind of neither form.
  Bytes request(2048, 0);
  // One request serves all cases: a 2048-byte zero buffer with an hxpr header and a single
  // option-control record. Each case rewrites only the two selection pairs and asks the simulated
  // check, at version 0x210, for its reason; null means accepted.
  ASSERT_EQ(InitHxprHeader(request, HxprRequestKindOf(HXPR_TYPE_OPTION_CONTROL)), KIV_SUCCESS);
  ASSERT_EQ(AddHxprRecord(request, HXPR_TYPE_OPTION_CONTROL, 1), KIV_SUCCESS);
  ASSERT_EQ(CloseHxprRecord(request, HXPR_TYPE_OPTION_CONTROL, 1), KIV_SUCCESS);
  const struct {
    const char* Name;
    OptionSelectionPair Pairs[2];
    const char* Reason;
  } cases[] = {
      {"Kn and Ln", {{kOptionKnKind, 1, 0}, {kOptionLnKind, 2, 0}}, nullptr},
      {"Ln alone", {{0, 0, 0}, {kOptionLnKind, 2, 0}}, nullptr},
      {"Kn alone", {{kOptionKnKind, 1, 0}, {0, 0, 0}}, nullptr},
      {"the pairs swapped", {{kOptionLnKind, 1, 0}, {kOptionKnKind, 2, 0}}, "no end mark"},
      {"both empty", {{0, 0, 0}, {0, 0, 0}}, "no end mark"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // sizeof c.Pairs covers both pairs, so each case overwrites everything the previous case wrote
    // there.
    memcpy(request.data() + kOptionControlPairsOffset, c.Pairs, sizeof c.Pairs);
    // From the rows: an empty slot is accepted beside a filled one in its usual place. Ln in the
    // first slot with Kn in the second, or both slots empty, is answered "no end mark".
    EXPECT_STREQ(SimCheckHxprRequest(ByteReader(request.data(), request.size()), 0x210), c.Reason);
  }
}

TEST_F(SimOptionControlTest, JeptAnswers) {
  StartWith({});
  AddJeptCommand(HXPR_JEPT_B | HXPR_JEPT_CAPSULE);
  // With Kn index 2 and Ln index 0, the trace below reports kn 0x4 and ln 0x1: each index becomes
  // its bit (1 << 2, 1 << 0).
  ASSERT_TRUE(AddJeptIndexedCommand(HXPR_JEPT_KN, 2));
  ASSERT_TRUE(AddJeptIndexedCommand(HXPR_JEPT_LN, 0));
  // SendJeptSet sends a start (sub 1) and then the set (sub 2), and both show in the trace in that
  // order.
  EXPECT_EQ(SendJeptSet(), KIV_SUCCESS);
  EXPECT_EQ(TraceSinceOpen("hxpr type 0x5d"),
            (Words{"hxpr type 0x5d sub 1: status 0x1 (started)",
                   "hxpr type 0x5d sub 2: status 0x1 (commands 0x940002 kn 0x4 ln 0x1)"}));

  // A firmware refusing type 0x5d answers the start with "refused". The set is then never sent, so
  // only the start line is traced and the call reports KIV_ERR_BIOS_REPORT.
  StartWith({{"hxpr-refuse", "0x5d"}});
  EXPECT_EQ(SendJeptSet(), KIV_ERR_BIOS_REPORT);
  EXPECT_EQ(TraceSinceOpen("hxpr type 0x5d"), Words{"hxpr type 0x5d sub 1: status 0x1 (refused)"});

  // A start record of another shape is not taken.
  StartWith({});
  // This head is built by hand and sent alone through SendJeptStart. The firmware traces it as
  // malformed.
  const JeptPayloadHead odd = {JEPT_START, 1, 0, 12};
  EXPECT_EQ(SendJeptStart(&odd), KIV_ERR_BIOS_REPORT);
  EXPECT_EQ(LastHxprLine(), "hxpr type 0x5d sub 1: status 0x1 (malformed)");

  // Unanswered, not served or flagged as an error, the start is not taken,
  // though its Status stays 0 (accepted): no set follows it.
  for (const FirmwareSettings& settings :
       std::vector<FirmwareSettings>{{{"hxpr", "off"}}, {{"hxpr-unsupported", "0x5d"}}, {{"hxpr-error", "0x5d"}}}) {
    SCOPED_TRACE(settings[0].first);
    // With hxpr off, the machine reports version 0 rather than 0x210.
    StartWith(settings, settings[0].first == "hxpr" ? 0 : 0x210);
    EXPECT_EQ(SendJeptSet(), KIV_ERR_BIOS_REPORT);
    // Only one 0x5d line appears: the start was sent, but no set followed it.
    EXPECT_EQ(TraceSinceOpen("hxpr type 0x5d").size(), 1u);
  }
}

}  // namespace
