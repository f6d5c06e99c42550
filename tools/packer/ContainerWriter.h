// Writes the configuration container a configured program carries appended
// to its executable, in the layout the utility reads (ResourceContainer.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct PackItem {
  std::string Tag;            // four characters, e.g. "@CMD"
  std::vector<uint8_t> Data;  // the plain bytes, or the bare compressed stream
  bool Compressed = false;
  uint32_t UnpackedSize = 0;  // of a compressed item
};

// Format word of the Linux builds' containers; the utility does not read it.
inline constexpr uint32_t kPackFormatLinux = 0x00105051;

// A plain item.
PackItem PlainItem(const std::string& tag, const std::vector<uint8_t>& data);
PackItem PlainItem(const std::string& tag, const std::string& text);
// A compressed item from a stream with the standard 8-byte header (whose
// size word counts the stream alone). False when the header does not fit.
bool CompressedItemFromStandardStream(const std::string& tag, const std::vector<uint8_t>& file, PackItem* item);

// The container: header, then the items, each padded to 16 bytes.
std::vector<uint8_t> BuildContainer(const std::vector<PackItem>& items, uint32_t format = kPackFormatLinux);
// The program padded to a 16-byte boundary, followed by the container.
std::vector<uint8_t> AppendContainer(std::vector<uint8_t> program, const std::vector<PackItem>& items);
