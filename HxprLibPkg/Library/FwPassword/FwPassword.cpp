// The firmware password request (HXPR type 0x52) and the masked line the
// user types it on; every copy of the password is wiped after use.
#include "HxprPassword.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "HxprCore.h"
#include "KivCore.h"
#include "KivString.h"

namespace {

constexpr int kKeyBackspace = 8;
constexpr int kKeyLineFeed = 10;
constexpr int kKeyReturn = 13;
constexpr int kKeyDelete = 127;
constexpr int kKeyEndOfInput = -1;

constinit u16 mPasswordLength = 0;
constinit char mMessageLine[kHxprMessageMaxLength + 6] = {};
constinit bool mHasMessage = false;

// The whole buffer is cleared for each request, as the firmware expects.
bool BuildPasswordRequest(u8 subFunction, u16 length) {
  const std::span<u8> buffer = HxprBuffer();
  if (buffer.size() < kPasswordTextOffset) {
    return false;
  }
  memset(buffer.data(), 0, buffer.size());
  const HxprPasswordRecord record = {length, subFunction, 0};
  return BuildHxprRequest(buffer, HXPR_TYPE_PASSWORD, record) == KIV_SUCCESS;
}

}  // namespace

bool QueryFirmwarePassword(u16* length, u8* status, char* message, u32 messageCapacity) {
  mPasswordLength = 0;
  if (message != nullptr && messageCapacity != 0) {
    message[0] = '\0';
  }
  if (!BuildPasswordRequest(PASSWORD_QUERY, 0)) {
    return false;
  }
  SendHxprRequest();
  if ((HxprAnswerStatus() & HXPR_RS_SUPPORT) == 0) {
    return false;
  }
  char text[kHxprMessageMaxLength + 1];
  if (ReadHxprMessage(text) && message != nullptr && messageCapacity != 0) {
    snprintf(message, messageCapacity, "%s", text);
  }
  HxprPasswordRecord answer = {};
  (void)ReadHxprAnswerRecord(&answer);
  *status = answer.Status;
  if ((answer.Status & kPasswordIsSet) == 0) {
    return false;
  }
  *length = answer.Length;
  mPasswordLength = answer.Length;
  return true;
}

bool SendFirmwarePassword(const char* text, u8* status) {
  mHasMessage = false;
  mMessageLine[0] = '\0';
  const std::span<u8> buffer = HxprBuffer();
  const u32 length = mPasswordLength;
  if (text == nullptr || !BuildPasswordRequest(PASSWORD_SEND, mPasswordLength) ||
      length > buffer.size() - kPasswordTextOffset) {
    return false;
  }
  // The text takes the end mark's place, and Size ends before it.
  const u32 typed = BoundedTextLength(text, length);
  memcpy(buffer.data() + kPasswordTextOffset, text, typed);
  memset(buffer.data() + kPasswordTextOffset + typed, 0, length - typed);
  (void)PutHxprU16(buffer, offsetof(HXPR_STRUCT_V2, Size), kPasswordTextOffset);
  SendHxprRequestMasked(kPasswordTextOffset, length);
  // Whatever the answer, the text leaves the buffer first.
  WipeSecret(buffer.data() + kPasswordTextOffset, length);
  if ((HxprAnswerStatus() & HXPR_RS_SUPPORT) == 0) {
    return false;
  }
  char message[kHxprMessageMaxLength + 1];
  mHasMessage = ReadHxprMessage(message);
  if (mHasMessage) {
    snprintf(mMessageLine, sizeof mMessageLine, " - %s \n", message);
  }
  HxprPasswordRecord answer = {};
  (void)ReadHxprAnswerRecord(&answer);
  *status = answer.Status;
  return answer.Status == kPasswordAccepted;
}

const char* GetPasswordMessage() { return mHasMessage ? mMessageLine : nullptr; }

KivStatus ReadMaskedLine(u16 maximum, char** result) {
  *result = nullptr;
  if (maximum == 0) {
    return KIV_SUCCESS;
  }
  const u32 capacity = u32{maximum} + 1;
  char* const line = static_cast<char*>(MemAlloc(capacity));
  if (line == nullptr) {
    return KIV_SUCCESS;
  }
  memset(line, 0, capacity);
  fflush(stdout);
  const bool flashHeld = ReleaseFlashForWait();
  (void)KeyboardLock(1);
  u32 count = 0;
  for (;;) {
    const int key = GetKey();
    // Without more input the line ends as if Enter had been pressed: a
    // wait for a key that never comes would not end.
    if (key == kKeyLineFeed || key == kKeyReturn || key == kKeyEndOfInput) {
      break;
    }
    if (key == kKeyBackspace || key == kKeyDelete) {
      if (count > 0) {
        count--;
        WipeSecret(line + count, 1);
        gPrint("\b \b");
      }
      continue;
    }
    if (key < 0 || key > 0xFF || !isprint(key) || count >= maximum) {
      continue;
    }
    line[count++] = static_cast<char>(key);
    gPrint("*");
  }
  (void)KeyboardLock(0);
  // The line ends before the flash is taken again: a stop there reports
  // below it.
  gPrint("\n");
  const KivStatus status = ReacquireFlashAfterWait(flashHeld);
  if (status != KIV_SUCCESS) {
    FreeMaskedLine(line);
    return status;
  }
  line[count] = '\0';
  *result = line;
  return KIV_SUCCESS;
}

void FreeMaskedLine(char* line) {
  if (line == nullptr) {
    return;
  }
  // Every character typed lies before the terminator: a backspace wipes
  // the one it takes back.
  WipeSecret(line, StrLen(line));
  (void)MemFree(line);
}

void ResetPasswordState() {
  mPasswordLength = 0;
  mMessageLine[0] = '\0';
  mHasMessage = false;
}
