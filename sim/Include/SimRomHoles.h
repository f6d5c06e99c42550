// The simulated firmware's own reading of the holes of a flash image: the
// FFS files that keep the machine's data over an update (ROM holes and SLP
// holes), found by walking the image's firmware volumes file by file. The
// firmware judges the utility's updates with it, so it shares nothing of the
// utility's hole code.
#pragma once

#include <stddef.h>

#include <vector>

#include "KivBase.h"

// ROM hole n (0-15) is hole n of the firmware's numbering; the two SLP holes
// follow as 16 and 17.
inline constexpr u32 kSimRomHoleNumbers = 16;
inline constexpr u32 kSimSlpHoleFirst = kSimRomHoleNumbers;

struct SimHole {
  u32 Number;  // the name's number, as above
  u32 Offset;  // of the FFS file, header included
  u32 Size;    // the file's Size: header and data
};

// The holes of the image in the order its volumes hold them. A volume is
// taken where its header says it is one (signature, header checksum, a file
// system the firmware knows, lengths inside the image), at a multiple of 8
// bytes as volumes are aligned; its files are walked up to free space or a
// file that does not fit. Every hole found lies inside the image.
std::vector<SimHole> SimFindHoles(const u8* image, size_t size);
