// The KOVU items: the check item that finds the firmware's KOVU module, and
// the string items, each of which sends one string to the firmware at one
// point of the run, through the KOVU send-string channel (the SSBCmd items)
// or as an OEM command (the cmd items).
//
// The before-flash member of each channel takes the text in braces from the
// command line ("/SSB:{...}", "/CMD:{...}"); the other three follow it when
// it did. The KOVU channel's after-flash and closing commands are sent by
// exit hooks, so that they reach the firmware also when the run failed after
// the text or the flash start was sent.
#include "ArgList.h"
#include "HxprOemCmd.h"
#include "ItemBehaviours.h"
#include "ItemFamily.h"
#include "KivString.h"
#include "KovuChannel.h"
#include "ModeFilter.h"
#include "OptionState.h"
#include "RomLayout.h"
#include "UsageScreens.h"

namespace {

enum class KovuMoment : u8 { BeforeFlash, StartFlash, AfterFlash, BeforeEnd };
enum class KovuChannelKind : u8 { SendString, OemCommand };

struct KovuStringMember {
  u32 ModuleId;
  KovuMoment Moment;
  KovuChannelKind Channel;
};

constexpr KovuStringMember kMembers[] = {
    {Id_SSB_BF, KovuMoment::BeforeFlash, KovuChannelKind::SendString},
    {Id_SSB_SF, KovuMoment::StartFlash, KovuChannelKind::SendString},
    {Id_SSB_AF, KovuMoment::AfterFlash, KovuChannelKind::SendString},
    {Id_SSB_BE, KovuMoment::BeforeEnd, KovuChannelKind::SendString},
    {Id_cmd_beginflash, KovuMoment::BeforeFlash, KovuChannelKind::OemCommand},
    {Id_cmd_startflash, KovuMoment::StartFlash, KovuChannelKind::OemCommand},
    {Id_cmd_afterflash, KovuMoment::AfterFlash, KovuChannelKind::OemCommand},
    {Id_cmd_beginend, KovuMoment::BeforeEnd, KovuChannelKind::OemCommand},
};
static_assert(FamilyIdsUnique(kMembers));

// The text a channel's before-flash member took, and whether it took one.
// The channels carry at most 255 characters.
struct ChannelText {
  char Text[kKovuTextMaxLength + 1];
  bool Given;
};

struct KovuItemsState {
  ChannelText Texts[2];  // by KovuChannelKind
  bool AfterFlashArmed;
  bool BeforeEndArmed;
};

constinit KovuItemsState mState = {};

// The check item's live record: its callbacks read its class.
constinit QueueItem mCheckKovuItem = {};

constexpr const char* kTextPrefix[] = {"/SSB:", "/CMD:"};
constexpr u32 kTextPrefixLength = 5;

ChannelText& TextOf(KovuChannelKind channel) { return mState.Texts[static_cast<u8>(channel)]; }

const KovuStringMember& MemberOf(const QueueItem* item) {
  const KovuStringMember* member = FindFamilyMember(kMembers, item->ModuleId);
  // Only the family's rows name this behaviour.
  return member != nullptr ? *member : kMembers[0];
}

// Appends the first length characters of text; false when they do not fit.
bool AppendText(ChannelText* text, u32* used, const char* part, u32 length) {
  if (*used + length > kKovuTextMaxLength) {
    return false;
  }
  MemCopy(text->Text + *used, part, length);
  *used += length;
  text->Text[*used] = '\0';
  return true;
}

// Position of the first character in text, or -1.
int FindChar(const char* text, char wanted) {
  for (int i = 0; text[i] != '\0'; i++) {
    if (text[i] == wanted) {
      return i;
    }
  }
  return -1;
}

// Takes the text in braces behind the channel's prefix. The braces' content
// may have been split into words by the shell: the words after the prefix's
// word are then joined with single blanks up to the one holding "}", and
// leave the argument list. A text longer than the channel carries is not
// taken: the word stays unconsumed and the run reports it.
KivStatus ParseBraceText(ArgList* args, QueueItem* item, KovuChannelKind channel) {
  ChannelText& text = TextOf(channel);
  const char* prefix = kTextPrefix[static_cast<u8>(channel)];
  for (u32 i = 1; i < ListCount(args); i++) {
    ArgRecord* record = *ListGetAt(args, i);
    const char* word = record->Argv;
    if (StrLen(word) <= kTextPrefixLength || !OptionStartsWith(word, prefix, kTextPrefixLength, true)) {
      continue;
    }
    if (ListCount(args) <= 2) {
      return KIV_ERR_UNKNOWN_COMMAND;
    }
    const char* rest = word + kTextPrefixLength;
    const int opening = FindChar(rest, '{');
    if (opening < 0) {
      continue;
    }
    const char* inside = rest + opening + 1;
    int closing = FindChar(inside, '}');
    u32 used = 0;
    text.Text[0] = '\0';
    bool fits = AppendText(&text, &used, inside, closing >= 0 ? static_cast<u32>(closing) : StrLen(inside));
    while (closing < 0 && i + 1 < ListCount(args)) {
      ArgRecord* next = *ListGetAt(args, i + 1);
      closing = FindChar(next->Argv, '}');
      const u32 length = closing >= 0 ? static_cast<u32>(closing) : StrLen(next->Argv);
      fits = fits && AppendText(&text, &used, " ", 1) && AppendText(&text, &used, next->Argv, length);
      ListEraseAt(args, i + 1);
      FreeArgRecord(next);
    }
    if (closing >= 0 && fits) {
      item->Selected = 1;
      record->Consumed = 1;
      text.Given = true;
    } else {
      text.Text[0] = '\0';
    }
  }
  return KIV_SUCCESS;
}

KivStatus KovuStringParse(ArgList* args, QueueItem* item) {
  const KovuStringMember& member = MemberOf(item);
  const bool sendString = member.Channel == KovuChannelKind::SendString;
  // The send-string option exists only where the firmware has the module.
  if (sendString && member.Moment == KovuMoment::BeforeFlash && !IsKovuPresent()) {
    return KIV_SUCCESS;
  }
  if (ModeFilterRefuses(item->Class)) {
    return KIV_SUCCESS;
  }
  if (member.Moment == KovuMoment::BeforeFlash) {
    return ParseBraceText(args, item, member.Channel);
  }
  if (TextOf(member.Channel).Given) {
    item->Selected = 1;
  }
  return KIV_SUCCESS;
}

KivStatus SendKovuString(KovuMoment moment) {
  switch (moment) {
    case KovuMoment::BeforeFlash: {
      const KivStatus status = KovuSendString(TextOf(KovuChannelKind::SendString).Text);
      // The session may be open whatever the answer: close it at exit.
      mState.BeforeEndArmed = true;
      return status;
    }
    case KovuMoment::StartFlash: {
      const KivStatus status = KovuStartFlash();
      mState.AfterFlashArmed = true;
      return status;
    }
    case KovuMoment::AfterFlash:
    case KovuMoment::BeforeEnd:
      // Sent by the exit hooks.
      return KIV_SUCCESS;
  }
  return KIV_SUCCESS;
}

KivStatus SendOemString(KovuMoment moment) {
  switch (moment) {
    case KovuMoment::BeforeFlash: {
      // A Tallow option row's value takes the place of the command line's.
      const char* value = IsTallowMode() ? GetTallowOptionValue() : nullptr;
      return SendOemCommandText(value != nullptr ? value : TextOf(KovuChannelKind::OemCommand).Text);
    }
    case KovuMoment::StartFlash:
      return SendOemStartFlash();
    case KovuMoment::AfterFlash:
      return SendOemAfterFlash();
    case KovuMoment::BeforeEnd:
      return SendOemBeforeEnd();
  }
  return KIV_SUCCESS;
}

KivStatus KovuStringExecute(QueueItemList* queue, u32 index) {
  const QueueItem* item = &QueuedItem(queue, index);
  const KovuStringMember& member = MemberOf(item);
  if (member.Channel == KovuChannelKind::SendString) {
    return ModeFilterRefuses(item->Class) ? KIV_SUCCESS : SendKovuString(member.Moment);
  }
  // In Tallow mode the OEM command items run from the Tallow option table,
  // which has chosen them already.
  if (!IsTallowMode() && ModeFilterRefuses(item->Class)) {
    return KIV_SUCCESS;
  }
  return SendOemString(member.Moment);
}

void KovuStringUsage(int part, u32 index) {
  const QueueItem* item = &QueuedItem(&gQueueItemList, index);
  const KovuStringMember& member = MemberOf(item);
  if (member.Moment != KovuMoment::BeforeFlash || part != 0) {
    return;
  }
  if (member.Channel == KovuChannelKind::SendString) {
    if (IsKovuPresent() && !ModeFilterRefuses(item->Class)) {
      PrintBoxLine("%*s - Send String to BIOS. For example, /SSB:{xxx}", 11, "/SSB:");
    }
    return;
  }
  if (ModeFilterRefuses(item->Class)) {
    return;
  }
  PrintBoxLine(" /CMD:\"{OAID:OEMID:OEMTBLID}\" - Input of the OEM ID and OEMTABLE ID that");
  PrintBoxLine("              will be associated with the key. The OEM ID must be 6");
  PrintBoxLine("              characters and the OEM Table ID must be 8 characters. If ID");
  PrintBoxLine("              string is less than 6 or 8, please fill with spaces.");
}

// A module of this version cannot switch the machine back by itself at the
// close of the session.
constexpr u16 kSwitchBackFailVersion = 0x100;

// Exit hooks: each sends its command once, when the matching execute step
// armed it.
void SsbAfterFlashHook() {
  if (!mState.AfterFlashArmed) {
    return;
  }
  // The run is ending: its status is already decided.
  (void)KovuAfterFlash();
  mState.AfterFlashArmed = false;
}

void SsbBeforeEndHook() {
  if (!mState.BeforeEndArmed) {
    return;
  }
  (void)KovuCloseSession();
  mState.BeforeEndArmed = false;
  if (GetKovuVersion() == kSwitchBackFailVersion) {
    gPrint("\n");
    gPrint(" WARNING !!\n  System switch back fail. Please restart your system.");
  }
}

// Registration of any member: the texts and the armed flags start cleared
// (the parse pass comes after every registration), and the exit hooks are in
// place, unarmed.
KivStatus ResetKovuStringsAfterRegister(QueueItemList*, KivStatus registered) {
  mState = {};
  SetExitHook(EXIT_SLOT_KOVU_AFTER_FLASH, SsbAfterFlashHook);
  SetExitHook(EXIT_SLOT_KOVU_CLOSING, SsbBeforeEndHook);
  return registered;
}

// The check item.

KivStatus CheckKovuAfterRegister(QueueItemList*, KivStatus registered) {
  SetKovuPresent(GetKovuVersion() != 0);
  return registered;
}

KivStatus CheckKovuParse(ArgList*, QueueItem* item) {
  if (ModeFilterRefuses(item->Class)) {
    return KIV_SUCCESS;
  }
  item->Selected = 0;
  SetTwinRomPlatform(false);
  if (IsKovuPresent()) {
    item->Selected = 1;
  } else if (IsQzRegionTableLoaded() == 0 && LoadQzRegionInfo() == 0) {
    // Without KOVU and without QZ region information the platform carries
    // two ROMs.
    SetTwinRomPlatform(true);
  }
  return KIV_SUCCESS;
}

// Versions up to 0xFF are older than this utility speaks.
constexpr u16 kOldestKovuVersion = 0x100;

KivStatus CheckKovuExecute(QueueItemList*, u32) {
  if (ModeFilterRefuses(mCheckKovuItem.Class)) {
    return KIV_SUCCESS;
  }
  const u16 version = GetKovuVersion();
  gPrint(" - System KOVU Support .............. ");
  gPrint("Enabled");
  gPrint("\n");
  gPrint(" - KOVU Version = ");
  gPrint("%X.\n", version);
  return version < kOldestKovuVersion ? KIV_ERR_KOVU_VERSION : KIV_SUCCESS;
}

}  // namespace

constinit const QueueItemBehaviour kKovuStringItems = {
    .Parse = KovuStringParse,
    .Execute = KovuStringExecute,
    .Usage = KovuStringUsage,
    .AfterRegister = ResetKovuStringsAfterRegister,
};

constinit const QueueItemBehaviour kCheckKovuItem = {
    .Parse = CheckKovuParse,
    .Execute = CheckKovuExecute,
    .AfterRegister = CheckKovuAfterRegister,
    .Record = &mCheckKovuItem,
};

void ResetKovuItemsState() { mState = {}; }
