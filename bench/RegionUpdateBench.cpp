// A whole runtime update through the update items over the simulated
// machine: "/B /P /N" of a 16 MiB image of the ROM image builder (the pre-
// flash checks with their one read of the flash, the new image with the
// machine's holes and key carried over, erase, program and verify of the
// three regions), SMI delays off, beside one memcpy and memcmp of the image
// (vs_memcpy_memcmp; the target is at most 5). The items run in the queue
// order of the build, from the global item to the end item.
//
// Every pass is a whole run: the file is read again, the system's flash
// read, the new image built and the three regions erased, programmed and
// verified. The first pass, which also pays for the host's first touch of
// the run's 16 MiB buffers, is shown apart (first_pass_ms); for the others
// the host's allocator keeps the memory a pass gave back, as a long-running
// process's would, so that they measure the update and not the kernel
// clearing fresh pages.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "BenchImages.h"
#include "BenchMachine.h"
#include "FileHub.h"
#include "FlashEngine.h"
#include "GlobalItems.h"
#include "ItemBehaviours.h"
#include "ItemRecord.h"
#include "KivHookTables.h"
#include "RegionDescriptors.h"
#include "RegionItems.h"
#include "RomFile.h"
#include "RomLayout.h"
#include "SecureFlashLib.h"

namespace {

// Where a run's time goes, in milliseconds: the check item (the file's load
// and analysis, the one read of the system's flash), the open items and the
// program items (new images, erase, program and verify).
struct PhaseTimes {
  double Checks = 0;
  double Open = 0;
  double Program = 0;
};

double* PhaseOf(PhaseTimes* times, u32 moduleId) {
  switch (moduleId) {
    case Id_QelGlobalCheck:
      return &times->Checks;
    case Id_BootBlock_Open:
    case Id_MainBios_Open:
    case Id_NVRAM_Open:
      return &times->Open;
    case Id_BootBlock_Flash:
    case Id_MainBios_Flash:
    case Id_NVRAM_Flash:
      return &times->Program;
    default:
      return nullptr;
  }
}

// One run of the queue with the words; its status. Flash access is taken as
// the firmware-information item of a run takes it (the end item gives it
// back).
KivStatus RunUpdate(const std::string& file, PhaseTimes* times) {
  if (const KivStatus enabled = EnableFlash(); enabled != KIV_SUCCESS) {
    return enabled;
  }
  QueueItemList queue;
  QueueItem global = ItemRecord(Id_QelGlobal, 0x04, kQelGlobalItem, 1);
  QueueItem check = ItemRecord(Id_QelGlobalCheck, 0x39, kQelGlobalCheckItem, 0);
  QueueItem end = ItemRecord(Id_QelGlobal_End, 0x04, kQelGlobalEndItem, 1);
  KivStatus status = PushQueueItem(&queue, &global);
  status = status == KIV_SUCCESS ? PushQueueItem(&queue, &check) : status;
  for (RegisterHook reg :
       {RegisterBootBlockOpenQueueItem, RegisterMainBiosOpenQueueItem, RegisterNvRamOpenQueueItem,
        RegisterBootBlockFlashQueueItem, RegisterMainBiosFlashQueueItem, RegisterNvRamFlashQueueItem}) {
    status = status == KIV_SUCCESS ? static_cast<KivStatus>(reg(&queue)) : status;
  }
  status = status == KIV_SUCCESS ? PushQueueItem(&queue, &end) : status;
  status = status == KIV_SUCCESS ? kQelGlobalItem.AfterRegister(&queue, KIV_SUCCESS) : status;
  std::vector<std::string> words = {"MovraneLnx64", file, "/B", "/P", "/N"};
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  BuildArgList(&gArgList, static_cast<int>(argv.size()), argv.data());
  for (u32 i = 0; status == KIV_SUCCESS && i < ListCount(&queue); i++) {
    QueueItem* const* item = ListGetAt(&queue, i);
    if (item != nullptr && (*item)->Parse != nullptr) {
      status = (*item)->Parse(&gArgList, *item);
    }
  }
  gFlashEngineSettings.SmiDelayMs = 0;
  for (u32 i = 0; status == KIV_SUCCESS && i < ListCount(&queue); i++) {
    QueueItem* const* item = ListGetAt(&queue, i);
    if (item != nullptr && (*item)->Selected != 0 && (*item)->Execute != nullptr) {
      const auto start = std::chrono::steady_clock::now();
      status = (*item)->Execute(&queue, i);
      if (double* phase = PhaseOf(times, (*item)->ModuleId); phase != nullptr) {
        *phase += MillisecondsSince(start);
      }
      // The global item switches the SMI delay on: off for the measure.
      gFlashEngineSettings.SmiDelayMs = 0;
    }
  }
  FreeArgList();
  ListClear(&queue);
  ResetRegionDescriptors();
  ResetRegionItemsState();
  HubFreeAll();
  return status;
}

void BM_RegionUpdateBootMainNvram(benchmark::State& state) {
  const RomImage system = BuildBenchImage(1, "SYSTEM-OEM-KEY");
  const RomImage file = BuildBenchImage(2, "NEW-FILE-OEM-KEY");
  BenchMachine machine;
  if (!machine.StartOrSkip(state, {}, Version12Profile(), system.Data)) {
    return;
  }
  const std::string path = machine.Root() + "/new.rom";
  if (!WriteMachineFile(machine.Root(), "/new.rom", file.Data)) {
    state.SkipWithError("cannot write the file");
    return;
  }
  InitFileHub();
  // Allocations of the run's size stay on the heap, and the heap keeps what
  // is freed.
  (void)mallopt(M_MMAP_THRESHOLD, 32 << 20);
  (void)mallopt(M_TRIM_THRESHOLD, 1 << 30);
  PhaseTimes firstTimes;
  const auto firstStart = std::chrono::steady_clock::now();
  if (const KivStatus status = RunUpdate(path, &firstTimes); status != KIV_SUCCESS) {
    state.SkipWithError(("the update failed with status " + std::to_string(status)).c_str());
    return;
  }
  const double firstMs = MillisecondsSince(firstStart);
  std::vector<u8> copy(file.Data.size());
  double updateMs = 0;
  double copyMs = 0;
  PhaseTimes times;
  BenchMachine::ResetCounters();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const KivStatus status = RunUpdate(path, &times);
    updateMs += MillisecondsSince(start);
    if (status != KIV_SUCCESS) {
      state.SkipWithError(("the update failed with status " + std::to_string(status)).c_str());
      break;
    }
    copyMs += CopyAndCompareMs(file.Data, copy);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["first_pass_ms"] = firstMs;
  state.counters["update_ms"] = updateMs / runs;
  state.counters["checks_ms"] = times.Checks / runs;
  state.counters["open_ms"] = times.Open / runs;
  state.counters["program_ms"] = times.Program / runs;
  state.counters["memcpy_memcmp_ms"] = copyMs / runs;
  state.counters["vs_memcpy_memcmp"] = copyMs > 0 ? updateMs / copyMs : 0;
  state.counters["smis"] = static_cast<double>(BenchMachine::Smis()) / runs;
  state.counters["image_bytes"] = static_cast<double>(file.Data.size());
}
BENCHMARK(BM_RegionUpdateBootMainNvram)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
