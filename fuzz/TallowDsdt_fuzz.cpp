// The KTNV field walk and the marker scan on a DSDT of any content, and the
// interface values read through a mapping of exactly the requested size.
//
// Input: the 22 bytes of KTNV data, then the DSDT.
//
// Nothing outside the table or the mapping is read; a field is reported
// found exactly when its address is set; every mapping is given back.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "FuzzSupport.h"
#include "OptionState.h"
#include "PlatformMode.h"
#include "TallowNvs.h"

namespace {

std::vector<u8> mDsdt;
std::vector<u8> mNvsData;
int mMappings = 0;

u32 ReadTable(u32 signature, void* buffer, u32 bufferSize) {
  if (signature != 0x54445344 || mDsdt.empty()) {
    return 0;
  }
  if (buffer != nullptr) {
    if (bufferSize < mDsdt.size()) {
      return 0;
    }
    memcpy(buffer, mDsdt.data(), mDsdt.size());
  }
  return static_cast<u32>(mDsdt.size());
}

// Any address maps to a buffer of exactly the asked size, the KTNV data
// repeated through it, so a read past the mapping is seen.
void* Map(u64, u32 size) {
  if (size == 0 || size > 0x10000) {
    return nullptr;
  }
  u8* view = static_cast<u8*>(malloc(size));
  for (u32 i = 0; i < size; i++) {
    view[i] = mNvsData.empty() ? 0 : mNvsData[i % mNvsData.size()];
  }
  mMappings++;
  return view;
}

int Unmap(void* view, u32) {
  free(view);
  mMappings--;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  const std::span<const u8> nvs = input.Bytes(kTallowNvsDataSize);
  mNvsData.assign(nvs.begin(), nvs.end());
  const std::span<const u8> rest = input.Rest();
  mDsdt.assign(rest.begin(), rest.end());

  OsServiceTable services = FuzzOsServices();
  services.ReadAcpiTable = ReadTable;
  services.MapPhysicalMemory = Map;
  services.UnmapPhysicalMemory = Unmap;
  StartFuzzRun(&services);

  // The walk over a buffer of the table's exact size.
  u8* exact = static_cast<u8*>(malloc(mDsdt.empty() ? 1 : mDsdt.size()));
  if (!mDsdt.empty()) {
    memcpy(exact, mDsdt.data(), mDsdt.size());
  }
  TallowNvsFields fields;
  const bool found = FindTallowNvsFields(ByteReader(exact, mDsdt.size()), &fields);
  for (u32 i = 0; i < 6; i++) {
    Check(((fields.Found >> i) & 1) != 0 || fields.Address[i] == 0);
    Check(fields.Address[i] < (u64{1} << 32) + 0x10000);
  }
  Check(found || fields.Found == 0);
  ScanPlatformMarkers(ByteReader(exact, mDsdt.size()));
  free(exact);

  TallowNvsInfo info = {};
  const KivStatus status = ProbeTallowNvsInfo(&info);
  Check(status == KIV_SUCCESS || status == KIV_ERR_UNDEFINED);
  Check(mMappings == 0);
  ScanDsdtPlatformFlags();
  Check(IsOvtNormalMode() == 0 || IsOvtNormalMode() == 1);

  EndFuzzRun();
  return 0;
}
