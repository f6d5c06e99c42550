// The flash engine over the simulated machine: erase, program and verify of
// a whole 16 MiB image in 64 KiB blocks, SMI delays off, beside one memcpy
// and memcmp of the same image as the floor of what moving it can cost.
#include <benchmark/benchmark.h>
#include <string.h>

#include <chrono>
#include <vector>

#include "BenchMachine.h"
#include "FlashEngine.h"

namespace {

void BM_FlashEngineWholeImage(benchmark::State& state) {
  BenchMachine machine;
  if (!machine.StartOrSkip(state)) {
    return;
  }
  const u32 size = gRomSize;
  const std::vector<u8> image = PatternImage(size, 1);
  std::vector<u8> copy(size);
  std::vector<u8> selection(BlockTableRowCount(), 1);
  gFlashEngineSettings.Selection = selection.data();
  gFlashEngineSettings.StepMask = FLASH_STEP_ALL;
  gFlashEngineSettings.SmiDelayMs = 0;

  double engineSeconds = 0;
  double copySeconds = 0;
  BenchMachine::ResetCounters();
  for (auto _ : state) {
    SetProgressContext(PROGRESS_ALL_BLOCK, size);
    auto start = std::chrono::steady_clock::now();
    const int status = RunBlockSteps(image.data());
    engineSeconds += MillisecondsSince(start) / 1000;
    if (status != 0) {
      state.SkipWithError("the block steps failed");
      break;
    }
    copySeconds += CopyAndCompareMs(image, copy) / 1000;
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["engine_ms"] = engineSeconds * 1000 / runs;
  state.counters["memcpy_memcmp_ms"] = copySeconds * 1000 / runs;
  state.counters["engine_vs_memcpy"] = copySeconds > 0 ? engineSeconds / copySeconds : 0;
  state.counters["smis"] = static_cast<double>(BenchMachine::Smis()) / runs;
  state.counters["bytes_moved"] = static_cast<double>(BenchMachine::BytesMoved()) / runs;
  state.counters["image_bytes"] = size;
  state.counters["engine_MiB_per_s"] = engineSeconds > 0 ? runs * size / engineSeconds / (1 << 20) : 0;
}
BENCHMARK(BM_FlashEngineWholeImage)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
