// "/MAKEDRV KERNEL=<tree>" and "/GENDRV" for real: the archive the shipped
// program carries as "@QDV" is unpacked and built by make against the
// kernel headers installed on this machine. The current directory is a
// temporary one whose name holds a blank, a make function and a shell
// command: such a name must neither break the build nor run anything. Only
// tar, make and rm may run; nothing here loads a module or touches a
// device.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "ArgList.h"
#include "DriverManager.h"
#include "HostOperations.h"
#include "OsServiceHub.h"
#include "ResourceContainer.h"
#include "TempTree.h"

extern char** environ;

namespace KIV_TEST_FILE {

std::string gWorkDirectory;

// make would run the first, a shell the second, were the name handed to
// them; each would leave its marker file.
constexpr char kUnsafeName[] = "BIOS Update $(shell touch $$KIV_MAKE_MARKER) `touch $$KIV_SHELL_MARKER`";
std::vector<std::string> gRefusedCommands;

int Spawn(const char* const* argv, const char* directory = nullptr) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (directory != nullptr) {
    posix_spawn_file_actions_addchdir_np(&actions, directory);
  }
  pid_t pid;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The build's commands run; every other command is refused and noted.
int BuildOnlyRunCommand(const char* const* argv) {
  const std::string program = argv[0];
  if (program != "/bin/tar" && program != "/usr/bin/make" && program != "/bin/rm") {
    gRefusedCommands.push_back(program);
    return 1;
  }
  return Spawn(argv);
}

int WorkDirectory(char* buffer, u64 capacity) {
  if (gWorkDirectory.size() + 1 > capacity) {
    return -1;
  }
  memcpy(buffer, gWorkDirectory.c_str(), gWorkDirectory.size() + 1);
  return 0;
}

HostOperations BuildOnlyHost() {
  HostOperations host = {};
  host.Open = [](const char* path, int flags, u32 mode) { return open(path, flags | O_CLOEXEC, mode); };
  host.Read = [](int fd, void* buffer, u64 size) -> long { return read(fd, buffer, HostBufferSize(size)); };
  host.Write = [](int fd, const void* buffer, u64 size) -> long { return write(fd, buffer, HostBufferSize(size)); };
  host.Close = [](int fd) { return close(fd); };
  host.SyncFile = [](int fd) { return fsync(fd); };
  host.Stat = [](const char* path, struct stat* info) { return stat(path, info); };
  host.FileStat = [](int fd, struct stat* info) { return fstat(fd, info); };
  host.Rename = [](const char* from, const char* to) { return rename(from, to); };
  host.Unlink = [](const char* path) { return unlink(path); };
  host.ReadLink = [](const char* path, char* buffer, u64 capacity) -> long {
    return readlink(path, buffer, static_cast<size_t>(capacity));
  };
  host.MakeTempDirectory = [](char* pathTemplate) { return mkdtemp(pathTemplate) != nullptr ? 0 : -1; };
  host.GetWorkDirectory = WorkDirectory;
  host.RunCommand = BuildOnlyRunCommand;
  return host;
}

std::vector<u8> ReadFileBytes(const std::string& path) {
  const std::string text = ReadFileText(path);
  return std::vector<u8>(text.begin(), text.end());
}

bool FileContains(const std::string& path, const std::string& text) {
  return ReadFileText(path).find(text) != std::string::npos;
}

class DriverBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (sizeof(void*) != 8) {
      GTEST_SKIP() << "the module is built for the 64-bit kernel by the 64-bit trees";
    }
    if (!PathExists(KIV_KERNEL_HEADERS "/Makefile")) {
      GTEST_SKIP() << "no kernel headers at " KIV_KERNEL_HEADERS;
    }
    mRoot = MakeTempDirectory("kiv-driver-build");
    ASSERT_NE(mRoot, "");
    gWorkDirectory = mRoot + "/" + kUnsafeName;
    ASSERT_EQ(mkdir(gWorkDirectory.c_str(), 0755), 0);
    setenv("KIV_MAKE_MARKER", (mRoot + "/make-ran").c_str(), 1);
    setenv("KIV_SHELL_MARKER", (mRoot + "/shell-ran").c_str(), 1);
    gRefusedCommands.clear();
    mHost = BuildOnlyHost();
    InstallHostOperations(&mHost);
    InstallOsServices(&kLinuxOsServices);
    ResetCoreState();
    // The shipped program's own container, as it reads it at start-up.
    mProgram = ReadFileBytes(KIV_SHIPPED_PROGRAM_PATH);
    ASSERT_EQ(ParseResourceContainer(mProgram.data(), static_cast<u32>(mProgram.size())), KIV_SUCCESS);
    const u8* header = nullptr;
    ASSERT_NE(FindResource("@QDV", &header), nullptr);
  }

  void TearDown() override {
    ResetCoreState();
    InstallOsServices(nullptr);
    InstallHostOperations(nullptr);
    unsetenv("KIV_MAKE_MARKER");
    unsetenv("KIV_SHELL_MARKER");
    RemoveTree(mRoot);
    gWorkDirectory.clear();
  }

  // Nothing the directory's name holds ran.
  void ExpectNothingRan() const {
    EXPECT_FALSE(PathExists(mRoot + "/make-ran"));
    EXPECT_FALSE(PathExists(mRoot + "/shell-ran"));
  }

  void Words(std::vector<std::string> words) {
    mWords = std::move(words);
    std::vector<char*> argv;
    for (std::string& word : mWords) {
      argv.push_back(word.data());
    }
    BuildArgList(&gArgList, static_cast<int>(argv.size()), argv.data());
  }

  // Entries of the work directory other than the expected results.
  std::vector<std::string> Leftovers(const std::vector<std::string>& expected) const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(gWorkDirectory)) {
      const std::string name = entry.path().filename();
      if (std::find(expected.begin(), expected.end(), name) == expected.end()) {
        found.push_back(name);
      }
    }
    return found;
  }

  std::string mRoot;
  HostOperations mHost{};
  std::vector<u8> mProgram;
  std::vector<std::string> mWords;
};

TEST_F(DriverBuildTest, ProgramCarriesTheArchiveAsBuilt) {
  u8* item = nullptr;
  u32 size = 0;
  ASSERT_TRUE(GetEmbeddedItem("@QDV", &item, &size));
  const std::vector<u8> carried(item, item + size);
  MemFree(item);
  EXPECT_EQ(carried, ReadFileBytes(KIV_DRIVER_ARCHIVE_PATH));
  EXPECT_EQ(std::vector<u8>(kBuiltinDriverArchive, kBuiltinDriverArchive + kBuiltinDriverArchiveSize), carried);
}

TEST_F(DriverBuildTest, MakedrvBuildsTheModuleFromTheProgramsArchive) {
  Words({"MovraneLnx64", "/MAKEDRV", "KERNEL=" KIV_KERNEL_HEADERS});
  EXPECT_EQ(MakeDriver(&gArgList, 0), KIV_SUCCESS);
  const std::string module = gWorkDirectory + "/varazidu_mod.o";
  EXPECT_TRUE(FileContains(module, "name=varazidu_mod"));
  EXPECT_TRUE(FileContains(module, "vermagic="));
  EXPECT_TRUE(gRefusedCommands.empty());
  EXPECT_EQ(Leftovers({"varazidu_mod.o"}), std::vector<std::string>{});
  ExpectNothingRan();
  FreeArgList();
}

// The kit, put in the directory the user names (relative to the current
// one), builds the same module on a machine that has only the kit.
TEST_F(DriverBuildTest, GendrvLeavesAKitThatBuildsTheModule) {
  const std::string kit = mRoot + "/kit";
  ASSERT_EQ(mkdir(kit.c_str(), 0755), 0);
  Words({"MovraneLnx64", "/GENDRV", "KERNEL=" KIV_KERNEL_HEADERS, "PATH_SHIPPED=../kit"});
  ASSERT_EQ(MakeDriver(&gArgList, 1), KIV_SUCCESS);
  const std::vector<std::string> files = {"varazidu.o_shipped", "varazidu.o_shipped.cmd", "zorwrap.c",
                                          "zorfldrv.h",         "zorfldrvdefs.h",         "Makefile"};
  for (const std::string& name : files) {
    EXPECT_TRUE(PathExists(kit + "/" + name)) << name;
  }
  EXPECT_EQ(Leftovers({}), std::vector<std::string>{});
  ExpectNothingRan();
  const char* const make[] = {"/usr/bin/make", "KERNEL=" KIV_KERNEL_HEADERS, nullptr};
  ASSERT_EQ(Spawn(make, kit.c_str()), 0);
  EXPECT_TRUE(FileContains(kit + "/varazidu_mod.o", "name=varazidu_mod"));
  FreeArgList();
}

TEST_F(DriverBuildTest, MissingKernelTreeFailsAndLeavesNothing) {
  Words({"MovraneLnx64", "/MAKEDRV", "KERNEL=/nonexistent-kernel-tree"});
  EXPECT_EQ(MakeDriver(&gArgList, 0), KIV_ERR_MAKE_DRIVER);
  EXPECT_EQ(Leftovers({}), std::vector<std::string>{});
  ExpectNothingRan();
  FreeArgList();
}

}  // namespace
