// The variable-policy protocol of the platform: a driver registers a
// policy per variable (here: locked from now on), and the variable service
// refuses writes that break it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "UefiBaseTypes.h"
#include "UefiSystemTable.h"

#pragma pack(push, 1)
// The variable's name (UTF-16, terminated) follows at OffsetToName; Size
// counts the whole entry.
struct VARIABLE_POLICY_ENTRY {
  uint32_t Version;             // offset 0
  uint16_t Size;                // offset 4
  uint16_t OffsetToName;        // offset 6
  EFI_GUID Namespace;           // offset 8
  uint32_t MinSize;             // offset 24
  uint32_t MaxSize;             // offset 28
  uint32_t AttributesMustHave;  // offset 32
  uint32_t AttributesCantHave;  // offset 36
  uint8_t LockPolicyType;       // offset 40
  uint8_t Padding[3];           // offset 41
};
#pragma pack(pop)
static_assert(sizeof(VARIABLE_POLICY_ENTRY) == 44);

inline constexpr uint32_t VARIABLE_POLICY_ENTRY_REVISION = 0x00010000;
inline constexpr uint32_t VARIABLE_POLICY_NO_MAX_SIZE = 0xFFFFFFFF;
inline constexpr uint8_t VARIABLE_POLICY_TYPE_LOCK_NOW = 1;

struct EDKII_VARIABLE_POLICY_PROTOCOL {
  uint64_t Revision;
  void* DisableVariablePolicy;
  void* IsVariablePolicyEnabled;
  EFI_STATUS(EFIAPI* RegisterVariablePolicy)(const VARIABLE_POLICY_ENTRY* policy);
  void* DumpVariablePolicy;
  void* LockVariablePolicy;
};
static_assert(offsetof(EDKII_VARIABLE_POLICY_PROTOCOL, RegisterVariablePolicy) == 8 + 2 * sizeof(void*));

inline constexpr EFI_GUID kVariablePolicyProtocolGuid = {
    0x81D1675C, 0x86F6, 0x48DF, {0xBD, 0x95, 0x9A, 0x6E, 0x4F, 0x09, 0x25, 0xC3}};
