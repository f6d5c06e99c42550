// The fault-tolerant flash items: the start and the end of a fault-tolerant
// update.
#include "ItemBehaviours.h"
#include "ItemFamily.h"

namespace {

struct FaultTolerantMember {
  u32 ModuleId;
  bool End;  // false: the start
};

constexpr FaultTolerantMember kMembers[] = {
    {Id_FT_ST_Flash, false},
    {Id_FT_ED_Flash, true},
};
static_assert(FamilyIdsUnique(kMembers));

}  // namespace

// Records only, so far.
constinit const QueueItemBehaviour kFaultTolerantItems = {};
