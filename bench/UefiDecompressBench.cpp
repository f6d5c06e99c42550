// Output rate of the EFI 1.1 decoder beside its yardsticks on the same data,
// for every reference stream of the fixtures that decodes to more
// than a byte: mixed-16m (a 16 MiB mix of code, text, random bytes, erased
// flash and tables), ovmf-2m (a firmware image), elf-zstd (machine code),
// window-8k, text-100k, random-20000 and zeros-64k (whose long matches the
// stream's end leaves to the checked path). The yardsticks:
// - the classic decoder of the same streams (ClassicEfiDecoder.h), built the
//   way the format's reference decoder is;
// - libdeflate and zlib inflating the same originals, compressed by zlib as
//   raw deflate at level 6.
// Each iteration runs the four decoders in turn on the thread's CPU clock,
// so that all meet the same load; the counters are each one's output rate
// (MB/s) and the decoder's rate over each yardstick's (x_classic,
// x_libdeflate, x_zlib). Every output is checked against the digest the
// fixture records, so a fast wrong decoder fails here. Run:
//   kiv_bench --benchmark_filter=DecoderBesideYardsticks
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "ClassicEfiDecoder.h"
#include "Sha256.h"
#include "UefiDecompress.h"

namespace {

using Bytes = std::vector<u8>;

const std::string kFixtureDir = std::string(KIV_FIXTURE_DIR) + "/efi-compress/";

struct Sample {
  Bytes Item;          // the stream as the container stores it: its size word counts the header
  std::string Sha256;  // of the original, as NAME.sha256 records it
  Bytes Original;      // the decoder's output, once it matched Sha256
  Bytes Deflated;      // Original, raw deflate at level 6
  std::string Error;
};

Bytes ReadFile(const std::string& path) {
  Bytes bytes;
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) {
    return bytes;
  }
  u8 chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), file)) > 0) {
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  fclose(file);
  return bytes;
}

// The "sha256" and "size" lines of NAME.sha256; false without both.
bool ReadDigest(const std::string& path, std::string* sha256, u64* size) {
  std::ifstream digests(path);
  std::string key;
  bool haveSha = false;
  bool haveSize = false;
  while (digests >> key) {
    if (key == "sha256") {
      haveSha = static_cast<bool>(digests >> *sha256);
    } else if (key == "size") {
      haveSize = static_cast<bool>(digests >> *size);
    }
    digests.ignore(1 << 20, '\n');
  }
  return haveSha && haveSize;
}

// Empty when the output is what the fixture records, else why not.
std::string CheckOutput(const Sample& sample, const Bytes& out) {
  return kivtest::Sha256Hex(out) == sample.Sha256 ? "" : "output differs from the recorded digest";
}

Sample MakeSample(const std::string& name) {
  Sample sample;
  const std::string path = kFixtureDir + name + ".efi";
  sample.Item = ReadFile(path);
  u64 recordedSize = 0;
  if (sample.Item.size() < kEfiCompressedHeaderSize ||
      !ReadDigest(kFixtureDir + name + ".sha256", &sample.Sha256, &recordedSize)) {
    sample.Error = "missing or short " + path + " or its digest";
    return sample;
  }
  // The standard compressor's size word excludes the header.
  u32 sizeField;
  u32 unpacked;
  memcpy(&sizeField, sample.Item.data(), 4);
  memcpy(&unpacked, sample.Item.data() + 4, 4);
  sizeField += kEfiCompressedHeaderSize;
  memcpy(sample.Item.data(), &sizeField, 4);
  if (unpacked != recordedSize) {
    sample.Error = "unpacked size differs from the recorded one: " + path;
    return sample;
  }

  sample.Original.resize(unpacked);
  if (EfiDecompress(sample.Original, sample.Item) != unpacked || !CheckOutput(sample, sample.Original).empty()) {
    sample.Error = "does not decode to the recorded digest: " + path;
    return sample;
  }

  // Raw deflate: this format has no checksum, so zlib's inflate is measured
  // without one too.
  z_stream stream{};
  if (deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    sample.Error = "deflateInit2 failed";
    return sample;
  }
  sample.Deflated.resize(deflateBound(&stream, unpacked));
  stream.next_in = sample.Original.data();
  stream.avail_in = unpacked;
  stream.next_out = sample.Deflated.data();
  stream.avail_out = static_cast<uInt>(sample.Deflated.size());
  const int status = deflate(&stream, Z_FINISH);
  sample.Deflated.resize(stream.total_out);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) {
    sample.Error = "deflate failed";
  }
  return sample;
}

const Sample& GetSample(const std::string& name) {
  static std::map<std::string, Sample> samples;
  auto found = samples.find(name);
  if (found == samples.end()) {
    found = samples.emplace(name, MakeSample(name)).first;
  }
  return found->second;
}

double ThreadSeconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::span<const u8> BitStream(const Sample& sample) {
  return std::span<const u8>(sample.Item).subspan(kEfiCompressedHeaderSize);
}

struct Contender {
  const char* Name;
  bool (*Decode)(const Sample& sample, Bytes& out);  // whether out got all the data
};

const Contender kContenders[] = {
    {"efi", [](const Sample& sample, Bytes& out) { return EfiDecompress(out, sample.Item) == out.size(); }},
    {"classic",
     [](const Sample& sample, Bytes& out) { return ClassicEfiDecompress(out, BitStream(sample)) == out.size(); }},
    {"libdeflate",
     [](const Sample& sample, Bytes& out) {
       static libdeflate_decompressor* const decompressor = libdeflate_alloc_decompressor();
       size_t written = 0;
       return libdeflate_deflate_decompress(decompressor, sample.Deflated.data(), sample.Deflated.size(), out.data(),
                                            out.size(), &written) == LIBDEFLATE_SUCCESS &&
              written == out.size();
     }},
    {"zlib",
     [](const Sample& sample, Bytes& out) {
       z_stream stream{};
       inflateInit2(&stream, -15);
       stream.next_in = const_cast<u8*>(sample.Deflated.data());
       stream.avail_in = static_cast<uInt>(sample.Deflated.size());
       stream.next_out = out.data();
       stream.avail_out = static_cast<uInt>(out.size());
       const int status = inflate(&stream, Z_FINISH);
       inflateEnd(&stream);
       return status == Z_STREAM_END && stream.total_out == out.size();
     }},
};
constexpr size_t kContenderCount = sizeof(kContenders) / sizeof(kContenders[0]);

void BM_DecoderBesideYardsticks(benchmark::State& state, const char* name) {
  const Sample& sample = GetSample(name);
  if (!sample.Error.empty()) {
    state.SkipWithError(sample.Error.c_str());
    return;
  }
  Bytes out(sample.Original.size());
  double seconds[kContenderCount] = {};
  for (auto _ : state) {
    for (size_t i = 0; i < kContenderCount; i++) {
      std::fill(out.begin(), out.end(), 0);
      const double started = ThreadSeconds();
      const bool whole = kContenders[i].Decode(sample, out);
      benchmark::ClobberMemory();
      seconds[i] += ThreadSeconds() - started;
      const std::string wrong = whole ? CheckOutput(sample, out) : "short result";
      if (!wrong.empty()) {
        state.SkipWithError((std::string(kContenders[i].Name) + ": " + wrong).c_str());
        return;
      }
    }
  }
  const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(sample.Original.size());
  for (size_t i = 0; i < kContenderCount; i++) {
    state.counters[std::string(kContenders[i].Name) + "_MBps"] = bytes / seconds[i] / 1e6;
    if (i != 0) {
      state.counters[std::string("x_") + kContenders[i].Name] = seconds[i] / seconds[0];
    }
  }
  state.counters["ratio_pct"] =
      100.0 * static_cast<double>(sample.Item.size()) / static_cast<double>(sample.Original.size());
}

#define KIV_DECODER_BENCHMARK(id, name) \
  BENCHMARK_CAPTURE(BM_DecoderBesideYardsticks, id, name)->Unit(benchmark::kMillisecond)

KIV_DECODER_BENCHMARK(mixed_16m, "mixed-16m");
KIV_DECODER_BENCHMARK(ovmf_2m, "ovmf-2m");
KIV_DECODER_BENCHMARK(elf_zstd, "elf-zstd");
KIV_DECODER_BENCHMARK(window_8k, "window-8k");
KIV_DECODER_BENCHMARK(text_100k, "text-100k");
KIV_DECODER_BENCHMARK(random_20000, "random-20000");
KIV_DECODER_BENCHMARK(zeros_64k, "zeros-64k");

}  // namespace
