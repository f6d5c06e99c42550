// The firmware simulator's core: which port writes are SMIs, the dispatch
// by SMI value, its settings and its memory.
#include "SimFirmware.h"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "../PlatformLib/Linux/LinuxTestMachine.h"

namespace KIV_TEST_FILE {

// Reopen closes the machine and opens it again, so it reads the files written since, such as FACP
// and firmware.conf.
class SimFirmwareTest : public LinuxMachineTest {
 protected:
  void Reopen() {
    SimMachineClose();
    ASSERT_TRUE(SimMachineOpen(Machine.c_str()));
  }
};

TEST_F(SimFirmwareTest, OnlyAByteToTheFadtsPortIsAnSmi) {
  // The FADT gives port 0x66 at offset 48, so 0x66 becomes the SMI port, and the first case shows
  // that 0xB2 then no longer is.
  ASSERT_TRUE(WriteMachineFile(Machine, "/sys/firmware/acpi/tables/FACP", BuildFadt(0x66)));
  Reopen();
  const struct {
    u16 Port;
    u32 Width;
    const char* Line;
  } cases[] = {
      {0x66, 1, "smi port=0x66 value=0x7f edi=0x1 esi=0x2 ebp=0x3 ebx=0x4 edx=0x66 ecx=0x6 eax=0x7f"},
      {0xB2, 1, "out port=0xb2 width=1 value=0x7f"},
      {0x66, 2, "out port=0x66 width=2 value=0x7f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Line);
    // The values fill the fields in order Edi, Esi, Ebp, Ebx, Edx, Ecx, Eax, as the trace shows.
    // The SMI's trace line gives edx as the port, 0x66, where 5 was put.
    VARAZIDU_CPU_CONTEXT frame = {1, 2, 3, 4, 5, 6, 0x7F};
    SimPortOut(c.Port, c.Width, &frame);
    EXPECT_EQ(Trace().back(), c.Line);
  }
}

TEST_F(SimFirmwareTest, UnknownSmiIsTracedAndLeavesEverythingAlone) {
  ASSERT_TRUE(SimWritePhysical(0x7A000000, "request", 7));
  // Ebx points at the request bytes, and the SMI value is Eax's low byte, 0xab.
  VARAZIDU_CPU_CONTEXT frame = {1, 2, 3, 0x7A000000, 5, 6, 0x1234AB};
  SimPortOut(0xB2, 1, &frame);
  EXPECT_EQ(TraceOf("smi ").back(), "smi value=0xab: no handler, unanswered");
  // Only Edx changes, to the port 0xB2; every other register is as it was set.
  const VARAZIDU_CPU_CONTEXT expected = {1, 2, 3, 0x7A000000, 0xB2, 6, 0x1234AB};
  EXPECT_EQ(memcmp(&frame, &expected, sizeof frame), 0);
  char request[7] = {};
  ASSERT_TRUE(SimReadPhysical(0x7A000000, request, 7));
  EXPECT_EQ(memcmp(request, "request", 7), 0);
}

// A nonzero runtime-buffer setting comes back in Ebx for SMI 0x7F. The setting "0" leaves Ebx at
// the 0x11 it was given.
TEST_F(SimFirmwareTest, RuntimeBufferAnswerComesFromTheSettings) {
  const struct {
    const char* Setting;
    u32 Ebx;
  } cases[] = {{"0x7b000000", 0x7B000000}, {"0", 0x11}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Setting);
    ASSERT_TRUE(SetFirmwareSetting(Machine, "runtime-buffer", c.Setting));
    Reopen();
    VARAZIDU_CPU_CONTEXT frame = {};
    frame.Ebx = 0x11;
    frame.Eax = 0x7F;
    SimPortOut(0xB2, 1, &frame);
    EXPECT_EQ(frame.Ebx, c.Ebx);
  }
}

TEST_F(SimFirmwareTest, UnreadableSettingsKeepTheMachineClosed) {
  // Each of these files has a malformed line: a missing or extra value, a word or negative number
  // where a number belongs, a range out of order or open-ended, or a zero-sized or past-4 GiB
  // protect range.
  for (const char* text : {"runtime-buffer\n",
                           "runtime-buffer 0x10 0x20\n",
                           "runtime-buffer ten\n",
                           "runtime-buffer -1\n",
                           "power-loss 3\n",
                           "enable-refuse 4\n",
                           "enable-refuse\n",
                           "unprocessed many\n",
                           "fail-smi 0\n",
                           "fail-smi 5-3\n",
                           "fail-smi 3-\n",
                           "fail-smi -3\n",
                           "power-cut -1\n",
                           "power-cut 3 4\n",
                           "protect 0xff0000\n",
                           "protect 0xff0000+0\n",
                           "protect 0x100000000+1\n",
                           "fault-tolerant yes\n",
                           "kovu\n",
                           "kovu maybe\n",
                           "kovu on off\n",
                           "kovu-version\n",
                           "kovu-version 0x10000\n",
                           "kovu-version -1\n",
                           "kovu-version two\n",
                           "kovu-query\n",
                           "kovu-query unsupported\n",
                           "kovu-query unhandled\n",
                           "kovu-send-string unsupported but why\n",
                           "kovu-start-flash unhandled now\n",
                           "kovu-after-flash sometimes\n",
                           "kovu-close\n",
                           "kovu-reboot answer\n"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(WriteMachineText(Machine, "/firmware.conf", text));
    // Closing first means the open below must read this file afresh.
    SimMachineClose();
    EXPECT_FALSE(SimMachineOpen(Machine.c_str()));
  }
  // The accepted forms include comments, blank lines, extra spaces, a one-SMI range "2-2" and
  // protect ranges with a nonzero size.
  ASSERT_TRUE(WriteMachineText(Machine, "/firmware.conf",
                               "# comment\n\nruntime-buffer 0x10  # here\nenable-refuse 3\nunprocessed 0\n"
                               "fail-smi 2-2\npower-cut 0\nprotect 0+1\nprotect 0x10+0x20\nfault-tolerant off\n"
                               // The KOVU lines take the rest of the line as a message.
                               "kovu off\nkovu on\nkovu-version 0x0300\nkovu-query answer  Ready  \n"
                               "kovu-send-string error\tNo room\nkovu-start-flash unsupported\n"
                               "kovu-after-flash unhandled\nkovu-close answer # comment\n"));
  EXPECT_TRUE(SimMachineOpen(Machine.c_str()));
}

// Memory is the file dev/mem, through more windows of the mapping than stay
// mapped and wherever a range crosses from one window into the next: what
// the firmware writes the file holds, and what another writer puts into the
// file (the program, through its own mapping) the firmware reads.
TEST_F(SimFirmwareTest, MemoryIsTheFileThroughEveryWindow) {
  struct Range {
    u64 Address;
    size_t Size;
  };
  std::vector<Range> ranges = {
      {0, 1}, {0x7A000000, 0x11000}, {0x7A1FFFF0, 0x20}, {0x7A3FF000, 0x401000}, {0xFFFFFFF0, 0x10}};
  for (u64 i = 1; i < 16; i++) {
    // Each of these two-byte ranges straddles the boundary at i * 0x10000000 + 0x200000.
    ranges.push_back({i * 0x10000000 + 0x1FFFFF, 2});
  }
  auto pattern = [](const Range& range, u8 seed) {
    Bytes bytes(range.Size);
    for (size_t i = 0; i < bytes.size(); i++) {
      // Mixing in address >> 20 makes each range's bytes differ from its neighbours', and the seed
      // tells the firmware's writes (1) from the file's (2).
      bytes[i] = static_cast<u8>((range.Address >> 20) + i * 13 + seed);
    }
    return bytes;
  };
  const int file = open(HostPath("/dev/mem").c_str(), O_RDWR);
  ASSERT_GE(file, 0);
  // All the writes come before any check, so a later write through another window must not disturb
  // an earlier one.
  for (const Range& range : ranges) {
    const Bytes bytes = pattern(range, 1);
    EXPECT_TRUE(SimWritePhysical(range.Address, bytes.data(), bytes.size()));
  }
  for (const Range& range : ranges) {
    SCOPED_TRACE(range.Address);
    Bytes bytes(range.Size);
    EXPECT_EQ(pread(file, bytes.data(), bytes.size(), static_cast<off_t>(range.Address)),
              static_cast<ssize_t>(bytes.size()));
    EXPECT_TRUE(bytes == pattern(range, 1));
    const Bytes other = pattern(range, 2);
    EXPECT_EQ(pwrite(file, other.data(), other.size(), static_cast<off_t>(range.Address)),
              static_cast<ssize_t>(other.size()));
    EXPECT_TRUE(SimReadPhysical(range.Address, bytes.data(), bytes.size()));
    EXPECT_TRUE(bytes == other);
  }
  close(file);
}

TEST_F(SimFirmwareTest, MemoryEndsAt4GiB) {
  u8 bytes[2] = {1, 2};
  EXPECT_TRUE(SimWritePhysical(0xFFFFFFFE, bytes, 2));
  // 0xFFFFFFFE + 2 ends exactly at 4 GiB, while 0xFFFFFFFF + 2 ends one byte past it.
  EXPECT_FALSE(SimWritePhysical(0xFFFFFFFF, bytes, 2));
  EXPECT_FALSE(SimReadPhysical(0x100000000ull, bytes, 1));
  // ~0 + 2 wraps a 64-bit sum to 1, and the read is still refused.
  EXPECT_FALSE(SimReadPhysical(~0ull, bytes, 2));
}

}  // namespace
