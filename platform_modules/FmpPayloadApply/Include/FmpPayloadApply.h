// FmpPayloadApply: in a flash-update boot, takes over the platform's
// capsule hook; when the platform calls it, finds the FMP capsule in the
// staged firmware image, starts the capsule's embedded drivers, hands each
// payload to the matching firmware management instances, removes the
// instances those drivers installed and chains to the hook it replaced.
#pragma once

#include "ByteReader.h"
#include "KivBase.h"
#include "PiHob.h"
#include "UefiFmp.h"
#include "UefiSecurity.h"
#include "UefiSystemTable.h"

inline constexpr EFI_GUID gCapsuleHookProtocolGuid = {
    0xEFE61723, 0xF2EE, 0x4B99, {0x8E, 0xE7, 0x57, 0x2E, 0x34, 0xA3, 0xE4, 0x29}};
inline constexpr EFI_GUID gNicFmpImageTypeGuid = {
    0x6E36078B, 0x6B6F, 0x42BC, {0x98, 0x1E, 0x4C, 0x63, 0x9A, 0xFA, 0x4D, 0x6D}};
inline constexpr EFI_GUID gFirmwareClassGuid6 = {
    0x2FE2CBFC, 0xB9AA, 0x4A93, {0xAB, 0x5B, 0x40, 0x17, 0x3B, 0x58, 0x1C, 0x42}};
inline constexpr EFI_GUID gUpdateProgressProtocolGuid = {
    0x8A91B1E1, 0x56C7, 0x4ADC, {0xAB, 0xEB, 0x1C, 0x2C, 0xA1, 0x72, 0x9E, 0xFF}};

// Boolean: TRUE lets only NIC payloads through.
inline constexpr UINTN kPcdNicPayloadsOnly = 394;
// 64-bit: when not 0, the address of the platform's FmpProgressTable.
inline constexpr UINTN kPcdProgressTable = 593;

// The platform's capsule hook: one function.
struct CAPSULE_HOOK_PROTOCOL {
  EFI_STATUS(EFIAPI* Hook)(CAPSULE_HOOK_PROTOCOL* This, u64 Argument);
};

// The platform's update display, as far as it is called.
struct UPDATE_PROGRESS_PROTOCOL {
  void* Slots0To3[4];
  void(EFIAPI* Message)(const CHAR16* Text, const CHAR16* Reason, u8 One, u64* Scratch);
  void* Slots5To14[10];
  void(EFIAPI* Display)(u8 Mode, const CHAR16* Title, const CHAR16* Subtitle, UINTN Zero, u64 Completion, u64* Cell1,
                        u64* Cell2);
};
static_assert(offsetof(UPDATE_PROGRESS_PROTOCOL, Message) == 4 * sizeof(void*));
static_assert(offsetof(UPDATE_PROGRESS_PROTOCOL, Display) == 15 * sizeof(void*));
inline constexpr u8 kDisplayOpen = 1;
inline constexpr u8 kDisplayUpdate = 2;
inline constexpr u8 kDisplayClose = 3;

// How SetImage's progress and failures are shown; the platform may supply
// its own table (kPcdProgressTable).
struct FmpProgressTable {
  void(EFIAPI* Open)(const CHAR16* Title, const CHAR16* Subtitle);
  void(EFIAPI* Close)();
  void(EFIAPI* Message)(const CHAR16* Text, const CHAR16* Reason);
  EFI_STATUS(EFIAPI* Progress)(UINTN Completion);
};

// Debug levels of the platform's debug print.
inline constexpr UINTN kDebugError = 0x80000000;
inline constexpr UINTN kDebugInfo = 0x40;

// What the driver runs on: the system table, where the staged image's
// memory is, and the debug sink (null: debug text is dropped). Physical
// addresses are the firmware's identity mapping; host tests map theirs.
struct FmpApplyPlatform {
  EFI_SYSTEM_TABLE* SystemTable;
  // The view of [address, address + length); false when it is not memory.
  bool (*Map)(u64 Address, u64 Length, ByteReader* View);
  // Each line whole, with the module's name in front.
  void (*Debug)(UINTN Level, const char* Text);
};
// Physical memory one to one, as the firmware sees it.
bool FmpApplyIdentityMap(u64 address, u64 length, ByteReader* view);

// The entry: does nothing outside BOOT_ON_FLASH_UPDATE; otherwise replaces
// every CapsuleHookProtocol instance with its own and returns the status
// of that installation.
[[nodiscard]] EFI_STATUS HookCapsuleDispatch(EFI_HANDLE ImageHandle, const FmpApplyPlatform* Platform);
extern "C" EFI_STATUS EFIAPI ApplyEmbeddedFmpCapsule(CAPSULE_HOOK_PROTOCOL* This, u64 Argument);

// The steps, for the tests: the capsule (its header first) and one payload.
void ProcessFmpCapsule(ByteReader capsule);
[[nodiscard]] EFI_STATUS ApplyFmpPayload(const u8* payload, UINTN payloadSize);

// The driver's state as loaded; the tests start each case from it.
void FmpPayloadApplyReset();
// The device id of the last NIC payload let through.
u16 FmpApplyFlashedDeviceId();
// The tables the driver chooses from.
extern const FmpProgressTable kProtocolProgressTable;
extern const FmpProgressTable kNoOpProgressTable;
