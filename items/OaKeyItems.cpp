// The OEM activation key items: insert ("/A:") or delete ("/OAD") the key,
// and tell the firmware afterwards which of the two was done.
#include "ItemBehaviours.h"
#include "ItemFamily.h"

namespace {

struct OaKeyMember {
  u32 ModuleId;
  bool Delete;  // false: insert
  bool Notify;  // true: the notice to the firmware after the change
};

constexpr OaKeyMember kMembers[] = {
    {Id_oemactkey, false, false},
    {Id_deleteoemactkey, true, false},
    {Id_oaknotify, false, true},
    {Id_deleteoaknotify, true, true},
};
static_assert(FamilyIdsUnique(kMembers));

}  // namespace

// Records only, so far.
constinit const QueueItemBehaviour kOaKeyItems = {};
