#include "SimFlash.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "FlashRecords.h"
#include "SimMachine.h"

namespace {

using Answer = std::optional<std::vector<u8>>;

SimFlashSettings mSettings;
int mFlashFd = -1;
u64 mFlashSize = 0;
bool mEnabled = false;
Answer mRomInfo;
Answer mRomInfoEx;

// A started backup reports its progress over this many polls, then that it
// is finished; a poll without a start finds it finished.
constexpr unsigned kBackupPolls = 4;
constexpr u8 kBackupFinished = 255;
unsigned mBackupPolls = kBackupPolls;

// The flash moves through these buffers a piece at a time, so a request of
// any length costs no allocation.
constexpr u32 kChunkSize = 0x10000;
u8 mChunk[kChunkSize];
u8 mData[kChunkSize];

// The file's bytes; none when it cannot be read, as for a firmware without
// the answer.
Answer ReadAnswer(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  std::vector<u8> bytes;
  ssize_t got;
  while ((got = read(fd, mChunk, sizeof mChunk)) > 0) {
    bytes.insert(bytes.end(), mChunk, mChunk + got);
  }
  close(fd);
  if (got < 0) {
    return std::nullopt;
  }
  return bytes;
}

bool FlashIo(bool write, void* buffer, u32 size, u64 address) {
  const ssize_t done = write ? pwrite(mFlashFd, buffer, size, static_cast<off_t>(address))
                             : pread(mFlashFd, buffer, size, static_cast<off_t>(address));
  return done == static_cast<ssize_t>(size);
}

enum class BlockOperation { Read, Erase, Write };

struct BlockOperationInfo {
  const char* Name;
  bool ChangesFlash;  // refused while the flash is not enabled, or protected
  bool UsesData;      // DataAddress names the data in physical memory
};

constexpr BlockOperationInfo kBlockOperations[] = {
    {"read", false, true},
    {"erase", true, false},
    {"write", true, true},
};

bool Overlaps(const SimFlashRange& range, u64 address, u64 length) {
  return address < range.Address + range.Length && range.Address < address + length;
}

bool IsProtected(u64 address, u64 length) {
  for (const SimFlashRange& range : mSettings.Protected) {
    if (Overlaps(range, address, length)) {
      return true;
    }
  }
  return false;
}

// Carries out a request whose ranges have been checked. False when the host
// fails to move the bytes.
bool Carry(BlockOperation operation, u64 dataAddress, u64 flashAddress, u32 length) {
  if (operation == BlockOperation::Erase) {
    memset(mChunk, 0xFF, sizeof mChunk);
  }
  for (u32 done = 0; done < length;) {
    const u32 size = length - done < kChunkSize ? length - done : kChunkSize;
    const u64 flash = flashAddress + done;
    const u64 data = dataAddress + done;
    bool moved = false;
    switch (operation) {
      case BlockOperation::Read:
        moved = FlashIo(false, mChunk, size, flash) && SimWritePhysical(data, mChunk, size);
        break;
      case BlockOperation::Erase:
        moved = FlashIo(true, mChunk, size, flash);
        break;
      case BlockOperation::Write:
        moved = SimReadPhysical(data, mData, size) && FlashIo(false, mChunk, size, flash);
        if (moved) {
          for (u32 i = 0; i < size; i++) {
            mChunk[i] &= mData[i];
          }
          moved = FlashIo(true, mChunk, size, flash);
        }
        break;
    }
    if (!moved) {
      return false;
    }
    done += size;
  }
  return true;
}

void ServeBlockRequest(SimSmi& smi, BlockOperation operation) {
  const BlockOperationInfo& info = kBlockOperations[static_cast<int>(operation)];
  const u64 at = smi.Frame->Ebx;
  FlashBlockRequest request;
  if (!SimReadPhysical(at, &request, sizeof request)) {
    SimTrace("flash %s: request outside memory, unanswered", info.Name);
    return;
  }
  const u64 dataAddress = request.DataAddress;
  const u32 flashAddress = request.FlashAddress;
  const u32 length = request.Length;
  const char* outcome = "done";
  u8 status = kFlashStatusFailed;
  if (smi.Fault == SimFault::Unprocessed) {
    outcome = "unprocessed";
    status = kFlashStatusUnprocessed;
  } else if (smi.Fault == SimFault::Failed) {
    outcome = "failed";
  } else if (length == 0) {
    outcome = "failed (bad length)";
  } else if (flashAddress + static_cast<u64>(length) > mFlashSize ||
             (info.UsesData && !SimInPhysicalMemory(dataAddress, length))) {
    outcome = "failed (out of range)";
  } else if (info.ChangesFlash && !mEnabled) {
    outcome = "failed (not enabled)";
  } else if (info.ChangesFlash && IsProtected(flashAddress, length)) {
    outcome = "failed (protected)";
  } else if (!Carry(operation, dataAddress, flashAddress, length)) {
    outcome = "failed (host I/O)";
  } else {
    status = 0;
  }
  SimWritePhysical(at + offsetof(FlashBlockRequest, Status), &status, 1);
  SimTrace("flash %s 0x%x+0x%x: %s", info.Name, flashAddress, length, outcome);
}

}  // namespace

void SimFlashOpen(const std::string& root, const SimFlashSettings& settings) {
  SimFlashClose();
  // A flash the program's user cannot write still reads; one it cannot open
  // at all has no bytes. (A run without root rights meets both, and is
  // refused before it asks anything of the firmware.)
  const std::string flash = root + "/flash.bin";
  mFlashFd = open(flash.c_str(), O_RDWR | O_CLOEXEC);
  if (mFlashFd < 0) {
    mFlashFd = open(flash.c_str(), O_RDONLY | O_CLOEXEC);
  }
  struct stat info;
  mFlashSize = mFlashFd >= 0 && fstat(mFlashFd, &info) == 0 ? static_cast<u64>(info.st_size) : 0;
  mRomInfo = ReadAnswer(root + "/rom-info.bin");
  mRomInfoEx = ReadAnswer(root + "/rom-info-ex.bin");
  mSettings = settings;
}

void SimFlashClose() {
  if (mFlashFd >= 0) {
    close(mFlashFd);
  }
  mFlashFd = -1;
  mFlashSize = 0;
  mEnabled = false;
  mRomInfo.reset();
  mRomInfoEx.reset();
  mSettings = SimFlashSettings{};
  mBackupPolls = kBackupPolls;
}

void SimServeFlashEnable(SimSmi& smi) {
  const u8 status = smi.Fault == SimFault::Failed ? kFlashStatusFailed : mSettings.EnableRefusal;
  if (!SimWritePhysical(u64{smi.Frame->Ebx} + offsetof(FlashBlockRequest, Status), &status, 1)) {
    SimTrace("flash enable: request outside memory, unanswered");
  } else if (smi.Fault == SimFault::Failed) {
    SimTrace("flash enable: failed");
  } else if (status != 0) {
    SimTrace("flash enable: refused %u", status);
  } else {
    mEnabled = true;
    SimTrace("flash enable: done");
  }
}

void SimServeFlashDisable(SimSmi&) {
  mEnabled = false;
  SimTrace("flash disable");
}

void SimServeFlashRead(SimSmi& smi) { ServeBlockRequest(smi, BlockOperation::Read); }
void SimServeFlashErase(SimSmi& smi) { ServeBlockRequest(smi, BlockOperation::Erase); }
void SimServeFlashWrite(SimSmi& smi) { ServeBlockRequest(smi, BlockOperation::Write); }

void SimServeRomInfo(SimSmi& smi) {
  const u64 at = smi.Frame->Ebx;
  ROMInfo head;
  if (!SimReadPhysical(at, &head, sizeof head)) {
    SimTrace("rom-info: unanswered");
    return;
  }
  // The first answer of a version-14 firmware leaves Implemented set and
  // names the version; the program asks again on the same buffer.
  const bool second = head.Implemented == 1 && head.Version == kRomInfoExtendedVersion;
  const Answer& answer = second ? mRomInfoEx : mRomInfo;
  if (!answer || !SimWritePhysical(at, answer->data(), answer->size())) {
    SimTrace("rom-info: unanswered");
    return;
  }
  SimTrace("rom-info: %sanswered %zu bytes", second ? "second call, " : "", answer->size());
}

void SimServeFaultTolerant(SimSmi& smi) {
  const u64 at = smi.Frame->Ebx;
  FaultTolerantRequest request;
  if (!SimReadPhysical(at, &request, sizeof request)) {
    SimTrace("fault-tolerant: request outside memory, unanswered");
    return;
  }
  const u32 function = request.Function;
  u32 answer = 0;
  switch (function) {
    case FT_QUERY_SUPPORT:
      answer = mSettings.FaultTolerant ? u32{FT_ANSWER_SUPPORTED} : 0;
      break;
    case FT_START_BACKUP:
      mBackupPolls = 0;
      answer = FT_ANSWER_RUNNING;
      break;
    case FT_POLL_BACKUP:
      if (mBackupPolls < kBackupPolls) {
        mBackupPolls++;
        answer = FT_ANSWER_RUNNING;
        request.Progress = static_cast<u8>(100 * mBackupPolls / kBackupPolls);
      } else {
        request.Progress = kBackupFinished;
      }
      break;
    case FT_BLOCKS_DONE:
    case FT_START_DONE:
    case FT_FLASH_DONE:
      break;
    default:
      SimTrace("fault-tolerant %u: unanswered", function);
      return;
  }
  request.Function = answer;
  SimWritePhysical(at, &request, sizeof request);
  SimTrace("fault-tolerant %u: answer %u", function, answer);
}
