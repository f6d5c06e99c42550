/*
 * Fakes the UEFI boot services, runtime variable services and text console on the host. The
 * constructor fills the service tables with static slots and makes this object the one Active()
 * returns, and each slot reaches the fake's state through Active(). Handles, events, protocol
 * notify registrations, pool blocks, variables, configuration tables and loaded images live in
 * members that tests set up and inspect through the public helpers. Most slots ask AllowedAtTpl
 * first, and refusals a test should notice are also recorded as text in mErrors. HobListBuilder
 * assembles a HOB list that SetHobList installs as a configuration table.
 */
#include "FakeDxe.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "UefiImageSecurity.h"

namespace {

FakeDxe* gActiveDxe = nullptr;

void Append(std::vector<u8>& bytes, const void* data, size_t size) {
  const u8* from = static_cast<const u8*>(data);
  bytes.insert(bytes.end(), from, from + size);
}

}  // namespace

FakeDxe::FakeDxe() : mImageHandle(&mImage) {
  mBootServices.AllocatePool = AllocatePool;
  mBootServices.FreePool = FreePool;
  mBootServices.CreateEvent = CreateEvent;
  mBootServices.RegisterProtocolNotify = RegisterProtocolNotify;
  mBootServices.CreateEventEx = CreateEventEx;
  mBootServices.SignalEvent = SignalEvent;
  mBootServices.CloseEvent = CloseEvent;
  mBootServices.InstallProtocolInterface = InstallProtocolInterface;
  mBootServices.UninstallProtocolInterface = UninstallProtocolInterface;
  mBootServices.HandleProtocol = HandleProtocol;
  mBootServices.Stall = Stall;
  mBootServices.LoadImage = LoadImage;
  mBootServices.StartImage = StartImage;
  mBootServices.LocateHandleBuffer = LocateHandleBuffer;
  mBootServices.LocateProtocol = LocateProtocol;
  mBootServices.LocateDevicePath = LocateDevicePath;
  mBootServices.InstallConfigurationTable = InstallConfigurationTable;
  mRuntimeServices.GetVariable = GetVariable;
  mRuntimeServices.SetVariable = SetVariableSlot;
  mConOut.OutputString = OutputString;
  mConOut.SetAttribute = SetAttribute;
  mConOut.ClearScreen = ClearScreen;
  mConOut.EnableCursor = EnableCursor;
  mSystemTable.ConOut = &mConOut;
  mSystemTable.BootServices = &mBootServices;
  mSystemTable.RuntimeServices = &mRuntimeServices;
  gActiveDxe = this;
}

// Frees pool blocks never given back; gActiveDxe is cleared only while it still names this fake,
// so ending an older fake leaves a newer one active.
FakeDxe::~FakeDxe() {
  for (auto& [block, info] : mPool) {
    std::free(block);
  }
  if (gActiveDxe == this) {
    gActiveDxe = nullptr;
  }
}

FakeDxe& FakeDxe::Active() { return *gActiveDxe; }

// Services run only up to TPL_NOTIFY; above it the call is recorded in mErrors as the service name
// and the TPL, and the caller returns EFI_INVALID_PARAMETER.
bool FakeDxe::AllowedAtTpl(const char* service) {
  if (mTpl <= TPL_NOTIFY) {
    return true;
  }
  mErrors.push_back(std::string(service) + " at TPL " + std::to_string(mTpl));
  return false;
}

void FakeDxe::Notify(Event& event) {
  // The notify function gets the event itself and its context, with const dropped for the notify
  // signature, and is handed to RunAt with the event's own TPL.
  RunAt(event.Tpl, [&]() { event.Notify(&event, const_cast<void*>(event.Context)); });
}

// Handles are the addresses of Handle records, so a handle is found by pointer comparison; a null
// or dropped handle gives nullptr.
FakeDxe::Handle* FakeDxe::Find(EFI_HANDLE handle) const {
  for (const auto& record : mHandles) {
    if (record.get() == handle) {
      return record.get();
    }
  }
  return nullptr;
}

void FakeDxe::DropEmpty(EFI_HANDLE handle) {
  // A handle lives while it carries a protocol: once its last protocol goes, the record is freed
  // and later calls treat the handle as unknown.
  std::erase_if(mHandles, [handle](const std::unique_ptr<Handle>& record) {
    return record.get() == handle && record->Protocols.empty();
  });
}

EFI_HANDLE FakeDxe::Install(EFI_HANDLE handle, const EFI_GUID& protocol, void* interface) {
  // handle is a copy, so passing nullptr asks for a new handle; on a refusal the handle passed in
  // comes back unchanged.
  EFI_STATUS status = InstallProtocolInterface(&handle, &protocol, EFI_NATIVE_INTERFACE, interface);
  if (EfiError(status)) {
    mErrors.push_back("test install refused");
  }
  return handle;
}

std::vector<EFI_HANDLE> FakeDxe::HandlesWith(const EFI_GUID& protocol) const {
  std::vector<EFI_HANDLE> handles;
  for (const auto& record : mHandles) {
    for (const auto& [guid, interface] : record->Protocols) {
      if (GuidEqual(guid, protocol)) {
        handles.push_back(record.get());
      }
    }
  }
  return handles;
}

void* FakeDxe::Interface(EFI_HANDLE handle, const EFI_GUID& protocol) const {
  Handle* record = Find(handle);
  if (record != nullptr) {
    for (const auto& [guid, interface] : record->Protocols) {
      if (GuidEqual(guid, protocol)) {
        return interface;
      }
    }
  }
  return nullptr;
}

// Each open member of the group that has a notify function runs, the signalled event among them,
// in creation order.
void FakeDxe::SignalGroup(const EFI_GUID& group) {
  // Notifies may create events; walk by index over those that existed.
  size_t count = mEvents.size();
  for (size_t index = 0; index < count; index++) {
    Event& event = *mEvents[index];
    if (event.Open && GuidEqual(event.Group, group) && event.Notify != nullptr) {
      Notify(event);
    }
  }
}

size_t FakeDxe::OpenEvents() const {
  return static_cast<size_t>(
      std::count_if(mEvents.begin(), mEvents.end(), [](const std::unique_ptr<Event>& event) { return event->Open; }));
}

std::vector<EFI_TPL> FakeDxe::OpenEventTpls() const {
  std::vector<EFI_TPL> tpls;
  for (const auto& record : mEvents) {
    if (record->Open) {
      tpls.push_back(record->Tpl);
    }
  }
  return tpls;
}

size_t FakeDxe::EventsInGroup(const EFI_GUID& group) const {
  return static_cast<size_t>(std::count_if(mEvents.begin(), mEvents.end(), [&](const std::unique_ptr<Event>& event) {
    return event->Open && GuidEqual(event->Group, group);
  }));
}

size_t FakeDxe::LivePool(EFI_MEMORY_TYPE type) const {
  return static_cast<size_t>(
      std::count_if(mPool.begin(), mPool.end(), [type](const auto& block) { return block.second.Type == type; }));
}

// Stores directly, without counting a write and regardless of a ProtectVariable mark, so a test
// can seed a variable the code under test may not change.
void FakeDxe::SetVariable(const std::u16string& name, const EFI_GUID& vendor, uint32_t attributes,
                          std::vector<u8> data) {
  Variable& variable = mVariables[{name, vendor}];
  variable.Data = std::move(data);
  variable.Attributes = attributes;
}

// An entry whose Attributes is 0 counts as absent; SetVariableSlot leaves such an entry behind
// when it deletes a variable.
const FakeDxe::Variable* FakeDxe::FindVariable(const std::u16string& name, const EFI_GUID& vendor) const {
  auto found = mVariables.find(std::pair{name, vendor});
  return found == mVariables.end() || found->second.Attributes == 0 ? nullptr : &found->second;
}

void FakeDxe::ProtectVariable(const std::u16string& name, const EFI_GUID& vendor) {
  // operator[] creates the entry if needed, so a name can be protected before it is ever written.
  mVariables[{name, vendor}].WriteProtected = true;
}

size_t FakeDxe::VariableWrites(const std::u16string& name, const EFI_GUID& vendor) const {
  auto found = mVariables.find(std::pair{name, vendor});
  return found == mVariables.end() ? 0 : found->second.Writes;
}

void FakeDxe::AddConfigurationTable(const EFI_GUID& guid, void* table) {
  // As the firmware's InstallConfigurationTable: one entry per GUID.
  std::erase_if(mTables, [&](const EFI_CONFIGURATION_TABLE& entry) { return GuidEqual(entry.VendorGuid, guid); });
  mTables.push_back({guid, table});
  // The count and the pointer are both refreshed after each change because push_back may move the
  // array; otherwise ConfigurationTable could point at the old storage.
  mSystemTable.NumberOfTableEntries = mTables.size();
  mSystemTable.ConfigurationTable = mTables.data();
}

void FakeDxe::SetHobList(std::vector<u8> list) {
  mHobList = std::move(list);
  // Only a list long enough for a handoff table and an end header is patched: EfiEndOfHobList gets
  // the address of the last generic header, taken after the move so it points into mHobList.
  if (mHobList.size() >= sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + sizeof(EFI_HOB_GENERIC_HEADER)) {
    u64 end = reinterpret_cast<uintptr_t>(mHobList.data() + mHobList.size() - sizeof(EFI_HOB_GENERIC_HEADER));
    std::memcpy(mHobList.data() + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList), &end, sizeof(end));
  }
  // Replaces an earlier list's entry under kEfiHobListGuid; the table points into mHobList, so a
  // later SetHobList moves it.
  AddConfigurationTable(kEfiHobListGuid, mHobList.data());
}

// --- The firmware's slots ---

EFI_STATUS EFIAPI FakeDxe::AllocatePool(EFI_MEMORY_TYPE poolType, UINTN size, void** buffer) {
  FakeDxe& dxe = Active();
  if (!dxe.AllowedAtTpl("AllocatePool")) {
    return EFI_INVALID_PARAMETER;
  }
  if (buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // mFailPoolAt counts down: set to 2, the first call takes it to 1 and succeeds, the second takes
  // it to 0 and fails, and 0 then lets every later call through.
  dxe.mPoolAllocations++;
  if (dxe.mFailPoolAt != 0 && --dxe.mFailPoolAt == 0) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Pool memory is not cleared: fill it, so that code relying on zeroes shows.
  void* block = std::malloc(size == 0 ? 1 : size);
  // A zero size still takes one byte, so each block has an address of its own as its key in mPool;
  // memset then writes nothing.
  std::memset(block, 0xAF, size);
  dxe.mPool[block] = {size, poolType};
  *buffer = block;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeDxe::FreePool(void* buffer) {
  FakeDxe& dxe = Active();
  if (!dxe.AllowedAtTpl("FreePool")) {
    return EFI_INVALID_PARAMETER;
  }
  // Only blocks still in mPool can be freed, so a second free of a block, or a pointer from
  // elsewhere, is refused and recorded.
  auto found = dxe.mPool.find(buffer);
  if (found == dxe.mPool.end()) {
    dxe.mErrors.push_back("FreePool of memory the pool did not give");
    return EFI_INVALID_PARAMETER;
  }
  std::free(buffer);
  dxe.mPool.erase(found);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeDxe::CreateEventEx(uint32_t type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notifyFunction,
                                         const void* notifyContext, const EFI_GUID* eventGroup, EFI_EVENT* event) {
  FakeDxe& dxe = Active();
  if (!dxe.AllowedAtTpl("CreateEvent")) {
    return EFI_INVALID_PARAMETER;
  }
  // A signal-type event must come with a notify function.
  if (event == nullptr || ((type & EVT_NOTIFY_SIGNAL) != 0 && notifyFunction == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_GUID group{};
  if (eventGroup != nullptr) {
    group = *eventGroup;
  }
  // Events are only closed, never freed before the fake ends, so an event handle keeps its address
  // and a stale handle is caught as closed rather than matching a newer event.
  dxe.mEvents.push_back(std::make_unique<Event>(Event{type, notifyTpl, notifyFunction, notifyContext, group, true}));
  *event = dxe.mEvents.back().get();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeDxe::CreateEvent(uint32_t type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notifyFunction,
                                       const void* notifyContext, EFI_EVENT* event) {
  return CreateEventEx(type, notifyTpl, notifyFunction, notifyContext, nullptr, event);
}

EFI_STATUS EFIAPI FakeDxe::RegisterProtocolNotify(const EFI_GUID* protocol, EFI_EVENT event, void** registration) {
  FakeDxe& dxe = Active();
  if (!dxe.AllowedAtTpl("RegisterProtocolNotify")) {
    return EFI_INVALID_PARAMETER;
  }
  if (protocol == nullptr || registration == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The event must be one this fake made and still open; the registration returned is the key
  // LocateProtocol takes to fetch interfaces queued for it.
  Event* target = nullptr;
  for (auto& record : dxe.mEvents) {
    if (record.get() == event && record->Open) {
      target = record.get();
    }
  }
  if (target == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  dxe.mRegistrations.push_back(std::make_unique<Registration>(Registration{*protocol, target, {}}));
  *registration = dxe.mRegistrations.back().get();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeDxe::SignalEvent(EFI_EVENT event) {
  FakeDxe& dxe = Active();
  for (auto& record : dxe.mEvents) {
    if (record.get() == event && record->Open) {
      // An event made with a group signals every open member of that group through SignalGroup;
      // one without a group runs only its own notify. No TPL check is made here.
      if (!GuidEqual(record->Group, EFI_GUID{})) {
        dxe.SignalGroup(record->Group);
      } else if (record->Notify != nullptr) {
        dxe.Notify(*record);
      }
      return EFI_SUCCESS;
    }
  }
  dxe.mErrors.push_back("SignalEvent of an unknown or closed event");
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI FakeDxe::CloseEvent(EFI_EVENT event) {
  FakeDxe& dxe = Active();
  if (!dxe.AllowedAtTpl("CloseEvent")) {
    return EFI_INVALID_PARAMETER;
  }
  for (auto& record : dxe.mEvents) {
    if (record.get() == event && record->Open) {
      // Closing only clears Open; the record stays, so its address is never handed to a new event.
      record->Open = false;
      return EFI_SUCCESS;
    }
  }
  dxe.mErrors.push_back("CloseEvent of an unknown or closed event");
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI FakeDxe::InstallProtocolInterface(EFI_HANDLE* handle, const EFI_GUID* protocol,
                                                    EFI_INTERFACE_TYPE interfaceType, void* interface) {
  FakeDxe& dxe = Active();
  if (!dxe.AllowedAtTpl("InstallProtocolInterface")) {
    return EFI_INVALID_PARAMETER;
  }
  if (handle == nullptr || protocol == nullptr || interfaceType != EFI_NATIVE_INTERFACE) {
    return EFI_INVALID_PARAMETER;
  }
  Handle* record = nullptr;
  // A null *handle makes a new handle; a given one must be known and must not already carry the
  // protocol, so a protocol appears at most once on a handle installed through this slot.
  if (*handle == nullptr) {
    dxe.mHandles.push_back(std::make_unique<Handle>());
    record = dxe.mHandles.back().get();
  } else {
    record = dxe.Find(*handle);
    if (record == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    for (const auto& [guid, existing] : record->Protocols) {
      if (GuidEqual(guid, *protocol)) {
        return EFI_INVALID_PARAMETER;
      }
    }
  }
  record->Protocols.push_back({*protocol, interface});
  *handle = record;
  // Notifies run after the install, in registration order; a notify may
  // register or install more.
  size_t count = dxe.mRegistrations.size();
  // count is taken first so registrations a notify adds do not see this install; each matching
  // open registration queues the interface in Pending before its notify runs, so the notify can
  // fetch it through LocateProtocol.
  for (size_t index = 0; index < count; index++) {
    Registration& registration = *dxe.mRegistrations[index];
    if (GuidEqual(registration.Protocol, *protocol) && registration.Target->Open) {
      registration.Pending.push_back(interface);
      if (registration.Target->Notify != nullptr) {
        dxe.Notify(*registration.Target);
      }
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeDxe::UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* protocol, void* interface) {
  FakeDxe& dxe = Active();
  if (!dxe.AllowedAtTpl("UninstallProtocolInterface")) {
    return EFI_INVALID_PARAMETER;
  }
  Handle* record = dxe.Find(handle);
  if (record == nullptr || protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (auto entry = record->Protocols.begin(); entry != record->Protocols.end(); ++entry) {
    // Both the GUID and the interface pointer must match; returning right after erase keeps the
    // loop off the invalidated iterator.
    if (GuidEqual(entry->first, *protocol) && entry->second == interface) {
      record->Protocols.erase(entry);
      dxe.DropEmpty(handle);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI FakeDxe::HandleProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface) {
  FakeDxe& dxe = Active();
  if (!dxe.AllowedAtTpl("HandleProtocol")) {
    return EFI_INVALID_PARAMETER;
  }
  if (protocol == nullptr || interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Handle* record = dxe.Find(handle);
  if (record == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (const auto& [guid, found] : record->Protocols) {
    if (GuidEqual(guid, *protocol)) {
      *interface = found;
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI FakeDxe::Stall(UINTN microseconds) {
  Active().mClock += microseconds;
  return EFI_SUCCESS;
}

namespace {

// Bytes of a path before its end node; SIZE_MAX for a node shorter than its
// header. Two well-formed paths that agree over the shorter one's bytes
// agree node by node: the node lengths are among the bytes compared.
size_t PathBodySize(const EFI_DEVICE_PATH_PROTOCOL* path) {
  // Node lengths are 16-bit little-endian at bytes 2 and 3 of each node: a 12-byte node followed
  // by the end node gives 12. A length below the header size is refused, since a length of 0 would
  // keep the walk on the same node.
  const u8* bytes = reinterpret_cast<const u8*>(path);
  size_t offset = 0;
  while (bytes[offset] != END_DEVICE_PATH_TYPE || bytes[offset + 1] != END_ENTIRE_DEVICE_PATH_SUBTYPE) {
    const size_t length = static_cast<size_t>(bytes[offset + 2]) | (static_cast<size_t>(bytes[offset + 3]) << 8);
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return SIZE_MAX;
    }
    offset += length;
  }
  return offset;
}

}  // namespace

EFI_STATUS EFIAPI FakeDxe::LocateDevicePath(const EFI_GUID* protocol, EFI_DEVICE_PATH_PROTOCOL** devicePath,
                                            EFI_HANDLE* device) {
  FakeDxe& dxe = Active();
  if (!dxe.AllowedAtTpl("LocateDevicePath")) {
    return EFI_INVALID_PARAMETER;
  }
  if (protocol == nullptr || devicePath == nullptr || *devicePath == nullptr || device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const size_t size = PathBodySize(*devicePath);
  if (size == SIZE_MAX) {
    return EFI_INVALID_PARAMETER;
  }
  // Among handles carrying both the protocol and a device path, the one whose path is the longest
  // prefix of the given path wins, a tie keeping the earlier handle. Example: given A/B/end, a
  // handle on A/end matches over A's bytes, a handle on A/B/end beats it, and *devicePath advances
  // to the end node.
  EFI_HANDLE best = nullptr;
  size_t bestSize = 0;
  for (EFI_HANDLE handle : dxe.HandlesWith(*protocol)) {
    auto* own = static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(dxe.Interface(handle, kDevicePathProtocolGuid));
    if (own == nullptr) {
      continue;
    }
    const size_t ownSize = PathBodySize(own);
    if (ownSize == SIZE_MAX || ownSize > size || (best != nullptr && ownSize <= bestSize) ||
        std::memcmp(own, *devicePath, ownSize) != 0) {
      continue;
    }
    best = handle;
    bestSize = ownSize;
  }
  if (best == nullptr) {
    return EFI_NOT_FOUND;
  }
  *device = best;
  *devicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<u8*>(*devicePath) + bestSize);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeDxe::InstallConfigurationTable(const EFI_GUID* guid, void* table) {
  FakeDxe& dxe = Active();
  if (!dxe.AllowedAtTpl("InstallConfigurationTable")) {
    return EFI_INVALID_PARAMETER;
  }
  if (guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A null table removes the GUID's entry, answering EFI_NOT_FOUND when there was none; otherwise
  // the table is added or replaces the GUID's entry.
  if (table == nullptr) {
    const size_t before = dxe.mTables.size();
    std::erase_if(dxe.mTables,
                  [&](const EFI_CONFIGURATION_TABLE& entry) { return GuidEqual(entry.VendorGuid, *guid); });
    dxe.mSystemTable.NumberOfTableEntries = dxe.mTables.size();
    dxe.mSystemTable.ConfigurationTable = dxe.mTables.data();
    return before == dxe.mTables.size() ? EFI_NOT_FOUND : EFI_SUCCESS;
  }
  dxe.AddConfigurationTable(*guid, table);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeDxe::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID* protocol, void*,
                                              UINTN* handleCount, EFI_HANDLE** buffer) {
  FakeDxe& dxe = Active();
  if (!dxe.AllowedAtTpl("LocateHandleBuffer")) {
    return EFI_INVALID_PARAMETER;
  }
  if (handleCount == nullptr || buffer == nullptr || (searchType == ByProtocol && protocol == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<EFI_HANDLE> handles;
  if (searchType == AllHandles) {
    for (const auto& record : dxe.mHandles) {
      handles.push_back(record.get());
    }
  } else if (searchType == ByProtocol) {
    handles = dxe.HandlesWith(*protocol);
  } else {
    return EFI_INVALID_PARAMETER;
  }
  if (handles.empty()) {
    return EFI_NOT_FOUND;
  }
  void* block = nullptr;
  // The buffer comes from this fake's own AllocatePool, so the caller must FreePool it, it counts
  // in LivePool(EfiBootServicesData) until then, and mFailPoolAt can make this call fail.
  EFI_STATUS status = AllocatePool(EfiBootServicesData, handles.size() * sizeof(EFI_HANDLE), &block);
  if (EfiError(status)) {
    return status;
  }
  std::memcpy(block, handles.data(), handles.size() * sizeof(EFI_HANDLE));
  *handleCount = handles.size();
  *buffer = static_cast<EFI_HANDLE*>(block);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeDxe::LocateProtocol(const EFI_GUID* protocol, void* registration, void** interface) {
  FakeDxe& dxe = Active();
  if (!dxe.AllowedAtTpl("LocateProtocol")) {
    return EFI_INVALID_PARAMETER;
  }
  if (protocol == nullptr || interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // With a registration, interfaces come one at a time in install order from the queue
  // InstallProtocolInterface filled: two installs then three calls give the first, the second,
  // then EFI_NOT_FOUND. An unknown registration is refused.
  if (registration != nullptr) {
    for (auto& record : dxe.mRegistrations) {
      if (record.get() == registration) {
        if (record->Pending.empty()) {
          *interface = nullptr;
          return EFI_NOT_FOUND;
        }
        *interface = record->Pending.front();
        record->Pending.erase(record->Pending.begin());
        return EFI_SUCCESS;
      }
    }
    return EFI_INVALID_PARAMETER;
  }
  // Without a registration, the interface on the oldest handle carrying the protocol is returned.
  std::vector<EFI_HANDLE> handles = dxe.HandlesWith(*protocol);
  if (handles.empty()) {
    *interface = nullptr;
    return EFI_NOT_FOUND;
  }
  *interface = dxe.Interface(handles.front(), *protocol);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeDxe::GetVariable(const CHAR16* name, const EFI_GUID* vendor, uint32_t* attributes,
                                       UINTN* dataSize, void* data) {
  FakeDxe& dxe = Active();
  if (name == nullptr || vendor == nullptr || dataSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const Variable* variable = dxe.FindVariable(name, *vendor);
  if (variable == nullptr) {
    return EFI_NOT_FOUND;
  }
  // The size check comes before the data check, so a caller may pass a too-small size with null
  // data to learn the size; a variable of 0 bytes still needs non-null data.
  if (*dataSize < variable->Data.size()) {
    *dataSize = variable->Data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::memcpy(data, variable->Data.data(), variable->Data.size());
  *dataSize = variable->Data.size();
  if (attributes != nullptr) {
    *attributes = variable->Attributes;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeDxe::SetVariableSlot(const CHAR16* name, const EFI_GUID* vendor, uint32_t attributes,
                                           UINTN dataSize, const void* data) {
  FakeDxe& dxe = Active();
  if (name == nullptr || name[0] == 0 || vendor == nullptr || (dataSize != 0 && data == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  // operator[] creates the entry even when deleting a name never set; a protected entry is refused
  // before any write is counted.
  Variable& variable = dxe.mVariables[{name, *vendor}];
  if (variable.WriteProtected) {
    return EFI_ACCESS_DENIED;
  }
  variable.Writes++;
  // Size 0 or attributes 0 deletes: the data is cleared and Attributes set to 0, which hides the
  // entry from FindVariable and GetVariable, and the write still counts.
  if (dataSize == 0 || attributes == 0) {
    variable.Data.clear();
    variable.Attributes = 0;
    return EFI_SUCCESS;
  }
  variable.Data.assign(static_cast<const u8*>(data), static_cast<const u8*>(data) + dataSize);
  variable.Attributes = attributes;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeDxe::OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, const CHAR16* string) {
  FakeDxe& dxe = Active();
  if (!dxe.AllowedAtTpl("OutputString")) {
    return EFI_INVALID_PARAMETER;
  }
  // Each CHAR16 below 0x80 is kept as a char and any other becomes '?', so 'é' shows as '?'.
  for (; *string != 0; string++) {
    dxe.mConsole += *string < 0x80 ? static_cast<char>(*string) : '?';
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeDxe::SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN attribute) {
  if (!Active().AllowedAtTpl("SetAttribute")) {
    return EFI_INVALID_PARAMETER;
  }
  Active().mAttribute = attribute;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeDxe::ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*) {
  if (!Active().AllowedAtTpl("ClearScreen")) {
    return EFI_INVALID_PARAMETER;
  }
  Active().mClears++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeDxe::EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, bool visible) {
  if (!Active().AllowedAtTpl("EnableCursor")) {
    return EFI_INVALID_PARAMETER;
  }
  Active().mCursorVisible = visible;
  return EFI_SUCCESS;
}

// --- HOB lists ---

HobListBuilder& HobListBuilder::Capsule(const std::vector<u8>& capsule) {
  // The HOB records the vector's own address, so the vector must outlive every use of the finished
  // list.
  return CapsuleAt(reinterpret_cast<uintptr_t>(capsule.data()), capsule.size());
}

HobListBuilder& HobListBuilder::CapsuleAt(u64 base, u64 length) {
  // The body is the base then the length, 8 bytes each in host byte order, after a header whose
  // length is sizeof(EFI_HOB_UEFI_CAPSULE).
  std::vector<u8> body;
  Append(body, &base, 8);
  Append(body, &length, 8);
  return Raw(EFI_HOB_TYPE_UEFI_CAPSULE, sizeof(EFI_HOB_UEFI_CAPSULE), body);
}

HobListBuilder& HobListBuilder::BootMode(EFI_BOOT_MODE mode) {
  mBootMode = mode;
  return *this;
}

HobListBuilder& HobListBuilder::Raw(uint16_t type, uint16_t length, const std::vector<u8>& body) {
  // The header's length is the caller's, not taken from body.size(); HOBs follow one another in
  // mBody in call order.
  EFI_HOB_GENERIC_HEADER header{type, length, 0};
  Append(mBody, &header, sizeof(header));
  Append(mBody, body.data(), body.size());
  return *this;
}

std::vector<u8> HobListBuilder::Finish() const {
  std::vector<u8> list;
  // The list is the handoff table, then the added HOBs in order, then the end HOB; EfiEndOfHobList
  // stays 0 here because the final address is known only once SetHobList holds the list.
  EFI_HOB_HANDOFF_INFO_TABLE handoff{};
  handoff.Header = {EFI_HOB_TYPE_HANDOFF, sizeof(handoff), 0};
  handoff.Version = 9;
  handoff.BootMode = mBootMode;
  Append(list, &handoff, sizeof(handoff));
  Append(list, mBody.data(), mBody.size());
  EFI_HOB_GENERIC_HEADER end{EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(end), 0};
  Append(list, &end, sizeof(end));
  return list;
}

void FakeDxe::RegisterImage(std::vector<u8> bytes, ImageEntryPoint entry) {
  mImages.emplace_back(std::move(bytes), entry);
}

EFI_STATUS EFIAPI FakeDxe::LoadImage(BOOLEAN bootPolicy, EFI_HANDLE parentImageHandle, void* devicePath,
                                     void* sourceBuffer, UINTN sourceSize, EFI_HANDLE* imageHandle) {
  FakeDxe& dxe = Active();
  // Only loads from a memory buffer without boot policy are served; a device path load is recorded
  // and gets EFI_UNSUPPORTED.
  if (imageHandle == nullptr || parentImageHandle == nullptr || (sourceBuffer == nullptr && devicePath == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  if (bootPolicy != 0 || sourceBuffer == nullptr) {
    dxe.mErrors.push_back("LoadImage from a device path");
    return EFI_UNSUPPORTED;
  }
  const u8* bytes = static_cast<const u8*>(sourceBuffer);
  for (const auto& [image, entry] : dxe.mImages) {
    if (image.size() == sourceSize && std::equal(image.begin(), image.end(), bytes)) {
      // A match gets a new handle carrying the fake loaded-image protocol, holding its parent and
      // entry point, not started, with EFI_NOT_READY as its status until StartImage.
      dxe.mLoads.push_back(std::make_unique<LoadedImage>(LoadedImage{parentImageHandle, entry, false, EFI_NOT_READY}));
      *imageHandle = dxe.Install(nullptr, kFakeLoadedImageProtocolGuid, dxe.mLoads.back().get());
      return EFI_SUCCESS;
    }
  }
  return kEfiErrorBit | 1;  // EFI_LOAD_ERROR
}

EFI_STATUS EFIAPI FakeDxe::StartImage(EFI_HANDLE imageHandle, UINTN*, CHAR16**) {
  FakeDxe& dxe = Active();
  // Only handles made by LoadImage carry the fake loaded-image protocol; the entry point then runs
  // at once with this fake's system table, and its status is kept in StartStatus and returned.
  auto* image = static_cast<LoadedImage*>(dxe.Interface(imageHandle, kFakeLoadedImageProtocolGuid));
  if (image == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  image->Started = true;
  image->StartStatus = image->Entry(imageHandle, &dxe.mSystemTable);
  return image->StartStatus;
}
