// The one crypto question of the FMP framework, behind one small table so
// that host tests answer it with a library and the firmware with the
// platform's protocol.
#pragma once

#include "ByteReader.h"
#include "KivBase.h"

struct FmpPkcs7Verifier {
  void* Context;
  // True only when signedData (DER PKCS#7 SignedData, detached) is a valid
  // signature of data by a certificate that chains to anchor (one DER X.509
  // certificate). Certificate times are not checked: the firmware has no
  // trusted clock. Required.
  bool (*Verify)(void* context, const u8* signedData, u64 signedSize, const u8* data, u64 dataSize, const u8* anchor,
                 u64 anchorSize);
};

// The firmware's verifier: the platform's PKCS#7 verification protocol.
// Without the protocol (or without pool for its request) every signature
// is refused.
FmpPkcs7Verifier FmpPlatformPkcs7Verifier();

// The certificate of a trust anchor as the build stores it: a 4-byte
// big-endian length, then that many DER bytes (nothing may follow). False
// for anything else.
[[nodiscard]] bool FmpAnchorCertificate(ByteReader anchor, ByteReader* certificate);
