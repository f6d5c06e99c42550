// The platform's crypto service for host tests, over OpenSSL's libcrypto:
// Authenticode PKCS#7 signatures checked against a given certificate as the
// trust anchor (partial chains allowed, no clock), certificate hashes of
// the signature's certificates, RFC 3161 time stamps, and digests.
#pragma once

#include <string>
#include <vector>

#include "ImageVerify.h"

struct OpenSslCryptoService {
  CRYPTO_SERVICE_PROTOCOL Protocol;  // first: the service's This
  // DER certificates handed out in lists until the next release.
  std::vector<std::vector<u8>> Held;
  u32 ReleaseCalls = 0;
  // Every hash call fails (an image that cannot be hashed).
  bool FailHash = false;

  OpenSslCryptoService();
};

// The message digest an Authenticode signature (PKCS#7 DER) carries; empty
// when it cannot be read.
std::vector<u8> AuthenticodeDigestOf(const std::vector<u8>& signedData);
