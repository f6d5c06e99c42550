// The flash engine over the simulated machine: erase, program and verify of
// a whole 16 MiB image in 64 KiB blocks, SMI delays off, beside one memcpy
// and memcmp of the same image as the floor of what moving it can cost
// (vs_memcpy_memcmp). The first pass, which pays for the memory it touches
// first (dear on some hosts), is shown apart (first_pass_ms), and so is the
// one write of the machine's record at the end (write_back_ms: the flash's
// changes to flash.bin and the trace's lines to trace.log, held in memory
// until then, BenchMachine.h).
#include <benchmark/benchmark.h>
#include <string.h>

#include <chrono>
#include <vector>

#include "BenchMachine.h"
#include "FlashEngine.h"

namespace {

// One erase, program and verify of the image; its time in milliseconds, or
// a negative one when a step fails.
double RunPass(const std::vector<u8>& image) {
  SetProgressContext(PROGRESS_ALL_BLOCK, static_cast<u32>(image.size()));
  const auto start = std::chrono::steady_clock::now();
  const int status = RunBlockSteps(image.data());
  const double ms = MillisecondsSince(start);
  return status == 0 ? ms : -1;
}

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

  const double firstMs = RunPass(image);
  if (firstMs < 0) {
    state.SkipWithError("the block steps failed");
    return;
  }
  double engineMs = 0;
  double copyMs = 0;
  BenchMachine::ResetCounters();
  for (auto _ : state) {
    const double ms = RunPass(image);
    if (ms < 0) {
      state.SkipWithError("the block steps failed");
      break;
    }
    engineMs += ms;
    copyMs += CopyAndCompareMs(image, copy);
  }
  // The record reaches its files once, after all passes.
  const auto writeBackStart = std::chrono::steady_clock::now();
  SimFlushMachine();
  const double writeBackMs = MillisecondsSince(writeBackStart);
  const double runs = static_cast<double>(state.iterations());
  state.counters["write_back_ms"] = writeBackMs;
  state.counters["first_pass_ms"] = firstMs;
  state.counters["engine_ms"] = engineMs / runs;
  state.counters["memcpy_memcmp_ms"] = copyMs / runs;
  state.counters["vs_memcpy_memcmp"] = copyMs > 0 ? engineMs / copyMs : 0;
  state.counters["smis"] = static_cast<double>(BenchMachine::Smis()) / runs;
  state.counters["bytes_moved"] = static_cast<double>(BenchMachine::BytesMoved()) / runs;
  state.counters["image_bytes"] = size;
  state.counters["engine_MiB_per_s"] = engineMs > 0 ? runs * size / (engineMs / 1000) / (1 << 20) : 0;
}
BENCHMARK(BM_FlashEngineWholeImage)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
