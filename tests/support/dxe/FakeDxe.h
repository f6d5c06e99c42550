// A fake of the DXE phase's services for host tests of drivers and firmware
// modules: the system table with boot and runtime services whose slots run
// against this object.
//
// - Handle database in install order: LocateHandleBuffer and LocateProtocol
//   answer in the order handles were created, which code that searches a
//   device by its place behind another relies on. A handle disappears with
//   its last protocol.
// - Protocols: Install/Uninstall/HandleProtocol/LocateProtocol; a protocol
//   that is installed twice on one handle is refused as the firmware does.
// - Events: CreateEvent, CreateEventEx into a group; SignalGroup() runs the
//   notifies of the group's events in creation order; SignalEvent runs the
//   event's notify (every event of its group for one in a group);
//   CloseEvent.
// - Protocol notifies: RegisterProtocolNotify; every install of the
//   protocol runs the event's notify, and LocateProtocol with the
//   registration answers the interfaces installed since, one per call
//   (EFI_NOT_FOUND when none is left), as the firmware does.
// - Pool: AllocatePool/FreePool with the memory type; live allocations are
//   counted (a test expects LivePool() == 0 after the code under test has
//   returned), and freeing an unknown pointer is recorded as an error.
//   FailPoolAt(n) makes the n-th allocation from now fail.
// - Variables with attributes (GetVariable/SetVariable), a write count per
//   variable, and write protection per variable (SetVariable then answers
//   EFI_ACCESS_DENIED).
// - LocateDevicePath: the handle with the protocol whose device path is the
//   longest whole-node prefix of the path given.
// - Configuration tables (also InstallConfigurationTable) and the HOB list (HobListBuilder writes a list with
//   its hand-off HOB first and the end-of-list HOB last).
// - Console: text output (UTF-16 converted to ASCII), attribute, clears and
//   cursor state.
// - Images: a LoadImage registry. A buffer whose bytes equal a registered
//   image loads as an image handle; StartImage runs the image's entry with
//   the fake's system table. Any other buffer fails to load.
// - A virtual clock in microseconds that Stall advances; a device model can
//   share it (Clock()).
// - Task priority: code runs at TPL_APPLICATION, a notify at its event's
//   TPL, and RunAt() runs a call at any level (a status code listener at
//   the level it registered for). Above TPL_NOTIFY the services that the
//   UEFI rules allow only up to TPL_NOTIFY (pool, event creation and
//   closing, the protocol and handle services, configuration tables, the
//   console) are refused and recorded as errors, where real firmware
//   asserts; SignalEvent and Stall are allowed at every level.
//
// One fake is active at a time (the firmware's slots carry no context): the
// constructor makes it the active one, the destructor releases it.
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "KivBase.h"
#include "PiHob.h"
#include "UefiSystemTable.h"

struct GuidLess {
  bool operator()(const EFI_GUID& a, const EFI_GUID& b) const { return std::memcmp(&a, &b, sizeof(EFI_GUID)) < 0; }
};
struct VariableKeyLess {
  bool operator()(const std::pair<std::u16string, EFI_GUID>& a, const std::pair<std::u16string, EFI_GUID>& b) const {
    if (a.first != b.first) {
      return a.first < b.first;
    }
    return GuidLess()(a.second, b.second);
  }
};
// The protocol an image handle carries.
inline constexpr EFI_GUID kFakeLoadedImageProtocolGuid = {
    0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline bool GuidEqual(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0; }

class FakeDxe {
 public:
  FakeDxe();
  ~FakeDxe();
  FakeDxe(const FakeDxe&) = delete;
  FakeDxe& operator=(const FakeDxe&) = delete;

  EFI_SYSTEM_TABLE* SystemTable() { return &mSystemTable; }
  EFI_BOOT_SERVICES* BootServices() { return &mBootServices; }
  EFI_RUNTIME_SERVICES* RuntimeServices() { return &mRuntimeServices; }
  EFI_HANDLE ImageHandle() { return mImageHandle; }

  // --- Handles and protocols (test side) ---
  // Installs on handle, or on a new handle when it is null; returns the handle.
  EFI_HANDLE Install(EFI_HANDLE handle, const EFI_GUID& protocol, void* interface);
  // Handles that carry the protocol, in install order.
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID& protocol) const;
  void* Interface(EFI_HANDLE handle, const EFI_GUID& protocol) const;
  size_t HandleCount() const { return mHandles.size(); }

  // --- Events ---
  // Runs the notify functions of the group's events.
  void SignalGroup(const EFI_GUID& group);
  size_t OpenEvents() const;
  // The TPLs of the open events, in creation order.
  std::vector<EFI_TPL> OpenEventTpls() const;
  size_t EventsInGroup(const EFI_GUID& group) const;

  // --- Pool ---
  size_t LivePool() const { return mPool.size(); }
  // Live allocations of one memory type.
  size_t LivePool(EFI_MEMORY_TYPE type) const;
  size_t PoolAllocations() const { return mPoolAllocations; }
  void FailPoolAt(size_t n) { mFailPoolAt = n; }

  // --- Variables ---
  struct Variable {
    std::vector<u8> Data;
    uint32_t Attributes = 0;
    size_t Writes = 0;
    bool WriteProtected = false;
  };
  void SetVariable(const std::u16string& name, const EFI_GUID& vendor, uint32_t attributes, std::vector<u8> data);
  // Null when the variable does not exist.
  const Variable* FindVariable(const std::u16string& name, const EFI_GUID& vendor) const;
  void ProtectVariable(const std::u16string& name, const EFI_GUID& vendor);
  size_t VariableWrites(const std::u16string& name, const EFI_GUID& vendor) const;

  // --- Configuration tables and HOBs ---
  // Replaces the entry of the same GUID, as the firmware does.
  void AddConfigurationTable(const EFI_GUID& guid, void* table);
  // Keeps the list and publishes it as the HOB-list configuration table.
  void SetHobList(std::vector<u8> list);

  // --- Console ---
  const std::string& Console() const { return mConsole; }
  void ClearConsoleLog() { mConsole.clear(); }
  UINTN Attribute() const { return mAttribute; }
  size_t Clears() const { return mClears; }
  bool CursorVisible() const { return mCursorVisible; }

  // --- Images ---
  using ImageEntryPoint = EFI_STATUS(EFIAPI*)(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);
  void RegisterImage(std::vector<u8> bytes, ImageEntryPoint entry);
  struct LoadedImage {
    EFI_HANDLE Parent;
    ImageEntryPoint Entry;
    bool Started;
    EFI_STATUS StartStatus;
  };
  // Every image loaded, in load order.
  const std::vector<std::unique_ptr<LoadedImage>>& Loads() const { return mLoads; }

  // --- Clock ---
  u64* Clock() { return &mClock; }

  // --- Task priority ---
  EFI_TPL Tpl() const { return mTpl; }
  // Runs call() at the level, then goes back to the level before.
  template <typename Call>
  void RunAt(EFI_TPL tpl, Call call) {
    const EFI_TPL before = mTpl;
    mTpl = tpl;
    call();
    mTpl = before;
  }

  // Faults of calls (a pool free of an unknown pointer, a double close);
  // a test expects none.
  const std::vector<std::string>& Errors() const { return mErrors; }

 private:
  struct Handle {
    std::vector<std::pair<EFI_GUID, void*>> Protocols;
  };
  struct Event {
    uint32_t Type;
    EFI_TPL Tpl;
    EFI_EVENT_NOTIFY Notify;
    const void* Context;
    EFI_GUID Group;
    bool Open;
  };
  // One RegisterProtocolNotify: the interfaces installed since, not yet located.
  struct Registration {
    EFI_GUID Protocol;
    Event* Target;
    std::vector<void*> Pending;
  };
  struct PoolBlock {
    size_t Size;
    EFI_MEMORY_TYPE Type;
  };

  static FakeDxe& Active();
  // False, with an error recorded, when the service is called above TPL_NOTIFY.
  bool AllowedAtTpl(const char* service);
  // Runs the event's notify at the event's level.
  void Notify(Event& event);
  Handle* Find(EFI_HANDLE handle) const;
  void DropEmpty(EFI_HANDLE handle);

  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE poolType, UINTN size, void** buffer);
  static EFI_STATUS EFIAPI FreePool(void* buffer);
  static EFI_STATUS EFIAPI CreateEventEx(uint32_t type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notifyFunction,
                                         const void* notifyContext, const EFI_GUID* eventGroup, EFI_EVENT* event);
  static EFI_STATUS EFIAPI CreateEvent(uint32_t type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notifyFunction,
                                       const void* notifyContext, EFI_EVENT* event);
  static EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID* protocol, EFI_EVENT event, void** registration);
  static EFI_STATUS EFIAPI SignalEvent(EFI_EVENT event);
  static EFI_STATUS EFIAPI CloseEvent(EFI_EVENT event);
  static EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE* handle, const EFI_GUID* protocol,
                                                    EFI_INTERFACE_TYPE interfaceType, void* interface);
  static EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* protocol, void* interface);
  static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface);
  static EFI_STATUS EFIAPI Stall(UINTN microseconds);
  static EFI_STATUS EFIAPI LocateDevicePath(const EFI_GUID* protocol, EFI_DEVICE_PATH_PROTOCOL** devicePath,
                                            EFI_HANDLE* device);
  static EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_GUID* guid, void* table);
  static EFI_STATUS EFIAPI LoadImage(BOOLEAN bootPolicy, EFI_HANDLE parentImageHandle, void* devicePath,
                                     void* sourceBuffer, UINTN sourceSize, EFI_HANDLE* imageHandle);
  static EFI_STATUS EFIAPI StartImage(EFI_HANDLE imageHandle, UINTN* exitDataSize, CHAR16** exitData);
  static EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID* protocol,
                                              void* searchKey, UINTN* handleCount, EFI_HANDLE** buffer);
  static EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID* protocol, void* registration, void** interface);
  static EFI_STATUS EFIAPI GetVariable(const CHAR16* name, const EFI_GUID* vendor, uint32_t* attributes,
                                       UINTN* dataSize, void* data);
  static EFI_STATUS EFIAPI SetVariableSlot(const CHAR16* name, const EFI_GUID* vendor, uint32_t attributes,
                                           UINTN dataSize, const void* data);
  static EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, const CHAR16* string);
  static EFI_STATUS EFIAPI SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, UINTN attribute);
  static EFI_STATUS EFIAPI ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self);
  static EFI_STATUS EFIAPI EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, bool visible);

  EFI_SYSTEM_TABLE mSystemTable{};
  EFI_BOOT_SERVICES mBootServices{};
  EFI_RUNTIME_SERVICES mRuntimeServices{};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL mConOut{};
  EFI_HANDLE mImageHandle;

  // Handles in creation order; a handle is the address of its record.
  std::vector<std::unique_ptr<Handle>> mHandles;
  std::vector<std::unique_ptr<Event>> mEvents;
  std::vector<std::unique_ptr<Registration>> mRegistrations;
  std::map<void*, PoolBlock> mPool;
  size_t mPoolAllocations = 0;
  size_t mFailPoolAt = 0;
  std::map<std::pair<std::u16string, EFI_GUID>, Variable, VariableKeyLess> mVariables;
  std::vector<EFI_CONFIGURATION_TABLE> mTables;
  std::vector<u8> mHobList;
  std::string mConsole;
  UINTN mAttribute = 0;
  size_t mClears = 0;
  bool mCursorVisible = true;
  std::vector<std::pair<std::vector<u8>, ImageEntryPoint>> mImages;
  std::vector<std::unique_ptr<LoadedImage>> mLoads;
  u64 mClock = 0;
  EFI_TPL mTpl = TPL_APPLICATION;
  std::vector<std::string> mErrors;
  Handle mImage;
};

// Writes a HOB list: the hand-off HOB, the HOBs added, the end of the list.
// The list's own address is known only when it is placed: FakeDxe::SetHobList
// points the hand-off HOB's end field at the list's last HOB.
class HobListBuilder {
 public:
  // The boot mode of the hand-off HOB (full configuration unless set).
  HobListBuilder& BootMode(EFI_BOOT_MODE mode);
  // A capsule HOB pointing at the capsule (the bytes must outlive the list).
  HobListBuilder& Capsule(const std::vector<u8>& capsule);
  // A capsule HOB with any base and length (for malformed cases).
  HobListBuilder& CapsuleAt(u64 base, u64 length);
  // Any HOB: type, declared length, and bytes after the generic header.
  HobListBuilder& Raw(uint16_t type, uint16_t length, const std::vector<u8>& body = {});
  std::vector<u8> Finish() const;

 private:
  std::vector<u8> mBody;
  EFI_BOOT_MODE mBootMode = BOOT_WITH_FULL_CONFIGURATION;
};
