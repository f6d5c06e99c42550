// The verbose log: its options taken by a pre-parse hook, the log file and
// the log calls of every level.
#include "KivVerboseMode.h"

#include <stdarg.h>
#include <stdlib.h>

#include "ArgList.h"
#include "ConsoleOutput.h"
#include "FileIo.h"
#include "KivCore.h"
#include "ItemBehaviours.h"
#include "KivString.h"
#include "VerboseLog.h"

namespace {

constinit u32 mLogMask = 1;
constinit FILE* mLogSink = nullptr;  // null: standard error
// The stream "/logfile:" opened; null while the log goes to standard error.
constinit FILE* mLogFile = nullptr;
// A "/logfile:" path the argument check takes in one platform mode only:
// opened by the parse pass, which runs once the check has taken it. Its
// failure ends the run unless a "/loglvl:" word after it decides.
constinit const char* mPendingLogPath = nullptr;
constinit bool mPendingLogDecides = false;

// While such a path waits, what is logged still goes to standard error and
// a copy is held for the start of the file, so that the file traces the
// registration pass as it does where it opens before it. The copy is
// bounded: text past it is not held, and the file says so.
constexpr u32 kHeldLogSize = 64 * 1024;
constinit bool mHolding = false;
constinit char* mHeldLog = nullptr;  // null: nothing could be allocated
constinit u32 mHeldLength = 0;
constinit bool mHeldCut = false;

void BeginHoldingLog() {
  mHolding = true;
  mHeldLog = static_cast<char*>(malloc(kHeldLogSize));
  mHeldLength = 0;
  mHeldCut = mHeldLog == nullptr;
}

void EndHoldingLog() {
  free(mHeldLog);
  mHeldLog = nullptr;
  mHeldLength = 0;
  mHeldCut = false;
  mHolding = false;
}

__attribute__((format(printf, 1, 0))) void HoldLog(const char* format, va_list args) {
  if (mHeldCut) {
    return;  // the held text stays whole up to where it was cut
  }
  const u32 room = kHeldLogSize - mHeldLength;
  const int length = vsnprintf(mHeldLog + mHeldLength, room, format, args);
  if (length >= 0 && static_cast<u32>(length) < room) {
    mHeldLength += static_cast<u32>(length);
  } else {
    mHeldCut = true;
  }
}

// Writes the held text at the start of the log file, and lets it go.
void WriteHeldLog(FILE* file) {
  if (mHeldLength != 0) {
    (void)fwrite(mHeldLog, 1, mHeldLength, file);
  }
  if (mHeldCut) {
    const bool lineOpen = mHeldLength != 0 && mHeldLog[mHeldLength - 1] != '\n';
    fprintf(
        file,
        "%s[log cut: what was logged before this file opened, past the %u bytes above, went to standard error only]\n",
        lineOpen ? "\n" : "", mHeldLength);
  }
  fflush(file);
  EndHoldingLog();
}

FILE* Sink() { return mLogSink != nullptr ? mLogSink : stderr; }

__attribute__((format(printf, 1, 0))) int WriteLog(const char* format, va_list args) {
  if (mHolding) {
    va_list copy;
    va_copy(copy, args);
    HoldLog(format, copy);
    va_end(copy);
  }
  FILE* sink = Sink();
  const int written = vfprintf(sink, format, args);
  fflush(sink);
  return written < 0 ? 0 : written;
}

constexpr char kLogFileOption[] = "/logfile:";
constexpr char kLogLevelOption[] = "/loglvl:";
constexpr u32 kLogFileOptionLength = sizeof kLogFileOption - 1;
constexpr u32 kLogLevelOptionLength = sizeof kLogLevelOption - 1;

// The first word when it names an existing regular file: the ROM file.
const char* RomFileOf(ArgList* args) {
  if (ListCount(args) < 2) {
    return nullptr;
  }
  const char* first = (*ListGetAt(args, 1))->Argv;
  return IsFileArgument(first) ? first : nullptr;
}

// Opens a "/logfile:" path as the next log file; an earlier one, which
// nothing will be written to, is closed. The ROM file of the command line is
// never taken: truncating it would destroy the image before anything else
// has looked at the words.
bool OpenLogFile(const char* path, const char* romFile) {
  FILE* file = FileCreateLog(path, romFile);
  if (mLogFile != nullptr && mLogFile != file) {
    (void)FileClose(mLogFile);  // nothing was written to it
  }
  mLogFile = file;
  return file != nullptr;
}

KivStatus VerboseModeParse(ArgList* args, QueueItem*) {
  const char* path = mPendingLogPath;
  if (path == nullptr) {
    return KIV_SUCCESS;
  }
  mPendingLogPath = nullptr;
  const bool opened = OpenLogFile(path, RomFileOf(args));
  if (opened) {
    WriteHeldLog(mLogFile);
  } else {
    EndHoldingLog();
  }
  KIV_TRACE(1, "Set log output file %s\n", opened ? path : " ");
  if (opened) {
    (void)SetLogFile(mLogFile);
  } else if (mPendingLogDecides) {
    gPrint("Fail to enable log mode.\n");
    RecordFailure(KIV_ERR_UNKNOWN_COMMAND);
    ExitProgram(args);
  }
  return KIV_SUCCESS;
}

}  // namespace

int LogAtLevel(u32 level, const char* format, ...) {
  if ((level & mLogMask) == 0) {
    return 0;
  }
  va_list args;
  va_start(args, format);
  const int written = WriteLog(format, args);
  va_end(args);
  return written;
}

int LogAlways(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int written = WriteLog(format, args);
  va_end(args);
  return written;
}

bool SetLogFile(FILE* stream) {
  if (stream == nullptr) {
    return false;
  }
  mLogSink = stream;
  return true;
}

void SetLogMask(u32 value) { mLogMask = value | 1; }

u32 GetLogMask() { return mLogMask; }

void LogHexDump(u32 level, const void* data, u32 length, bool withAscii) {
  if ((level & mLogMask) == 0) {
    return;
  }
  const PrintFunction saved = gPrint;
  gPrint = LogAlways;
  HexDump(data, length, withAscii);
  gPrint = saved;
}

void CloseLogFile() {
  // Held text whose file never opened (its words refused, or the run ended
  // before the parse pass) is let go: no file is made for it.
  EndHoldingLog();
  if (mLogFile == nullptr) {
    return;
  }
  if (mLogSink == mLogFile) {
    mLogSink = nullptr;  // later lines (driver unload) go to standard error
  }
  // Log lines lost at the close have no log left to be reported in.
  (void)FileClose(mLogFile);
  mLogFile = nullptr;
}

void ResetLog() {
  CloseLogFile();
  mPendingLogPath = nullptr;
  mPendingLogDecides = false;
  mLogMask = 1;
  mLogSink = nullptr;
}

void VerboseModeHook(ArgList* args, u8* continueFlag) {
  // A log file is created or truncated only for words the argument check
  // takes: a refused word ends the run, and the file it named (a ROM image,
  // a shared log) would be lost for nothing.
  ReadLogWords(args, ForeseeArgumentCheck(args), continueFlag);
}

void ReadLogWords(ArgList* args, ArgumentForecast forecast, u8* continueFlag) {
  u32 requestedLevel = 1;
  *continueFlag = 1;
  for (u32 i = 1; i < ListCount(args); i++) {
    ArgRecord* record = *ListGetAt(args, i);
    const char* word = record->Argv;
    if (!OptionStartsWith(word, "/log", 4, true)) {
      continue;
    }
    // A file whose path begins with "/log" is the file, not an option.
    if (i == 1 && IsFileArgument(word)) {
      continue;
    }
    record->Consumed = 1;
    if (OptionStartsWith(word, kLogFileOption, kLogFileOptionLength, true)) {
      const char* path = word + kLogFileOptionLength;
      if (forecast == ArgumentForecast::ByMode) {
        mPendingLogPath = path;
        mPendingLogDecides = true;
      } else if (forecast == ArgumentForecast::Taken) {
        const bool opened = OpenLogFile(path, RomFileOf(args));
        if (!opened) {
          *continueFlag = 0;
        }
        KIV_TRACE(1, "Set log output file %s\n", opened ? path : " ");
      }
    }
    if (OptionStartsWith(word, kLogLevelOption, kLogLevelOptionLength, true)) {
      const bool valid = ParseNumber(word + kLogLevelOptionLength, &requestedLevel, 16);
      if (!valid) {
        requestedLevel = 1;
      }
      // A valid level lets the run go on after a log file that failed.
      *continueFlag = valid ? 1 : 0;
      mPendingLogDecides = false;
      KIV_TRACE(1, "Set log level %08X\n", requestedLevel);
    }
  }
  if (*continueFlag == 0) {
    gPrint("Fail to enable log mode.\n");
    // A refused option is a failed run, not a successful one.
    gStatus = KIV_ERR_UNKNOWN_COMMAND;
  }
  SetLogMask(requestedLevel);
  if (mLogFile != nullptr) {
    (void)SetLogFile(mLogFile);
  }
  if (mPendingLogPath != nullptr && *continueFlag != 0) {
    BeginHoldingLog();
  }
  SetExitHook(EXIT_SLOT_LOG_FILE, CloseLogFile);
}

constinit const QueueItemBehaviour kVerboseModeItem = {
    .Parse = VerboseModeParse,
};
