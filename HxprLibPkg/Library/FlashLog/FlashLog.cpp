// The flash-log request (HXPR type 0x73): the run's one line in the
// firmware's flash log, with its status, the status's text, the time and the
// command line.
#include "HxprFlashLog.h"

#include <string.h>

#include "HxprCore.h"
#include "KivCore.h"
#include "KivString.h"

namespace {

// One work request for the run, allocated at the first send.
constinit u8* mWork = nullptr;
constinit char mCommandText[sizeof HxprFlashLogRecord::CommandText] = {};
constinit u8 mCommandTextLength = 0;

}  // namespace

void SetFlashLogText(const char* text, u8 length) {
  memset(mCommandText, 0, sizeof mCommandText);
  mCommandTextLength = text == nullptr ? 0 : length < sizeof mCommandText ? length : sizeof mCommandText;
  if (mCommandTextLength != 0) {
    memcpy(mCommandText, text, mCommandTextLength);
  }
}

u8 FlashLogResultCode(int runStatus) {
  return runStatus < 0 || runStatus > kFlashLogResultSaturated ? kFlashLogResultSaturated : static_cast<u8>(runStatus);
}

void FormatFlashLogTimeStamp(char (&stamp)[16]) {
  KivLocalTime now;
  (void)GetLocalTime(&now);
  memset(stamp, 0, sizeof stamp);
  FormatFixedDecimal(now.Year, stamp, 4);
  FormatFixedDecimal(now.Month, stamp + 4, 2);
  FormatFixedDecimal(now.Day, stamp + 6, 2);
  FormatFixedDecimal(now.Hour, stamp + 8, 2);
  FormatFixedDecimal(now.Minute, stamp + 10, 2);
  FormatFixedDecimal(now.Second, stamp + 12, 2);
}

KivStatus SendFlashLog(int runStatus) {
  if (GetHxprVersion() == 0) {
    return KIV_ERR_EMPTY_229;
  }
  if (TakeHxprWorkRequest(&mWork) != KIV_SUCCESS) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  HxprFlashLogRecord record = {};
  record.One = 1;
  record.ResultCode = FlashLogResultCode(runStatus);
  // The text of the status itself: a code cut to 0xFF keeps its meaning here.
  const char* const text = GetErrorText(static_cast<u32>(runStatus));
  const u32 textLength = BoundedTextLength(text, sizeof record.ResultText);
  memcpy(record.ResultText, text, textLength);
  record.ResultTextLength = static_cast<u8>(textLength);
  FormatFlashLogTimeStamp(record.TimeStamp);
  record.CommandTextLength = mCommandTextLength;
  memcpy(record.CommandText, mCommandText, sizeof record.CommandText);
  record.Four = 4;

  const std::span<u8> request(mWork, kHxprWorkRequestSize);
  if (BuildHxprRequest(request, HXPR_TYPE_FLASH_LOG, record) != KIV_SUCCESS || !PlaceHxprRequest(request)) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  SendHxprRequest();
  HxprFlashLogRecord answer;
  if ((HxprAnswerStatus() & HXPR_RS_SUPPORT) == 0 || !ReadHxprAnswerRecord(&answer)) {
    return KIV_ERR_OEMCMD_UNSUPPORTED;
  }
  return answer.Status == kFlashLogLogged    ? KIV_SUCCESS
         : answer.Status == kFlashLogRefused ? KIV_ERR_EMPTY_230
                                             : KIV_ERR_EMPTY_229;
}

void ResetFlashLogState() {
  FreeAndForget(&mWork);
  memset(mCommandText, 0, sizeof mCommandText);
  mCommandTextLength = 0;
}
