// The ROM identity request (HXPR type 0x5C): the slice of the new image at
// the firmware's marker, sent so that it can tell the image is this machine's.
#include "HxprRomIdentity.h"

#include <stdio.h>
#include <string.h>

#include "HxprCore.h"
#include "KivCore.h"
#include "KivString.h"
#include "SmiDataBuffer.h"

namespace {

constexpr u32 kWorkSize = 1024;

constinit HxprRomIdentityRecord mMarker = {};
constinit bool mMarkerValid = false;
// " " + the message + " \n" + terminator.
constinit char mMessageLine[kHxprMessageMaxLength + 4] = {};
constinit bool mHasMessage = false;
constinit bool mErrorReported = false;

// The message line of the answer in the buffer.
void KeepMessage() {
  char text[kHxprMessageMaxLength + 1];
  mMessageLine[0] = '\0';
  mHasMessage = ReadHxprMessage(text);
  if (mHasMessage) {
    snprintf(mMessageLine, sizeof mMessageLine, " %s \n", text);
  }
}

}  // namespace

bool GetRomIdentityMarker() {
  mMarker = {};
  mMarkerValid = false;
  u8* const work = static_cast<u8*>(MemAlloc(kWorkSize));
  if (work == nullptr) {
    return false;
  }
  memset(work, 0, kWorkSize);
  const std::span<u8> request(work, kWorkSize);
  HxprRomIdentityRecord record = {};
  record.SubFunction = ROM_IDENTITY_ASK;
  const bool placed =
      BuildHxprRequest(request, HXPR_TYPE_ROM_IDENTITY, record) == KIV_SUCCESS && PlaceHxprRequest(request);
  if (placed) {
    SendHxprRequest();
    (void)HxprAnswer().ReadBytes(0, work, kWorkSize);
    KeepMessage();
    mErrorReported = (HxprAnswerStatus() & HXPR_RS_ERROR) != 0;
    HxprRomIdentityRecord answer;
    if (ByteReader(work, kWorkSize).Read(kHxprRecordDataOffset, &answer) && answer.Result == kRomIdentityValid) {
      mMarker = answer;
      mMarkerValid = true;
    }
  }
  (void)MemFree(work);
  return true;
}

// A length the firmware gives may say more than the field holds: the field
// is all there is.
u32 RomIdentityMarkerLength() {
  if ((mMarker.SubFunction & kRomIdentityLengthGiven) != 0) {
    const u32 given = mMarker.SubFunction & kRomIdentityLengthMask;
    return given < sizeof mMarker.Marker ? given : sizeof mMarker.Marker;
  }
  return BoundedTextLength(mMarker.Marker, sizeof mMarker.Marker);
}

bool SendRomIdentitySlice(const u8* image, u64 size) {
  if (!mMarkerValid) {
    return true;
  }
  if (image == nullptr || size == 0) {
    gPrint("- [DBG] File Error !!!\n");
    return false;
  }
  const u32 markerLength = RomIdentityMarkerLength();
  // The search reaches the first 4 GiB of an image; the marker lies near
  // the start of any image this utility flashes.
  const u32 searched = size > UINT32_MAX ? UINT32_MAX : static_cast<u32>(size);
  const u8* const found = markerLength == 0
                              ? nullptr
                              : FindBytes(image, searched, reinterpret_cast<const u8*>(mMarker.Marker), markerLength);
  const std::span<u8> request = HxprBuffer();
  if (request.size() < kHxprBulkDataOffset) {
    return false;
  }
  memset(request.data(), 0, kHxprBulkDataOffset);
  HxprRomIdentityRecord record = mMarker;
  record.Result = 0;
  record.SubFunction = found != nullptr ? ROM_IDENTITY_SLICE : ROM_IDENTITY_NOT_FOUND;
  if (BuildHxprRequest(request, HXPR_TYPE_ROM_IDENTITY, record) != KIV_SUCCESS) {
    return false;
  }
  if (found != nullptr) {
    const u64 at = static_cast<u64>(found - image);
    const u64 wanted = mMarker.SliceLength != 0 ? mMarker.SliceLength : kRomIdentityDefaultSlice;
    const u16 length = static_cast<u16>(wanted < size - at ? wanted : size - at);
    record.SliceLength = length;
    if (!PutHxprBytes(request, kHxprRecordDataOffset, &record, sizeof record) ||
        !PutHxprU64(request, kRomIdentityDataAddressOffset, SmiBufferPhysical + kHxprBulkDataOffset) ||
        !PutHxprBytes(request, kHxprBulkDataOffset, found, length)) {
      return false;
    }
  }
  SendHxprRequest();
  KeepMessage();
  HxprRomIdentityRecord answer = {};
  (void)ReadHxprAnswerRecord(&answer);
  mErrorReported = (answer.Result & kRomIdentitySliceError) != 0;
  return true;
}

const char* GetRomIdentityMessage() { return mHasMessage ? mMessageLine : nullptr; }
bool HasRomIdentityMessage() { return mHasMessage; }
bool IsRomIdentityErrorReported() { return mErrorReported; }

void ResetRomIdentityState() {
  mMarker = {};
  mMarkerValid = false;
  mMessageLine[0] = '\0';
  mHasMessage = false;
  mErrorReported = false;
}
