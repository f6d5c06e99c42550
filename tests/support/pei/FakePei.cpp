/*
 * Implements a host-side PEI core: the C-callable service and PPI entry points in the anonymous
 * namespace recover the owning FakePei from the pointer they receive and forward to its Do*
 * methods. The HOB list is one fixed, zero-filled buffer that starts with the hand-off HOB and
 * ends with an end-of-list HOB at mHobEnd, which is rewritten after every append; the boot mode is
 * kept inside that hand-off HOB. PPI and notify descriptors are stored as pointers, not copies, in
 * registration order. Callback notifications fire during install or registration, and dispatch
 * notifications fire only from DispatchPoint. Volume and file handles are addresses inside each
 * volume's slot block, and page allocations are heap blocks that are kept until the fake is
 * destroyed.
 */
#include "FakePei.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>

namespace {

// The HOB list never grows past this size; once it is full, DoCreateHob answers
// EFI_OUT_OF_RESOURCES.
constexpr size_t kHobListSize = 256 * 1024;
// Fills the body of each new HOB, so bytes a module never wrote stand out from zeroes.
constexpr uint8_t kFreshHobByte = 0xA5;

// Compares GUIDs byte for byte, so two GUIDs are equal only when all 16 bytes match.
bool SameGuid(const EFI_GUID& left, const EFI_GUID& right) { return memcmp(&left, &right, sizeof(EFI_GUID)) == 0; }

// Each trampoline finds its FakePei through the services pointer and hands the call to the
// matching Do* method unchanged.
EFI_STATUS EFIAPI InstallPpiService(const EFI_PEI_SERVICES** services, const EFI_PEI_PPI_DESCRIPTOR* list) {
  return FakePei::From(services).DoInstallPpi(list);
}
EFI_STATUS EFIAPI LocatePpiService(const EFI_PEI_SERVICES** services, const EFI_GUID* guid, UINTN instance,
                                   EFI_PEI_PPI_DESCRIPTOR** descriptor, void** ppi) {
  return FakePei::From(services).DoLocatePpi(guid, instance, descriptor, ppi);
}
EFI_STATUS EFIAPI NotifyPpiService(const EFI_PEI_SERVICES** services, const EFI_PEI_NOTIFY_DESCRIPTOR* list) {
  return FakePei::From(services).DoNotifyPpi(list);
}
EFI_STATUS EFIAPI GetBootModeService(const EFI_PEI_SERVICES** services, EFI_BOOT_MODE* mode) {
  *mode = FakePei::From(services).BootMode();
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SetBootModeService(const EFI_PEI_SERVICES** services, EFI_BOOT_MODE mode) {
  FakePei::From(services).SetBootMode(mode);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI GetHobListService(const EFI_PEI_SERVICES** services, void** list) {
  *list = FakePei::From(services).HobList();
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI CreateHobService(const EFI_PEI_SERVICES** services, uint16_t type, uint16_t length, void** hob) {
  return FakePei::From(services).DoCreateHob(type, length, hob);
}
EFI_STATUS EFIAPI FindNextVolumeService(const EFI_PEI_SERVICES** services, UINTN instance, EFI_PEI_FV_HANDLE* volume) {
  return FakePei::From(services).DoFindNextVolume(instance, volume);
}
EFI_STATUS EFIAPI AllocatePagesService(const EFI_PEI_SERVICES** services, EFI_MEMORY_TYPE type, UINTN pages,
                                       EFI_PHYSICAL_ADDRESS* memory) {
  return FakePei::From(services).DoAllocatePages(type, pages, memory);
}

// The firmware volume and variable PPI callbacks use their This pointer instead, because the PPI
// struct is the first member of a box that also holds the owner.
EFI_STATUS EFIAPI FindFileByName(const EFI_PEI_FIRMWARE_VOLUME_PPI* self, const EFI_GUID* name,
                                 EFI_PEI_FV_HANDLE* volume, EFI_PEI_FILE_HANDLE* file) {
  return FakePei::FromVolumePpi(self).DoFindFileByName(name, volume, file);
}
EFI_STATUS EFIAPI GetFileInfo(const EFI_PEI_FIRMWARE_VOLUME_PPI* self, EFI_PEI_FILE_HANDLE file,
                              EFI_FV_FILE_INFO* info) {
  return FakePei::FromVolumePpi(self).DoGetFileInfo(file, info);
}
EFI_STATUS EFIAPI GetVolumeInfo(const EFI_PEI_FIRMWARE_VOLUME_PPI* self, EFI_PEI_FV_HANDLE volume, EFI_FV_INFO* info) {
  return FakePei::FromVolumePpi(self).DoGetVolumeInfo(volume, info);
}
EFI_STATUS EFIAPI GetVariable(const EFI_PEI_READ_ONLY_VARIABLE2_PPI* self, const CHAR16* name, const EFI_GUID* guid,
                              uint32_t* attributes, UINTN* size, void* data) {
  return FakePei::FromVariablePpi(self).DoGetVariable(name, guid, attributes, size, data);
}

}  // namespace

// The parentheses after new[] zero the whole HOB buffer. Service slots not assigned below stay
// null, because mTable is value-initialised.
FakePei::FakePei(FakePcdDatabase* pcds) : mHobs(new uint8_t[kHobListSize]()) {
  mTable.InstallPpi = InstallPpiService;
  mTable.LocatePpi = LocatePpiService;
  mTable.NotifyPpi = NotifyPpiService;
  mTable.GetBootMode = GetBootModeService;
  mTable.SetBootMode = SetBootModeService;
  mTable.GetHobList = GetHobListService;
  mTable.CreateHob = CreateHobService;
  mTable.FfsFindNextVolume = FindNextVolumeService;
  mTable.AllocatePages = AllocatePagesService;

  // The hand-off HOB must come first: BootMode, SetBootMode and WriteEndOfList all reach it by
  // casting the start of mHobs.
  EFI_HOB_HANDOFF_INFO_TABLE handoff{};
  handoff.Header = {EFI_HOB_TYPE_HANDOFF, sizeof(handoff), 0};
  handoff.Version = 9;
  memcpy(mHobs.get(), &handoff, sizeof(handoff));
  // mHobEnd points at the end-of-list HOB, not past it, so the next HOB overwrites that HOB and a
  // fresh one is written behind it.
  mHobEnd = sizeof(handoff);
  WriteEndOfList();

  // The PPI boxes are filled before InstallPpi, because installing can run notify callbacks that
  // call straight into them.
  mVolumePpi.ppi.FindFileByName = FindFileByName;
  mVolumePpi.ppi.GetFileInfo = GetFileInfo;
  mVolumePpi.ppi.GetVolumeInfo = GetVolumeInfo;
  mVolumePpi.owner = this;
  mVariablePpi.ppi.GetVariable = GetVariable;
  mVariablePpi.owner = this;
  InstallPpi(gEfiFirmwareFileSystem2Guid, &mVolumePpi.ppi);
  InstallPpi(gEfiPeiReadOnlyVariable2PpiGuid, &mVariablePpi.ppi);
  // Without a PCD database, locating the PCD PPI returns EFI_NOT_FOUND.
  if (pcds != nullptr) {
    InstallPpi(gPcdPpiGuid, pcds->Ppi());
  }
}

FakePei::~FakePei() = default;

FakePei& FakePei::From(const EFI_PEI_SERVICES** services) {
  // Services() hands out the address of mPointer.table, which is the first member of
  // ServicesPointer, so the same address read as the whole struct reaches owner.
  return *reinterpret_cast<const ServicesPointer*>(services)->owner;
}

EFI_HOB_HANDOFF_INFO_TABLE* FakePei::Handoff() { return reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(mHobs.get()); }

EFI_BOOT_MODE FakePei::BootMode() const {
  // Reads the boot mode from the hand-off HOB, so GetBootMode and a module walking the HOB list
  // see the same value.
  return reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(mHobs.get())->BootMode;
}

void FakePei::SetBootMode(EFI_BOOT_MODE mode) { Handoff()->BootMode = mode; }

void FakePei::AddRawHob(uint16_t type, uint16_t length) {
  // Requires room for this header plus the end-of-list HOB. On failure, ASSERT_LE returns from
  // this method before anything is written.
  ASSERT_LE(mHobEnd + 2 * sizeof(EFI_HOB_GENERIC_HEADER), kHobListSize);
  const EFI_HOB_GENERIC_HEADER header = {type, length, 0};
  // Only the 8-byte header is stored, and mHobEnd moves by 8 whatever length says. A length other
  // than 8 therefore leaves the list broken on purpose, with the next HOB not where the header
  // points.
  memcpy(mHobs.get() + mHobEnd, &header, sizeof(header));
  mHobEnd += sizeof(header);
  WriteEndOfList();
}

void FakePei::WriteEndOfList() {
  // The end-of-list HOB is written without advancing mHobEnd, and the hand-off HOB's
  // EfiEndOfHobList is updated to its address on every append.
  const EFI_HOB_GENERIC_HEADER end = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  memcpy(mHobs.get() + mHobEnd, &end, sizeof(end));
  Handoff()->EfiEndOfHobList = reinterpret_cast<uintptr_t>(mHobs.get() + mHobEnd);
}

EFI_STATUS FakePei::DoCreateHob(uint16_t type, uint16_t length, void** hob) {
  if (mFailCreateHob) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The length is rounded up to a multiple of 8; for example, 13 becomes 16 and 24 stays 24.
  const size_t rounded = (static_cast<size_t>(length) + 7) & ~size_t{7};
  // Lengths shorter than a header are refused, and so are lengths whose rounding would not fit the
  // 16-bit HobLength, such as 0xFFFA, which rounds to 0x10000.
  if (length < sizeof(EFI_HOB_GENERIC_HEADER) || rounded > 0xFFFF) {
    return EFI_INVALID_PARAMETER;
  }
  // The extra header's worth of room keeps space for the end-of-list HOB that follows.
  if (mHobEnd + rounded + sizeof(EFI_HOB_GENERIC_HEADER) > kHobListSize) {
    return EFI_OUT_OF_RESOURCES;
  }
  uint8_t* place = mHobs.get() + mHobEnd;
  memset(place, kFreshHobByte, rounded);
  // The header records the rounded length, not the one requested, so walkers step by the padded
  // size.
  const EFI_HOB_GENERIC_HEADER header = {type, static_cast<uint16_t>(rounded), 0};
  memcpy(place, &header, sizeof(header));
  mHobEnd += rounded;
  WriteEndOfList();
  *hob = place;
  return EFI_SUCCESS;
}

EFI_HOB_GUID_TYPE* FakePei::AddGuidHob(const EFI_GUID& name, std::span<const uint8_t> data) {
  void* hob = nullptr;
  // EFI_HOB_GUID_TYPE is the 8-byte header plus the 16-byte GUID, 24 bytes in all. 0xFFF8 is the
  // largest multiple of 8 that HobLength can hold, so at most 0xFFE0 data bytes fit.
  EXPECT_LE(data.size(), 0xFFF8 - sizeof(EFI_HOB_GUID_TYPE));
  // The failure switch is lifted only for this call, so a test can seed HOBs after FailCreateHob
  // while the module's own CreateHob calls keep failing.
  const bool saved = mFailCreateHob;
  mFailCreateHob = false;
  EFI_STATUS status =
      DoCreateHob(EFI_HOB_TYPE_GUID_EXTENSION, static_cast<uint16_t>(sizeof(EFI_HOB_GUID_TYPE) + data.size()), &hob);
  mFailCreateHob = saved;
  EXPECT_EQ(status, EFI_SUCCESS);
  auto* guidHob = static_cast<EFI_HOB_GUID_TYPE*>(hob);
  guidHob->Name = name;
  if (!data.empty()) {
    memcpy(reinterpret_cast<uint8_t*>(guidHob) + sizeof(EFI_HOB_GUID_TYPE), data.data(), data.size());
  }
  return guidHob;
}

std::vector<EFI_HOB_GUID_TYPE*> FakePei::GuidHobs(const EFI_GUID& name) {
  std::vector<EFI_HOB_GUID_TYPE*> found;
  // Walks the list from the hand-off HOB up to, but not including, the end-of-list HOB.
  for (size_t offset = 0; offset < mHobEnd;) {
    EFI_HOB_GENERIC_HEADER header;
    memcpy(&header, mHobs.get() + offset, sizeof(header));
    // A header shorter than itself, such as one from AddRawHob with length 0, is stepped over by 8
    // bytes so the walk cannot stall.
    if (header.HobLength < sizeof(header)) {
      offset += sizeof(header);
      continue;
    }
    auto* hob = reinterpret_cast<EFI_HOB_GUID_TYPE*>(mHobs.get() + offset);
    if (header.HobType == EFI_HOB_TYPE_GUID_EXTENSION && SameGuid(hob->Name, name)) {
      found.push_back(hob);
    }
    offset += header.HobLength;
  }
  return found;
}

std::span<uint8_t> FakePei::Data(EFI_HOB_GUID_TYPE* hob) {
  // The span runs to the rounded HobLength, so it includes padding. For example, 5 data bytes give
  // a 32-byte HOB and an 8-byte span.
  return {reinterpret_cast<uint8_t*>(hob) + sizeof(EFI_HOB_GUID_TYPE),
          hob->Header.HobLength - sizeof(EFI_HOB_GUID_TYPE)};
}

void FakePei::InstallPpi(const EFI_GUID& name, const void* ppi) {
  // Both containers are deques, so earlier GUIDs and descriptors keep their addresses as later
  // ones are pushed, and the stored pointers stay valid.
  mOwnGuids.push_back(name);
  // Each PPI the fake installs itself is a one-entry list, ended by the terminate flag.
  mOwnDescriptors.push_back(
      {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &mOwnGuids.back(), ppi});
  EXPECT_EQ(DoInstallPpi(&mOwnDescriptors.back()), EFI_SUCCESS);
}

void FakePei::CallNotify(const EFI_PEI_NOTIFY_DESCRIPTOR* notify, const EFI_PEI_PPI_DESCRIPTOR* ppi) {
  // The PEI notify signature takes non-const pointers, hence the casts; the fake itself never
  // writes through them.
  notify->Notify(Services(), const_cast<EFI_PEI_NOTIFY_DESCRIPTOR*>(notify), const_cast<void*>(ppi->Ppi));
}

EFI_STATUS FakePei::DoInstallPpi(const EFI_PEI_PPI_DESCRIPTOR* list) {
  if (list == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const size_t first = mPpis.size();
  // The list is read until a descriptor carries the terminate flag. A descriptor without the PPI
  // flag removes everything this call added and fails the whole list.
  for (const EFI_PEI_PPI_DESCRIPTOR* descriptor = list;; descriptor++) {
    if ((descriptor->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0) {
      mPpis.resize(first);
      return EFI_INVALID_PARAMETER;
    }
    mPpis.push_back(descriptor);
    if ((descriptor->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) {
      break;
    }
  }
  // Callback notifications run at once, in the order they were registered.
  for (size_t index = first; index < mPpis.size(); index++) {
    // The notify list is copied for each PPI, so a callback that registers more notifications does
    // not invalidate the loop.
    const std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR*> notifies = mNotifies;
    for (const EFI_PEI_NOTIFY_DESCRIPTOR* notify : notifies) {
      if ((notify->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK) != 0 &&
          SameGuid(*notify->Guid, *mPpis[index]->Guid)) {
        CallNotify(notify, mPpis[index]);
      }
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS FakePei::DoLocatePpi(const EFI_GUID* guid, UINTN instance, EFI_PEI_PPI_DESCRIPTOR** descriptor, void** ppi) {
  UINTN seen = 0;
  for (const EFI_PEI_PPI_DESCRIPTOR* installed : mPpis) {
    // seen counts only GUID matches, because && short-circuits. Instance 0 is the first installed,
    // and instance 1 skips one match.
    if (SameGuid(*installed->Guid, *guid) && seen++ == instance) {
      // Either output may be null when the caller wants only the other.
      if (descriptor != nullptr) {
        *descriptor = const_cast<EFI_PEI_PPI_DESCRIPTOR*>(installed);
      }
      if (ppi != nullptr) {
        *ppi = const_cast<void*>(installed->Ppi);
      }
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS FakePei::DoNotifyPpi(const EFI_PEI_NOTIFY_DESCRIPTOR* list) {
  if (list == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const size_t first = mNotifies.size();
  for (const EFI_PEI_NOTIFY_DESCRIPTOR* notify = list;; notify++) {
    // Each descriptor must carry at least one notify type. Otherwise this call's additions are
    // dropped and the list is refused.
    if ((notify->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES) == 0) {
      mNotifies.resize(first);
      return EFI_INVALID_PARAMETER;
    }
    mNotifies.push_back(notify);
    if ((notify->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) {
      break;
    }
  }
  // A callback registered for a PPI already installed runs now.
  for (size_t index = first; index < mNotifies.size(); index++) {
    // Dispatch-type entries are kept but wait for DispatchPoint.
    if ((mNotifies[index]->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK) == 0) {
      continue;
    }
    // The PPI list is copied because a callback may install PPIs while it runs.
    const std::vector<const EFI_PEI_PPI_DESCRIPTOR*> installed = mPpis;
    for (const EFI_PEI_PPI_DESCRIPTOR* ppi : installed) {
      if (SameGuid(*mNotifies[index]->Guid, *ppi->Guid)) {
        CallNotify(mNotifies[index], ppi);
      }
    }
  }
  return EFI_SUCCESS;
}

void FakePei::DispatchPoint() {
  // Snapshots are taken first, so notifications and PPIs added by callbacks wait for the next
  // DispatchPoint.
  const std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR*> notifies = mNotifies;
  const std::vector<const EFI_PEI_PPI_DESCRIPTOR*> installed = mPpis;
  for (const EFI_PEI_NOTIFY_DESCRIPTOR* notify : notifies) {
    if ((notify->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH) == 0) {
      continue;
    }
    for (const EFI_PEI_PPI_DESCRIPTOR* ppi : installed) {
      const auto pair = std::make_pair(notify, ppi);
      // mDispatched remembers each notify-and-PPI pair, so a pair fires at most once across all
      // calls.
      if (SameGuid(*notify->Guid, *ppi->Guid) &&
          std::find(mDispatched.begin(), mDispatched.end(), pair) == mDispatched.end()) {
        mDispatched.push_back(pair);
        CallNotify(notify, ppi);
      }
    }
  }
}

EFI_STATUS FakePei::DoAllocatePages(EFI_MEMORY_TYPE type, UINTN pages, EFI_PHYSICAL_ADDRESS* memory) {
  if (mFailAllocatePages) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Zero pages, or more than 64 MiB (16384 pages of 4 KiB), fail the same way an injected failure
  // does.
  if (pages == 0 || pages > (64u << 20) / EFI_PAGE_SIZE) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Page-aligned, and poisoned so that a copy that falls short shows.
  const size_t size = pages * EFI_PAGE_SIZE;
  // One extra page is allocated so the start can be rounded up. For example, a block at 0x1010
  // starts at 0x2000 and still has size bytes after that.
  auto block = std::make_unique<uint8_t[]>(size + EFI_PAGE_SIZE);
  const uintptr_t start = (reinterpret_cast<uintptr_t>(block.get()) + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1);
  memset(reinterpret_cast<void*>(start), 0xCC, size);
  // The block is kept in mPageBlocks until the fake is destroyed, so the returned address stays
  // usable for the whole test.
  mPageBlocks.push_back(std::move(block));
  *memory = start;
  mAllocations.push_back({start, pages, type});
  return EFI_SUCCESS;
}

size_t FakePei::AddVolume() {
  // The slot block's bytes are never read; only their addresses serve as handles.
  mVolumes.push_back(Volume{std::make_unique<uint8_t[]>(kVolumeSlots), {}});
  return mVolumes.size() - 1;
}

void FakePei::AddFile(size_t volume, const EFI_GUID& name, std::vector<uint8_t> data) {
  // Keeps the new file's slot, 2 plus its index, inside the 64-byte block.
  ASSERT_LT(mVolumes.at(volume).files.size() + 2, kVolumeSlots);
  mVolumes.at(volume).files.push_back(File{name, std::move(data)});
}

// Slot 1 is not in any volume's file range, so DoGetFileInfo answers EFI_INVALID_PARAMETER for
// this handle.
EFI_PEI_FILE_HANDLE FakePei::ModuleFileHandle(size_t volume) { return mVolumes.at(volume).slots.get() + 1; }

EFI_STATUS FakePei::DoFindNextVolume(UINTN instance, EFI_PEI_FV_HANDLE* volume) {
  // Volumes are numbered in the order AddVolume made them.
  if (instance >= mVolumes.size()) {
    return EFI_NOT_FOUND;
  }
  *volume = mVolumes[instance].slots.get();
  return EFI_SUCCESS;
}

EFI_STATUS FakePei::DoGetVolumeInfo(EFI_PEI_FV_HANDLE volume, EFI_FV_INFO* info) {
  for (Volume& candidate : mVolumes) {
    if (candidate.slots.get() == volume) {
      *info = EFI_FV_INFO{};
      info->FvFormat = gEfiFirmwareFileSystem2Guid;
      info->FvStart = candidate.slots.get();
      // The reported size is the size of the slot block, not the total size of the files' data.
      info->FvSize = kVolumeSlots;
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS FakePei::DoFindFileByName(const EFI_GUID* name, EFI_PEI_FV_HANDLE* volume, EFI_PEI_FILE_HANDLE* file) {
  for (Volume& candidate : mVolumes) {
    // A null *volume searches every volume in order. Otherwise only the named volume is searched,
    // and the first file of the name wins.
    if (*volume != nullptr && candidate.slots.get() != *volume) {
      continue;
    }
    for (size_t index = 0; index < candidate.files.size(); index++) {
      if (SameGuid(candidate.files[index].name, *name)) {
        *volume = candidate.slots.get();
        *file = candidate.slots.get() + 2 + index;
        return EFI_SUCCESS;
      }
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS FakePei::DoGetFileInfo(EFI_PEI_FILE_HANDLE file, EFI_FV_FILE_INFO* info) {
  for (Volume& candidate : mVolumes) {
    const auto* slot = static_cast<const uint8_t*>(file);
    // Maps a handle back to its file. For example, base plus 5 is file 3, and any address outside
    // a volume's file range matches nothing.
    if (slot >= candidate.slots.get() + 2 && slot < candidate.slots.get() + 2 + candidate.files.size()) {
      File& found = candidate.files[static_cast<size_t>(slot - candidate.slots.get() - 2)];
      *info = EFI_FV_FILE_INFO{};
      info->FileName = found.name;
      info->FileType = 0x02;  // freeform
      // Buffer points into the stored vector, so it stays valid only while that file's data is
      // left untouched.
      info->Buffer = found.data.data();
      info->BufferSize = static_cast<uint32_t>(found.data.size());
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

void FakePei::SetVariable(const std::u16string& name, const EFI_GUID& guid, std::vector<uint8_t> data) {
  // An earlier variable of the same name and GUID is not replaced, and DoGetVariable returns the
  // first one added.
  mVariables.push_back(Variable{name, guid, std::move(data)});
}

EFI_STATUS FakePei::DoGetVariable(const CHAR16* name, const EFI_GUID* guid, uint32_t* attributes, UINTN* size,
                                  void* data) {
  for (const Variable& variable : mVariables) {
    // Compares the stored name with the caller's NUL-terminated name.
    if (variable.name == name && SameGuid(variable.guid, *guid)) {
      // When the buffer is too small, only the needed size is reported and nothing is copied.
      if (*size < variable.data.size()) {
        *size = variable.data.size();
        return EFI_BUFFER_TOO_SMALL;
      }
      memcpy(data, variable.data.data(), variable.data.size());
      *size = variable.data.size();
      if (attributes != nullptr) {
        *attributes = 0x7;
      }
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}
