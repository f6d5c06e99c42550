// The secure SMM mailbox on simulated machines whose firmware guards its SMM
// communication: the lock (forced when another holds it, through the
// registers without a table), the registers packed around each port write
// from revision 2 on, the release at exit, and every address the table and
// the mailbox name checked before it is used.
#include "SmmBufferSecurity.h"

#include <string.h>

#include <utility>

#include "../PlatformLib/Linux/LinuxTestMachine.h"
#include "PhysicalMemory.h"
#include "PortIo.h"
#include "SimFirmware.h"
#include "SmiDataBuffer.h"
#include "VerboseLog.h"

namespace KIV_TEST_FILE {

using Settings = std::vector<std::pair<std::string, std::string>>;

const std::string kLock =
    "smi port=0xb2 value=0xd9 edi=0x0 esi=0x11000 ebp=0x0 ebx=0x0 edx=0xb2 ecx=0xc0000001 eax=0xd9";
const std::string kForcedLock =
    "smi port=0xb2 value=0xd9 edi=0x1 esi=0x11000 ebp=0x0 ebx=0x0 edx=0xb2 ecx=0xc0000001 eax=0xd9";
const std::string kRelease =
    "smi port=0xb2 value=0xd9 edi=0x0 esi=0x0 ebp=0x0 ebx=0x0 edx=0xb2 ecx=0xc0000002 eax=0xd9";
const std::string kMapMailbox = "mmap /dev/mem 0x7c000000+0x50";
const std::string kMapBuffer = "mmap /dev/mem 0x7c010000+0x11000";

class SmmMailboxTest : public LinuxMachineTest {
 protected:
  // The machine with a mailbox of the profile and the firmware's settings,
  // opened afresh; the trace starts empty.
  void MakeMailbox(const MailboxProfile& profile, const Settings& settings = {}) {
    ASSERT_TRUE(AddMailbox(Machine, profile));
    for (const auto& [key, value] : settings) {
      ASSERT_TRUE(SetFirmwareSetting(Machine, key, value));
    }
    SimMachineClose();
    unlink(HostPath("/trace.log").c_str());
    ASSERT_TRUE(SimMachineOpen(Machine.c_str()));
  }

  // Start-up's order: the SMI port, the port method, the memory method.
  KivStatus Start() {
    gSmiPort = 0xB2;
    EXPECT_TRUE(SelectPortIoMethod());
    return SelectMemoryMethod();
  }

  // The trace lines that are not opens, in order.
  std::vector<std::string> Actions() const {
    std::vector<std::string> actions;
    for (const std::string& line : Trace()) {
      if (line.rfind("open ", 0) != 0 && line.rfind("start ", 0) != 0) {
        actions.push_back(line);
      }
    }
    return actions;
  }

  SecureSmmMailbox Mailbox() const {
    SecureSmmMailbox mailbox = {};
    EXPECT_TRUE(SimReadPhysical(kDefaultMailboxAddress, &mailbox, sizeof mailbox));
    return mailbox;
  }

  void PutMailbox(const SecureSmmMailbox& mailbox) {
    ASSERT_TRUE(SimWritePhysical(kDefaultMailboxAddress, &mailbox, sizeof mailbox));
  }
};

MailboxProfile Revision(u16 revision) {
  MailboxProfile profile;
  profile.Revision = revision;
  return profile;
}

// Lock, a request answered in the lent buffer, the answer registers, and
// the release at exit, for each revision: from 2 on the registers travel in
// the mailbox and come back from there.
TEST_F(SmmMailboxTest, LockServeAndReleaseByRevision) {
  for (const u16 revision : {u16{1}, u16{2}, u16{3}}) {
    SCOPED_TRACE(revision);
    TearDown();
    SetUp();
    MakeMailbox(Revision(revision));
    ASSERT_EQ(Start(), KIV_SUCCESS);
    EXPECT_EQ(SmiBufferPhysical, kDefaultMailboxBuffer);
    EXPECT_EQ(SmiBufferSize, kSecureSmmBufferSize);
    EXPECT_TRUE(IsSmmMailboxActive());
    EXPECT_EQ(GetMailboxRevision(), revision);
    // The whole mailbox is mapped: the lock writes its size and force words
    // behind the 24-byte header.
    EXPECT_EQ(Actions(), (std::vector<std::string>{"iopl 3", kMapMailbox, kLock,
                                                   "mailbox lock size 0x11000: done (buffer 0x7c010000)", kMapBuffer}));
    const bool packed = revision >= 2;

    // The ROM information lands in the lent buffer.
    SmiWrite8(gSmiPort, 0x25);
    const std::vector<std::string> romInfo = TraceOf("rom-info: ");
    ASSERT_EQ(romInfo.size(), 1u);
    EXPECT_NE(romInfo[0], "rom-info: unanswered");
    EXPECT_EQ(TraceOf("mailbox packed ").size(), packed ? 1u : 0u);
    if (packed) {
      EXPECT_EQ(TraceOf("mailbox packed ").back(),
                "mailbox packed value=0x25 edi=0x0 esi=0x0 ebx=0x7c010000 edx=0x0 ecx=0x0 eax=0x0");
    }

    // The firmware's answer in the registers reaches the frame either way;
    // packed, it came back through the mailbox, whose command is done.
    VARAZIDU_CPU_CONTEXT frame = {};
    IoWrite8WithRegisters(gSmiPort, 0x7F, &frame);
    EXPECT_EQ(frame.Ebx, 0x7A000000u);
    const SecureSmmMailbox answered = Mailbox();
    EXPECT_EQ(u64{answered.Ebx}, packed ? 0x7A000000u : 0u);
    EXPECT_EQ(u32{answered.Command}, 0u);
    EXPECT_EQ(u64{answered.BufferAddress}, kDefaultMailboxBuffer);

    // At exit the buffer goes back through the still mapped mailbox, then
    // the mappings are undone. Revision 1 reads the release in the
    // registers.
    const size_t before = Actions().size();
    ReleasePlatformMemory();
    const std::vector<std::string> actions = Actions();
    EXPECT_EQ(
        std::vector<std::string>(actions.begin() + static_cast<long>(before), actions.end()),
        (std::vector<std::string>{kRelease, packed ? "mailbox release: done" : "mailbox release (registers): done",
                                  "munmap /dev/mem 0x7c010000+0x11000", "munmap /dev/mem 0x7c000000+0x50"}));
    EXPECT_FALSE(IsSmmMailboxActive());
    EXPECT_EQ(u32{Mailbox().Command}, 0u);
  }
}

TEST_F(SmmMailboxTest, TheTablesSmiValueCarriesLockAndRelease) {
  const struct {
    u32 SwSmiNumber;
    const char* Value;
  } cases[] = {{0, "0xd9"}, {0x44, "0x44"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value);
    TearDown();
    SetUp();
    MailboxProfile profile;
    profile.SwSmiNumber = c.SwSmiNumber;
    MakeMailbox(profile);
    ASSERT_EQ(Start(), KIV_SUCCESS);
    EXPECT_EQ(GetMailboxSwSmiNumber(), c.SwSmiNumber == 0 ? 0xD9u : c.SwSmiNumber);
    ReleasePlatformMemory();
    const std::vector<std::string> smis = TraceOf("smi port=");
    ASSERT_EQ(smis.size(), 2u);
    for (const std::string& smi : smis) {
      EXPECT_NE(smi.find(std::string(" value=") + c.Value + " "), std::string::npos) << smi;
    }
    EXPECT_EQ(TraceOf("mailbox release: done").size(), 1u);
  }
}

// Another holder's lock: the forced lock takes it, unless the firmware
// refuses that too; then the mailbox is not used, the next provider serves,
// and the guarding firmware refuses its requests.
TEST_F(SmmMailboxTest, LockHeldByAnotherHolder) {
  const struct {
    const char* Name;
    Settings Firmware;
    u64 Buffer;
    std::vector<std::string> Locks;
  } cases[] = {
      {"forced lock takes it",
       {{"mailbox-held", "on"}},
       kDefaultMailboxBuffer,
       {"mailbox lock size 0x11000: refused (held by another)",
        "mailbox forced lock size 0x11000: done (buffer 0x7c010000)"}},
      {"forced lock refused",
       {{"mailbox-held", "on"}, {"mailbox-force-refused", "on"}},
       kDefaultRuntimeBuffer,
       {"mailbox lock size 0x11000: refused (held by another)",
        "mailbox forced lock size 0x11000: refused (held by another, not forced)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TearDown();
    SetUp();
    MakeMailbox(MailboxProfile{}, c.Firmware);
    ASSERT_EQ(Start(), KIV_SUCCESS);
    EXPECT_EQ(SmiBufferPhysical, c.Buffer);
    EXPECT_EQ(TraceOf("mailbox "), c.Locks);
    const std::vector<std::string> smis = TraceOf("smi port=");
    ASSERT_GE(smis.size(), 2u);
    EXPECT_EQ(smis[0], kLock);
    EXPECT_EQ(smis[1], kForcedLock);
    const bool locked = c.Buffer == kDefaultMailboxBuffer;
    // A mailbox the run does not hold carries none of its SMIs.
    EXPECT_EQ(IsSmmMailboxActive(), locked);
    SmiWrite8(gSmiPort, 0x25);
    EXPECT_EQ(TraceOf("rom-info: answered").size(), locked ? 1u : 0u);
    EXPECT_EQ(TraceOf("smi value=0x25: refused, no buffer locked").size(), locked ? 0u : 1u);
  }
}

// Without the table the lock goes through the registers: the answer names
// the mailbox, mapped only when the buffer is first asked for.
TEST_F(SmmMailboxTest, WithoutTableTheRegistersCarryTheLock) {
  MailboxProfile profile = Revision(1);
  profile.Table = false;
  MakeMailbox(profile);
  ASSERT_EQ(Start(), KIV_SUCCESS);
  EXPECT_EQ(GetMailboxRevision(), 0);
  EXPECT_EQ(SmiBufferPhysical, kDefaultMailboxBuffer);
  EXPECT_EQ(Actions(), (std::vector<std::string>{"iopl 3", kLock,
                                                 "mailbox lock (registers) size 0x11000: done (buffer 0x7c010000)",
                                                 kMapMailbox, kMapBuffer}));
  ReleasePlatformMemory();
  EXPECT_EQ(TraceOf("smi port=").back(), kRelease);
  EXPECT_EQ(TraceOf("mailbox release (registers): done").size(), 1u);
}

// A command the firmware has not finished stays in the mailbox: the frame
// then travels in the registers alone.
TEST_F(SmmMailboxTest, PackingLeavesAnUnfinishedCommandAlone) {
  const struct {
    u32 Command;
    bool Packed;
  } cases[] = {{kSmmMailboxLock, false}, {kSmmMailboxRelease, false}, {kSmmMailboxCommand3, false}, {0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Command);
    TearDown();
    SetUp();
    MakeMailbox(Revision(2));
    // The mailbox as the lock finds it: located, no header saved yet.
    ASSERT_EQ(Start(), KIV_SUCCESS);
    ResetSmmMailboxState();
    u64 physical = 0;
    void* mapping = nullptr;
    ASSERT_EQ(LocateSmmMailbox(&physical, &mapping), KIV_SUCCESS);
    SecureSmmMailbox mailbox = Mailbox();
    mailbox.Command = c.Command;
    mailbox.Argument = 0x11000;
    PutMailbox(mailbox);
    VARAZIDU_CPU_CONTEXT frame = {0x1D, 0x15, 0xB9, 0xEB, 0xED, 0xEC, 0xEA};
    PackSmmCommunicate(&frame, 0x26);
    const SecureSmmMailbox after = Mailbox();
    EXPECT_EQ(u32{after.Command}, c.Packed ? kSmmMailboxRegisters : c.Command);
    EXPECT_EQ(u32{after.Argument}, c.Packed ? 0x26u : 0x11000u);
    const u64 registers[] = {after.Eax, after.Ebx, after.Ecx, after.Edx, after.Esi, after.Edi};
    const u64 expected[] = {0xEA, 0xEB, 0xEC, 0xED, 0x15, 0x1D};
    for (size_t i = 0; i < 6; i++) {
      EXPECT_EQ(registers[i], c.Packed ? expected[i] : 0u) << i;
    }
    // What the firmware leaves in the mailbox comes back only when packed.
    SecureSmmMailbox answer = after;
    answer.Ebx = 0x1234567800ABCDEFull;
    PutMailbox(answer);
    UnpackSmmCommunicate(&frame);
    EXPECT_EQ(frame.Ebx, c.Packed ? 0x00ABCDEFu : 0xEBu);
    EXPECT_EQ(frame.Ebp, 0xB9u);
  }
}

// The table is found only whole, with its identifier, and not longer than
// the copy read.
TEST_F(SmmMailboxTest, TableFoundOnlyWholeWithItsIdentifier) {
  const struct {
    const char* Name;
    size_t Length;
    bool WrongGuid;
    bool Found;
  } cases[] = {
      {"72 bytes", 72, false, true},           {"a byte short", 71, false, false},
      {"328 bytes", 328, false, true},         {"a byte past the copy", 329, false, false},
      {"another identifier", 72, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TearDown();
    SetUp();
    MakeMailbox(MailboxProfile{});
    Bytes body = BuildMailboxTable(MailboxProfile{});
    body.erase(body.begin(), body.begin() + 36);
    body.resize(c.Length - 36, 0);
    if (c.WrongGuid) {
      body[0] ^= 1;
    }
    ASSERT_TRUE(WriteMachineFile(Machine, "/sys/firmware/acpi/tables/UEFI", BuildAcpiTable("UEFI", 1, body)));
    // The lock goes through the registers when the table is not found.
    ASSERT_EQ(Start(), KIV_SUCCESS);
    u64 physical = 1;
    void* mapping = &physical;
    EXPECT_EQ(LocateSmmMailbox(&physical, &mapping), c.Found ? KIV_SUCCESS : KIV_ERR_UNDEFINED);
    EXPECT_EQ(physical, c.Found ? kDefaultMailboxAddress : 0u);
    EXPECT_EQ(mapping != nullptr, c.Found);
    EXPECT_EQ(GetMailboxRevision(), c.Found ? 2 : 0);
  }
}

// Addresses from the table and the mailbox are used only when their whole
// range fits: the mailbox's 80 bytes without wrapping and within what the
// processor addresses (40 bits here), the buffer below 4 GiB (the frame
// carries 32 bits of it). A mailbox the table names but the program cannot
// map is never asked for: the lock goes through the registers. A buffer
// that cannot be used fails the memory manager and the lock is handed back
// at once.
TEST_F(SmmMailboxTest, AddressesThatDoNotFitAreNotUsed) {
  const struct {
    const char* Name;
    u64 Mailbox;
    u64 Buffer;
    KivStatus Status;
    const char* Mapped;  // the one mapping made, or null
    KivStatus Located;   // what the table's mailbox comes to
  } cases[] = {
      {"mailbox wraps past 2^64", 0xFFFFFFFFFFFFFFC0ull, kDefaultMailboxBuffer, KIV_SUCCESS, nullptr,
       KIV_ERR_MAP_PHYSICAL},
      {"mailbox at 2^40", u64{1} << 40, kDefaultMailboxBuffer, KIV_SUCCESS, nullptr, KIV_ERR_MAP_PHYSICAL},
      {"mailbox ends past 2^40", (u64{1} << 40) - 0x40, kDefaultMailboxBuffer, KIV_SUCCESS, nullptr,
       KIV_ERR_MAP_PHYSICAL},
      {"buffer ends past 4 GiB", kDefaultMailboxAddress, 0xFFFF0000, KIV_ERR_MEMORY_MANAGER,
       "mmap /dev/mem 0x7c000000+0x50", KIV_SUCCESS},
      {"buffer wraps past 2^64", kDefaultMailboxAddress, 0xFFFFFFFFFFFFF000ull, KIV_ERR_MEMORY_MANAGER,
       "mmap /dev/mem 0x7c000000+0x50", KIV_SUCCESS},
      {"buffer ends at 4 GiB", kDefaultMailboxAddress, 0xFFFEF000, KIV_SUCCESS, nullptr, KIV_SUCCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TearDown();
    SetUp();
    MailboxProfile profile;
    profile.Buffer = c.Buffer;
    MakeMailbox(profile);
    ASSERT_NO_FATAL_FAILURE(SetPhysicalAddressLine("40"));
    if (c.Mailbox != kDefaultMailboxAddress) {
      profile.Address = c.Mailbox;
      ASSERT_TRUE(WriteMachineFile(Machine, "/sys/firmware/acpi/tables/UEFI", BuildMailboxTable(profile)));
    }
    EXPECT_EQ(Start(), c.Status);
    for (const std::string& line : TraceOf("mmap ")) {
      EXPECT_TRUE(line == kMapMailbox || line.find("+0x11000") != std::string::npos) << line;
    }
    if (c.Mapped != nullptr) {
      EXPECT_EQ(TraceOf("mmap "), std::vector<std::string>{c.Mapped});
      // The lock that gave no usable buffer is handed back now.
      EXPECT_EQ(TraceOf("smi port=").back(), kRelease);
      EXPECT_EQ(TraceOf("mailbox release: done").size(), 1u);
      EXPECT_EQ(gpIntrBuf, nullptr);
    } else {
      EXPECT_EQ(SmiBufferPhysical, c.Buffer);
    }
    u64 physical = 1;
    void* mapping = &physical;
    EXPECT_EQ(LocateSmmMailbox(&physical, &mapping), c.Located);
  }
}

// The guarding firmware reads requests only in the buffer it lent, after
// the lock, and from revision 2 on only with the registers in the mailbox.
TEST_F(SmmMailboxTest, FirmwareRefusesRequestsOutsideTheLockedBuffer) {
  const struct {
    const char* Name;
    u16 Revision;
    u64 Request;
    bool Raw;  // straight to the port, not packed
    const char* Line;
  } cases[] = {
      {"in the lent buffer", 1, kDefaultMailboxBuffer, false, "rom-info: answered"},
      {"in the lent buffer, packed", 2, kDefaultMailboxBuffer, false, "rom-info: answered"},
      {"at the buffer's last byte", 1, kDefaultMailboxBuffer + 0x10FFF, false, "rom-info: answered"},
      {"past its end", 1, kDefaultMailboxBuffer + 0x11000, false,
       "smi value=0x25: refused, buffer 0x7c021000 outside the locked one"},
      {"another buffer", 2, kDefaultRuntimeBuffer, false,
       "smi value=0x25: refused, buffer 0x7a000000 outside the locked one"},
      {"registers not packed", 2, kDefaultMailboxBuffer, true, "smi value=0x25: refused, registers not in the mailbox"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TearDown();
    SetUp();
    MakeMailbox(Revision(c.Revision));
    ASSERT_EQ(Start(), KIV_SUCCESS);
    VARAZIDU_CPU_CONTEXT frame = {};
    frame.Ebx = static_cast<u32>(c.Request);
    frame.Eax = 0x25;
    if (c.Raw) {
      SimPortOut(0xB2, 1, &frame);
    } else {
      IoWrite8WithRegisters(gSmiPort, 0x25, &frame);
    }
    const std::vector<std::string> trace = Trace();
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back().rfind(c.Line, 0), 0u) << trace.back();
  }
}

// The verbose log at level 4 follows the lock, the buffer and the release,
// or the refusal that leaves the mailbox unused.
TEST_F(SmmMailboxTest, LevelFourTraceFollowsTheLock) {
  const struct {
    const char* Name;
    Settings Firmware;
    std::vector<std::string> Lines;
  } cases[] = {
      {"locked",
       {},
       {"] Try to locate ACPI UEFI table...\n", "  UEFI ACPI table located...\n", "  Signature       : 49464555\n",
        "      Revision          : 0002\n", "      MailBoxAddress    : 7C000000\n",
        "      SwSmiNumber       : 000000D9\n", "      MailBoxHeaderSize : 00000018\n",
        "] Exit with MailboxAddress 7C000000 (", "] Lock Status : 0x00000000\n", "] BufferAddress 7C010000 (",
        "] Release Secure SMM Buffer...\n"}},
      {"refused",
       {{"mailbox-held", "on"}, {"mailbox-force-refused", "on"}},
       {"] Lock Status : 0xC0000001\n", "] Force Lock Status : 0xC0000001\n", "] System doesn't support WSMT...\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TearDown();
    SetUp();
    MakeMailbox(MailboxProfile{}, c.Firmware);
    FILE* log = MakeTempFile();
    ASSERT_NE(log, nullptr);
    SetLogMask(4);
    ASSERT_TRUE(SetLogFile(log));
    ASSERT_EQ(Start(), KIV_SUCCESS);
    ReleasePlatformMemory();
    ResetLog();
    const std::string text = ReadAndCloseFile(log);
    size_t at = 0;
    for (const std::string& expected : c.Lines) {
      const size_t found = text.find(expected, at);
      EXPECT_NE(found, std::string::npos) << expected << "\nin\n" << text;
      at = found == std::string::npos ? at : found;
    }
  }
}

}  // namespace
