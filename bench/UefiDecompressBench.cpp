// Output rate of the EFI 1.1 decoder beside zlib's inflate on the same data,
// for every reference stream of the fixtures that decodes to more
// than a byte: mixed-16m (a 16 MiB mix of code, text, random bytes, erased
// flash and tables), ovmf-2m (a firmware image), elf-zstd (machine code),
// window-8k, text-100k, random-20000 and zeros-64k (whose long matches the
// stream's end leaves to the checked path); zlib gets the same originals,
// raw deflate at level 6. Every output, the decoder's and zlib's, is checked
// against the digest the fixture records, so a fast wrong decoder fails
// here. Run both in one go:
//   kiv_bench --benchmark_filter='EfiDecompress|ZlibInflate'
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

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

// Times decode(sample, out), which answers whether out got all the data, and
// reports the output rate and the size of the compressed input.
template <typename Decode>
void MeasureDecoder(benchmark::State& state, const char* name, const Bytes Sample::*compressed, Decode decode) {
  const Sample& sample = GetSample(name);
  if (!sample.Error.empty()) {
    state.SkipWithError(sample.Error.c_str());
    return;
  }
  Bytes out(sample.Original.size());
  for (auto _ : state) {
    const bool whole = decode(sample, out);
    benchmark::ClobberMemory();
    if (!whole) {
      state.SkipWithError("short result");
      return;
    }
  }
  const std::string wrong = CheckOutput(sample, out);
  if (!wrong.empty()) {
    state.SkipWithError(wrong.c_str());
    return;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sample.Original.size()));
  state.counters["ratio_pct"] =
      100.0 * static_cast<double>((sample.*compressed).size()) / static_cast<double>(sample.Original.size());
}

void BM_EfiDecompress(benchmark::State& state, const char* name) {
  MeasureDecoder(state, name, &Sample::Item,
                 [](const Sample& sample, Bytes& out) { return EfiDecompress(out, sample.Item) == out.size(); });
}

void BM_ZlibInflate(benchmark::State& state, const char* name) {
  MeasureDecoder(state, name, &Sample::Deflated, [](const Sample& sample, Bytes& out) {
    z_stream stream{};
    inflateInit2(&stream, -15);
    stream.next_in = const_cast<u8*>(sample.Deflated.data());
    stream.avail_in = static_cast<uInt>(sample.Deflated.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = inflate(&stream, Z_FINISH);
    inflateEnd(&stream);
    return status == Z_STREAM_END && stream.total_out == out.size();
  });
}

#define KIV_DECODER_BENCHMARKS(id, name)                                          \
  BENCHMARK_CAPTURE(BM_EfiDecompress, id, name)->Unit(benchmark::kMillisecond); \
  BENCHMARK_CAPTURE(BM_ZlibInflate, id, name)->Unit(benchmark::kMillisecond)

KIV_DECODER_BENCHMARKS(mixed_16m, "mixed-16m");
KIV_DECODER_BENCHMARKS(ovmf_2m, "ovmf-2m");
KIV_DECODER_BENCHMARKS(elf_zstd, "elf-zstd");
KIV_DECODER_BENCHMARKS(window_8k, "window-8k");
KIV_DECODER_BENCHMARKS(text_100k, "text-100k");
KIV_DECODER_BENCHMARKS(random_20000, "random-20000");
KIV_DECODER_BENCHMARKS(zeros_64k, "zeros-64k");

}  // namespace
