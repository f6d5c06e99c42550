// Index walks over the list container and the hex dump of an SMI buffer.
#include <benchmark/benchmark.h>

#include <stdarg.h>
#include <stdio.h>

#include <vector>

#include "ConsoleOutput.h"
#include "ItemList.h"
#include "KivCore.h"
#include "TempTree.h"

namespace {

// for (i = 0; i < count; i++) ListGetAt(list, i): the way the utility walks
// its lists. Time per element must not grow with n.
void BM_ListWalkByIndex(benchmark::State& state) {
  const u32 n = static_cast<u32>(state.range(0));
  std::vector<int> values(n);
  ItemList<int*> list;
  for (u32 i = 0; i < n; i++) {
    if (!ListPushBack(&list, &values[i])) {
      state.SkipWithError("out of memory");
      return;
    }
  }
  for (auto _ : state) {
    long sum = 0;
    for (u32 i = 0; i < ListCount(&list); i++) {
      sum += reinterpret_cast<long>(*ListGetAt(&list, i));
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
  state.counters["ns_per_element"] = benchmark::Counter(
      static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  ListClear(&list);
}
BENCHMARK(BM_ListWalkByIndex)->Arg(10000)->Arg(100000);

FILE* mDumpFile = nullptr;
long mWrites = 0;

// A console printer into a file: one print, one flushed write.
int FilePrint(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = vfprintf(mDumpFile, format, args);
  va_end(args);
  fflush(mDumpFile);
  mWrites++;
  return n;
}

// A level-4 dump of the 0x11000-byte SMI buffer to a log file.
void BM_HexDumpSmiBuffer(benchmark::State& state) {
  std::vector<u8> buffer(0x11000);
  for (size_t i = 0; i < buffer.size(); i++) {
    buffer[i] = static_cast<u8>(i * 31);
  }
  mDumpFile = MakeTempFile();
  gPrint = FilePrint;
  long lines = 0;
  mWrites = 0;
  for (auto _ : state) {
    rewind(mDumpFile);
    HexDump(buffer.data(), static_cast<u32>(buffer.size()), true);
    lines += 1 + static_cast<long>(buffer.size() / 16);
  }
  state.counters["writes_per_line"] = static_cast<double>(mWrites) / static_cast<double>(lines);
  state.counters["writes_per_dump"] = static_cast<double>(mWrites) / static_cast<double>(state.iterations());
  fclose(mDumpFile);
  gPrint = nullptr;
}
BENCHMARK(BM_HexDumpSmiBuffer)->Unit(benchmark::kMillisecond);

}  // namespace
