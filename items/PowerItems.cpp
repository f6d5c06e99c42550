// The power items: restart ("/REBOOT") or power off ("/SHUTDOWN") at the
// end of the run.
#include "ItemBehaviours.h"
#include "ItemFamily.h"

namespace {

struct PowerMember {
  u32 ModuleId;
  const char* Word;
};

constexpr PowerMember kMembers[] = {
    {Id_REBOOT, "/REBOOT"},
    {Id_SHUTDOWN, "/SHUTDOWN"},
};
static_assert(FamilyIdsUnique(kMembers));

}  // namespace

// Records only, so far.
constinit const QueueItemBehaviour kPowerItems = {};
