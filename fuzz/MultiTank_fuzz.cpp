// The multi-tank check and the tank choice on any file, with a system ROM
// size, a "FIDT" table and the words' choice from the input: every tank the
// check records lies inside the file with its "$FID" head, the ROM file and
// image are narrowed only to a recorded tank, and nothing outside the file
// or the table is read. A file the builder writes from two slices of the
// input is found as a multi-tank file with its header where it was put.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "FlashIfc.h"
#include "FuzzSupport.h"
#include "KovuChannel.h"
#include "MultiTank.h"
#include "RomFile.h"
#include "RomImageBuilder.h"

namespace {

std::vector<u8> mFidt;
bool mHasFidt;

u32 ServeAcpiTable(u32 signature, void* buffer, u32 bufferSize) {
  if (signature != kFidtSignature || !mHasFidt) {
    return 0;
  }
  const u32 length = static_cast<u32>(mFidt.size());
  if (buffer != nullptr && bufferSize >= length) {
    memcpy(buffer, mFidt.data(), length);
  }
  return length;
}

// The file in a buffer of its exact size, so that a read past it is seen.
struct ExactBuffer {
  explicit ExactBuffer(std::span<const u8> bytes) : Data(new u8[bytes.empty() ? 1 : bytes.size()]), Size(bytes.size()) {
    if (!bytes.empty()) {
      memcpy(Data, bytes.data(), bytes.size());
    }
  }
  ~ExactBuffer() { delete[] Data; }
  ExactBuffer(const ExactBuffer&) = delete;
  ExactBuffer& operator=(const ExactBuffer&) = delete;
  u8* Data;
  size_t Size;
};

void CheckTanks(const u8* data, u32 size) {
  for (u32 t = 0; t < kTankRows; t++) {
    const TankRow* row = GetTankRow(t);
    if (row->Size == 0) {
      continue;
    }
    Check(u64{row->Offset} + row->Size <= size && row->Size == gRomSize);
    Check(u64{row->FidOffset} + 32 <= row->Size);
    Check(memcmp(data + row->Offset + row->FidOffset, "$FID", 4) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  const u32 romSize = input.U16();
  const u8 flags = input.Byte();
  const std::span<const u8> fidt = input.Sized8();
  mFidt.assign(fidt.begin(), fidt.end());
  mHasFidt = (flags & 1) != 0;
  ExactBuffer file(input.Rest());

  OsServiceTable services = FuzzOsServices();
  services.ReadAcpiTable = ServeAcpiTable;
  StartFuzzRun(&services);
  gRomSize = romSize;
  const u32 fileSize = static_cast<u32>(file.Size);

  u32 header = 0;
  if (FindTankHeader(file.Data, fileSize, &header)) {
    Check(header % kMultiTankHeaderAlignment == 0 && u64{header} + 16 < fileSize);
  }
  bool multiTank = false;
  const KivStatus status = CheckMultiTankImage(file.Data, fileSize, &multiTank);
  Check(status == KIV_SUCCESS || status == KIV_ERR_MULTI_TANK_ROMID || status == KIV_ERR_MULTI_TANK_SAME_ROMID);
  Check(!multiTank || fileSize > gRomSize);
  CheckTanks(file.Data, fileSize);

  // The hook on the loaded file, on a KOVU or a twin-ROM platform.
  SetKovuPresent((flags & 2) == 0);
  SetTwinRomPlatform((flags & 2) != 0);
  SetRomFileData(file.Data);
  SetRomFileSize(fileSize);
  SetRomImageData(file.Data);
  SetRomImageSize(fileSize);
  const u8 tank = MatchTankToPlatform();
  Check(tank == kNoTank || tank < kTankRows);
  if (SelectTankImage() == KIV_SUCCESS && GetRomFileData() != file.Data) {
    const u8* chosen = GetRomFileData();
    Check(chosen >= file.Data && u64(chosen - file.Data) + GetRomFileSize() <= fileSize);
    Check(GetRomFileSize() == gRomSize && GetRomImageData() == chosen);
  }

  // Two tanks of the ROM's size cut from the file, written by the builder.
  if (gRomSize != 0 && file.Size >= 2ull * gRomSize) {
    const Bytes up(file.Data, file.Data + gRomSize);
    const Bytes down(file.Data + gRomSize, file.Data + 2 * gRomSize);
    const Bytes built = BuildMultiTankFile({up, down});
    ExactBuffer exact(built);
    u32 found = 0;
    Check(FindTankHeader(exact.Data, static_cast<u32>(exact.Size), &found));
    Check(found <= MultiTankHeaderOffset(2ull * gRomSize));
    const KivStatus builtStatus = CheckMultiTankImage(exact.Data, static_cast<u32>(exact.Size), &multiTank);
    Check(builtStatus != KIV_SUCCESS || multiTank || found < MultiTankHeaderOffset(2ull * gRomSize));
    CheckTanks(exact.Data, static_cast<u32>(exact.Size));
  }

  ResetMultiTankState();
  ResetKovuState();
  ResetRomFileState();
  EndFuzzRun();
  InstallOsServices(nullptr);
  return 0;
}
