// The FMP framework's PKCS#7 check on the host, with libcrypto: for the
// tests and the fuzz targets.
#pragma once

#include "FmpCrypto.h"

// PKCS7_verify with the anchor as the only trusted certificate, partial
// chains allowed (the anchor may be a sub-CA) and certificate times not
// checked (the firmware has no clock to trust).
FmpPkcs7Verifier OpenSslVerifier();
// The store flags the verifier sets.
unsigned long OpenSslVerifierFlags();
