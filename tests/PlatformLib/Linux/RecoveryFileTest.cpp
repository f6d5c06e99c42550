// The recovery image written as RECOVERY.CAP to the EFI system partition.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "LinuxTestMachine.h"
#include "RecoveryFile.h"

namespace KIV_TEST_FILE {

constexpr char kRecoveryFile[] = "/boot/efi/RECOVERY.CAP";

using RecoveryFileTest = LinuxMachineTest;

TEST(RecoveryTargetFolder, EndsInABackslash) {
  const struct {
    std::string Folder;
    std::string Path;
  } cases[] = {
      {"C", "C:\\"},
      {"fs0", "fs0:\\"},
      {"fs0:", "fs0:\\"},
      {"fs0:\\", "fs0:\\"},
      {":", "::\\"},
      {"", ""},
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
  ASSERT_EQ(WriteEspTargetFile(), KIV_SUCCESS);
  FinishEspWrite();
  EXPECT_EQ(ReadBytes(kRecoveryFile), image);
  EXPECT_FALSE(Exists("/boot/efi/RECOVERY.CAP.tmp"));
  // Flushed under the temporary name, put in place, and the rename made
  // lasting by syncing the partition's directory.
  std::vector<std::string> changes;
  for (const std::string& line : Trace()) {
    if (line.rfind("fsync ", 0) == 0 || line.rfind("rename ", 0) == 0) {
      changes.push_back(line);
    }
  }
  EXPECT_EQ(changes,
            (std::vector<std::string>{"fsync /boot/efi/RECOVERY.CAP.tmp",
                                      "rename /boot/efi/RECOVERY.CAP.tmp /boot/efi/RECOVERY.CAP", "fsync /boot/efi"}));
}

// A directory that cannot be synced leaves the image in place, but the
// write is not known to last: reported as failed. A file system without
// directory syncs (EINVAL) is no failure.
TEST_F(RecoveryFileTest, DirectorySyncFailureFailsTheWrite) {
  const Bytes image(100, 0x5A);
  SetEspTargetFile("RECOVERY.CAP", image.data(), static_cast<u32>(image.size()));
  const struct {
    int Error;
    bool Written;
  } cases[] = {{EIO, false}, {EINVAL, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Error);
    static int error;
    error = c.Error;
    Host = kSimHostOperations;
    Host.SyncFile = [](int fd) {
      struct stat info;
      if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        errno = error;
        return -1;
      }
      return kSimHostOperations.SyncFile(fd);
    };
    EXPECT_EQ(WriteEspTargetFile(), c.Written ? KIV_SUCCESS : KIV_ERR_ESP_COPY);
    EXPECT_EQ(ReadBytes(kRecoveryFile), image);
  }
}

// What stands at the temporary name is never written through: a link is
// replaced by the image's own file and its target left alone, a stale file
// is replaced, and a directory there ends the write with the old file kept.
TEST_F(RecoveryFileTest, TemporaryNameIsCreatedNotOpenedAsFound) {
  // The link's target lies outside the machine, where a write through the
  // link would reach the host.
  const std::string outside = Machine + ".outside";
  const std::string temporary = HostPath("/boot/efi/RECOVERY.CAP.tmp");
  const auto writeHostFile = [](const std::string& path, const Bytes& bytes) {
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return file.good();
  };
  const struct {
    const char* Name;
    std::function<void()> Plant;
    bool Written;
  } cases[] = {
      {"link to a file outside",
       [&] {
         ASSERT_TRUE(writeHostFile(outside, Bytes(8, 0x77)));
         ASSERT_EQ(symlink(outside.c_str(), temporary.c_str()), 0);
       },
       true},
      {"link to nothing", [&] { ASSERT_EQ(symlink(outside.c_str(), temporary.c_str()), 0); }, true},
      {"stale file of a longer image", [&] { ASSERT_TRUE(writeHostFile(temporary, Bytes(5000, 0x33))); }, true},
      {"directory", [&] { ASSERT_EQ(mkdir(temporary.c_str(), 0700), 0); }, false},
  };
  const Bytes old(64, 0x11);
  const Bytes image(1000, 0x5A);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    RemoveTree(temporary);
    RemoveTree(outside);
    ASSERT_TRUE(WriteMachineFile(Machine, kRecoveryFile, old));
    c.Plant();
    const bool outsideExisted = PathExists(outside);
    SetEspTargetFile("RECOVERY.CAP", image.data(), static_cast<u32>(image.size()));
    EXPECT_EQ(WriteEspTargetFile(), c.Written ? KIV_SUCCESS : KIV_ERR_ESP_COPY);
    EXPECT_EQ(ReadBytes(kRecoveryFile), c.Written ? image : old);
    struct stat info;
    ASSERT_EQ(lstat(HostPath(kRecoveryFile).c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(PathExists(outside), outsideExisted);
    if (outsideExisted) {
      EXPECT_EQ(ReadFileText(outside), std::string(8, 0x77));
    }
  }
  RemoveTree(temporary);
  RemoveTree(outside);
}

TEST_F(RecoveryFileTest, WithoutATargetFileNothingIsWritten) {
  EXPECT_EQ(WriteEspTargetFile(), KIV_ERR_ESP_COPY);
  EXPECT_TRUE(TraceOf("open").empty());
}

TEST_F(RecoveryFileTest, MissingPartitionFails) {
  ASSERT_EQ(rmdir(HostPath("/boot/efi").c_str()), 0);
  const Bytes image(10, 1);
  SetEspTargetFile("RECOVERY.CAP", image.data(), 10);
  EXPECT_EQ(WriteEspTargetFile(), KIV_ERR_ESP_COPY);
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
    EXPECT_EQ(WriteEspTargetFile(), KIV_ERR_ESP_COPY);
    EXPECT_EQ(ReadBytes(kRecoveryFile), old);
    EXPECT_FALSE(Exists("/boot/efi/RECOVERY.CAP.tmp"));
  }
}

}  // namespace
