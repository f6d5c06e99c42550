// Loading and unloading the utility driver on the simulated machine, whose
// insmod, rmmod and driver play the real ones (sim/SimHost.cpp): what each
// failure leaves behind and how it reaches the run's status.
#include <fcntl.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "DriverManager.h"
#include "FakePlatform.h"
#include "LinuxTestMachine.h"
#include "PhysicalMemory.h"
#include "PortIo.h"
#include "SmiDataBuffer.h"

namespace KIV_TEST_FILE {

class DriverManagerTest : public LinuxConsoleMachineTest {
 protected:
  void PutModule(const std::string& content, mode_t mode = 0644) {
    const std::string path = HostPath("/varazidu_mod.o");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }

  bool ModuleLoaded() const { return Exists("/sys/module/varazidu_mod"); }

  // The machine's entries in the directory whose names begin with prefix.
  std::vector<std::string> EntriesOf(const std::string& directory, const std::string& prefix) const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(HostPath(directory))) {
      const std::string name = entry.path().filename();
      if (name.rfind(prefix, 0) == 0) {
        found.push_back(name);
      }
    }
    return found;
  }

  // gArgList with the program name and the words; the core reset frees it.
  void Words(std::vector<std::string> words) {
    mWords.assign(1, "prog");
    mWords.insert(mWords.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (std::string& word : mWords) {
      argv.push_back(word.data());
    }
    BuildArgList(&gArgList, static_cast<int>(argv.size()), argv.data());
  }

  std::vector<std::string> mWords;
};

TEST_F(DriverManagerTest, PrebuiltModuleLoadsAndUnloadsCleanly) {
  ASSERT_NO_FATAL_FAILURE(PutModule("varazidu-sim 1.02\n"));
  EXPECT_EQ(FindDriverMajor(), 0);
  EXPECT_EQ(LoadDriver(), KIV_SUCCESS);
  EXPECT_NE(GetDriverHandle(), -1);
  EXPECT_EQ(FindDriverMajor(), 240);
  EXPECT_TRUE(ModuleLoaded());
  EXPECT_EQ(UnloadDriver(), 0);
  EXPECT_EQ(GetDriverHandle(), -1);
  EXPECT_FALSE(ModuleLoaded());
  EXPECT_FALSE(Exists("/dev/zorfl"));
  EXPECT_EQ(UnloadDriver(), -1);
}

// Whatever fails after insmod took the module takes it out again; a module
// insmod refused is not ours to remove.
TEST_F(DriverManagerTest, FailedLoadsLeaveNoModuleNoNodeAndGiveStatus16) {
  const struct {
    const char* Name;
    const char* Module;  // the prebuilt module's content
    int (*Open)(const char*, int, u32);
    int (*RunCommand)(const char* const*);
    int (*Ioctl)(int, unsigned long, void*);
    bool Inserted;
  } cases[] = {
      {"old driver", "varazidu-sim 0.99\n", nullptr, nullptr, nullptr, true},
      {"insmod refuses the file", "not a module\n", nullptr, nullptr, nullptr, false},
      // As a 64-bit kernel's module answers every request of a 32-bit program.
      {"version request refused", "varazidu-sim 1.00\n", nullptr, nullptr,
       [](int, unsigned long, void*) {
         errno = ENOTTY;
         return -1;
       },
       true},
      {"/proc/devices unreadable", "varazidu-sim 1.00\n",
       [](const char* path, int flags, u32 mode) {
         if (strcmp(path, "/proc/devices") == 0) {
           errno = EACCES;
           return -1;
         }
         return kSimHostOperations.Open(path, flags, mode);
       },
       nullptr, nullptr, true},
      {"module in without its device", "varazidu-sim 1.00\n", nullptr,
       [](const char* const* argv) {
         const int status = kSimHostOperations.RunCommand(argv);
         if (strcmp(argv[0], "/sbin/insmod") == 0) {
           // The module is in, but its device is listed under another name.
           std::string devices;
           if (SimMapPath("/proc/devices", &devices)) {
             std::string text = ReadFileText(devices);
             const size_t at = text.find("240 varazidu");
             if (at != std::string::npos) {
               text.replace(at, 12, "240 other");
               std::ofstream(devices, std::ios::trunc) << text;
             }
           }
         }
         return status;
       },
       nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const size_t rmmodsBefore = TraceOf("command /sbin/rmmod varazidu_mod").size();
    Host.Open = c.Open != nullptr ? c.Open : kSimHostOperations.Open;
    Host.RunCommand = c.RunCommand != nullptr ? c.RunCommand : kSimHostOperations.RunCommand;
    Host.Ioctl = c.Ioctl != nullptr ? c.Ioctl : kSimHostOperations.Ioctl;
    ASSERT_NO_FATAL_FAILURE(PutModule(c.Module));
    EXPECT_EQ(LoadDriver(), KIV_ERR_LOAD_DRIVER);
    EXPECT_EQ(GetDriverHandle(), -1);
    EXPECT_FALSE(ModuleLoaded());
    EXPECT_FALSE(Exists("/dev/zorfl"));
    EXPECT_EQ(TraceOf("command /sbin/rmmod varazidu_mod").size() - rmmodsBefore, c.Inserted ? 1u : 0u);
    EXPECT_EQ(EntriesOf("/tmp", ""), std::vector<std::string>{});
  }
  EXPECT_NE(mConsole.Output.find(
                " Checking Driver version ...\n Old driver v0.99 found - please get version v1.00 or above.\n"),
            std::string::npos)
      << mConsole.Output;
  // An unanswered request is no version: the program of the kernel's width
  // is what the user needs.
  const std::string unanswered =
      sizeof(void*) == 4 ? " Checking Driver version ...\n Driver version request failed - on a 64-bit kernel please "
                           "use MovraneLnx64.\n"
                         : " Checking Driver version ...\n Driver version request failed.\n";
  EXPECT_NE(mConsole.Output.find(unanswered), std::string::npos) << mConsole.Output;
  EXPECT_EQ(mConsole.Output.find("Old driver v0.00"), std::string::npos) << mConsole.Output;
}

// A node the run made that cannot be opened is removed again, with the
// module the run loaded.
TEST_F(DriverManagerTest, NodeThatCannotBeOpenedIsRemoved) {
  ASSERT_NO_FATAL_FAILURE(PutModule("varazidu-sim 1.00\n"));
  Host.Open = [](const char* path, int flags, u32 mode) {
    if (strcmp(path, "/dev/zorfl") == 0) {
      errno = EBUSY;
      return -1;
    }
    return kSimHostOperations.Open(path, flags, mode);
  };
  EXPECT_EQ(LoadDriver(), KIV_ERR_LOAD_DRIVER);
  EXPECT_FALSE(Exists("/dev/zorfl"));
  EXPECT_FALSE(ModuleLoaded());
  EXPECT_FALSE(TraceOf("command /sbin/rmmod varazidu_mod").empty());
}

// The driver's module and node as another program left them: one that holds
// the driver open, or a run that never ended. The run uses them when it can
// and takes neither away, whatever its load comes to; a node of another
// number is no node of the loaded driver and is replaced.
TEST_F(DriverManagerTest, NodeAndModuleTheRunDidNotMakeStay) {
  ASSERT_NO_FATAL_FAILURE(PutModule("varazidu-sim 1.00\n"));
  ASSERT_EQ(LoadDriver(), KIV_SUCCESS);
  const int holder = GetDriverHandle();
  ResetDriverManagerState();  // the other program keeps the handle
  const struct {
    const char* Name;
    bool Held;
    KivStatus Load;
  } cases[] = {{"held by another program", true, KIV_ERR_LOAD_DRIVER},
               {"left by a run that never ended", false, KIV_SUCCESS}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    if (!c.Held) {
      ASSERT_EQ(gHost->Close(holder), 0);
    }
    const size_t removalsBefore = TraceOf("unlink /dev/zorfl").size() + TraceOf("command /sbin/rmmod").size();
    EXPECT_EQ(LoadDriver(), c.Load);
    if (c.Load == KIV_SUCCESS) {
      EXPECT_TRUE(TraceOf("mknod").size() == 1u);  // the first load's only
      EXPECT_EQ(UnloadDriver(), 0);
    }
    EXPECT_EQ(GetDriverHandle(), -1);
    EXPECT_EQ(TraceOf("unlink /dev/zorfl").size() + TraceOf("command /sbin/rmmod").size(), removalsBefore);
    EXPECT_TRUE(Exists("/dev/zorfl"));
    EXPECT_TRUE(ModuleLoaded());
  }

  // The node of another number is replaced, and removed at the end with it.
  std::ofstream(HostPath("/dev/zorfl"), std::ios::trunc) << "char-device 239:0\n";
  EXPECT_EQ(LoadDriver(), KIV_SUCCESS);
  EXPECT_EQ(ReadText("/dev/zorfl"), "char-device 240:0\n");
  EXPECT_EQ(UnloadDriver(), 0);
  EXPECT_FALSE(Exists("/dev/zorfl"));
  EXPECT_TRUE(ModuleLoaded());
}

// A kit directory that refuses the kit is named with the system's reason.
TEST_F(DriverManagerTest, KitDirectoryThatCannotBeWrittenIsNamedWithTheReason) {
  ASSERT_TRUE(std::filesystem::create_directories(HostPath("/lib/modules/sim/build")));
  ASSERT_TRUE(std::filesystem::create_directories(HostPath("/kit")));
  Host.Open = [](const char* path, int flags, u32 mode) {
    if ((flags & O_CREAT) != 0 && strncmp(path, "/kit/", 5) == 0) {
      errno = EROFS;
      return -1;
    }
    return kSimHostOperations.Open(path, flags, mode);
  };
  Words({"/GENDRV", "PATH_SHIPPED=/kit"});
  EXPECT_FALSE(GenDriverHook(&gArgList, 0));
  EXPECT_EQ(GetDriverError(), KIV_ERR_MAKE_DRIVER);
  EXPECT_NE(mConsole.Output.find(" - Generate ZOR Linux driver .... Failed.\n - \"/kit\": " +
                                 std::string(strerror(EROFS)) + "; no kit was generated.\n"),
            std::string::npos)
      << mConsole.Output;
  EXPECT_TRUE(std::filesystem::is_empty(HostPath("/kit")));
}

// A module or kit that cannot be written out whole leaves no part of
// itself, and the module of an earlier build stays as it was.
TEST_F(DriverManagerTest, BuildResultThatCannotBeWrittenWhollyLeavesNoPart) {
  ASSERT_TRUE(std::filesystem::create_directories(HostPath("/lib/modules/sim/build")));
  ASSERT_NO_FATAL_FAILURE(PutModule("varazidu-sim 1.01\n"));
  const struct {
    const char* Name;
    const char* Option;
    int (*Open)(const char*, int, u32);
    int (*SyncFile)(int);
  } cases[] = {
      {"module not synced", "/MAKEDRV", nullptr,
       [](int) {
         errno = EIO;
         return -1;
       }},
      {"fourth kit file not created", "/GENDRV",
       [](const char* path, int flags, u32 mode) {
         if ((flags & O_CREAT) != 0 && strcmp(path, "/zorfldrv.h") == 0) {
           errno = ENOSPC;
           return -1;
         }
         return kSimHostOperations.Open(path, flags, mode);
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Host.Open = c.Open != nullptr ? c.Open : kSimHostOperations.Open;
    Host.SyncFile = c.SyncFile != nullptr ? c.SyncFile : kSimHostOperations.SyncFile;
    Words({c.Option});
    EXPECT_EQ(MakeDriver(&gArgList, strcmp(c.Option, "/GENDRV") == 0 ? 1 : 0), KIV_ERR_MAKE_DRIVER);
    EXPECT_EQ(ReadText("/varazidu_mod.o"), "varazidu-sim 1.01\n");
    EXPECT_EQ(EntriesOf("/", ".varazidu_mod.o."), std::vector<std::string>{});
    for (const char* name :
         {"varazidu.o_shipped", "varazidu.o_shipped.cmd", "zorwrap.c", "zorfldrv.h", "zorfldrvdefs.h", "Makefile"}) {
      EXPECT_FALSE(Exists(std::string("/") + name)) << name;
    }
    EXPECT_EQ(EntriesOf("/tmp", ""), std::vector<std::string>{});
  }
}

// A failed load is not fatal by itself: its status shows only when no
// memory provider starts without the driver.
TEST_F(DriverManagerTest, LoadFailureIsTheStatusOnlyWhenNoMemoryProviderStarts) {
  ASSERT_NO_FATAL_FAILURE(PutModule("varazidu-sim 0.99\n"));
  EXPECT_FALSE(LoadDriverHook(&gArgList, 0));
  EXPECT_EQ(GetDriverError(), KIV_ERR_LOAD_DRIVER);
  Host.Open = [](const char* path, int flags, u32 mode) {
    if (strcmp(path, "/dev/mem") == 0) {
      errno = EACCES;
      return -1;
    }
    return kSimHostOperations.Open(path, flags, mode);
  };
  EXPECT_EQ(SelectMemoryMethod(), KIV_ERR_LOAD_DRIVER);
  EXPECT_EQ(gpIntrBuf, nullptr);
}

// With the driver open the ports go through it: an SMI reaches the
// firmware with the registers of the frame.
TEST_F(DriverManagerTest, PortsGoThroughTheLoadedDriver) {
  ASSERT_NO_FATAL_FAILURE(PutModule("varazidu-sim 1.00\n"));
  ASSERT_TRUE(LoadDriverHook(&gArgList, 0));
  ASSERT_TRUE(SelectPortIoMethod());
  EXPECT_TRUE(TraceOf("iopl").empty());
  VARAZIDU_CPU_CONTEXT frame = {};
  frame.Ebx = 0x1234;
  IoWrite8WithRegisters(0xB2, 0x7F, &frame);
  EXPECT_EQ(frame.Edx, 0xB2u);
  EXPECT_FALSE(TraceOf("smi port=0xb2 value=0x7f").empty());
  UnloadDriverHook(&gArgList);
  EXPECT_FALSE(ModuleLoaded());
}

}  // namespace
