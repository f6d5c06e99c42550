// The build's item table (ItemTable.def) turned into the registration
// functions, their live records, the registration table with its trace
// names, and the module-id names; and the table's checks of itself.
#include <array>

#include "ItemBehaviours.h"
#include "KivHookTables.h"

namespace {

// The record flags of the table's rows.
constexpr u8 SELECTED = 1 << 0;
constexpr u8 EXCLUSIVE = 1 << 1;
constexpr u8 FLASH_ITEM = 1 << 2;

constexpr QueueAppend ALWAYS = QueueAppend::Yes;
constexpr QueueAppend NEVER = QueueAppend::No;
constexpr QueueAppend OUTSIDE_LINUX = KIV_LINUX_OR_UEFI(QueueAppend::No, QueueAppend::Yes);
// The ROM-hole items stay out of the Linux queue; a Linux test program built
// with KIV_TEST_APPEND_ROM_HOLE_ITEMS appends them, so that its runs reach
// them as the UEFI builds' do. Never set for a shipped program.
#ifdef KIV_TEST_APPEND_ROM_HOLE_ITEMS
constexpr QueueAppend ROM_HOLES = QueueAppend::Yes;
// Marks the test program for the check that no shipped program is one.
[[gnu::used]] const char kTestTablesMark[] = "test tables: ROM-hole items queued";
#else
constexpr QueueAppend ROM_HOLES = OUTSIDE_LINUX;
#endif

constexpr u8 Flag(u8 flags, u8 flag) { return (flags & flag) != 0 ? 1 : 0; }

constexpr QueueItemRow Row(u32 id, u8 flags, u16 priority, u8 itemClass, const char* keyword, QueueAppend append,
                           const char* name, const QueueItemBehaviour& behaviour) {
  return {
      .Initial =
          {
              .ModuleId = id,
              .Name = name,
              .Selected = Flag(flags, SELECTED),
              .Exclusive = Flag(flags, EXCLUSIVE),
              .Priority = priority,
              .Class = itemClass,
              .FlashItem = Flag(flags, FLASH_ITEM),
          },
      .Keyword = keyword,
      .Append = append,
      .Behaviour = &behaviour,
  };
}

// The live record and the constant row of every item.
#define KIV_SLOT_EMPTY(slot)
#define KIV_ITEM(slot, id, linuxId, flags, priority, itemClass, keyword, append, name, behaviour) \
  constinit QueueItem m##slot##Record = {};                                                       \
  constexpr QueueItemRow k##slot##Row = Row(id, flags, priority, itemClass, keyword, append, name, behaviour);
#define KIV_ITEM_LINUX(...) KIV_LINUX_ONLY(KIV_ITEM(__VA_ARGS__))
#define KIV_MODULE_ID(id, linuxId)
#include "ItemTable.def"

}  // namespace

// The registration functions.
#define KIV_SLOT_EMPTY(slot)
#define KIV_ITEM(slot, ...) \
  KivStatus slot(QueueItemList* queue) { return RegisterTableItem(queue, &m##slot##Record, k##slot##Row); }
#define KIV_ITEM_LINUX(...) KIV_LINUX_ONLY(KIV_ITEM(__VA_ARGS__))
#define KIV_MODULE_ID(id, linuxId)
#include "ItemTable.def"

const RegisterHook RegisterHooks[kRegisterSlotCount] = {
#define KIV_SLOT_EMPTY(slot) nullptr,
#define KIV_ITEM(slot, ...) slot,
#define KIV_ITEM_LINUX(slot, ...) KIV_LINUX_ONLY(slot, )
#define KIV_MODULE_ID(id, linuxId)
#include "ItemTable.def"
    nullptr,
};

const char RegisterHookNames[kRegisterSlotCount - 1][kRegisterHookNameSize] = {
#define KIV_SLOT_EMPTY(slot) #slot,
#define KIV_ITEM(slot, ...) #slot,
#define KIV_ITEM_LINUX(slot, ...) KIV_LINUX_ONLY(#slot, )
#define KIV_MODULE_ID(id, linuxId)
#include "ItemTable.def"
};

namespace {

struct IdNames {
  std::array<const char*, kKivModuleIdCount> Names;
  // How many rows gave each id its name: exactly one, for every id.
  std::array<u32, kKivModuleIdCount> Rows;
};

// The names in id order. An id outside 0..count-1 stops the build here.
constexpr IdNames MakeIdNames() {
  IdNames table = {};
  const auto name = [&table](u32 id, const char* text) {
    table.Names[id] = text;
    table.Rows[id]++;
  };
#define KIV_SLOT_EMPTY(slot)
#define KIV_ITEM(slot, id, ...) name(id, #id);
#define KIV_ITEM_LINUX(slot, id, ...) KIV_LINUX_ONLY(name(id, #id);)
#define KIV_MODULE_ID(id, linuxId) name(id, #id);
#include "ItemTable.def"
  return table;
}

constexpr IdNames kIdNames = MakeIdNames();

constexpr bool EveryIdOnce() {
  for (u32 rows : kIdNames.Rows) {
    if (rows != 1) {
      return false;
    }
  }
  return true;
}
static_assert(EveryIdOnce(), "the module ids of the build must run 0..count-1, each once");

constexpr bool NamesFit() {
  for (const char* text : kIdNames.Names) {
    u32 length = 0;
    while (text[length] != '\0') {
      length++;
    }
    if (length >= kRegisterHookNameSize) {
      return false;
    }
  }
  return true;
}
static_assert(NamesFit(), "a module id name must fit a name row");

// The UEFI builds lack the Linux-only rows and nothing else.
constexpr u32 kLinuxSlotCount = 1
#define KIV_SLOT_EMPTY(slot) +1
#define KIV_ITEM(slot, ...) +1
#define KIV_ITEM_LINUX(slot, ...) +1
#define KIV_MODULE_ID(id, linuxId)
#include "ItemTable.def"
    ;
constexpr u32 kLinuxOnlyCount = std::size(module_ids::kLinuxOnlyIds);
static_assert(kRegisterSlotCount == kLinuxSlotCount - (kKivLinuxEdition ? 0 : kLinuxOnlyCount));
static_assert(kKivModuleIdCount == DazModuleIdEnd + 1 && DazModuleIdBegin == 0);

}  // namespace

constinit const std::array<const char*, kKivModuleIdCount> ModuleIdNames = kIdNames.Names;

const char* GetModuleIdName(u32 moduleId) { return moduleId < kKivModuleIdCount ? ModuleIdNames[moduleId] : ""; }
