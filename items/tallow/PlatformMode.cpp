// Platform mode detection.
#include "PlatformMode.h"

#include "ConsoleOutput.h"
#include "ItemBehaviours.h"
#include "KivString.h"
#include "ModeFilter.h"
#include "OptionState.h"
#include "OsServices.h"
#include "RomFile.h"
#include "TallowNvs.h"
#include "TallowRequests.h"

namespace {

// Set with the platform flag, read by the execute step, which must not act
// on a flag something else may have set.
constinit u8 mTwoPlusTwo = 0;

constexpr char kTwoPlusTwoMarker[] = "BIMC";
constexpr char kOvtMarker[] = "VRZK";
constexpr u8 kOvtFaultTolerant = 1 << 0;
constexpr u8 kOvtEmmc = 1 << 1;

KivStatus ATCParse(ArgList*, QueueItem* self) {
  self->Selected = 1;
  SetTwoPlusTwoPlatform(0);
  SetOvtFaultTolerantMode(0);
  if (ModeFilterRefuses(self->Class)) {
    return KIV_SUCCESS;
  }
  DetectTallowMode();
  ScanDsdtPlatformFlags();
  return KIV_SUCCESS;
}

KivStatus ATCExecute(QueueItemList* queue, u32 index) {
  if (ModeFilterRefuses(QueuedItem(queue, index).Class)) {
    return KIV_SUCCESS;
  }
  if (mTwoPlusTwo != 0) {
    SetRuntimeFlashUnavailable(1);
    SetRomIdCheck(0);
    gPrint(" 2X2 Mode Enable.\n");
  }
  return KIV_SUCCESS;
}

}  // namespace

bool TallowInfoQualifies(ByteReader answer) {
  u8 present = 0;
  u16 level = 0;
  return answer.ReadU8(1, &present) && answer.ReadU16(2, &level) && level > 2 && present != 0;
}

void ScanPlatformMarkers(ByteReader dsdt) {
  u64 at = 0;
  for (u64 from = 0; dsdt.Find(from, kTwoPlusTwoMarker, 4, &at); from = at + 1) {
    SetTwoPlusTwoPlatform(1);
    mTwoPlusTwo = 1;
  }
  for (u64 from = 0; dsdt.Find(from, kOvtMarker, 4, &at); from = at + 1) {
    u8 mode = 0;
    if (!dsdt.ReadU8(at + 4, &mode)) {
      break;  // a name at the table's very end has no mode byte
    }
    if ((mode & kOvtFaultTolerant) != 0) {
      SetOvtFaultTolerantMode(1);
    } else {
      SetOvtNormalMode(1);
    }
    if ((mode & kOvtEmmc) != 0) {
      SetEmmcPlatform(1);
      SetRuntimeFlashUnavailable(1);
    }
  }
}

void ScanDsdtPlatformFlags() {
  u32 size = 0;
  u8* dsdt = ReadDsdtCopy(&size);
  if (dsdt == nullptr) {
    return;
  }
  ScanPlatformMarkers(ByteReader(dsdt, size));
  MemFree(dsdt);
}

void DetectTallowMode() {
  SetTallowMode(0);
  TallowNvsInfo info = {};
  if (ProbeTallowNvsInfo(&info) == KIV_SUCCESS) {
    SetTallowMode(1);
  }
  // An answer that does not come back leaves the buffer zeroed, which does
  // not qualify.
  u8 answer[kTallowInfoSize] = {};
  if (ReadTallowInfo(answer) == 0 && TallowInfoQualifies(ByteReader(answer, sizeof answer))) {
    SetTallowMode(1);
  }
  ScanDsdtPlatformFlags();
}

void ResetPlatformModeState() { mTwoPlusTwo = 0; }

constinit const QueueItemBehaviour kAtcItem = {
    .Parse = ATCParse,
    .Execute = ATCExecute,
};
