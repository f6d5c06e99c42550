// The power items: restart ("/REBOOT") or power off ("/SHUTDOWN") at the
// end of the run. Neither acts when its word is parsed: the item's execute
// step puts its action on the end item's exit-action list, so the flash work
// of the same run is done first, and the action only asks for the machine
// reset, which the core carries out after the exit hooks.
#include "FlashIfc.h"
#include "GlobalItems.h"
#include "ItemBehaviours.h"
#include "ItemFamily.h"
#include "Jept.h"
#include "ModeFilter.h"
#include "OptionItems.h"
#include "OptionState.h"

namespace {

struct PowerMember {
  u32 ModuleId;
  const char* Word;
  u64 JeptCommand;
  ExitAction Action;
};

constexpr char kRebootWord[] = "/REBOOT";
constexpr char kShutdownWord[] = "/SHUTDOWN";

// Flash access goes back to the firmware before the machine goes down.
void RebootExitAction() {
  (void)DisableFlash();  // giving the flash back cannot stop the restart
  RequestMachineReset(MachineReset::Reboot, 0, kRebootWord);
}

void ShutdownExitAction() {
  (void)DisableFlash();  // giving the flash back cannot stop the power-off
  RequestMachineReset(MachineReset::PowerOff, 0, kShutdownWord);
}

constexpr PowerMember kMembers[] = {
    {Id_REBOOT, kRebootWord, HXPR_JEPT_REBOOT, RebootExitAction},
    {Id_SHUTDOWN, kShutdownWord, HXPR_JEPT_SHUTDOWN, ShutdownExitAction},
};
static_assert(FamilyIdsUnique(kMembers));

// A secure capsule or recovery request hands the update to the firmware,
// which restarts the machine itself: the word is taken (and its command bit
// kept) but the item stays unselected.
KivStatus PowerParse(ArgList* args, QueueItem* item) {
  item->Selected = 0;
  const PowerMember* member = FindFamilyMember(kMembers, item->ModuleId);
  if (member == nullptr || ModeFilterRefuses(item->Class)) {
    return KIV_SUCCESS;
  }
  u32 at = 1;
  while (ArgRecord* arg = NextOptionWord(args, &at, member->Word, WordMatch::Whole)) {
    if (LoneOptionStatus(args) != KIV_SUCCESS) {
      return LoneOptionStatus(args);
    }
    item->Selected = 1;
    arg->Consumed = 1;
    AddJeptCommand(member->JeptCommand);
    if (IsCapsuleOrRecoverySelected()) {
      item->Selected = 0;
    }
  }
  return KIV_SUCCESS;
}

KivStatus PowerExecute(QueueItemList* queue, u32 index) {
  const QueueItem* item = ElementAt(queue, index);
  if (item == nullptr || ModeFilterRefuses(item->Class)) {
    return KIV_SUCCESS;
  }
  const PowerMember* member = FindFamilyMember(kMembers, item->ModuleId);
  return member != nullptr ? AppendExitAction(member->Action, member->Word) : KIV_SUCCESS;
}

// The power items list no usage lines.
void PowerUsage(int, u32) {}

}  // namespace

const char* PowerItemWord(u32 moduleId) {
  const PowerMember* member = FindFamilyMember(kMembers, moduleId);
  return member != nullptr ? member->Word : nullptr;
}

constinit const QueueItemBehaviour kPowerItems = {
    .Parse = PowerParse,
    .Execute = PowerExecute,
    .Usage = PowerUsage,
};
