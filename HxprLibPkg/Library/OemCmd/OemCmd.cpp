// The OEM command request (HXPR type 0x57): the command line's text before
// the flash, then the phases of the flash and of the run's end.
#include "HxprOemCmd.h"

#include <string.h>

#include "HxprCore.h"
#include "KivCore.h"
#include "VerboseLog.h"

namespace {

// Texts are cut to 255 characters, and mText keeps one more byte after them that is always zero.
constexpr u32 kTextMaxLength = 255;

// From the first phase to a successful last one.
constinit u8* mWork = nullptr;
constinit char mText[kTextMaxLength + 1] = {};
constinit u32 mTextLength = 0;
constinit bool mTextPresent = false;

// Without a kept text, the phase is refused with KIV_ERR_BIOS_REPORT and nothing is sent.
KivStatus SendPhaseAfterText(u16 phase) { return mTextPresent ? SendOemCommand(phase) : KIV_ERR_BIOS_REPORT; }

}  // namespace

KivStatus SendOemCommand(u16 phase) {
  if (GetHxprVersion() == 0) {
    return KIV_ERR_OEMCMD_UNSUPPORTED;
  }
  // Any failure to obtain the work request in mWork is reported as out of memory.
  if (TakeHxprWorkRequest(&mWork) != KIV_SUCCESS) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  const HXPR_OEM_CMD record = {phase, kOemCmdUntouched, kHxprBulkDataOffset, mTextLength};
  const std::span<u8> request(mWork, kHxprWorkRequestSize);
  // The record goes to the buffer first, then the text at kHxprBulkDataOffset, where the record
  // says it stands.
  if (BuildHxprRequest(request, HXPR_TYPE_OEM_CMD, record) != KIV_SUCCESS || !PlaceHxprRequest(request) ||
      !PlaceHxprRequest({reinterpret_cast<const u8*>(mText), mTextLength}, kHxprBulkDataOffset)) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  KIV_TRACE(4, "Send CMD Buf : %s\n", mText);
  KIV_TRACE(4, "26 in dwFlashStatus : %x\n", phase);
  SendHxprRequest();
  HXPR_OEM_CMD answer = {};
  (void)ReadHxprAnswerRecord(&answer);
  KIV_TRACE(4, "26 out dwFlashStatus : %x\n", answer.dwFlashStatus);
  // Without the support bit, the return status is not looked at.
  if ((HxprAnswerStatus() & HXPR_RS_SUPPORT) == 0) {
    return KIV_ERR_OEMCMD_UNSUPPORTED;
  }
  char message[kHxprMessageMaxLength + 1];
  if (ReadHxprMessage(message)) {
    gPrint(" - %s\n", message);
  }
  KIV_TRACE(4, " - pHXPR_OEM_CMD->dwRetSts: 0x%X\n", answer.dwRetSts);
  // Done is success. A return status still at kOemCmdUntouched means the firmware did not handle
  // the phase, and any other value is a BIOS report.
  return answer.dwRetSts == kOemCmdDone        ? KIV_SUCCESS
         : answer.dwRetSts == kOemCmdUntouched ? KIV_ERR_OEMCMD_UNSUPPORTED
                                               : KIV_ERR_BIOS_REPORT;
}

KivStatus SendOemCommandText(const char* text) {
  if (text == nullptr) {
    return KIV_ERR_BIOS_REPORT;
  }
  mTextLength = BoundedTextLength(text, kTextMaxLength);
  // Cleared so no tail of a longer earlier text remains. The text stays kept even if the send
  // fails.
  memset(mText, 0, sizeof mText);
  memcpy(mText, text, mTextLength);
  mTextPresent = true;
  return SendOemCommand(OEM_PHASE_TEXT);
}

KivStatus SendOemStartFlash() { return SendPhaseAfterText(OEM_PHASE_START_FLASH); }
KivStatus SendOemAfterFlash() { return SendPhaseAfterText(OEM_PHASE_AFTER_FLASH); }

KivStatus SendOemBeforeEnd() {
  const KivStatus status = SendPhaseAfterText(OEM_PHASE_BEFORE_END);
  // Only a successful last phase lets the work request and the text go.
  if (status == KIV_SUCCESS) {
    ResetOemCommandState();
  }
  return status;
}

void ResetOemCommandState() {
  FreeAndForget(&mWork);
  memset(mText, 0, sizeof mText);
  mTextLength = 0;
  mTextPresent = false;
}
