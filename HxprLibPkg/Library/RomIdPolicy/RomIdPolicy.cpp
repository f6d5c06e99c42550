// The ROM-ID policy request (HXPR type 0x53): the slice of the new image the
// firmware names, and its policy on bypassing the ROM-ID check.
#include "HxprRomIdPolicy.h"

#include <stdio.h>
#include <string.h>

#include "HxprCore.h"
#include "KivCore.h"

namespace {

constexpr u32 kAnswerSize = 1024;

constinit char mMessageLine[kHxprMessageMaxLength + 6] = {};
constinit bool mHasMessage = false;

// The slice the firmware names must lie in the image and fit behind the
// request.
bool SliceFits(const HxprRomIdPolicyRecord& answer, u64 imageSize) {
  return answer.Length <= kRomIdPolicyMaxSlice && answer.Offset <= imageSize &&
         answer.Length <= imageSize - answer.Offset;
}

// Both steps: the request at the start of the work request, as long as
// length, placed in the buffer and sent; the answer's first bytes copied
// back.
bool Exchange(std::span<u8> work, u32 length) {
  if (!PlaceHxprRequest(work.first(length))) {
    return false;
  }
  SendHxprRequest();
  return HxprAnswer().ReadBytes(0, work.data(), kAnswerSize);
}

bool RunPolicySteps(std::span<u8> work, const u8* image, u64 imageSize, u16* flags) {
  HxprRomIdPolicyRecord record = {};
  record.SubFunction = ROMID_POLICY_ASK;
  if (BuildHxprRequest(work, HXPR_TYPE_ROMID_POLICY, record) != KIV_SUCCESS ||
      !Exchange(work, kRomIdPolicySliceOffset)) {
    return false;
  }
  HxprRomIdPolicyRecord answer;
  if (!ByteReader(work).Read(kHxprRecordDataOffset, &answer) || (answer.Answer & kRomIdPolicyWantsSlice) == 0) {
    return false;
  }
  if (answer.Answer != 2 && answer.Answer != 3) {
    return true;
  }
  if (image == nullptr || !SliceFits(answer, imageSize)) {
    return false;
  }
  // The firmware's record goes back with its Offset and Length, under a
  // fresh header.
  memcpy(work.data() + kRomIdPolicySliceOffset, image + answer.Offset, answer.Length);
  answer.SubFunction = ROMID_POLICY_SLICE;
  if (InitHxprHeader(work, HxprRequestKindOf(HXPR_TYPE_ROMID_POLICY)) != KIV_SUCCESS ||
      AddHxprRecord(work, HXPR_TYPE_ROMID_POLICY, 1) != KIV_SUCCESS ||
      CloseHxprRecord(work, HXPR_TYPE_ROMID_POLICY, 1) != KIV_SUCCESS ||
      !PutHxprBytes(work, kHxprRecordDataOffset, &answer, sizeof answer) ||
      !PutHxprU16(work, offsetof(HXPR_STRUCT_V2, dwRetuenStatus), 0) ||
      !Exchange(work, kRomIdPolicySliceOffset + answer.Length)) {
    return false;
  }
  const u16 status = HxprAnswerStatus();
  *flags = status;
  if ((status & HXPR_RS_MESSAGE) != 0) {
    char message[kHxprMessageMaxLength + 1];
    mHasMessage = ReadHxprMessage(message);
    if (mHasMessage) {
      snprintf(mMessageLine, sizeof mMessageLine, " - %s \n", message);
    }
  }
  return true;
}

}  // namespace

bool SendRomIdPolicyRequest(const u8* image, u64 imageSize, u16* flags) {
  *flags = 0;
  mHasMessage = false;
  mMessageLine[0] = '\0';
  // Only a version found earlier in the run: this request asks the
  // firmware nothing else.
  if (GetCachedHxprVersion() == 0) {
    return false;
  }
  u8* const work = static_cast<u8*>(MemAlloc(kRomIdPolicyRequestSize));
  if (work == nullptr) {
    return false;
  }
  memset(work, 0, kRomIdPolicyRequestSize);
  const bool done = RunPolicySteps({work, kRomIdPolicyRequestSize}, image, imageSize, flags);
  (void)MemFree(work);
  return done;
}

const char* GetRomIdPolicyMessage() { return mHasMessage ? mMessageLine : nullptr; }

void ResetRomIdPolicyState() {
  mMessageLine[0] = '\0';
  mHasMessage = false;
}
