// The region items' image preparation over any system and file images: the
// hole and SLP carry-over into the new image, the carry of the OEM
// activation key into the file's "$FID" record, the block selections and the
// copies of non-critical runs into the system copy.
//
// Input: the block table (FuzzBlockTable.h, kRegionPrepareBlocks: rows of
// 2 KiB steps up to 8 KiB); a u16 of run marks; the system image (as many
// bytes as the rows add up to, cut short: the rest 0xFF); a u32 file length
// (up to twice that) and the file.
//
// Every image is a block of exactly its size, so that a write past it is
// seen. Whatever the images hold: a carry changes the new image only inside
// the file's places of the holes it pairs, the SLP rows, or the key field
// and its file's checksum; a selection marks exactly the rows of its type
// or runs and sums their sizes; a non-critical copy changes the system copy
// only inside the blocks of the runs it was given.
#include <string.h>

#include <algorithm>
#include <vector>

#include "FakeFirmware.h"
#include "FuzzBlockTable.h"
#include "FuzzSupport.h"
#include "InitBiosInfo.h"
#include "MachineBuilder.h"
#include "RegionItems.h"
#include "RomFile.h"
#include "RomLayout.h"
#include "SmiBuffer.h"

namespace {

constexpr u32 kFfsChecksumByte = 17;

std::vector<u8> mRomInfo;

void ServeSmi(u8 value, u8* buffer, u32) {
  if (value == SMI_ROM_INFO) {
    memcpy(buffer, mRomInfo.data(), mRomInfo.size());
  }
}

struct Span {
  u64 Start;
  u64 Length;
};

// The bytes of after that differ from before lie inside the spans.
void CheckChangedOnlyIn(const std::vector<u8>& before, const std::vector<u8>& after, const std::vector<Span>& spans) {
  Check(before.size() == after.size());
  for (size_t i = 0; i < before.size(); i++) {
    if (before[i] == after[i]) {
      continue;
    }
    bool inside = false;
    for (const Span& span : spans) {
      inside = inside || (i >= span.Start && i - span.Start < span.Length);
    }
    Check(inside);
  }
}

// A heap block of exactly size bytes, from the front of the bytes (0xFF
// behind them).
std::vector<u8> Exactly(std::span<const u8> bytes, size_t size) {
  std::vector<u8> block(size, 0xFF);
  if (const size_t length = std::min(bytes.size(), size); length != 0) {
    memcpy(block.data(), bytes.data(), length);
  }
  return block;
}

bool RunMarked(const u8* marks, u8 type) {
  for (u32 k = 0; k < GetNcbRunCount() && k < kNcbRunRows; k++) {
    if (GetNcbRunType(k) == type) {
      return marks == nullptr || marks[k] != 0;
    }
  }
  return false;
}

void Holes(const std::vector<u8>& system, const std::vector<u8>& file, u32 size) {
  FirmwareVolumeList volumes;
  ListInit(&volumes);
  RomHoleRecord systemHoles[kRomHoleRows];
  RomHoleRecord fileHoles[kRomHoleRows];
  RomHoleRecord systemSlp[kSlpHoleRows];
  RomHoleRecord fileSlp[kSlpHoleRows];
  const RomHoleScan systemScan = CollectRomHoles(system.data(), size, &volumes, systemHoles, systemSlp);
  const RomHoleScan fileScan =
      CollectRomHoles(file.data(), static_cast<u32>(file.size()), &volumes, fileHoles, fileSlp);
  ListClear(&volumes);
  Check(systemScan.SlpCount <= kSlpHoleRows && fileScan.SlpCount <= kSlpHoleRows);
  const u32 systemCount = systemScan.HoleCount;
  const u32 fileCount = fileScan.HoleCount;

  // The new image: the file's first size bytes.
  const std::vector<u8> before = Exactly(file, size);
  std::vector<u8> image = before;
  if (!SlpHolesBlank(system.data(), size, systemSlp)) {
    PreserveSlpHoles(image.data(), system.data(), size, systemSlp, fileSlp);
  }
  CheckChangedOnlyIn(before, image, {{fileSlp[0].RomOffset, fileSlp[0].Size}, {fileSlp[1].RomOffset, fileSlp[1].Size}});

  const std::vector<u8> slpCarried = image;
  u16 paired = 0;
  const KivStatus merged = MergeRomHoleTables(systemHoles, systemCount, fileHoles, fileCount, &paired);
  Check(merged == KIV_SUCCESS || paired == 0);
  std::vector<Span> places;
  for (u32 i = 0; i < kRomHoleRows; i++) {
    if ((paired >> i & 1) != 0) {
      Check(i < systemCount);
      places.push_back({systemHoles[i].PeerOffset, systemHoles[i].Size});
    }
  }
  (void)PreserveRomHoles(image.data(), system.data(), size, systemHoles, paired);
  CheckChangedOnlyIn(slpCarried, image, places);
}

void Key(const std::vector<u8>& system, const std::vector<u8>& file) {
  std::vector<u8> image = file;
  const u32 size = static_cast<u32>(image.size());
  OaKeyCarry plan = {};
  const OaKeyFit fit = PlanOaKeyCarry(FindSystemFid(system.data()), GetSystemFidSize(), image.data(), size, &plan);
  const bool carried = PreserveOaKey(system.data(), image.data(), size);
  Check(carried == (fit == OaKeyFit::Fits));
  if (!carried) {
    Check(image == file);
    return;
  }
  // The key comes from the kept record.
  const u8* record = FindSystemFid(nullptr);
  Check(plan.Key >= record && u64(plan.Key - record) + plan.Length <= GetSystemFidSize());
  CheckChangedOnlyIn(file, image, {{plan.KeyAt, plan.Length}, {u64{plan.Holder} + kFfsChecksumByte, 1}});
}

void Selections(const u8* marks) {
  const u32 rows = BlockTableRowCount();
  std::vector<u8> selection(rows);
  for (const u8 type : {u8{0}, u8{1}, u8{2}, u8{0x80}}) {
    const bool anyNonCritical = type == 0x80;
    const u32 sum = SelectBlocks(selection.data(), type, anyNonCritical);
    u32 expected = 0;
    for (u32 i = 0; i < rows; i++) {
      const BlockInfo row = BlockTableRows()[i];
      const bool chosen = anyNonCritical ? (row.Type & 0x80) != 0 : row.Type == type;
      Check(selection[i] == (chosen ? 2 : 0));
      expected += chosen ? row.BlockSize : 0;
    }
    Check(sum == expected);
  }
  (void)SelectMarkedNcbRuns(selection.data(), marks);
  for (u32 i = 0; i < rows; i++) {
    const BlockInfo row = BlockTableRows()[i];
    Check(selection[i] == (((row.Type & 0x80) != 0 && RunMarked(marks, row.Type)) ? 2 : 0));
  }
}

// The blocks a copy of the runs may change: those of a marked run's type,
// or with single set those of the first marked run's type only.
std::vector<Span> NcbBlocks(const u8* marks, bool single) {
  u8 first = 0;
  bool found = false;
  for (u32 k = 0; single && k < kNcbRunRows && !found; k++) {
    if (marks[k] != 0 && k < GetNcbRunCount()) {
      first = GetNcbRunType(k);
      found = true;
    }
  }
  std::vector<Span> blocks;
  for (u32 i = 0; i < BlockTableRowCount(); i++) {
    const BlockInfo row = BlockTableRows()[i];
    const bool chosen = single ? found && row.Type == first : (row.Type & 0x80) != 0 && RunMarked(marks, row.Type);
    if (chosen) {
      blocks.push_back({row.StAddr, row.BlockSize});
    }
  }
  return blocks;
}

void NonCriticalCopies(const std::vector<u8>& system, const std::vector<u8>& file, const u8* marks) {
  const u32 size = static_cast<u32>(system.size());
  const u32 fileSize = static_cast<u32>(file.size());
  std::vector<u8> copy = system;
  (void)CopyNcbRuns(copy.data(), size, file.data(), fileSize, nullptr);
  CheckChangedOnlyIn(system, copy, NcbBlocks(nullptr, false));
  copy = system;
  (void)CopyNcbRuns(copy.data(), size, file.data(), fileSize, marks);
  CheckChangedOnlyIn(system, copy, NcbBlocks(marks, false));
  copy = system;
  (void)CopyNcbSingleFile(copy.data(), size, file.data(), fileSize, marks);
  CheckChangedOnlyIn(system, copy, NcbBlocks(marks, true));
}

void Run(FuzzInput& input) {
  RomInfoProfile profile;
  profile.Rows = DrawBlockTable(input, kRegionPrepareBlocks);
  mRomInfo = BuildRomInfoAnswer(profile);
  Check(AllocSmiBuffer() == KIV_SUCCESS);
  Check(InitBiosInfo() == KIV_SUCCESS);
  const u16 markBits = input.U16();
  u8 marks[kNcbRunRows];
  for (u32 k = 0; k < kNcbRunRows; k++) {
    marks[k] = static_cast<u8>((markBits >> k) & 1);
  }

  const std::vector<u8> system = Exactly(input.Bytes(gRomSize), gRomSize);
  const u32 fileLength = input.U32() % (2 * gRomSize + 1);
  const std::vector<u8> file = Exactly(input.Bytes(fileLength), fileLength);

  Holes(system, file, gRomSize);
  Key(system, file);
  Selections(marks);
  NonCriticalCopies(system, file, marks);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  RunServedAtNominalSize(input, ServeSmi, [](FuzzInput& in) {
    InitSystemRomLayout();
    InitRomFileState();
    Run(in);
    ResetRomFileState();
    ResetSystemRomLayout();
  });
  return 0;
}
