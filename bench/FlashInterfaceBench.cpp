// The SMI flash requests over the simulated machine: read, erase, write and
// verify of the whole 16 MiB flash in units of the block unit, SMI delays
// off, beside one memcpy and one memcmp of the same bytes in the same run.
// vs_memcpy_memcmp is the erase, write and verify against that yardstick.
// The first pass, which pays for the memory it touches first (dear on some
// hosts), is shown apart (first_pass_ms), and so is the one write of the
// machine's record at the end (write_back_ms: the flash's changes to
// flash.bin and the trace's lines to trace.log, held in memory until then,
// BenchMachine.h).
#include <benchmark/benchmark.h>
#include <string.h>

#include <chrono>
#include <vector>

#include "BenchMachine.h"

namespace {

struct PassMs {
  double Read = 0;
  double Erase = 0;
  double Write = 0;
  double Verify = 0;
};

// One read, erase, write and verify of the whole flash, each step's time
// added to times. False when a request fails.
bool RunPass(const std::vector<u8>& image, std::vector<u8>& read, PassMs* times) {
  const u32 size = static_cast<u32>(image.size());
  auto start = std::chrono::steady_clock::now();
  bool done = ReadFlashWithRetry(0, size, read.data(), nullptr) == KIV_SUCCESS;
  times->Read += MillisecondsSince(start);
  start = std::chrono::steady_clock::now();
  for (u32 i = 0; done && i < BlockTableRowCount(); i++) {
    done = EraseFlashWithRetry(BlockTableRows()[i].StAddr, BlockTableRows()[i].BlockSize, nullptr) == KIV_SUCCESS;
  }
  times->Erase += MillisecondsSince(start);
  start = std::chrono::steady_clock::now();
  done = done && WriteFlashWithRetry(0, size, image.data(), nullptr) == KIV_SUCCESS;
  times->Write += MillisecondsSince(start);
  start = std::chrono::steady_clock::now();
  done = done && VerifyFlashWithRetry(0, size, image.data(), nullptr) == KIV_SUCCESS;
  times->Verify += MillisecondsSince(start);
  return done;
}

void BM_FlashInterfaceWholeFlash(benchmark::State& state) {
  BenchMachine machine;
  if (!machine.StartOrSkip(state)) {
    return;
  }
  const u32 size = gRomSize;
  const std::vector<u8> image = PatternImage(size, 7);
  std::vector<u8> read(size);
  std::vector<u8> copy(size);
  PassMs first;
  if (!RunPass(image, read, &first)) {
    state.SkipWithError("a flash request failed");
    return;
  }
  PassMs times;
  double copyMs = 0;
  BenchMachine::ResetCounters();
  for (auto _ : state) {
    if (!RunPass(image, read, &times)) {
      state.SkipWithError("a flash request failed");
      break;
    }
    copyMs += CopyAndCompareMs(image, copy);
  }
  // The record reaches its files once, after all passes.
  const auto writeBackStart = std::chrono::steady_clock::now();
  SimFlushMachine();
  const double writeBackMs = MillisecondsSince(writeBackStart);
  const double runs = static_cast<double>(state.iterations());
  const double eraseWriteVerifyMs = times.Erase + times.Write + times.Verify;
  state.counters["write_back_ms"] = writeBackMs;
  state.counters["first_pass_ms"] = first.Read + first.Erase + first.Write + first.Verify;
  state.counters["read_ms"] = times.Read / runs;
  state.counters["erase_ms"] = times.Erase / runs;
  state.counters["write_ms"] = times.Write / runs;
  state.counters["verify_ms"] = times.Verify / runs;
  state.counters["total_ms"] = (times.Read + eraseWriteVerifyMs) / runs;
  state.counters["memcpy_memcmp_ms"] = copyMs / runs;
  state.counters["vs_memcpy_memcmp"] = copyMs > 0 ? eraseWriteVerifyMs / copyMs : 0;
  state.counters["smis"] = static_cast<double>(BenchMachine::Smis()) / runs;
  state.counters["flash_bytes"] = size;
}
BENCHMARK(BM_FlashInterfaceWholeFlash)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
