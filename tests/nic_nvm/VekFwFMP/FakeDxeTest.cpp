// The DXE fake that the driver tests (and later the firmware modules')
// stand on: the firmware's rules it must keep, or the tests above it
// would pass on behaviour no firmware has.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "FakeDxe.h"
#include "UefiImageSecurity.h"

namespace KIV_TEST_FILE {

// Two GUIDs that differ only in their first field.
constexpr EFI_GUID kA = {0xA, 0, 0, {0}};
constexpr EFI_GUID kB = {0xB, 0, 0, {0}};

TEST(FakeDxe, HandlesInInstallOrderAndGoneWithTheirLastProtocol) {
  FakeDxe dxe;
  EFI_BOOT_SERVICES* bs = dxe.BootServices();
  int one = 1, two = 2, three = 3;
  // A null handle makes the fake create a new handle; a non-null one adds the protocol to that
  // handle and returns it.
  EFI_HANDLE first = dxe.Install(nullptr, kA, &one);
  EFI_HANDLE second = dxe.Install(nullptr, kB, &two);
  EXPECT_EQ(dxe.Install(second, kA, &three), second);
  // The handle already carries kA, so a second kA interface on it is refused.
  EXPECT_EQ(bs->InstallProtocolInterface(&first, &kA, EFI_NATIVE_INTERFACE, &three), EFI_INVALID_PARAMETER);

  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  // Both handles carry kA and come back in install order. The buffer is pool memory, so it counts
  // as live until FreePool.
  ASSERT_EQ(bs->LocateHandleBuffer(ByProtocol, &kA, nullptr, &count, &handles), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(handles[0], first);
  EXPECT_EQ(handles[1], second);
  EXPECT_EQ(dxe.LivePool(), 1u);
  EXPECT_EQ(bs->FreePool(handles), EFI_SUCCESS);

  void* found = nullptr;
  EXPECT_EQ(bs->HandleProtocol(second, &kB, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &two);
  EXPECT_EQ(bs->HandleProtocol(first, &kB, &found), EFI_UNSUPPORTED);
  // Removing a protocol needs the interface it was installed with; a different pointer is not
  // found.
  EXPECT_EQ(bs->UninstallProtocolInterface(first, &kA, &two), EFI_NOT_FOUND);
  // kA was the first handle's last protocol, so the handle itself goes, and later calls with it
  // are invalid.
  EXPECT_EQ(bs->UninstallProtocolInterface(first, &kA, &one), EFI_SUCCESS);
  EXPECT_EQ(dxe.HandleCount(), 1u);
  EXPECT_EQ(bs->HandleProtocol(first, &kA, &found), EFI_INVALID_PARAMETER);
  // With the first handle gone, LocateProtocol finds kA on the second handle.
  EXPECT_EQ(bs->LocateProtocol(&kA, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &three);
}

TEST(FakeDxe, PoolCountsAndRefusesForeignFrees) {
  FakeDxe dxe;
  EFI_BOOT_SERVICES* bs = dxe.BootServices();
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiRuntimeServicesData, 16, &a), EFI_SUCCESS);
  // A zero-byte allocation succeeds and is counted like any other.
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 0, &b), EFI_SUCCESS);
  // Live allocations are also counted per memory type.
  EXPECT_EQ(dxe.LivePool(EfiRuntimeServicesData), 1u);
  int local = 0;
  // Freeing memory the pool never handed out is refused and recorded as an error.
  EXPECT_EQ(bs->FreePool(&local), EFI_INVALID_PARAMETER);
  EXPECT_EQ(dxe.Errors().size(), 1u);
  // With FailPoolAt(1), the AllocatePool that follows fails.
  dxe.FailPoolAt(1);
  void* c = nullptr;
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &c), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(bs->FreePool(a), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePool(b), EFI_SUCCESS);
  // A second free of the same block is refused like a foreign pointer.
  EXPECT_EQ(bs->FreePool(b), EFI_INVALID_PARAMETER);
  // The refused allocation left nothing behind.
  EXPECT_EQ(dxe.LivePool(), 0u);
}

TEST(FakeDxe, VariablesWithAttributesDeletionAndProtection) {
  FakeDxe dxe;
  EFI_RUNTIME_SERVICES* rt = dxe.RuntimeServices();
  const u8 data[3] = {1, 2, 3};
  ASSERT_EQ(rt->SetVariable(u"Name", &kA, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, 3, data),
            EFI_SUCCESS);
  u8 out[3] = {};
  UINTN size = 2;
  uint32_t attributes = 0;
  // Too small a buffer fails but reports the needed size, so the retry with the same size variable
  // succeeds.
  EXPECT_EQ(rt->GetVariable(u"Name", &kA, &attributes, &size, out), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(rt->GetVariable(u"Name", &kA, &attributes, &size, out), EFI_SUCCESS);
  EXPECT_EQ(attributes, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
  EXPECT_EQ(std::memcmp(out, data, 3), 0);
  // A variable is found by name and GUID together.
  EXPECT_EQ(rt->GetVariable(u"Name", &kB, &attributes, &size, out), EFI_NOT_FOUND);
  // A zero-size write deletes the variable.
  EXPECT_EQ(rt->SetVariable(u"Name", &kA, 0, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(dxe.FindVariable(u"Name", kA), nullptr);
  // The write and the delete both count as writes.
  EXPECT_EQ(dxe.VariableWrites(u"Name", kA), 2u);
  dxe.ProtectVariable(u"Name", kA);
  // A protected variable refuses any later write.
  EXPECT_EQ(rt->SetVariable(u"Name", &kA, EFI_VARIABLE_NON_VOLATILE, 3, data), EFI_ACCESS_DENIED);
}

TEST(FakeDxe, GroupAndProtocolNotifies) {
  FakeDxe dxe;
  EFI_BOOT_SERVICES* bs = dxe.BootServices();
  // Static, because only a lambda without captures converts to the plain function pointer the
  // event needs.
  static std::vector<int> calls;
  calls.clear();
  auto notify = [](EFI_EVENT, void* context) { calls.push_back(*static_cast<int*>(context)); };
  int first = 1, second = 2, installed = 3;
  EFI_EVENT groupEvent = nullptr;
  EFI_EVENT protocolEvent = nullptr;
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, notify, &first, &kA, &groupEvent), EFI_SUCCESS);
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, notify, &second, &protocolEvent), EFI_SUCCESS);
  void* registration = nullptr;
  ASSERT_EQ(bs->RegisterProtocolNotify(&kB, protocolEvent, &registration), EFI_SUCCESS);
  // The protocol-notify event is not in group kB, so signalling that group calls nothing.
  dxe.SignalGroup(kB);
  EXPECT_TRUE(calls.empty());
  dxe.SignalGroup(kA);
  // Installing kB fires the protocol notify right away; the group notify already ran, giving the
  // order 1, 2.
  dxe.Install(nullptr, kB, &installed);
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));
  void* found = nullptr;
  // The registration key hands out each newly installed interface once, then reports none.
  EXPECT_EQ(bs->LocateProtocol(&kB, registration, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &installed);
  EXPECT_EQ(bs->LocateProtocol(&kB, registration, &found), EFI_NOT_FOUND);
  EXPECT_EQ(bs->CloseEvent(groupEvent), EFI_SUCCESS);
  EXPECT_EQ(bs->CloseEvent(groupEvent), EFI_INVALID_PARAMETER);
  // A closed event is no longer in its group.
  dxe.SignalGroup(kA);
  EXPECT_EQ(calls.size(), 2u);
  // Only the protocol-notify event is still open.
  EXPECT_EQ(dxe.OpenEvents(), 1u);
  EXPECT_EQ(dxe.OpenEventTpls(), std::vector<EFI_TPL>{TPL_CALLBACK});

  // SignalEvent runs the one event's notify, or every notify of its group;
  // a closed event is an error.
  calls.clear();
  int third = 3, fourth = 4;
  EFI_EVENT inGroup = nullptr;
  EFI_EVENT sameGroup = nullptr;
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, notify, &third, &kB, &inGroup), EFI_SUCCESS);
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, notify, &fourth, &kB, &sameGroup), EFI_SUCCESS);
  EXPECT_EQ(bs->SignalEvent(protocolEvent), EFI_SUCCESS);
  // Signalling one grouped event runs every notify of its group, in creation order.
  EXPECT_EQ(bs->SignalEvent(sameGroup), EFI_SUCCESS);
  EXPECT_EQ(calls, (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(bs->SignalEvent(groupEvent), EFI_INVALID_PARAMETER);
  EXPECT_EQ(dxe.Errors().size(), 2u) << "the double close and the signal of a closed event";
}

// Notifies run at their event's level; above TPL_NOTIFY the services
// limited to it are refused (real firmware asserts), SignalEvent is not.
TEST(FakeDxe, ServicesLimitedToTplNotifyAreRefusedAboveIt) {
  FakeDxe dxe;
  EFI_BOOT_SERVICES* bs = dxe.BootServices();
  static EFI_TPL seen;
  seen = 0;
  // Records the TPL in force while the notify runs.
  auto notify = [](EFI_EVENT, void* context) { seen = static_cast<FakeDxe*>(context)->Tpl(); };
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, notify, &dxe, &kA, &event), EFI_SUCCESS);
  EXPECT_EQ(dxe.Tpl(), TPL_APPLICATION);
  // The notify runs at its event's TPL_NOTIFY, and the caller's level comes back afterwards.
  dxe.SignalGroup(kA);
  EXPECT_EQ(seen, TPL_NOTIFY);
  EXPECT_EQ(dxe.Tpl(), TPL_APPLICATION);
  int one = 1;
  dxe.Install(nullptr, kB, &one);
  void* found = nullptr;
  // At TPL_NOTIFY itself, LocateProtocol is allowed and leaves no error.
  dxe.RunAt(TPL_NOTIFY, [&]() { EXPECT_EQ(bs->LocateProtocol(&kB, nullptr, &found), EFI_SUCCESS); });
  EXPECT_TRUE(dxe.Errors().empty());
  dxe.RunAt(TPL_HIGH_LEVEL, [&]() {
    EXPECT_EQ(bs->SignalEvent(event), EFI_SUCCESS);
    // TPL_HIGH_LEVEL is 31, the number that appears in the recorded errors below.
    EXPECT_EQ(bs->LocateProtocol(&kB, nullptr, &found), EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs->CloseEvent(event), EFI_INVALID_PARAMETER);
  });
  EXPECT_EQ(dxe.Errors(), (std::vector<std::string>{"LocateProtocol at TPL 31", "CloseEvent at TPL 31"}));
  // The refused CloseEvent left the event open.
  EXPECT_EQ(dxe.OpenEvents(), 1u);
}

TEST(FakeDxe, TheHobListEndsWhereItsHandOffSays) {
  FakeDxe dxe;
  std::vector<u8> capsule(40, 0);
  HobListBuilder builder;
  // The raw HOB's length of 12 covers its 8-byte generic header plus the 4 data bytes.
  builder.Capsule(capsule).Raw(0x0004, 12, {1, 2, 3, 4});
  dxe.SetHobList(builder.Finish());
  // SetHobList publishes the list as one configuration-table entry whose first HOB is the handoff.
  ASSERT_EQ(dxe.SystemTable()->NumberOfTableEntries, 1u);
  const u8* list = static_cast<const u8*>(dxe.SystemTable()->ConfigurationTable[0].VendorTable);
  EFI_HOB_HANDOFF_INFO_TABLE handoff;
  std::memcpy(&handoff, list, sizeof(handoff));
  EXPECT_EQ(handoff.Header.HobType, EFI_HOB_TYPE_HANDOFF);
  const u8* end = reinterpret_cast<const u8*>(static_cast<uintptr_t>(handoff.EfiEndOfHobList));
  // EfiEndOfHobList points at the end HOB, not past it. A capsule HOB has a fixed size, so the 40
  // capsule bytes are not in the list.
  EXPECT_EQ(end - list, static_cast<ptrdiff_t>(sizeof(handoff) + sizeof(EFI_HOB_UEFI_CAPSULE) + 12));
  EFI_HOB_GENERIC_HEADER last;
  std::memcpy(&last, end, sizeof(last));
  EXPECT_EQ(last.HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
  // A new list replaces the table entry of the old one.
  dxe.SetHobList(HobListBuilder().Finish());
  EXPECT_EQ(dxe.SystemTable()->NumberOfTableEntries, 1u);
}

TEST(FakeDxe, LocateDevicePathTakesTheLongestWholeNodePrefix) {
  FakeDxe dxe;
  EFI_BOOT_SERVICES* bs = dxe.BootServices();
  // Nodes {type, subtype, length}: two 6-byte hardware nodes, then a file.
  std::vector<u8> full = {1, 1, 6, 0, 0, 1, 1, 1, 6, 0, 0, 2, 4, 4, 6, 0, 'a', 0, 0x7F, 0xFF, 4, 0};
  std::vector<u8> disk = {1, 1, 6, 0, 0, 1, 1, 1, 6, 0, 0, 2, 0x7F, 0xFF, 4, 0};
  std::vector<u8> bus = {1, 1, 6, 0, 0, 1, 0x7F, 0xFF, 4, 0};
  // Another protocol on another device.
  std::vector<u8> other = {1, 1, 6, 0, 0, 3, 0x7F, 0xFF, 4, 0};
  int a = 0, b = 0;
  // The node bytes themselves serve as the device-path interface, so each vector must outlive its
  // handle.
  EFI_HANDLE busHandle = dxe.Install(nullptr, kDevicePathProtocolGuid, bus.data());
  dxe.Install(busHandle, kA, &a);
  EFI_HANDLE diskHandle = dxe.Install(nullptr, kDevicePathProtocolGuid, disk.data());
  dxe.Install(diskHandle, kA, &b);
  EFI_HANDLE otherHandle = dxe.Install(nullptr, kDevicePathProtocolGuid, other.data());
  dxe.Install(otherHandle, kB, &b);

  auto* path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(full.data());
  EFI_HANDLE found = nullptr;
  // Both the bus path (6 bytes) and the disk path (12 bytes) carry kA. The longer match wins, and
  // the path advances past the two hardware nodes to the file node.
  ASSERT_EQ(bs->LocateDevicePath(&kA, &path, &found), EFI_SUCCESS);
  EXPECT_EQ(found, diskHandle);
  EXPECT_EQ(reinterpret_cast<u8*>(path), full.data() + 12);
  path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(full.data());
  // kB is only on the other device, whose path is not a prefix, so the search fails and leaves the
  // path where it was.
  EXPECT_EQ(bs->LocateDevicePath(&kB, &path, &found), EFI_NOT_FOUND);
  EXPECT_EQ(reinterpret_cast<u8*>(path), full.data());
}

TEST(FakeDxe, InstallConfigurationTableReplacesAndRemoves) {
  FakeDxe dxe;
  EFI_BOOT_SERVICES* bs = dxe.BootServices();
  int first = 1, second = 2;
  EXPECT_EQ(bs->InstallConfigurationTable(&kA, &first), EFI_SUCCESS);
  // Installing the same GUID again replaces the table in place instead of adding an entry.
  EXPECT_EQ(bs->InstallConfigurationTable(&kA, &second), EFI_SUCCESS);
  ASSERT_EQ(dxe.SystemTable()->NumberOfTableEntries, 1u);
  EXPECT_EQ(dxe.SystemTable()->ConfigurationTable[0].VendorTable, &second);
  EXPECT_EQ(bs->InstallConfigurationTable(&kA, nullptr), EFI_SUCCESS);
  EXPECT_EQ(dxe.SystemTable()->NumberOfTableEntries, 0u);
  // A null table removes the entry, and removing an absent one is not found.
  EXPECT_EQ(bs->InstallConfigurationTable(&kA, nullptr), EFI_NOT_FOUND);
}

}  // namespace KIV_TEST_FILE
