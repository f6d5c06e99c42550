// The table through which the region items announce what they will flash and
// which checks they need before flashing. Each region item fills its own slot
// at registration; a descriptor counts only while its item is selected.
#pragma once

#include "KivBase.h"
#include "KivStatus.h"

struct FlashRegionDescriptor {
  // Called with the image size compared with the system ROM size (0 equal,
  // -1 smaller, 1 larger); null: nothing to check.
  KivStatus (*RomIdCheck)(i16 sizeComparison);
  // The region's own pre-flash check; null: none.
  KivStatus (*Prepare)();
  // The Selected byte of the owning queue item; null: the item never
  // registered, and the descriptor never counts.
  const u8* Selected;
  u8 NeedSystemRom;   // the system ROM is read before flashing
  u8 NeedRomFile;     // the region cannot run without a loaded ROM file
  u8 NeedImageCheck;  // the image checks must run
  u8 NeedQzSplit;     // a full-chip image is split into its QZ and BIOS parts
  u8 NeedFfsCheck;    // the image's FFS checksums are validated
  u8 Unused;          // no region's need: never collected
  u8 NeedRomIdCheck;  // the image's firmware id is compared with the system's
  u8 NeedPassword;    // the firmware password is asked first
};

// The descriptor of a region written from a whole ROM image: every check
// of the image is needed (the system ROM as the region asks).
constexpr FlashRegionDescriptor WholeImageDescriptor(KivStatus (*romIdCheck)(i16 sizeComparison),
                                                     KivStatus (*prepare)(), const u8* selected, u8 needSystemRom) {
  return {
      .RomIdCheck = romIdCheck,
      .Prepare = prepare,
      .Selected = selected,
      .NeedSystemRom = needSystemRom,
      .NeedRomFile = 1,
      .NeedImageCheck = 1,
      .NeedQzSplit = 1,
      .NeedFfsCheck = 1,
      .Unused = 0,
      .NeedRomIdCheck = 1,
      .NeedPassword = 1,
  };
}

// The summary of the needs of every selected region, same flags in the same
// order. The caller clears it.
struct RegionNeeds {
  u8 NeedSystemRom;
  u8 NeedRomFile;
  u8 NeedImageCheck;
  u8 NeedQzSplit;
  u8 NeedFfsCheck;
  u8 Unused;
  u8 NeedRomIdCheck;
  u8 NeedPassword;
};

// Slots of RegionDescriptorTable, walked in this order.
enum RegionDescriptorSlot : u32 {
  REGION_BOOT_BLOCK_OPEN = 0,
  REGION_DISPLAY_ROM_ID = 1,
  REGION_MAIN_BIOS_OPEN = 2,
  REGION_NCB_FULL_OPEN = 3,
  REGION_NCB_KN_OPEN = 4,
  REGION_NVRAM_OPEN = 5,
  REGION_OEM_SMI = 6,
  REGION_ROM_HOLE_BY_GUID = 7,
  REGION_ALL_ROM_HOLES = 8,
  REGION_NTH_ROM_HOLE = 9,
  REGION_EC = 10,
  REGION_EC_UPDATE = 11,
  REGION_DELETE_OEM_ACT_KEY = 12,
  REGION_QZ = 13,
  REGION_WRM = 14,
  REGION_RXN_QZ_RECOVERY = 15,
  REGION_QZ_FILE_UPDATE = 16,
  REGION_EC_IMAGE_FILE = 17,
  REGION_OEM_ACT_KEY = 18,
  REGION_DESCRIPTOR_SLOTS = 20,  // slot 19 stays empty
};

extern FlashRegionDescriptor RegionDescriptorTable[REGION_DESCRIPTOR_SLOTS];

// Sets in needs every flag (but the unused one) that a selected descriptor
// has set; flags already set stay set.
void CollectRegionNeeds(RegionNeeds* needs);
// The first failure of the RomIdCheck callbacks of the selected
// descriptors, in slot order; KIV_SUCCESS when none fails.
KivStatus RunRegionRomIdCallbacks(i16 sizeComparison);
// The same with the Prepare callbacks.
KivStatus RunRegionPrepareCallbacks();
bool AnyRegionNeedsFfsCheck();
bool AnyRegionNeedsRomIdCheck();

// Empties every slot: tests only.
void ResetRegionDescriptors();
