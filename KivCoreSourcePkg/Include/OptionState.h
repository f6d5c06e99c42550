// Shared option state: which options and modes the run has switched on.
//
// Queue items do not call each other; what one item must know about another
// goes through here. Two kinds of value exist:
// - selection slots: an item binds its own Selected byte in its parse step,
//   and the getter reads that byte live (0 while the slot is unbound, so a
//   getter asked before the owner's parse answers 0);
// - plain values, set by the module that knows them.
// Nothing is reset between the passes.
#pragma once

#include "KivBase.h"

// ---------------------------------------------------------------------------
// Selection slots. Bind...Selected takes the item's own Selected byte (null
// unbinds); Is...Selected reports it.

void BindMainBiosOpenSelected(const u8* selected);  // "/P", main-block open
bool IsMainBiosOpenSelected();
void BindBootBlockOpenSelected(const u8* selected);  // "/B", boot-block open
bool IsBootBlockOpenSelected();
void BindNvRamOpenSelected(const u8* selected);  // "/N", NVRAM open
bool IsNvRamOpenSelected();
void BindNCBFullOpenSelected(const u8* selected);  // "/K", all non-critical blocks
bool IsNCBFullOpenSelected();
void BindNCBKnOpenSelected(const u8* selected);  // "/K" and a number
bool IsNCBKnOpenSelected();
void BindSECFlashSelected(const u8* selected);  // "/E", EC region
bool IsSECFlashSelected();
void BindSECUFlashSelected(const u8* selected);  // "/ECUF", EC update
bool IsSECUFlashSelected();
void BindNsecxFlashSelected(const u8* selected);  // "/ECX:", EC image file
bool IsNsecxFlashSelected();
void BindQzrfSelected(const u8* selected);  // QZ region
bool IsQzrfSelected();
void BindQzwrmfSelected(const u8* selected);  // WRM region
bool IsQzwrmfSelected();
void BindQzrxnrBinSelected(const u8* selected);  // RXN QZ recovery
bool IsQzrxnrBinSelected();
void BindDeleteOemActKeySelected(const u8* selected);  // "/OAD"
bool IsDeleteOemActKeySelected();
void BindQuietSelected(const u8* selected);  // "/Q", silent execution
bool IsQuietSelected();
void BindDefAnsSelected(const u8* selected);  // "/DEFANS", default answers
bool IsDefAnsSelected();
void BindSecFlashCapsuleSelected(const u8* selected);  // "/CAPSULE"
bool IsSecFlashCapsuleSelected();
void BindDelKzpSelected(const u8* selected);  // "/DU", ignore embedded configuration
bool IsDelKzpSelected();
void BindDisplayRomIdSelected(const u8* selected);  // "/U", ROM-id display
bool IsDisplayRomIdSelected();
void BindRHFullFlashSelected(const u8* selected);  // "/L", all ROM holes
bool IsRHFullFlashSelected();
void BindRHLnFlashSelected(const u8* selected);  // "/L" and a number
bool IsRHLnFlashSelected();
void BindRomHoleFlashSelected(const u8* selected);  // "/HOLE:", ROM hole by GUID
bool IsRomHoleFlashSelected();
void BindSecFlashRecoverySelected(const u8* selected);  // "/RECOVERY"
bool IsSecFlashRecoverySelected();
// The run updates through the firmware's capsule or recovery path, which
// writes the flash itself: the utility's own writes stand aside.
inline bool IsCapsuleOrRecoverySelected() { return IsSecFlashCapsuleSelected() || IsSecFlashRecoverySelected(); }

// Older name of BindQuietSelected.
inline void BindQuietSelection(const u8* selected) { BindQuietSelected(selected); }

// ---------------------------------------------------------------------------
// Derived values

// 1 when the boot block, the main block and NVRAM are all selected.
u8 AreBootMainNvramSelected();
// 1 while the secure-flash library holds the firmware's flash policy.
u8 IsSecureFlashEnabled();

// ---------------------------------------------------------------------------
// Plain values, all 0 at start.

void SetQzRegionTableLoaded(u8 value);  // the firmware's QZ region table was loaded
u8 IsQzRegionTableLoaded();
void SetQzCapsuleRequested(u8 value);  // a QZ update through the capsule path
u8 IsQzCapsuleRequested();
void SetWrmRegionsPresent(u8 value);  // the firmware lists WRM regions
u8 HasWrmRegions();
void SetRxnRegionsPresent(u8 value);  // the firmware supports RXN recovery
u8 HasRxnRegions();
void SetManufacturingMode(u8 value);  // manufacturing options are allowed
u8 IsManufacturingMode();
void SetAllRomHolesReplaced(u8 value);  // the image's ROM holes replace the system's
u8 AreAllRomHolesReplaced();
void SetSkipSlpPreserve(u8 value);  // the system's SLP ROM hole is not carried over
u8 IsSkipSlpPreserve();
void SetSlpRomHoleFound(u8 value);  // an SLP ROM hole exists
u8 HasSlpRomHole();
void SetRuntimeFlashUnavailable(u8 value);  // runtime region flashing is impossible
u8 IsRuntimeFlashUnavailable();
void SetTwoPlusTwoPlatform(u8 value);  // the 2+2 platform object was found
u8 IsTwoPlusTwoPlatform();
void SetOvtFaultTolerantMode(u8 value);
u8 IsOvtFaultTolerantMode();
void SetOvtNormalMode(u8 value);
u8 IsOvtNormalMode();
void SetEmmcPlatform(u8 value);
u8 IsEmmcPlatform();
void SetTallowMode(u8 value);  // the Tallow update mode is on
u8 IsTallowMode();
void SetTopSwapMode(u8 value);  // the firmware reports top swap
u8 IsTopSwapMode();
void SetJbcSelected(u8 value);  // "/JBC": skip the AC-adapter and battery check
u8 IsJbcSelected();
void SetModeOptionEnabled(u8 value);  // "/SM:" and its filter call are enabled
u8 IsModeOptionEnabled();
// The firmware accepted the JEPT start probe (ProbeJeptSupport), which no
// flow of this build sends: stays 0 in a run.
void SetJeptSupported(u8 value);
u8 IsJeptSupported();
// The value text of the Tallow option row being run; null when none.
void SetTallowOptionValue(const char* value);
const char* GetTallowOptionValue();

// Read by their users but set by nothing: always 0.
u8 IsSkipRomFileHeader();
u8 IsDefaultTallowFilter();

// Back to a new process's state: tests only.
void ResetOptionState();
