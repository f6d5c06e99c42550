// The parts of the EFI system table, the boot and runtime services and the
// protocols that the shell application's platform layer and the drivers
// call, laid out as the firmware lays them out. Slots nobody here calls are
// kept as plain pointers so that the ones called sit at their offsets. Host
// tests build a fake table of these records with their own functions in
// the slots.
#pragma once

#include <cstddef>
#include <cstdint>

#include "UefiBaseTypes.h"

// Device paths are laid out in UefiImageSecurity.h.
struct EFI_DEVICE_PATH_PROTOCOL;

enum EFI_MEMORY_TYPE : uint32_t {
  EfiLoaderData = 2,
  EfiBootServicesData = 4,
  EfiRuntimeServicesData = 6,
};

enum EFI_ALLOCATE_TYPE : uint32_t {
  AllocateAnyPages = 0,
  AllocateMaxAddress = 1,
  AllocateAddress = 2,
};

enum EFI_LOCATE_SEARCH_TYPE : uint32_t {
  AllHandles = 0,
  ByProtocol = 2,
};

enum EFI_INTERFACE_TYPE : uint32_t {
  EFI_NATIVE_INTERFACE = 0,
};

using EFI_TPL = UINTN;
inline constexpr EFI_TPL TPL_APPLICATION = 4;
inline constexpr EFI_TPL TPL_CALLBACK = 8;
inline constexpr EFI_TPL TPL_NOTIFY = 16;
inline constexpr EFI_TPL TPL_HIGH_LEVEL = 31;
inline constexpr uint32_t EVT_NOTIFY_SIGNAL = 0x00000200;
using EFI_EVENT_NOTIFY = void(EFIAPI*)(EFI_EVENT event, void* context);
// The event group signalled just before the boot manager starts a boot
// option.
inline constexpr EFI_GUID kEfiEventReadyToBootGuid = {
    0x7CE88FB3, 0x4BD7, 0x4679, {0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B}};

// Variable attributes.
inline constexpr uint32_t EFI_VARIABLE_NON_VOLATILE = 0x1;
inline constexpr uint32_t EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
inline constexpr uint32_t EFI_VARIABLE_RUNTIME_ACCESS = 0x4;

struct EFI_TIME {
  uint16_t Year;        // offset 0
  uint8_t Month;        // offset 2
  uint8_t Day;          // offset 3
  uint8_t Hour;         // offset 4
  uint8_t Minute;       // offset 5
  uint8_t Second;       // offset 6
  uint8_t Pad1;         // offset 7
  uint32_t Nanosecond;  // offset 8
  int16_t TimeZone;     // offset 12
  uint8_t Daylight;     // offset 14
  uint8_t Pad2;         // offset 15
};
static_assert(sizeof(EFI_TIME) == 16);
static_assert(offsetof(EFI_TIME, Nanosecond) == 8);

enum EFI_RESET_TYPE : uint32_t {
  EfiResetCold = 0,
  EfiResetShutdown = 2,
};

inline constexpr uint64_t EFI_FILE_MODE_READ = 0x1;
inline constexpr uint64_t EFI_FILE_MODE_WRITE = 0x2;
inline constexpr uint64_t EFI_FILE_MODE_CREATE = 0x8000000000000000ull;

struct EFI_TABLE_HEADER {
  uint64_t Signature;   // offset 0
  uint32_t Revision;    // offset 8
  uint32_t HeaderSize;  // offset 12
  uint32_t CRC32;       // offset 16
  uint32_t Reserved;    // offset 20
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

struct EFI_INPUT_KEY {
  uint16_t ScanCode;
  CHAR16 UnicodeChar;
};

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
  void* Reset;
  EFI_STATUS(EFIAPI* ReadKeyStroke)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* self, EFI_INPUT_KEY* key);
  EFI_EVENT WaitForKey;
};

// The shell swaps in its own protocol when the output is redirected. The
// application calls only the text output; the drivers also clear the
// screen, colour the text and hide the cursor.
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  void* Reset;
  EFI_STATUS(EFIAPI* OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, const CHAR16* string);
  void* TestString;
  void* QueryMode;
  void* SetMode;
  EFI_STATUS(EFIAPI* SetAttribute)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, UINTN attribute);
  EFI_STATUS(EFIAPI* ClearScreen)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self);
  void* SetCursorPosition;
  EFI_STATUS(EFIAPI* EnableCursor)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, bool visible);
  void* Mode;
};
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, SetAttribute) == 5 * sizeof(void*));
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, EnableCursor) == 8 * sizeof(void*));

struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  void* RaiseTPL;
  void* RestoreTPL;
  EFI_STATUS(EFIAPI* AllocatePages)(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages, uint64_t* memory);
  EFI_STATUS(EFIAPI* FreePages)(uint64_t memory, UINTN pages);
  void* GetMemoryMap;
  EFI_STATUS(EFIAPI* AllocatePool)(EFI_MEMORY_TYPE poolType, UINTN size, void** buffer);
  EFI_STATUS(EFIAPI* FreePool)(void* buffer);
  EFI_STATUS(EFIAPI* CreateEvent)
  (uint32_t type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notifyFunction, const void* notifyContext, EFI_EVENT* event);
  void* SetTimer;
  EFI_STATUS(EFIAPI* WaitForEvent)(UINTN numberOfEvents, EFI_EVENT* events, UINTN* index);
  EFI_STATUS(EFIAPI* SignalEvent)(EFI_EVENT event);
  EFI_STATUS(EFIAPI* CloseEvent)(EFI_EVENT event);
  void* CheckEvent;
  EFI_STATUS(EFIAPI* InstallProtocolInterface)
  (EFI_HANDLE* handle, const EFI_GUID* protocol, EFI_INTERFACE_TYPE interfaceType, void* interface);
  void* ReinstallProtocolInterface;
  EFI_STATUS(EFIAPI* UninstallProtocolInterface)(EFI_HANDLE handle, const EFI_GUID* protocol, void* interface);
  EFI_STATUS(EFIAPI* HandleProtocol)(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface);
  void* Reserved;
  EFI_STATUS(EFIAPI* RegisterProtocolNotify)(const EFI_GUID* protocol, EFI_EVENT event, void** registration);
  void* LocateHandle;
  EFI_STATUS(EFIAPI* LocateDevicePath)
  (const EFI_GUID* protocol, EFI_DEVICE_PATH_PROTOCOL** devicePath, EFI_HANDLE* device);
  EFI_STATUS(EFIAPI* InstallConfigurationTable)(const EFI_GUID* guid, void* table);
  EFI_STATUS(EFIAPI* LoadImage)
  (BOOLEAN bootPolicy, EFI_HANDLE parentImageHandle, void* devicePath, void* sourceBuffer, UINTN sourceSize,
   EFI_HANDLE* imageHandle);
  EFI_STATUS(EFIAPI* StartImage)(EFI_HANDLE imageHandle, UINTN* exitDataSize, CHAR16** exitData);
  void* Exit;
  void* UnloadImage;
  void* ExitBootServices;
  void* GetNextMonotonicCount;
  EFI_STATUS(EFIAPI* Stall)(UINTN microseconds);
  void* SetWatchdogTimer;
  void* ConnectController;
  void* DisconnectController;
  void* OpenProtocol;
  void* CloseProtocol;
  void* OpenProtocolInformation;
  void* ProtocolsPerHandle;
  EFI_STATUS(EFIAPI* LocateHandleBuffer)
  (EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID* protocol, void* searchKey, UINTN* handleCount,
   EFI_HANDLE** buffer);
  EFI_STATUS(EFIAPI* LocateProtocol)(const EFI_GUID* protocol, void* registration, void** interface);
  void* InstallMultipleProtocolInterfaces;
  void* UninstallMultipleProtocolInterfaces;
  void* CalculateCrc32;
  void* CopyMem;
  void* SetMem;
  EFI_STATUS(EFIAPI* CreateEventEx)
  (uint32_t type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notifyFunction, const void* notifyContext,
   const EFI_GUID* eventGroup, EFI_EVENT* event);
};
// Slot n (counted from 0 after the header) sits at 24 + n pointers.
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 24 + 2 * sizeof(void*));
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 24 + 5 * sizeof(void*));
static_assert(offsetof(EFI_BOOT_SERVICES, WaitForEvent) == 24 + 9 * sizeof(void*));
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == 24 + 7 * sizeof(void*));
static_assert(offsetof(EFI_BOOT_SERVICES, SignalEvent) == 24 + 10 * sizeof(void*));
static_assert(offsetof(EFI_BOOT_SERVICES, CloseEvent) == 24 + 11 * sizeof(void*));
static_assert(offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface) == 24 + 13 * sizeof(void*));
static_assert(offsetof(EFI_BOOT_SERVICES, UninstallProtocolInterface) == 24 + 15 * sizeof(void*));
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 24 + 16 * sizeof(void*));
static_assert(offsetof(EFI_BOOT_SERVICES, RegisterProtocolNotify) == 24 + 18 * sizeof(void*));
static_assert(offsetof(EFI_BOOT_SERVICES, LocateDevicePath) == 24 + 20 * sizeof(void*));
static_assert(offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) == 24 + 21 * sizeof(void*));
static_assert(offsetof(EFI_BOOT_SERVICES, LoadImage) == 24 + 22 * sizeof(void*));
static_assert(offsetof(EFI_BOOT_SERVICES, StartImage) == 24 + 23 * sizeof(void*));
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == 24 + 28 * sizeof(void*));
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandleBuffer) == 24 + 36 * sizeof(void*));
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 24 + 37 * sizeof(void*));
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 24 + 43 * sizeof(void*));
static_assert(sizeof(EFI_BOOT_SERVICES) == 24 + 44 * sizeof(void*));

struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  void* GetTime;
  void* SetTime;
  void* GetWakeupTime;
  void* SetWakeupTime;
  void* SetVirtualAddressMap;
  void* ConvertPointer;
  EFI_STATUS(EFIAPI* GetVariable)
  (const CHAR16* name, const EFI_GUID* vendor, uint32_t* attributes, UINTN* dataSize, void* data);
  void* GetNextVariableName;
  EFI_STATUS(EFIAPI* SetVariable)
  (const CHAR16* name, const EFI_GUID* vendor, uint32_t attributes, UINTN dataSize, const void* data);
  void* GetNextHighMonotonicCount;
  void(EFIAPI* ResetSystem)(EFI_RESET_TYPE type, EFI_STATUS status, UINTN dataSize, void* data);
};
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 24 + 6 * sizeof(void*));
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 24 + 8 * sizeof(void*));
static_assert(offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == 24 + 10 * sizeof(void*));

struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;  // offset 0
  void* VendorTable;    // offset 16
};
static_assert(offsetof(EFI_CONFIGURATION_TABLE, VendorTable) == 16);

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16* FirmwareVendor;
  uint32_t FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* StdErr;
  EFI_RUNTIME_SERVICES* RuntimeServices;
  EFI_BOOT_SERVICES* BootServices;
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* ConfigurationTable;
};
static_assert(offsetof(EFI_SYSTEM_TABLE, ConIn) == 24 + 3 * sizeof(void*));
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 24 + 8 * sizeof(void*));
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 24 + 11 * sizeof(void*));

struct EFI_FILE_PROTOCOL {
  uint64_t Revision;
  EFI_STATUS(EFIAPI* Open)
  (EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** newHandle, const CHAR16* fileName, uint64_t openMode,
   uint64_t attributes);
  EFI_STATUS(EFIAPI* Close)(EFI_FILE_PROTOCOL* self);
  // Closes the file whatever it answers; a warning when it was kept.
  EFI_STATUS(EFIAPI* Delete)(EFI_FILE_PROTOCOL* self);
  EFI_STATUS(EFIAPI* Read)(EFI_FILE_PROTOCOL* self, UINTN* bufferSize, void* buffer);
  EFI_STATUS(EFIAPI* Write)(EFI_FILE_PROTOCOL* self, UINTN* bufferSize, const void* buffer);
  EFI_STATUS(EFIAPI* GetPosition)(EFI_FILE_PROTOCOL* self, uint64_t* position);
  // kEfiFileEnd moves to the end of the file.
  EFI_STATUS(EFIAPI* SetPosition)(EFI_FILE_PROTOCOL* self, uint64_t position);
  EFI_STATUS(EFIAPI* GetInfo)
  (EFI_FILE_PROTOCOL* self, const EFI_GUID* informationType, UINTN* bufferSize, void* buffer);
  EFI_STATUS(EFIAPI* SetInfo)
  (EFI_FILE_PROTOCOL* self, const EFI_GUID* informationType, UINTN bufferSize, const void* buffer);
  EFI_STATUS(EFIAPI* Flush)(EFI_FILE_PROTOCOL* self);
};
static_assert(offsetof(EFI_FILE_PROTOCOL, Write) == 8 + 4 * sizeof(void*));
static_assert(offsetof(EFI_FILE_PROTOCOL, SetPosition) == 8 + 6 * sizeof(void*));
static_assert(offsetof(EFI_FILE_PROTOCOL, Flush) == 8 + 9 * sizeof(void*));

inline constexpr uint64_t kEfiFileEnd = ~0ull;

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  uint64_t Revision;
  EFI_STATUS(EFIAPI* OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* self, EFI_FILE_PROTOCOL** root);
};

// What the shell hands an application it starts: the words of its command
// line (the first is the command as typed) and its standard files.
struct EFI_SHELL_PARAMETERS_PROTOCOL {
  CHAR16** Argv;
  UINTN Argc;
  void* StdIn;
  void* StdOut;
  void* StdErr;
};

// The older shells' interface on the image handle, with the same words.
struct EFI_SHELL_INTERFACE {
  EFI_HANDLE ImageHandle;
  void* Info;
  CHAR16** Argv;
  UINTN Argc;
};
static_assert(offsetof(EFI_SHELL_INTERFACE, Argc) == 3 * sizeof(void*));

// The shell's own services. Only the open by name is called: it knows the
// shell's mappings ("fs0:") and its current directory, and answers a file
// of the file protocol.
struct EFI_SHELL_PROTOCOL {
  void* Reserved[24];  // Execute ... SetFileInfo
  EFI_STATUS(EFIAPI* OpenFileByName)(const CHAR16* fileName, EFI_FILE_PROTOCOL** file, uint64_t openMode);
};
static_assert(offsetof(EFI_SHELL_PROTOCOL, OpenFileByName) == 24 * sizeof(void*));

// Configuration-table entries and protocols the layer looks for.
inline constexpr EFI_GUID kAcpi10TableGuid = {
    0xEB9D2D30, 0x2D88, 0x11D3, {0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
inline constexpr EFI_GUID kAcpi20TableGuid = {
    0x8868E871, 0xE4F1, 0x11D3, {0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
inline constexpr EFI_GUID kEfiSystemPartitionGuid = {
    0xC12A7328, 0xF81F, 0x11D2, {0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B}};
inline constexpr EFI_GUID kDevicePathProtocolGuid = {
    0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID kSimpleFileSystemProtocolGuid = {
    0x964E5B22, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID kShellParametersProtocolGuid = {
    0x752F3136, 0x4E16, 0x4FDC, {0xA2, 0x2A, 0xE5, 0xF4, 0x68, 0x12, 0xF4, 0xCA}};
inline constexpr EFI_GUID kShellInterfaceGuid = {
    0x47C7B223, 0xC42A, 0x11D2, {0x8E, 0x57, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID kShellProtocolGuid = {
    0x6302D008, 0x7F9B, 0x4F30, {0x87, 0xAC, 0x60, 0xC9, 0xFE, 0xF5, 0xDA, 0x4E}};
