// The analysis of a ROM image file before a flash, as the global check runs
// it, over a 32 MiB image of the ROM image builder on a simulated machine
// with the same flash: the load of the file, the split, the signed-image
// detection, the FFS checksums, the file's ROM holes, its "$FID" and the
// ROM-id comparison with the system. Beside it, one SHA-1 of the same bytes
// (OpenSSL's libcrypto) is the yardstick of a pass over 32 MiB that does
// real work on every byte (vs_sha1: analysis time over SHA-1 time).
//
// Setup, outside the timed loop: the machine, the image file written into
// its directory, the one read of the system's flash that gives the system ROM
// id, and the first load of the file. Every pass clears the file model and
// loads the file again, which the file hub answers from the buffer it keeps
// (as a second load in one run is answered): the read of the file itself is
// BM_RomFileLoad's, which empties the hub before every load. That read
// lands in freshly allocated memory, whose first touch is dear on some
// hosts; first_load_ms shows the setup's one. The steps' own times are
// shown as step_*_ms.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "BenchMachine.h"
#include "FileHub.h"
#include "RomFile.h"
#include "RomImageBuilder.h"
#include "RomLayout.h"

namespace {

constexpr u32 kImageSize = 32 * 1024 * 1024;

enum Step : u32 { kLoad, kSplit, kSigned, kChecksums, kHoles, kFid, kCompare, kSteps };
constexpr const char* kStepNames[kSteps] = {"load", "split", "signed", "checksums", "holes", "fid", "compare"};

bool WriteImageFile(const std::string& path, const std::vector<u8>& bytes) {
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) {
    return false;
  }
  const bool written = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return fclose(file) == 0 && written;
}

// One pass of the analysis, each step's time added to steps. Null, or the
// name of the step that did not give the answer the builder's image calls
// for.
const char* RunAnalysis(const char* path, double* steps) {
  auto start = std::chrono::steady_clock::now();
  auto lap = [&](Step step) {
    const auto now = std::chrono::steady_clock::now();
    steps[step] += std::chrono::duration<double, std::milli>(now - start).count();
    start = now;
  };
  InitRomFileState();
  SetRomIdCheck(1);
  SetRomFileName(path);
  if (LoadRomFile() != KIV_SUCCESS || GetRomFileSize() != kImageSize) {
    return "load";
  }
  SetWorkingImage(GetRomFileData(), GetRomFileSize());
  lap(kLoad);
  if (SplitRomImage() != KIV_SUCCESS || IsFullFlashImage() != 0) {
    return "split";
  }
  lap(kSplit);
  (void)DetectSecureImage();
  if (IsSecureImage() != 0) {
    return "signed";
  }
  lap(kSigned);
  const u8* image = GetRomImageData();
  const u32 size = GetRomImageSize();
  if (ValidateFfsChecksums(image, size) != 1) {
    return "checksums";
  }
  lap(kChecksums);
  if (!FindFileRomHoles(image) || GetFileRomHoleCount() == 0) {
    return "holes";
  }
  lap(kHoles);
  if (FindFileFidOffset(image, size) == 0 || CopyFileFid(image, size) == nullptr) {
    return "fid";
  }
  lap(kFid);
  if (CompareRomId(image, size) != KIV_SUCCESS) {
    return "compare";
  }
  lap(kCompare);
  return nullptr;
}

double Sha1Ms(const std::vector<u8>& bytes) {
  const auto start = std::chrono::steady_clock::now();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const int done = EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr);
  benchmark::DoNotOptimize(digest);
  const double ms = MillisecondsSince(start);
  return done == 1 && length == 20 ? ms : -1;
}

// The builder's 32 MiB image, a machine with the same flash whose system ROM
// id has been read, and the image as a file in the machine's directory.
struct AnalysisSetup {
  RomImage Built;
  BenchMachine Machine;
  std::string Path;
};

bool SetUp(benchmark::State& state, AnalysisSetup* setup) {
  RomShape shape;
  shape.RomSize = kImageSize;
  shape.EcSize = 128 * 1024;
  RomBuildOptions options;
  options.Rows = RomShapeRows(shape, 64 * 1024);
  std::string error;
  if (!BuildRomImage(options, &setup->Built, &error)) {
    state.SkipWithError(error.c_str());
    return false;
  }
  if (!setup->Machine.StartOrSkip(state, {}, Version12Profile(shape), setup->Built.Data)) {
    return false;
  }
  // The program reads a ROM file by its host path, not through the machine.
  setup->Path = setup->Machine.Root() + "/bios.rom";
  if (!WriteImageFile(setup->Path, setup->Built.Data)) {
    state.SkipWithError("cannot write the image file");
    return false;
  }
  InitSystemRomLayout();
  (void)GetSystemRomImage();
  if (GetSystemRomReadStatus() != KIV_SUCCESS || GetSystemRomId()->FirmwareId[0] == '\0') {
    state.SkipWithError("the system's flash was not read");
    return false;
  }
  InitRomFileState();
  return true;
}

void TearDown() {
  HubFreeAll();
  ResetRomFileState();
  ResetSystemRomLayout();
}

// One load of the file into an emptied hub; its time in milliseconds, or a
// negative one when it fails.
double LoadMs(const std::string& path) {
  HubFreeAll();
  InitRomFileState();
  SetRomFileName(path.c_str());
  const auto start = std::chrono::steady_clock::now();
  const KivStatus status = LoadRomFile();
  const double ms = MillisecondsSince(start);
  return status == KIV_SUCCESS && GetRomFileSize() == kImageSize ? ms : -1;
}

void BM_RomAnalysisWholeImage(benchmark::State& state) {
  AnalysisSetup setup;
  if (!SetUp(state, &setup)) {
    return;
  }
  const std::string& path = setup.Path;
  const RomImage& built = setup.Built;
  const double firstLoadMs = LoadMs(path);
  if (firstLoadMs < 0) {
    state.SkipWithError("the file does not load");
    return;
  }
  double steps[kSteps] = {};
  double analysisMs = 0;
  double sha1Ms = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (const char* failed = RunAnalysis(path.c_str(), steps); failed != nullptr) {
      state.SkipWithError((std::string("the analysis failed at: ") + failed).c_str());
      break;
    }
    analysisMs += MillisecondsSince(start);
    const double ms = Sha1Ms(built.Data);
    if (ms < 0) {
      state.SkipWithError("SHA-1 failed");
      break;
    }
    sha1Ms += ms;
  }
  TearDown();
  const double runs = static_cast<double>(state.iterations());
  state.counters["analysis_ms"] = analysisMs / runs;
  state.counters["sha1_ms"] = sha1Ms / runs;
  state.counters["vs_sha1"] = sha1Ms > 0 ? analysisMs / sha1Ms : 0;
  for (u32 step = 0; step < kSteps; step++) {
    state.counters[std::string("step_") + kStepNames[step] + "_ms"] = steps[step] / runs;
  }
  state.counters["first_load_ms"] = firstLoadMs;
  state.counters["image_bytes"] = kImageSize;
}
BENCHMARK(BM_RomAnalysisWholeImage)->Unit(benchmark::kMillisecond)->Iterations(20);

// One fread of the whole file into new memory, the floor of a load; its time
// in milliseconds, or a negative one when it fails.
double PlainReadMs(const std::string& path) {
  const auto start = std::chrono::steady_clock::now();
  FILE* file = fopen(path.c_str(), "rb");
  u8* buffer = static_cast<u8*>(calloc(kImageSize, 1));
  const bool read = file != nullptr && buffer != nullptr && fread(buffer, 1, kImageSize, file) == kImageSize;
  benchmark::DoNotOptimize(buffer);
  if (file != nullptr) {
    fclose(file);
  }
  free(buffer);
  const double ms = MillisecondsSince(start);
  return read ? ms : -1;
}

// The read of the file through an emptied hub, each pass into new memory,
// beside a plain fread of it into new memory (plain_read_ms).
void BM_RomFileLoad(benchmark::State& state) {
  AnalysisSetup setup;
  if (!SetUp(state, &setup)) {
    return;
  }
  double loadMs = 0;
  double plainMs = 0;
  for (auto _ : state) {
    const double ms = LoadMs(setup.Path);
    const double plain = PlainReadMs(setup.Path);
    if (ms < 0 || plain < 0) {
      state.SkipWithError("the file does not load");
      break;
    }
    loadMs += ms;
    plainMs += plain;
  }
  TearDown();
  const double runs = static_cast<double>(state.iterations());
  state.counters["load_ms"] = loadMs / runs;
  state.counters["plain_read_ms"] = plainMs / runs;
  state.counters["image_bytes"] = kImageSize;
}
BENCHMARK(BM_RomFileLoad)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
