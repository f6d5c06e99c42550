// The verbose-log module: its options are read by a pre-parse hook, so that
// even the registration pass can be traced.
//   "/log"            taken and ignored
//   "/logfile:<path>" the log goes to that file, created or truncated
//   "/loglvl:<hex>"   the log mask (level 1 stays on)
#pragma once

#include "ArgList.h"
#include "KivCore.h"

// Pre-parse hook that reads the log options. A log file that cannot be
// created or a level that is not a hexadecimal number stops the run with
// "Fail to enable log mode." and status 1, unless a later valid "/loglvl:"
// word lets it go on. The file is created only when the argument check
// takes the words (ForeseeArgumentCheck): never for words it refuses, and,
// where the check decides by the platform's mode, in the parse pass, once
// it has taken them. What is logged until then goes to standard error, and
// its first 64 KiB are written again at the start of that file, so that the
// file holds the registration trace either way.
void VerboseModeHook(ArgList* args, u8* continueFlag);
// The hook's work with the argument check's forecast given.
void ReadLogWords(ArgList* args, ArgumentForecast forecast, u8* continueFlag);
// Exit hook: closes the log file that "/logfile:" opened; the log goes back
// to standard error.
void CloseLogFile();
