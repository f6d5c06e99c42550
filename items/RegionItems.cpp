// The region items: an open item takes the word that names a region of the
// ROM file and reads the region; its program item erases, writes and
// verifies it. The ROM-hole and EC items name their region by number, by
// GUID or by file and program it themselves.
#include "ItemBehaviours.h"
#include "ItemFamily.h"

namespace {

enum class RegionStep : u8 { Open, Program };

struct RegionMember {
  u32 ModuleId;
  RegionStep Step;
  const char* Word;  // the word that selects the region; null: selected by its open item
};

constexpr RegionMember kMembers[] = {
    {Id_BootBlock_Open, RegionStep::Open, "/B"},
    {Id_BootBlock_Flash, RegionStep::Program, nullptr},
    {Id_MainBios_Open, RegionStep::Open, "/P"},
    {Id_MainBios_Flash, RegionStep::Program, nullptr},
    {Id_NVRAM_Open, RegionStep::Open, "/N"},
    {Id_NVRAM_Flash, RegionStep::Program, nullptr},
    {Id_NCB_Open_File, RegionStep::Open, "/K"},          // all non-critical blocks
    {Id_NCB_Flash_File, RegionStep::Program, nullptr},
    {Id_NCB_Kn_Open_File, RegionStep::Open, "/K"},       // "/K" and a number: the n-th block
    {Id_NCB_Kn_Flash_File, RegionStep::Program, nullptr},
    {Id_RomHole_Flash, RegionStep::Program, "/HOLE:"},   // a ROM hole by GUID
    {Id_RH_Full_Flash, RegionStep::Program, "/L"},       // all ROM holes
    {Id_RH_Ln_Flash, RegionStep::Program, "/L"},         // "/L" and a number: the n-th hole
    {Id_SECFlash, RegionStep::Program, "/E"},            // the EC region
    {Id_SECUFlash, RegionStep::Program, "/ECUF"},        // the EC update
};
static_assert(FamilyIdsUnique(kMembers));

}  // namespace

// Records only, so far.
constinit const QueueItemBehaviour kRegionItems = {};
