// The simulated host: every path in the machine directory, nothing done to
// the real machine, everything recorded.
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <string.h>

#include "EfiVariables.h"
#include "../PlatformLib/Linux/LinuxTestMachine.h"

namespace KIV_TEST_FILE {

using SimHostTest = LinuxMachineTest;

// Each case is opened on its own. A path that should reach the machine directory either opens or
// is missing there (ENOENT). Relative, empty and any path with a ".." step are refused with
// EACCES. "/proc/sys/../devices" would land on /proc/devices inside the machine, yet it is still
// refused, so the check is made on the path's text and not on where it leads.
TEST_F(SimHostTest, PathsStayInTheMachine) {
  const struct {
    const char* Path;
    bool Opens;
  } cases[] = {
      {"/proc/devices", true},   {"/proc/sys/../devices", false}, {"/..", false},
      {"/proc/..", false},       {"proc/devices", false},         {"", false},
      {"/proc/..devices", true},  // a name, not a step up: missing here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    // errno is cleared so that an ENOENT left by an earlier case cannot pass the "opens" branch
    // for a descriptor that failed for another reason.
    errno = 0;
    const int fd = gHost->Open(c.Path, O_RDONLY, 0);
    if (c.Opens) {
      EXPECT_TRUE(fd >= 0 || errno == ENOENT);
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, EACCES);
    }
    // Only a descriptor that opened is closed, since the refused cases return -1.
    if (fd >= 0) {
      gHost->Close(fd);
    }
  }
  // The content read must be exactly what the machine directory holds for /proc/devices, not the
  // real host's file.
  const int fd = gHost->Open("/proc/devices", O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  // The buffer is zeroed and the read is limited to 63 bytes, so the last byte stays NUL for
  // EXPECT_STREQ.
  char text[64] = {};
  EXPECT_GT(HostReadFull(fd, text, sizeof text - 1), 0);
  gHost->Close(fd);
  EXPECT_STREQ(text, "Character devices:\n  1 mem\n");
}

// The order matters here. The write open fails with EPERM while the file carries FS_IMMUTABLE_FL.
// The flag is cleared through a read-only descriptor, and only after that does a write open
// succeed.
TEST_F(SimHostTest, ImmutableFilesRefuseWritesUntilTheFlagIsCleared) {
  const std::string path = "/sys/firmware/efi/efivars/" + EfiVariableFileName("SecureBoot", kGlobalVariableGuid);
  EXPECT_EQ(gHost->Open(path.c_str(), O_WRONLY, 0), -1);
  EXPECT_EQ(errno, EPERM);

  const int fd = gHost->Open(path.c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  u32 flags = 0;
  ASSERT_EQ(gHost->GetFileFlags(fd, &flags), 0);
  EXPECT_EQ(flags, FS_IMMUTABLE_FL);
  ASSERT_EQ(gHost->SetFileFlags(fd, 0), 0);
  ASSERT_EQ(gHost->GetFileFlags(fd, &flags), 0);
  EXPECT_EQ(flags, 0u);
  gHost->Close(fd);

  const int writable = gHost->Open(path.c_str(), O_WRONLY, 0);
  EXPECT_GE(writable, 0);
  gHost->Close(writable);
}

TEST_F(SimHostTest, EfivarsDirectoryIsEfivarfs) {
  u64 type = 0;
  ASSERT_EQ(gHost->FileSystemType("/sys/firmware/efi/efivars/", &type), 0);
  EXPECT_EQ(type, kEfivarfsMagic);
  // A name that only shares the efivars prefix is missing and returns -1; it is not matched as the
  // efivars directory.
  ASSERT_EQ(gHost->FileSystemType("/sys/firmware/efi/efivarsX", &type), -1);  // missing
  ASSERT_EQ(gHost->FileSystemType("/proc", &type), 0);
  EXPECT_NE(type, kEfivarfsMagic);
}

// Nothing that would act on a machine is done: it is only recorded.
TEST_F(SimHostTest, MachineActionsAreRecordedNotDone) {
  // The marker lies inside the machine directory. If touch had really run, "/ran" would exist
  // there.
  const std::string marker = Machine + "/ran";
  const char* const argv[] = {"/usr/bin/touch", marker.c_str(), nullptr};
  EXPECT_EQ(gHost->RunCommand(argv), 0);
  EXPECT_FALSE(Exists("/ran"));
  gHost->Reboot();
  gHost->PowerOff();
  // The ports are the firmware simulator's: the privilege is granted.
  EXPECT_EQ(gHost->SetIoPrivilegeLevel(3), 0);
  const int fd = gHost->Open("/proc/devices", O_RDONLY, 0);
  // On a /proc file the ioctl fails with ENOTTY and the mapping returns null. Both failures are
  // recorded along with their errno names.
  EXPECT_EQ(gHost->Ioctl(fd, 0x416A, nullptr), -1);
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(gHost->MapFile(fd, 0xF0000, 0x1000, 0), nullptr);
  gHost->Close(fd);
  gHost->SyncFileSystems();

  // The calls appear in the order they were made, with numbers in lowercase hex. Descriptor
  // operations are recorded under the path that was opened, not the descriptor number.
  const std::vector<std::string> expected = {
      "command /usr/bin/touch " + marker,
      "reboot",
      "power-off",
      "iopl 3",
      "open r /proc/devices",
      "ioctl /proc/devices 0x416a: ENOTTY",
      "mmap /proc/devices 0xf0000+0x1000: ENXIO",
      "sync",
  };
  std::vector<std::string> lines = Trace();
  ASSERT_FALSE(lines.empty());
  // Every trace opens with a start line that states whether the syscall guard is on. That line is
  // checked and removed before the rest is compared.
  EXPECT_EQ(lines.front(), "start syscall-guard off");
  lines.erase(lines.begin());
  EXPECT_EQ(lines, expected);
}

// A Stat records nothing and creates no trace file. /trace.log appears only with the first
// recorded event, here the sync, and the start line comes before it.
TEST_F(SimHostTest, TraceStartsWithTheFirstEvent) {
  struct stat info;
  EXPECT_EQ(gHost->Stat("/proc/devices", &info), 0);
  EXPECT_FALSE(Exists("/trace.log"));
  gHost->SyncFileSystems();
  EXPECT_EQ(Trace(), (std::vector<std::string>{"start syscall-guard off", "sync"}));
}

// The guard belongs to the run that installed it: a machine opened after a
// guarded run in the same process records its own run, unguarded.
TEST_F(SimHostTest, NextMachineDoesNotInheritTheGuard) {
  // The guard note is taken into this run's start line, which is written when the first event is
  // recorded.
  SimNoteSyscallGuard(true);
  gHost->SyncFileSystems();
  EXPECT_EQ(Trace(), (std::vector<std::string>{"start syscall-guard on", "sync"}));

  // The machine is closed and its trace deleted so that the reopened machine writes a new start
  // line. That line shows "off", so the guard does not carry over.
  SimMachineClose();
  ASSERT_EQ(unlink(HostPath("/trace.log").c_str()), 0);
  ASSERT_TRUE(SimMachineOpen(Machine.c_str()));
  gHost->SyncFileSystems();
  EXPECT_EQ(Trace(), (std::vector<std::string>{"start syscall-guard off", "sync"}));
}

// Printable text comes back quoted, with quote and backslash escaped and newline shown as \n. A
// non-printable byte such as 0x07 or NUL, or 65 bytes of text, gives a byte count instead. Empty
// input gives an empty quoted string.
TEST(SimDescribeBytes, ShortTextIsQuotedAndTheRestCounted) {
  EXPECT_EQ(SimDescribeBytes("0\n", 2), "\"0\\n\"");
  EXPECT_EQ(SimDescribeBytes("a\"b\\", 4), "\"a\\\"b\\\\\"");
  EXPECT_EQ(SimDescribeBytes("\x07\x00", 2), "2 bytes");
  EXPECT_EQ(SimDescribeBytes(std::string(65, 'x').data(), 65), "65 bytes");
  EXPECT_EQ(SimDescribeBytes("", 0), "\"\"");
}

}  // namespace
