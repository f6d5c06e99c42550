// The OEM activation data request (HXPR type 0x5A): writes or deletes the
// activation data the firmware keeps, or has the firmware hand its data
// back.
#pragma once

#include "KivBase.h"
#include "KivStatus.h"

// Sends length bytes of data for the offset (delete: Op 2, the data may be
// null). True when the firmware took them; the data then hold the
// firmware's when it returned its own. False with GetOaKeyError: 211 the
// firmware takes no such request, 208 invalid, 209 already updated, 210 not
// allowed, 34 data too long for the buffer, 0 not taken without an error.
[[nodiscard]] bool SendOaKeyData(u8* data, u32 offset, u32 length, bool erase);
// The most data bytes one request carries in the SMI data buffer now held
// (0 without one): SendOaKeyData refuses more with 34.
u32 GetOaKeyDataRoom();

KivStatus GetOaKeyError();
// The firmware's return code of the last answer, when it gave one.
bool HasOaKeyReturnCode();
u8 GetOaKeyReturnCode();

void ResetOaKeyState();
