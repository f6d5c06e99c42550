// The real host's helpers (tar, make, insmod, ...) run as root, so the
// caller's environment must not reach them. The helper here is awk, which
// does nothing but look at its own environment and end with the verdict.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "HelperProcess.h"

namespace KIV_TEST_FILE {

// Exit 0 only when the environment holds PATH, with the fixed value, and
// nothing else.
const char kOnlyTheFixedPath[] =
    "BEGIN { for (name in ENVIRON) if (name != \"PATH\") exit 1; exit ENVIRON[\"PATH\"] != ARGV[1] }";

// Sets variables for one test and puts the caller's values back after it.
class CallerEnvironment {
 public:
  void Set(const char* name, const char* value) {
    const char* old = getenv(name);
    mSaved.push_back({name, old != nullptr, old != nullptr ? old : ""});
    setenv(name, value, 1);
  }

  ~CallerEnvironment() {
    for (auto saved = mSaved.rbegin(); saved != mSaved.rend(); ++saved) {
      if (saved->Had) {
        setenv(saved->Name.c_str(), saved->Value.c_str(), 1);
      } else {
        unsetenv(saved->Name.c_str());
      }
    }
  }

 private:
  struct Saved {
    std::string Name;
    bool Had;
    std::string Value;
  };
  std::vector<Saved> mSaved;
};

// The variables that choose a root build's kernel tree, compiler and
// makefiles, and a search path of the caller's own.
TEST(HelperProcessTest, HelpersSeeOnlyTheFixedSearchPath) {
  CallerEnvironment caller;
  caller.Set("KERNEL", "/home/user/tree");
  caller.Set("DEFAULT_CC", "/home/user/cc");
  caller.Set("MAKEFILES", "/home/user/extra.mk");
  caller.Set("MAKEFLAGS", "-I/home/user");
  caller.Set("PATH", "/home/user/bin:/usr/bin:/bin");
  const std::string fixed = kHelperSearchPath + 5;  // past "PATH="
  for (const bool discard : {true, false}) {
    SCOPED_TRACE(discard ? "output discarded" : "output kept");
    const char* const argv[] = {"/usr/bin/awk", kOnlyTheFixedPath, fixed.c_str(), nullptr};
    EXPECT_EQ(RunHelper(argv, discard), 0);
  }
}

}  // namespace KIV_TEST_FILE
