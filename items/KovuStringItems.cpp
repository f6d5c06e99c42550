// The KOVU string items: each sends one string to the firmware at one point
// of the run, through the KOVU send-string channel (the SSBCmd items) or as
// an OEM command (the cmd items).
#include "ItemBehaviours.h"
#include "ItemFamily.h"

namespace {

enum class KovuMoment : u8 { BeforeFlash, StartFlash, AfterFlash, BeforeEnd };

struct KovuStringMember {
  u32 ModuleId;
  KovuMoment Moment;
  bool OemCommand;  // false: the KOVU send-string channel
};

constexpr KovuStringMember kMembers[] = {
    {Id_SSB_BF, KovuMoment::BeforeFlash, false},
    {Id_SSB_SF, KovuMoment::StartFlash, false},
    {Id_SSB_AF, KovuMoment::AfterFlash, false},
    {Id_SSB_BE, KovuMoment::BeforeEnd, false},
    {Id_cmd_beginflash, KovuMoment::BeforeFlash, true},
    {Id_cmd_startflash, KovuMoment::StartFlash, true},
    {Id_cmd_afterflash, KovuMoment::AfterFlash, true},
    {Id_cmd_beginend, KovuMoment::BeforeEnd, true},
};
static_assert(FamilyIdsUnique(kMembers));

}  // namespace

// Records only, so far.
constinit const QueueItemBehaviour kKovuStringItems = {};
