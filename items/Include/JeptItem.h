// The JEPT capsule item (items/JeptItem.cpp): what others may ask of it.
#pragma once

#include "KivBase.h"
#include "KivStatus.h"

// Asks the firmware whether it takes the JEPT command set (the start
// request) and keeps the answer in the option state (SetJeptSupported: 1
// when the start was accepted, else 0). Returns the start's status
// (SendJeptStart). No flow of this build calls it, so the JEPT item is never
// selected in a run.
[[nodiscard]] KivStatus ProbeJeptSupport();
