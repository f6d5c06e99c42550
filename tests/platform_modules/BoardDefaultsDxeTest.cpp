// The board defaults driver against the DXE fake, the PCD database and the
// board model: the board types with their merged override rows, board rows
// and PCDs; the root-port presence per chipset series; the board-information
// variables; the hook protocol and its events; the override merge itself.
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "BoardDefaultsDxe.h"
#include "BoardModel.h"
#include "DxeServices.h"
#include "FakeDxe.h"
#include "FakePcdDatabase.h"
#include "PlatformGuids.h"
#include "SetupVariable.h"

namespace KIV_TEST_FILE {

using Width = FakePcdDatabase::Width;

// The device id at 0:31.0 picks the chipset series the driver reads: series 5, series 4, or
// neither for kOtherLpcId. Every modelled function uses kVendor as its vendor id.
constexpr uint16_t kSeries5LpcId = 0x5105;
constexpr uint16_t kSeries4LpcId = 0x5201;
constexpr uint16_t kOtherLpcId = 0x3A18;
constexpr uint16_t kVendor = 0x1D0F;

// Every PCD the driver touches, with its width.
constexpr std::pair<UINTN, Width> kPcds[] = {
    {32, Width::U16},   {36, Width::U16},   {21, Width::U16},   {56, Width::U16},   {280, Width::U8},
    {250, Width::U8},   {55, Width::U8},    {259, Width::U8},   {258, Width::U8},   {257, Width::U8},
    {84, Width::U8},    {18, Width::U8},    {261, Width::U8},   {262, Width::U8},   {357, Width::U8},
    {62, Width::U8},    {63, Width::U8},    {64, Width::U8},    {65, Width::U8},    {66, Width::U8},
    {67, Width::U8},    {252, Width::U8},   {38, Width::U8},    {289, Width::U8},   {304, Width::U8},
    {61, Width::U8},    {69, Width::U8},    {70, Width::U8},    {251, Width::U8},   {71, Width::U8},
    {73, Width::U32},   {68, Width::U32},   {526, Width::U32},  {298, Width::U32},  {290, Width::U32},
    {85, Width::U32},   {349, Width::U32},  {44, Width::U32},   {43, Width::U32},   {283, Width::U32},
    {253, Width::U32},  {513, Width::U32},  {514, Width::U64},  {533, Width::U64},  {356, Width::U64},
    {37, Width::U64},   {599, Width::U64},  {600, Width::U64},  {603, Width::U64},  {604, Width::U64},
    {605, Width::U64},  {606, Width::U64},  {609, Width::U64},  {610, Width::U64},  {611, Width::U64},
    {612, Width::U64},  {536, Width::Bool}, {523, Width::Bool}, {260, Width::Bool}, {284, Width::Bool},
    {94, Width::Bool},  {80, Width::Bool},  {131, Width::Bool}, {133, Width::Bool}, {132, Width::Bool},
    {46, Width::Bool},  {338, Width::Bool}, {337, Width::Bool}, {335, Width::Bool}, {336, Width::Bool},
    {281, Width::Bool}, {339, Width::Bool}, {15, Width::Bool},  {16, Width::Bool},  {17, Width::Bool},
    {58, Width::Bool},  {333, Width::Bool}, {334, Width::Bool}, {72, Width::Bool},  {285, Width::Bool},
};

// What a u64 PCD that holds an address points at.
template <typename T>
T* AtAddress(uint64_t address) {
  // Goes through uintptr_t so the 64-bit PCD value becomes a host pointer; it is only meaningful
  // while the driver's published buffer is alive.
  return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}

// Inputs for one board. boardType and boardId become PCDs 280 and 32. cpuMatches chooses the CPUID
// leaf-1 signature, hostBridge4 writes 4 instead of 1 at host-bridge byte 0xFC, and revision is
// the byte at 0:31.0 offset 8. The defaults give type 2, id 21.
struct Facts {
  uint8_t boardType = 2;
  uint16_t boardId = 21;
  bool cpuMatches = false;
  bool hostBridge4 = false;
  uint8_t revision = 0;
};

// A series-5 board whose root port 2 (0:28.0) answers with its link bit
// set, "SetupVolatileData" stored, every PCD defined at 0.
struct Board {
  // Every PCD is defined at 0 first, so the later Define calls for 280 and 32 overwrite those
  // zeros with the facts. Pointer PCD 554 starts empty; the board test expects it to end equal to
  // PCD 33's bytes.
  explicit Board(const Facts& facts = {}) {
    for (const auto& [token, width] : kPcds) {
      pcds.Define(token, width, 0);
    }
    pcds.DefinePointer(33, {'B', 'R', 'D', 0});
    pcds.DefinePointer(554, {});
    pcds.Define(280, Width::U8, facts.boardType);
    pcds.Define(32, Width::U16, facts.boardId);
    dxe.Install(nullptr, EFI_PCD_PROTOCOL_GUID, const_cast<PCD_PPI*>(pcds.Ppi()));
    // A revision above 0x1FFFF; the old-table test lowers it to 0x1FFFF and then sees no
    // ReadyToBoot slot call.
    dxe.SystemTable()->Hdr.Revision = 0x20046;
    dxe.SetVariable(u"SetupVolatileData", gSetupVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS,
                    std::vector<u8>(kSetupVolatileDataSize, 0));

    board.AddPciFunction(0, 31, 0, kVendor, kSeries5LpcId);
    board.SetPciConfig8(0, 31, 0, 8, facts.revision);
    board.AddPciFunction(0, 0, 0, kVendor, 0x4660);
    board.SetPciConfig8(0, 0, 0, 0xFC, facts.hostBridge4 ? 4 : 1);
    // With cpuMatches, leaf-1 EAX carries kOverrideCpuSignature with 5 ORed into it; otherwise it
    // holds an unrelated signature.
    board.SetCpuid(1, {facts.cpuMatches ? kOverrideCpuSignature | 0x5 : 0x000906A3, 0, 0, 0});
    // Zeroed private registers make every port's function nibble read 0, so the port the board
    // cases check lands on function 0 of 0:28.
    for (uint8_t portId = 0x80; portId <= 0x85; portId++) {
      board.SetPrivateRegister(portId, 0, 0);
    }
    AddRootPort(28, 0, true);
  }

  void AddRootPort(uint32_t device, uint32_t function, bool link) {
    board.AddPciFunction(0, device, function, kVendor, 0x7ABC);
    // 0xBF has every bit except 0x40 set, so a port without its link passes only if the driver
    // tests that single bit rather than any non-zero value.
    board.SetPciConfig8(0, device, function, 0x1A, link ? 0x40 : 0xBF);
  }

  void Load() {
    // An ASSERT here returns from Load only, not from the calling test, so the caller's later
    // expectations still run after a failed entry point.
    ASSERT_EQ(InitBoardHookTable(dxe.ImageHandle(), dxe.SystemTable()), EFI_SUCCESS);
    ASSERT_EQ(BoardInitEntry(dxe.ImageHandle(), dxe.SystemTable()), EFI_SUCCESS);
  }
  // Installing this protocol fires the driver's enumeration notify. enumeration is just a dummy
  // interface, used only for its address, and each call installs it again.
  void EnumeratePci() { dxe.Install(nullptr, gEfiPciEnumerationCompleteProtocolGuid, &enumeration); }

  // The rows published for a variable (none when its pair is unwritten).
  std::vector<VariableDefaultRow> Published(const std::u16string& name) const {
    // A variable that got no rows never has its address PCD written, so it yields an empty list.
    // Otherwise the address PCD is read as an array whose length is the count PCD.
    for (const SetupDefaultsPcdPair& pair : kSetupDefaultsPcdPairs) {
      if (name == pair.Name && pcds.Written().count(pair.AddressToken) != 0) {
        const auto* rows = AtAddress<const VariableDefaultRow>(pcds.Value(pair.AddressToken));
        return std::vector<VariableDefaultRow>(rows, rows + pcds.Value(pair.CountToken));
      }
    }
    return {};
  }

  FakeDxe dxe;
  FakePcdDatabase pcds;
  BoardModel board;
  uint8_t enumeration = 0;
};

// One expected published row. It is matched on width and offset, and width 0 is matched like any
// other width.
struct Row {
  const char16_t* variable;
  uint64_t width;
  uint64_t offset;
  uint64_t value;
};

// Expected row counts for each variable, in the same order Published is queried in the test.
struct RowCounts {
  uint64_t setup, saSetup, cpuSetup, lskSetup, qzSetup;
};

// One board-type case. pcds lists token and value pairs expected after enumeration. rootPort is
// the expected kPcdRootPortPresent.
struct BoardCase {
  const char* name;
  Facts facts;
  RowCounts counts;
  std::vector<Row> rows;  // present with this value
  std::vector<std::pair<UINTN, uint64_t>> pcds;
  uint32_t boardRows;  // 0: PCD 513/514 unwritten
  bool rootPort;
};

const std::vector<BoardCase>& BoardCases() {
  // Built once on first use. The {2, 24} case also turns on the CPU, host-bridge and revision
  // facts. The {7, 40} case expects no root port even though the fixture's 0:28.0 still answers
  // with its link bit.
  static const std::vector<BoardCase> cases = {
      {"type 2, id 21: A replaces 2152 and adds 2153",
       {2, 21},
       {7, 5, 3, 11, 0},
       {{u"Setup", 1, 2152, 1},
        {u"Setup", 1, 2153, 1},
        {u"Setup", 1, 1488, 3},
        {u"SaSetup", 1, 193, 0},
        {u"CpuSetup", 1, 443, 1},
        {u"LskSetup", 1, 1761, 1}},
       {{73, 0x090E0007}, {68, 0x090C0009}, {260, 1}, {259, 110}, {258, 5}, {284, 0}},
       4,
       true},
      {"type 2, id 24: only the processor, host-bridge and revision sets",
       {2, 24, true, true, 3},
       {1, 2, 0, 3, 0},
       {{u"Setup", 1, 2785, 1},
        {u"SaSetup", 1, 248, 0},
        {u"SaSetup", 1, 998, 0},
        {u"LskSetup", 1, 1896, 0x2B},
        {u"LskSetup", 0, 0, 0}},
       {{73, 0x090E0007}, {68, 0x090C0009}},
       4,
       true},
      {"type 2, id 22: I and H replace base rows, J and E are added",
       {2, 22},
       {16, 7, 3, 11, 0},
       {{u"Setup", 1, 2778, 1}, {u"Setup", 1, 2950, 0}, {u"Setup", 1, 1947, 0}, {u"Setup", 1, 2145, 0}},
       {},
       4,
       true},
      {"type 2, id 27: L's mixed widths, two board rows",
       {2, 27},
       {44, 1, 3, 15, 0},
       {{u"Setup", 4, 128, 0x10},
        {u"Setup", 2, 462, 0x35},
        {u"Setup", 1, 1496, 7},
        {u"LskSetup", 1, 1761, 0},
        {u"LskSetup", 1, 1830, 1}},
       {},
       2,
       true},
      {"type 2, id 28: M first, base merged into it",
       {2, 28},
       {6, 2, 3, 15, 0},
       {{u"SaSetup", 1, 177, 4}, {u"SaSetup", 0, 0, 0}, {u"LskSetup", 1, 1433, 1}},
       {},
       4,
       true},
      {"type 3, id 1: base3, R, S and pad 0x09020007",
       {3, 1},
       {6, 1, 0, 11, 0},
       {{u"Setup", 1, 2152, 1}, {u"Setup", 1, 2785, 1}},
       {{73, 0x090E0007}, {68, 0x09020007}, {260, 1}, {259, 110}, {258, 5}},
       2,
       true},
      {"type 3, id 3: base3b's SaSetup row",
       {3, 3, false, true, 0},
       {6, 3, 0, 11, 0},
       {{u"SaSetup", 1, 59, 1}, {u"SaSetup", 1, 998, 0}, {u"Setup", 1, 2785, 1}},
       {{68, 0x090B0002}},
       2,
       true},
      {"type 3, id 9: no id set, 68 left", {3, 9}, {0, 0, 0, 0, 0}, {}, {{68, 0}, {73, 0x090E0007}}, 2, true},
      {"type 4, id 63: T and the board's pads",
       {4, 63},
       {0, 3, 0, 0, 0},
       {{u"SaSetup", 1, 125, 1}},
       {{257, 2},
        {526, 0x090E0003},
        {298, 0x090E0011},
        {290, 0x090B0008},
        {85, 0x090B000C},
        {349, 0x090B000A},
        {44, 0x0902000D},
        {43, 0},
        {356, kBoardNameType4Id63},
        {37, kBoardNameType4},
        {73, 0x090E0007},
        {68, 0x090E0008},
        {253, 0x09050003},
        {18, 3},
        {262, 2},
        {46, 1},
        {67, 1},
        {15, 1},
        {17, 1}},
       3,
       true},
      {"type 4, id 5: no overrides, the common type-4 PCDs",
       {4, 5},
       {0, 0, 0, 0, 0},
       {},
       {{257, 2}, {526, 0}, {356, 0}, {37, kBoardNameType4}, {68, 0x090E0008}, {339, 1}, {16, 1}},
       3,
       true},
      {"type 7, id 10: base7, U and N7",
       {7, 10},
       {28, 1, 2, 15, 0},
       {{u"Setup", 1, 2152, 1}, {u"Setup", 1, 2785, 1}, {u"Setup", 1, 2896, 1}},
       {{73, 0x090E0007}, {68, 0x0908000E}, {260, 1}, {259, 110}, {258, 5}},
       4,
       true},
      {"type 7, id 12: base7b, and the pads cleared",
       {7, 12},
       {18, 0, 0, 15, 0},
       {{u"Setup", 1, 1488, 1}, {u"Setup", 1, 1489, 2}, {u"Setup", 1, 2785, 1}},
       {{73, 0}, {68, 0}, {260, 0}, {259, 0}, {258, 0}, {284, 0}},
       4,
       true},
      {"type 7, id 40: N7 alone",
       {7, 40},
       {1, 0, 0, 0, 0},
       {{u"Setup", 1, 2785, 1}},
       {{73, 0x090E0007}, {68, 0x0908000E}},
       4,
       false},
  };
  return cases;
}

// Each case gets a fresh fixture. The board work is expected once PCI enumeration completes after
// Load.
TEST(BoardDefaultsDxe, BoardTypesMergeRowsAndWritePcds) {
  for (const BoardCase& test : BoardCases()) {
    SCOPED_TRACE(test.name);
    Board fixture(test.facts);
    fixture.Load();
    fixture.EnumeratePci();

    const RowCounts counts{fixture.Published(u"Setup").size(), fixture.Published(u"SaSetup").size(),
                           fixture.Published(u"CpuSetup").size(), fixture.Published(u"LskSetup").size(),
                           fixture.Published(u"QzSetup").size()};
    EXPECT_EQ(counts.setup, test.counts.setup);
    EXPECT_EQ(counts.saSetup, test.counts.saSetup);
    EXPECT_EQ(counts.cpuSetup, test.counts.cpuSetup);
    EXPECT_EQ(counts.lskSetup, test.counts.lskSetup);
    EXPECT_EQ(counts.qzSetup, 0u) << "QzSetup never carries rows";
    // Each expected row must match exactly one published row by width and offset, so a row the
    // merge duplicated fails the count even when its values agree.
    for (const Row& row : test.rows) {
      const auto published = fixture.Published(row.variable);
      size_t matches = 0;
      for (const VariableDefaultRow& candidate : published) {
        if (candidate.Width == row.width && candidate.Offset == row.offset) {
          matches++;
          EXPECT_EQ(candidate.Value, row.value) << "offset " << row.offset;
        }
      }
      EXPECT_EQ(matches, 1u) << "offset " << row.offset << " width " << row.width;
    }
    for (const auto& [token, value] : test.pcds) {
      EXPECT_EQ(fixture.pcds.Value(token), value) << "PCD " << token;
    }

    // A case with boardRows 0 requires PCD 513 never to be written at all, not just left at zero.
    if (test.boardRows == 0) {
      EXPECT_EQ(fixture.pcds.Written().count(513), 0u);
    } else {
      // An ASSERT inside the case loop ends the whole test, so the remaining cases are skipped
      // after a wrong board-row count.
      ASSERT_EQ(fixture.pcds.Value(513), test.boardRows);
      // PCD 514 must point at the driver's own area for this board type, not at a copy.
      const auto* rows = AtAddress<const BoardRow>(fixture.pcds.Value(514));
      EXPECT_EQ(rows, BoardRowArea(test.facts.boardType));
      // Each row's first four data bytes are read into a host word. For example, row 2 must read
      // 0x00010201, and every row's selector must be 0.
      const uint32_t words[] = {0x00000001, 0x00000101, 0x00010201, 0x00010301};
      for (uint32_t index = 0; index < test.boardRows; index++) {
        uint32_t word = 0;
        memcpy(&word, rows[index].Data, sizeof(word));
        EXPECT_EQ(rows[index].Selector, 0u);
        EXPECT_EQ(word, words[index]);
      }
    }
    EXPECT_EQ(fixture.pcds.Value(kPcdRootPortPresent), test.rootPort ? 1u : 0u);

    // The board id callback, called through its published address.
    auto* callback = reinterpret_cast<EFI_STATUS(EFIAPI*)(uint16_t*)>(
        static_cast<uintptr_t>(fixture.pcds.Value(kPcdBoardIdCallback)));
    ASSERT_NE(callback, nullptr);
    uint16_t id = 0;
    EXPECT_EQ(callback(&id), EFI_SUCCESS);
    EXPECT_EQ(id, test.facts.boardId);
    // The board-name bytes of PCD 33 ("BRD" and its terminator) must also be in PCD 554.
    EXPECT_EQ(fixture.pcds.Bytes(554), fixture.pcds.Bytes(33));

    // The merged list is freed; the published copies are the platform's.
    size_t publishedVariables = 0;
    for (const SetupDefaultsPcdPair& pair : kSetupDefaultsPcdPairs) {
      // Each written address PCD accounts for one pool block still alive; any other live block
      // would be a leak from the merge.
      publishedVariables += fixture.pcds.Written().count(pair.AddressToken);
    }
    EXPECT_EQ(fixture.dxe.LivePool(), publishedVariables);
    // The fake records misuse of its services, such as freeing an unknown block; none is allowed.
    EXPECT_TRUE(fixture.dxe.Errors().empty());
  }
}

// With PCD 250 at 4 and PCD 55 at 2, PCD 257 follows 250's value (4 rather than the 2 the board
// cases see), and PCD 43 gets 0x09070013 instead of 0.
TEST(BoardDefaultsDxe, Type4PlatformKindAndPcd55) {
  Board fixture({4, 63});
  fixture.pcds.Define(250, Width::U8, 4);
  fixture.pcds.Define(55, Width::U8, 2);
  fixture.Load();
  fixture.EnumeratePci();
  EXPECT_EQ(fixture.pcds.Value(257), 4u);
  EXPECT_EQ(fixture.pcds.Value(43), 0x09070013u);
}

// The cases follow one pattern for the series with registers. A port's group is 0x80 + port / 4,
// and its function is nibble port % 4 of that group's register. For example, port 9 uses group
// 0x82, nibble 1 of 0x60 is 6, giving 0:29.6. Port 12 on series 5 and any port on the unknown
// series use function 0.
TEST(BoardDefaultsDxe, RootPortPresence) {
  struct Case {
    const char* name;
    uint16_t lpcId;
    uint32_t port;
    uint8_t portId;  // its register when modelled (0: none)
    uint32_t portRegister;
    uint32_t device, function;
    bool link;
    bool present;
  };
  const Case cases[] = {
      {"series 5, port 2: function 3 from group 0x80", kSeries5LpcId, 2, 0x80, 0x300, 28, 3, true, true},
      {"series 5, port 2: link bit clear", kSeries5LpcId, 2, 0x80, 0x300, 28, 3, false, false},
      {"series 5, port 2: that function absent", kSeries5LpcId, 2, 0x80, 0x300, 28, 2, true, false},
      {"series 5, port 9: group 0x82, device 29", kSeries5LpcId, 9, 0x82, 0x60, 29, 6, true, true},
      {"series 5, port 12: past the series, function 0", kSeries5LpcId, 12, 0, 0, 29, 0, true, true},
      {"series 4, port 17: group 0x84, function 5", kSeries4LpcId, 17, 0x84, 0x50, 27, 5, true, true},
      {"series 4, port 23: group 0x85, last nibble", kSeries4LpcId, 23, 0x85, 0x7000, 27, 7, true, true},
      {"unknown series, port 9: function 0", kOtherLpcId, 9, 0, 0, 29, 0, true, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Only the board model is needed here; the driver is never loaded.
    BoardModel board;
    board.AddPciFunction(0, 31, 0, kVendor, test.lpcId);
    if (test.portId != 0) {
      board.SetPrivateRegister(test.portId, 0, test.portRegister);
    }
    board.AddPciFunction(0, test.device, test.function, kVendor, 0x7ABC);
    board.SetPciConfig8(0, test.device, test.function, 0x1A, test.link ? 0x40 : 0x00);
    // Clears the driver's cached state so each case reads the newly built model.
    ResetBoardDefaults();
    // Presence comes back as 1 or 0.
    EXPECT_EQ(IsRootPortDevicePresent(test.port), test.present ? 1 : 0);
  }
}

TEST(BoardDefaultsDxe, PortPastTheRootPortDevicesReadsNoOtherBus) {
  // Device 255 in the configuration window's device field would reach bus 7,
  // device 31: a present function there must not answer for the port.
  for (uint16_t lpcId : {kSeries4LpcId, kSeries5LpcId, kOtherLpcId}) {
    BoardModel board;
    board.AddPciFunction(0, 31, 0, kVendor, lpcId);
    // A root-port id with its link bit, placed where an out-of-range device number would land;
    // every series must ignore it.
    board.AddPciFunction(7, 31, 0, kVendor, 0x7ABC);
    board.SetPciConfig8(7, 31, 0, 0x1A, 0x40);
    ResetBoardDefaults();
    for (uint32_t port : {24u, 27u, 40u}) {
      EXPECT_EQ(IsRootPortDevicePresent(port), 0) << "port " << port;
    }
  }
}

// --- Board-information variables ---

std::vector<u8> VariableData(const FakeDxe& dxe, const std::u16string& name, const EFI_GUID& guid) {
  // A missing variable reads as empty, so a case that stores no Setup compares equal to an empty
  // expected buffer.
  const FakeDxe::Variable* variable = dxe.FindVariable(name, guid);
  return variable == nullptr ? std::vector<u8>{} : variable->Data;
}

// The driver is expected to store this word little-endian in bytes 0 and 1 of SetupVolatileData:
// 0x5A, then 0xA5.
uint16_t EFIAPI BoardInfoWord() { return 0xA55A; }
const BOARD_INFO_SOURCE_PROTOCOL kBoardInfoSource = {nullptr, BoardInfoWord};

TEST(BoardDefaultsDxe, BoardInfoVariablesFromPcdsAndBoard) {
  Board fixture({2, 16});
  const std::pair<UINTN, uint64_t> values[] = {{250, 3},    {252, 0x52},  {38, 0x38}, {58, 1},      {289, 0x89},
                                               {304, 0x44}, {333, 1},     {334, 1},   {36, 0x3636}, {21, 0x2121},
                                               {72, 1},     {61, 0x61},   {69, 0x69}, {70, 0x70},   {285, 1},
                                               {251, 0x51}, {56, 0x5656}, {71, 0x71}};
  // Only the listed tokens are redefined, each at the width kPcds gives it, so the value is stored
  // at the size the driver reads.
  for (const auto& [token, width] : kPcds) {
    for (const auto& [valueToken, value] : values) {
      if (token == valueToken) {
        fixture.pcds.Define(token, width, value);
      }
    }
  }
  fixture.board.SetPciConfig8(0, 0, 0, 0xE6, 0x80);  // bit 23 of the u32 at 0xE4
  // Defines 0:31.0 again with id 0x5112, and expected byte 6 relies on the model now answering
  // with it.
  fixture.board.AddPciFunction(0, 31, 0, kVendor, 0x5112);
  std::vector<u8> stored(kSetupVolatileDataSize);
  for (size_t index = 0; index < stored.size(); index++) {
    // A distinct byte at each index, so any byte the driver rewrites or shifts shows up in the
    // comparison; every unlisted byte must stay as stored.
    stored[index] = static_cast<u8>(0xC0 + index);
  }
  fixture.dxe.SetVariable(u"SetupVolatileData", gSetupVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, stored);
  std::vector<u8> setup(kSetupVariableSize, 0x11);
  const uint32_t setupAttributes =
      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  fixture.dxe.SetVariable(kSetupVariableName, gSetupVariableGuid, setupAttributes, setup);
  fixture.dxe.Install(nullptr, gBoardInfoSourceProtocolGuid,
                      const_cast<BOARD_INFO_SOURCE_PROTOCOL*>(&kBoardInfoSource));
  fixture.Load();
  fixture.EnumeratePci();

  std::vector<u8> expected = stored;
  expected[0] = 0x5A;
  expected[1] = 0xA5;
  expected[2] = 3;
  expected[3] = 0x52;
  expected[4] = 0x38;
  expected[5] = 0;  // bit 23 set
  expected[6] = 9;  // the family of 0x5112
  expected[78] = 1;
  expected[104] = 0x89;
  expected[105] = 0x44;
  expected[108] = 1;
  const FakeDxe::Variable* volatileData = fixture.dxe.FindVariable(u"SetupVolatileData", gSetupVariableGuid);
  ASSERT_NE(volatileData, nullptr);
  EXPECT_EQ(volatileData->Data, expected);
  EXPECT_EQ(volatileData->Attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS);

  // Expected BoardInfoSetup bytes. u16 PCDs 36, 21 and 56 appear low byte first, and the board id
  // 16 from the fixture appears as the two bytes 16 and 0.
  const std::vector<u8> boardInfo = {0x36, 0x36, 0x21, 0x21, 1, 0x61, 0x69, 0x70, 16, 0, 1, 0x51, 0x56, 0x56, 0x71};
  const FakeDxe::Variable* info = fixture.dxe.FindVariable(u"BoardInfoSetup", gBoardInfoSetupGuid);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->Data, boardInfo);
  EXPECT_EQ(info->Attributes, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);

  // "Setup" changes in byte 85 alone and keeps its attributes and size.
  setup[kSetupBoardInfoByte] = 0x71;
  const FakeDxe::Variable* setupAfter = fixture.dxe.FindVariable(kSetupVariableName, gSetupVariableGuid);
  ASSERT_NE(setupAfter, nullptr);
  EXPECT_EQ(setupAfter->Data, setup);
  EXPECT_EQ(setupAfter->Attributes, setupAttributes);
}

// From the cases: Setup is rewritten only when SetupVolatileData exists, PCD 72 is TRUE, and Setup
// is long enough for byte 85 but no longer than kSetupVariableSize. Sizes 80 and 5000 get no
// write; size 100 gets one and keeps its size. A failed SetupVolatileData write also blocks
// BoardInfoSetup.
TEST(BoardDefaultsDxe, BoardInfoVariableCases) {
  struct Case {
    const char* name;
    bool volatileStored;
    bool volatileProtected;
    uint32_t boardInfoAttributes;  // 0: not stored
    bool pcd72;
    size_t setupSize;  // 0: not stored
    // Expected writes.
    size_t volatileWrites, boardInfoWrites, setupWrites;
    uint32_t boardInfoAttributesAfter;
  };
  const uint32_t nvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
  const uint32_t nvBsRt = nvBs | EFI_VARIABLE_RUNTIME_ACCESS;
  const Case cases[] = {
      {"no SetupVolatileData: nothing written", false, false, nvBsRt, true, kSetupVariableSize, 0, 0, 0, nvBsRt},
      {"BoardInfoSetup stored: its attributes kept", true, false, nvBsRt, false, kSetupVariableSize, 1, 1, 0, nvBsRt},
      {"BoardInfoSetup new: NV and BS", true, false, 0, false, 0, 1, 1, 0, nvBs},
      {"PCD 72 FALSE: Setup untouched", true, false, 0, false, kSetupVariableSize, 1, 1, 0, nvBs},
      {"PCD 72 TRUE without Setup", true, false, 0, true, 0, 1, 1, 0, nvBs},
      {"PCD 72 TRUE with a Setup too short for byte 85", true, false, 0, true, 80, 1, 1, 0, nvBs},
      {"PCD 72 TRUE with a short Setup: its size kept", true, false, 0, true, 100, 1, 1, 1, nvBs},
      {"PCD 72 TRUE with a Setup longer than known: not cut", true, false, 0, true, 5000, 1, 1, 0, nvBs},
      {"SetupVolatileData refused: BoardInfoSetup not written", true, true, nvBsRt, false, 0, 0, 0, 0, nvBsRt},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Board fixture({2, 16});
    if (!test.volatileStored) {
      // Storing empty data with attributes 0 removes the variable that the fixture's constructor
      // created.
      fixture.dxe.SetVariable(u"SetupVolatileData", gSetupVariableGuid, 0, {});
    }
    if (test.volatileProtected) {
      fixture.dxe.ProtectVariable(u"SetupVolatileData", gSetupVariableGuid);
    }
    const std::vector<u8> storedInfo(kBoardInfoSetupSize, 0xEE);
    // Attributes 0 means no BoardInfoSetup exists beforehand, so a new one must get non-volatile
    // plus boot-service access.
    if (test.boardInfoAttributes != 0) {
      fixture.dxe.SetVariable(u"BoardInfoSetup", gBoardInfoSetupGuid, test.boardInfoAttributes, storedInfo);
    }
    fixture.pcds.Define(72, Width::Bool, test.pcd72 ? 1 : 0);
    fixture.pcds.Define(71, Width::U8, 0x71);
    const std::vector<u8> setup(test.setupSize, 0x11);
    if (test.setupSize != 0) {
      fixture.dxe.SetVariable(kSetupVariableName, gSetupVariableGuid, nvBs, setup);
    }
    fixture.Load();
    fixture.EnumeratePci();

    EXPECT_EQ(fixture.dxe.VariableWrites(u"SetupVolatileData", gSetupVariableGuid), test.volatileWrites);
    EXPECT_EQ(fixture.dxe.VariableWrites(u"BoardInfoSetup", gBoardInfoSetupGuid), test.boardInfoWrites);
    EXPECT_EQ(fixture.dxe.VariableWrites(kSetupVariableName, gSetupVariableGuid), test.setupWrites);
    std::vector<u8> expectedSetup = setup;
    if (test.setupWrites != 0) {
      expectedSetup.at(kSetupBoardInfoByte) = 0x71;
    }
    EXPECT_EQ(VariableData(fixture.dxe, kSetupVariableName, gSetupVariableGuid), expectedSetup);
    const FakeDxe::Variable* info = fixture.dxe.FindVariable(u"BoardInfoSetup", gBoardInfoSetupGuid);
    // Attributes and size are checked only when the variable exists, whether it was stored
    // beforehand or written now.
    if (test.boardInfoWrites != 0 || test.boardInfoAttributes != 0) {
      ASSERT_NE(info, nullptr);
      EXPECT_EQ(info->Attributes, test.boardInfoAttributesAfter);
      EXPECT_EQ(info->Data.size(), kBoardInfoSetupSize);
    }
    if (test.volatileWrites != 0) {
      EXPECT_EQ(VariableData(fixture.dxe, u"SetupVolatileData", gSetupVariableGuid).size(), kSetupVolatileDataSize);
    }
    // The board PCDs are written whatever the variables did.
    EXPECT_EQ(fixture.pcds.Value(73), 0x090E0007u);
  }
}

// --- The hook protocol and its events ---

std::vector<std::string> gSlotCalls;
template <int Slot>
EFI_STATUS EFIAPI RecordSlot() {
  gSlotCalls.push_back("slot " + std::to_string(Slot));
  return EFI_SUCCESS;
}

TEST(BoardDefaultsDxe, OtherBoardTypesInstallNoTable) {
  // These board types must install no hook protocol and write no PCD or variable, even after
  // enumeration and both events.
  for (uint8_t type : std::initializer_list<uint8_t>{0, 1, 5, 6, 8, 255}) {
    SCOPED_TRACE(int{type});
    Board fixture({type, 21});
    fixture.Load();
    EXPECT_TRUE(fixture.dxe.HandlesWith(gBoardHookProtocolGuid).empty());
    fixture.EnumeratePci();
    fixture.dxe.SignalGroup(kEfiEventReadyToBootGuid);
    fixture.dxe.SignalGroup(gEfiEventExitBootServicesGuid);
    EXPECT_TRUE(fixture.pcds.Written().empty());
    EXPECT_EQ(fixture.dxe.VariableWrites(u"SetupVolatileData", gSetupVariableGuid), 0u);
  }
  // A null table is rejected.
  EXPECT_EQ(InstallBoardHookProtocol(nullptr), EFI_INVALID_PARAMETER);
}

TEST(BoardDefaultsDxe, EventsCallTheSlotsOfTheInstalledTable) {
  // A platform that installs its own table instead: the events call what the
  // protocol carries, each slot once, and skip a null slot.
  for (bool withSlot1 : {true, false}) {
    SCOPED_TRACE(withSlot1);
    gSlotCalls.clear();
    // Type 9 installs no table from the driver, so the test installs its own after Load. Doubled
    // signals must still call each slot only once.
    Board fixture({9, 21});
    BoardHookTable table = {{RecordSlot<0>, withSlot1 ? RecordSlot<1> : nullptr, RecordSlot<2>}};
    fixture.Load();
    fixture.dxe.Install(nullptr, gBoardHookProtocolGuid, &table);
    EXPECT_TRUE(gSlotCalls.empty()) << "slot 0 waits for PCI enumeration";
    fixture.EnumeratePci();
    fixture.EnumeratePci();
    fixture.dxe.SignalGroup(kEfiEventReadyToBootGuid);
    fixture.dxe.SignalGroup(kEfiEventReadyToBootGuid);
    fixture.dxe.SignalGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
    fixture.dxe.SignalGroup(gEfiEventExitBootServicesGuid);
    fixture.dxe.SignalGroup(gEfiEventExitBootServicesGuid);
    const std::vector<std::string> expected = withSlot1 ? std::vector<std::string>{"slot 0", "slot 1", "slot 2"}
                                                        : std::vector<std::string>{"slot 0", "slot 2"};
    EXPECT_EQ(gSlotCalls, expected);
    // Each group event must be closed once it has fired.
    EXPECT_EQ(fixture.dxe.EventsInGroup(kEfiEventReadyToBootGuid), 0u);
    EXPECT_EQ(fixture.dxe.EventsInGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID), 0u);
    EXPECT_EQ(fixture.dxe.EventsInGroup(gEfiEventExitBootServicesGuid), 0u);
    EXPECT_TRUE(fixture.dxe.Errors().empty());
  }
}

// When enumeration is already done before entry, the driver does the board work inside Load
// itself, with one write of SetupVolatileData.
TEST(BoardDefaultsDxe, EnumerationBeforeLoadInitialisesAtEntry) {
  Board fixture({2, 21});
  fixture.EnumeratePci();
  fixture.Load();
  EXPECT_EQ(fixture.pcds.Value(73), 0x090E0007u);
  EXPECT_EQ(fixture.dxe.VariableWrites(u"SetupVolatileData", gSetupVariableGuid), 1u);
}

// The table is installed before Load here. With the lower revision, slot 1 never runs on
// ReadyToBoot.
TEST(BoardDefaultsDxe, OldSystemTableGetsNoReadyToBootEvent) {
  gSlotCalls.clear();
  Board fixture({9, 21});
  fixture.dxe.SystemTable()->Hdr.Revision = 0x1FFFF;
  BoardHookTable table = {{nullptr, RecordSlot<1>, nullptr}};
  fixture.dxe.Install(nullptr, gBoardHookProtocolGuid, &table);
  fixture.Load();
  fixture.dxe.SignalGroup(kEfiEventReadyToBootGuid);
  EXPECT_TRUE(gSlotCalls.empty());
}

// The platform's configuration HOB with the four bytes the slot reads.
std::vector<u8> PlatformConfigHobList(size_t dataSize, uint8_t b1CA, uint8_t b20A, uint8_t b38F, uint8_t b3CF) {
  const auto* name = reinterpret_cast<const u8*>(&gPlatformConfigHobGuid);
  std::vector<u8> body(name, name + sizeof(EFI_GUID));
  body.resize(sizeof(EFI_GUID) + dataSize, 0);
  auto at = [&](size_t offset) -> u8* { return offset < dataSize ? &body[sizeof(EFI_GUID) + offset] : nullptr; };
  const std::pair<size_t, uint8_t> bytes[] = {{0x1CA, b1CA}, {0x20A, b20A}, {0x38F, b38F}, {0x3CF, b3CF}};
  for (const auto& [offset, value] : bytes) {
    if (u8* place = at(offset)) {
      *place = value;
    }
  }
  const auto length = static_cast<uint16_t>(sizeof(EFI_HOB_GENERIC_HEADER) + body.size());
  // The builder's list starts with a handoff table and ends with an end-of-list header; the
  // zero-length walk test relies on this layout when it splices lists.
  return HobListBuilder().Raw(EFI_HOB_TYPE_GUID_EXTENSION, length, body).Finish();
}

// Platform kind comes from PCD 250. A pair counts when its first byte is non-zero and its second
// is 0. Kinds 1 and 5 never set the PCD, and a HOB shorter than 0x3D0 is ignored even when its
// first pair fits.
TEST(BoardDefaultsDxe, PlatformConfigHobSetsPcd523AtReadyToBoot) {
  struct Case {
    const char* name;
    uint8_t kind;
    size_t dataSize;  // 0: no HOB
    uint8_t bytes[4];
    bool set;
  };
  const Case cases[] = {
      {"first pair", 2, 0x3D0, {1, 0, 0, 0}, true},
      {"second pair", 4, 0x3D0, {0, 0, 7, 0}, true},
      {"first pair cleared by 0x20A", 3, 0x3D0, {1, 1, 0, 0}, false},
      {"both pairs cleared", 3, 0x3D0, {1, 1, 1, 1}, false},
      {"platform kind 5", 5, 0x3D0, {1, 0, 1, 0}, false},
      {"platform kind 1", 1, 0x3D0, {1, 0, 1, 0}, false},
      {"no HOB", 2, 0, {1, 0, 1, 0}, false},
      {"HOB too short for byte 0x3CF", 2, 0x3C8, {1, 0, 1, 0}, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Board fixture({3, 15});
    fixture.pcds.Define(250, Width::U8, test.kind);
    if (test.dataSize != 0) {
      fixture.dxe.SetHobList(
          PlatformConfigHobList(test.dataSize, test.bytes[0], test.bytes[1], test.bytes[2], test.bytes[3]));
    } else {
      fixture.dxe.SetHobList(HobListBuilder().Finish());
    }
    fixture.Load();
    fixture.dxe.SignalGroup(kEfiEventReadyToBootGuid);
    EXPECT_EQ(fixture.pcds.Written().count(kPcdPlatformConfigSet), test.set ? 1u : 0u);
    EXPECT_EQ(fixture.pcds.Value(kPcdPlatformConfigSet), test.set ? 1u : 0u);
    EXPECT_EQ(fixture.dxe.OpenEvents(), 4u) << "the PCI and lock notifies, EndOfDxe and ExitBootServices stay";
  }
}

TEST(BoardDefaultsDxe, HobWalkStopsOnZeroLength) {
  Board fixture({2, 21});
  fixture.pcds.Define(250, Width::U8, 2);
  const std::vector<u8> config = PlatformConfigHobList(0x3D0, 1, 0, 0, 0);
  // A HOB of length 0 before the configuration HOB ends the walk.
  std::vector<u8> list = HobListBuilder().Raw(EFI_HOB_TYPE_GUID_EXTENSION, 0).Finish();
  // Inserts the configuration HOB, without its list's handoff table and end header, just before
  // the end header, so it sits after the zero-length HOB and the walk never reaches it.
  list.insert(list.end() - sizeof(EFI_HOB_GENERIC_HEADER), config.begin() + sizeof(EFI_HOB_HANDOFF_INFO_TABLE),
              config.end() - sizeof(EFI_HOB_GENERIC_HEADER));
  fixture.dxe.SetHobList(list);
  fixture.Load();
  fixture.dxe.SignalGroup(kEfiEventReadyToBootGuid);
  EXPECT_EQ(fixture.pcds.Written().count(kPcdPlatformConfigSet), 0u);
}

// --- The merge ---

TEST(BoardDefaultsDxe, MergeReplacesOnlyTheSameWidthAndOffset) {
  FakeDxe dxe;
  // Board type 0 installs no table, so the merge functions run here with no board work in between.
  ResetBoardDefaults();
  FakePcdDatabase pcds;
  pcds.Define(kPcdBoardType, Width::U8, 0);
  dxe.Install(nullptr, EFI_PCD_PROTOCOL_GUID, const_cast<PCD_PPI*>(pcds.Ppi()));
  ASSERT_EQ(InitBoardHookTable(dxe.ImageHandle(), dxe.SystemTable()), EFI_SUCCESS);
  EXPECT_TRUE(dxe.HandlesWith(gBoardHookProtocolGuid).empty());

  const VariableDefaultRow first[] = {{1, 10, 1}, {2, 20, 0x200}, {0, 0, 0}};
  const VariableDefaultRow second[] = {{1, 10, 5}, {1, 20, 7}, {4, 30, 0x30}, {0, 0, 9}};
  const VariableDefaultRow other[] = {{1, 1, 1}};
  const VariableDefaultOverride setOne[] = {{u"Setup", gSetupVariableGuid, 4362, first, 3},
                                            {u"QzSetup", gQzSetupGuid, 118, nullptr, 0}};
  // The same name under another GUID is another variable; an entry without
  // rows is not added.
  const VariableDefaultOverride setTwo[] = {{u"Setup", gSetupVariableGuid, 4362, second, 4},
                                            {u"Setup", gSaSetupGuid, 4362, other, 1},
                                            {u"CpuSetup", gCpuSetupGuid, 1041, nullptr, 0},
                                            {u"QzSetup", gQzSetupGuid, 118, other, 1}};
  VariableDefaultOverride* list = nullptr;
  UINTN count = 0;
  // Starts from an empty list. The QzSetup entry has no rows but is still kept because it comes in
  // the first set.
  MergeVariableDefaults(&list, &count, setOne, 2);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(list[1].RowCount, 0u) << "an entry without rows is kept in a first set";
  // {1, 10, 5} replaces {1, 10, 1} in place, and {0, 0, 9} replaces {0, 0, 0}. {1, 20, 7} differs
  // in width from {2, 20, 0x200}, so it is appended, and so is {4, 30, 0x30}. The Setup entry
  // under gSaSetupGuid becomes a third entry, while the row-less CpuSetup entry is dropped.
  MergeVariableDefaults(&list, &count, setTwo, 4);
  ASSERT_EQ(count, 3u);
  const std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> expected = {
      {1, 10, 5}, {2, 20, 0x200}, {0, 0, 9}, {1, 20, 7}, {4, 30, 0x30}};
  std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> merged;
  for (uint64_t index = 0; index < list[0].RowCount; index++) {
    merged.emplace_back(list[0].Rows[index].Width, list[0].Rows[index].Offset, list[0].Rows[index].Value);
  }
  EXPECT_EQ(merged, expected);
  EXPECT_EQ(list[1].RowCount, 1u) << "a row-less entry takes the set's rows";
  EXPECT_TRUE(GuidEqual(list[2].Guid, gSaSetupGuid));
  EXPECT_NE(list[0].Rows, first) << "rows are copies";
  // Must release every entry and its row copies, leaving no live pool.
  FreeVariableDefaults(list, count);
  EXPECT_EQ(dxe.LivePool(), 0u);
  EXPECT_TRUE(dxe.Errors().empty());
}

// Type 2, id 20 needs up to 24 allocations. Whichever one fails, the board PCDs and the
// SetupVolatileData write still happen, and only published copies stay allocated.
TEST(BoardDefaultsDxe, PoolFailuresStopTheMergeAndKeepTheBoardPcds) {
  // Type 2, id 20 merges four sets; a failure at each allocation in turn.
  for (size_t failAt = 1; failAt <= 24; failAt++) {
    SCOPED_TRACE(failAt);
    Board fixture({2, 20});
    fixture.Load();
    fixture.dxe.FailPoolAt(failAt);
    fixture.EnumeratePci();
    EXPECT_EQ(fixture.pcds.Value(73), 0x090E0007u);
    EXPECT_EQ(fixture.pcds.Value(513), 4u);
    EXPECT_EQ(fixture.dxe.VariableWrites(u"SetupVolatileData", gSetupVariableGuid), 1u);
    size_t publishedVariables = 0;
    for (const SetupDefaultsPcdPair& pair : kSetupDefaultsPcdPairs) {
      publishedVariables += fixture.pcds.Written().count(pair.AddressToken);
    }
    EXPECT_EQ(fixture.dxe.LivePool(), publishedVariables) << "the merged list is freed";
    EXPECT_TRUE(fixture.dxe.Errors().empty());
  }
}

// The row count is passed in bytes. The bound is checked on counter plus rowCount before any row
// is skipped: 7 + 2 fails even though only one row would be taken. Zero rows fail, and a failure
// leaves the counter unchanged.
TEST(BoardDefaultsDxe, AddBoardRowsBounds) {
  BoardRow area[kBoardRowsPerArea] = {};
  BoardRow rows[9] = {};
  rows[1].Selector = 3;  // not taken
  struct Case {
    uint32_t counter;
    UINTN rowCount;
    EFI_STATUS status;
    uint32_t counterAfter;
  };
  // rows[1]'s selector keeps it out, so 0 + 8 ends at 7 and 6 + 2 ends at 7.
  const Case cases[] = {
      {0, 8, EFI_SUCCESS, 7},           {0, 9, EFI_INVALID_PARAMETER, 0}, {6, 2, EFI_SUCCESS, 7},
      {7, 2, EFI_INVALID_PARAMETER, 7}, {8, 1, EFI_INVALID_PARAMETER, 8}, {0, 0, EFI_INVALID_PARAMETER, 0},
  };
  for (const Case& test : cases) {
    uint32_t counter = test.counter;
    EXPECT_EQ(AddBoardRows(area, &counter, rows, test.rowCount * sizeof(BoardRow)), test.status)
        << test.counter << " + " << test.rowCount;
    EXPECT_EQ(counter, test.counterAfter);
  }
  uint32_t counter = 0;
  // Null rows are rejected even when the size is valid.
  EXPECT_EQ(AddBoardRows(area, &counter, nullptr, sizeof(BoardRow)), EFI_INVALID_PARAMETER);
}

}  // namespace KIV_TEST_FILE
