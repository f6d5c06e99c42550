// The simulated firmware's Tallow side: the DSDT that describes it (read as
// the field walk the utility uses would read it), the machine builder's
// files, and the IoTrap that takes a package from the Tallow memory, checks
// its certificate and writes its data while the flash window is open.
#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../FlashLibPkg/SmiFlash/FlashMachine.h"
#include "MkmachineCommand.h"
#include "Sha256Digest.h"
#include "TallowFirmwareRecords.h"
#include "TallowMachine.h"

namespace KIV_TEST_FILE {

// Copies four bytes starting at at into a u32 in host byte order, so at + 4 must not pass the end
// of bytes. The DSDT's header length and the region offset are read this way as little-endian
// values, which holds on a little-endian host.
u32 U32At(const Bytes& bytes, size_t at) {
  u32 value = 0;
  memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

// Scans forward byte by byte from from and returns the first offset where the bytes of text match,
// leaving out its terminating NUL. It gives nullopt when there is no match or fewer than
// strlen(text) bytes remain.
std::optional<size_t> Find(const Bytes& bytes, const char* text, size_t from = 0) {
  const size_t length = strlen(text);
  for (size_t at = from; at + length <= bytes.size(); at++) {
    if (memcmp(bytes.data() + at, text, length) == 0) {
      return at;
    }
  }
  return std::nullopt;
}

// The named fields of the first "KTNV" operation region and their physical
// addresses, as the protected-update interface is read from a DSDT: the
// region's DWord offset and Word length, the Field that follows it, and a
// byte counter over the field list that stops at the region's length.
std::map<std::string, u32> KtnvFields(const Bytes& dsdt) {
  std::map<std::string, u32> fields;
  std::optional<size_t> name;
  // Skips each "KTNV" whose previous byte is not 0x80, the AML OperationRegion opcode after the
  // 0x5B prefix. What is left is the name the region declares, not a later reference to it such as
  // the Field's own NameString.
  for (size_t from = 0; (name = Find(dsdt, "KTNV", from)) && dsdt[*name - 1] != 0x80; from = *name + 1) {
  }
  // Uses fixed offsets from the name: space byte at +4, DWordConst prefix and value at +5..+9,
  // WordConst prefix and value at +10..+12, then the Field opcode 0x5B 0x81 at +13. With no such
  // region, or no Field right after it, the map is empty, as the cases without Tallow expect.
  if (!name || *name + 22 > dsdt.size() || dsdt[*name + 13] != 0x5B || dsdt[*name + 14] != 0x81) {
    return fields;
  }
  const u32 regionOffset = U32At(dsdt, *name + 6);
  const u32 regionLength = static_cast<u32>(dsdt[*name + 11] | dsdt[*name + 12] << 8);
  // The Field's PkgLength lead byte is at +15, and its top two bits count the extra bytes. With
  // none, the Field's own "KTNV" name takes +16..+19 and the flags +20, so the list starts at +21.
  // Any other count is taken as one extra byte, giving +22.
  size_t at = *name + ((dsdt[*name + 15] >> 6) == 0 ? 21 : 22);
  for (u32 offset = 0; offset < regionLength && at < dsdt.size();) {
    std::string field;
    // A zero byte opens a ReservedField, which has no name but still takes room in the region. Any
    // other byte opens a NamedField's four-character name.
    if (dsdt[at] == 0) {
      at++;
    } else {
      field.assign(reinterpret_cast<const char*>(dsdt.data() + at), 4);
      at += 4;
    }
    const u8 lead = dsdt[at++];
    u32 bits = lead;
    // Reads the AML PkgLength width in bits. A lead byte with top bits 00 holds the value in its
    // low six bits. Otherwise the low four bits are joined with the following bytes shifted up by
    // four. For example, lead 0x41 followed by 0x02 gives 2 << 4 | 1 = 33 bits.
    if ((lead >> 6) != 0) {
      u32 rest = 0;
      for (u32 i = 0; i < (lead >> 6); i++) {
        rest |= static_cast<u32>(dsdt[at++]) << (8 * i);
      }
      bits = rest << 4 | (lead & 0x0F);
    }
    if (!field.empty()) {
      fields[field] = regionOffset + offset;
    }
    // Offsets advance in whole bytes, so a field narrower than eight bits adds nothing and the
    // next field is placed at the same address.
    offset += bits / 8;
  }
  return fields;
}

TEST(TallowMachine, DsdtDescribesTheInterfaceAndCarriesTheMarkers) {
  TallowProfile full;
  TallowProfile bare;
  bare.Ktfw = false;
  bare.Ktts = false;
  const u32 nvs = static_cast<u32>(full.NvsAddress);
  // These addresses follow from the field widths in bytes: KTMA 8, KTMS 1, KTIA 4, KTRA 6, KTFW 1
  // and KTTS 2. Together that is 22 bytes, the length of the NVS data checked below. The bare
  // profile drops the last two fields and keeps the rest at the same addresses.
  const std::map<std::string, u32> all = {{"KTMA", nvs},      {"KTMS", nvs + 8},  {"KTIA", nvs + 9},
                                          {"KTRA", nvs + 13}, {"KTFW", nvs + 19}, {"KTTS", nvs + 20}};
  const std::map<std::string, u32> without = {{"KTMA", nvs}, {"KTMS", nvs + 8}, {"KTIA", nvs + 9}, {"KTRA", nvs + 13}};
  const struct {
    const char* Name;
    const TallowProfile* Tallow;
    PlatformMarkers Markers;
    std::map<std::string, u32> Fields;
    int MarkerByte;  // the byte after "VRZK"; -1: none
  } cases[] = {
      {"default", nullptr, {}, {}, -1},
      {"Tallow", &full, {}, all, -1},
      {"Tallow without KTFW and KTTS", &bare, {}, without, -1},
      {"markers", nullptr, {true, 3}, {}, 3},
      {"Tallow and OVT fault-tolerant", &full, {false, 1}, all, 1},
      {"OVT normal", nullptr, {false, 0}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const Bytes dsdt = BuildPlatformDsdt(c.Tallow, c.Markers);
    // An ACPI table is valid only when all of its bytes sum to zero modulo 256. The DWord at
    // offset 4 is the header's Length, which must match the built size.
    u8 sum = 0;
    for (const u8 byte : dsdt) {
      sum = static_cast<u8>(sum + byte);
    }
    EXPECT_EQ(sum, 0);
    EXPECT_EQ(U32At(dsdt, 4), dsdt.size());
    EXPECT_EQ(KtnvFields(dsdt), c.Fields);
    EXPECT_EQ(Find(dsdt, "BIMC").has_value(), c.Markers.Bimc);
    const std::optional<size_t> vrzk = Find(dsdt, "VRZK");
    // The conditional promotes the u8 to int, so a missing "VRZK" compares as -1 against the
    // case's MarkerByte.
    EXPECT_EQ(vrzk ? dsdt[*vrzk + 4] : -1, c.MarkerByte);
  }
  EXPECT_EQ(BuildDsdt(), BuildPlatformDsdt(nullptr, {}));

  // Field by field: KTMA holds the memory address, of which only the low four of its eight bytes
  // are read here. KTMS holds 16, the size in MiB (16 << 20 = 0x1000000, the size in
  // firmware.conf). KTIA holds the IoTrap port 0x820, little-endian. KTFW holds 1 and KTTS holds
  // 2.
  const Bytes data = BuildTallowNvsData(full);
  ASSERT_EQ(data.size(), 22u);
  EXPECT_EQ(U32At(data, 0), full.MemoryAddress);
  EXPECT_EQ(data[8], 16);
  EXPECT_EQ(data[9] | data[10] << 8, 0x820);
  EXPECT_EQ(data[19], 1);
  EXPECT_EQ(data[20] | data[21] << 8, 2);
}

class TallowMachineFilesTest : public ::testing::Test {
 protected:
  // Each test gets its own temporary machine directory, which is removed afterwards.
  void SetUp() override { Machine = MakeTempDirectory("kiv-tallow"); }
  void TearDown() override { RemoveTree(Machine); }

  Bytes Read(const std::string& path) const {
    const std::string text = ReadFileText(Machine + path);
    return Bytes(text.begin(), text.end());
  }

  // Reads size bytes at a physical address from the machine's dev/mem file. The EXPECTs report a
  // failure without stopping the test, and the buffer stays zero-filled if the file cannot be
  // opened.
  Bytes Memory(u64 address, size_t size) const {
    Bytes bytes(size);
    FILE* file = fopen((Machine + "/dev/mem").c_str(), "rb");
    EXPECT_NE(file, nullptr);
    if (file != nullptr) {
      EXPECT_EQ(fseek(file, static_cast<long>(address), SEEK_SET), 0);
      EXPECT_EQ(fread(bytes.data(), 1, size, file), size);
      fclose(file);
    }
    return bytes;
  }

  std::string Machine;
};

TEST_F(TallowMachineFilesTest, MkmachineWordsLayDownTheTallowSide) {
  std::string text;
  ASSERT_EQ(RunMkmachine({"--tallow", "--tallow-without", "KTTS", "--bimc", "--vrzk", "2", "--tallow-flow", "1,0,2",
                          "--tallow-non-bios", "EC 0", "--tallow-skip", "FvA", Machine},
                         &text),
            0)
      << text;
  TallowProfile profile;
  profile.Ktts = false;
  // "--tallow-without KTTS" matches a profile with Ktts cleared, and "--bimc --vrzk 2" matches the
  // markers {true, 2}.
  EXPECT_EQ(Read("/sys/firmware/acpi/tables/DSDT"), BuildPlatformDsdt(&profile, {true, 2}));
  EXPECT_EQ(Memory(profile.NvsAddress, 22), BuildTallowNvsData(profile));
  const Bytes conf = Read("/firmware.conf");
  const std::string lines(conf.begin(), conf.end());
  EXPECT_NE(lines.find("tallow-iotrap 0x820\ntallow-memory 0x70000000+0x1000000\n"), std::string::npos);
  const std::string efivars = "/sys/firmware/efi/efivars/";
  // Each efivarfs file begins with its four-byte attribute word, 7 here. The flow "1,0,2" is
  // stored as one byte per item, and the list values are stored as UTF-16LE text with no
  // terminator.
  EXPECT_EQ(Read(efivars + EfiVariableFileName(kTallowFlowVariable, kTallowFlowGuid)), Bytes({7, 0, 0, 0, 1, 0, 2}));
  EXPECT_EQ(Read(efivars + EfiVariableFileName(kTallowNonBiosVariable, kTallowListGuid)),
            Bytes({7, 0, 0, 0, 'E', 0, 'C', 0, ' ', 0, '0', 0}));
  EXPECT_EQ(Read(efivars + EfiVariableFileName(kTallowSkipVariable, kTallowListGuid)),
            Bytes({7, 0, 0, 0, 'F', 0, 'v', 0, 'A', 0}));

  // A machine without the words has none of it.
  RemoveTree(Machine);
  ASSERT_EQ(RunMkmachine({Machine}, &text), 0) << text;
  EXPECT_EQ(Read("/sys/firmware/acpi/tables/DSDT"), BuildDsdt());
  EXPECT_FALSE(PathExists(Machine + efivars + EfiVariableFileName(kTallowFlowVariable, kTallowFlowGuid)));

  // Each of these word sets must be refused with exit code 2. The five sets are: an option that
  // needs --tallow, leaving out KTMA, a VRZK byte of 8, an empty flow item, and a flow item of
  // 256, which does not fit in a byte.
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"--tallow-without", "KTFW"},  // needs --tallow
           {"--tallow", "--tallow-without", "KTMA"},
           {"--vrzk", "8"},
           {"--tallow-flow", "1,,2"},
           {"--tallow-flow", "256"},
       }) {
    SCOPED_TRACE(words[words.size() - 1]);
    RemoveTree(Machine);
    std::vector<std::string> all = words;
    all.push_back(Machine);
    EXPECT_EQ(RunMkmachine(all, &text), 2);
  }
}

// The firmware's side of a package: placed in the Tallow memory, taken at
// the IoTrap write while the flash window is open.
class SimTallowTest : public FlashMachineTest {
 protected:
  // Loads the profile, adds the Tallow DSDT and applies every firmware setting, all before Open.
  void StartTallow(const FirmwareSettings& settings = {}) {
    Prepare(Version12Profile());
    ASSERT_TRUE(AddPlatformDsdt(Machine, &mProfile, {}));
    for (const auto& [key, value] : settings) {
      ASSERT_TRUE(SetFirmwareSetting(Machine, key, value));
    }
    Open();
  }

  u64 MemoryAddress() const { return mProfile.MemoryAddress; }
  // MemorySizeMb is in MiB, so 16 << 20 gives 0x1000000 bytes.
  u64 MemoryLength() const { return u64{mProfile.MemorySizeMb} << 20; }

  // A package for the flash address with the data, its certificate right
  // unless spoiled.
  void PlacePackage(u32 flashAddress, const Bytes& data, bool spoiled = false) {
    // The body is the header, then the five-byte script "load\n" that ScriptSize counts, then the
    // data. The certificate is the SHA-256 of that whole body. Spoiling flips the low bit of its
    // first byte.
    TallowPackageHeader header = {};
    memcpy(header.Signature, kTallowPackageSignature, sizeof header.Signature);
    header.HeaderSize = sizeof header;
    header.FlashAddress = flashAddress;
    header.ScriptSize = 5;
    header.DataSize = static_cast<u32>(data.size());
    Bytes body(sizeof header);
    memcpy(body.data(), &header, sizeof header);
    for (const char c : std::string("load\n")) {
      body.push_back(static_cast<u8>(c));
    }
    body.insert(body.end(), data.begin(), data.end());
    Sha256 digest;
    digest.Update(body.data(), body.size());
    u8 sum[kSha256Size];
    digest.Final(sum);
    sum[0] ^= spoiled ? 1 : 0;
    ASSERT_TRUE(WritePhysical(MemoryAddress(), body));
    // The package goes at the start of the Tallow memory and its 32-byte digest goes
    // kTallowCertificateFromEnd bytes before that memory's end.
    ASSERT_TRUE(WritePhysical(MemoryAddress() + MemoryLength() - kTallowCertificateFromEnd, Bytes(sum, sum + 32)));
  }

  // The machine's memory file, which the firmware maps shared.
  bool WritePhysical(u64 address, const Bytes& bytes) { return WritePhysicalMemory(Machine, address, bytes); }

  TallowStatusBlock Trigger() {
    // Writes a 16-bit zero to the IoTrap port, then reads the status block back from the start of
    // the Tallow memory, where it overlays the package just placed.
    gOsServices->IoWrite16(mProfile.IoTrapPort, 0);
    TallowStatusBlock status = {};
    FILE* memory = fopen(HostPath("/dev/mem").c_str(), "rb");
    EXPECT_NE(memory, nullptr);
    if (memory != nullptr) {
      EXPECT_EQ(fseek(memory, static_cast<long>(MemoryAddress()), SEEK_SET), 0);
      EXPECT_EQ(fread(&status, 1, sizeof status, memory), sizeof status);
      fclose(memory);
    }
    return status;
  }

  TallowProfile mProfile;
};

TEST_F(SimTallowTest, IoTrapAppliesACheckedPackageWhileTheFlashWindowIsOpen) {
  // "4 0x33" makes the fourth trigger's package, the good one at 0x20000, come back with status
  // 0x33.
  ASSERT_NO_FATAL_FAILURE(StartTallow({{"tallow-refuse", "4 0x33"}}));
  const Bytes before = Flash();
  const Bytes data = PatternBytes(0x2000, 9);

  // Window closed: nothing written.
  ASSERT_NO_FATAL_FAILURE(PlacePackage(0x10000, data));
  TallowStatusBlock status = Trigger();
  EXPECT_EQ(status.Status, TALLOW_STATUS_WINDOW_CLOSED);
  // AdditionalData matches the package's number in the trace, 1 here and 2 after the write.
  EXPECT_EQ(status.AdditionalData, 1);

  ASSERT_EQ(EnableFlash(), KIV_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(PlacePackage(0x10000, data));
  status = Trigger();
  EXPECT_EQ(status.Status, TALLOW_STATUS_DONE);
  EXPECT_EQ(status.AdditionalData, 2);

  ASSERT_NO_FATAL_FAILURE(PlacePackage(0x20000, data, true));
  status = Trigger();
  EXPECT_EQ(status.Status, TALLOW_STATUS_BAD_CERTIFICATE);
  EXPECT_EQ(status.Flags, kTallowFlagSecurity);

  ASSERT_NO_FATAL_FAILURE(PlacePackage(0x20000, data));
  EXPECT_EQ(Trigger().Status, 0x33);  // refused as set

  // The data's end, 0xfff000 + 0x2000, passes the end of the flash, so the package is out of
  // range.
  ASSERT_NO_FATAL_FAILURE(PlacePackage(0xFFF000, data));
  EXPECT_EQ(Trigger().Status, TALLOW_STATUS_OUT_OF_RANGE);

  // A package that reaches into the certificate's place is not one.
  TallowPackageHeader huge = {};
  memcpy(huge.Signature, kTallowPackageSignature, sizeof huge.Signature);
  huge.HeaderSize = sizeof huge;
  // ScriptSize is left at zero, so the total is the header size plus a DataSize that by itself
  // reaches the certificate's offset. This gives the 0xfd8030 bytes the trace reports.
  huge.DataSize = static_cast<u32>(MemoryLength() - kTallowCertificateFromEnd);
  ASSERT_TRUE(WritePhysical(MemoryAddress(), Bytes(reinterpret_cast<u8*>(&huge), reinterpret_cast<u8*>(&huge + 1))));
  EXPECT_EQ(Trigger().Status, TALLOW_STATUS_BAD_PACKAGE);

  // Only a 16-bit 0 triggers the firmware.
  gOsServices->IoWrite32(mProfile.IoTrapPort, 0);

  // Only the second package changed the flash. The refused, spoiled, out-of-range and oversized
  // ones left it as before.
  Bytes expected = before;
  std::copy(data.begin(), data.end(), expected.begin() + 0x10000);
  EXPECT_EQ(Flash(), expected);
  EXPECT_EQ(TraceSinceOpen("tallow"), std::vector<std::string>({
                                          "tallow iotrap port=0x820",
                                          "tallow package 1: status 0x4 (data 0x10000+0x2000: flash not enabled)",
                                          "tallow iotrap port=0x820",
                                          "tallow package 2: status 0x0 (data 0x10000+0x2000 written)",
                                          "tallow iotrap port=0x820",
                                          "tallow package 3: status 0x2 (certificate does not match)",
                                          "tallow iotrap port=0x820",
                                          "tallow package 4: status 0x33 (refused as set)",
                                          "tallow iotrap port=0x820",
                                          "tallow package 5: status 0x3 (data 0xfff000+0x2000: out of range)",
                                          "tallow iotrap port=0x820",
                                          "tallow package 6: status 0x1 (package of 0xfd8030 bytes past its room)",
                                          "tallow iotrap port=0x820 width=4 value=0x0: ignored",
                                      }));
}

// Without the Tallow lines the port is an ordinary one.
TEST_F(SimTallowTest, MachineWithoutTallowHasNoIoTrap) {
  Start(Version12Profile());
  gOsServices->IoWrite16(0x820, 0);
  // Without the DSDT and settings, the same 16-bit write is traced only as a plain port output.
  EXPECT_EQ(TraceSinceOpen("out port=0x820"), std::vector<std::string>({"out port=0x820 width=2 value=0x0"}));
}

}  // namespace
