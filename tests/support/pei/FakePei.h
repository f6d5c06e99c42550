// A host fake of the PEI core for the platform modules: the services table
// with a HOB list (lengths rounded up to 8, the phase hand-off table first),
// the PPI database with notifications, the boot mode, page allocation with
// fault injection, firmware volumes behind the firmware volume PPI, and the
// read-only variable PPI. The PCD PPI is installed when a PCD database is
// given.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "FakePcdDatabase.h"
#include "PiPei.h"

class FakePei {
 public:
  explicit FakePei(FakePcdDatabase* pcds = nullptr);
  ~FakePei();
  FakePei(const FakePei&) = delete;
  FakePei& operator=(const FakePei&) = delete;

  const EFI_PEI_SERVICES** Services() { return &mPointer.table; }

  // HOBs.
  void* HobList() { return mHobs.get(); }
  // A GUID extension HOB with the data, as another module would make it.
  EFI_HOB_GUID_TYPE* AddGuidHob(const EFI_GUID& name, std::span<const uint8_t> data);
  // A HOB of any type and stated length, for lists another phase broke.
  void AddRawHob(uint16_t type, uint16_t length);
  // The GUID extension HOBs of the name, in list order.
  std::vector<EFI_HOB_GUID_TYPE*> GuidHobs(const EFI_GUID& name);
  // The data of a GUID extension HOB, as long as its length says.
  static std::span<uint8_t> Data(EFI_HOB_GUID_TYPE* hob);
  // CreateHob fails (EFI_OUT_OF_RESOURCES) from now on.
  void FailCreateHob() { mFailCreateHob = true; }

  void SetBootMode(EFI_BOOT_MODE mode);

  // PPIs.
  void InstallPpi(const EFI_GUID& name, const void* ppi);
  // Runs the dispatch-type notifications whose PPI is installed, as the core
  // does between modules.
  void DispatchPoint();
  // The notify descriptors registered, with their flags.
  const std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR*>& Notifies() const { return mNotifies; }
  const std::vector<const EFI_PEI_PPI_DESCRIPTOR*>& InstalledPpis() const { return mPpis; }

  // Pages: each allocation is recorded; AllocatePages fails from now on.
  struct Allocation {
    EFI_PHYSICAL_ADDRESS address;
    UINTN pages;
    EFI_MEMORY_TYPE type;
  };
  const std::vector<Allocation>& Allocations() const { return mAllocations; }
  void FailAllocatePages() { mFailAllocatePages = true; }

  // Firmware volumes: files of a name whose data is the bytes given (a
  // section stream). The handle of a module's own file lies in its volume.
  size_t AddVolume();
  void AddFile(size_t volume, const EFI_GUID& name, std::vector<uint8_t> data);
  EFI_PEI_FILE_HANDLE ModuleFileHandle(size_t volume);

  // Variables of the read-only variable PPI.
  void SetVariable(const std::u16string& name, const EFI_GUID& guid, std::vector<uint8_t> data);

  // Callbacks of the services table and the PPIs (public for them alone).
  static FakePei& From(const EFI_PEI_SERVICES** services);
  EFI_STATUS DoInstallPpi(const EFI_PEI_PPI_DESCRIPTOR* list);
  EFI_STATUS DoLocatePpi(const EFI_GUID* guid, UINTN instance, EFI_PEI_PPI_DESCRIPTOR** descriptor, void** ppi);
  EFI_STATUS DoNotifyPpi(const EFI_PEI_NOTIFY_DESCRIPTOR* list);
  EFI_STATUS DoCreateHob(uint16_t type, uint16_t length, void** hob);
  EFI_STATUS DoAllocatePages(EFI_MEMORY_TYPE type, UINTN pages, EFI_PHYSICAL_ADDRESS* memory);
  EFI_STATUS DoFindNextVolume(UINTN instance, EFI_PEI_FV_HANDLE* volume);
  EFI_STATUS DoFindFileByName(const EFI_GUID* name, EFI_PEI_FV_HANDLE* volume, EFI_PEI_FILE_HANDLE* file);
  EFI_STATUS DoGetFileInfo(EFI_PEI_FILE_HANDLE file, EFI_FV_FILE_INFO* info);
  EFI_STATUS DoGetVolumeInfo(EFI_PEI_FV_HANDLE volume, EFI_FV_INFO* info);
  EFI_STATUS DoGetVariable(const CHAR16* name, const EFI_GUID* guid, uint32_t* attributes, UINTN* size, void* data);
  EFI_BOOT_MODE BootMode() const;

 private:
  struct File {
    EFI_GUID name;
    std::vector<uint8_t> data;
  };
  // A volume's handles are addresses inside its own block of slots: slot 0
  // is the volume, slot 1 the module's own file, the files follow.
  struct Volume {
    std::unique_ptr<uint8_t[]> slots;
    std::deque<File> files;
  };
  static constexpr size_t kVolumeSlots = 64;
  struct Variable {
    std::u16string name;
    EFI_GUID guid;
    std::vector<uint8_t> data;
  };
  EFI_HOB_HANDOFF_INFO_TABLE* Handoff();
  void WriteEndOfList();
  void CallNotify(const EFI_PEI_NOTIFY_DESCRIPTOR* notify, const EFI_PEI_PPI_DESCRIPTOR* ppi);

  // PeiServices points at the table pointer; the owner beside it leads the
  // services back here. The PPIs with a This pointer carry it the same way.
  struct ServicesPointer {
    const EFI_PEI_SERVICES* table;
    FakePei* owner;
  };
  struct VolumePpiBox {
    EFI_PEI_FIRMWARE_VOLUME_PPI ppi;
    FakePei* owner;
  };
  struct VariablePpiBox {
    EFI_PEI_READ_ONLY_VARIABLE2_PPI ppi;
    FakePei* owner;
  };
  EFI_PEI_SERVICES mTable{};
  ServicesPointer mPointer{&mTable, this};
  std::unique_ptr<uint8_t[]> mHobs;
  size_t mHobEnd = 0;  // offset of the end-of-list HOB
  bool mFailCreateHob = false;
  bool mFailAllocatePages = false;
  std::vector<const EFI_PEI_PPI_DESCRIPTOR*> mPpis;
  std::deque<EFI_GUID> mOwnGuids;
  std::deque<EFI_PEI_PPI_DESCRIPTOR> mOwnDescriptors;
  std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR*> mNotifies;
  std::vector<std::pair<const EFI_PEI_NOTIFY_DESCRIPTOR*, const EFI_PEI_PPI_DESCRIPTOR*>> mDispatched;
  std::vector<Allocation> mAllocations;
  std::vector<std::unique_ptr<uint8_t[]>> mPageBlocks;
  std::deque<Volume> mVolumes;
  std::vector<Variable> mVariables;
  VolumePpiBox mVolumePpi{};
  VariablePpiBox mVariablePpi{};

 public:
  static FakePei& FromVolumePpi(const EFI_PEI_FIRMWARE_VOLUME_PPI* ppi) {
    return *reinterpret_cast<const VolumePpiBox*>(ppi)->owner;
  }
  static FakePei& FromVariablePpi(const EFI_PEI_READ_ONLY_VARIABLE2_PPI* ppi) {
    return *reinterpret_cast<const VariablePpiBox*>(ppi)->owner;
  }
};
