// The board data of the boards this image serves: the setup-default
// override sets and the board rows. Rows read variable[offset] = value.
#include <array>
#include <span>

#include "BoardDefaultsDxe.h"
#include "CpuSetupVarEq.h"
#include "KivBase.h"
#include "PlatformGuids.h"
#include "SetupVariable.h"

namespace {

using Rows = std::span<const VariableDefaultRow>;

// Each helper ties a row list to one variable's name, GUID and size and keeps only the span's
// pointer and length. The rows must therefore be static arrays, as every array here is. An empty
// span such as Setup({}) yields an entry with a null row pointer and a count of 0.
constexpr VariableDefaultOverride Setup(Rows rows) {
  return {kSetupVariableName, gSetupVariableGuid, kSetupVariableSize, rows.data(), rows.size()};
}
constexpr VariableDefaultOverride SaSetup(Rows rows) {
  return {u"SaSetup", gSaSetupGuid, kSaSetupSize, rows.data(), rows.size()};
}
constexpr VariableDefaultOverride CpuSetup(Rows rows) {
  return {kCpuSetupName, gCpuSetupGuid, kCpuSetupSize, rows.data(), rows.size()};
}
constexpr VariableDefaultOverride LskSetup(Rows rows) {
  return {u"LskSetup", gLskSetupGuid, kLskSetupSize, rows.data(), rows.size()};
}
constexpr VariableDefaultOverride QzSetup(Rows rows) {
  return {u"QzSetup", gQzSetupGuid, kQzSetupSize, rows.data(), rows.size()};
}

// Byte rows, value 0 or 1, at consecutive offsets: the long runs of the
// boards' switches.
template <size_t N>
constexpr std::array<VariableDefaultRow, N> Switches(u64 first, u64 value) {
  // Value-initialised so the function can run at compile time. Switches<17>(3200, 1), for example,
  // yields 17 width-1 rows at offsets 3200 to 3216, each with value 1.
  std::array<VariableDefaultRow, N> rows{};
  for (size_t index = 0; index < N; index++) {
    rows[index] = {1, first + index, value};
  }
  return rows;
}

template <size_t A, size_t B>
constexpr std::array<VariableDefaultRow, A + B> Join(const std::array<VariableDefaultRow, A>& first,
                                                     const std::array<VariableDefaultRow, B>& second) {
  // The rows of first come before the rows of second, so Join(head, run) keeps the head's rows at
  // the front.
  std::array<VariableDefaultRow, A + B> rows{};
  for (size_t index = 0; index < A; index++) {
    rows[index] = first[index];
  }
  for (size_t index = 0; index < B; index++) {
    rows[A + index] = second[index];
  }
  return rows;
}

// --- Board type 2 ---
constexpr VariableDefaultRow kBaseSetup[] = {{1, 1488, 3}, {1, 2152, 0}, {1, 2778, 0},
                                             {1, 2071, 1}, {1, 102, 1},  {1, 2950, 1}};
// A single row of width 0 at offset 0. It makes the SaSetup entry non-empty (RowCount 1), so the
// entry is kept and published rather than skipped as row-less.
constexpr VariableDefaultRow kWidthZero[] = {{0, 0, 0}};
constexpr VariableDefaultRow kBaseCpuSetup[] = {{1, 441, 1}, {1, 442, 1}, {1, 443, 1}};
constexpr VariableDefaultRow kBaseLskSetup[] = {{1, 20, 0},   {1, 1761, 1}, {1, 1762, 1}, {1, 1770, 0},
                                                {1, 1771, 2}, {1, 1780, 1}, {1, 1790, 0}, {2, 1801, 0x100},
                                                {1, 1810, 1}, {1, 1820, 0}, {1, 1830, 3}};
// QzSetup({}) adds a QzSetup entry with no rows. When kBase is merged into an empty list it is
// still appended, because that path copies every entry of the set.
constexpr VariableDefaultOverride kBase[] = {Setup(kBaseSetup), SaSetup(kWidthZero), CpuSetup(kBaseCpuSetup),
                                             LskSetup(kBaseLskSetup), QzSetup({})};

// When merged after kBase, the row at 2152 has the same width and offset as the base's {1, 2152,
// 0}, so it takes the value 1. The row at 2153 is appended.
constexpr VariableDefaultRow kASetup[] = {{1, 2152, 1}, {1, 2153, 1}};
constexpr VariableDefaultRow kASaSetup[] = {{1, 187, 0}, {1, 188, 0}, {1, 189, 0}, {1, 193, 0}};
constexpr VariableDefaultOverride kA[] = {Setup(kASetup), SaSetup(kASaSetup)};

constexpr VariableDefaultRow kCSetup[] = {{1, 2521, 0}};
constexpr VariableDefaultOverride kC[] = {Setup(kCSetup)};

// Shared by kD, kG, kR and kU: all four turn Setup byte 2152 on over the base's 0.
constexpr VariableDefaultRow kSetup2152On[] = {{1, 2152, 1}};
constexpr VariableDefaultRow kDSaSetup[] = {{1, 189, 0}};
constexpr VariableDefaultOverride kD[] = {Setup(kSetup2152On), SaSetup(kDSaSetup)};

constexpr VariableDefaultRow kESetup[] = {{1, 2145, 0}};
constexpr VariableDefaultOverride kE[] = {Setup(kESetup)};

constexpr VariableDefaultRow kFSaSetup[] = {{1, 188, 0}};
// kF reuses kA's Setup rows and differs from kA only in its single SaSetup row.
constexpr VariableDefaultOverride kF[] = {Setup(kASetup), SaSetup(kFSaSetup)};

constexpr VariableDefaultOverride kG[] = {Setup(kSetup2152On)};

constexpr VariableDefaultRow kHSetup[] = {{1, 2950, 0}};
constexpr VariableDefaultOverride kH[] = {Setup(kHSetup)};

constexpr VariableDefaultRow kISetup[] = {{1, 2778, 1}};
constexpr VariableDefaultOverride kI[] = {Setup(kISetup)};

constexpr VariableDefaultRow kJSetup[] = {{1, 1991, 0}, {1, 1992, 0}, {1, 1993, 0}, {1, 1994, 0}, {1, 1997, 0},
                                          {1, 1998, 0}, {1, 1999, 0}, {1, 2000, 0}, {1, 1947, 0}};
constexpr VariableDefaultRow kJSaSetup[] = {{1, 186, 0}, {1, 187, 0}, {1, 188, 0},
                                            {1, 189, 0}, {1, 192, 0}, {1, 193, 0}};
constexpr VariableDefaultOverride kJ[] = {Setup(kJSetup), SaSetup(kJSaSetup)};

constexpr VariableDefaultRow kKLskSetup[] = {{1, 1428, 0}, {1, 1433, 1}, {1, 1434, 1}, {1, 1435, 1}};
constexpr VariableDefaultOverride kK[] = {LskSetup(kKLskSetup)};

// Merged after kBase, the rows at 1761 and 1830 replace the base LskSetup values 1 and 3 with 0
// and 1.
constexpr VariableDefaultRow kLLskSetup[] = {{1, 1428, 1}, {1, 1440, 1}, {1, 1441, 0},
                                             {1, 1442, 2}, {1, 1761, 0}, {1, 1830, 1}};
constexpr VariableDefaultRow kLSetupHead[] = {{1, 2156, 1}, {1, 2521, 0}, {1, 1496, 7}, {4, 128, 0x10}, {2, 462, 0x35}};
// Five head rows, then 17 rows at 3200 to 3216 set to 1, then 16 rows at 3300 to 3315 set to 0,
// for 5 + 17 + 16 = 38.
constexpr auto kLSetup = Join(Join(std::to_array(kLSetupHead), Switches<17>(3200, 1)), Switches<16>(3300, 0));
static_assert(kLSetup.size() == 38);
constexpr VariableDefaultOverride kL[] = {LskSetup(kLLskSetup), Setup(kLSetup)};

constexpr VariableDefaultRow kMSaSetup[] = {{1, 177, 4}};
constexpr VariableDefaultOverride kM[] = {SaSetup(kMSaSetup)};

constexpr VariableDefaultRow kSetup2785On[] = {{1, 2785, 1}};
constexpr VariableDefaultOverride kN[] = {Setup(kSetup2785On)};

constexpr VariableDefaultRow kPSaSetup[] = {{1, 248, 0}, {1, 998, 0}};
constexpr VariableDefaultOverride kP[] = {SaSetup(kPSaSetup)};

// Ends with a width-0 row, like kWidthZero.
constexpr VariableDefaultRow kQLskSetup[] = {{1, 1896, 0x2B}, {1, 1897, 0x36}, {0, 0, 0}};
constexpr VariableDefaultOverride kQ[] = {LskSetup(kQLskSetup)};

// --- Board type 3 ---
constexpr VariableDefaultRow kBase3Setup[] = {{1, 1488, 3}, {1, 2152, 0}, {1, 2778, 0}, {1, 2071, 1}, {1, 102, 1}};
constexpr VariableDefaultRow kBase3bSaSetup[] = {{1, 59, 1}};
// kBase3 and kBase3b differ only in SaSetup (the width-0 row versus byte 59 = 1). Neither has a
// CpuSetup entry, unlike kBase.
constexpr VariableDefaultOverride kBase3[] = {Setup(kBase3Setup), SaSetup(kWidthZero), LskSetup(kBaseLskSetup),
                                              QzSetup({})};
constexpr VariableDefaultOverride kBase3b[] = {Setup(kBase3Setup), SaSetup(kBase3bSaSetup), LskSetup(kBaseLskSetup),
                                               QzSetup({})};
constexpr VariableDefaultOverride kR[] = {Setup(kSetup2152On)};
constexpr VariableDefaultOverride kS[] = {Setup(kSetup2785On)};

// --- Board type 4 ---
constexpr VariableDefaultRow kTSaSetup[] = {{1, 125, 1}, {1, 248, 0}, {1, 998, 0}};
// Only the SaSetup entry has rows. The other three are row-less, so when merged into an empty list
// they are appended with no rows.
constexpr VariableDefaultOverride kT[] = {Setup({}), SaSetup(kTSaSetup), CpuSetup({}), LskSetup({})};

// --- Board type 7 ---
constexpr VariableDefaultRow kBase7SetupHead[] = {{1, 1488, 3}, {1, 2896, 1},    {1, 683, 1},         {1, 2152, 0},
                                                  {1, 2071, 1}, {2, 700, 0x1F4}, {4, 704, 0x00010002}};
// Seven head rows plus 20 rows at 3400 to 3419 set to 1, giving 27 rows.
constexpr auto kBase7Setup = Join(std::to_array(kBase7SetupHead), Switches<20>(3400, 1));
constexpr VariableDefaultRow kBase7CpuSetup[] = {{1, 441, 1}, {1, 443, 0}};
// The 11 base LskSetup rows plus 1840 to 1843 set to 1, giving 15 rows.
constexpr auto kBase7LskSetup = Join(std::to_array(kBaseLskSetup), Switches<4>(1840, 1));
constexpr VariableDefaultOverride kBase7[] = {Setup(kBase7Setup), SaSetup(kWidthZero), CpuSetup(kBase7CpuSetup),
                                              LskSetup(kBase7LskSetup), QzSetup({})};
// Counts the rows of kBase7's entries: 27 Setup + 1 SaSetup (kWidthZero) + 2 CpuSetup + 15
// LskSetup = 45. QzSetup({}) adds none.
static_assert(kBase7Setup.size() + 1 + KIV_ARRAY_COUNT(kBase7CpuSetup) + kBase7LskSetup.size() == 45);

constexpr VariableDefaultRow kBase7bSetupHead[] = {{1, 1488, 1}, {1, 1489, 2}, {1, 2896, 1}, {1, 683, 1}};
// Four head rows plus 13 rows at 3400 to 3412 set to 0. The total is 17, and 17 + 15 LskSetup rows
// = 32.
constexpr auto kBase7bSetup = Join(std::to_array(kBase7bSetupHead), Switches<13>(3400, 0));
constexpr VariableDefaultOverride kBase7b[] = {Setup(kBase7bSetup), LskSetup(kBase7LskSetup)};
static_assert(kBase7bSetup.size() + kBase7LskSetup.size() == 32);

constexpr VariableDefaultOverride kU[] = {Setup(kSetup2152On)};

template <size_t N>
constexpr OverrideSet SetOf(const VariableDefaultOverride (&entries)[N]) {
  // N is taken from the array's type, so the count always matches the array.
  return {entries, N};
}

// In the order of OverrideSetId.
constexpr OverrideSet kOverrideSets[] = {
    SetOf(kBase),   SetOf(kA),      SetOf(kC), SetOf(kD), SetOf(kE), SetOf(kF), SetOf(kG), SetOf(kH),
    SetOf(kI),      SetOf(kJ),      SetOf(kK), SetOf(kL), SetOf(kM), SetOf(kN), SetOf(kP), SetOf(kQ),
    SetOf(kBase3),  SetOf(kBase3b), SetOf(kR), SetOf(kS), SetOf(kP), SetOf(kQ), SetOf(kT), SetOf(kBase7),
    SetOf(kBase7b), SetOf(kU),      SetOf(kP), SetOf(kQ), SetOf(kN),
};
// Ties the table length to OverrideSetId::Count, so adding an id without a table entry, or the
// reverse, fails to compile. kP, kQ and kN each fill more than one place and share the same rows.
static_assert(KIV_ARRAY_COUNT(kOverrideSets) == static_cast<size_t>(OverrideSetId::Count));

}  // namespace

// Indexes the table without a range check, so id must be below OverrideSetId::Count.
// MergeAndPublishDefaults never passes Count, because it filters Count out first.
OverrideSet BoardOverrideSet(OverrideSetId id) { return kOverrideSets[static_cast<size_t>(id)]; }

// Selector 0; the first word of board data tells the rows apart.
const BoardRow kBoardRowSource[4] = {
    {0, {0x01, 0x00, 0x00, 0x00}},
    {0, {0x01, 0x01, 0x00, 0x00}},
    {0, {0x01, 0x02, 0x01, 0x00}},
    {0, {0x01, 0x03, 0x01, 0x00}},
};
