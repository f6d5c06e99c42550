// The OEM activation data request (HXPR type 0x5A): the key data written,
// deleted or read back, and the firmware's return code.
#include "HxprOaKey.h"

#include <string.h>

#include "HxprCore.h"
#include "KivCore.h"
#include "SmiDataBuffer.h"

namespace {

constinit KivStatus mError = KIV_SUCCESS;
constinit bool mHasReturnCode = false;
constinit u8 mReturnCode = 0;

// The answer's Result bits that end the request, in the order they are
// looked at, each with what it means.
struct ResultRow {
  u16 Bit;
  KivStatus Error;
  bool Taken;
};
constexpr ResultRow kResultRows[] = {
    {OA_RESULT_INVALID, KIV_ERR_OA_DATA_INVALID, false},
    {OA_RESULT_DATA_RETURNED, KIV_SUCCESS, true},
    {OA_RESULT_ALREADY_UPDATED, KIV_ERR_OA_ALREADY_UPDATED, false},
    {OA_RESULT_NOT_ALLOWED, KIV_ERR_OA_UPDATE_DENIED, false},
    {OA_RESULT_NOT_TAKEN, KIV_SUCCESS, false},
};

}  // namespace

u32 GetOaKeyDataRoom() {
  const size_t size = HxprBuffer().size();
  return size > kHxprBulkDataOffset ? static_cast<u32>(size - kHxprBulkDataOffset) : 0;
}

bool SendOaKeyData(u8* data, u32 offset, u32 length, bool erase) {
  (void)GetHxprVersion();
  mHasReturnCode = false;
  const std::span<u8> buffer = HxprBuffer();
  if (data == nullptr) {
    length = 0;
  }
  if (buffer.size() < kHxprBulkDataOffset || length > GetOaKeyDataRoom()) {
    mError = KIV_ERR_OUT_OF_MEMORY;
    return false;
  }
  memset(buffer.data(), 0, kHxprBulkDataOffset);
  HxprOaKeyRecord record = {};
  record.Op = erase ? OA_KEY_DELETE : OA_KEY_WRITE;
  record.Offset = offset;
  record.DataAddress = SmiBufferPhysical + kHxprBulkDataOffset;
  record.Length = length;
  if (BuildHxprRequest(buffer, HXPR_TYPE_OA_KEY, record) != KIV_SUCCESS ||
      !PutHxprBytes(buffer, kHxprBulkDataOffset, data, length)) {
    mError = KIV_ERR_OUT_OF_MEMORY;
    return false;
  }
  // A firmware that takes the key writes or deletes it in the flash: a
  // write of the run.
  BeginUpdateWrite();
  SendHxprRequest();

  HxprOaKeyRecord answer = {};
  (void)ReadHxprAnswerRecord(&answer);
  if (answer.Result == 0) {
    mError = KIV_ERR_OA_UPDATE_UNSUPPORTED;
    return false;
  }
  char message[kHxprMessageMaxLength + 1];
  if (ReadHxprMessage(message)) {
    gPrint(" %s \n", message);
  }
  if ((answer.Result & OA_RESULT_CODE_PRESENT) != 0) {
    mHasReturnCode = true;
    mReturnCode = answer.Code;
  }
  for (const ResultRow& row : kResultRows) {
    if ((answer.Result & row.Bit) == 0) {
      continue;
    }
    mError = row.Error;
    // The firmware's own data come back over the caller's, as long as the
    // caller sent them: the answer's Length is not trusted for that.
    if (row.Bit == OA_RESULT_DATA_RETURNED) {
      (void)HxprAnswer().ReadBytes(kHxprBulkDataOffset, data, length);
    }
    return row.Taken;
  }
  if ((answer.Result & OA_RESULT_DONE) != 0) {
    mError = KIV_SUCCESS;
  }
  return true;
}

KivStatus GetOaKeyError() { return mError; }
bool HasOaKeyReturnCode() { return mHasReturnCode; }
u8 GetOaKeyReturnCode() { return mReturnCode; }

void ResetOaKeyState() {
  mError = KIV_SUCCESS;
  mHasReturnCode = false;
  mReturnCode = 0;
}
