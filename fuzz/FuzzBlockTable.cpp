/*
 * Draws a block table from fuzz input and writes the same fields back for seeds, so
 * WriteBlockTable must emit its bytes in the order DrawBlockTable reads them.
 */
#include "FuzzBlockTable.h"

std::vector<BlockInfo> DrawBlockTable(FuzzInput& input, const FuzzBlockShape& shape, u32* tiledEnd) {
  const u32 count = 1 + input.Byte() % shape.MaxRows;
  const bool tiled = shape.AlwaysTiled || (input.Byte() & 1) != 0;
  std::vector<BlockInfo> rows;
  u32 next = 0;
  for (u32 i = 0; i < count; i++) {
    // Tiled rows start where the previous row ended; otherwise the u16 is shifted into 256-byte
    // steps, e.g. 0x0012 gives 0x1200.
    const u32 start = tiled ? next : static_cast<u32>(input.U16()) << 8;
    const u32 size = (1 + input.Byte() % shape.RowSteps) * shape.RowStep;
    rows.push_back({start, size, input.Byte()});
    next += size;
  }
  if (tiledEnd != nullptr) {
    *tiledEnd = next;
  }
  return rows;
}

FuzzSeed& WriteBlockTable(FuzzSeed& seed, const FuzzBlockShape& shape, const std::vector<FuzzSeedBlock>& rows,
                          bool tiled) {
  // Stored as count minus one, which DrawBlockTable's 1 + byte % MaxRows turns back into the count
  // for 1 to MaxRows rows.
  seed.Byte(static_cast<u8>(rows.size() - 1));
  if (!shape.AlwaysTiled) {
    seed.Byte(tiled ? 1 : 0);
  }
  for (const FuzzSeedBlock& row : rows) {
    if (!tiled && !shape.AlwaysTiled) {
      seed.U16(row.Start);
    }
    seed.Byte(static_cast<u8>(row.Steps - 1)).Byte(row.Type);
  }
  return seed;
}
