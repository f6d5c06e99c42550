/*
 * Builds the configuration container as bytes: a 16-byte header (tag "@WQT", a total length
 * patched in once the items are written, the format word, a marker), then each item as a 24-byte
 * header and its data, zero-padded to a multiple of 16. CompressedItemFromStandardStream strips a
 * stream file's 8-byte header into a PackItem, and AppendContainer puts the container after a
 * program padded to 16 bytes.
 */
#include "ContainerWriter.h"

#include <cstring>

namespace {

constexpr uint32_t kAlignment = 16;
constexpr uint32_t kItemHeaderSize = 24;
constexpr uint32_t kCompressedHeaderSize = 8;
constexpr uint32_t kMarker = 0xFFFFFFFF;
constexpr uint32_t kItemWord = 0xFF000000;

void PutLe32(std::vector<uint8_t>* out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    out->push_back(static_cast<uint8_t>(value >> shift));
  }
}

void PutTag(std::vector<uint8_t>* out, const std::string& tag) {
  for (size_t i = 0; i < 4; i++) {
    out->push_back(i < tag.size() ? static_cast<uint8_t>(tag[i]) : 0);
  }
}

void PadTo16(std::vector<uint8_t>* out) {
  while (out->size() % kAlignment != 0) {
    out->push_back(0);
  }
}

}  // namespace

PackItem PlainItem(const std::string& tag, const std::vector<uint8_t>& data) {
  PackItem item;
  item.Tag = tag;
  item.Data = data;
  item.UnpackedSize = static_cast<uint32_t>(data.size());
  return item;
}

PackItem PlainItem(const std::string& tag, const std::string& text) {
  return PlainItem(tag, std::vector<uint8_t>(text.begin(), text.end()));
}

bool CompressedItemFromStandardStream(const std::string& tag, const std::vector<uint8_t>& file, PackItem* item) {
  // This check keeps the subtraction below from wrapping around on a file shorter than its header.
  if (file.size() < kCompressedHeaderSize) {
    return false;
  }
  uint32_t streamSize = 0;
  memcpy(&streamSize, file.data(), 4);
  // The size word may be smaller than what follows it; any trailing bytes are dropped.
  if (streamSize > file.size() - kCompressedHeaderSize) {
    return false;
  }
  item->Tag = tag;
  item->Compressed = true;
  memcpy(&item->UnpackedSize, file.data() + 4, 4);
  item->Data.assign(file.begin() + kCompressedHeaderSize, file.begin() + kCompressedHeaderSize + streamSize);
  return true;
}

std::vector<uint8_t> BuildContainer(const std::vector<PackItem>& items, uint32_t format) {
  std::vector<uint8_t> out;
  PutTag(&out, "@WQT");
  PutLe32(&out, 0);  // total length, below
  PutLe32(&out, format);
  PutLe32(&out, kMarker);
  for (const PackItem& item : items) {
    const size_t start = out.size();
    // The size word of a compressed item counts its 8 header bytes, so that
    // the reader hands the whole stream to the decoder.
    const uint32_t stored = static_cast<uint32_t>(item.Data.size()) + (item.Compressed ? kCompressedHeaderSize : 0);
    // A plain item gets equal size words, which is how the reader tells it apart; packer refuses a
    // compressed item whose words would be equal.
    const uint32_t unpacked = item.Compressed ? item.UnpackedSize : stored;
    // Example: 10 data bytes give 24 + 10 = 34, rounded up to 48, so 14 zero bytes follow the
    // data.
    const uint32_t length = (kItemHeaderSize + stored + kAlignment - 1) / kAlignment * kAlignment;
    PutTag(&out, item.Tag);
    PutLe32(&out, length);
    PutLe32(&out, kItemWord);
    PutLe32(&out, kMarker);
    PutLe32(&out, stored);
    PutLe32(&out, unpacked);
    out.insert(out.end(), item.Data.begin(), item.Data.end());
    while (out.size() - start < length) {
      out.push_back(0);
    }
  }
  // The total counts the container header as well as every item.
  const uint32_t total = static_cast<uint32_t>(out.size());
  memcpy(out.data() + 4, &total, 4);
  return out;
}

std::vector<uint8_t> AppendContainer(std::vector<uint8_t> program, const std::vector<PackItem>& items) {
  // Padding the program first makes the container start on a 16-byte boundary of the output.
  PadTo16(&program);
  const std::vector<uint8_t> container = BuildContainer(items);
  program.insert(program.end(), container.begin(), container.end());
  return program;
}
