// The CPU setup helper on the DXE fake: the "VarEq" entries for the memory
// size classes and the setup bytes, a stored copy of the wrong kind deleted
// first, and the ESRT rule.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "CpuSetupVarEq.h"
#include "FakeDxe.h"
#include "PlatformGuids.h"
#include "SetupVariable.h"

namespace KIV_TEST_FILE {

// The platform's ESRT management, which logs its calls; the variables,
// protocols and events are the DXE fake's.
struct Esrt {
  // log records each ESRT call in order; hasEntry picks the status GetEsrtEntry returns.
  std::vector<std::string> log;
  bool hasEntry = true;
};
// The protocol functions take no context, so they reach the current fixture's Esrt through this
// pointer, set on construction and cleared on destruction.
Esrt* gEsrt = nullptr;

EFI_STATUS EFIAPI GetEsrtEntry(const EFI_GUID* fwClass, EFI_SYSTEM_RESOURCE_ENTRY* entry) {
  // Both functions fail the test unless the class is gFirmwareClassGuid1.
  EXPECT_EQ(memcmp(fwClass, &gFirmwareClassGuid1, sizeof(EFI_GUID)), 0);
  gEsrt->log.push_back("esrt get");
  entry->FwClass = *fwClass;
  return gEsrt->hasEntry ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI UnRegisterEsrtEntry(const EFI_GUID* fwClass) {
  EXPECT_EQ(memcmp(fwClass, &gFirmwareClassGuid1, sizeof(EFI_GUID)), 0);
  gEsrt->log.push_back("esrt unregister");
  return EFI_SUCCESS;
}
// Only the get and unregister slots are filled; the log cases expect calls to these two alone.
const ESRT_MANAGEMENT_PROTOCOL kEsrt = {GetEsrtEntry, nullptr, nullptr, UnRegisterEsrtEntry, nullptr, nullptr};

struct Fixture {
  explicit Fixture(bool esrtProtocol = false) {
    gEsrt = &esrt;
    if (esrtProtocol) {
      dxe.Install(nullptr, gEsrtManagementProtocolGuid, const_cast<ESRT_MANAGEMENT_PROTOCOL*>(&kEsrt));
    }
  }
  ~Fixture() {
    // Any error the DXE fake recorded fails the test at teardown.
    EXPECT_TRUE(dxe.Errors().empty());
    gEsrt = nullptr;
  }
  void SetMemorySize(uint32_t size) {
    // The buffer ends right after the 4-byte memory size and lives in the fixture, so the
    // installed pointer stays valid while the module runs.
    platformInfo.assign(kPlatformInfoMemorySize + 4, 0);
    memcpy(platformInfo.data() + kPlatformInfoMemorySize, &size, sizeof(size));
    dxe.Install(nullptr, gPlatformInfoProtocolGuid, platformInfo.data());
  }
  void SetSetup(uint8_t cpuOption, uint8_t esrtRemoval) {
    std::vector<uint8_t> setup(kSetupVariableSize, 0);
    setup[kSetupCpuOption] = cpuOption;
    setup[kSetupEsrtRemoval] = esrtRemoval;
    // Attributes 7 are non-volatile, boot-service and runtime access.
    dxe.SetVariable(u"Setup", gSetupVariableGuid, 7, setup);
  }
  EFI_STATUS Load() { return UpdateCpuSetupVarEq(dxe.ImageHandle(), dxe.SystemTable()); }
  const FakeDxe::Variable* VarEq() const { return dxe.FindVariable(u"VarEq", gSetupVariableGuid); }
  uint16_t Entry(uint32_t index) const {
    const std::vector<uint8_t>& table = VarEq()->Data;
    // Entries are little-endian 16-bit words: entry 9 is bytes 18 and 19.
    return static_cast<uint16_t>(table.at(index * 2) | table.at(index * 2 + 1) << 8);
  }
  FakeDxe dxe;
  Esrt esrt;
  std::vector<uint8_t> platformInfo;
};

TEST(CpuSetupVarEq, MemorySizeClasses) {
  // Each class bound belongs to the lower class: 1024 is class 0 and 1025 class 1, 2048 class 2
  // and 2049 class 3, 8192 class 5 and 8193 class 6.
  const std::pair<uint32_t, uint16_t> cases[] = {{0, 0},    {1024, 0}, {1025, 1}, {1536, 1}, {2048, 2},      {2049, 3},
                                                 {2560, 3}, {4096, 4}, {8192, 5}, {8193, 6}, {0xFFFFFFFF, 6}};
  for (const auto& [size, expected] : cases) {
    Fixture fixture;
    fixture.SetMemorySize(size);
    EXPECT_EQ(fixture.Load(), EFI_NOT_FOUND) << "no Setup: its status is returned";
    ASSERT_NE(fixture.VarEq(), nullptr);
    EXPECT_EQ(fixture.Entry(9), expected) << size;
    EXPECT_EQ(fixture.Entry(10), expected) << size;
    EXPECT_EQ(fixture.VarEq()->Attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS);
    // 2048 bytes hold 1024 entries, which is why index 1024 is refused below.
    EXPECT_EQ(fixture.VarEq()->Data.size(), 2048u);
    EXPECT_EQ(fixture.dxe.VariableWrites(u"VarEq", gSetupVariableGuid), 2u) << "one whole write per entry";
    EXPECT_EQ(fixture.dxe.OpenEvents(), 0u);
  }
}

TEST(CpuSetupVarEq, SetupAndCpuSetupEntries) {
  struct Case {
    uint8_t cpuOption;
    bool cpuSetup;
    bool features;
    uint16_t entry37, entry36, entry39;
  };
  // Entries 36 and 39 take CpuSetup bytes 683 and 684 only when CpuSetup under gCpuSetupGuid and
  // SetupCpuFeatures both exist, else 0; entry 37 is 1 for options 0 and 5, 0 for 3 and 4.
  for (const Case& test : {Case{0, true, true, 1, 0x36, 0x39}, Case{3, true, true, 0, 0x36, 0x39},
                           Case{4, true, false, 0, 0, 0}, Case{5, false, true, 1, 0, 0}}) {
    SCOPED_TRACE(testing::Message() << int{test.cpuOption} << test.cpuSetup << test.features);
    Fixture fixture;
    fixture.SetSetup(test.cpuOption, 1);
    std::vector<uint8_t> cpuSetup(kCpuSetupSize, 0);
    cpuSetup[683] = 0x36;
    cpuSetup[684] = 0x39;
    if (test.cpuSetup) {
      // The decoy holds 0x77 bytes, so reading it would show 0x77 in entries 36 and 39.
      fixture.dxe.SetVariable(u"CpuSetup", gCpuSetupGuid, 7, cpuSetup);
      // The same name under the setup GUID is another variable.
      fixture.dxe.SetVariable(u"CpuSetup", gSetupVariableGuid, 7, std::vector<uint8_t>(kCpuSetupSize, 0x77));
    }
    if (test.features) {
      fixture.dxe.SetVariable(u"SetupCpuFeatures", gSetupVariableGuid, 7,
                              std::vector<uint8_t>(kSetupCpuFeaturesSize, 0));
    }
    // Entry 1 set beforehand shows that the table is read, not rebuilt.
    EXPECT_EQ(UpdateVarEqEntry(fixture.dxe.RuntimeServices(), 1, 0x1234), EFI_SUCCESS);
    EXPECT_EQ(fixture.Load(), EFI_SUCCESS);
    EXPECT_EQ(fixture.Entry(1), 0x1234);
    EXPECT_EQ(fixture.Entry(37), test.entry37);
    EXPECT_EQ(fixture.Entry(36), test.entry36);
    EXPECT_EQ(fixture.Entry(39), test.entry39);
    EXPECT_EQ(fixture.Entry(9), 0) << "no platform information";
  }
}

TEST(CpuSetupVarEq, AStoredCopyThatIsNonVolatileOrRuntimeIsDeletedFirst) {
  // Bits are 0x1 non-volatile, 0x2 boot-service, 0x4 runtime; a copy with 0x1 or 0x4 set is
  // deleted and a zeroed table written, while a 0x2-only copy is updated in place.
  for (uint32_t attributes : {0x1u, 0x2u, 0x3u, 0x6u, 0x7u}) {
    SCOPED_TRACE(attributes);
    Fixture fixture;
    fixture.dxe.SetVariable(u"VarEq", gSetupVariableGuid, attributes, std::vector<uint8_t>(2048, 0xEE));
    EXPECT_EQ(UpdateVarEqEntry(fixture.dxe.RuntimeServices(), 5, 0x0102), EFI_SUCCESS);
    const bool foreign = (attributes & 0x5) != 0;
    // The delete is a write of its own, before the table's.
    EXPECT_EQ(fixture.dxe.VariableWrites(u"VarEq", gSetupVariableGuid), foreign ? 2u : 1u);
    EXPECT_EQ(fixture.VarEq()->Attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS);
    EXPECT_EQ(fixture.VarEq()->Data.size(), 2048u);
    EXPECT_EQ(fixture.Entry(5), 0x0102);
    // After the delete the table starts from zeros; a kept copy keeps 0xEEEE in entry 6.
    EXPECT_EQ(fixture.Entry(6), foreign ? 0 : 0xEEEE);
  }
  // A stored copy that cannot be deleted is not written over.
  Fixture locked;
  locked.dxe.SetVariable(u"VarEq", gSetupVariableGuid, 0x7, std::vector<uint8_t>(2048, 0xEE));
  locked.dxe.ProtectVariable(u"VarEq", gSetupVariableGuid);
  // The protected copy makes the delete fail; the status comes back and the old table stays.
  EXPECT_EQ(UpdateVarEqEntry(locked.dxe.RuntimeServices(), 5, 0x0102), EFI_ACCESS_DENIED);
  EXPECT_EQ(locked.Entry(5), 0xEEEE);

  Fixture fixture;
  // Index 1024 is one past the last entry and is refused before any variable is created.
  EXPECT_EQ(UpdateVarEqEntry(fixture.dxe.RuntimeServices(), 1024, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fixture.VarEq(), nullptr);
}

TEST(CpuSetupVarEq, TheEsrtEntryIsRemovedAtOnceWhenSetupAsks) {
  struct Case {
    uint8_t esrtRemoval;
    bool esrtProtocol;
    bool hasEntry;
    std::vector<std::string> log;  // at the load, then at an installation of the EndOfDxe GUID
    size_t events;
  };
  // With the removal byte 0, a present protocol is asked for the entry and unregisters it when
  // found, at the load and again at EndOfDxe via one TPL_CALLBACK event; without the protocol the
  // event still opens. Byte 1 makes no call and opens no event.
  const std::vector<Case> cases = {
      {0, true, true, {"esrt get", "esrt unregister", "esrt get", "esrt unregister"}, 1},
      {0, true, false, {"esrt get", "esrt get"}, 1},
      {0, false, true, {}, 1},
      {1, true, true, {}, 0},
  };
  for (const Case& test : cases) {
    Fixture fixture(test.esrtProtocol);
    fixture.esrt.hasEntry = test.hasEntry;
    fixture.SetSetup(3, test.esrtRemoval);
    EXPECT_EQ(fixture.Load(), EFI_SUCCESS);
    EXPECT_EQ(fixture.dxe.OpenEventTpls(), std::vector<EFI_TPL>(test.events, TPL_CALLBACK));
    // Installing the EndOfDxe group GUID signals the event in the fake, which runs the second
    // round.
    fixture.dxe.Install(nullptr, EFI_END_OF_DXE_EVENT_GROUP_GUID, nullptr);
    EXPECT_EQ(fixture.esrt.log, test.log);
  }
}

}  // namespace KIV_TEST_FILE
