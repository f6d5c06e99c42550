// Start-up of the simulated program as a user meets it: its usage run (no
// words) started as a child beside /bin/true, the two taking turns so that
// both meet the same load, with the wall time of each and the peak memory
// the kernel reports for the program (wait4's maxrss). The same program is
// then packed with a 32 MiB built-in ROM image: its usage run, and a run
// with one word that fetches the image and merges it into the words.
//
// Counters: ratio_to_true (wall time of the program over that of /bin/true;
// target at most 3), cpu_ratio_to_true (the same in user and system time),
// peak_MiB (the program's largest maxrss; true_peak_MiB, that of /bin/true,
// is the floor of the measurement), and for the packed program
// item_MiB and peak_over_item_MiB (target at most 16).
//
// The shipped program itself is started only without root rights (user and
// group 65534, and /bin/true beside it likewise): it then stops at its
// privilege check with its refusal text, before any driver, port or
// firmware access. Its run measures what every run of it pays before the
// work begins: the kernel's start of a static program, the C library's
// start, the standard streams, the signal handlers, the argument list and
// one line of output. What a usage run does after the check is the simulated
// program's usage run above. Target for ratio_to_true: at most 2.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ContainerWriter.h"
#include "KivStatus.h"
#include "MachineBuilder.h"
#include "TempTree.h"

namespace {

using benchchild::ChildRun;
using benchchild::Spawn;

constexpr uint32_t kRomItemSize = 32u << 20;
constexpr int kRuns = 40;

// A machine for the program's runs, and the packed copy of the program.
class StartupFixture {
 public:
  bool Make(std::string* error) {
    mRoot = MakeTempDirectory("kiv-bench-startup");
    if (mRoot.empty()) {
      *error = "no temporary directory";
      return false;
    }
    if (!MakeDefaultMachine(mRoot + "/machine", error)) {
      return false;
    }
    std::ifstream file(KIV_SIM_PROGRAM_PATH, std::ios::binary);
    const std::vector<uint8_t> program((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (program.empty()) {
      *error = "cannot read the simulated program";
      return false;
    }
    std::vector<uint8_t> rom(kRomItemSize);
    for (size_t i = 0; i < rom.size(); i++) {
      rom[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
    }
    const std::vector<uint8_t> packed = AppendContainer(program, {PlainItem("@ROM", rom)});
    std::ofstream out(Packed(), std::ios::binary);
    out.write(reinterpret_cast<const char*>(packed.data()), static_cast<std::streamsize>(packed.size()));
    out.close();
    if (!out || chmod(Packed().c_str(), 0755) != 0) {
      *error = "cannot write the packed program";
      return false;
    }
    return true;
  }

  // Made with the copies of the program and the image released, so that a
  // child forked later starts from a small parent.
  bool MakeAndRelease(std::string* error) {
    const bool made = Make(error);
    malloc_trim(0);
    return made;
  }

  ~StartupFixture() { RemoveTree(mRoot); }

  std::string Packed() const { return mRoot + "/packed"; }
  std::vector<std::string> Environment() const { return {"MOVRANE_SIM_MACHINE=" + mRoot + "/machine"}; }

 private:
  std::string mRoot;
};

// Runs the program and /bin/true in turn, both unprivileged or neither. A run
// of the program that exits with another status than expectedExit (when
// given) is an error: it did not do what is measured. Returns the program's
// peak memory in KiB.
long MeasureBesideTrue(benchmark::State& state, const std::string& program, const std::vector<std::string>& words,
                       const std::vector<std::string>& environment, bool unprivileged, int expectedExit = -1) {
  ChildRun total;
  ChildRun truth;
  for (auto _ : state) {
    const ChildRun run = Spawn(program, words, environment, unprivileged);
    const ChildRun yardstick = Spawn("/bin/true", {}, {}, unprivileged);
    if (!run.Ok || !yardstick.Ok) {
      state.SkipWithError("a child did not start or did not exit");
      return 0;
    }
    if (expectedExit >= 0 && run.ExitStatus != expectedExit) {
      state.SkipWithError("the program did not end as expected");
      return 0;
    }
    state.SetIterationTime(run.WallSeconds);
    total.WallSeconds += run.WallSeconds;
    total.CpuSeconds += run.CpuSeconds;
    total.PeakKiB = run.PeakKiB > total.PeakKiB ? run.PeakKiB : total.PeakKiB;
    truth.WallSeconds += yardstick.WallSeconds;
    truth.CpuSeconds += yardstick.CpuSeconds;
    truth.PeakKiB = yardstick.PeakKiB > truth.PeakKiB ? yardstick.PeakKiB : truth.PeakKiB;
  }
  state.counters["ratio_to_true"] = total.WallSeconds / truth.WallSeconds;
  state.counters["cpu_ratio_to_true"] = total.CpuSeconds / truth.CpuSeconds;
  state.counters["peak_MiB"] = static_cast<double>(total.PeakKiB) / 1024;
  // What a forked /bin/true reports: the floor below which no peak here can
  // be told apart.
  state.counters["true_peak_MiB"] = static_cast<double>(truth.PeakKiB) / 1024;
  return total.PeakKiB;
}

void RunBesideTrue(benchmark::State& state, bool packed, std::vector<std::string> words) {
  StartupFixture fixture;
  std::string error;
  if (!fixture.MakeAndRelease(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::string program = packed ? fixture.Packed() : KIV_SIM_PROGRAM_PATH;
  const long peakKiB = MeasureBesideTrue(state, program, words, fixture.Environment(), false);
  if (packed) {
    state.counters["item_MiB"] = static_cast<double>(kRomItemSize) / (1 << 20);
    state.counters["peak_over_item_MiB"] = (static_cast<double>(peakKiB) * 1024 - kRomItemSize) / (1 << 20);
  }
}

void BM_UsageRunBesideTrue(benchmark::State& state) { RunBesideTrue(state, false, {}); }
BENCHMARK(BM_UsageRunBesideTrue)->UseManualTime()->Iterations(kRuns)->Unit(benchmark::kMillisecond);

void BM_UsageRunWithBuiltInRom(benchmark::State& state) { RunBesideTrue(state, true, {}); }
BENCHMARK(BM_UsageRunWithBuiltInRom)->UseManualTime()->Iterations(kRuns)->Unit(benchmark::kMillisecond);

// One quiet word: the image is fetched and names itself in front of it.
void BM_OneWordRunWithBuiltInRom(benchmark::State& state) { RunBesideTrue(state, true, {"/q"}); }
BENCHMARK(BM_OneWordRunWithBuiltInRom)->UseManualTime()->Iterations(kRuns)->Unit(benchmark::kMillisecond);

// Without root rights the program refuses with KIV_ERR_UNDEFINED, the low
// byte of which is its exit status.
void BM_ShippedProgramUnprivilegedBesideTrue(benchmark::State& state) {
  MeasureBesideTrue(state, KIV_SHIPPED_PROGRAM_PATH, {}, {}, true, KIV_ERR_UNDEFINED & 0xFF);
}
BENCHMARK(BM_ShippedProgramUnprivilegedBesideTrue)->UseManualTime()->Iterations(kRuns)->Unit(benchmark::kMillisecond);

}  // namespace
