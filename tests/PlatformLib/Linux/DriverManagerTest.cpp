// Loading and unloading the utility driver on the simulated machine, whose
// insmod, rmmod and driver play the real ones (sim/SimHost.cpp): what each
// failure leaves behind and how it reaches the run's status.
#include <fcntl.h>
#include <string.h>

#include <fstream>

#include "DriverManager.h"
#include "FakePlatform.h"
#include "LinuxTestMachine.h"
#include "PhysicalMemory.h"
#include "PortIo.h"

namespace {

class DriverManagerTest : public LinuxMachineTest {
 protected:
  void SetUp() override {
    LinuxMachineTest::SetUp();
    gFakePlatform = &mConsole;
    gPrint = CapturePrint;
  }

  void TearDown() override {
    LinuxMachineTest::TearDown();
    gFakePlatform = nullptr;
  }

  void PutModule(const std::string& content, mode_t mode = 0644) {
    const std::string path = HostPath("/varazidu_mod.o");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }

  bool ModuleLoaded() const { return Exists("/sys/module/varazidu_mod"); }

  FakePlatform mConsole;  // only its Output: what the driver manager printed
};

TEST_F(DriverManagerTest, PrebuiltModuleLoadsAndUnloadsCleanly) {
  ASSERT_NO_FATAL_FAILURE(PutModule("varazidu-sim 1.02\n"));
  EXPECT_EQ(FindDriverMajor(), 0);
  EXPECT_EQ(LoadDriver(), 0u);
  EXPECT_NE(GetDriverHandle(), -1);
  EXPECT_EQ(FindDriverMajor(), 240);
  EXPECT_TRUE(ModuleLoaded());
  EXPECT_EQ(UnloadDriver(), 0);
  EXPECT_EQ(GetDriverHandle(), -1);
  EXPECT_FALSE(ModuleLoaded());
  EXPECT_FALSE(Exists("/dev/zorfl"));
  EXPECT_EQ(UnloadDriver(), -1);
}

TEST_F(DriverManagerTest, FailedLoadsLeaveNoModuleNoNodeAndGiveStatus16) {
  const struct {
    const char* Name;
    const char* Module;  // the prebuilt module's content
  } cases[] = {
      {"old driver", "varazidu-sim 0.99\n"},
      {"insmod refuses the file", "not a module\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_NO_FATAL_FAILURE(PutModule(c.Module));
    EXPECT_EQ(LoadDriver(), static_cast<u32>(KIV_ERR_LOAD_DRIVER));
    EXPECT_EQ(GetDriverHandle(), -1);
    EXPECT_FALSE(ModuleLoaded());
    EXPECT_FALSE(Exists("/dev/zorfl"));
  }
  EXPECT_NE(mConsole.Output.find(
                " Checking Driver version ...\n Old driver v0.99 found - please get version v1.00 or above.\n"),
            std::string::npos)
      << mConsole.Output;
}

// Another program holding the driver open: the node cannot be opened, so it
// is removed again and the module unloaded when it can be.
TEST_F(DriverManagerTest, NodeThatCannotBeOpenedIsRemoved) {
  ASSERT_NO_FATAL_FAILURE(PutModule("varazidu-sim 1.00\n"));
  Host.Open = [](const char* path, int flags, u32 mode) {
    if (strcmp(path, "/dev/zorfl") == 0) {
      errno = EBUSY;
      return -1;
    }
    return kSimHostOperations.Open(path, flags, mode);
  };
  EXPECT_EQ(LoadDriver(), static_cast<u32>(KIV_ERR_LOAD_DRIVER));
  EXPECT_FALSE(Exists("/dev/zorfl"));
  EXPECT_FALSE(ModuleLoaded());
  EXPECT_FALSE(TraceOf("command /sbin/rmmod varazidu_mod").empty());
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
  EXPECT_FALSE(SelectMemoryMethod());
  EXPECT_EQ(gStatus, KIV_ERR_LOAD_DRIVER);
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
