// A fake firmware for the UEFI layer's tests: a system table whose boot and
// runtime services, console input, configuration table and EFI system
// partitions are the test's own functions and data. Memory that the layer
// takes as physical (ACPI tables, pages) lies in one mapping below 4 GiB, so
// 32-bit addresses reach it. One firmware is installed at a time.
#pragma once

#include <string.h>
#include <sys/mman.h>

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "SmiDataBuffer.h"
#include "SmmBufferSecurity.h"
#include "UefiPlatform.h"

namespace FakeUefi {

using Bytes = std::vector<u8>;

struct PortWrite {
  u16 Port;
  u32 Value;
  u32 Ebx;
  u32 Ecx;
  bool operator==(const PortWrite&) const = default;
};

struct FakeFile;

struct Partition {
  bool HasDevicePath = true;
  bool HasFileSystem = true;
  bool OpenVolumeFails = false;
  bool DeleteFails = false;  // Delete closes but keeps the file
  long FailWriteAfter = -1;  // bytes a file takes before its writes fail; -1: never
  std::map<std::u16string, Bytes> Files;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL FileSystem = {};
};

struct FakeFile {
  EFI_FILE_PROTOCOL Protocol;  // first: the layer hands it back as self
  Partition* Owner;
  std::u16string Name;  // empty: the root
  u64 Position = 0;
  u64 Mode = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
};

struct Firmware;
inline Firmware* gFirmware = nullptr;

struct Firmware {
  EFI_SYSTEM_TABLE System = {};
  EFI_BOOT_SERVICES Boot = {};
  EFI_RUNTIME_SERVICES Runtime = {};
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL ConIn = {};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL ConOut = {};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL StdErr = {};
  std::u16string Console;       // every string written to ConOut, in order
  std::u16string ErrorConsole;  // and to StdErr
  std::vector<EFI_CONFIGURATION_TABLE> Configuration;

  // The image the shell started: the words of its command line through the
  // shell-parameters protocol or the older shell interface, when present.
  int ImageMarker = 0;
  EFI_HANDLE Image = &ImageMarker;
  std::vector<std::u16string> Words;
  std::vector<CHAR16*> WordPointers;
  bool HasShellParameters = true;
  bool HasShellInterface = false;
  EFI_SHELL_PARAMETERS_PROTOCOL ShellParameters = {};
  EFI_SHELL_INTERFACE ShellInterface = {};

  // The shell's files, by the path as given (a partition that is not an
  // EFI system partition); LocateProtocol finds the shell when HasShell.
  bool HasShell = true;
  EFI_SHELL_PROTOCOL Shell = {};
  Partition ShellFiles;

  // Physical memory: a bump allocator in a mapping below 4 GiB.
  static constexpr size_t kArenaSize = 1 << 20;
  u8* Arena = nullptr;
  size_t ArenaUsed = 0;

  // Pool.
  std::set<void*> PoolBlocks;
  std::vector<EFI_MEMORY_TYPE> PoolTypes;
  int FailPoolAfter = -1;  // allocations that succeed before the rest fail; -1: never
  int PoolAllocations = 0;

  // Pages.
  struct PageRequest {
    EFI_ALLOCATE_TYPE Type;
    EFI_MEMORY_TYPE MemoryType;
    UINTN Pages;
    u64 MaxAddress;
  };
  std::vector<PageRequest> PageRequests;
  std::vector<std::pair<u64, UINTN>> PagesFreed;
  bool PagesFail = false;
  u64 PagesAboveLimit = 0;  // nonzero: hand out this address whatever was asked

  // Variables by name; the GUID is checked against VariableGuid.
  EFI_GUID VariableGuid = {};
  std::map<std::u16string, Bytes> Variables;
  std::vector<UINTN> VariableSizesOffered;
  std::vector<std::u16string> VariableNamesAsked;

  // Console input: keys waiting before the call, keys typed during the wait.
  std::deque<EFI_INPUT_KEY> WaitingKeys;
  std::deque<EFI_INPUT_KEY> TypedKeys;
  // What the wait for a key answers.
  EFI_STATUS WaitStatus = EFI_SUCCESS;
  int Waits = 0;

  std::vector<UINTN> Stalls;
  std::vector<EFI_RESET_TYPE> Resets;
  std::vector<PortWrite> PortWrites;
  u64 TimeStampCounter = 0;  // what the ports' counter read last

  // EFI system partitions; LocateHandleBuffer fails when asked to.
  std::vector<std::unique_ptr<Partition>> Partitions;
  bool LocateFails = false;
  std::set<FakeFile*> OpenFiles;
  int HandleBuffersOut = 0;

  Firmware() {
    void* arena = mmap(nullptr, kArenaSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    EXPECT_NE(arena, MAP_FAILED);
    Arena = static_cast<u8*>(arena);
    Boot.AllocatePool = AllocatePool;
    Boot.FreePool = FreePool;
    Boot.AllocatePages = AllocatePages;
    Boot.FreePages = FreePages;
    Boot.WaitForEvent = WaitForEvent;
    Boot.Stall = Stall;
    Boot.HandleProtocol = HandleProtocol;
    Boot.LocateHandleBuffer = LocateHandleBuffer;
    Runtime.GetVariable = GetVariable;
    Runtime.ResetSystem = ResetSystem;
    ConIn.ReadKeyStroke = ReadKeyStroke;
    ConIn.WaitForKey = &ConIn;
    System.ConIn = &ConIn;
    ConOut.OutputString = OutputString;
    StdErr.OutputString = OutputString;
    System.ConOut = &ConOut;
    System.StdErr = &StdErr;
    Boot.LocateProtocol = LocateProtocol;
    Shell.OpenFileByName = OpenFileByName;
    System.BootServices = &Boot;
    System.RuntimeServices = &Runtime;
    gFirmware = this;
    ResetCoreState();
    Uefi::InstallPlatform(&System, &kPorts);
  }

  ~Firmware() {
    for (FakeFile* file : OpenFiles) {
      delete file;
    }
    for (void* block : PoolBlocks) {
      free(block);
    }
    munmap(Arena, kArenaSize);
    gFirmware = nullptr;
  }

  Firmware(const Firmware&) = delete;
  Firmware& operator=(const Firmware&) = delete;

  // Copies bytes into physical memory; their address fits 32 bits.
  u64 Place(const Bytes& bytes) {
    const size_t aligned = (ArenaUsed + 15) & ~size_t{15};
    EXPECT_LE(aligned + bytes.size(), kArenaSize);
    if (!bytes.empty()) {
      memcpy(Arena + aligned, bytes.data(), bytes.size());
    }
    ArenaUsed = aligned + bytes.size();
    const u64 address = reinterpret_cast<uintptr_t>(Arena + aligned);
    EXPECT_LT(address, 0x100000000ull);
    return address;
  }

  void AddConfigurationTable(const EFI_GUID& guid, u64 address) {
    Configuration.push_back({guid, reinterpret_cast<void*>(static_cast<uintptr_t>(address))});
    System.ConfigurationTable = Configuration.data();
    System.NumberOfTableEntries = Configuration.size();
  }

  // The command line the shell hands over, on both protocols.
  void SetWords(std::vector<std::u16string> words) {
    Words = std::move(words);
    WordPointers.clear();
    for (std::u16string& word : Words) {
      WordPointers.push_back(word.data());
    }
    ShellParameters.Argv = WordPointers.data();
    ShellParameters.Argc = WordPointers.size();
    ShellInterface.Argv = WordPointers.data();
    ShellInterface.Argc = WordPointers.size();
  }

  Partition& AddPartition() {
    Partitions.push_back(std::make_unique<Partition>());
    Partition& partition = *Partitions.back();
    partition.FileSystem.OpenVolume = OpenVolume;
    return partition;
  }

  // Services ---------------------------------------------------------------

  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void** buffer) {
    Firmware& f = *gFirmware;
    if (f.FailPoolAfter >= 0 && f.PoolAllocations >= f.FailPoolAfter) {
      return EFI_OUT_OF_RESOURCES;
    }
    f.PoolAllocations++;
    void* block = malloc(size == 0 ? 1 : size);
    memset(block, 0xA5, size);  // pool memory is not cleared
    f.PoolBlocks.insert(block);
    f.PoolTypes.push_back(type);
    *buffer = block;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI FreePool(void* buffer) {
    Firmware& f = *gFirmware;
    EXPECT_EQ(f.PoolBlocks.erase(buffer), 1u) << "freed a block the pool did not hand out";
    free(buffer);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages, u64* memory) {
    Firmware& f = *gFirmware;
    f.PageRequests.push_back({type, memoryType, pages, *memory});
    if (f.PagesFail) {
      return EFI_OUT_OF_RESOURCES;
    }
    if (f.PagesAboveLimit != 0) {
      *memory = f.PagesAboveLimit;
      return EFI_SUCCESS;
    }
    *memory = f.Place(Bytes(pages * 0x1000));
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI FreePages(u64 memory, UINTN pages) {
    gFirmware->PagesFreed.push_back({memory, pages});
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, EFI_INPUT_KEY* key) {
    Firmware& f = *gFirmware;
    if (f.WaitingKeys.empty()) {
      return EFI_NOT_READY;
    }
    *key = f.WaitingKeys.front();
    f.WaitingKeys.pop_front();
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI WaitForEvent(UINTN count, EFI_EVENT* events, UINTN* index) {
    Firmware& f = *gFirmware;
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(events[0], f.ConIn.WaitForKey);
    f.Waits++;
    while (!f.TypedKeys.empty()) {
      f.WaitingKeys.push_back(f.TypedKeys.front());
      f.TypedKeys.pop_front();
    }
    *index = 0;
    return f.WaitStatus;
  }

  static EFI_STATUS EFIAPI Stall(UINTN microseconds) {
    gFirmware->Stalls.push_back(microseconds);
    return EFI_SUCCESS;
  }

  static void EFIAPI ResetSystem(EFI_RESET_TYPE type, EFI_STATUS status, UINTN dataSize, void* data) {
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(dataSize, 0u);
    EXPECT_EQ(data, nullptr);
    gFirmware->Resets.push_back(type);
  }

  static EFI_STATUS EFIAPI GetVariable(const CHAR16* name, const EFI_GUID* vendor, uint32_t* attributes,
                                       UINTN* dataSize, void* data) {
    Firmware& f = *gFirmware;
    EXPECT_EQ(attributes, nullptr);
    const std::u16string key(name);
    f.VariableNamesAsked.push_back(key);
    f.VariableSizesOffered.push_back(*dataSize);
    const auto found = f.Variables.find(key);
    if (found == f.Variables.end() || memcmp(vendor, &f.VariableGuid, sizeof(EFI_GUID)) != 0) {
      return EFI_NOT_FOUND;
    }
    const Bytes& value = found->second;
    if (*dataSize < value.size()) {
      *dataSize = value.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    if (!value.empty()) {
      memcpy(data, value.data(), value.size());
    }
    *dataSize = value.size();
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID* protocol,
                                              void* searchKey, UINTN* handleCount, EFI_HANDLE** buffer) {
    Firmware& f = *gFirmware;
    EXPECT_EQ(searchType, ByProtocol);
    EXPECT_EQ(memcmp(protocol, &kEfiSystemPartitionGuid, sizeof(EFI_GUID)), 0);
    EXPECT_EQ(searchKey, nullptr);
    if (f.LocateFails || f.Partitions.empty()) {
      return EFI_NOT_FOUND;
    }
    void* block = nullptr;
    EXPECT_EQ(AllocatePool(EfiBootServicesData, f.Partitions.size() * sizeof(EFI_HANDLE), &block), EFI_SUCCESS);
    auto* handles = static_cast<EFI_HANDLE*>(block);
    for (size_t i = 0; i < f.Partitions.size(); i++) {
      handles[i] = f.Partitions[i].get();
    }
    *handleCount = f.Partitions.size();
    *buffer = handles;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, const CHAR16* string) {
    Firmware& f = *gFirmware;
    (self == &f.ConOut ? f.Console : f.ErrorConsole) += string;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID* protocol, void* registration, void** interface) {
    Firmware& f = *gFirmware;
    EXPECT_EQ(registration, nullptr);
    if (memcmp(protocol, &kShellProtocolGuid, sizeof(EFI_GUID)) != 0 || !f.HasShell) {
      return EFI_NOT_FOUND;
    }
    *interface = &f.Shell;
    return EFI_SUCCESS;
  }

  // As the shell: an existing file is opened as it is, not cut; a file is
  // written only when opened for writing.
  static EFI_STATUS EFIAPI OpenFileByName(const CHAR16* fileName, EFI_FILE_PROTOCOL** file, uint64_t openMode) {
    Firmware& f = *gFirmware;
    const std::u16string name(fileName);
    if (f.ShellFiles.Files.count(name) == 0) {
      if ((openMode & EFI_FILE_MODE_CREATE) == 0) {
        return EFI_NOT_FOUND;
      }
      f.ShellFiles.Files[name] = {};
    }
    *file = NewFile(&f.ShellFiles, name);
    reinterpret_cast<FakeFile*>(*file)->Mode = openMode;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface) {
    Firmware& f = *gFirmware;
    if (handle == f.Image) {
      if (memcmp(protocol, &kShellParametersProtocolGuid, sizeof(EFI_GUID)) == 0 && f.HasShellParameters) {
        *interface = &f.ShellParameters;
        return EFI_SUCCESS;
      }
      if (memcmp(protocol, &kShellInterfaceGuid, sizeof(EFI_GUID)) == 0 && f.HasShellInterface) {
        *interface = &f.ShellInterface;
        return EFI_SUCCESS;
      }
      return EFI_UNSUPPORTED;
    }
    auto* partition = static_cast<Partition*>(handle);
    if (memcmp(protocol, &kDevicePathProtocolGuid, sizeof(EFI_GUID)) == 0 && partition->HasDevicePath) {
      *interface = partition;  // never looked into
      return EFI_SUCCESS;
    }
    if (memcmp(protocol, &kSimpleFileSystemProtocolGuid, sizeof(EFI_GUID)) == 0 && partition->HasFileSystem) {
      *interface = &partition->FileSystem;
      return EFI_SUCCESS;
    }
    return EFI_UNSUPPORTED;
  }

  static Partition* OwnerOf(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* fileSystem) {
    for (auto& partition : gFirmware->Partitions) {
      if (&partition->FileSystem == fileSystem) {
        return partition.get();
      }
    }
    ADD_FAILURE() << "unknown file system";
    return nullptr;
  }

  static EFI_FILE_PROTOCOL* NewFile(Partition* owner, std::u16string name) {
    auto* file = new FakeFile{{}, owner, std::move(name)};
    file->Protocol.Open = Open;
    file->Protocol.Close = Close;
    file->Protocol.Delete = Delete;
    file->Protocol.Write = Write;
    file->Protocol.Read = Read;
    file->Protocol.GetPosition = GetPosition;
    file->Protocol.SetPosition = SetPosition;
    file->Protocol.Flush = Flush;
    gFirmware->OpenFiles.insert(file);
    return &file->Protocol;
  }

  static FakeFile* Self(EFI_FILE_PROTOCOL* self) {
    auto* file = reinterpret_cast<FakeFile*>(self);
    EXPECT_EQ(gFirmware->OpenFiles.count(file), 1u) << "call on a closed file";
    return file;
  }

  static void Release(FakeFile* file) {
    gFirmware->OpenFiles.erase(file);
    delete file;
  }

  static EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* self, EFI_FILE_PROTOCOL** root) {
    Partition* partition = OwnerOf(self);
    if (partition == nullptr || partition->OpenVolumeFails) {
      return EFI_DEVICE_ERROR;
    }
    *root = NewFile(partition, u"");
    return EFI_SUCCESS;
  }

  // Opens in the root only; an existing file is opened as it is, not cut.
  static EFI_STATUS EFIAPI Open(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** newHandle, const CHAR16* fileName,
                                uint64_t openMode, uint64_t) {
    FakeFile* root = Self(self);
    EXPECT_TRUE(root->Name.empty());
    const std::u16string name(fileName);
    if (root->Owner->Files.count(name) == 0) {
      if ((openMode & EFI_FILE_MODE_CREATE) == 0) {
        return EFI_NOT_FOUND;
      }
      root->Owner->Files[name] = {};
    }
    *newHandle = NewFile(root->Owner, name);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Close(EFI_FILE_PROTOCOL* self) {
    Release(Self(self));
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Delete(EFI_FILE_PROTOCOL* self) {
    FakeFile* file = Self(self);
    const bool keep = file->Owner->DeleteFails;
    if (!keep) {
      file->Owner->Files.erase(file->Name);
    }
    Release(file);
    return keep ? EFI_WARN_DELETE_FAILURE : EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Read(EFI_FILE_PROTOCOL* self, UINTN* bufferSize, void* buffer) {
    FakeFile* file = Self(self);
    const Bytes& data = file->Owner->Files[file->Name];
    const u64 left = file->Position < data.size() ? data.size() - file->Position : 0;
    const UINTN count = *bufferSize < left ? *bufferSize : static_cast<UINTN>(left);
    if (count != 0) {
      memcpy(buffer, data.data() + file->Position, count);
    }
    file->Position += count;
    *bufferSize = count;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI GetPosition(EFI_FILE_PROTOCOL* self, uint64_t* position) {
    *position = Self(self)->Position;
    return EFI_SUCCESS;
  }

  // A position past the end is allowed, as the firmware allows it: a later
  // write there grows the file.
  static EFI_STATUS EFIAPI SetPosition(EFI_FILE_PROTOCOL* self, uint64_t position) {
    FakeFile* file = Self(self);
    file->Position = position == kEfiFileEnd ? file->Owner->Files[file->Name].size() : position;
    return EFI_SUCCESS;
  }

  // A failing write stores what fits before the failure, as a full disk does.
  static EFI_STATUS EFIAPI Write(EFI_FILE_PROTOCOL* self, UINTN* bufferSize, const void* buffer) {
    FakeFile* file = Self(self);
    if ((file->Mode & EFI_FILE_MODE_WRITE) == 0) {
      return EFI_ACCESS_DENIED;
    }
    Bytes& data = file->Owner->Files[file->Name];
    UINTN count = *bufferSize;
    EFI_STATUS status = EFI_SUCCESS;
    const long limit = file->Owner->FailWriteAfter;
    if (limit >= 0 && file->Position + count > static_cast<u64>(limit)) {
      count = file->Position >= static_cast<u64>(limit) ? 0 : static_cast<UINTN>(limit - file->Position);
      status = EFI_VOLUME_FULL;
    }
    const size_t end = static_cast<size_t>(file->Position + count);
    if (data.size() < end) {
      data.resize(end);
    }
    if (count != 0) {
      memcpy(data.data() + file->Position, buffer, count);
    }
    file->Position += count;
    *bufferSize = count;
    return status;
  }

  static EFI_STATUS EFIAPI Flush(EFI_FILE_PROTOCOL* self) {
    (void)Self(self);
    return EFI_SUCCESS;
  }

  // Ports --------------------------------------------------------------------

  template <typename Value>
  static void RecordWrite(u16 port, Value value, VARAZIDU_CPU_CONTEXT* frame) {
    gFirmware->PortWrites.push_back({port, value, frame->Ebx, frame->Ecx});
  }

  // Each width answers with a value of its own: port, then width.
  static u32 ReadPort(u16 port, u8 width) { return static_cast<u32>(port) << 8 | width; }

  // A counter that moves on by 100 ticks at every read.
  static u64 ReadCounter() { return gFirmware->TimeStampCounter += 100; }

  static constexpr Uefi::PortOperations kPorts = {
      .Write8WithRegs = RecordWrite<u8>,
      .Write16WithRegs = RecordWrite<u16>,
      .Write32WithRegs = RecordWrite<u32>,
      .Read = ReadPort,
      .ReadTimeStampCounter = ReadCounter,
  };
};

}  // namespace FakeUefi
