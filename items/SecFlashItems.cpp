// The secure capsule and recovery items: each hands one region (or the whole
// image) of a signed ROM file to the firmware, to be taken as a capsule or
// as a recovery image. The whole-image recovery item is never appended
// (Build/ItemTable.def), so it never runs.
#include "ItemBehaviours.h"
#include "ItemFamily.h"

namespace {

enum class SecFlashRegion : u8 { WholeImage, BootBlock, EmbeddedEc, MainBios, Nvram };

struct SecFlashMember {
  u32 ModuleId;
  SecFlashRegion Region;
  bool Recovery;  // false: capsule
};

constexpr SecFlashMember kMembers[] = {
    {ID_SECFLASH_CAPSULE, SecFlashRegion::WholeImage, false},  // "/CAPSULE"
    {ID_SECFLASH_RECOVERY, SecFlashRegion::WholeImage, true},
    {ID_SECFLASH_BOOTBLOCK_CAPSULE, SecFlashRegion::BootBlock, false},
    {ID_SECFLASH_BOOTBLOCK_RECOVERY, SecFlashRegion::BootBlock, true},
    {ID_SECFLASH_EMBEDDEDEC_CAPSULE, SecFlashRegion::EmbeddedEc, false},
    {ID_SECFLASH_EMBEDDEDEC_RECOVERY, SecFlashRegion::EmbeddedEc, true},
    {ID_SECFLASH_MAINBIOS_CAPSULE, SecFlashRegion::MainBios, false},
    {ID_SECFLASH_MAINBIOS_RECOVERY, SecFlashRegion::MainBios, true},
    {ID_SECFLASH_NVRAM_CAPSULE, SecFlashRegion::Nvram, false},
    {ID_SECFLASH_NVRAM_RECOVERY, SecFlashRegion::Nvram, true},
};
static_assert(FamilyIdsUnique(kMembers));

}  // namespace

// Records only, so far.
constinit const QueueItemBehaviour kSecFlashItems = {};
