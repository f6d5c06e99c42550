// The kernel's lockdown as the machine's securityfs file shows it: the
// level in brackets is the one in force, and only a well-formed one other
// than "none" is reported.
#include "KernelLockdown.h"

#include "FakePlatform.h"
#include "LinuxTestMachine.h"

namespace KIV_TEST_FILE {

using KernelLockdownTest = LinuxConsoleMachineTest;

TEST_F(KernelLockdownTest, OnlyALevelInForceIsReported) {
  const struct {
    const char* Name;
    const char* Levels;  // the file's text, or null: no such file
    const char* Reported;
  } cases[] = {
      {"no lockdown in the kernel", nullptr, nullptr},
      {"none", "[none] integrity confidentiality\n", nullptr},
      {"integrity", "none [integrity] confidentiality\n", "integrity"},
      {"confidentiality", "none integrity [confidentiality]\n", "confidentiality"},
      {"no level in brackets", "none integrity confidentiality\n", nullptr},
      {"a bracket left open", "none [integrity", nullptr},
      {"a level that is not a word", "none [in%ntegrity]\n", nullptr},
      {"a level too long to be one", "none [aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa]\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    mConsole.Output.clear();
    std::string text = c.Levels != nullptr ? c.Levels : "";
    if (c.Levels != nullptr) {
      ASSERT_TRUE(WriteMachineFile(Machine, "/sys/kernel/security/lockdown", Bytes(text.begin(), text.end())));
    } else {
      unlink(HostPath("/sys/kernel/security/lockdown").c_str());
    }
    EXPECT_EQ(ReportKernelLockdown(), c.Reported != nullptr);
    EXPECT_EQ(mConsole.Output, c.Reported != nullptr ? std::string(" - The kernel is locked down (") + c.Reported +
                                                           "): the driver and /dev/mem are closed to every program.\n"
                                                     : std::string());
  }
}

}  // namespace
