// The engineering-mode items: the engineering item parses the engineering
// options, each sub-item carries out one of them.
#include "ItemBehaviours.h"
#include "ItemFamily.h"

namespace {

struct EngineeringMember {
  u32 ModuleId;
  const char* Option;  // the engineering option; null for the engineering item itself
};

constexpr EngineeringMember kMembers[] = {
    {Id_EGM, nullptr},
    {Id_EGM_S24, "S24"},  // restarts the machine
    {Id_EGM_INFO, "INFO"},  // prints debug information
    {Id_EGM_QZINFO, "QZINFO"},
    {Id_EGM_NPSLP, "NPSLP"},
    {Id_EGM_ERASE, "ERASE"},
    {Id_EGM_SFMDT, "SFMDT"},
    {Id_EGM_PRESET, "PRESET"},
    {Id_EGM_JVC, "JVC"},
    {Id_EGM_R2x2, "R2x2"},
};
static_assert(FamilyIdsUnique(kMembers));

}  // namespace

// Records only, so far.
constinit const QueueItemBehaviour kEngineeringItems = {};
