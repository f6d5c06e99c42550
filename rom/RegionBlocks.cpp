// The rows of the block table a region update writes, and the non-critical
// runs copied between images.
#include "RegionBlocks.h"

#include <string.h>

#include "ByteReader.h"
#include "InitBiosInfo.h"
#include "RomLayout.h"

// Writes a mark for every table row, so selection needs BlockTableRowCount entries. With
// anyNonCritical, rows whose Type has bit 0x80 are chosen; otherwise only rows whose Type equals
// type. Returns the sum of chosen BlockSize values, e.g. two 0x10000 rows give 0x20000. With no
// table, nothing is written and 0 is returned.
u32 SelectBlocks(BlockSelection* selection, u8 type, bool anyNonCritical) {
  const BlockInfo* rows = BlockTableRows();
  u32 sum = 0;
  for (u32 i = 0; rows != nullptr && i < BlockTableRowCount(); i++) {
    const bool chosen = anyNonCritical ? (rows[i].Type & 0x80) != 0 : rows[i].Type == type;
    selection[i] = chosen ? kSelectWrite : 0;
    sum += chosen ? rows[i].BlockSize : 0;
  }
  return sum;
}

namespace {

// The NcbRun row of a block type, kNcbRunRows for none.
u32 NcbRunOfType(u8 type) {
  // Bounding k by kNcbRunRows as well keeps every marks[k] index inside the marks array.
  for (u32 k = 0; k < GetNcbRunCount() && k < kNcbRunRows; k++) {
    if (GetNcbRunType(k) == type) {
      return k;
    }
  }
  return kNcbRunRows;
}

}  // namespace

// Every row's mark is cleared first. The size returned is GetNcbRunSize of the last marked row in
// table order, not a sum, or 0 when none is marked.
u32 SelectMarkedNcbRuns(BlockSelection* selection, const u8* marks) {
  const BlockInfo* rows = BlockTableRows();
  u32 size = 0;
  for (u32 i = 0; rows != nullptr && i < BlockTableRowCount(); i++) {
    selection[i] = 0;
    if ((rows[i].Type & 0x80) == 0) {
      continue;
    }
    const u32 k = NcbRunOfType(rows[i].Type);
    if (k < kNcbRunRows && marks[k] != 0) {
      selection[i] = kSelectWrite;
      size = GetNcbRunSize(k);
    }
  }
  return size;
}

// Each run's rows are copied at the same offset from image into system. A null marks copies every
// run.
bool CopyNcbRuns(u8* system, u32 systemSize, const u8* image, u32 imageSize, const u8* marks) {
  if (system == nullptr || image == nullptr) {
    return false;
  }
  const BlockInfo* rows = BlockTableRows();
  const ByteReader source(image, imageSize);
  for (u32 i = 0; rows != nullptr && i < BlockTableRowCount(); i++) {
    const u32 k = (rows[i].Type & 0x80) != 0 ? NcbRunOfType(rows[i].Type) : kNcbRunRows;
    if (k == kNcbRunRows || (marks != nullptr && marks[k] == 0)) {
      continue;
    }
    // Both buffers are checked before the copy. On the first row outside either buffer the copy
    // returns false, and rows copied before it stay copied.
    if (!ByteReader(system, systemSize).Contains(rows[i].StAddr, rows[i].BlockSize) ||
        !source.ReadBytes(rows[i].StAddr, system + rows[i].StAddr, rows[i].BlockSize)) {
      return false;
    }
  }
  return true;
}

// The first marked run decides the block type. File bytes fill that type's rows in table order,
// e.g. 0x18000 bytes over 0x10000 rows go 0x10000 then 0x8000. File bytes beyond the last row are
// not written, yet the result is still true.
bool CopyNcbSingleFile(u8* system, u32 systemSize, const u8* file, u32 fileSize, const u8* marks) {
  u32 run = 0;
  while (run < kNcbRunRows && marks[run] == 0) {
    run++;
  }
  if (system == nullptr || file == nullptr || run == kNcbRunRows || run >= GetNcbRunCount()) {
    return false;
  }
  const u8 type = GetNcbRunType(run);
  const BlockInfo* rows = BlockTableRows();
  const ByteReader destination(system, systemSize);
  u32 done = 0;
  for (u32 i = 0; rows != nullptr && i < BlockTableRowCount() && done < fileSize; i++) {
    if (rows[i].Type != type) {
      continue;
    }
    const u32 length = fileSize - done < rows[i].BlockSize ? fileSize - done : rows[i].BlockSize;
    if (!destination.Contains(rows[i].StAddr, length)) {
      return false;
    }
    memcpy(system + rows[i].StAddr, file + done, length);
    done += length;
  }
  return true;
}
