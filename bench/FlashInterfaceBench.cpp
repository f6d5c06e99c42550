// The SMI flash requests over the simulated machine: read, erase, write and
// verify of the whole 16 MiB flash in units of the block unit, SMI delays
// off, beside one memcpy and one memcmp of the same bytes in the same run.
#include <benchmark/benchmark.h>
#include <string.h>

#include <chrono>
#include <vector>

#include "BenchMachine.h"

namespace {

void BM_FlashInterfaceWholeFlash(benchmark::State& state) {
  BenchMachine machine;
  if (!machine.StartOrSkip(state)) {
    return;
  }
  const u32 size = gRomSize;
  const std::vector<u8> image = PatternImage(size, 7);
  std::vector<u8> read(size);
  std::vector<u8> copy(size);
  double readMs = 0, eraseMs = 0, writeMs = 0, verifyMs = 0, copyMs = 0;
  BenchMachine::ResetCounters();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    bool done = ReadFlashWithRetry(0, size, read.data(), nullptr);
    readMs += MillisecondsSince(start);
    start = std::chrono::steady_clock::now();
    for (u32 i = 0; done && i < BlockTableRowCount(); i++) {
      done = EraseFlashWithRetry(BlockTableRows()[i].StAddr, BlockTableRows()[i].BlockSize, nullptr);
    }
    eraseMs += MillisecondsSince(start);
    start = std::chrono::steady_clock::now();
    done = done && WriteFlashWithRetry(0, size, image.data(), nullptr);
    writeMs += MillisecondsSince(start);
    start = std::chrono::steady_clock::now();
    done = done && VerifyFlashWithRetry(0, size, image.data(), nullptr);
    verifyMs += MillisecondsSince(start);
    if (!done) {
      state.SkipWithError("a flash request failed");
      break;
    }
    copyMs += CopyAndCompareMs(image, copy);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["read_ms"] = readMs / runs;
  state.counters["erase_ms"] = eraseMs / runs;
  state.counters["write_ms"] = writeMs / runs;
  state.counters["verify_ms"] = verifyMs / runs;
  state.counters["total_ms"] = (readMs + eraseMs + writeMs + verifyMs) / runs;
  state.counters["memcpy_memcmp_ms"] = copyMs / runs;
  state.counters["smis"] = static_cast<double>(BenchMachine::Smis()) / runs;
  state.counters["flash_bytes"] = size;
}
BENCHMARK(BM_FlashInterfaceWholeFlash)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
