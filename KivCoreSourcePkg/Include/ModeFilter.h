// The execution-mode filter: decides for the current mode whether an item's
// callbacks act. Every item callback asks it first with the item's class
// byte, one bit per mode in which the item takes part.
#pragma once

#include "KivBase.h"

enum : u8 {
  ITEM_CLASS_NORMAL = 0x01,
  ITEM_CLASS_TALLOW = 0x02,
  ITEM_CLASS_ALL_MODES = 0x04,  // passes every filter
  ITEM_CLASS_TWO_PLUS_TWO = 0x08,
  ITEM_CLASS_OVT = 0x10,
  ITEM_CLASS_OVT_EMMC = 0x20,
};

// Class byte in; 1 passes, 0 refuses.
using ModeFilterFunction = u8 (*)(u8 classByte);

// Null: every callback acts.
extern ModeFilterFunction ModeFilter;

// True when a filter is installed and refuses the class: the callback then
// does nothing and returns 0. An item of class 0 names no mode, so no filter
// would ever pass it; it is not asked about and always acts.
bool ModeFilterRefuses(u8 classByte);

// The filters, one per execution mode: each passes the classes with its
// mode's bit or the all-modes bit. PassDefaultMode is installed until the
// platform's mode is known and passes what the normal mode passes.
u8 PassDefaultMode(u8 classByte);
u8 PassNormalMode(u8 classByte);
// Also makes the short usage screen (ReportUnknownOptionShort) the run's
// usage screen, on every call.
u8 PassTallowMode(u8 classByte);
u8 PassTwoPlusTwoMode(u8 classByte);
u8 PassOvtMode(u8 classByte);
u8 PassOvtEmmcMode(u8 classByte);
