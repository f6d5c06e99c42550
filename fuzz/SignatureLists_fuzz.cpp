// The signature lists of "db", "dbx" and "dbt" as any variable could hold
// them: the walk takes only lists that lie inside the data, and the check of
// a signed and an unsigned image against them neither reads outside a
// variable nor leaks.
//
// The input: a flags byte (audit mode, Secure Boot off, origin), the sizes
// of "db" and "dbx" (u16 each), their bytes, then "dbt".
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "ImageVerifyFuzz.h"
#include "PeBuilder.h"
#include "SignatureList.h"

namespace {

void CheckWalk(const std::vector<u8>& bytes) {
  const ByteReader data(bytes.data(), bytes.size());
  SignatureListWalk walk = StartSignatureListWalk(data);
  SignatureListView list{};
  while (NextSignatureList(&walk, &list)) {
    if (list.EntryCount != 0 &&
        !data.Contains(list.FirstEntry, static_cast<u64>(list.EntryCount) * list.Header.SignatureSize)) {
      abort();
    }
    if (list.Offset + list.Header.SignatureListSize > bytes.size() || list.DataSize == 0) {
      abort();
    }
  }
}

// Two images: one whose signature the service answers by its bytes, one
// unsigned.
const std::vector<u8>& Image(bool signedImage) {
  static const std::vector<u8> images[2] = {
      BuildPe({}),
      BuildPe({.CertTable = CertEntry(WIN_CERT_TYPE_PKCS_SIGNED_DATA, std::vector<u8>(24, 0x31))}),
  };
  return images[signedImage ? 1 : 0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) {
    return 0;
  }
  const size_t dbSize = static_cast<size_t>(data[1] | (data[2] << 8));
  const size_t dbxSize = static_cast<size_t>(data[3] | (data[4] << 8));
  const u8* cursor = data + 5;
  const u8* end = data + size;
  const auto take = [&](size_t want) {
    const size_t got = want < static_cast<size_t>(end - cursor) ? want : static_cast<size_t>(end - cursor);
    std::vector<u8> bytes(cursor, cursor + got);
    cursor += got;
    return bytes;
  };
  const std::vector<u8> db = take(dbSize);
  const std::vector<u8> dbx = take(dbxSize);
  const std::vector<u8> dbt = take(static_cast<size_t>(end - cursor));
  CheckWalk(db);
  CheckWalk(dbx);
  CheckWalk(dbt);
  image_verify_fuzz::RunCheck(data[0], Image((data[0] & 0x20) != 0), db, dbx, dbt);
  return 0;
}
