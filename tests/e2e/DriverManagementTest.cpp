// The utility driver's life in a run of the simulated program: the archive
// written into a private directory under /tmp, the exact commands, the load of a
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

namespace KIV_TEST_FILE {

const std::string kBanner = ReadGoldenFile("banner_norda_linux.txt");
const std::string kPrivate = "/tmp/varazidu.000001";
const std::string kSecondPrivate = "/tmp/varazidu.000002";
const std::string kTar = "command /bin/tar --no-same-owner -m -x -z -f " + kPrivate + "/varazidu.tgz -C " + kPrivate;
const std::string kRemovePrivate = "command /bin/rm -rf -- " + kPrivate;
const std::string kSecureBootVariable = "/sys/firmware/efi/efivars/SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c";

// make as run in a private directory, with the words from the command line
// (each followed by a space) before the build's own: everything it makes
// stays in that directory.
std::string MakeCommand(const std::string& directory, const std::string& extra) {
  return "command /usr/bin/make -C " + directory + "/DriverSource " + extra + "OUTPUT=" + directory +
         "/varazidu_mod ERROR_LOG=" + directory + "/qeldrv.gen_error PATH_SHIPPED=" + directory +
         " OUTPUT_SHIPPED=" + directory + "/varazidu.o_shipped";
}

const std::vector<std::string> kKitFiles = {"varazidu.o_shipped", "varazidu.o_shipped.cmd", "zorwrap.c",
                                            "zorfldrv.h",         "zorfldrvdefs.h",         "Makefile"};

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
      for (const char* prefix : {"mkdtemp ", "write /tmp/varazidu", "command ", "unlink ", "rename ", "mknod ",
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

  // No private directory and no half-written module is left after a run.
  bool NoPrivateFileLeft() const {
    const struct {
      std::string Directory;
      const char* Prefix;
    } places[] = {{Machine + "/tmp", "varazidu."}, {Machine, ".varazidu_mod.o."}};
    for (const auto& place : places) {
      for (const auto& entry : std::filesystem::directory_iterator(place.Directory)) {
        if (entry.path().filename().string().rfind(place.Prefix, 0) == 0) {
          return false;
        }
      }
    }
    return true;
  }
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
                               MakeCommand(kPrivate, ""),
                               kRemovePrivate,
                           }));
  EXPECT_TRUE(Traced("iopl 3"));
  EXPECT_TRUE(NoPrivateFileLeft());
}

// The module is built in the private directory and copied out beside its
// final name, then renamed over whatever had that name: an older module is
// replaced, a link is replaced and not followed.
TEST_F(DriverManagementTest, MakedrvBuildsThePrebuiltModuleAndEndsTheRun) {
  ASSERT_NO_FATAL_FAILURE(MakeDirectory("/kernel/tree"));
  const struct {
    const char* Option;
    const char* Before;  // what "/varazidu_mod.o" is before the run
  } cases[] = {{"/MAKEDRV", "nothing"}, {"/makedrv", "older module"}, {"/MAKEDRV", "link"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Option) + " over " + c.Before);
    ClearTrace();
    unlink((Machine + "/varazidu_mod.o").c_str());
    ASSERT_NO_FATAL_FAILURE(Put("/elsewhere", "not a module\n"));
    if (c.Before == std::string("older module")) {
      ASSERT_NO_FATAL_FAILURE(Put("/varazidu_mod.o", "varazidu-sim 1.01\n"));
    } else if (c.Before == std::string("link")) {
      ASSERT_EQ(symlink("elsewhere", (Machine + "/varazidu_mod.o").c_str()), 0);
    }
    const ChildResult result = Run({c.Option, "KERNEL=/kernel/tree"});
    EXPECT_EQ(result.ExitStatus, 0);
    EXPECT_EQ(result.Stdout, kBanner +
                                 " - Program initializing .. \n - Make ZOR Linux driver .... ok\n"
                                 " - Program ended normally.\n" +
                                 ReadGoldenFile("process_completed.txt"));
    // The load of start-up comes first (default tree: no module), then the
    // build the option asked for.
    EXPECT_TRUE(Traced(MakeCommand(kSecondPrivate, "KERNEL=/kernel/tree ")));
    EXPECT_TRUE(Traced("fsync /.varazidu_mod.o.000002"));
    EXPECT_TRUE(Traced("rename /.varazidu_mod.o.000002 /varazidu_mod.o"));
    struct stat info;
    ASSERT_EQ(lstat((Machine + "/varazidu_mod.o").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_EQ(Read("/varazidu_mod.o"), "varazidu-sim 1.00\n");
    EXPECT_EQ(Read("/elsewhere"), "not a module\n");
    EXPECT_FALSE(Traced("iopl 3"));
    EXPECT_TRUE(NoPrivateFileLeft());
  }
}

// A module that cannot be put in place leaves no part of itself.
TEST_F(DriverManagementTest, ModuleThatCannotBePutInPlaceLeavesNothing) {
  ASSERT_NO_FATAL_FAILURE(MakeDirectory("/kernel"));
  ASSERT_NO_FATAL_FAILURE(MakeDirectory("/varazidu_mod.o/taken"));
  const ChildResult result = Run({"/MAKEDRV", "KERNEL=/kernel"});
  EXPECT_EQ(result.ExitStatus, 15);
  EXPECT_NE(result.Stdout.find(" - Make ZOR Linux driver .... Failed.\n"), std::string::npos) << result.Stdout;
  EXPECT_TRUE(Traced("unlink /.varazidu_mod.o.000002"));
  EXPECT_TRUE(std::filesystem::is_directory(Machine + "/varazidu_mod.o/taken"));
  EXPECT_TRUE(NoPrivateFileLeft());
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
    EXPECT_TRUE(NoPrivateFileLeft());
  }
}

// Every word after the option goes to make, so a second driver option is
// a make word and refused: neither option builds anything.
TEST_F(DriverManagementTest, BothDriverOptionsTogetherAreRefused) {
  ASSERT_NO_FATAL_FAILURE(MakeDirectory("/lib/modules/sim/build"));
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"/MAKEDRV", "/GENDRV"}, std::vector<std::string>{"/gendrv", "/makedrv"}}) {
    SCOPED_TRACE(words[0]);
    ClearTrace();
    const ChildResult result = Run(words);
    EXPECT_EQ(result.ExitStatus, 15);
    EXPECT_NE(result.Stdout.find(" - Make ZOR Linux driver .... Failed.\n"), std::string::npos) << result.Stdout;
    EXPECT_NE(result.Stdout.find(" - Generate ZOR Linux driver .... Failed.\n"), std::string::npos) << result.Stdout;
    // Only the load of start-up ran make.
    const std::vector<std::string> lines = DriverLines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("command /usr/bin/make", 0) == 0; }),
              1);
    for (const std::string& name : kKitFiles) {
      EXPECT_FALSE(Exists("/" + name)) << name;
    }
    EXPECT_TRUE(NoPrivateFileLeft());
  }
}

// The kit is made in the private directory and copied to the directory a
// PATH_SHIPPED= word names (relative to the current directory), else to the
// current directory.
TEST_F(DriverManagementTest, GendrvPutsTheKitWhereTheUserSays) {
  ASSERT_NO_FATAL_FAILURE(MakeDirectory("/kernel"));
  ASSERT_NO_FATAL_FAILURE(MakeDirectory("/BIOS Update/$(shell id)"));
  ASSERT_NO_FATAL_FAILURE(MakeDirectory("/kit"));
  const struct {
    const char* Name;
    const char* Word;  // the word naming the directory, if any
    const char* Directory;
  } cases[] = {
      {"current directory", nullptr, ""},
      {"named directory", "PATH_SHIPPED=/BIOS Update/$(shell id)", "/BIOS Update/$(shell id)"},
      {"relative directory", "PATH_SHIPPED=kit", "/kit"},
      {"word that would move the kit's object", "OUTPUT_SHIPPED=/elsewhere", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ClearTrace();
    std::vector<std::string> words = {"/GENDRV", "KERNEL=/kernel"};
    if (c.Word != nullptr) {
      words.push_back(c.Word);
    }
    const ChildResult result = Run(words);
    EXPECT_EQ(result.ExitStatus, 0);
    EXPECT_EQ(result.Stdout, kBanner +
                                 " - Program initializing .. \n - Generate ZOR Linux driver .... ok\n"
                                 " - Program ended normally.\n" +
                                 ReadGoldenFile("process_completed.txt"));
    // The directory's name never reaches make, and make leaves all of the
    // kit in the private directory.
    const bool makeWord = c.Word != nullptr && std::string(c.Word).rfind("PATH_SHIPPED=", 0) != 0;
    EXPECT_TRUE(Traced(MakeCommand(
        kSecondPrivate, std::string("gendrv KERNEL=/kernel ") + (makeWord ? c.Word + std::string(" ") : ""))));
    EXPECT_FALSE(Exists("/elsewhere"));
    for (const std::string& name : kKitFiles) {
      EXPECT_EQ(Read(c.Directory + ("/" + name)), "simulated " + name + "\n") << name;
      struct stat info;
      ASSERT_EQ(stat((Machine + c.Directory + "/" + name).c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, 0644u) << name;
    }
    EXPECT_FALSE(Exists("/varazidu_mod.o"));
    EXPECT_TRUE(NoPrivateFileLeft());
    for (const std::string& name : kKitFiles) {
      unlink((Machine + c.Directory + "/" + name).c_str());
    }
  }
  for (const std::string& name : kKitFiles) {
    EXPECT_FALSE(Exists("/" + name)) << name;
  }
}

// The kit overwrites nothing: a file (or a link, even one that leads
// nowhere) under one of its names refuses the whole kit before anything is
// built, and is left as it was.
TEST_F(DriverManagementTest, GendrvOverwritesNoFile) {
  ASSERT_NO_FATAL_FAILURE(MakeDirectory("/kernel"));
  const struct {
    const char* Name;
    const char* Taken;  // the kit file already there
    bool Link;
  } cases[] = {
      {"file", "Makefile", false},
      {"link leading nowhere", "zorwrap.c", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ClearTrace();
    const std::string taken = std::string("/") + c.Taken;
    if (c.Link) {
      ASSERT_EQ(symlink("nowhere", (Machine + taken).c_str()), 0);
    } else {
      ASSERT_NO_FATAL_FAILURE(Put(taken, "the user's own\n"));
    }
    const ChildResult result = Run({"/GENDRV", "KERNEL=/kernel"});
    EXPECT_EQ(result.ExitStatus, 15);
    EXPECT_NE(result.Stdout.find(" - Generate ZOR Linux driver .... Failed.\n - \"" + taken +
                                 "\" already exists; no kit was generated.\n"),
              std::string::npos)
        << result.Stdout;
    EXPECT_NE(result.Stdout.find("f - Error: Unable to make kernel driver.\n"), std::string::npos) << result.Stdout;
    EXPECT_FALSE(Traced(MakeCommand(kSecondPrivate, "gendrv KERNEL=/kernel ")));
    for (const std::string& name : kKitFiles) {
      EXPECT_EQ(Exists("/" + name), name == c.Taken && !c.Link) << name;
    }
    if (c.Link) {
      EXPECT_FALSE(Exists("/nowhere"));
    } else {
      EXPECT_EQ(Read(taken), "the user's own\n");
    }
    unlink((Machine + taken).c_str());
  }
}

// The kit needs a directory to go to; without one nothing is built.
TEST_F(DriverManagementTest, GendrvWithoutItsDirectoryBuildsNothing) {
  ASSERT_NO_FATAL_FAILURE(MakeDirectory("/kernel"));
  ASSERT_NO_FATAL_FAILURE(Put("/plain-file", "text\n"));
  for (const char* word : {"PATH_SHIPPED=/no/such/directory", "PATH_SHIPPED=/plain-file", "PATH_SHIPPED="}) {
    SCOPED_TRACE(word);
    ClearTrace();
    const ChildResult result = Run({"/GENDRV", "KERNEL=/kernel", word});
    EXPECT_EQ(result.ExitStatus, 15);
    EXPECT_NE(result.Stdout.find(" - Generate ZOR Linux driver .... Failed.\n"), std::string::npos) << result.Stdout;
    EXPECT_FALSE(Traced(MakeCommand(kSecondPrivate, "gendrv KERNEL=/kernel ")));
    EXPECT_FALSE(Exists("/no"));
    EXPECT_EQ(Read("/plain-file"), "text\n");
    EXPECT_TRUE(NoPrivateFileLeft());
  }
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
    EXPECT_TRUE(Traced("mmap /dev/zorfl " + SmiBufferText() + "+0x11000"));
    EXPECT_FALSE(Exists("/dev/zorfl"));
    EXPECT_FALSE(Exists("/sys/module/varazidu_mod"));
    EXPECT_EQ(Read("/proc/devices").find("varazidu"), std::string::npos);
    EXPECT_TRUE(Exists("/varazidu_mod.o"));
    EXPECT_TRUE(NoPrivateFileLeft());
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

// Under the kernel's lockdown the driver, /dev/mem and the ports are closed
// to every program, even with a module the kernel took: the run ends with
// the driver's failure and says why.
TEST_F(DriverManagementTest, KernelLockdownIsGivenAsTheReason) {
  ASSERT_NO_FATAL_FAILURE(Put("/varazidu_mod.o", "varazidu-sim 1.00\n"));
  ASSERT_NO_FATAL_FAILURE(MakeDirectory("/sys/kernel/security"));
  ASSERT_NO_FATAL_FAILURE(Put("/sys/kernel/security/lockdown", "none [integrity] confidentiality\n"));
  const ChildResult result = Run({});
  EXPECT_EQ(result.ExitStatus, 16) << result.Stdout;
  EXPECT_NE(result.Stdout.find(" - The kernel is locked down (integrity): the driver and /dev/mem are closed to every "
                               "program.\n"),
            std::string::npos)
      << result.Stdout;
  EXPECT_TRUE(Traced("open rw /dev/zorfl: EPERM"));
  EXPECT_TRUE(Traced("open rw /dev/mem: EPERM"));
  EXPECT_TRUE(Traced("iopl 3: EPERM"));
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

// With Secure Boot on, only a prebuilt module the load would take lets a
// run without a driver option go on: one it would refuse counts as none.
TEST_F(DriverManagementTest, SecureBootNeedsAUsablePrebuiltModuleOrADriverOption) {
  ASSERT_NO_FATAL_FAILURE(MakeDirectory("/sys/firmware/efi/efivars"));
  ASSERT_NO_FATAL_FAILURE(Put(kSecureBootVariable, std::string("\x06\x00\x00\x00\x01", 5)));
  ASSERT_NO_FATAL_FAILURE(MakeDirectory("/kernel"));
  ASSERT_NO_FATAL_FAILURE(Put("/module.real", "varazidu-sim 1.00\n"));
  enum class Prebuilt { None, Usable, Link, GroupWritable, WorldWritable, OtherOwner };
  const struct {
    const char* Name;
    Prebuilt Module;
    std::vector<std::string> Words;
    int Status;
  } cases[] = {
      {"no prebuilt module", Prebuilt::None, {}, 113},
      {"link to a usable module", Prebuilt::Link, {}, 113},
      {"group-writable module", Prebuilt::GroupWritable, {}, 113},
      {"world-writable module", Prebuilt::WorldWritable, {}, 113},
      {"module of another owner", Prebuilt::OtherOwner, {}, 113},
      {"usable module", Prebuilt::Usable, {}, 0},
      {"driver option", Prebuilt::None, {"/gendrv", "KERNEL=/kernel"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ClearTrace();
    const std::string module = Machine + "/varazidu_mod.o";
    unlink(module.c_str());
    switch (c.Module) {
      case Prebuilt::None:
        break;
      case Prebuilt::Link:
        ASSERT_EQ(symlink("module.real", module.c_str()), 0);
        break;
      case Prebuilt::OtherOwner:
        ASSERT_NO_FATAL_FAILURE(Put("/varazidu_mod.o", "varazidu-sim 1.00\n"));
        ASSERT_EQ(chown(module.c_str(), 1, 1), 0);
        break;
      default:
        ASSERT_NO_FATAL_FAILURE(Put("/varazidu_mod.o", "varazidu-sim 1.00\n",
                                    c.Module == Prebuilt::GroupWritable   ? 0664
                                    : c.Module == Prebuilt::WorldWritable ? 0646
                                                                          : 0644));
    }
    const ChildResult result = Run(c.Words);
    EXPECT_EQ(result.ExitStatus, c.Status) << result.Stdout;
    const bool refused = c.Status == 113;
    EXPECT_EQ(result.Stdout.find("Zor Firmware Update Utility Manufacture") != std::string::npos, refused)
        << result.Stdout;
    EXPECT_EQ(result.Stdout.find("71 - Error: Unable to generate driver automatically when Secure Boot is "
                                 "enabled.\n") != std::string::npos,
              refused)
        << result.Stdout;
    if (refused) {
      // The rule looked at the module and nothing more happened.
      for (const std::string& line : DriverLines()) {
        EXPECT_EQ(line.rfind("open r /varazidu_mod.o", 0), 0u) << line;
      }
    }
  }
  EXPECT_TRUE(Exists("/zorwrap.c"));
}

}  // namespace
