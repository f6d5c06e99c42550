// The container reader on any bytes taken as the program's own file, and a
// round trip: items cut from the input, written by the packer's container
// writer, must all be found again with their bytes.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ContainerWriter.h"
#include "FuzzSupport.h"
#include "KivStatus.h"
#include "OsServices.h"
#include "ResourceContainer.h"

namespace {

// Tiny streams can ask for gigabytes: bound the work per input.
constexpr u32 kMaxUnpacked = 256 << 10;

const OsServiceTable kFuzzOsServices = FuzzOsServices();

// Every registered item within the bound is fetched; a fetched item has its
// unpacked size.
void FetchAll() {
  for (u32 i = 1; i < ListCount(&gResourceItemList); i++) {
    const u8* item = *ListGetAt(&gResourceItemList, i);
    ResourceItemHeader header;
    memcpy(&header, item, sizeof header);
    if (header.UnpackedSize > kMaxUnpacked) {
      continue;
    }
    char tag[5] = {};
    memcpy(tag, item, 4);
    const u8* first = nullptr;
    // FindResource compares four characters of a text; the first item with
    // a tag hides later ones.
    if (memchr(tag, '\0', 4) != nullptr || FindResource(tag, &first) == nullptr || first != item) {
      continue;
    }
    u8* data = nullptr;
    u32 length = 0;
    if (GetEmbeddedItem(tag, &data, &length)) {
      Check(length == header.UnpackedSize);
      MemFree(data);
    }
  }
}

void RoundTrip(const uint8_t* data, size_t size) {
  // Items: a length byte, then that many bytes, under tags "@T00".."@T99".
  std::vector<PackItem> items;
  for (size_t at = 0; at < size && items.size() < 100;) {
    const size_t length = std::min<size_t>(data[at], size - at - 1);
    char tag[5];
    snprintf(tag, sizeof tag, "@T%02zu", items.size());
    items.push_back(PlainItem(tag, std::vector<uint8_t>(data + at + 1, data + at + 1 + length)));
    at += 1 + length;
  }
  // A program of at least one byte: a container at offset 0 is not looked for.
  std::vector<uint8_t> program(1 + size % 61, 0x90);
  memcpy(program.data(), data, std::min(size, program.size()));
  // Item data holding the tag could itself pass for a container that reaches
  // the end of the file, and the scan from the end would rightly take it
  // first: the round trip holds only for data without the tag.
  for (const PackItem& item : items) {
    const std::string bytes(item.Data.begin(), item.Data.end());
    if (bytes.find("@WQT") != std::string::npos) {
      return;
    }
  }
  const std::vector<uint8_t> image = AppendContainer(program, items);
  Check(ParseResourceContainer(image.data(), static_cast<u32>(image.size())) == KIV_SUCCESS);
  Check(ListCount(&gResourceItemList) == items.size() + 1);
  for (const PackItem& item : items) {
    u8* bytes = nullptr;
    u32 length = 0;
    Check(GetEmbeddedItem(item.Tag.c_str(), &bytes, &length));
    Check(length == item.Data.size() && (length == 0 || memcmp(bytes, item.Data.data(), length) == 0));
    MemFree(bytes);
  }
}

// The program's own file is scanned from its end in windows: the bytes, put
// behind zero padding that moves them across window edges, must give the
// scan of the file what the scan of the same bytes in memory gives.
std::string mOwnFilePath;
const char* OwnFilePath() { return mOwnFilePath.c_str(); }

void RemoveOwnFile() { unlink(mOwnFilePath.c_str()); }

// One scratch file for the whole fuzzing run, in TMPDIR, removed at exit.
int OpenOwnFile() {
  const char* directory = getenv("TMPDIR");
  mOwnFilePath =
      std::string(directory != nullptr && directory[0] != '\0' ? directory : "/tmp") + "/kiv-fuzz-own-XXXXXX";
  const int fd = mkstemp(mOwnFilePath.data());
  if (fd >= 0) {
    atexit(RemoveOwnFile);
  }
  return fd;
}

const OsServiceTable kFileOsServices = [] {
  OsServiceTable table = FuzzOsServices();
  table.GetProgramPath = OwnFilePath;
  return table;
}();

// The registered headers, as bytes: the two scans hold them in different
// buffers.
std::vector<std::string> RegisteredHeaders() {
  std::vector<std::string> headers;
  for (u32 i = 0; i < ListCount(&gResourceItemList); i++) {
    const u8* header = *ListGetAt(&gResourceItemList, i);
    headers.emplace_back(reinterpret_cast<const char*>(header),
                         i == 0 ? sizeof(ResourceContainerHeader) : sizeof(ResourceItemHeader));
  }
  return headers;
}

void FileScanAgreesWithMemory(const uint8_t* data, size_t size) {
  if (size < 2) {
    return;
  }
  const size_t padding = (static_cast<size_t>(data[0]) << 8 | data[1]) % 8192 * 16;
  std::vector<uint8_t> image(padding, 0);
  image.insert(image.end(), data + 2, data + size);

  const int memoryStatus = ParseResourceContainer(image.data(), static_cast<u32>(image.size()));
  const std::vector<std::string> inMemory = RegisteredHeaders();
  ResetResourceContainer();

  static const int fd = OpenOwnFile();
  Check(fd >= 0 && ftruncate(fd, 0) == 0 &&
        pwrite(fd, image.data(), image.size(), 0) == static_cast<ssize_t>(image.size()));
  InstallOsServices(&kFileOsServices);
  char name[] = "program";
  char* argv[] = {name, nullptr};
  const int fileStatus = LoadResourceContainer(1, argv);
  Check(fileStatus == memoryStatus && RegisteredHeaders() == inMemory);
  InstallOsServices(&kFuzzOsServices);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InstallOsServices(&kFuzzOsServices);
  if (size > 0 && data[0] == 'R') {
    RoundTrip(data + 1, size - 1);
  } else if (size > 0 && data[0] == 'F') {
    FileScanAgreesWithMemory(data + 1, size - 1);
  } else if (ParseResourceContainer(data, static_cast<u32>(size)) == KIV_SUCCESS) {
    FetchAll();
  } else {
    Check(ListCount(&gResourceItemList) == 0);
  }
  ResetResourceContainer();
  return 0;
}
