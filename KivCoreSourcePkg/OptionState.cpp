#include "OptionState.h"

namespace {

constinit const u8* mQuietSelected = nullptr;

}  // namespace

void BindQuietSelection(const u8* selected) { mQuietSelected = selected; }

bool IsQuietSelected() { return mQuietSelected != nullptr && *mQuietSelected != 0; }

void ResetOptionState() { mQuietSelected = nullptr; }
