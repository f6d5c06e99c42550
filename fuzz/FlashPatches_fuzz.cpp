// The flash patches over an image: placement, validation and the erase,
// program and verify walks, against a firmware with a NOR flash that may
// fail or skip requests.
//
// Input: the block table (FuzzBlockTable.h, kFlashPatchesBlocks: rows of
// 4 KiB steps up to 16 KiB); per row a fill byte for the old flash contents
// (0 blank 0xFF, 1 blank 0x00, else a pattern); then the patches (a u8
// count; each a u32 offset, a u32 size, a flag byte: bit 0 an FFS file, bit
// 1 placement checked, bit 2 one section fills the file; and a byte the new
// payload is made from); the rest is the firmware's script, one byte per
// flash request (1 failed, 2 not processed, 3 an erase or write answered
// done without doing it, anything else done).
//
// Whatever the firmware answers, no request erases or writes a byte outside
// the payloads, and the erase walk erases no payload under placement that
// does not start at a block and fill whole blocks; a placed patch names the block
// of its first payload byte; a list that validates and whose walks succeed
// leaves every payload in the flash as the image has it.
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
#include "SmiBuffer.h"

namespace {

constexpr u32 kMaxPatches = 8;

struct Firmware {
  std::vector<u8> RomInfo;
  std::vector<u8> Flash;
  std::vector<u8> Script;
  size_t ScriptAt = 0;
  // What the walks may touch: every payload, and the payloads the erase
  // walk may erase. The program and verify walks erase a chunk again only
  // to recover it, and that stays inside its payload.
  std::vector<FlashRange> Writable;
  std::vector<FlashRange> Erasable;
  enum { kNotWalking, kErasing, kRewriting } Walk = kNotWalking;
};

Firmware mFirmware;

void ServeFlashRequest(u8 value, u8* buffer, u32 size) {
  // The program never asks for what lies outside the flash or the buffer,
  // and the walks for nothing outside what they may touch.
  const FlashBlockRequest head = CheckedFlashRequest(value, buffer, size, mFirmware.Flash.size());
  if (mFirmware.Walk != Firmware::kNotWalking && value != SMI_FLASH_READ) {
    Check(InsideAny(mFirmware.Walk == Firmware::kErasing ? mFirmware.Erasable : mFirmware.Writable, head));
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

struct PatchInput {
  u32 Offset;
  u32 Size;
  u8 Flags;
  u8 Fill;
};

// The block the payload of a placed patch starts in.
bool NamesItsBlock(const FlashPatch& patch, u32 payload) {
  for (u32 i = 0; i < BlockTableRowCount(); i++) {
    const BlockInfo row = BlockTableRows()[i];
    if (row.StAddr == patch.BlockStart && row.BlockSize == patch.BlockSize && payload >= row.StAddr &&
        payload - row.StAddr < row.BlockSize) {
      return true;
    }
  }
  return false;
}

bool StartsWholeBlocks(u32 payload, u32 length) {
  for (u32 i = 0; i < BlockTableRowCount(); i++) {
    const BlockInfo row = BlockTableRows()[i];
    if (row.StAddr == payload && row.BlockSize != 0 && length % row.BlockSize == 0) {
      return true;
    }
  }
  return false;
}

void Run(FuzzInput& input) {
  // The block table.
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

  // The old contents, the flash and the image alike.
  std::vector<u8> image(gRomSize, 0xFF);
  for (u32 i = 0; i < rowCount; i++) {
    const BlockInfo& row = profile.Rows[i];
    if (row.StAddr < gRomSize) {
      FillFlashContents(&image[row.StAddr], std::min<u64>(row.BlockSize, gRomSize - row.StAddr), fills[i]);
    }
  }

  std::vector<PatchInput> inputs;
  const u32 patchCount = input.Byte() % (kMaxPatches + 1);
  for (u32 i = 0; i < patchCount; i++) {
    const u32 offset = input.U32() % (gRomSize + 64);
    const u32 patchSize = input.U32() % (gRomSize / 2 + 64);
    inputs.push_back({offset, patchSize, input.Byte(), input.Byte()});
  }
  // One section filling the file: its size follows the FFS header.
  for (const PatchInput& p : inputs) {
    if ((p.Flags & 5) == 5 && p.Size >= kFfsFileHeaderSize && static_cast<u64>(p.Offset) + 28 <= gRomSize) {
      const u32 section = p.Size - kFfsFileHeaderSize;
      image[p.Offset + 24] = static_cast<u8>(section);
      image[p.Offset + 25] = static_cast<u8>(section >> 8);
      image[p.Offset + 26] = static_cast<u8>(section >> 16);
    }
  }
  const std::vector<u8> old = image;
  mFirmware.Flash = image;
  const std::span<const u8> script = input.Rest();
  mFirmware.Script.assign(script.begin(), script.end());

  for (const PatchInput& p : inputs) {
    FlashPatch* patch = static_cast<FlashPatch*>(MemAlloc(sizeof(FlashPatch)));
    patch->Offset = p.Offset;
    patch->Size = p.Size;
    patch->HasFfsHeader = p.Flags & 1;
    patch->CheckPlacement = (p.Flags >> 1) & 1;
    Check(AddFlashPatch(patch) == KIV_SUCCESS);
  }
  const int valid = ValidateFlashPatches(image.data());
  Check(valid == 0 || valid == 1);

  // The new payloads go into the image; the walks may touch them only.
  for (u32 i = 0; i < ListCount(&gFlashPatchList); i++) {
    const FlashPatch& patch = *GetFlashPatch(i);
    u32 payload = 0;
    u32 length = 0;
    if (!GetFlashPatchPayload(&patch, &payload, &length)) {
      continue;
    }
    FillFlashContents(&image[payload], length, inputs[i].Fill);
    mFirmware.Writable.push_back({payload, length});
    if (patch.CheckPlacement == 0 || StartsWholeBlocks(payload, length)) {
      mFirmware.Erasable.push_back({payload, length});
    }
    if (patch.CheckPlacement != 0 && (patch.StartsAtBlock || patch.OverBlankData)) {
      Check(NamesItsBlock(patch, payload));
    }
  }

  SumFlashPatchSizes();
  mFirmware.Walk = Firmware::kErasing;
  KivStatus status = EraseFlashPatches();
  mFirmware.Walk = Firmware::kRewriting;
  if (status == KIV_SUCCESS) {
    status = ProgramFlashPatches(image.data());
  }
  if (status == KIV_SUCCESS) {
    status = VerifyFlashPatches(image.data());
  }
  mFirmware.Walk = Firmware::kNotWalking;

  // Outside the payloads the flash holds what it held: the gaps between
  // them, in address order.
  std::vector<FlashRange> payloads = mFirmware.Writable;
  std::sort(payloads.begin(), payloads.end(),
            [](const FlashRange& a, const FlashRange& b) { return a.Start < b.Start; });
  u64 gap = 0;
  payloads.push_back({gRomSize, 0});
  for (const FlashRange& range : payloads) {
    if (range.Start > gap) {
      Check(memcmp(&mFirmware.Flash[gap], &old[gap], range.Start - gap) == 0);
    }
    gap = std::max(gap, range.Start + range.Length);
  }
  if (valid == 1 && status == KIV_SUCCESS) {
    for (const FlashRange& range : mFirmware.Writable) {
      Check(memcmp(mFirmware.Flash.data() + range.Start, image.data() + range.Start, range.Length) == 0);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  mFirmware = {};
  RunServedAtNominalSize(input, ServeSmi, Run);
  return 0;
}
