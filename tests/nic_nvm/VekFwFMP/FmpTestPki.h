// Certificates and signatures for the FMP framework's tests, made at test
// time (never kept in the tree) by make-test-pki.sh with the openssl
// command: a root CA, a sub-CA it signs and a signer under the sub-CA, and
// a foreign root with its own signer. Made once per test run (the
// directory in KIV_FMP_TEST_PKI, which ctest's fixture fills), or once per
// test program started by hand; signing and the verifier use libcrypto
// in-process.
#pragma once

#include <string>
#include <vector>

#include "FmpCrypto.h"
#include "OpenSslPkcs7.h"

struct FmpTestPki {
  std::string Directory;
  // Trust anchors as the build stores them (length-prefixed DER).
  std::vector<u8> RootAnchor;
  std::vector<u8> SubCaAnchor;
  std::vector<u8> ForeignAnchor;
};

// The shared set; the first call makes it (fails the test on error).
const FmpTestPki& TestPki();

enum class FmpSigner { Ours, Foreign };
// A detached DER PKCS#7 signature of data (the signer's chain included).
std::vector<u8> SignDetached(const std::vector<u8>& data, FmpSigner signer = FmpSigner::Ours);

// An authenticated FMP image: the monotonic count, the WIN_CERTIFICATE_UEFI_GUID
// with the signature over payload || count, then the payload.
std::vector<u8> AuthenticatedImage(const std::vector<u8>& payload, u64 count, FmpSigner signer = FmpSigner::Ours);
// The same with a signature the caller chose.
std::vector<u8> AuthenticatedImageWith(const std::vector<u8>& payload, u64 count, const std::vector<u8>& signature);
// "MSS1" header followed by the device image.
std::vector<u8> FmpPayload(const std::vector<u8>& deviceImage, u32 fwVersion, u32 lowestSupported);
