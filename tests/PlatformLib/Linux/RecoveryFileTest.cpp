// The recovery image written as RECOVERY.CAP to the EFI system partition.
#include <errno.h>

#include "LinuxTestMachine.h"
#include "RecoveryFile.h"

namespace {

constexpr char kRecoveryFile[] = "/boot/efi/RECOVERY.CAP";

using RecoveryFileTest = LinuxMachineTest;

TEST(RecoveryTargetFolder, EndsInABackslash) {
  const struct {
    std::string Folder;
    std::string Path;
  } cases[] = {
      {"C", "C:\\"},   {"fs0", "fs0:\\"}, {"fs0:", "fs0:\\"}, {"fs0:\\", "fs0:\\"},
      {":", "::\\"},  {"", ""},
      // A folder the path cannot hold is not cut into another folder.
      {std::string(300, 'x'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Folder);
    ResetRecoveryTarget();
    SetRecoveryTargetFolder("old");
    SetRecoveryTargetFolder(c.Folder.c_str());
    EXPECT_EQ(GetRecoveryTargetPath(), c.Path);
  }
}

TEST(RecoveryTarget, ResetClearsEverything) {
  SetRecoveryTargetMode(1);
  SetRecoveryTargetFolder("fs0");
  ResetRecoveryTarget();
  EXPECT_FALSE(IsEspTarget());
  EXPECT_STREQ(GetRecoveryTargetPath(), "");
  EXPECT_STREQ(GetRecoveryTargetName(), "");
}

TEST_F(RecoveryFileTest, EspTargetNeedsTheMountPoint) {
  EXPECT_TRUE(DetectEspMount());
  EXPECT_TRUE(IsEspTarget());

  ResetRecoveryTarget();
  ASSERT_EQ(rmdir(HostPath("/boot/efi").c_str()), 0);
  EXPECT_FALSE(DetectEspMount());
  EXPECT_FALSE(IsEspTarget());
}

TEST_F(RecoveryFileTest, ImageReplacesAnOlderFileOfAnyLength) {
  ASSERT_TRUE(WriteMachineFile(Machine, kRecoveryFile, Bytes(5000, 0x11)));
  const Bytes image(3000, 0x5A);
  SetEspTargetFile("RECOVERY.CAP", image.data(), static_cast<u32>(image.size()));
  EXPECT_STREQ(GetRecoveryTargetPath(), kRecoveryFile);
  ASSERT_TRUE(WriteEspTargetFile());
  FinishEspWrite();
  EXPECT_EQ(ReadBytes(kRecoveryFile), image);
  EXPECT_FALSE(Exists("/boot/efi/RECOVERY.CAP.tmp"));
  // Flushed under the temporary name, then put in place.
  EXPECT_EQ(TraceOf("fsync").size(), 1u);
  EXPECT_EQ(TraceOf("rename"), std::vector<std::string>{"rename /boot/efi/RECOVERY.CAP.tmp /boot/efi/RECOVERY.CAP"});
}

TEST_F(RecoveryFileTest, WithoutATargetFileNothingIsWritten) {
  EXPECT_FALSE(WriteEspTargetFile());
  EXPECT_TRUE(TraceOf("open").empty());
}

TEST_F(RecoveryFileTest, MissingPartitionFails) {
  ASSERT_EQ(rmdir(HostPath("/boot/efi").c_str()), 0);
  const Bytes image(10, 1);
  SetEspTargetFile("RECOVERY.CAP", image.data(), 10);
  EXPECT_FALSE(WriteEspTargetFile());
}

// A short write, a failed flush or a failed close leaves the old file as it
// was and no partial image under any name.
TEST_F(RecoveryFileTest, FailedWriteLeavesNoPartialImage) {
  const struct {
    const char* Name;
    void (*Break)(HostOperations* host);
  } cases[] = {
      {"disk full after some bytes",
       [](HostOperations* host) {
         host->Write = [](int fd, const void* buffer, u64 size) -> long {
           if (size > 100) {
             return kSimHostOperations.Write(fd, buffer, 100);
           }
           errno = ENOSPC;
           return -1;
         };
       }},
      {"write accepts nothing",
       [](HostOperations* host) { host->Write = [](int, const void*, u64) -> long { return 0; }; }},
      {"flush fails",
       [](HostOperations* host) {
         host->SyncFile = [](int) {
           errno = EIO;
           return -1;
         };
       }},
      {"close fails",
       [](HostOperations* host) {
         host->Close = [](int fd) {
           kSimHostOperations.Close(fd);
           errno = EIO;
           return -1;
         };
       }},
      {"rename fails",
       [](HostOperations* host) {
         host->Rename = [](const char*, const char*) {
           errno = EXDEV;
           return -1;
         };
       }},
  };
  const Bytes old(64, 0x11);
  const Bytes image(1000, 0x5A);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(WriteMachineFile(Machine, kRecoveryFile, old));
    Host = kSimHostOperations;
    c.Break(&Host);
    SetEspTargetFile("RECOVERY.CAP", image.data(), static_cast<u32>(image.size()));
    EXPECT_FALSE(WriteEspTargetFile());
    EXPECT_EQ(ReadBytes(kRecoveryFile), old);
    EXPECT_FALSE(Exists("/boot/efi/RECOVERY.CAP.tmp"));
  }
}

}  // namespace
