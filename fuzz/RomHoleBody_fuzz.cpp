// The ROM-hole writes into the system ROM copy and onto the flash: one new
// body into a hole chosen by name ("/HOLE:"), one body into each numbered
// hole ("/L" and a number with a body file), the holes of a ROM file copied
// in ("/L", after the rows are paired by position, or under secure flash by
// the layout check), then the blocks that hold them rewritten, or under
// secure flash the patch walk, against a firmware with a NOR flash that may
// fail or skip requests.
//
// Input: the block table (FuzzBlockTable.h, kFlashPatchesBlocks); per row a
// fill byte for the old contents (0 blank 0xFF, 1 blank 0x00, else a
// pattern); an operation byte (bits 0-1: 0 by name, 1 numbered body, 2 and 3
// from the file; bit 2 secure flash; bit 3 the file's holes replace the
// system's, or under secure flash the whole firmware is written too; bit 4
// the numbered holes go where the file has them); a u8 hole count (at most
// 4); per hole a u32 offset, a u32 size, a name byte (0 and 1 two ROM-hole
// names, 2 and 3 the SLP names), the FFS attributes byte written at the
// hole, a u32 offset of the hole in the file, and a byte the file's size of
// it differs by; a u16 of chosen holes and the by-name hole's index; the body
// (a u16 length and bytes); the rest is the firmware's script, one byte per
// flash request (1 failed, 2 not processed, 3 an erase or write answered done
// without doing it, anything else done).
//
// Whatever the input and the firmware's answers: every byte the writes
// change in the copy lies inside a chosen hole, every erase and write the
// flash receives lies inside a hole (the patch walk) or a block that holds one
// (the block steps), and outside the holes the flash keeps its bytes. A
// write that succeeds leaves the body where the hole's body goes.
#include <string.h>

#include <algorithm>
#include <vector>

#include "FakeFirmware.h"
#include "FlashEngine.h"
#include "FuzzBlockTable.h"
#include "FuzzSupport.h"
#include "InitBiosInfo.h"
#include "KivStatus.h"
#include "MachineBuilder.h"
#include "RomHoles.h"
#include "RomRecords.h"
#include "SmiBuffer.h"

namespace {

constexpr u32 kMaxHoles = 4;

// Outside the ranges the two buffers of size bytes hold the same bytes: the
// gaps between the ranges, in address order, compared whole.
bool SameOutside(const u8* a, const u8* b, u64 size, std::vector<FlashRange> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const FlashRange& x, const FlashRange& y) { return x.Start < y.Start; });
  ranges.push_back({size, 0});
  u64 gap = 0;
  for (const FlashRange& range : ranges) {
    const u64 end = std::min(range.Start, size);
    if (end > gap && memcmp(a + gap, b + gap, end - gap) != 0) {
      return false;
    }
    gap = std::max(gap, range.Start + range.Length);
  }
  return true;
}

struct Firmware {
  std::vector<u8> RomInfo;
  std::vector<u8> Flash;
  std::vector<u8> Script;
  size_t ScriptAt = 0;
  std::vector<FlashRange> Writable;  // while walking: where an erase or write may land
  bool Walking = false;
};

Firmware mFirmware;

void ServeFlashRequest(u8 value, u8* buffer, u32 size) {
  const FlashBlockRequest head = CheckedFlashRequest(value, buffer, size, mFirmware.Flash.size());
  if (mFirmware.Walking && value != SMI_FLASH_READ) {
    Check(InsideAny(mFirmware.Writable, head));
  }
  ServeScriptedFlashRequest(value, buffer, mFirmware.Flash.data(), mFirmware.Script, &mFirmware.ScriptAt);
}

void ServeSmi(u8 value, u8* buffer, u32 size) {
  switch (value) {
    case SMI_ROM_INFO:
      memcpy(buffer, mFirmware.RomInfo.data(), mFirmware.RomInfo.size());
      break;
    case SMI_FLASH_READ:
    case SMI_FLASH_ERASE:
    case SMI_FLASH_WRITE:
      ServeFlashRequest(value, buffer, size);
      break;
    default:
      break;  // the enable is granted by leaving Status 0
  }
}

EFI_GUID HoleName(u8 choice) {
  if ((choice & 2) != 0) {
    return kSlpHoleGuids[choice & 1];
  }
  EFI_GUID name = kRomHoleGuidBase;
  name.Data1 += choice & 1;
  return name;
}

// The hole's FFS attributes where its header has them, when it lies there.
void PutAttributes(std::vector<u8>& image, u32 offset, u8 attributes) {
  if (u64{offset} + sizeof(RomFileHeader) <= image.size()) {
    image[offset + offsetof(RomFileHeader, Attributes)] = attributes;
  }
}

enum Operation : u8 { kByName, kNumberedBody, kFromFile, kFromFileToo };

void Run(FuzzInput& input) {
  RomInfoProfile profile;
  profile.Rows = DrawBlockTable(input, kFlashPatchesBlocks);
  const u32 rowCount = static_cast<u32>(profile.Rows.size());
  std::vector<u8> fills;
  for (u32 i = 0; i < rowCount; i++) {
    fills.push_back(input.Byte());
  }
  mFirmware.RomInfo = BuildRomInfoAnswer(profile);
  Check(AllocSmiBuffer() == KIV_SUCCESS);
  Check(InitBiosInfo() == KIV_SUCCESS);

  std::vector<u8> image(gRomSize, 0xFF);
  for (u32 i = 0; i < rowCount; i++) {
    const BlockInfo& row = profile.Rows[i];
    if (row.StAddr < gRomSize) {
      FillFlashContents(&image[row.StAddr], std::min<u64>(row.BlockSize, gRomSize - row.StAddr), fills[i]);
    }
  }
  std::vector<u8> file(gRomSize);
  FillFlashContents(file.data(), file.size(), 0x5A);

  const u8 operationByte = input.Byte();
  const Operation operation = static_cast<Operation>(operationByte & 3);
  const bool secure = (operationByte & 4) != 0;
  const bool wide = (operationByte & 8) != 0;
  const bool toFile = (operationByte & 16) != 0;
  const u32 count = input.Byte() % (kMaxHoles + 1);
  RomHoleRecord system[kRomHoleRows] = {};
  RomHoleRecord fileRows[kRomHoleRows] = {};
  for (u32 i = 0; i < count; i++) {
    RomHoleRecord& row = system[i];
    row.RomOffset = input.U32() % (gRomSize + 64);
    row.Size = input.U32() % (gRomSize / 2 + 64);
    row.Name = HoleName(input.Byte());
    PutAttributes(image, row.RomOffset, input.Byte());
    fileRows[i] = row;
    fileRows[i].RomOffset = input.U32() % (gRomSize + 64);
    fileRows[i].Size = row.Size + (input.Byte() == 0 ? 1 : 0);
  }
  const u16 chosenInput = input.U16();
  const u8 nameIndex = input.Byte();
  const std::span<const u8> body = input.Sized16();
  const std::span<const u8> script = input.Rest();
  mFirmware.Script.assign(script.begin(), script.end());
  const std::vector<u8> old = image;
  mFirmware.Flash = image;

  // The writes into the copy, and where each may land.
  KivStatus status = KIV_SUCCESS;
  std::vector<FlashRange> holes;
  std::vector<FlashRange> bodies;  // where the body must be once written
  const u8* bodyData = body.empty() ? reinterpret_cast<const u8*>("") : body.data();
  const u32 bodyLength = static_cast<u32>(body.size());
  if (operation == kByName) {
    if (count == 0) {
      return;
    }
    const RomHoleRecord& hole = system[nameIndex % count];
    holes.push_back({hole.RomOffset, hole.Size});
    bodies.push_back({u64{hole.RomOffset} + HoleBodyStart(hole), bodyLength});
    status = UpdateRomHoleInImage(image.data(), gRomSize, bodyData, bodyLength, hole, secure);
  } else if (operation == kNumberedBody) {
    for (u32 i = 0; i < count; i++) {
      if ((chosenInput >> i & 1) != 0) {
        holes.push_back({system[i].RomOffset, system[i].Size});
        bodies.push_back({u64{system[i].RomOffset} + HoleBodyStart(system[i]), bodyLength});
      }
    }
    status = WriteRomHoleBody(image.data(), gRomSize, bodyData, bodyLength, system, count, chosenInput, secure);
  } else {
    u16 paired = static_cast<u16>((1u << count) - 1);
    if (secure) {
      status = CheckHoleLayout(system, fileRows, count, wide, &paired);
    } else if (!MergeHoleRowsByPosition(system, fileRows, count, wide)) {
      status = KIV_ERR_NCB_MISMATCH;
    }
    const u16 chosen = static_cast<u16>(chosenInput & paired);
    const u16 toFileOffset = toFile ? static_cast<u16>(0xFFFF) : static_cast<u16>(0);
    for (u32 i = 0; i < count; i++) {
      if ((chosen >> i & 1) != 0) {
        holes.push_back({toFile ? system[i].PeerOffset : system[i].RomOffset, system[i].Size});
      }
    }
    if (status == KIV_SUCCESS) {
      status = CopyFileRomHoles(image.data(), gRomSize, file.data(), gRomSize, system, count, chosen, toFileOffset);
    }
    if (status == KIV_SUCCESS && secure && ValidateFlashPatches(image.data()) == 0) {
      status = KIV_ERR_PLATFORM_DATA_ALIGNMENT;
    }
  }

  // Nothing outside the chosen holes changed in the copy.
  Check(SameOutside(image.data(), old.data(), gRomSize, holes));
  if (status != KIV_SUCCESS) {
    return;
  }
  // A body written sits where the hole's body goes, inside the hole (the last
  // written of overlapping holes wins, so only a body no other overlaps).
  for (size_t i = 0; i < bodies.size(); i++) {
    Check(holes[i].Contains(bodies[i].Start, bodies[i].Length));
    bool alone = true;
    for (size_t j = 0; j < holes.size(); j++) {
      alone = alone && (j == i || holes[j].Start >= bodies[i].Start + bodies[i].Length ||
                        bodies[i].Start >= holes[j].Start + holes[j].Length);
    }
    if (alone && bodyLength != 0) {
      Check(memcmp(&image[bodies[i].Start], bodyData, bodyLength) == 0);
    }
  }

  // Onto the flash: the patch walk under secure flash, else the blocks that
  // hold the changed holes.
  std::vector<FlashRange> patches;
  for (u32 i = 0; i < ListCount(&gFlashPatchList); i++) {
    const FlashPatch& patch = *GetFlashPatch(i);
    patches.push_back({patch.Offset, patch.Size});
  }
  std::vector<u8> selection(rowCount, 0);
  std::vector<HoleRange> ranges;
  for (const FlashRange& hole : holes) {
    ranges.push_back({static_cast<u32>(hole.Start), static_cast<u32>(hole.Length)});
  }
  (void)SelectHoleBlocks(selection.data(), BlockTableRows(), BlockTableRowCount(), ranges.data(),
                         static_cast<u32>(ranges.size()), nullptr);
  std::vector<FlashRange> touched = holes;
  if (secure) {
    mFirmware.Writable = patches;
    touched.insert(touched.end(), patches.begin(), patches.end());
    SumFlashPatchSizes();
    mFirmware.Walking = true;
    status = EraseFlashPatches();
    if (status == KIV_SUCCESS) {
      status = ProgramFlashPatches(image.data());
    }
    if (status == KIV_SUCCESS) {
      status = VerifyFlashPatches(image.data());
    }
  } else {
    for (u32 r = 0; r < rowCount; r++) {
      if (selection[r] != 0) {
        mFirmware.Writable.push_back({BlockTableRows()[r].StAddr, BlockTableRows()[r].BlockSize});
      }
    }
    gFlashEngineSettings.Selection = selection.data();
    mFirmware.Walking = true;
    status = RunBlockSteps(image.data());
    gFlashEngineSettings.Selection = nullptr;
  }
  mFirmware.Walking = false;

  // The patch walk touches its payloads only, whatever the firmware did; the
  // block steps rewrite whole blocks from the copy, so once they succeed the
  // blocks' other bytes are what they were.
  if (secure || status == KIV_SUCCESS) {
    Check(SameOutside(mFirmware.Flash.data(), old.data(), gRomSize, touched));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  mFirmware = {};
  RunServedAtNominalSize(input, ServeSmi, Run);
  return 0;
}
