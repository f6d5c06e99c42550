// UEFI variables through efivarfs and through the legacy sysfs interface,
// on simulated machines.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "EfiVariables.h"
#include "FakePlatform.h"
#include "LinuxTestMachine.h"

namespace KIV_TEST_FILE {

// The vendor GUID of every variable in these tests except the SecureBoot ones, which pass
// kGlobalVariableGuid.
constexpr EFI_GUID kTestGuid = {0x4696E96D, 0xE8D8, 0x4703, {0xBF, 0x7B, 0x95, 0xC0, 0xBF, 0x14, 0xF3, 0xE6}};

// The machine path of a variable's efivarfs file, named by EfiVariableFileName from the name and
// GUID together.
std::string Efivar(const char* name, const EFI_GUID& guid = kTestGuid) {
  return "/sys/firmware/efi/efivars/" + EfiVariableFileName(name, guid);
}

// The machine path of a variable's directory under the legacy interface; its data and raw_var
// files sit inside it.
std::string LegacyDir(const char* name, const EFI_GUID& guid = kTestGuid) {
  return "/sys/firmware/efi/vars/" + EfiVariableFileName(name, guid);
}

// Each test starts on a machine whose firmware directory offers efivarfs, as the first test's
// opening check shows; tests that need the legacy interface switch to it themselves.
class EfiVariablesTest : public LinuxMachineTest {
 protected:
  // A machine with the legacy interface instead of efivarfs.
  void UseLegacyInterface() {
    std::string error;
    // Removing efivars alone leaves /sys/firmware/efi in place, so the vars directory with its
    // new_var file becomes the only interface; the reset drops the detected mode so the next call
    // looks again.
    ASSERT_EQ(system(("rm -rf " + HostPath("/sys/firmware/efi/efivars")).c_str()), 0);
    ASSERT_TRUE(MakeMachineDirectory(Machine, "/sys/firmware/efi/vars"));
    ASSERT_TRUE(WriteMachineText(Machine, "/sys/firmware/efi/vars/new_var", "", 0644));
    ResetEfiVariablesState();
  }

  // Reads a variable into bytes; the status.
  u32 Read(const char* name, Bytes* data, const EFI_GUID& guid = kTestGuid) {
    // Ownership of the block passes to the caller on success, so it is copied into data and freed
    // here; on any other status block and size are not read and data keeps what it held.
    u8* block = nullptr;
    u32 size = 0xDEAD;
    const u32 status = ReadEfiVariable(name, &guid, &block, &size);
    if (status == KIV_SUCCESS) {
      data->assign(block, block + size);
      MemFree(block);
    }
    return status;
  }
};

// Detection prefers efivarfs, then the legacy directory, then reports none; each switch of the
// machine's layout needs ResetEfiVariablesState because a found interface is kept.
TEST_F(EfiVariablesTest, InterfaceIsEfivarfsThenLegacyThenNone) {
  EXPECT_EQ(GetEfiVarsMode(), EFI_VARS_MODE_EFIVARFS);

  UseLegacyInterface();
  EXPECT_EQ(GetEfiVarsMode(), EFI_VARS_MODE_LEGACY);

  ASSERT_EQ(system(("rm -rf " + HostPath("/sys/firmware/efi")).c_str()), 0);
  ResetEfiVariablesState();
  EXPECT_EQ(GetEfiVarsMode(), EFI_VARS_MODE_NONE);
  // None found is not kept: an interface that appears later is found.
  ASSERT_TRUE(MakeMachineDirectory(Machine, "/sys/firmware/efi/efivars"));
  // No reset here: a NONE result is not remembered, so the new directory is seen on the next call.
  EXPECT_EQ(GetEfiVarsMode(), EFI_VARS_MODE_EFIVARFS);
}

// The efivars directory exists, but the host reports its file system as something other than
// efivarfs, so it is not used; the legacy directory then counts as soon as it appears.
TEST_F(EfiVariablesTest, EfivarfsDirectoryOnAnotherFileSystemIsNotEfivarfs) {
  Host.FileSystemType = [](const char*, u64* type) {
    *type = 0xEF53;  // an ordinary disk file system: nothing mounted there
    return 0;
  };
  EXPECT_EQ(GetEfiVarsMode(), EFI_VARS_MODE_NONE);
  ASSERT_TRUE(MakeMachineDirectory(Machine, "/sys/firmware/efi/vars"));
  EXPECT_EQ(GetEfiVarsMode(), EFI_VARS_MODE_LEGACY);
}

TEST_F(EfiVariablesTest, EfivarfsReadsSkipTheAttributes) {
  const struct {
    const char* Name;
    Bytes File;  // empty name: no file
    u32 Status;
    Bytes Data;
  } cases[] = {
      {"data", EfivarfsContent(7, {1, 2, 3}), KIV_SUCCESS, {1, 2, 3}},
      {"attributes only", EfivarfsContent(7, {}), KIV_SUCCESS, {}},
      // Shorter than its attributes: no variable, and no size that wraps.
      {"3 bytes", {7, 0, 0}, KIV_ERR_UNDEFINED, {}},
      {"empty file", {}, KIV_ERR_UNDEFINED, {}},
  };
  // Each case overwrites the same file, and data starts as {0xEE} so a failed read is only checked
  // by its status.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(WriteMachineFile(Machine, Efivar("Var"), c.File, 0444));
    Bytes data = {0xEE};
    EXPECT_EQ(Read("Var", &data), c.Status);
    if (c.Status == KIV_SUCCESS) {
      EXPECT_EQ(data, c.Data);
    }
  }
  Bytes data;
  EXPECT_EQ(Read("Missing", &data), static_cast<u32>(KIV_ERR_UNDEFINED));
  // Null output pointers make even an existing variable read as undefined.
  EXPECT_EQ(ReadEfiVariable("Var", &kTestGuid, nullptr, nullptr), static_cast<u32>(KIV_ERR_UNDEFINED));
}

TEST_F(EfiVariablesTest, LegacyReadHandsOutTheSizeTheDataFileReports) {
  UseLegacyInterface();
  ASSERT_TRUE(WriteMachineFile(Machine, LegacyDir("Var") + "/data", {9, 8, 7, 6}));
  Bytes data;
  ASSERT_EQ(Read("Var", &data), KIV_SUCCESS);
  EXPECT_EQ(data, (Bytes{9, 8, 7, 6}));
  EXPECT_EQ(Read("Missing", &data), static_cast<u32>(KIV_ERR_UNDEFINED));
}

TEST_F(EfiVariablesTest, NoInterfaceReadsAndWritesNothing) {
  ASSERT_EQ(system(("rm -rf " + HostPath("/sys/firmware/efi")).c_str()), 0);
  Bytes data;
  EXPECT_EQ(Read("SecureBoot", &data, kGlobalVariableGuid), static_cast<u32>(KIV_ERR_UNDEFINED));
  const u8 value = 1;
  EXPECT_EQ(WriteEfiVariable("Var", &kTestGuid, &value, 1), static_cast<u32>(KIV_ERR_UNDEFINED));
}

// A 0444 immutable file with attributes 6 is rewritten with attributes 7 and the new data, and the
// immutable flag is set again afterwards.
TEST_F(EfiVariablesTest, EfivarfsWriteIsWritableOnlyDuringTheWrite) {
  ASSERT_TRUE(WriteMachineFile(Machine, Efivar("Var"), EfivarfsContent(6, {1, 2, 3, 4, 5}), 0444));
  const u8 data[] = {0xAA, 0xBB};
  ASSERT_EQ(WriteEfiVariable("Var", &kTestGuid, data, sizeof data), KIV_SUCCESS);
  EXPECT_EQ(ReadBytes(Efivar("Var")), EfivarfsContent(7, {0xAA, 0xBB}));
  EXPECT_TRUE(IsImmutable(Efivar("Var")));

  // One write of attributes and data, between the two flag changes.
  const std::string path = Efivar("Var");
  // The 6 bytes are the 4-byte attribute word plus the 2 data bytes, sent in one write rather than
  // as two.
  const std::vector<std::string> expected = {
      "flags " + path + " -immutable",
      "open w,trunc " + path,
      "write " + path + " 6 bytes",
      "flags " + path + " +immutable",
  };
  std::vector<std::string> actual;
  // Only flag changes, opens for writing and writes are kept, so reads and other trace lines do
  // not disturb the order check.
  for (const std::string& line : Trace()) {
    if (line.rfind("flags", 0) == 0 || line.rfind("write", 0) == 0 || line.rfind("open w", 0) == 0) {
      actual.push_back(line);
    }
  }
  EXPECT_EQ(actual, expected);
}

TEST_F(EfiVariablesTest, FailedEfivarfsWriteLeavesTheFileImmutable) {
  ASSERT_TRUE(WriteMachineFile(Machine, Efivar("Var"), EfivarfsContent(7, {1}), 0444));
  // A write that fails outright and, next, one that comes up a byte short both count as failures,
  // and both put the immutable flag back.
  Host.Write = [](int, const void*, u64) -> long {
    errno = ENOSPC;
    return -1;
  };
  const u8 data[] = {2};
  EXPECT_EQ(WriteEfiVariable("Var", &kTestGuid, data, 1), static_cast<u32>(KIV_ERR_UNDEFINED));
  EXPECT_TRUE(IsImmutable(Efivar("Var")));

  Host.Write = [](int, const void*, u64 size) -> long { return static_cast<long>(size) - 1; };
  EXPECT_EQ(WriteEfiVariable("Var", &kTestGuid, data, 1), static_cast<u32>(KIV_ERR_UNDEFINED));
  EXPECT_TRUE(IsImmutable(Efivar("Var")));
}

// efivarfs only rewrites a variable that already has a file; with none, nothing is opened for
// writing and nothing is written.
TEST_F(EfiVariablesTest, NewVariableCannotBeCreatedOnEfivarfs) {
  const u8 data[] = {1};
  EXPECT_EQ(WriteEfiVariable("NewVar", &kTestGuid, data, 1), static_cast<u32>(KIV_ERR_UNDEFINED));
  EXPECT_FALSE(Exists(Efivar("NewVar")));
  EXPECT_TRUE(TraceOf("write").empty());
}

// Each step of a flag change fails with its own status: opening the file, reading its flags,
// writing them.
TEST_F(EfiVariablesTest, ImmutableFlagFailuresHaveTheirOwnStatuses) {
  ASSERT_TRUE(WriteMachineFile(Machine, Efivar("Var"), EfivarfsContent(7, {1}), 0444));
  EXPECT_EQ(SetImmutableFlag(Efivar("Missing").c_str(), 1), static_cast<u32>(KIV_ERR_FILE_OPEN));

  Host.GetFileFlags = [](int, u32*) { return -1; };
  EXPECT_EQ(SetImmutableFlag(Efivar("Var").c_str(), 0), static_cast<u32>(KIV_ERR_FILE_READ));
  // Host is restored in full so the next step's single fault is the only one.
  Host = kSimHostOperations;

  Host.SetFileFlags = [](int, u32) { return -1; };
  EXPECT_EQ(SetImmutableFlag(Efivar("Var").c_str(), 0), static_cast<u32>(KIV_ERR_FILE_WRITE));
  // Already as wished: nothing to write, so nothing fails.
  EXPECT_EQ(SetImmutableFlag(Efivar("Var").c_str(), 1), KIV_SUCCESS);
  Host = kSimHostOperations;

  EXPECT_EQ(SetImmutableFlag(Efivar("Var").c_str(), 0), KIV_SUCCESS);
  EXPECT_FALSE(IsImmutable(Efivar("Var")));
  EXPECT_EQ(SetImmutableFlag(Efivar("Var").c_str(), 1), KIV_SUCCESS);
  EXPECT_TRUE(IsImmutable(Efivar("Var")));
}

// A failed flag change sends the write to the legacy interface.
TEST_F(EfiVariablesTest, FlagFailureFallsBackToTheLegacyInterface) {
  ASSERT_TRUE(WriteMachineFile(Machine, Efivar("Var"), EfivarfsContent(7, {1}), 0444));
  ASSERT_TRUE(MakeMachineDirectory(Machine, "/sys/firmware/efi/vars"));
  ASSERT_TRUE(WriteMachineText(Machine, "/sys/firmware/efi/vars/new_var", ""));
  // Reading the flags fails, so the efivarfs path gives up; the write then goes through new_var,
  // since Var has no legacy directory, and the efivarfs file keeps its old content.
  Host.GetFileFlags = [](int, u32*) { return -1; };
  const u8 data[] = {5};
  EXPECT_EQ(WriteEfiVariable("Var", &kTestGuid, data, 1), KIV_SUCCESS);
  EXPECT_EQ(ReadBytes("/sys/firmware/efi/vars/new_var").size(), sizeof(LegacyEfiVariable));
  EXPECT_EQ(ReadBytes(Efivar("Var")), EfivarfsContent(7, {1}));
}

TEST_F(EfiVariablesTest, LegacyWriteSendsTheWholeRecord) {
  UseLegacyInterface();
  ASSERT_TRUE(WriteMachineText(Machine, LegacyDir("Old") + "/raw_var", ""));
  const u8 data[] = {0x11, 0x22, 0x33};

  // An existing variable through its raw_var, a new one through new_var.
  const struct {
    const char* Name;
    std::string Target;
  } cases[] = {{"Old", LegacyDir("Old") + "/raw_var"}, {"New", "/sys/firmware/efi/vars/new_var"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_EQ(WriteEfiVariable(c.Name, &kTestGuid, data, sizeof data), KIV_SUCCESS);
    const Bytes written = ReadBytes(c.Target);
    ASSERT_EQ(written.size(), sizeof(LegacyEfiVariable));
    LegacyEfiVariable record;
    memcpy(&record, written.data(), sizeof record);
    // All 512 name slots are checked: each character of the name widened to 16 bits, the rest
    // zero.
    for (size_t i = 0; i < 512; i++) {
      EXPECT_EQ(record.VariableName[i], i < strlen(c.Name) ? static_cast<u16>(c.Name[i]) : 0) << i;
    }
    EXPECT_EQ(memcmp(&record.VendorGuid, &kTestGuid, sizeof kTestGuid), 0);
    EXPECT_EQ(record.DataSize, sizeof data);
    EXPECT_EQ(memcmp(record.Data, data, sizeof data), 0);
    // Data past DataSize is zero up to the record's 1024 data bytes; Status is 0 and Attributes is
    // 7, as in the efivarfs write.
    EXPECT_EQ(Bytes(record.Data + sizeof data, record.Data + 1024), Bytes(1024 - sizeof data, 0));
    EXPECT_EQ(record.Status, 0u);
    EXPECT_EQ(record.Attributes, 7u);
    // The target is emptied again before the next case.
    ASSERT_TRUE(WriteMachineText(Machine, c.Target, ""));
  }
}

TEST_F(EfiVariablesTest, LegacyWriteRefusesWhatTheRecordCannotHold) {
  UseLegacyInterface();
  // 1025 bytes overflow the 1024-byte data field and are refused, 1024 fits exactly; a
  // 512-character name fills every name slot and is refused as well.
  const Bytes big(1025, 1);
  EXPECT_EQ(WriteEfiVariable("Var", &kTestGuid, big.data(), 1025), static_cast<u32>(KIV_ERR_UNDEFINED));
  EXPECT_EQ(WriteEfiVariable("Var", &kTestGuid, big.data(), 1024), KIV_SUCCESS);
  const std::string longName(512, 'N');
  EXPECT_EQ(WriteEfiVariable(longName.c_str(), &kTestGuid, big.data(), 1), static_cast<u32>(KIV_ERR_UNDEFINED));
  // Two writes were refused before anything was written; one went through.
  EXPECT_EQ(TraceOf("write").size(), 1u);
}

TEST_F(EfiVariablesTest, LegacyShortWriteFails) {
  UseLegacyInterface();
  // Half of the record written is a failure, not a partial success.
  Host.Write = [](int, const void*, u64 size) -> long { return static_cast<long>(size / 2); };
  const u8 data[] = {1};
  EXPECT_EQ(WriteEfiVariable("Var", &kTestGuid, data, 1), static_cast<u32>(KIV_ERR_UNDEFINED));
}

TEST_F(EfiVariablesTest, SecureBootProbe) {
  const std::string path = Efivar("SecureBoot", kGlobalVariableGuid);
  const struct {
    const char* Name;
    Bytes File;  // empty: no variable
    bool Enabled;
  } cases[] = {
      {"on", EfivarfsContent(6, {1}), true},
      {"off", EfivarfsContent(6, {0}), false},
      {"absent", {}, false},
      // No state byte at all: off, and nothing read past the data.
      {"empty", EfivarfsContent(6, {}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    unlink(HostPath(path).c_str());
    if (!c.File.empty()) {
      ASSERT_TRUE(WriteMachineFile(Machine, path, c.File, 0444));
    }
    // The state byte is the first data byte after the attributes; an absent or empty variable
    // reads as off, and continueFlag stays 1 in every case, so the probe never stops the run.
    u8 continueFlag = 1;
    ProbeSecureBoot(&gArgList, &continueFlag);
    EXPECT_EQ(IsSecureBootEnabled(), c.Enabled);
    EXPECT_EQ(continueFlag, 1);
  }
}

// Exactly three characters are widened: the byte 0xE9 becomes 0x00E9 without sign extension, and
// wide[3] keeps 0xFFFF because no terminator is written.
TEST(AsciiToUtf16, WidensWithoutTerminator) {
  u16 wide[4] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
  AsciiToUtf16("Ab\xE9", wide, 3);
  EXPECT_EQ(wide[0], u'A');
  EXPECT_EQ(wide[1], u'b');
  EXPECT_EQ(wide[2], 0xE9);
  EXPECT_EQ(wide[3], 0xFFFF);
}

// The dump prints a header with the low 32 bits of the data address as eight hex digits, then each
// byte as two upper-case hex digits and a space, ending a line after every 16 bytes and after a
// final partial line; size 0 prints the header alone.
TEST_F(EfiVariablesTest, DebugDumpShowsTheBytesSixteenToALine) {
  const struct {
    u32 Size;
    const char* Lines;
  } cases[] = {
      {0, ""},
      {3, "00 01 02 \n"},
      {16, "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F \n"},
      {18, "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F \nF0 F1 \n"},
  };
  u8 data[18];
  for (u32 i = 0; i < sizeof data; i++) {
    // Bytes 0 to 15 hold their index and bytes 16 and 17 hold 0xF0 and 0xF1, so the second line of
    // the 18-byte case is distinct from the first.
    data[i] = static_cast<u8>(i < 16 ? i : 0xF0 + i - 16);
  }
  FakePlatform console;
  gFakePlatform = &console;
  // Output goes through CapturePrint into the console of gFakePlatform; both globals are put back
  // after the loop.
  const PrintFunction saved = gPrint;
  gPrint = CapturePrint;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Size);
    console.Output.clear();
    DumpEfiVariable(data, c.Size);
    char head[64];
    snprintf(head, sizeof head, "[DEBUG] Dump variable from: %08X\n",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(data)));
    EXPECT_EQ(console.Output, std::string(head) + c.Lines);
  }
  gPrint = saved;
  gFakePlatform = nullptr;
}

}  // namespace
