// The Tallow image parser on a file of any content, and a round trip
// through the image builder.
//
// Input: a mode byte. Mode 0: a block table (a count byte and 9-byte rows),
// a Sized8 flow variable, Sized8 non-BIOS and skip texts, then the file.
// Mode 1: up to 8 modules, each a type byte, a Text8 name and a package
// count byte with a u16 data size per package, built into a file that the
// parser must read back as it was written.
//
// Nothing outside the file is read (it lies in a buffer of its exact size);
// a table the parser accepts gives rows whose packages all lie inside the
// file, regions that follow each other, and a plain image no larger than
// the file.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "TallowImage.h"
#include "TallowImageBuilder.h"

namespace {

struct ExactCopy {
  explicit ExactCopy(std::span<const u8> bytes) : Data(static_cast<u8*>(malloc(bytes.empty() ? 1 : bytes.size()))) {
    if (!bytes.empty()) {
      memcpy(Data, bytes.data(), bytes.size());
    }
    Size = bytes.size();
  }
  ~ExactCopy() { free(Data); }
  u8* Data;
  size_t Size;
};

// Everything the run does with a file, with the checks that hold whatever
// it holds; the rows are returned (MemAlloc'd) when the table was accepted.
bool ParseAll(ByteReader file, const std::vector<BlockInfo>& blocks, TallowModuleRow** parsed, u32* parsedCount,
              u32* packages) {
  TallowImageHeader header;
  if (!ReadTallowImageHeader(file, &header)) {
    return false;
  }
  if (!CheckTallowTable(file, header)) {
    return false;
  }
  TallowModuleRow* rows = nullptr;
  u32 rowCount = 0;
  if (!ParseTallowModuleTable(file, header.TableEnd, &rows, &rowCount)) {
    return false;
  }
  Check(rowCount > 0);
  u32 total = 0;
  for (u32 i = 0; i < rowCount; i++) {
    Check(rows[i].FirstPackage == total);
    Check(rows[i].Name[kTallowNameSize - 1] == '\0' && rows[i].Description[kTallowDescriptionSize - 1] == '\0');
    total += rows[i].Count;
  }
  std::vector<TallowPackageEntry> entries(total + 1);
  if (!WalkTallowPackages(file, header.TableEnd, total, entries.data())) {
    MemFree(rows);
    return false;
  }
  u64 end = header.TableEnd;
  for (u32 k = 0; k < total; k++) {
    Check(entries[k].Offset == end && entries[k].TotalSize >= kTallowPackageHeaderSize + kTallowPackageCertificateSize);
    end += entries[k].TotalSize;
  }
  Check(end <= file.Size());
  if (MapTallowRowRegions(file, entries.data(), rows, rowCount)) {
    u64 running = 0;
    for (u32 i = 0; i < rowCount; i++) {
      if (rows[i].Type == TALLOW_MODULE_FIRMWARE) {
        Check(rows[i].RegionStart == running);
        running += rows[i].RegionSize;
      }
    }
    Check(running <= file.Size());
  }
  AssignTallowRowWords(blocks.data(), static_cast<u32>(blocks.size()), rows, rowCount);
  u32 size = 0;
  u8* image = ConcatTallowFirmwareData(file, entries.data(), rows, rowCount, &size);
  if (image != nullptr) {
    Check(size != 0 && size <= file.Size());
    MemFree(image);
  }
  *parsed = rows;
  *parsedCount = rowCount;
  *packages = total;
  return true;
}

void RawFile(FuzzInput& input) {
  std::vector<BlockInfo> blocks(input.Byte() % 16);
  for (BlockInfo& block : blocks) {
    block.StAddr = input.U32();
    block.BlockSize = input.U32();
    block.Type = input.Byte();
  }
  const std::span<const u8> flowBytes = input.Sized8();
  const std::vector<u8> flow(flowBytes.begin(), flowBytes.end());
  const std::string nonBios = input.Text8();
  const std::string skip = input.Text8();
  const ExactCopy file(input.Rest());
  TallowModuleRow* rows = nullptr;
  u32 rowCount = 0;
  u32 packages = 0;
  if (!ParseAll(ByteReader(file.Data, file.Size), blocks, &rows, &rowCount, &packages)) {
    return;
  }
  std::vector<TallowModuleRow> before(rows, rows + rowCount);
  if (ReorderTallowRows(flow.data(), static_cast<u32>(flow.size()), rows, rowCount)) {
    for (u32 i = 0; i < rowCount; i++) {
      Check(memcmp(&rows[flow[i]], &before[i], sizeof before[i]) == 0);
    }
  } else {
    Check(memcmp(rows, before.data(), rowCount * sizeof before[0]) == 0);
  }
  ApplyTallowNonBiosText(nonBios.c_str(), rows, rowCount);
  ApplyTallowSkipText(skip.c_str(), rows, rowCount);
  MemFree(rows);
}

void RoundTrip(FuzzInput& input) {
  TallowImageSpec spec;
  spec.Certified = false;
  const u32 modules = 1 + input.Byte() % 8;
  for (u32 m = 0; m < modules && !input.Empty(); m++) {
    TallowModuleSpec module;
    module.Type = input.Byte() % 10;
    for (const char c : input.Text8().substr(0, 31)) {
      // Names as the table writes them: no blanks, ";" or line ends.
      module.Name += (c > ' ' && c != ';' && c < 0x7F) ? c : 'N';
    }
    if (module.Name.empty()) {
      module.Name = "M";
    }
    module.Description = "d";
    const u32 count = input.Byte() % 4;
    for (u32 p = 0; p < count; p++) {
      module.Packages.push_back({.Data = std::vector<u8>(input.U16() % 512, 0x5A)});
    }
    spec.Modules.push_back(module);
  }
  // An input that ends before the first module's type gives none: an image
  // of a title alone, which is no module table to compare.
  if (spec.Modules.empty()) {
    return;
  }
  const Bytes built = BuildTallowImage(spec);
  const ExactCopy file(built);
  TallowModuleRow* rows = nullptr;
  u32 rowCount = 0;
  u32 packages = 0;
  Check(ParseAll(ByteReader(file.Data, file.Size), {}, &rows, &rowCount, &packages));
  Check(rowCount == spec.Modules.size());
  for (u32 i = 0; i < rowCount; i++) {
    std::string upper = spec.Modules[i].Name;
    for (char& c : upper) {
      c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    Check(upper == rows[i].Name);
    Check(rows[i].Type == spec.Modules[i].Type && rows[i].Count == spec.Modules[i].Packages.size());
    Check(strcmp(rows[i].Description, "d") == 0);
  }
  MemFree(rows);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  const u8 mode = input.Byte();
  const OsServiceTable services = FuzzOsServices();
  StartFuzzRun(&services);
  if (mode % 2 == 0) {
    RawFile(input);
  } else {
    RoundTrip(input);
  }
  EndFuzzRun();
  return 0;
}
