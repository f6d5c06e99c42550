// Small images for the layout's unit tests: firmware volumes with valid
// header sums holding FFS files, firmware-id files with their "$FID", and
// the single-byte faults the bounded walks must survive. Realistic whole
// images come from the ROM image builder (RomLayoutSimTest.cpp).
#pragma once

#include <string.h>

#include <string>
#include <vector>

#include "KivBase.h"
#include "KivUefiTypes.h"

inline constexpr EFI_GUID kTestFs2Guid = {0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};
inline constexpr EFI_GUID kTestFs3Guid = {0x5473C07A, 0x3DCB, 0x4DCA, {0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A}};
inline constexpr EFI_GUID kTestFileGuid = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
inline constexpr EFI_GUID kTestSlpGuids[2] = {
    {0x996AA1E0, 0x1E8C, 0x4F36, {0xB5, 0x19, 0xA1, 0x70, 0xA2, 0x06, 0xFC, 0x14}},
    {0x69009842, 0x63F2, 0x43DB, {0x96, 0x4B, 0xEF, 0xAD, 0x1C, 0x39, 0xEC, 0x85}},
};
inline constexpr EFI_GUID kTestOaNotifyGuid = {
    0xC8CA0BB8, 0x67DA, 0x4883, {0x8C, 0xFC, 0x91, 0x80, 0xCB, 0x9E, 0xEC, 0x68}};
inline constexpr EFI_GUID kTestFidFileGuid = {
    0x3FD1D3A2, 0x99F7, 0x420B, {0xBC, 0x69, 0x8B, 0xB1, 0xD4, 0x92, 0xA3, 0x32}};
inline constexpr EFI_GUID kTestFidDataGuid = {
    0x2EBE0275, 0x6458, 0x4AF9, {0x91, 0xED, 0xD3, 0xF4, 0xED, 0xB1, 0x00, 0xAA}};

// The headers these volumes carry: 56 fixed bytes, one block-map entry and
// its terminator.
inline constexpr u32 kTestHeaderLength = 72;
// Where "$FID" lies behind the start of its firmware-id file.
inline constexpr u32 kTestFidRecordOffset = 48;

struct TestFile {
  EFI_GUID Name;
  u32 Size;  // FFS size, header included
};

struct TestVolume {
  u32 Offset;
  u32 Length;
};

struct TestImage {
  explicit TestImage(u32 size) : Bytes(size, 0xFF) {}

  const u8* Data() const { return Bytes.data(); }
  u32 Size() const { return static_cast<u32>(Bytes.size()); }
  void Resize(u32 size) { Bytes.resize(size, 0xFF); }

  // Writes what fits of the bytes at offset.
  void Put(size_t offset, const void* data, size_t length) {
    if (offset >= Bytes.size()) {
      return;
    }
    const size_t room = Bytes.size() - offset;
    memcpy(Bytes.data() + offset, data, length < room ? length : room);
  }
  void Put32(size_t offset, u32 value) { Put(offset, &value, 4); }
  void Put16(size_t offset, u16 value) { Put(offset, &value, 2); }
  void PlaceGuid(size_t offset, const EFI_GUID& guid) { Put(offset, &guid, sizeof guid); }

  void PlaceVolume(u32 offset, const EFI_GUID& fileSystem, const std::vector<TestFile>& files) {
    u32 length = kTestHeaderLength;
    for (const TestFile& file : files) {
      length += (file.Size + 7) & ~7u;
    }
    std::vector<u8> zeros(kTestHeaderLength, 0);
    Put(offset, zeros.data(), zeros.size());
    PlaceGuid(offset + 16, fileSystem);
    Put32(offset + 32, length);
    Put(offset + 40, "_FVH", 4);
    Put32(offset + 44, 0x0004FEFF);
    Put16(offset + 48, kTestHeaderLength);
    Bytes[offset + 55] = 2;
    Put32(offset + 56, 1);
    Put32(offset + 60, length);
    FixChecksum(offset);
    u32 at = offset + kTestHeaderLength;
    for (const TestFile& file : files) {
      std::vector<u8> body(file.Size, 0x5A);
      Put(at, body.data(), body.size());
      PlaceGuid(at, file.Name);
      SetFileSize(at, file.Size);
      at += (file.Size + 7) & ~7u;
    }
    Volumes.push_back({offset, length});
  }

  void SetFvLength(u32 volume, u32 length) { Put32(volume + 32, length); }
  void SetHeaderLength(u32 volume, u16 length) { Put16(volume + 48, length); }
  void SetFileSize(u32 file, u32 size) {
    const u8 bytes[3] = {static_cast<u8>(size), static_cast<u8>(size >> 8), static_cast<u8>(size >> 16)};
    Put(file + 20, bytes, 3);
  }
  // The first 64 bytes of the header sum to zero in 16-bit words.
  void FixChecksum(u32 volume) {
    Put16(volume + 50, 0);
    u16 sum = 0;
    for (u32 i = 0; i < 64 && volume + i + 1 < Bytes.size(); i += 2) {
      sum = static_cast<u16>(sum + (Bytes[volume + i] | Bytes[volume + i + 1] << 8));
    }
    Put16(volume + 50, static_cast<u16>(0x10000 - sum));
  }

  // A firmware-id file at offset whose "$FID" (StructVersion version, Size
  // size) holds the id and a GUID ending in guidLastByte (all zeros with
  // zeroGuid).
  void PlaceFidFile(u32 offset, const std::string& id, u8 guidLastByte, bool zeroGuid = false, u8 version = 4,
                    u16 size = 80) {
    PlaceGuid(offset, kTestFidFileGuid);
    PlaceGuid(offset + 28, kTestFidDataGuid);
    std::vector<u8> record(80, 0);
    memcpy(record.data(), "$FID", 4);
    record[4] = version;
    memcpy(record.data() + 5, &size, 2);
    memcpy(record.data() + 7, id.data(), id.size() < 8 ? id.size() : 8);
    EFI_GUID guid = {0x6B1D5E0A, 0x3C47, 0x4E21, {0x9A, 0x58, 0x2F, 0x0D, 0x71, 0xC4, 0x8E, guidLastByte}};
    if (zeroGuid) {
      guid = {};
    }
    memcpy(record.data() + 16, &guid, sizeof guid);
    Put(offset + kTestFidRecordOffset, record.data(), record.size());
  }

  std::vector<u8> Bytes;
  std::vector<TestVolume> Volumes;
};
