// A whole NVM update of the sample layout (2 MiB flash, a 1 MiB firmware
// module: 0xFB000 bytes erased and written in bursts, the section
// CRCs, the shadow RAM rewrite and the commit) on the NIC controller model,
// every stall on its virtual clock. The time is the process's CPU time per
// update (target: under 0.2 s); virtual_s is the time the stalls would
// have taken on the device.
#include <benchmark/benchmark.h>

#include <vector>

#include "NicControllerModel.h"
#include "NicNvmFixture.h"
#include "NicNvmUpdate.h"

namespace {

void BM_NicUpdateNvm(benchmark::State& state) {
  const std::vector<u8> device = BuildNicNvm({});
  const std::vector<u8> image = BuildNicNvm({.Version = 0x0200, .Seed = 2});
  u64 virtualUs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    NicControllerModel model(device, {.LogWrites = false});
    state.ResumeTiming();
    NicStatus status = UpdateNvm(model.Hardware(), image.data(), image.size(), 0);
    if (status != kNicSuccess) {
      state.SkipWithError("the update failed");
      break;
    }
    virtualUs += model.ClockMicroseconds();
  }
  state.counters["virtual_s"] =
      benchmark::Counter(static_cast<double>(virtualUs) / 1e6, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_NicUpdateNvm)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace
