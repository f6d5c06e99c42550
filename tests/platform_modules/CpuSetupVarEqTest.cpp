// The CPU setup helper against a small stand-in for the DXE services: the
// "VarEq" entries for the memory size classes and the setup bytes, a stored
// copy of the wrong kind deleted first, and the ESRT rule.
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "CpuSetupVarEq.h"
#include "PlatformGuids.h"
#include "SetupVariable.h"

namespace KIV_TEST_FILE {

// Variables, two protocols and notify events, enough for this driver: a
// signalled event runs its notification at once.
struct Services {
  struct Variable {
    uint32_t attributes;
    std::vector<uint8_t> data;
  };
  std::map<std::u16string, Variable> variables;  // the GUIDs are checked per name below
  std::vector<std::string> log;
  std::vector<uint8_t> platformInfo;
  bool esrtProtocol = true;
  bool esrtHasEntry = true;
  EFI_EVENT_NOTIFY notify = nullptr;
  void* notifyContext = nullptr;
};
Services* gServices = nullptr;

const EFI_GUID& GuidOf(const std::u16string& name) { return name == u"CpuSetup" ? gCpuSetupGuid : gSetupVariableGuid; }

EFI_STATUS EFIAPI GetVariable(const CHAR16* name, const EFI_GUID* guid, uint32_t* attributes, UINTN* size, void* data) {
  auto found = gServices->variables.find(name);
  if (found == gServices->variables.end() || memcmp(guid, &GuidOf(name), sizeof(EFI_GUID)) != 0) {
    return EFI_NOT_FOUND;
  }
  if (*size < found->second.data.size()) {
    *size = found->second.data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  memcpy(data, found->second.data.data(), found->second.data.size());
  *size = found->second.data.size();
  if (attributes != nullptr) {
    *attributes = found->second.attributes;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetVariable(const CHAR16* name, const EFI_GUID* guid, uint32_t attributes, UINTN size, void* data) {
  EXPECT_EQ(memcmp(guid, &GuidOf(name), sizeof(EFI_GUID)), 0);
  const std::u16string key = name;
  if (size == 0) {
    gServices->log.push_back("delete");
    gServices->variables.erase(key);
    return EFI_SUCCESS;
  }
  gServices->log.push_back("write " + std::to_string(attributes) + " " + std::to_string(size));
  const auto* bytes = static_cast<const uint8_t*>(data);
  gServices->variables[key] = {attributes, std::vector<uint8_t>(bytes, bytes + size)};
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetEsrtEntry(const EFI_GUID* fwClass, EFI_SYSTEM_RESOURCE_ENTRY* entry) {
  EXPECT_EQ(memcmp(fwClass, &gFirmwareClassGuid1, sizeof(EFI_GUID)), 0);
  gServices->log.push_back("esrt get");
  entry->FwClass = *fwClass;
  return gServices->esrtHasEntry ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI UnRegisterEsrtEntry(const EFI_GUID* fwClass) {
  EXPECT_EQ(memcmp(fwClass, &gFirmwareClassGuid1, sizeof(EFI_GUID)), 0);
  gServices->log.push_back("esrt unregister");
  return EFI_SUCCESS;
}
const ESRT_MANAGEMENT_PROTOCOL kEsrt = {GetEsrtEntry, nullptr, nullptr, UnRegisterEsrtEntry, nullptr, nullptr};

EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID* protocol, void*, void** interface) {
  if (memcmp(protocol, &gPlatformInfoProtocolGuid, sizeof(EFI_GUID)) == 0 && !gServices->platformInfo.empty()) {
    *interface = gServices->platformInfo.data();
    return EFI_SUCCESS;
  }
  if (memcmp(protocol, &gEsrtManagementProtocolGuid, sizeof(EFI_GUID)) == 0 && gServices->esrtProtocol) {
    *interface = const_cast<ESRT_MANAGEMENT_PROTOCOL*>(&kEsrt);
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

int gEvent = 0;
EFI_STATUS EFIAPI CreateEvent(uint32_t type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, void* context, EFI_EVENT* event) {
  EXPECT_EQ(type, EVT_NOTIFY_SIGNAL);
  EXPECT_EQ(tpl, TPL_CALLBACK);
  gServices->log.push_back("event");
  gServices->notify = notify;
  gServices->notifyContext = context;
  *event = &gEvent;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID* protocol, EFI_EVENT, void**) {
  EXPECT_EQ(memcmp(protocol, &gEfiEndOfDxeEventGroupGuid, sizeof(EFI_GUID)), 0);
  gServices->log.push_back("notify EndOfDxe");
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SignalEvent(EFI_EVENT event) {
  gServices->log.push_back("signal");
  gServices->notify(event, gServices->notifyContext);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI CloseEvent(EFI_EVENT) { return EFI_SUCCESS; }

const DXE_SERVICES kServices = {.GetVariable = GetVariable,
                                .SetVariable = SetVariable,
                                .LocateProtocol = LocateProtocol,
                                .CreateEvent = CreateEvent,
                                .RegisterProtocolNotify = RegisterProtocolNotify,
                                .SignalEvent = SignalEvent,
                                .CloseEvent = CloseEvent};

struct Fixture {
  Fixture() { gServices = &services; }
  ~Fixture() { gServices = nullptr; }
  void SetMemorySize(uint32_t size) {
    services.platformInfo.assign(kPlatformInfoMemorySize + 4, 0);
    memcpy(services.platformInfo.data() + kPlatformInfoMemorySize, &size, sizeof(size));
  }
  void SetSetup(uint8_t cpuOption, uint8_t esrtRemoval) {
    std::vector<uint8_t> setup(kSetupVariableSize, 0);
    setup[kSetupCpuOption] = cpuOption;
    setup[kSetupEsrtRemoval] = esrtRemoval;
    services.variables[u"Setup"] = {7, setup};
  }
  uint16_t Entry(uint32_t index) {
    const std::vector<uint8_t>& table = services.variables.at(u"VarEq").data;
    return static_cast<uint16_t>(table.at(index * 2) | table.at(index * 2 + 1) << 8);
  }
  Services services;
};

TEST(CpuSetupVarEq, MemorySizeClasses) {
  const std::pair<uint32_t, uint16_t> cases[] = {{0, 0},    {1024, 0}, {1025, 1}, {1536, 1}, {2048, 2},      {2049, 3},
                                                 {2560, 3}, {4096, 4}, {8192, 5}, {8193, 6}, {0xFFFFFFFF, 6}};
  for (const auto& [size, expected] : cases) {
    Fixture fixture;
    fixture.SetMemorySize(size);
    EXPECT_EQ(UpdateCpuSetupVarEq(&kServices), EFI_NOT_FOUND) << "no Setup: its status is returned";
    EXPECT_EQ(fixture.Entry(9), expected) << size;
    EXPECT_EQ(fixture.Entry(10), expected) << size;
    EXPECT_EQ(fixture.services.variables.at(u"VarEq").attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS);
    EXPECT_EQ(fixture.services.variables.at(u"VarEq").data.size(), 2048u);
  }
}

TEST(CpuSetupVarEq, SetupAndCpuSetupEntries) {
  struct Case {
    uint8_t cpuOption;
    bool cpuSetup;
    bool features;
    uint16_t entry37, entry36, entry39;
  };
  for (const Case& test : {Case{0, true, true, 1, 0x36, 0x39}, Case{3, true, true, 0, 0x36, 0x39},
                           Case{4, true, false, 0, 0, 0}, Case{5, false, true, 1, 0, 0}}) {
    SCOPED_TRACE(testing::Message() << int{test.cpuOption} << test.cpuSetup << test.features);
    Fixture fixture;
    fixture.SetSetup(test.cpuOption, 1);
    std::vector<uint8_t> cpuSetup(kCpuSetupSize, 0);
    cpuSetup[683] = 0x36;
    cpuSetup[684] = 0x39;
    if (test.cpuSetup) {
      fixture.services.variables[u"CpuSetup"] = {7, cpuSetup};
    }
    if (test.features) {
      fixture.services.variables[u"SetupCpuFeatures"] = {7, std::vector<uint8_t>(kSetupCpuFeaturesSize, 0)};
    }
    // Entry 1 set beforehand shows that the table is read, not rebuilt.
    EXPECT_EQ(UpdateVarEqEntry(&kServices, 1, 0x1234), EFI_SUCCESS);
    EXPECT_EQ(UpdateCpuSetupVarEq(&kServices), EFI_SUCCESS);
    EXPECT_EQ(fixture.Entry(1), 0x1234);
    EXPECT_EQ(fixture.Entry(37), test.entry37);
    EXPECT_EQ(fixture.Entry(36), test.entry36);
    EXPECT_EQ(fixture.Entry(39), test.entry39);
    EXPECT_EQ(fixture.Entry(9), 0) << "no platform information";
  }
}

TEST(CpuSetupVarEq, AStoredCopyThatIsNonVolatileOrRuntimeIsDeletedFirst) {
  for (uint32_t attributes : {0x1u, 0x2u, 0x3u, 0x6u, 0x7u}) {
    SCOPED_TRACE(attributes);
    Fixture fixture;
    fixture.services.variables[u"VarEq"] = {attributes, std::vector<uint8_t>(2048, 0xEE)};
    EXPECT_EQ(UpdateVarEqEntry(&kServices, 5, 0x0102), EFI_SUCCESS);
    const bool foreign = (attributes & 0x5) != 0;
    const std::vector<std::string> expected =
        foreign ? std::vector<std::string>{"delete", "write 2 2048"} : std::vector<std::string>{"write 2 2048"};
    EXPECT_EQ(fixture.services.log, expected);
    EXPECT_EQ(fixture.Entry(5), 0x0102);
    EXPECT_EQ(fixture.Entry(6), foreign ? 0 : 0xEEEE);
  }
  Fixture fixture;
  EXPECT_EQ(UpdateVarEqEntry(&kServices, 1024, 1), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(fixture.services.log.empty());
}

TEST(CpuSetupVarEq, TheEsrtEntryIsRemovedAtOnceWhenSetupAsks) {
  struct Case {
    uint8_t esrtRemoval;
    bool esrtProtocol;
    bool hasEntry;
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {0, true, true, {"event", "notify EndOfDxe", "signal", "esrt get", "esrt unregister"}},
      {0, true, false, {"event", "notify EndOfDxe", "signal", "esrt get"}},
      {0, false, true, {"event", "notify EndOfDxe", "signal"}},
      {1, true, true, {}},
  };
  for (const Case& test : cases) {
    Fixture fixture;
    fixture.SetSetup(3, test.esrtRemoval);
    fixture.services.esrtProtocol = test.esrtProtocol;
    fixture.services.esrtHasEntry = test.hasEntry;
    EXPECT_EQ(UpdateCpuSetupVarEq(&kServices), EFI_SUCCESS);
    EXPECT_EQ(fixture.services.log, test.log);
  }
}

}  // namespace KIV_TEST_FILE
