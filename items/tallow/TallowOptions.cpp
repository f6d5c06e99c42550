// The Tallow option table.
#include "TallowOptions.h"

#include <stdio.h>

#include "KivString.h"
#include "ModuleIds.h"
#include "OptionState.h"
#include "OsServices.h"
#include "TallowNvs.h"

constinit TallowOptionTable gTallowOptions = {};

namespace {

// The table's rows besides the numbered ones, in table order after them.
struct NamedRow {
  const char* Key;
  u32 TargetId;
};

constexpr u32 kNumberedRows = 16;
constexpr u32 kRowL = 0;
constexpr u32 kRowK = kRowL + 1 + kNumberedRows;  // 17
constexpr NamedRow kTailRows[] = {
    {"/A:", Id_oemactkey},        {"/A", Id_oemactkey},         {"/OAD", Id_deleteoemactkey}, {"/JBC", Id_JBC},
    {"/CMD:", Id_cmd_beginflash}, {"/HOLE:", Id_RomHole_Flash}, {"/OEMSMI:", Id_OEMSMI},      {"/Q", Id_quiet},
};
constexpr u32 kRowTail = kRowK + 1 + kNumberedRows;  // 34
static_assert(kRowTail + sizeof kTailRows / sizeof kTailRows[0] == kTallowOptionRows);
constexpr u32 kRowCmd = kRowTail + 4;
static_assert(kRowCmd == 38);

// Keys whose longer words carry a value after the key.
constexpr const char* kValueKeys[] = {"/HOLE:", "/A:", "/OEMSMI:"};

// The joined "/CMD:" text's room, terminator included.
constexpr u32 kCmdTextSize = 255;

// A rule of the runner: the item it runs, the item whose row must be given,
// and whether the row's value is handed over.
struct RunRule {
  u32 ItemId;
  u32 RowId;
  bool PassValue;
  bool NeedsSelected;  // the item runs only when already selected
};
constexpr RunRule kBeforeFlash[] = {
    {Id_cmd_beginflash, Id_cmd_beginflash, true, false},
    {Id_cmd_startflash, Id_cmd_beginflash, false, false},
    {Id_JBC, Id_JBC, false, false},
};
constexpr RunRule kAfterFlash[] = {
    {Id_oemactkey, Id_oemactkey, true, false},
    {Id_oaknotify, Id_oemactkey, false, true},
    {Id_deleteoemactkey, Id_deleteoemactkey, false, false},
    {Id_RomHole_Flash, Id_RomHole_Flash, true, false},
    {Id_RH_Full_Flash, Id_RH_Full_Flash, false, false},
    {Id_RH_Ln_Flash, Id_RH_Ln_Flash, true, false},
    {Id_NCB_Open_File, Id_NCB_Open_File, false, false},
    {Id_NCB_Flash_File, Id_NCB_Open_File, false, false},
    {Id_NCB_Kn_Open_File, Id_NCB_Kn_Open_File, true, false},
    {Id_NCB_Kn_Flash_File, Id_NCB_Kn_Open_File, false, false},
    {Id_cmd_afterflash, Id_cmd_beginflash, false, false},
    {Id_cmd_beginend, Id_cmd_beginflash, false, false},
};

void SetRow(TallowOptionRow* row, const char* key, u32 targetId) {
  MemCopy(row->Key, key, StrLen(key));
  row->TargetId = static_cast<u8>(targetId);
  row->Allowed = 1;
}

void SetNumberedRows(TallowOptionRow* rows, const char* prefix, u32 targetId) {
  for (u32 n = 0; n < kNumberedRows; n++) {
    char key[kTallowOptionKeySize];
    snprintf(key, sizeof key, "%s%u", prefix, n);
    SetRow(&rows[n], key, targetId);
    snprintf(rows[n].Value, sizeof rows[n].Value, "%u", n);
  }
}

bool BeginsText(const char* word, const char* prefix) {
  const u32 length = StrLen(prefix);
  return StrLen(word) >= length && MemEqual(word, prefix, length);
}

// The first row in table order that is given and allowed and serves id;
// null when none is.
const TallowOptionRow* GivenRowFor(u32 id) {
  for (u32 r = 0; r < gTallowOptions.Count; r++) {
    const TallowOptionRow& row = gTallowOptions.Rows[r];
    if (row.Given != 0 && row.Allowed != 0 && row.TargetId == id) {
      return &row;
    }
  }
  return nullptr;
}

// True when a row other than this one already gives the same item.
bool TargetTakenByOther(const TallowOptionRow& row) {
  const TallowOptionRow* given = GivenRowFor(row.TargetId);
  return given != nullptr && given != &row;
}

// True when the queue holds the item that serves the row. The Linux
// programs register the ROM-hole and OEM SMI items without queueing them:
// their words would be taken and do nothing, so they are not recognised, as
// outside Tallow mode.
bool TargetQueued(const TallowOptionRow& row) {
  for (u32 i = 0; i < ListCount(&gQueueItemList); i++) {
    const QueueItem* item = *ListGetAt(&gQueueItemList, i);
    if (item != nullptr && item->ModuleId == row.TargetId) {
      return true;
    }
  }
  return false;
}

// A row may take the word when its item runs and no other row gave it.
bool MayTake(const TallowOptionRow& row) { return TargetQueued(row) && !TargetTakenByOther(row); }

void Take(TallowOptionRow* row, u32 position, u8* marks) {
  marks[position] = 2;
  row->Given = 1;
}

void SelectGivenTargets() {
  for (u32 i = 0; i < ListCount(&gQueueItemList); i++) {
    QueueItem* item = *ListGetAt(&gQueueItemList, i);
    if (item != nullptr && GivenRowFor(item->ModuleId) != nullptr) {
      item->Selected = 1;
    }
  }
}

}  // namespace

void BuildTallowOptionTable() {
  FreeTallowOptionTable();
  auto* rows = static_cast<TallowOptionRow*>(MemAlloc(kTallowOptionRows * u32{sizeof(TallowOptionRow)}));
  if (rows == nullptr) {
    return;
  }
  MemSet(rows, 0, kTallowOptionRows * u32{sizeof(TallowOptionRow)});
  SetRow(&rows[kRowL], "/L", Id_RH_Full_Flash);
  SetNumberedRows(&rows[kRowL + 1], "/L", Id_RH_Ln_Flash);
  SetRow(&rows[kRowK], "/K", Id_NCB_Open_File);
  SetNumberedRows(&rows[kRowK + 1], "/K", Id_NCB_Kn_Open_File);
  for (u32 i = 0; i < sizeof kTailRows / sizeof kTailRows[0]; i++) {
    SetRow(&rows[kRowTail + i], kTailRows[i].Key, kTailRows[i].TargetId);
  }
  gTallowOptions.Rows = rows;
  gTallowOptions.Count = kTallowOptionRows;
}

void FreeTallowOptionTable() {
  FreeAndForget(&gTallowOptions.Rows);
  gTallowOptions.Count = 0;
}

u32 MatchTallowOption(u32 position, const char* word, const char* typed, u8* marks) {
  if (gTallowNvs.KtfwValue != 0) {
    return 0;
  }
  const u32 wordLength = StrLen(word);
  for (u32 r = 0; r < gTallowOptions.Count; r++) {
    TallowOptionRow& row = gTallowOptions.Rows[r];
    const u32 keyLength = StrLen(row.Key);
    if (!BeginsText(word, row.Key)) {
      continue;
    }
    if (wordLength == keyLength) {
      if (word[wordLength - 1] == ':') {
        continue;  // a value key without its value
      }
      if (MayTake(row)) {
        Take(&row, position, marks);
      }
      break;
    }
    bool carriesValue = false;
    for (const char* key : kValueKeys) {
      carriesValue = carriesValue || BeginsText(word, key);
    }
    if (!carriesValue) {
      continue;  // "/L10" passes "/L" and "/L1" on its way to its own row
    }
    const char* value = typed + keyLength;
    if (StrLen(typed) == wordLength && StrLen(value) < sizeof row.Value && MayTake(row)) {
      MemSet(row.Value, 0, sizeof row.Value);
      MemCopy(row.Value, value, StrLen(value));
      Take(&row, position, marks);
    }
    break;
  }
  SelectGivenTargets();
  return 0;
}

u8 ParseTallowCmdOption(u32 position, char* word, u8* marks, ArgList* args) {
  StrToUpper(word);
  const bool quoted = BeginsText(word, "/CMD:\"{");
  if ((!BeginsText(word, "/CMD:{") && !quoted) || StrLen(word) <= 6 || gTallowNvs.KtfwValue != 0 ||
      gTallowOptions.Count <= kRowCmd) {
    return 0;
  }
  char text[kCmdTextSize];
  u32 length = 0;
  u8 joined = 0;
  bool closed = false;
  for (u32 i = position; i < ListCount(args) && !closed; i++) {
    const char* typed = (*ListGetAt(args, i))->Argv;
    const u32 typedLength = StrLen(typed);
    if (length + typedLength + 1 > sizeof text) {
      return 0;  // longer than its buffer: refused as unrecognised
    }
    MemCopy(text + length, typed, typedLength);
    length += typedLength;
    text[length] = '\0';
    closed =
        (length >= 1 && text[length - 1] == '}') || (length >= 2 && text[length - 2] == '}' && text[length - 1] == '"');
    if (!closed && i + 1 < ListCount(args)) {
      if (length + 2 > sizeof text) {
        return 0;
      }
      text[length++] = ' ';
      text[length] = '\0';
      joined++;
    }
  }
  if (!closed) {
    return joined;
  }
  if (length <= 7) {
    return 0;
  }
  const u32 start = quoted ? 7 : 6;
  const u32 end = length - (text[length - 1] == '"' ? 2 : 1);
  TallowOptionRow& row = gTallowOptions.Rows[kRowCmd];
  if (end < start || TargetTakenByOther(row)) {
    return 0;
  }
  MemSet(row.Value, 0, sizeof row.Value);
  MemCopy(row.Value, text + start, end - start);
  for (u32 i = position; i <= position + joined; i++) {
    marks[i] = 2;
  }
  row.Given = 1;
  return joined;
}

u8 MatchTallowCapsuleOption(const char* word) {
  for (u32 r = 0; r < gTallowOptions.Count; r++) {
    TallowOptionRow& row = gTallowOptions.Rows[r];
    if ((StrCompare(row.Key, "/JBC") == 0 || StrCompare(row.Key, "/Q") == 0) && StrCompare(word, row.Key) == 0) {
      row.Given = 1;
      row.Allowed = 1;
      return 1;
    }
  }
  return 0;
}

KivStatus RunTallowOptionItems(QueueItemList* queue, TallowOptionSet set) {
  const RunRule* rules = set == TallowOptionSet::BeforeFlash ? kBeforeFlash : kAfterFlash;
  const u32 ruleCount = set == TallowOptionSet::BeforeFlash ? sizeof kBeforeFlash / sizeof kBeforeFlash[0]
                                                            : sizeof kAfterFlash / sizeof kAfterFlash[0];
  for (u32 i = 0; i < ListCount(queue); i++) {
    QueueItem* item = *ListGetAt(queue, i);
    if (item == nullptr) {
      continue;
    }
    for (u32 k = 0; k < ruleCount; k++) {
      const RunRule& rule = rules[k];
      if (rule.ItemId != item->ModuleId) {
        continue;
      }
      const TallowOptionRow* row = GivenRowFor(rule.RowId);
      if (row != nullptr && (!rule.NeedsSelected || item->Selected != 0) && item->Execute != nullptr) {
        if (rule.PassValue) {
          SetTallowOptionValue(row->Value);
        }
        const KivStatus status = item->Execute(queue, i);
        if (status != KIV_SUCCESS) {
          return status;
        }
      }
      break;
    }
  }
  return KIV_SUCCESS;
}
