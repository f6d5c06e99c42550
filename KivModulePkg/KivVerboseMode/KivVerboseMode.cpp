#include "KivVerboseMode.h"

#include <stdarg.h>

#include "KivCore.h"
#include "KivHookTables.h"
#include "VerboseLog.h"

namespace {

constinit u32 mLogMask = 1;
constinit FILE* mLogSink = nullptr;  // null: standard error

FILE* Sink() { return mLogSink != nullptr ? mLogSink : stderr; }

int WriteLog(const char* format, va_list args) {
  FILE* sink = Sink();
  const int written = vfprintf(sink, format, args);
  fflush(sink);
  return written < 0 ? 0 : written;
}

int VerboseModeParse(ArgList*, QueueItem*) { return 0; }

constexpr QueueItem kVerboseModeItem = {
    .ModuleId = KivVerboseModeId,
    .Parse = VerboseModeParse,
};
constinit QueueItem mVerboseModeItem = {};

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

void ResetLog() {
  mLogMask = 1;
  mLogSink = nullptr;
}

void VerboseModeHook(ArgList*, u8* continueFlag) { *continueFlag = 1; }

int RegisterVerboseMode(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mVerboseModeItem, kVerboseModeItem);
}
