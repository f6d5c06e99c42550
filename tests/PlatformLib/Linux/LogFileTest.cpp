// The "/logfile:" file on Linux: only a regular file or a new one is taken,
// never through a link, never a pipe, and never the ROM file of the run.
#include "LogFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "TestFiles.h"

namespace KIV_TEST_FILE {

class LinuxLogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(directory_.Path().empty());
    rom_ = directory_ / "bios.rom";
    outside_ = directory_ / "outside.txt";
    ASSERT_TRUE(Write(rom_, "image"));
    ASSERT_TRUE(Write(outside_, "precious"));
  }

  static bool Write(const std::string& path, const std::string& text) {
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) {
      return false;
    }
    const bool written = fwrite(text.data(), 1, text.size(), file) == text.size();
    return fclose(file) == 0 && written;
  }

  static bool IsLink(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
  }

  TestDirectory directory_;
  std::string rom_;
  std::string outside_;
};

TEST_F(LinuxLogFileTest, NewFileIsPrivateAndAnOldOneIsCut) {
  const std::string fresh = directory_ / "fresh.log";
  FILE* log = CreateLinuxLogFile(fresh.c_str(), rom_.c_str());
  ASSERT_NE(log, nullptr);
  fputs("line\n", log);
  struct stat info;
  ASSERT_EQ(fstat(fileno(log), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The stream is not inherited by the commands the utility runs.
  EXPECT_NE(fcntl(fileno(log), F_GETFD) & FD_CLOEXEC, 0);
  // Writes wait for the disk as any file's do.
  EXPECT_EQ(fcntl(fileno(log), F_GETFL) & O_NONBLOCK, 0);
  fclose(log);
  EXPECT_EQ(ReadFileText(fresh), "line\n");

  const std::string old = directory_ / "old.log";
  ASSERT_TRUE(Write(old, "an older, longer log\n"));
  ASSERT_EQ(chmod(old.c_str(), 0644), 0);
  log = CreateLinuxLogFile(old.c_str(), rom_.c_str());
  ASSERT_NE(log, nullptr);
  fputs("new\n", log);
  fclose(log);
  EXPECT_EQ(ReadFileText(old), "new\n");
  ASSERT_EQ(stat(old.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);  // an existing file keeps its mode
}

// Each refusal leaves every file as it was and creates nothing; a pipe
// refuses at once whether or not a reader waits on it.
TEST_F(LinuxLogFileTest, RefusedPathsAreNeitherCreatedNorCut) {
  const std::string dir = directory_.Path();
  const std::string hardLink = directory_ / "hard.rom";
  ASSERT_EQ(link(rom_.c_str(), hardLink.c_str()), 0);
  const std::string fifo = directory_ / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string readFifo = directory_ / "read-pipe";
  ASSERT_EQ(mkfifo(readFifo.c_str(), 0600), 0);
  const int reader = open(readFifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const std::string linkToFile = directory_ / "link.log";
  ASSERT_EQ(symlink(outside_.c_str(), linkToFile.c_str()), 0);
  const std::string dangling = directory_ / "dangling.log";
  const std::string danglingTarget = directory_ / "made-through-link.txt";
  ASSERT_EQ(symlink(danglingTarget.c_str(), dangling.c_str()), 0);
  const std::string linkToRom = directory_ / "rom-link.log";
  ASSERT_EQ(symlink(rom_.c_str(), linkToRom.c_str()), 0);

  const struct {
    const char* Name;
    std::string Path;
  } cases[] = {
      {"the ROM file by the same path", rom_},
      {"the ROM file by another path", dir + "/./sub/../bios.rom"},
      {"the ROM file through /proc", "/proc/self/root" + rom_},
      {"a hard link to the ROM file", hardLink},
      {"a link to the ROM file", linkToRom},
      {"a link to a file", linkToFile},
      {"a link to nothing", dangling},
      {"a pipe without a reader", fifo},
      {"a pipe with a reader", readFifo},
      {"a directory", dir},
      {"a device", "/dev/null"},
      {"a missing directory", dir + "/no/such/dir/x.log"},
  };
  ASSERT_EQ(mkdir((directory_ / "sub").c_str(), 0700), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FILE* log = CreateLinuxLogFile(c.Path.c_str(), rom_.c_str());
    EXPECT_EQ(log, nullptr);
    if (log != nullptr) {
      fclose(log);
    }
    EXPECT_EQ(ReadFileText(rom_), "image");
    EXPECT_EQ(ReadFileText(outside_), "precious");
    EXPECT_FALSE(PathExists(danglingTarget));
    EXPECT_TRUE(IsLink(linkToFile));
  }
  close(reader);
}

// The ROM file named relative to the working directory and the log by its
// absolute path (and the other way round) are the same file.
TEST_F(LinuxLogFileTest, RelativeAndAbsoluteNamesOfTheRomFileMeet) {
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir(directory_.Path().c_str()), 0);
  FILE* byAbsolute = CreateLinuxLogFile(rom_.c_str(), "./bios.rom");
  FILE* byRelative = CreateLinuxLogFile("./bios.rom", rom_.c_str());
  FILE* other = CreateLinuxLogFile("./other.log", "./bios.rom");
  ASSERT_EQ(chdir(saved), 0);
  EXPECT_EQ(byAbsolute, nullptr);
  EXPECT_EQ(byRelative, nullptr);
  EXPECT_NE(other, nullptr);
  if (other != nullptr) {
    fclose(other);
  }
  EXPECT_EQ(ReadFileText(rom_), "image");
  // Without a ROM file any regular file is taken.
  FILE* log = CreateLinuxLogFile(rom_.c_str(), nullptr);
  ASSERT_NE(log, nullptr);
  fclose(log);
  EXPECT_EQ(ReadFileText(rom_), "");
}

}  // namespace
