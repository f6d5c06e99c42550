// Output rate of the EFI 1.1 decoder beside zlib's inflate on the same data:
// the reference streams mixed-16m (a 16 MiB mix of code, text, random bytes,
// erased flash and tables) and ovmf-2m (a firmware image), and their
// originals compressed by zlib at level 6. Run both in one go:
//   kiv_bench --benchmark_filter='EfiDecompress|ZlibInflate'
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "UefiDecompress.h"

namespace {

using Bytes = std::vector<u8>;

struct Sample {
  Bytes Item;      // the stream as the container stores it: its size word counts the header
  Bytes Original;  // what it decodes to
  Bytes Deflated;  // Original, raw deflate at level 6
  std::string Error;
};

Sample MakeSample(const std::string& name) {
  Sample sample;
  const std::string path = std::string(KIV_SHARED_FIXTURE_DIR) + "/efi-compress/" + name + ".efi";
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) {
    sample.Error = "missing " + path;
    return sample;
  }
  u8 chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), file)) > 0) {
    sample.Item.insert(sample.Item.end(), chunk, chunk + n);
  }
  fclose(file);
  if (sample.Item.size() < kEfiCompressedHeaderSize) {
    sample.Error = "short " + path;
    return sample;
  }
  // The standard compressor's size word excludes the header.
  u32 sizeField;
  u32 unpacked;
  memcpy(&sizeField, sample.Item.data(), 4);
  memcpy(&unpacked, sample.Item.data() + 4, 4);
  sizeField += kEfiCompressedHeaderSize;
  memcpy(sample.Item.data(), &sizeField, 4);

  sample.Original.resize(unpacked);
  if (EfiDecompress(sample.Original, sample.Item) != unpacked) {
    sample.Error = "does not decode: " + path;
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
  if (out != sample.Original) {
    state.SkipWithError("wrong output");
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

BENCHMARK_CAPTURE(BM_EfiDecompress, mixed_16m, "mixed-16m")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ZlibInflate, mixed_16m, "mixed-16m")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EfiDecompress, ovmf_2m, "ovmf-2m")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ZlibInflate, ovmf_2m, "ovmf-2m")->Unit(benchmark::kMillisecond);

}  // namespace
