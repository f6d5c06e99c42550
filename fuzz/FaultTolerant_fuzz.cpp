// The fault-tolerant start (the firmware's backup before the main block is
// written) against a firmware whose answers to the fault-tolerant control
// request come from the input.
//
// Input: the block table (FuzzBlockTable.h, kFaultTolerantBlocks: rows of
// 4 KiB steps up to 16 KiB that tile the flash from 0), whose row chosen by
// a further byte becomes the backup block, type 126; then the firmware's
// script, one entry per SMI 0x28: a byte, 0 leaves the request unanswered,
// anything else writes the next six bytes over it (the u32 answer, the
// progress byte and the block type). When the script runs
// out the requests stay unanswered. Block requests are answered done.
//
// Whatever the firmware answers: every poll goes out with the progress byte
// preset to a value no answer carries; the polls are bounded; a backup
// that is not seen finished (still running at the bound, or a poll left
// unanswered) fails the start before anything is erased or written, and
// neither the start-done request nor the end item follow; what is rewritten
// lies in the blocks of the type the firmware named, and only after the
// backup was seen finished (or its start was not confirmed); a start that
// succeeds after the support was confirmed arms the end item.
#include <string.h>

#include <vector>

#include "FakeFirmware.h"
#include "FaultTolerantItems.h"
#include "FlashIfc.h"
#include "FuzzBlockTable.h"
#include "FuzzSupport.h"
#include "InitBiosInfo.h"
#include "ItemBehaviours.h"
#include "KivStatus.h"
#include "MachineBuilder.h"
#include "ModeFilter.h"
#include "ModuleIds.h"
#include "RomFile.h"
#include "RomLayout.h"
#include "SmiBuffer.h"

namespace {

constexpr u8 kFtBackupType = 126;

struct Firmware {
  std::vector<u8> RomInfo;
  std::vector<u8> Flash;
  std::vector<u8> Script;
  size_t ScriptAt = 0;
  std::vector<BlockInfo> Rows;
  // What the firmware saw and answered, in order.
  u32 Requests = 0;        // SMI 0x28
  bool Supported = false;  // the support query answered 1
  bool StartConfirmed = false;
  bool Finished = false;   // a poll answered: not running
  bool Failed = false;     // a poll answered running with the preset, or not at all
  int NamedType = 0;       // the block type of the last answer that named one
  bool StartDone = false;  // sub-function 6 seen
  u32 Changes = 0;         // erase and write requests
  u32 ChangesBeforeFinish = 0;
};

Firmware mFirmware;

// The answer the script gives one request, written over it; false when it
// leaves the request unanswered.
bool ScriptedAnswer(u8* buffer) {
  const std::vector<u8>& script = mFirmware.Script;
  if (mFirmware.ScriptAt >= script.size() || script[mFirmware.ScriptAt++] == 0) {
    return false;
  }
  FaultTolerantRequest answer = {};
  u8 bytes[sizeof answer] = {};
  for (u8& byte : bytes) {
    byte = mFirmware.ScriptAt < script.size() ? script[mFirmware.ScriptAt++] : 0;
  }
  memcpy(buffer, bytes, sizeof bytes);
  return true;
}

void ServeFaultTolerant(u8* buffer) {
  mFirmware.Requests++;
  FaultTolerantRequest request;
  memcpy(&request, buffer, sizeof request);
  if (request.Function == FT_POLL_BACKUP) {
    Check(request.Progress == kFtProgressUnanswered);
  }
  if (request.Function == FT_START_DONE) {
    mFirmware.StartDone = true;
  }
  const bool answered = ScriptedAnswer(buffer);
  FaultTolerantRequest answer;
  memcpy(&answer, buffer, sizeof answer);
  switch (request.Function) {
    case FT_QUERY_SUPPORT:
      mFirmware.Supported = answer.Function == FT_ANSWER_SUPPORTED;
      break;
    case FT_START_BACKUP:
      mFirmware.StartConfirmed = answer.Function == FT_ANSWER_RUNNING;
      break;
    case FT_POLL_BACKUP:
      if (!answered || (answer.Function == FT_ANSWER_RUNNING && answer.Progress == kFtProgressUnanswered)) {
        mFirmware.Failed = true;
      } else if (answer.Function != FT_ANSWER_RUNNING) {
        mFirmware.Finished = true;
      }
      break;
    default:
      break;
  }
  mFirmware.NamedType = answer.Function == FT_ANSWER_REFLASH ? answer.BlockType : 0;
}

void ServeFlashRequest(u8 value, u8* buffer, u32 size) {
  const FlashBlockRequest head = CheckedFlashRequest(value, buffer, size, mFirmware.Flash.size());
  if (value != SMI_FLASH_READ) {
    mFirmware.Changes++;
    // Only the blocks of the type the firmware named, and only after the
    // backup (when it was started) was seen finished.
    Check(mFirmware.NamedType > 0 && (!mFirmware.StartConfirmed || mFirmware.Finished) && !mFirmware.Failed);
    bool inside = false;
    for (const BlockInfo& row : mFirmware.Rows) {
      inside = inside || (row.Type == mFirmware.NamedType && head.FlashAddress >= row.StAddr &&
                          u64{head.FlashAddress} + head.Length <= u64{row.StAddr} + row.BlockSize);
    }
    Check(inside);
  }
  ServeNorFlashRequest(value, buffer, mFirmware.Flash.data());
}

void ServeSmi(u8 value, u8* buffer, u32 size) {
  switch (value) {
    case SMI_ROM_INFO:
      memcpy(buffer, mFirmware.RomInfo.data(), mFirmware.RomInfo.size());
      break;
    case SMI_FAULT_TOLERANT:
      ServeFaultTolerant(buffer);
      break;
    case SMI_FLASH_READ:
    case SMI_FLASH_ERASE:
    case SMI_FLASH_WRITE:
      ServeFlashRequest(value, buffer, size);
      break;
    default:
      break;  // the enable is granted by leaving Status 0
  }
}

void Run(FuzzInput& input) {
  RomInfoProfile profile;
  u32 flashSize = 0;
  profile.Rows = DrawBlockTable(input, kFaultTolerantBlocks, &flashSize);
  profile.Rows[input.Byte() % profile.Rows.size()].Type = kFtBackupType;
  mFirmware.Rows = profile.Rows;
  mFirmware.RomInfo = BuildRomInfoAnswer(profile);
  mFirmware.Flash.assign(flashSize, 0x3C);
  const std::span<const u8> script = input.Rest();
  mFirmware.Script.assign(script.begin(), script.end());

  Check(AllocSmiBuffer() == KIV_SUCCESS);
  Check(InitBiosInfo() == KIV_SUCCESS);
  InitSystemRomLayout();
  InitRomFileState();
  Check(BuildSystemRomLayout() == KIV_SUCCESS);
  std::vector<u8> image(gRomSize, 0xA5);
  SetRomImageData(image.data());
  SetRomImageSize(gRomSize);
  ModeFilter = PassOvtMode;

  QueueItem start = {};
  start.ModuleId = Id_FT_ST_Flash;
  start.Class = ITEM_CLASS_OVT;
  QueueItem end = start;
  end.ModuleId = Id_FT_ED_Flash;
  QueueItemList queue;
  Check(PushQueueItem(&queue, &start) == KIV_SUCCESS && PushQueueItem(&queue, &end) == KIV_SUCCESS);

  const KivStatus status = FTFlashStExecute(&queue, 0);
  // The support query, the start, the polls, the blocks-done and start-done.
  Check(mFirmware.Requests <= kMaxFaultTolerantPolls + 4);
  if (!mFirmware.Supported) {
    Check(status == KIV_SUCCESS && mFirmware.Requests <= 1 && mFirmware.Changes == 0 && end.Selected == 0);
  } else if (status == KIV_ERR_PLATFORM_CONDITION) {
    // The backup did not finish: nothing rewritten, nothing more said.
    Check(mFirmware.StartConfirmed && !mFirmware.Finished && mFirmware.Changes == 0);
    Check(!mFirmware.StartDone && end.Selected == 0);
  } else {
    Check(status == KIV_SUCCESS);
    Check(!mFirmware.StartConfirmed || mFirmware.Finished);
    Check(mFirmware.StartDone && end.Selected == 1);
  }
  ModeFilter = nullptr;
  SetRomImageData(nullptr);
  SetRomImageSize(0);
  ListClear(&queue);
  ResetSystemRomLayout();
  ResetRomFileState();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  mFirmware = {};
  RunServedAtNominalSize(input, ServeSmi, Run);
  return 0;
}
