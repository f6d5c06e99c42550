// File access and the loaded-file hub, on files in a fresh directory.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "FakePlatform.h"
#include "FileHub.h"
#include "FileIo.h"
#include "TestFiles.h"
#include "VerboseLog.h"

namespace KIV_TEST_FILE {

// MemAlloc that refuses blocks above a limit, and can shrink a file while
// the buffer for it is allocated (after its size was taken).
u32 mAllocLimit = 0xFFFFFFFFu;
// Names a file that the next allocation cuts to 2 bytes; it is cleared right after, so only one
// allocation shrinks it.
std::string mShrinkOnAlloc;
// Does any pending shrink first, then returns nullptr for any size above mAllocLimit and otherwise
// a zeroed block from calloc.
void* LimitedMemAlloc(u32 size) {
  if (!mShrinkOnAlloc.empty()) {
    // This runs after the loader has taken the file's size, so the read that follows finds 2 bytes
    // where it expected the full count.
    EXPECT_EQ(truncate(mShrinkOnAlloc.c_str(), 2), 0);
    mShrinkOnAlloc.clear();
  }
  return size > mAllocLimit ? nullptr : calloc(size, 1);
}

// Each test works in its own fresh directory, with a service table copied from the fake one. That
// copy uses the host's file kinds and the limited allocator.
class FileHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(directory_.Path().empty());
    dir_ = directory_.Path();
    // The copy lets a test change one entry, such as GetFileKind, without touching
    // kFakeOsServices.
    table_ = kFakeOsServices;
    table_.GetFileKind = HostFileKind;
    table_.MemAlloc = LimitedMemAlloc;
    InstallOsServices(&table_);
    // These are file-scope globals that outlive a test. A limit of 0 or 4 left by an earlier test
    // would refuse every later allocation.
    mAllocLimit = 0xFFFFFFFFu;
    mShrinkOnAlloc.clear();
  }
  void TearDown() override { ResetCoreState(); }

  // Creates or overwrites the file in binary mode and returns its full path. Tests also call it to
  // change a file after it was loaded.
  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    FILE* file = fopen(path.c_str(), "wb");
    EXPECT_NE(file, nullptr);
    fwrite(content.data(), 1, content.size(), file);
    fclose(file);
    return path;
  }

  TestDirectory directory_;
  std::string dir_;
  OsServiceTable table_{};
  FakePlatform platform;
  FakePlatformScope scope{&platform};
};

TEST_F(FileHubTest, SamePathLoadedTwiceIsReadOnceAndSharesTheBuffer) {
  const std::string path = Write("rom.bin", "ABCDEF");
  u8* first = nullptr;
  u32 firstSize = 0;
  ASSERT_EQ(LoadWholeFile(path.c_str(), &first, &firstSize), KIV_SUCCESS);
  EXPECT_EQ(firstSize, 6u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(first), 6), "ABCDEF");
  // The buffer holds one byte past the reported size, and that byte is zero.
  EXPECT_EQ(first[6], 0);  // terminated

  // The file on disk changes, but the second load still returns the first pointer, size and bytes.
  // Entries are found by path text, and the file is not read again.
  Write("rom.bin", "changed on disk");
  u8* second = nullptr;
  u32 secondSize = 0;
  ASSERT_EQ(LoadWholeFile(path.c_str(), &second, &secondSize), KIV_SUCCESS);
  EXPECT_EQ(second, first);
  EXPECT_EQ(secondSize, 6u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(second), 6), "ABCDEF");

  // Another spelling of the same file is another entry.
  const std::string other = dir_ + "/./rom.bin";
  u8* third = nullptr;
  u32 thirdSize = 0;
  ASSERT_EQ(LoadWholeFile(other.c_str(), &third, &thirdSize), KIV_SUCCESS);
  EXPECT_NE(third, first);
  EXPECT_EQ(thirdSize, 15u);
  // 99 is only a starting value; HubFind reports index 1, the second entry. Its size, 15, is the
  // length of "changed on disk".
  u32 index = 99;
  u32 size = 0;
  ASSERT_NE(HubFind(other.c_str(), &size, &index), nullptr);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(size, 15u);
}

TEST_F(FileHubTest, FailuresGiveTheirStatusesAndKeepNothing) {
  const std::string empty = Write("empty.bin", "");
  const std::string sub = dir_ + "/sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = Write("big.bin", std::string(100, 'x'));

  struct Row {
    std::string Path;
    u32 AllocLimit;
    int Status;
  } rows[] = {
      {dir_ + "/missing.bin", 0xFFFFFFFFu, 48},
      {"", 0xFFFFFFFFu, 48},
      {sub, 0xFFFFFFFFu, 49},
      {fifo, 0xFFFFFFFFu, 49},  // refused before it could wait for a writer
      {big, 100, 34},           // the terminator does not fit
  };
  // A missing file and an empty path give the same status, and so do a directory and a FIFO. With
  // a limit of 100, the 100-byte file needs 101 bytes, so its buffer is refused.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Path);
    mAllocLimit = row.AllocLimit;
    u8* data = nullptr;
    // data and size start non-zero, and gStatus starts at success, so the checks below see what
    // the loader wrote.
    u32 size = 7;
    gStatus = KIV_SUCCESS;
    EXPECT_EQ(LoadWholeFile(row.Path.c_str(), &data, &size), row.Status);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(gStatus, 0);  // left alone
    u32 found = 0;
    // A failed load leaves no hub entry behind.
    EXPECT_EQ(HubFind(row.Path.c_str(), &found, nullptr), nullptr);
  }

  mAllocLimit = 0xFFFFFFFFu;
  u8* data = nullptr;
  u32 size = 7;
  // An empty file still succeeds. It gets a non-null buffer whose only byte is the terminator.
  ASSERT_EQ(LoadWholeFile(empty.c_str(), &data, &size), KIV_SUCCESS);
  EXPECT_EQ(size, 0u);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data[0], 0);
}

// A caller that can take only so many bytes has a larger file refused by
// its length: no buffer is asked for (the allocator refuses every block, so a
// read would end with 34), whether the file is small or a 1 GiB one.
TEST_F(FileHubTest, BoundedLoadRefusesALargerFileBeforeReadingIt) {
  const std::string key = Write("key.bin", "0123456789");
  const std::string huge = Write("huge.bin", "");
  // Truncating to 1 GiB makes the file that large without writing any data.
  ASSERT_EQ(truncate(huge.c_str(), 1 << 30), 0);
  constexpr KivStatus kTooLarge = KIV_ERR_EC_ROM_INVALID;
  const struct {
    std::string Path;
    u64 Largest;
    KivStatus Status;
  } rows[] = {
      {key, 9, kTooLarge},
      {huge, 0x100000, kTooLarge},
      {huge, (1u << 30) - 1, kTooLarge},
      {dir_ + "/missing.bin", 9, KIV_ERR_FILE_OPEN},
  };
  // Every allocation now fails, so a row that got as far as reading would return 34 instead of
  // kTooLarge. The third row is one byte short of the 2^30-byte file.
  mAllocLimit = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Path + " up to " + std::to_string(row.Largest));
    u8* data = nullptr;
    u32 size = 7;
    // The status for an oversized file is the caller's to choose and is passed in here.
    EXPECT_EQ(LoadBoundedFile(row.Path.c_str(), row.Largest, kTooLarge, &data, &size), row.Status);
    EXPECT_EQ(data, nullptr);
    u32 found = 0;
    EXPECT_EQ(HubFind(row.Path.c_str(), &found, nullptr), nullptr);
  }

  // Exactly as large is read and kept; once kept, the copy's size decides,
  // whatever the file on disk has become.
  mAllocLimit = 0xFFFFFFFFu;
  u8* data = nullptr;
  u32 size = 0;
  // A 10-byte file with a bound of 10 is accepted, so the bound is inclusive.
  ASSERT_EQ(LoadBoundedFile(key.c_str(), 10, kTooLarge, &data, &size), KIV_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), "0123456789");
  // The file on disk is now 1 byte, yet a bound of 9 is still refused because the kept copy is 10
  // bytes.
  Write("key.bin", "0");
  u8* again = nullptr;
  EXPECT_EQ(LoadBoundedFile(key.c_str(), 9, kTooLarge, &again, &size), kTooLarge);
  EXPECT_EQ(LoadBoundedFile(key.c_str(), 10, kTooLarge, &again, &size), KIV_SUCCESS);
  EXPECT_EQ(again, data);
}

TEST_F(FileHubTest, FileShorterThanItsSizeGivesReadStatus) {
  // Larger than what the stream may have buffered before the shrink.
  const std::string path = Write("short.bin", std::string(100000, 'x'));
  // The file is cut to 2 of its 100000 bytes while its buffer is being allocated. The read then
  // comes up short, and nothing is kept.
  mShrinkOnAlloc = path;
  u8* data = nullptr;
  u32 size = 0;
  EXPECT_EQ(LoadWholeFile(path.c_str(), &data, &size), KIV_ERR_FILE_READ);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(HubFind(path.c_str(), &size, nullptr), nullptr);
}

TEST_F(FileHubTest, UnreadableFileGivesOpenStatus) {
  const std::string path = Write("locked.bin", "secret");
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  // Root reads every file: the load runs in a child that gave up root.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
      _exit(127);
    }
    u8* data = nullptr;
    u32 size = 0;
    // The load's status becomes the child's exit code, which the parent reads back.
    _exit(LoadWholeFile(path.c_str(), &data, &size));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 48);
}

TEST_F(FileHubTest, PlatformThatCannotTellKindsStillLoadsFiles) {
  // With no way to tell file kinds, loading and open failures still behave as usual, and every
  // path counts as a regular file.
  table_.GetFileKind = nullptr;
  const std::string path = Write("rom.bin", "xyz");
  u8* data = nullptr;
  u32 size = 0;
  ASSERT_EQ(LoadWholeFile(path.c_str(), &data, &size), KIV_SUCCESS);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(LoadWholeFile((dir_ + "/none").c_str(), &data, &size), KIV_ERR_FILE_OPEN);
  EXPECT_EQ(QueryFileKind(path.c_str()), FILE_KIND_REGULAR);
}

TEST_F(FileHubTest, ReleaseIsTracedOncePerEntryAtLevelTwo) {
  const std::string a = Write("a.bin", "1234");
  const std::string b = Write("b.bin", "12");
  u8* data;
  u32 size;
  ASSERT_EQ(LoadWholeFile(a.c_str(), &data, &size), KIV_SUCCESS);
  ASSERT_EQ(LoadWholeFile(b.c_str(), &data, &size), KIV_SUCCESS);
  // Loading a.bin again reuses its entry, so the hub holds two entries and the release writes
  // exactly two lines.
  ASSERT_EQ(LoadWholeFile(a.c_str(), &data, &size), KIV_SUCCESS);
  FILE* log = MakeTempFile();
  ASSERT_NE(log, nullptr);
  SetLogMask(2);
  ASSERT_TRUE(SetLogFile(log));
  HubFreeAll();
  ResetLog();
  rewind(log);
  std::string text;
  char line[512];
  while (fgets(line, sizeof line, log) != nullptr) text += line;
  fclose(log);
  const std::string tail = " removed from hub\n";
  EXPECT_NE(text.find("] File:" + a + " Size:4" + tail), std::string::npos) << text;
  EXPECT_NE(text.find("] File:" + b + " Size:2" + tail), std::string::npos) << text;
  // Checks that the log text begins with the source tag.
  EXPECT_EQ(text.rfind("[FileHub.cpp(", 0), 0u) << text;
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, 2u);
  u32 found;
  // After the release, the hub no longer knows the path.
  EXPECT_EQ(HubFind(a.c_str(), &found, nullptr), nullptr);
}

TEST_F(FileHubTest, InitPutsTheReleaseIntoItsExitSlot) {
  InitFileHub();
  // InitFileHub registers HubFreeAll in the file hub's exit slot.
  EXPECT_EQ(GetExitHook(EXIT_SLOT_FILE_HUB), HubFreeAll);
}

TEST_F(FileHubTest, FileCopy) {
  const std::string source = Write("source.bin", "payload");
  const std::string target = dir_ + "/target.bin";
  gStatus = KIV_SUCCESS;
  EXPECT_EQ(FileCopy(target.c_str(), source.c_str()), KIV_SUCCESS);
  u8* data;
  u32 size;
  ASSERT_EQ(LoadWholeFile(target.c_str(), &data, &size), KIV_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), "payload");

  // The same path text twice is refused without touching the file; the run
  // status is the caller's to set.
  EXPECT_NE(FileCopy(source.c_str(), source.c_str()), KIV_SUCCESS);
  EXPECT_EQ(gStatus, KIV_SUCCESS);
  EXPECT_NE(FileCopy("", source.c_str()), KIV_SUCCESS);
  EXPECT_NE(FileCopy(target.c_str(), nullptr), KIV_SUCCESS);

  EXPECT_EQ(FileCopy(target.c_str(), (dir_ + "/none").c_str()), KIV_ERR_FILE_OPEN);
  EXPECT_EQ(FileCopy((dir_ + "/no/such/dir/x").c_str(), source.c_str()), KIV_ERR_FILE_OPEN);
  // "payload" plus its terminator needs 8 bytes, so a limit of 4 makes the copy fail for lack of
  // memory.
  mAllocLimit = 4;
  EXPECT_EQ(FileCopy(target.c_str(), source.c_str()), KIV_ERR_OUT_OF_MEMORY);
  EXPECT_EQ(gStatus, KIV_SUCCESS);
}

TEST_F(FileHubTest, StreamHelpersKeepThePositionAndWorkAtOffsets) {
  const std::string path = dir_ + "/rw.bin";
  FILE* file = FileCreate(path.c_str());
  ASSERT_NE(file, nullptr);
  // Writes go to the given offsets, so after the second write the file holds "abXYef".
  EXPECT_EQ(FileWriteAt(file, 0, 6, "abcdef"), 6u);
  EXPECT_EQ(FileWriteAt(file, 2, 2, "XY"), 2u);
  // The position is moved to 1 so the next checks show FileGetSize restores it.
  fseek(file, 1, SEEK_SET);
  EXPECT_EQ(FileGetSize(file), 6u);
  EXPECT_EQ(ftell(file), 1);
  char buffer[8] = {};
  // Ten bytes are asked for from offset 1, but the read stops at the end of the file after 5. The
  // zeroed buffer then ends the string.
  EXPECT_EQ(FileReadAt(file, 1, 10, buffer), 5u);
  EXPECT_STREQ(buffer, "bXYef");
  EXPECT_EQ(FileClose(file), KIV_SUCCESS);
  EXPECT_EQ(FileOpen("", FILE_OPEN_READ), nullptr);
  EXPECT_EQ(FileOpen(nullptr, FILE_OPEN_READ), nullptr);

  file = FileOpen(path.c_str(), FILE_OPEN_UPDATE);  // "r+b" keeps the contents
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(FileGetSize(file), 6u);
  (void)FileClose(file);
  file = FileOpen(path.c_str(), FILE_OPEN_WRITE);  // "wb" truncates
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(FileGetSize(file), 0u);
  (void)FileClose(file);
}

}  // namespace
