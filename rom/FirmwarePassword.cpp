// The firmware password dialogue: asked before the flash is touched when
// the firmware guards it with a password.
#include "RomLayout.h"

#include "ConsoleOutput.h"
#include "HxprCore.h"
#include "HxprPassword.h"
#include "KivCore.h"
#include "OptionState.h"

KivStatus AskBiosPassword() {
  if (GetHxprVersion() == 0) {
    return KIV_SUCCESS;
  }
  const PrintFunction saved = gPrint;
  if (IsQuietSelected() || IsDefAnsSelected()) {
    gPrint = ConsolePrint;
  }
  u16 maximum = 0;
  u8 status = 0;
  char prompt[kHxprMessageMaxLength + 1];
  if (!QueryFirmwarePassword(&maximum, &status, prompt, sizeof prompt)) {
    gPrint = saved;
    return KIV_SUCCESS;
  }
  // From here the endings with 155 leave the console printer in place, so
  // the error report that follows is seen in quiet mode too.
  if ((status & kPasswordLockedOut) != 0) {
    if (prompt[0] != '\0') {
      gPrint(" - %s\n", prompt);
    }
    return KIV_ERR_PASSWORD_RETRY;
  }
  gPrint(" - Please enter password and then press enter.\n");
  bool accepted = false;
  do {
    gPrint(" - %s: ", prompt[0] != '\0' ? prompt : "Password");
    char* line = nullptr;
    // Only an answer of the firmware clears this: a send it never saw ends
    // the step instead of asking again for ever.
    status = kPasswordLockedOut;
    const KivStatus read = ReadMaskedLine(maximum, &line);
    if (read != KIV_SUCCESS) {
      return read;
    }
    if (line == nullptr) {
      return KIV_ERR_PASSWORD_RETRY;
    }
    accepted = SendFirmwarePassword(line, &status);
    // The typed text is wiped as soon as the firmware has seen it.
    FreeMaskedLine(line);
    const char* answer = GetPasswordMessage();
    if (answer != nullptr) {
      gPrint("%s", answer);
    }
  } while (!accepted && (status & kPasswordLockedOut) == 0);
  if (!accepted) {
    if ((HxprAnswerStatus() & HXPR_RS_MESSAGE) != 0) {
      gReport = ReportSilently;
    }
    return KIV_ERR_PASSWORD_RETRY;
  }
  gPrint = saved;
  return KIV_SUCCESS;
}
