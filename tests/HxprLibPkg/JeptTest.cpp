// The JEPT command set: its numbered commands and counters, the ROM-hole
// GUID, the request bytes and the reading of the firmware's Status.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <tuple>
#include <vector>

#include "HxprFakeFirmware.h"
#include "Jept.h"

namespace KIV_TEST_FILE {

using Bytes = std::vector<u8>;

class JeptTest : public HxprFakeTest {
 protected:
  // After the base SetUp, every JEPT request gets kJeptAccepted at kJeptStatusOffset on top of the
  // plain answer.
  void SetUp() override {
    HxprFakeTest::SetUp();
    gPrint = CapturePrint;
    // A firmware that takes the set accepts every well-formed step.
    mFirmware.Answer = [](u8* buffer) {
      const u32 accepted = kJeptAccepted;
      memcpy(buffer + kJeptStatusOffset, &accepted, sizeof accepted);
    };
  }
};

// ---------------------------------------------------------------------------
// Numbered commands

struct IndexedStep {
  // When true the step calls AddJeptIndexedCommand, otherwise RemoveJeptIndexedCommand.
  bool Add;
  u64 Command;
  u8 N;
  // The return value the step expects.
  bool Taken;
};

struct IndexedCase {
  const char* Name;
  std::vector<IndexedStep> Steps;
  u64 Commands;
  u64 Kn;
  u64 Ln;
  // The four 64-bit words of SmbiosTypes. Type t sits in word t / 64 at bit t % 64, so 200 is word
  // 3 with 0x100.
  std::array<u64, 4> Map;
  u8 KnCount;
  u8 LnCount;
  u8 SmbiosCount;
};

// Kn and Ln indexes 0 to 15 set their own bit fields and counts. An index of 16 or more, for Kn or
// Ln, sets the SMBIOS map bit of that number instead. The command bit is cleared only when its
// count falls to 0, and only Kn, Ln and Rn are taken.
TEST_F(JeptTest, NumberedCommandsAndCounters) {
  const IndexedCase cases[] = {
      {"two blocks, one removed",
       {{true, HXPR_JEPT_KN, 1, true}, {true, HXPR_JEPT_KN, 3, true}, {false, HXPR_JEPT_KN, 1, true}},
       HXPR_JEPT_KN,
       0x8,
       0,
       {},
       1,
       0,
       0},
      {"both blocks removed",
       {{true, HXPR_JEPT_KN, 1, true},
        {true, HXPR_JEPT_KN, 3, true},
        {false, HXPR_JEPT_KN, 1, true},
        {false, HXPR_JEPT_KN, 3, true}},
       0,
       0,
       0,
       {},
       0,
       0,
       0},
      {"holes 0 and 15",
       {{true, HXPR_JEPT_LN, 0, true}, {true, HXPR_JEPT_LN, 15, true}},
       HXPR_JEPT_LN,
       0,
       0x8001,
       {},
       0,
       2,
       0},
      {"hole 20 goes into the map", {{true, HXPR_JEPT_LN, 20, true}}, HXPR_JEPT_LN, 0, 0, {1u << 20, 0, 0, 0}, 0, 0, 1},
      {"block 16 goes into the map",
       {{true, HXPR_JEPT_KN, 16, true}},
       HXPR_JEPT_KN,
       0,
       0,
       {1u << 16, 0, 0, 0},
       0,
       0,
       1},
      {"SMBIOS type 200", {{true, HXPR_JEPT_RN, 200, true}}, HXPR_JEPT_RN, 0, 0, {0, 0, 0, 0x100}, 0, 0, 1},
      {"SMBIOS types 0 and 255",
       {{true, HXPR_JEPT_RN, 0, true}, {true, HXPR_JEPT_RN, 255, true}, {false, HXPR_JEPT_RN, 0, true}},
       HXPR_JEPT_RN,
       0,
       0,
       {0, 0, 0, u64{1} << 63},
       0,
       0,
       1},
      {"SMBIOS type 3 for a block", {{true, HXPR_JEPT_RN, 3, true}}, HXPR_JEPT_RN, 0, 0, {0x8, 0, 0, 0}, 0, 0, 1},
      // Removing what was never added clears the bit and leaves the count.
      {"removal at count 0",
       {{true, HXPR_JEPT_LN, 2, true}, {false, HXPR_JEPT_KN, 2, true}},
       HXPR_JEPT_LN,
       0,
       0x4,
       {},
       0,
       1,
       0},
      {"other commands are refused",
       {{true, HXPR_JEPT_P, 1, false}, {true, HXPR_JEPT_K, 1, false}, {false, HXPR_JEPT_L, 1, false}},
       0,
       0,
       0,
       {},
       0,
       0,
       0},
  };
  for (const IndexedCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case starts from an empty set and zero counts.
    ClearJeptSet();
    for (const IndexedStep& step : c.Steps) {
      EXPECT_EQ(step.Add ? AddJeptIndexedCommand(step.Command, step.N) : RemoveJeptIndexedCommand(step.Command, step.N),
                step.Taken);
    }
    const JeptCommandSet& set = GetJeptSet();
    EXPECT_EQ(set.Commands, c.Commands);
    EXPECT_EQ(set.KnBits, c.Kn);
    EXPECT_EQ(set.LnBits, c.Ln);
    for (size_t i = 0; i < 4; i++) {
      EXPECT_EQ(set.SmbiosTypes[i], c.Map[i]) << i;
    }
    EXPECT_EQ(GetJeptKnCount(), c.KnCount);
    EXPECT_EQ(GetJeptLnCount(), c.LnCount);
    EXPECT_EQ(GetJeptSmbiosCount(), c.SmbiosCount);
  }
}

TEST_F(JeptTest, PlainCommandsAndBits) {
  // AddJeptCommand ORs the bits in, and RemoveJeptCommand clears them. Clearing HXPR_JEPT_N, which
  // was never set, does no harm.
  AddJeptCommand(HXPR_JEPT_P | HXPR_JEPT_PDR);
  AddJeptCommand(HXPR_JEPT_B);
  RemoveJeptCommand(HXPR_JEPT_P | HXPR_JEPT_N);
  EXPECT_EQ(GetJeptSet().Commands, HXPR_JEPT_B | HXPR_JEPT_PDR);
  // BitFromIndex gives 1 << n for n below 64 and 0 from 64 up. Index 37 is HXPR_JEPT_PDR.
  const std::pair<u8, u64> bits[] = {{0, 1}, {5, 0x20}, {37, HXPR_JEPT_PDR}, {63, u64{1} << 63}, {64, 0}, {255, 0}};
  for (const auto& [n, bit] : bits) {
    EXPECT_EQ(BitFromIndex(n), bit) << int{n};
  }
  u8 flag = 0;
  // Resetting sets the flag to 1 and empties the set.
  ResetJeptState(nullptr, &flag);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(GetJeptSet().Commands, 0u);
}

TEST_F(JeptTest, RomHoleGuid) {
  const EFI_GUID guid = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
  const EFI_GUID other = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 9}};
  // A null GUID is refused and the set is left unchanged.
  EXPECT_FALSE(SetJeptRomHoleGuid(nullptr));
  EXPECT_EQ(GetJeptSet().Commands, 0u);
  EXPECT_TRUE(SetJeptRomHoleGuid(&guid));
  EXPECT_EQ(GetJeptSet().Commands, HXPR_JEPT_ROMHOLE);
  EXPECT_EQ(memcmp(GetJeptSet().RomHoleGuid, &guid, 16), 0);
  // Clearing needs the same 16 bytes. A GUID that differs only in its last byte, or null, leaves
  // the bit and the GUID in place.
  EXPECT_FALSE(ClearJeptRomHoleGuid(&other));
  EXPECT_FALSE(ClearJeptRomHoleGuid(nullptr));
  EXPECT_EQ(GetJeptSet().Commands, HXPR_JEPT_ROMHOLE);
  EXPECT_TRUE(ClearJeptRomHoleGuid(&guid));
  EXPECT_EQ(GetJeptSet().Commands, 0u);
  // A successful clear zeroes all 16 GUID bytes as well as the command bit.
  EXPECT_EQ(Bytes(GetJeptSet().RomHoleGuid, GetJeptSet().RomHoleGuid + 16), Bytes(16, 0));
}

// ---------------------------------------------------------------------------
// The request

Bytes SetBytes() {
  // The set's raw bytes, in the order they lie in memory.
  Bytes bytes(sizeof(JeptCommandSet));
  memcpy(bytes.data(), &GetJeptSet(), bytes.size());
  return bytes;
}

TEST_F(JeptTest, CopyLeavesOutTheLength) {
  AddJeptCommand(HXPR_JEPT_P);
  ASSERT_TRUE(AddJeptIndexedCommand(HXPR_JEPT_LN, 4));
  u8 copy[kJeptSetLength];
  // The copy is the set without its first four bytes, its length field, so set offset n is copy
  // offset n - 4.
  CopyJeptSet(copy);
  const Bytes set = SetBytes();
  EXPECT_EQ(Bytes(copy, copy + sizeof copy), Bytes(set.begin() + 4, set.end()));
  EXPECT_EQ(copy[8], 0x01);   // Commands at 12 of the set
  EXPECT_EQ(copy[24], 0x10);  // Ln bits at 28
}

TEST_F(JeptTest, RequestsByteForByte) {
  AddJeptCommand(HXPR_JEPT_B | HXPR_JEPT_CAPSULE | HXPR_JEPT_EC);
  ASSERT_TRUE(AddJeptIndexedCommand(HXPR_JEPT_KN, 2));
  ASSERT_TRUE(AddJeptIndexedCommand(HXPR_JEPT_RN, 70));
  // Whatever the buffer held before, the request is all there is in it.
  memset(HxprBuffer().data(), 0xCC, HxprBuffer().size());
  // The version query comes first, so the header carries 0x210. Only the JEPT requests after it
  // are counted.
  ASSERT_EQ(GetHxprVersion(), 0x210);
  mFirmware.Requests.clear();
  ASSERT_EQ(SendJeptSet(), KIV_SUCCESS);
  const auto requests = RequestsOf(HXPR_TYPE_JEPT);
  ASSERT_EQ(requests.size(), 2u);

  // The header says 42 bytes and the record header at 18 says 16, both for the start request and
  // for the set request.
  const Bytes head = {'H', 'X', 'P', 'R', 0x10, 0x02, 42, 0, 0, 0, 0x04, 0, 0, 0, 18, 0, 4, 0, 0x5D, 1, 16, 0};
  const Bytes start = {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0};
  // The first u32 of each payload is the sub-function that the Answers test reads: 1 for the
  // start, 2 for the set.
  const Bytes commandSet = {2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0};
  Bytes set = SetBytes();
  set[0] = 80;
  for (const auto& [request, payload, tail] :
       {std::tuple{requests[0], start, Bytes()}, std::tuple{requests[1], commandSet, set}}) {
    EXPECT_EQ(Bytes(request.begin(), request.begin() + 22), head);
    EXPECT_EQ(Bytes(request.begin() + 22, request.begin() + 38), Bytes(16, 0));
    EXPECT_EQ(Bytes(request.begin() + 38, request.begin() + 42), (Bytes{0xAA, 0x55, 0xFF, 0xFF}));
    EXPECT_EQ(Bytes(request.begin() + 42, request.begin() + 58), payload);
    EXPECT_EQ(Bytes(request.begin() + 58, request.begin() + 58 + static_cast<long>(tail.size())), tail);
    const size_t end = 58 + tail.size();
    // Everything after the tail must be zero.
    EXPECT_EQ(Bytes(request.begin() + static_cast<long>(end), request.end()), Bytes(request.size() - end, 0));
  }
  // The set's own length field stays as it was: only the copy sent says 80.
  EXPECT_EQ(GetJeptSet().Length, 0u);
}

struct JeptAnswerCase {
  const char* Name;
  bool Present;
  u32 StartStatus;  // answered
  u32 SetStatus;
  KivStatus Result;
  size_t Sent;
  // It is written over the start's header word, so 0 means not handled.
  u16 StartHandled = HXPR_RS_SUPPORT;  // the start's answer status word
};

// Only a handled start without the error bit, answered with Status 0, leads on to the set request.
// Otherwise only the start is sent and the result is KIV_ERR_BIOS_REPORT. A nonzero Status for
// either step also gives KIV_ERR_BIOS_REPORT.
TEST_F(JeptTest, Answers) {
  const JeptAnswerCase cases[] = {
      {"both accepted", true, 0, 0, KIV_SUCCESS, 2},
      {"start refused: no set", true, 1, 0, KIV_ERR_BIOS_REPORT, 1},
      {"set refused", true, 0, 5, KIV_ERR_BIOS_REPORT, 2},
      // The start goes out with Status 0, which also means accepted: only a
      // handled answer without the error bit counts.
      {"no HXPR", false, 0, 0, KIV_ERR_BIOS_REPORT, 1},
      {"start not handled", true, 0, 0, KIV_ERR_BIOS_REPORT, 1, 0},
      {"start answered with the error bit", true, 0, 0, KIV_ERR_BIOS_REPORT, 1, HXPR_RS_SUPPORT | HXPR_RS_ERROR},
  };
  for (const JeptAnswerCase& c : cases) {
    SCOPED_TRACE(c.Name);
    mFirmware.Requests.clear();
    // Present is set again in each case, so the "no HXPR" case does not leak into later cases.
    mFirmware.Present = c.Present;
    mFirmware.Answer = [&c](u8* buffer) {
      u32 sub;
      memcpy(&sub, buffer + kJeptPayloadOffset, sizeof sub);
      const u32 status = sub == JEPT_START ? c.StartStatus : c.SetStatus;
      memcpy(buffer + kJeptStatusOffset, &status, sizeof status);
      if (sub == JEPT_START) {
        // Only the start's header word is changed. The set's answer keeps the plain support bit.
        SetStatusIn(buffer, c.StartHandled);
      }
    };
    EXPECT_EQ(SendJeptSet(), c.Result);
    EXPECT_EQ(RequestsOf(HXPR_TYPE_JEPT).size(), c.Sent);
  }
  // Either step called with a null argument returns KIV_ERR_UNKNOWN_COMMAND.
  EXPECT_EQ(SendJeptStart(nullptr), KIV_ERR_UNKNOWN_COMMAND);
  EXPECT_EQ(SendJeptCommandSet(nullptr), KIV_ERR_UNKNOWN_COMMAND);
}

TEST_F(JeptTest, NoBufferNoRequest) {
  // With the SMI buffer freed, no request can be built or sent.
  FreeSmiBuffer();
  EXPECT_TRUE(PrepareJeptRequest().empty());
  EXPECT_EQ(SendJeptSet(), KIV_ERR_UNKNOWN_COMMAND);
  EXPECT_TRUE(RequestsOf(HXPR_TYPE_JEPT).empty());
}

TEST_F(JeptTest, DebugListing) {
  AddJeptCommand(HXPR_JEPT_P | HXPR_JEPT_B | HXPR_JEPT_CLRCFG | HXPR_JEPT_PDR | HXPR_JEPT_SHUTDOWN);
  ASSERT_TRUE(AddJeptIndexedCommand(HXPR_JEPT_KN, 3));
  ASSERT_TRUE(AddJeptIndexedCommand(HXPR_JEPT_RN, 200));
  ASSERT_TRUE(AddJeptIndexedCommand(HXPR_JEPT_LN, 1));
  DumpJeptSet();
  // Kn 3 prints as 08 and Ln 1 as 02. The SMBIOS words are listed from word 3 down, so type 200's
  // 0x100 comes first. The last line names every command bit set, each followed by a space.
  EXPECT_EQ(mPlatform.Output,
            "[DEBUG] JEPT Commands              : 0000002044140403\n"
            "[DEBUG] JEPT Kn bits               : 08\n"
            "[DEBUG] JEPT Ln bits               : 02\n"
            "[DEBUG] JEPT SMBios reserved types :\n"
            "[DEBUG] 0000000000000100 0000000000000000 0000000000000000 0000000000000000\n"
            "[DEBUG] Enabled commands:\n"
            "\tHXPR_JEPT_CLRCFG HXPR_JEPT_RN HXPR_JEPT_B HXPR_JEPT_P HXPR_JEPT_KN HXPR_JEPT_LN HXPR_JEPT_SHUTDOWN "
            "HXPR_JEPT_PDR \n");
}

}  // namespace
