// Which rows of the block table a region update writes, and the
// non-critical runs copied between images. Only the selection and the
// images are touched here: the block engine does the writing.
#pragma once

#include "FlashEngine.h"
#include "KivBase.h"

// What the block engine's write steps take a selected row for.
inline constexpr BlockSelection kSelectWrite = 2;

// Every row of selection set to kSelectWrite when its type is type (or, with
// anyNonCritical, has bit 7 set), else 0; returns the summed size of the
// rows set. Selection holds one byte per row of the block table.
u32 SelectBlocks(BlockSelection* selection, u8 type, bool anyNonCritical);
// The rows of the marked non-critical runs: the first run with a row's type
// decides; returns the size of the last run selected.
u32 SelectMarkedNcbRuns(BlockSelection* selection, const u8* marks);
// Copies every block of the given non-critical runs (marks null: all runs)
// from image into system at the block's own offset. False when a pointer is
// missing or a block leaves either image (nothing copied past that block).
bool CopyNcbRuns(u8* system, u32 systemSize, const u8* image, u32 imageSize, const u8* marks);
// A block file for the first marked run: consumed from its start, whole
// blocks of the run's type in table order, then what remains at the start
// of the next block. False when nothing is marked or a pointer is missing.
bool CopyNcbSingleFile(u8* system, u32 systemSize, const u8* file, u32 fileSize, const u8* marks);
