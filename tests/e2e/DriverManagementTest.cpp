// The utility driver's life in a run of the simulated program: the archive
// written into a private directory, the exact commands, the load of a
// prebuilt module with its node and version check, the unload at exit, the
// build options and the Secure Boot rule. The machine plays tar, make,
// insmod and rmmod (sim/SimHost.cpp): a kernel tree "exists" when its
// directory is in the machine.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "SimulatedMachine.h"
#include "TestFiles.h"

namespace {

const std::string kBanner = ReadGoldenFile("banner_norda_linux.txt");
const std::string kPrivate = "/varazidu.000001";
const std::string kTar = "command /bin/tar --no-same-owner -m -x -z -f " + kPrivate + "/varazidu.tgz -C " + kPrivate;
const std::string kRemovePrivate = "command /bin/rm -rf -- " + kPrivate;
const std::string kSecureBootVariable = "/sys/firmware/efi/efivars/SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c";

// make as run in a private directory, with the words from the command line
// (each followed by a space) before the build's own.
std::string MakeCommand(const std::string& directory, const std::string& extra, const std::string& shipped) {
  return "command /usr/bin/make -C " + directory + "/DriverSource " + extra + "OUTPUT=" + directory +
         "/varazidu_mod ERROR_LOG=" + directory + "/qeldrv.gen_error PATH_SHIPPED=" + shipped;
}

long ArchiveSize() {
  struct stat info;
  return stat(KIV_DRIVER_ARCHIVE_PATH, &info) == 0 ? static_cast<long>(info.st_size) : -1;
}

class DriverManagementTest : public SimulatedMachineTest {
 protected:
  void Put(const std::string& path, const std::string& content, mode_t mode = 0644) {
    std::ofstream file(Machine + path, std::ios::binary | std::ios::trunc);
    file << content;
    file.close();
    ASSERT_TRUE(file) << path;
    ASSERT_EQ(chmod((Machine + path).c_str(), mode), 0);
  }

  void MakeDirectory(const std::string& path) {
    std::error_code error;
    std::filesystem::create_directories(Machine + path, error);
    ASSERT_TRUE(std::filesystem::is_directory(Machine + path)) << error.message();
  }

  // The lines of the driver's life: private directory, archive, commands,
  // node, driver requests, unlinks.
  std::vector<std::string> DriverLines() const {
    std::vector<std::string> lines;
    for (const std::string& line : Trace()) {
      for (const char* prefix : {"mkdtemp ", "write /varazidu", "command ", "unlink ", "rename ", "mknod ",
                                 "ioctl /dev/zorfl", "open r /varazidu_mod.o"}) {
        if (line.rfind(prefix, 0) == 0) {
          lines.push_back(line);
          break;
        }
      }
    }
    return lines;
  }

  bool Traced(const std::string& line) const {
    const std::vector<std::string> trace = Trace();
    return std::find(trace.begin(), trace.end(), line) != trace.end();
  }

  // The next run's trace starts afresh.
  void ClearTrace() const { unlink((Machine + "/trace.log").c_str()); }

  // The machine root holds no private directory after a run.
  bool NoPrivateDirectoryLeft() const { return !Exists(kPrivate) && !Exists("/varazidu.000002"); }
};

// Without a kernel tree every run tries the build once, finds no module and
// goes on without the driver.
TEST_F(DriverManagementTest, RunWithoutKernelTreeUnpacksTriesTheBuildAndGoesOn) {
  const ChildResult result = Run({});
  EXPECT_EQ(result.ExitStatus, 0) << result.Stdout;
  ASSERT_GT(ArchiveSize(), 0);
  EXPECT_EQ(DriverLines(), (std::vector<std::string>{
                               "mkdtemp " + kPrivate,
                               "open r /varazidu_mod.o: ENOENT",
                               "write " + kPrivate + "/varazidu.tgz " + std::to_string(ArchiveSize()) + " bytes",
                               kTar,
                               "unlink " + kPrivate + "/varazidu.tgz",
                               MakeCommand(kPrivate, "", kPrivate),
                               kRemovePrivate,
                           }));
  EXPECT_TRUE(Traced("iopl 3"));
  EXPECT_TRUE(NoPrivateDirectoryLeft());
}

TEST_F(DriverManagementTest, MakedrvBuildsThePrebuiltModuleAndEndsTheRun) {
  ASSERT_NO_FATAL_FAILURE(MakeDirectory("/kernel/tree"));
  for (const char* option : {"/MAKEDRV", "/makedrv"}) {
    SCOPED_TRACE(option);
    ClearTrace();
    unlink((Machine + "/varazidu_mod.o").c_str());
    const ChildResult result = Run({option, "KERNEL=/kernel/tree"});
    EXPECT_EQ(result.ExitStatus, 0);
    EXPECT_EQ(result.Stdout, kBanner + " - Program initializing .. \n - Make ZOR Linux driver .... ok\n"
                                       " - Program ended normally.\n");
    // The load of start-up comes first (default tree: no module), then the
    // build the option asked for.
    const std::string second = "/varazidu.000002";
    EXPECT_TRUE(Traced(MakeCommand(second, "KERNEL=/kernel/tree ", "/")));
    EXPECT_TRUE(Traced("rename " + second + "/varazidu_mod /varazidu_mod.o"));
    EXPECT_EQ(Read("/varazidu_mod.o"), "varazidu-sim 1.00\n");
    EXPECT_FALSE(Traced("iopl 3"));
    EXPECT_FALSE(Exists(second));
    EXPECT_TRUE(NoPrivateDirectoryLeft());
  }
}

TEST_F(DriverManagementTest, FailedOrRefusedBuildSaysFailedAndEndsWithStatus15) {
  ASSERT_NO_FATAL_FAILURE(MakeDirectory("/kernel"));
  const struct {
    const char* Name;
    std::vector<std::string> Words;
    bool MakeRuns;
  } cases[] = {
      {"no such tree", {"/MAKEDRV", "KERNEL=/missing"}, true},
      {"shell word", {"/MAKEDRV", "KERNEL=/kernel;reboot"}, false},
      {"not a variable", {"/MAKEDRV", "/q"}, false},
      {"make expansion", {"/MAKEDRV", "KERNEL=$(shell id)"}, false},
      {"lower-case name", {"/GENDRV", "kernel=/kernel"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ClearTrace();
    const ChildResult result = Run(c.Words);
    EXPECT_EQ(result.ExitStatus, 15);
    const std::string verb = c.Words[0] == "/GENDRV" ? "Generate" : "Make";
    EXPECT_EQ(result.Stdout.substr(0, kBanner.size()), kBanner);
    EXPECT_NE(result.Stdout.find(" - " + verb + " ZOR Linux driver .... Failed.\n"), std::string::npos)
        << result.Stdout;
    EXPECT_NE(result.Stdout.find("f - Error: Unable to make kernel driver.\n"), std::string::npos) << result.Stdout;
    const std::vector<std::string> lines = DriverLines();
    const long makes = std::count_if(lines.begin(), lines.end(),
                                     [](const std::string& l) { return l.rfind("command /usr/bin/make", 0) == 0; });
    EXPECT_EQ(makes, c.MakeRuns ? 2 : 1);
    EXPECT_FALSE(Exists("/varazidu_mod.o"));
    EXPECT_TRUE(NoPrivateDirectoryLeft());
  }
}

TEST_F(DriverManagementTest, GendrvLeavesTheKitInTheCurrentDirectory) {
  ASSERT_NO_FATAL_FAILURE(MakeDirectory("/kernel"));
  const ChildResult result = Run({"/GENDRV", "KERNEL=/kernel"});
  EXPECT_EQ(result.ExitStatus, 0);
  EXPECT_EQ(result.Stdout, kBanner + " - Program initializing .. \n - Generate ZOR Linux driver .... ok\n"
                                     " - Program ended normally.\n");
  EXPECT_TRUE(Traced(MakeCommand("/varazidu.000002", "gendrv KERNEL=/kernel ", "/")));
  for (const char* name : {"varazidu.o_shipped", "varazidu.o_shipped.cmd", "zorwrap.c", "zorfldrv.h",
                           "zorfldrvdefs.h", "Makefile"}) {
    EXPECT_TRUE(Exists(std::string("/") + name)) << name;
  }
  EXPECT_FALSE(Exists("/varazidu_mod.o"));
}

// A prebuilt module is loaded, its node made private, its version checked;
// the program's ports go through it, and at exit nothing of it is left.
TEST_F(DriverManagementTest, PrebuiltModuleIsLoadedUsedAndUnloaded) {
  const struct {
    const char* Name;
    bool StaleNode;
  } cases[] = {{"clean", false}, {"stale node", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ClearTrace();
    ASSERT_NO_FATAL_FAILURE(Put("/varazidu_mod.o", "varazidu-sim 1.00\n"));
    if (c.StaleNode) {
      ASSERT_NO_FATAL_FAILURE(Put("/dev/zorfl", "", 0666));
    }
    const ChildResult result = Run({});
    EXPECT_EQ(result.ExitStatus, 0) << result.Stdout;
    EXPECT_EQ(DriverLines(), (std::vector<std::string>{
                                 "mkdtemp " + kPrivate,
                                 "open r /varazidu_mod.o",
                                 "write " + kPrivate + "/varazidu_mod \"varazidu-sim 1.00\\n\"",
                                 "command /sbin/insmod " + kPrivate + "/varazidu_mod",
                                 kRemovePrivate,
                                 "unlink /dev/zorfl",
                                 "mknod /dev/zorfl c 240:0 0600",
                                 "ioctl /dev/zorfl 0x416a",
                                 "command /sbin/rmmod varazidu_mod",
                                 "unlink /dev/zorfl",
                             }));
    // The driver carries the port I/O: no I/O privilege was asked for.
    EXPECT_FALSE(Traced("iopl 3"));
    EXPECT_TRUE(Traced("mmap /dev/zorfl 0x7a000000+0x11000"));
    EXPECT_FALSE(Exists("/dev/zorfl"));
    EXPECT_FALSE(Exists("/sys/module/varazidu_mod"));
    EXPECT_EQ(Read("/proc/devices").find("varazidu"), std::string::npos);
    EXPECT_TRUE(Exists("/varazidu_mod.o"));
    EXPECT_TRUE(NoPrivateDirectoryLeft());
  }
}

TEST_F(DriverManagementTest, OldDriverIsUnloadedAfterTheVersionText) {
  ASSERT_NO_FATAL_FAILURE(Put("/varazidu_mod.o", "varazidu-sim 0.99\n"));
  const ChildResult result = Run({});
  EXPECT_NE(result.Stdout.find(" Checking Driver version ...\n Old driver v0.99 found - please get version v1.00 or "
                               "above.\n"),
            std::string::npos)
      << result.Stdout;
  EXPECT_TRUE(Traced("command /sbin/rmmod varazidu_mod"));
  EXPECT_FALSE(Exists("/dev/zorfl"));
  EXPECT_FALSE(Exists("/sys/module/varazidu_mod"));
  // Without the driver the run goes on with the port instructions.
  EXPECT_TRUE(Traced("iopl 3"));
}

// A module that someone other than root could have written never reaches
// the kernel, and no build replaces it.
TEST_F(DriverManagementTest, PrebuiltModuleWritableByOthersIsNotLoaded) {
  for (const mode_t mode : {0664, 0646}) {
    SCOPED_TRACE(mode);
    ClearTrace();
    ASSERT_NO_FATAL_FAILURE(Put("/varazidu_mod.o", "varazidu-sim 1.00\n", mode));
    const ChildResult result = Run({});
    EXPECT_EQ(result.ExitStatus, 0);
    EXPECT_EQ(DriverLines(),
              (std::vector<std::string>{"mkdtemp " + kPrivate, "open r /varazidu_mod.o", kRemovePrivate}));
  }
}

TEST_F(DriverManagementTest, SecureBootNeedsAPrebuiltModuleOrADriverOption) {
  ASSERT_NO_FATAL_FAILURE(MakeDirectory("/sys/firmware/efi/efivars"));
  ASSERT_NO_FATAL_FAILURE(Put(kSecureBootVariable, std::string("\x06\x00\x00\x00\x01", 5)));
  const ChildResult refused = Run({});
  EXPECT_EQ(refused.ExitStatus, 113);
  EXPECT_NE(refused.Stdout.find("Zor Firmware Update Utility Manufacture"), std::string::npos) << refused.Stdout;
  EXPECT_NE(refused.Stdout.find("71 - Error: Unable to generate driver automatically when Secure Boot is enabled.\n"),
            std::string::npos)
      << refused.Stdout;
  EXPECT_TRUE(DriverLines().empty());

  ClearTrace();
  ASSERT_NO_FATAL_FAILURE(MakeDirectory("/kernel"));
  const ChildResult generated = Run({"/gendrv", "KERNEL=/kernel"});
  EXPECT_EQ(generated.ExitStatus, 0) << generated.Stdout;
  EXPECT_TRUE(Exists("/zorwrap.c"));
}

}  // namespace
