// Stop signals in a run on the simulated machine: the run ends through its
// exit path at the next safe point, never in the middle of a firmware
// request nor while the flash is being rewritten, and the exit path's own
// requests do not end it again.
#include "StopSignals.h"

#include <setjmp.h>
#include <signal.h>

#include <algorithm>

#include "../../FlashLibPkg/SmiFlash/FlashMachine.h"
#include "ConsoleOutput.h"
#include "FakePlatform.h"
#include "FlashEngine.h"
#include "SimFirmware.h"
#include "Watchdog.h"

namespace KIV_TEST_FILE {

constexpr u32 kUnit = 0x10000;
constexpr u32 kRangeStart = 0x100000;
constexpr u32 kFlashSize = 256 * kUnit;
constexpr u8 kFlashWriteSmi = 0x23;

jmp_buf mExitJump;
int mExitStatus = -1;
// The write SMI during which the signal arrives (counted from 1), 0: none.
unsigned mSignalAtWrite = 0;
unsigned mWrites = 0;

// The signal arrives while the firmware handles the SMI, as it would while
// the processor is in SMM.
void PortOutRaisingSignal(u16 port, u32 width, VARAZIDU_CPU_CONTEXT* frame) {
  if (width == 1 && static_cast<u8>(frame->Eax) == kFlashWriteSmi && ++mWrites == mSignalAtWrite) {
    raise(SIGTERM);
  }
  SimPortOut(port, width, frame);
}

const KivHookTables kNoHooks = {};

class StopSignalsTest : public FlashMachineTest {
 protected:
  void SetUp() override {
    FlashMachineTest::SetUp();
    InstallHookTables(&kNoHooks);
    mConsole = {};
    gFakePlatform = &mConsole;
    gPrint = CapturePrint;
    gReport = ReportExitCode;
    SetExitHook(EXIT_SLOT_PAUSE_ON_ERROR, PauseOnErrorHook);
    Host.PortOut = PortOutRaisingSignal;
    Host.ExitProcess = [](int status) {
      SimTrace("exit %d", status);
      mExitStatus = status;
      longjmp(mExitJump, 1);
    };
    mWrites = 0;
    mSignalAtWrite = 0;
    InstallStopSignals();
  }

  void TearDown() override {
    FlashMachineTest::TearDown();
    InstallHookTables(nullptr);
    gFakePlatform = nullptr;
  }

  // A run with the flash held and the watchdog off, as the execute pass has
  // it before an update item writes.
  void StartRun() {
    StartAndReadTable(Version12Profile(), {}, Bytes(kFlashSize, 0xFF));
    DisableWatchdog();
    ASSERT_EQ(ReadText("/proc/sys/kernel/watchdog"), "0\n");
    ASSERT_EQ(EnableFlash(), KIV_SUCCESS);
  }

  // Runs the body until the run ends through ExitProgram: the exit status,
  // or -1 when the body returned instead.
  template <typename Body>
  int UntilExit(Body body) {
    if (setjmp(mExitJump) == 0) {
      body();
      return -1;
    }
    return mExitStatus;
  }

  // The trace lines after the first one that is the line, without opens and
  // SMIs (the firmware's own lines say what each SMI did).
  std::vector<std::string> ActionsAfter(const std::string& line) const {
    const std::vector<std::string> trace = Trace();
    auto at = std::find(trace.begin(), trace.end(), line);
    EXPECT_NE(at, trace.end()) << line;
    std::vector<std::string> actions;
    for (at = at == trace.end() ? at : at + 1; at != trace.end(); ++at) {
      if (at->rfind("open ", 0) != 0 && at->rfind("smi ", 0) != 0) {
        actions.push_back(*at);
      }
    }
    return actions;
  }

  FakePlatform mConsole;
};

// A write changes the flash: from then on a signal is held, which the run
// says once, the writes go on, and the run ends where every write is done
// (EndUpdateWrites, as the end item calls it). The flash then holds the
// update: the run keeps its status and says that the stop came after the
// update was written.
TEST_F(StopSignalsTest, SignalDuringAFlashRewriteEndsTheRunOnceTheFlashIsConsistent) {
  ASSERT_NO_FATAL_FAILURE(StartRun());
  const Bytes image = PatternBytes(4 * kUnit);
  mSignalAtWrite = 2;
  bool written = false;
  EXPECT_EQ(UntilExit([&] {
              written = ProgramFlashRange(kRangeStart, 4 * kUnit, image.data(), nullptr) == KIV_SUCCESS;
              EndUpdateWrites();
            }),
            KIV_SUCCESS);
  EXPECT_TRUE(written);

  // Every write was sent and answered; the flash was handed back, once.
  EXPECT_EQ(TraceSinceOpen("flash "), (std::vector<std::string>{
                                          "flash enable: done",
                                          "flash write 0x100000+0x10000: done",
                                          "flash write 0x110000+0x10000: done",
                                          "flash write 0x120000+0x10000: done",
                                          "flash write 0x130000+0x10000: done",
                                          "flash disable",
                                      }));
  const Bytes flash = Flash();
  ASSERT_EQ(flash.size(), kFlashSize);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin() + kRangeStart));
  // Said, no pause, the memory given back and the watchdog back on.
  EXPECT_EQ(mConsole.Output,
            "\n Stop requested: finishing the update being written first.\n"
            " Stopped after the update was written.\n");
  EXPECT_EQ(ActionsAfter("flash write 0x130000+0x10000: done"), (std::vector<std::string>{
                                                                    "flash disable",
                                                                    "munmap /dev/mem 0x7a000000+0x11000",
                                                                    "write /proc/sys/kernel/watchdog \"1\\n\"",
                                                                    "sync",
                                                                    "exit 0",
                                                                }));
}

// Outside a rewrite an SMI is a safe point: a signal during a flash read
// ends the run once that read is answered, before the next is sent.
TEST_F(StopSignalsTest, SignalOutsideARewriteEndsTheRunAtTheNextSmi) {
  ASSERT_NO_FATAL_FAILURE(StartRun());
  Bytes read(4 * kUnit);
  mSignalAtWrite = 0;
  raise(SIGTERM);
  EXPECT_EQ(UntilExit([&] { (void)ReadFlashRange(kRangeStart, 4 * kUnit, read.data(), nullptr); }), KIV_ERR_CANCELLED);
  EXPECT_EQ(TraceSinceOpen("flash read "), std::vector<std::string>{});
  EXPECT_EQ(mConsole.Output, "c - Error: BIOS update cancelled by user.\n");
}

// A wait for a key is a safe point too; a run that already failed ends with
// its own status. What ends the run starts a line of its own, below the
// prompt, as at the end of input: scripts look for the report line at the
// start of a line.
TEST_F(StopSignalsTest, SignalBeforeAKeyWaitEndsTheRunWithItsStatus) {
  const struct {
    KivStatus Status;  // the run's status when the signal comes
    int Exit;
    const char* Report;
  } cases[] = {
      {KIV_SUCCESS, KIV_ERR_CANCELLED, "c - Error: BIOS update cancelled by user.\n"},
      {KIV_ERR_FLASH_VERIFY, KIV_ERR_FLASH_VERIFY, "45 - Error: Problem verifying flash.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Status);
    TearDown();
    SetUp();
    ASSERT_NO_FATAL_FAILURE(StartRun());
    gStatus = c.Status;
    raise(SIGINT);
    EXPECT_EQ(UntilExit([] {
                gPrint(" - Password: ");
                (void)GetKey();
              }),
              c.Exit);
    EXPECT_EQ(mConsole.Output, std::string(" - Password: \n") + c.Report);
    EXPECT_EQ(ActionsAfter("key wait stopped by signal 2"), (std::vector<std::string>{
                                                                "flash disable",
                                                                "munmap /dev/mem 0x7a000000+0x11000",
                                                                "write /proc/sys/kernel/watchdog \"1\\n\"",
                                                                "sync",
                                                                "exit " + std::to_string(c.Exit),
                                                            }));
  }
}

// A signal the program was started with ignored stays ignored, as nohup
// means it to.
TEST(StopSignals, SignalIgnoredAtStartStaysIgnored) {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous;
  ASSERT_EQ(sigaction(SIGHUP, &ignore, &previous), 0);
  InstallStopSignals();
  raise(SIGHUP);
  EXPECT_EQ(PendingStopSignal(), 0);
  raise(SIGQUIT);
  EXPECT_EQ(PendingStopSignal(), SIGQUIT);
  ResetStopSignalState();
  sigaction(SIGHUP, &previous, nullptr);
}

}  // namespace
