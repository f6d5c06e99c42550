// A whole "/B /P /N" update of a 16 MiB builder image as a user runs it: the
// simulated program, configured with those words, started as a process on
// a machine whose flash holds another image of the same firmware, beside a
// yardstick process that reads the same file, copies it and compares the
// copy with the C library's allocator (yardstick/ImagePass.cpp). The two
// take turns, so that both meet the same load; the flash is put back
// before each update, outside the measure.
//
// Counters: update_ms and pass_ms (wall time per run), their CPU times
// (user and system, from wait4), and vs_image_pass (the update's wall time
// over the yardstick's) with cpu_vs_image_pass. A process pays for its first
// touch of every page of its whole-image buffers: that is what the Linux
// layer's huge-page blocks cut. The simulated machine writes each request
// through to flash.bin and trace.log as it is answered, as in every run of
// the simulated program, and update_ms includes those writes; the in-process
// benchmarks (BenchMachine.h) leave them out.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "BenchImages.h"
#include "ChildProcess.h"
#include "ContainerWriter.h"
#include "MachineBuilder.h"
#include "TempTree.h"

namespace {

constexpr int kRuns = 15;

bool WriteWhole(const std::string& path, const std::vector<u8>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

void BM_UpdateProcessBesideImagePass(benchmark::State& state) {
  const RomImage system = BuildBenchImage(1, "SYSTEM-OEM-KEY");
  const RomImage file = BuildBenchImage(2, "NEW-FILE-OEM-KEY");
  const std::string root = MakeTempDirectory("kiv-bench-update-process");
  std::string error;
  if (root.empty() || system.Data.empty() || file.Data.empty() || !MakeDefaultMachine(root + "/machine", &error)) {
    state.SkipWithError(("cannot make the machine: " + error).c_str());
    RemoveTree(root);
    return;
  }
  std::ifstream programFile(KIV_SIM_PROGRAM_PATH, std::ios::binary);
  const std::vector<u8> program((std::istreambuf_iterator<char>(programFile)), std::istreambuf_iterator<char>());
  const std::string words = "/b /p /n";
  const std::string configured = root + "/program";
  const std::string rom = root + "/new.rom";
  if (program.empty() ||
      !WriteWhole(configured,
                  AppendContainer(program, {PlainItem("@CMD", std::vector<u8>(words.begin(), words.end()))})) ||
      chmod(configured.c_str(), 0755) != 0 || !WriteWhole(rom, file.Data)) {
    state.SkipWithError("cannot write the configured program or the file");
    RemoveTree(root);
    return;
  }
  const std::vector<std::string> environment = {"MOVRANE_SIM_MACHINE=" + root + "/machine"};
  double updateWall = 0;
  double updateCpu = 0;
  double passWall = 0;
  double passCpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const bool reset = WriteWhole(root + "/machine/flash.bin", system.Data);
    std::remove((root + "/machine/trace.log").c_str());
    state.ResumeTiming();
    const benchchild::ChildRun update = benchchild::Spawn(configured, {rom}, environment);
    const benchchild::ChildRun pass = benchchild::Spawn(KIV_IMAGE_PASS_PATH, {rom}, {});
    if (!reset || !update.Ok || update.ExitStatus != 0 || !pass.Ok || pass.ExitStatus != 0) {
      state.SkipWithError(("a run failed: update status " + std::to_string(update.ExitStatus) + ", pass status " +
                           std::to_string(pass.ExitStatus))
                              .c_str());
      break;
    }
    updateWall += update.WallSeconds;
    updateCpu += update.CpuSeconds;
    passWall += pass.WallSeconds;
    passCpu += pass.CpuSeconds;
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["update_ms"] = 1000 * updateWall / runs;
  state.counters["update_cpu_ms"] = 1000 * updateCpu / runs;
  state.counters["pass_ms"] = 1000 * passWall / runs;
  state.counters["pass_cpu_ms"] = 1000 * passCpu / runs;
  state.counters["vs_image_pass"] = passWall > 0 ? updateWall / passWall : 0;
  state.counters["cpu_vs_image_pass"] = passCpu > 0 ? updateCpu / passCpu : 0;
  RemoveTree(root);
}
BENCHMARK(BM_UpdateProcessBesideImagePass)->Unit(benchmark::kMillisecond)->Iterations(kRuns);

}  // namespace
