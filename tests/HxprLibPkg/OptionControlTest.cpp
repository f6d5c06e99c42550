// Option control on the fake platform: the switch words, the request bytes,
// the reading of the firmware's answer and the passes that select and
// deselect queue items by it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HxprFakeFirmware.h"
#include "Jept.h"
#include "ModuleIds.h"
#include "OptionControl.h"
#include "OptionControlBench.h"

namespace KIV_TEST_FILE {

using Bytes = std::vector<u8>;
using Words = OptionControlBench::Words;

// Writes the two masks as one OptionControlMasks record, disable first.
void PutMasksIn(u8* buffer, u32 disable, u32 enable) { PutRecordIn(buffer, OptionControlMasks{disable, enable}); }

class OptionControlTest : public HxprFakeTest {
 protected:
  void SetUp() override {
    HxprFakeTest::SetUp();
    // Each test starts with the version already answered as 0x210.
    ASSERT_EQ(GetHxprVersion(), 0x210);
  }

  void SetWords(const Words& words) { mBench.SetWords(words); }
  Words ListWords() const { return mBench.ListWords(); }
  void MakeQueue(const std::vector<u32>& ids, const std::vector<u32>& selected) { mBench.MakeQueue(ids, selected); }
  std::vector<u32> SelectedIds() const { return mBench.SelectedIds(); }

  OptionControlBench mBench;
};

// ---------------------------------------------------------------------------
// Switch words

constexpr u32 kUnset = 0xDEAD;

// Sign is what ParseOptionSwitch returns. Bit is what it stores. The Kn and Ln fields are the
// numbered-form state it leaves behind.
struct WordCase {
  const char* Word;
  i16 Sign;
  u32 Bit;  // kUnset: the word names no row
  u32 KnKind;
  u16 KnBits;
  u32 LnKind;
  u16 LnBits;
};

// A leading '/' gives +1, while "/-" or '~' gives -1, and anything else gives 0; names match in
// any case. K<n> and L<n> set their row bit and Kind, plus bit n in RequestedBits when n is below
// 16: K3 gives 0x8, K15 gives 0x8000, and K16 or a huge number gives 0. HOLE needs its ':'; A
// takes one optionally.
TEST_F(OptionControlTest, SwitchWords) {
  const WordCase cases[] = {
      {"/b", 1, 0x2, 0, 0, 0, 0},
      {"/-b", -1, 0x2, 0, 0, 0, 0},
      {"~B", -1, 0x2, 0, 0, 0, 0},
      {"/P", 1, 0x1, 0, 0, 0, 0},
      {"/n", 1, 0x4, 0, 0, 0, 0},
      {"/e", 1, 0x10, 0, 0, 0, 0},
      {"/q", 1, 0x20, 0, 0, 0, 0},
      {"/reboot", 1, 0x40, 0, 0, 0, 0},
      {"/ecuf", 1, 0x200, 0, 0, 0, 0},
      {"~shutdown", -1, 0x400, 0, 0, 0, 0},
      {"/oad", 1, 0x400000, 0, 0, 0, 0},
      {"/capsule", 1, 0x800000, 0, 0, 0, 0},
      {"/-Recovery", -1, 0x1000000, 0, 0, 0, 0},
      // K alone is all non-critical blocks; K<n> the numbered row.
      {"/K", 1, 0x8, 0, 0, 0, 0},
      {"/K3", 1, 0x40000, 0x40000, 0x8, 0, 0},
      {"~K3", -1, 0x40000, 0x40000, 0x8, 0, 0},
      {"/k0", 1, 0x40000, 0x40000, 0x1, 0, 0},
      {"/K15", 1, 0x40000, 0x40000, 0x8000, 0, 0},
      {"/K16", 1, 0x40000, 0x40000, 0, 0, 0},
      {"/K99999999999999999999", 1, 0x40000, 0x40000, 0, 0, 0},
      {"/K3x", 1, kUnset, 0, 0, 0, 0},
      {"/L", 1, 0x80000, 0, 0, 0, 0},
      {"/l2", 1, 0x100000, 0, 0, 0x100000, 0x4},
      {"/-L7", -1, 0x100000, 0, 0, 0x100000, 0x80},
      // Rows that take a value after the name.
      {"/A", 1, 0x200000, 0, 0, 0, 0},
      {"/A:oem.bin", 1, 0x200000, 0, 0, 0, 0},
      {"/HOLE:abc", 1, 0x1000, 0, 0, 0, 0},
      {"/hole:", 1, 0x1000, 0, 0, 0, 0},
      {"/HOLE", 1, kUnset, 0, 0, 0, 0},
      // Words that name no row keep their sign only.
      {"/ZZZ", 1, kUnset, 0, 0, 0, 0},
      {"/qzul", 1, kUnset, 0, 0, 0, 0},
      {"/END", 1, kUnset, 0, 0, 0, 0},
      {"~zzz", -1, kUnset, 0, 0, 0, 0},
      {"/-", -1, kUnset, 0, 0, 0, 0},
      {"/", 1, kUnset, 0, 0, 0, 0},
      {"/boot/efi/rom.bin", 1, kUnset, 0, 0, 0, 0},
      {"rom.bin", 0, kUnset, 0, 0, 0, 0},
      {"-b", 0, kUnset, 0, 0, 0, 0},
      {"", 0, kUnset, 0, 0, 0, 0},
  };
  for (const WordCase& c : cases) {
    SCOPED_TRACE(c.Word);
    // The Kn and Ln state would otherwise carry over from the previous case.
    ResetOptionControlState();
    // Preset so a word that names no row can be seen to leave the bit untouched.
    u32 bit = kUnset;
    EXPECT_EQ(ParseOptionSwitch(c.Word, &bit), c.Sign);
    EXPECT_EQ(bit, c.Bit);
    EXPECT_EQ(GetKnOptionBits()->Kind, c.KnKind);
    EXPECT_EQ(GetKnOptionBits()->RequestedBits, c.KnBits);
    EXPECT_EQ(GetLnOptionBits()->Kind, c.LnKind);
    EXPECT_EQ(GetLnOptionBits()->RequestedBits, c.LnBits);
  }
  // A word is looked at over its first 255 characters only.
  u32 bit = kUnset;
  // The word is 256 characters long. Its first 255 are "/K" and ones, so the trailing 'x' lies
  // outside what is read, and the word still names the numbered K row.
  EXPECT_EQ(ParseOptionSwitch(("/K" + std::string(253, '1') + "x").c_str(), &bit), 1);
  EXPECT_EQ(bit, 0x40000u);
  EXPECT_EQ(ParseOptionSwitch(nullptr, &bit), 0);
}

// Only n below 16 sets a bit: 0, 5 and 15 give 0x1|0x20|0x8000 = 0x8021. The values 16, 31, 32 and
// 0xFFFFFFFF are ignored.
TEST_F(OptionControlTest, SetOptionIndexBit) {
  u16 word = 0;
  for (u32 n : {0u, 5u, 15u, 16u, 31u, 32u, 0xFFFFFFFFu}) {
    SetOptionIndexBit(n, &word);
  }
  EXPECT_EQ(word, 0x8021);
}

struct CollectCase {
  const char* Name;
  Words Given;
  Words Left;
  u32 Disable;
  u32 Enable;
};

// Negative words are removed from gArgList and their bits ORed into DisableMask. Positive words
// stay, with their bits ORed into EnableMask. Words that name no row add nothing, whatever their
// sign. For example, "/-b" and "~N" give 0x2|0x4 = 0x6, and "/K3" with "~L2" gives enable 0x40000
// and disable 0x100000.
TEST_F(OptionControlTest, CollectTakesTheDisablingWords) {
  const CollectCase cases[] = {
      {"nothing", {"rom.bin"}, {"rom.bin"}, 0, 0},
      {"enable words stay", {"rom.bin", "/b", "/p", "/zzz"}, {"rom.bin", "/b", "/p", "/zzz"}, 0, 0x3},
      {"disable words go, one after the other", {"rom.bin", "/-b", "~N", "~zzz", "/p"}, {"rom.bin", "/p"}, 0x6, 0x1},
      {"numbered forms", {"/K3", "~L2", "/K5", "rom.bin"}, {"/K3", "/K5", "rom.bin"}, 0x100000, 0x40000},
      {"last word", {"rom.bin", "~B"}, {"rom.bin"}, 0x2, 0},
  };
  for (const CollectCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ResetOptionControlState();
    SetWords(c.Given);
    EXPECT_TRUE(CollectOptionControl(&gArgList));
    EXPECT_EQ(ListWords(), c.Left);
    EXPECT_EQ(GetOptionControlMasks().DisableMask, c.Disable);
    EXPECT_EQ(GetOptionControlMasks().EnableMask, c.Enable);
    // Once per run: a second collect takes nothing.
    SetWords({"~P"});
    EXPECT_FALSE(CollectOptionControl(&gArgList));
    EXPECT_EQ(ListWords(), Words{"~P"});
  }
  // After the end item a run may collect again.
  FreeOptionControl();
  EXPECT_TRUE(CollectOptionControl(&gArgList));
  EXPECT_EQ(GetOptionControlMasks().DisableMask, 0x1u);
}

// ---------------------------------------------------------------------------
// The request

struct RequestCase {
  const char* Name;
  Words Given;
  Bytes Masks;  // at 22: DisableMask, EnableMask
  Bytes At30;   // the end mark, or the two pairs in its place
};

// The header's 22 bytes are the same for every case, and the masks follow as two little-endian u32
// values. With no numbered word the end mark follows them. Any Kn or Ln word replaces the end mark
// with two pairs, the Kn pair first; the K16 case shows the pair is sent even when no requested
// bit is set.
TEST_F(OptionControlTest, RequestByteForByte) {
  const Bytes kEnd = {0xAA, 0x55, 0xFF, 0xFF};
  const RequestCase cases[] = {
      {"masks only", {"/b", "~N", "/capsule"}, {0x04, 0, 0, 0, 0x02, 0, 0x80, 0}, kEnd},
      {"Kn",
       {"/b", "~N", "/capsule", "/K3", "~K12"},
       {0x04, 0, 0x04, 0, 0x02, 0, 0x84, 0},
       {0x00, 0x00, 0x04, 0x00, 0x08, 0x10, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"Ln",
       {"/b", "~N", "/capsule", "/L1"},
       {0x04, 0, 0, 0, 0x02, 0, 0x90, 0},
       {0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x10, 0x00, 0x02, 0x00, 0, 0}},
      {"a number no block has",
       {"/b", "~N", "/capsule", "/K16"},
       {0x04, 0, 0, 0, 0x02, 0, 0x84, 0},
       {0x00, 0x00, 0x04, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ResetOptionControlState();
    mFirmware.Requests.clear();
    SetWords(c.Given);
    ASSERT_TRUE(CollectOptionControl(&gArgList));
    OptionControlMasks answered;
    // Only the request bytes are checked here.
    EXPECT_FALSE(SendOptionControl(GetOptionControlMasks(), &answered));
    const auto requests = RequestsOf(HXPR_TYPE_OPTION_CONTROL);
    ASSERT_EQ(requests.size(), 1u);
    const Bytes& request = requests[0];
    const Bytes head = {'H', 'X', 'P', 'R', 0x10, 0x02, 34, 0, 0, 0, 0, 0x40, 0, 0, 18, 0, 4, 0, 0x51, 1, 8, 0};
    EXPECT_EQ(Bytes(request.begin(), request.begin() + 22), head);
    EXPECT_EQ(Bytes(request.begin() + 22, request.begin() + 30), c.Masks);
    // The casts keep the iterator arithmetic in a signed type.
    EXPECT_EQ(Bytes(request.begin() + 30, request.begin() + 30 + static_cast<long>(c.At30.size())), c.At30);
    // Nothing of the work request's earlier state lies behind.
    const size_t end = 30 + c.At30.size();
    // Up to byte 1024 everything past the expected bytes is zero.
    EXPECT_EQ(Bytes(request.begin() + static_cast<long>(end), request.begin() + 1024), Bytes(1024 - end, 0));
  }
}

// ---------------------------------------------------------------------------
// The firmware's answer

struct AnswerCase {
  const char* Name;
  bool Present;
  u16 Status;
  u32 Disable;  // answered
  u32 Enable;
  const char* Message;  // null: none
  bool Changed;
  bool Error;
  std::string Kept;  // the message kept
};

// Without HXPR, or without the handled bit, the answer is ignored, including any message. Masks
// equal to those sent (disable 0x4, enable 0x2) mean agreed, not changed. With the error bit, an
// error is reported and its message kept, but nothing counts as changed. Kept messages are cut to
// 255 characters.
TEST_F(OptionControlTest, Answers) {
  const std::string longText(300, 'm');
  const AnswerCase cases[] = {
      {"no HXPR", false, 0, 0, 0, nullptr, false, false, ""},
      {"not handled", true, 0, 0, 0x3, nullptr, false, false, ""},
      {"agreed", true, HXPR_RS_SUPPORT, 0x4, 0x2, nullptr, false, false, ""},
      {"changed", true, HXPR_RS_SUPPORT, 0x4, 0x3, nullptr, true, false, ""},
      {"changed with a message", true, HXPR_RS_SUPPORT, 0, 0, "Steps set by the firmware", true, false,
       "Steps set by the firmware"},
      {"error", true, HXPR_RS_SUPPORT | HXPR_RS_ERROR, 0, 0x3, "Option not allowed", false, true, "Option not allowed"},
      {"message without the handled bit", true, 0, 0, 0x3, "ignored", false, false, ""},
      {"long message", true, HXPR_RS_SUPPORT, 0x4, 0x2, longText.c_str(), false, false, longText.substr(0, 255)},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ResetOptionControlState();
    mFirmware.Present = c.Present;
    // Capturing c by reference is fine because the answer runs only inside this iteration.
    mFirmware.Answer = [&c](u8* buffer) {
      SetStatusIn(buffer, c.Status);
      PutMasksIn(buffer, c.Disable, c.Enable);
      if (c.Message != nullptr) {
        SetMessageIn(buffer, 0x200, c.Message);
        // The message bit is added only after the text is placed.
        SetStatusIn(buffer, static_cast<u16>(c.Status | HXPR_RS_MESSAGE));
      }
    };
    // These two words are what produce the masks the "agreed" case echoes.
    SetWords({"/b", "~N"});
    ASSERT_TRUE(CollectOptionControl(&gArgList));
    OptionControlMasks answered = {};
    EXPECT_EQ(SendOptionControl(GetOptionControlMasks(), &answered), c.Changed);
    EXPECT_EQ(IsOptionControlChanged(), c.Changed);
    EXPECT_EQ(IsOptionControlErrorReported(), c.Error);
    EXPECT_EQ(HasOptionControlMessage(), !c.Kept.empty());
    EXPECT_EQ(GetOptionControlMessage(), c.Kept);
    if (c.Changed) {
      EXPECT_EQ(answered.DisableMask, c.Disable);
      EXPECT_EQ(answered.EnableMask, c.Enable);
    }
    // The work request outlives the send only for a changed answer.
    const size_t sent = RequestsOf(HXPR_TYPE_OPTION_CONTROL).size();
    // A second send goes out only after a changed answer; otherwise the work request is already
    // gone and nothing is sent.
    EXPECT_EQ(SendOptionControl(GetOptionControlMasks(), &answered), c.Changed);
    EXPECT_EQ(RequestsOf(HXPR_TYPE_OPTION_CONTROL).size(), sent + (c.Changed ? 1 : 0));
  }
  // Nothing collected: nothing sent.
  ResetOptionControlState();
  mFirmware.Requests.clear();
  OptionControlMasks answered;
  // Nothing was collected after the reset, so the send returns false without a request.
  EXPECT_FALSE(SendOptionControl({0, 1}, &answered));
  EXPECT_TRUE(RequestsOf(HXPR_TYPE_OPTION_CONTROL).empty());
}

// The answer enables both numbered rows (0x40000|0x100000). Its Kn pair grants bit 3 of the
// requested 0x28 (K3 and K5). The Ln pair's unknown Kind leaves the Ln FirmwareBits at 0, while
// the Kind from parsing stays. Both numbered items end up selected.
TEST_F(OptionControlTest, FirmwareFillsTheNumberedForms) {
  mFirmware.Answer = [](u8* buffer) {
    PutMasksIn(buffer, 0x4, 0x140000);
    // Kn granted 3 of {3, 5}; the Ln pair comes back with a Kind the
    // utility does not know, and is not taken.
    const OptionSelectionPair pairs[2] = {{kOptionKnKind, 0x28, 0x8}, {0x77, 0x2, 0x2}};
    memcpy(buffer + kOptionControlPairsOffset, pairs, sizeof pairs);
    SetMessageIn(buffer, 0x300, "numbered");
  };
  SetWords({"/K3", "/K5", "/L1"});
  ASSERT_TRUE(CollectOptionControl(&gArgList));
  MakeQueue({Id_NCB_Kn_Open_File, Id_RH_Ln_Flash}, {});
  // Sends the request, reads the answer, and runs the passes over the queue in one call.
  ApplyOptionControl(mBench.Queue());
  EXPECT_EQ(GetKnOptionBits()->Kind, kOptionKnKind);
  EXPECT_EQ(GetKnOptionBits()->RequestedBits, 0x28);
  EXPECT_EQ(GetKnOptionBits()->FirmwareBits, 0x8);
  EXPECT_EQ(GetLnOptionBits()->Kind, kOptionLnKind);
  EXPECT_EQ(GetLnOptionBits()->FirmwareBits, 0);
  EXPECT_EQ(SelectedIds(), (std::vector<u32>{Id_NCB_Kn_Open_File, Id_RH_Ln_Flash}));

  // Sent with the end mark, the answer's bytes there are no pairs.
  ResetOptionControlState();
  SetWords({"/b"});
  ASSERT_TRUE(CollectOptionControl(&gArgList));
  ApplyOptionControl(mBench.Queue());
  EXPECT_EQ(GetKnOptionBits()->Kind, 0u);
  EXPECT_EQ(GetKnOptionBits()->FirmwareBits, 0);
}

// ---------------------------------------------------------------------------
// The add and remove passes

const std::vector<u32> kQueueIds = {
    Id_BootBlock_Open,
    Id_MainBios_Open,
    Id_NCB_Open_File,
    Id_NVRAM_Open,
    Id_REBOOT,
    Id_SECFlash,
    Id_SHUTDOWN,
    ID_SECFLASH_CAPSULE,
    ID_SECFLASH_RECOVERY,
    ID_SECFLASH_BOOTBLOCK_CAPSULE,
    ID_SECFLASH_BOOTBLOCK_RECOVERY,
    ID_SECFLASH_EMBEDDEDEC_CAPSULE,
    ID_SECFLASH_EMBEDDEDEC_RECOVERY,
    ID_SECFLASH_MAINBIOS_CAPSULE,
    ID_SECFLASH_MAINBIOS_RECOVERY,
    ID_SECFLASH_NVRAM_CAPSULE,
    ID_SECFLASH_NVRAM_RECOVERY,
    Id_oemactkey,
    Id_quiet,
};

struct PassCase {
  const char* Name;
  Words Given;
  std::vector<u32> SelectedBefore;
  u64 JeptBefore;
  u32 Disable;  // answered
  u32 Enable;
  std::vector<u32> SelectedAfter;  // in queue order
  u64 JeptAfter;
};

// Each case preloads the JEPT set and selected items, then answers the given masks. Enabled bits
// select their row's item and JEPT bit, and disabled bits remove them. With the capsule (0x800000)
// or recovery (0x1000000) bit, a row that has twins is selected through its twin and the shared
// item, and its own item and JEPT bit are dropped. A row without a JEPT bit, such as 0x200000,
// leaves the set alone.
TEST_F(OptionControlTest, AddAndRemovePasses) {
  const PassCase cases[] = {
      {"the firmware adds B unasked", {}, {}, 0, 0, 0x2, {Id_BootBlock_Open}, HXPR_JEPT_B},
      {"B through the capsule",
       {"/b"},
       {Id_BootBlock_Open},
       HXPR_JEPT_B,
       0,
       0x800002,
       {ID_SECFLASH_CAPSULE, ID_SECFLASH_BOOTBLOCK_CAPSULE},
       HXPR_JEPT_CAPSULE},
      {"N through recovery",
       {},
       {Id_NVRAM_Open},
       0,
       0,
       0x1000004,
       {ID_SECFLASH_RECOVERY, ID_SECFLASH_NVRAM_RECOVERY},
       HXPR_JEPT_RECOVERY},
      // The capsule twin is taken first; the recovery row cannot replace it.
      {"P with capsule and recovery",
       {},
       {Id_MainBios_Open},
       0,
       0,
       0x1800001,
       {ID_SECFLASH_CAPSULE, ID_SECFLASH_RECOVERY, ID_SECFLASH_MAINBIOS_CAPSULE},
       HXPR_JEPT_CAPSULE | HXPR_JEPT_RECOVERY},
      {"E through the capsule",
       {"/e"},
       {Id_SECFlash},
       HXPR_JEPT_E,
       0,
       0x800010,
       {ID_SECFLASH_CAPSULE, ID_SECFLASH_EMBEDDEDEC_CAPSULE},
       HXPR_JEPT_CAPSULE},
      {"B through recovery",
       {},
       {Id_BootBlock_Open},
       0,
       0,
       0x1000002,
       {ID_SECFLASH_RECOVERY, ID_SECFLASH_BOOTBLOCK_RECOVERY},
       HXPR_JEPT_RECOVERY},
      // A row without twins keeps its own item next to the capsule.
      {"REBOOT with the capsule",
       {},
       {},
       0,
       0,
       0x800040,
       {Id_REBOOT, ID_SECFLASH_CAPSULE},
       HXPR_JEPT_REBOOT | HXPR_JEPT_CAPSULE},
      {"E and the quiet item", {}, {}, 0, 0, 0x30, {Id_SECFlash, Id_quiet}, HXPR_JEPT_E | HXPR_JEPT_Q},
      {"the firmware removes what the user asked",
       {"/p", "/reboot"},
       {Id_MainBios_Open, Id_REBOOT},
       HXPR_JEPT_P | HXPR_JEPT_REBOOT,
       0x41,
       0x400,
       {Id_SHUTDOWN},
       HXPR_JEPT_SHUTDOWN},
      {"a row without a JEPT bit", {}, {}, HXPR_JEPT_B, 0, 0x200000, {Id_oemactkey}, HXPR_JEPT_B},
      {"every step: nothing changes",
       {"/b"},
       {Id_BootBlock_Open},
       HXPR_JEPT_B,
       0x1,
       0xFFFFFFFF,
       {Id_BootBlock_Open},
       HXPR_JEPT_B},
      // 0x10000 is on no row: the other bits go with it.
      {"the no-add bit", {}, {}, 0, 0x1, 0x10003, {}, 0},
      {"bits on no row", {}, {}, 0, 0, 0x6000, {}, 0},
  };
  for (const PassCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ResetOptionControlState();
    ClearJeptSet();
    // Replaces the set cleared above with the case's starting commands.
    AddJeptCommand(c.JeptBefore);
    MakeQueue(kQueueIds, c.SelectedBefore);
    // Writes only the masks; the status stays whatever the fake firmware sets by default.
    mFirmware.Answer = [&c](u8* buffer) { PutMasksIn(buffer, c.Disable, c.Enable); };
    SetWords(c.Given);
    ASSERT_TRUE(CollectOptionControl(&gArgList));
    ApplyOptionControl(mBench.Queue());
    // Rebuilt in kQueueIds order because SelectedIds walks the queue, while the cases list ids
    // freely.
    std::vector<u32> expected;
    for (u32 id : kQueueIds) {
      if (std::find(c.SelectedAfter.begin(), c.SelectedAfter.end(), id) != c.SelectedAfter.end()) {
        expected.push_back(id);
      }
    }
    EXPECT_EQ(SelectedIds(), expected);
    EXPECT_EQ(GetJeptSet().Commands, c.JeptAfter);
  }
}

// An unhandled answer, an error answer, or one that leaves the sent masks in place must change
// neither the queue nor the JEPT set.
TEST_F(OptionControlTest, AnswersThatChangeNoItem) {
  struct Case {
    const char* Name;
    u16 Status;
    bool SameMasks;
  };
  const Case cases[] = {
      {"not handled", 0, false},
      {"error", HXPR_RS_SUPPORT | HXPR_RS_ERROR, false},
      {"the masks sent", HXPR_RS_SUPPORT, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ResetOptionControlState();
    ClearJeptSet();
    MakeQueue(kQueueIds, {Id_BootBlock_Open});
    mFirmware.Answer = [&c](u8* buffer) {
      SetStatusIn(buffer, c.Status);
      if (!c.SameMasks) {
        // If taken, these masks would swap the selected B item for P through the capsule.
        PutMasksIn(buffer, 0x2, 0x800001);
      }
    };
    SetWords({"/b"});
    ASSERT_TRUE(CollectOptionControl(&gArgList));
    ApplyOptionControl(mBench.Queue());
    EXPECT_EQ(SelectedIds(), std::vector<u32>{Id_BootBlock_Open});
    EXPECT_EQ(GetJeptSet().Commands, 0u);
  }
  // Nothing collected: nothing sent.
  ResetOptionControlState();
  mFirmware.Requests.clear();
  // Nothing was collected after the reset, so the passes send no request.
  ApplyOptionControl(mBench.Queue());
  EXPECT_TRUE(RequestsOf(HXPR_TYPE_OPTION_CONTROL).empty());
}

}  // namespace
