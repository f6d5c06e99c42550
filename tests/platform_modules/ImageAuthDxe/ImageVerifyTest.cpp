// Secure Boot's image check over real signed images: PE32+ and PE32
// applications built by the build's compiler, signed by osslsigncode (SHA-256,
// SHA-384, SHA-512, an offline RFC 3161 time stamp) and sbsign, judged
// against "db", "dbx" and "dbt" with OpenSSL as the crypto service. Each
// refusal is checked by the exact execution record it leaves.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "ImageVerify.h"
#include "TempTree.h"
#include "VerifyPlatform.h"

namespace KIV_TEST_FILE {

// The fixture files, made by the build (tests/CMakeLists.txt).
class Fixtures {
 public:
  // Tests the Secure Boot image verifier against signed PE32+ and PE32 fixture images that the
  // build produces, using OpenSSL as the crypto service. Fixtures reads those files and the
  // expected digests from the build's fixture directory, and Made checks the stamp that the test
  // fixture requires before every test. Check extends VerifyPlatform: it stores the signature
  // databases as variables, loads the policy once at construction, and then runs AuthorizeImage
  // over the fixture path. Each refusal is compared against execution records rebuilt from an
  // action and the expected digest list, and most cases also require that no pool block outlives
  // the call except the installed tables. Separate tests cover PE parsing and hashing, the
  // published signature-info table, policy loading and the EFI_TIME conversion.
  bool Made() const { return PathExists(mDir + "/fixtures.stamp"); }
  // Returns the fixture's whole contents as a byte vector.
  std::vector<u8> File(const std::string& name) const {
    const std::string text = ReadFileText(mDir + "/" + name);
    return std::vector<u8>(text.begin(), text.end());
  }
  // The digest osslsigncode computed for a signed image.
  std::vector<u8> Digest(const std::string& image) const {
    // The digest file holds hex text. It is parsed two characters at a time and stops at the first
    // newline or when fewer than two characters remain, so "ab12\n" gives {0xAB, 0x12}.
    const std::string hex = ReadFileText(mDir + "/" + image + ".digest");
    std::vector<u8> bytes;
    for (size_t index = 0; index + 1 < hex.size() && hex[index] != '\n'; index += 2) {
      bytes.push_back(static_cast<u8>(strtoul(hex.substr(index, 2).c_str(), nullptr, 16)));
    }
    return bytes;
  }
  // The Authenticode digests of the pe64 application (signed or not) by size.
  std::vector<u8> Pe64Digest(u32 size) const {
    // Sizes 32 and 48 pick the SHA-256 and SHA-384 fixtures, and any other size picks SHA-512. The
    // signed copies hash the same as the unsigned image, so their digests also serve for the
    // unsigned pe64.
    return Digest(size == 32 ? "pe64-sha256" : size == 48 ? "pe64-sha384" : "pe64-sha512");
  }

 private:
  std::string mDir = KIV_IMAGE_FIXTURE_DIR;
};

const Fixtures& Files() {
  // Built once on first use and shared by every test.
  static const Fixtures fixtures;
  return fixtures;
}

const EFI_GUID& HashType(u32 size) {
  // The same size mapping as Pe64Digest: any size other than 32 or 48 gives the SHA-512 type.
  return size == 32 ? EFI_CERT_SHA256_GUID : size == 48 ? EFI_CERT_SHA384_GUID : EFI_CERT_SHA512_GUID;
}

std::vector<u8> Concat(std::initializer_list<std::vector<u8>> parts) {
  std::vector<u8> bytes;
  for (const std::vector<u8>& part : parts) {
    bytes.insert(bytes.end(), part.begin(), part.end());
  }
  return bytes;
}

// A single signature list holding one X.509 entry, which is the whole certificate file.
std::vector<u8> X509List(const std::string& certificate) {
  return SignatureListOf(kEfiCertX509Guid, {Files().File(certificate)});
}

// "dbx" entry: the SHA-256 hash of a certificate's to-be-signed part and
// the revocation time after it.
std::vector<u8> RevokedCertificate(const std::string& certificate, EFI_TIME revoked) {
  // Hashes the certificate's to-be-signed part with SHA-256 (size 32), then appends the 16 bytes
  // of EFI_TIME. An all-zero time is the "without a time" case.
  std::vector<u8> entry = TbsHash(Files().File(certificate), 32);
  entry.insert(entry.end(), reinterpret_cast<const u8*>(&revoked), reinterpret_cast<const u8*>(&revoked) + 16);
  return SignatureListOf(EFI_CERT_X509_SHA256_GUID, {entry});
}

// One hash-type list whose only entry is the pe64 image's digest of the given size.
std::vector<u8> ImageHashList(u32 size) { return SignatureListOf(HashType(size), {Files().Pe64Digest(size)}); }

// Signature lists whose sizes do not add up, each of another image's hash.
std::vector<u8> OtherHashList() { return SignatureListOf(EFI_CERT_SHA256_GUID, {std::vector<u8>(32, 0x11)}); }
// The list's size counts 16 bytes more than the variable holds.
std::vector<u8> ListPastTheEnd() {
  const std::vector<u8> list = OtherHashList();
  return std::vector<u8>(list.begin(), list.end() - 16);
}
// Entries of 16 bytes: an owner and no data.
std::vector<u8> EntriesWithoutData() { return SignatureListOf(EFI_CERT_SHA256_GUID, {{}}); }

// An empty member leaves that variable absent, which differs from a variable that is present with
// 0 bytes.
struct Databases {
  std::vector<u8> Db;
  std::vector<u8> Dbx;
  std::vector<u8> Dbt;
};

// The platform with Secure Boot on and the policy loaded.
struct Check : VerifyPlatform {
  std::vector<u8> Path = FilePathDevicePath(u"\\EFI\\app.efi");

  // Variables are set before LoadSecureBootPolicy, which runs at construction. Only non-empty
  // stores become variables.
  explicit Check(const Databases& databases = {}, u8 secureBoot = 1) {
    Variables[u"SecureBoot"] = {secureBoot};
    const std::pair<const char16_t*, const std::vector<u8>*> stores[] = {
        {u"db", &databases.Db}, {u"dbx", &databases.Dbx}, {u"dbt", &databases.Dbt}};
    for (const auto& [name, bytes] : stores) {
      if (!bytes->empty()) {
        Variables[name] = *bytes;
      }
    }
    LoadSecureBootPolicy(&Verifier);
  }
  // Authorizes the image bytes under the fixture path. Origin and crypto come from the
  // VerifyPlatform state, which a case may change first.
  EFI_STATUS Authorize(const std::vector<u8>& image) {
    return AuthorizeImage(&Verifier, 0, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Path.data()), image.data(),
                          image.size(), 0);
  }
  // The record of a refusal: the action and the digest list (none with
  // digest size 0).
  std::vector<u8> Record(u32 action, const std::vector<u8>& list) const {
    // Rebuilds the exact record bytes a refusal leaves, so a test can compare records whole.
    return ExecutionRecord(action, Text, Path, list);
  }
  // Pool still held beyond the installed tables.
  size_t LeakedPool() const { return Pool.size() - Tables.size(); }
};

// Hour and minute are zero. Only the date and an optional second vary.
constexpr EFI_TIME At(u16 year, u8 month, u8 day, u8 second = 0) {
  return EFI_TIME{year, month, day, 0, 0, second, 0, 0, 0, 0, 0};
}

class ImageVerifyTest : public ::testing::Test {
 protected:
  // An ASSERT in SetUp stops the test before its body runs.
  void SetUp() override { ASSERT_TRUE(Files().Made()) << "the build made no image fixtures"; }
};

TEST_F(ImageVerifyTest, AuthenticodeDigestsMatchOsslsigncode) {
  struct Case {
    const char* Image;
    u8 Algorithm;
  };
  // Algorithms 1, 2 and 3 pair with the SHA-256, SHA-384 and SHA-512 fixtures. The PE32, stamped
  // and sbsign images were all signed with algorithm 1.
  const Case cases[] = {{"pe64-sha256", 1}, {"pe64-sha384", 2},  {"pe64-sha512", 3},
                        {"pe32-sha256", 1}, {"pe64-stamped", 1}, {"pe64-sbsign", 1}};
  for (const Case& test : cases) {
    const std::vector<u8> image = Files().File(std::string(test.Image) + ".efi");
    Check check;
    // Parses the PE headers and hashes the image directly, without going through AuthorizeImage.
    check.Verifier.Image = ByteReader(image.data(), image.size());
    ASSERT_EQ(ReadPeImageInfo(check.Verifier.Image, &check.Verifier.Pe), EFI_SUCCESS) << test.Image;
    ASSERT_TRUE(HashImageForSignature(&check.Verifier, test.Algorithm)) << test.Image;
    const std::vector<u8> digest(check.Verifier.Digest, check.Verifier.Digest + check.Verifier.DigestSize);
    EXPECT_EQ(digest, Files().Digest(test.Image)) << test.Image;
    // The signature carries the same digest.
    PeCertificateWalk walk{};
    ByteReader signedData;
    ASSERT_EQ(StartCertificateWalk(check.Verifier.Image, check.Verifier.Pe, &walk), EFI_SUCCESS);
    // Takes the first signed-data blob from the certificate table.
    ASSERT_TRUE(NextSignedData(check.Verifier.Image, &walk, &signedData)) << test.Image;
    // The digest embedded in the signature must equal the one computed over the image.
    EXPECT_EQ(AuthenticodeDigestOf(std::vector<u8>(signedData.Data(), signedData.Data() + signedData.Size())), digest)
        << test.Image;
    // The walk must finish exactly at the table's end, with no bytes left over.
    EXPECT_TRUE(CertificateWalkEndedExactly(walk)) << test.Image;
  }
  // The unsigned application hashes as its signed copies do.
  const std::vector<u8> image = Files().File("pe64.efi");
  Check check;
  check.Verifier.Image = ByteReader(image.data(), image.size());
  ASSERT_EQ(ReadPeImageInfo(check.Verifier.Image, &check.Verifier.Pe), EFI_SUCCESS);
  ASSERT_TRUE(HashImageForSignature(&check.Verifier, 1));
  EXPECT_EQ(std::vector<u8>(check.Verifier.Digest, check.Verifier.Digest + 32), Files().Pe64Digest(32));
}

TEST_F(ImageVerifyTest, SignedImagesAgainstTheDatabases) {
  struct Case {
    const char* Name;
    const char* Image;
    std::function<Databases()> Stores;
    EFI_STATUS Expected;
    // The action recorded. ListDigest then picks which pe64 digest the record's list carries: a db
    // miss records the SHA-512 digest (64), while a dbx match records the digest of the size that
    // matched.
    u32 Action;      // of the record a refusal leaves
    u32 ListDigest;  // digest size of the record's list (0: no list)
  };
  const EFI_TIME after = At(2024, 1, 1);  // the time stamp says 2023-11-14 22:13:20
  const EFI_TIME before = At(2023, 1, 1);
  const Case cases[] = {
      {"a db CA admits", "pe64-sha256", [] { return Databases{X509List("ca.der")}; }, EFI_SUCCESS, 0, 0},
      {"a db signer certificate admits (partial chain)", "pe64-sha256",
       [] { return Databases{X509List("signer.der")}; }, EFI_SUCCESS, 0, 0},
      {"SHA-384 signature", "pe64-sha384", [] { return Databases{X509List("ca.der")}; }, EFI_SUCCESS, 0, 0},
      {"SHA-512 signature", "pe64-sha512", [] { return Databases{X509List("ca.der")}; }, EFI_SUCCESS, 0, 0},
      {"PE32", "pe32-sha256", [] { return Databases{X509List("ca.der")}; }, EFI_SUCCESS, 0, 0},
      {"sbsign's signature", "pe64-sbsign", [] { return Databases{X509List("ca.der")}; }, EFI_SUCCESS, 0, 0},
      {"an unrelated db CA", "pe64-sha256", [] { return Databases{X509List("other.der")}; }, EFI_ACCESS_DENIED,
       EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED, 64},
      {"no databases", "pe64-sha256", [] { return Databases{}; }, EFI_ACCESS_DENIED,
       EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED, 64},
      {"the db CA also in dbx", "pe64-sha256",
       [] {
         // The same CA in both db and dbx: the dbx entry wins and the image is refused.
         return Databases{X509List("ca.der"), X509List("ca.der")};
       },
       EFI_ACCESS_DENIED, EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED, 32},
      {"the signer's certificate hash in dbx without a time", "pe64-sha256",
       [] {
         // A zero revocation time revokes the signer without regard to any time stamp.
         return Databases{X509List("ca.der"), RevokedCertificate("signer.der", {})};
       },
       EFI_ACCESS_DENIED, EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED, 32},
      {"the image's SHA-256 hash in dbx", "pe64-sha256",
       [] {
         return Databases{X509List("ca.der"), ImageHashList(32)};
       },
       EFI_ACCESS_DENIED, EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED, 32},
      {"the image's SHA-384 hash in dbx", "pe64-sha256",
       [] {
         // A SHA-384 entry in dbx refuses an image signed with SHA-256, and the record then
         // carries the SHA-384 digest.
         return Databases{X509List("ca.der"), ImageHashList(48)};
       },
       EFI_ACCESS_DENIED, EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED, 48},
      {"revoked after the time stamp", "pe64-stamped",
       [after] {
         return Databases{X509List("ca.der"), RevokedCertificate("signer.der", after), X509List("tsa.der")};
       },
       EFI_SUCCESS, 0, 0},
      {"revoked after the time stamp, in its leap second", "pe64-stamped",
       [] {
         // Second 60 is accepted as a valid revocation time that lies after the time stamp, so the
         // image is admitted.
         return Databases{X509List("ca.der"), RevokedCertificate("signer.der", At(2024, 6, 30, 60)),
                          X509List("tsa.der")};
       },
       EFI_SUCCESS, 0, 0},
      {"revoked before the time stamp", "pe64-stamped",
       [before] {
         return Databases{X509List("ca.der"), RevokedCertificate("signer.der", before), X509List("tsa.der")};
       },
       EFI_ACCESS_DENIED, EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED, 32},
      {"revoked after the time stamp, no dbt", "pe64-stamped",
       [after] {
         return Databases{X509List("ca.der"), RevokedCertificate("signer.der", after)};
       },
       EFI_ACCESS_DENIED, EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED, 32},
      {"revoked after the time stamp, dbt of another authority", "pe64-stamped",
       [after] {
         return Databases{X509List("ca.der"), RevokedCertificate("signer.der", after), X509List("other.der")};
       },
       EFI_ACCESS_DENIED, EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED, 32},
      {"revoked in month 13", "pe64-stamped",
       [] {
         // A revocation time with month 13 cannot be compared with the time stamp, so the
         // revocation holds.
         return Databases{X509List("ca.der"), RevokedCertificate("signer.der", At(2024, 13, 1)), X509List("tsa.der")};
       },
       EFI_ACCESS_DENIED, EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED, 32},
      {"no time stamp, revoked later", "pe64-sha256",
       [after] {
         // Without a time stamp, a revocation that carries a time still refuses, even with a dbt
         // present.
         return Databases{X509List("ca.der"), RevokedCertificate("signer.der", after), X509List("tsa.der")};
       },
       EFI_ACCESS_DENIED, EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED, 32},
      {"unsigned, its SHA-256 hash in db", "pe64", [] { return Databases{ImageHashList(32)}; }, EFI_SUCCESS, 0, 0},
      {"unsigned, its SHA-512 hash in db", "pe64", [] { return Databases{ImageHashList(64)}; }, EFI_SUCCESS, 0, 0},
      {"unsigned, its hash in db and dbx", "pe64",
       [] {
         return Databases{ImageHashList(32), ImageHashList(32)};
       },
       EFI_ACCESS_DENIED, EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED, 32},
      {"unsigned, a certificate in db", "pe64", [] { return Databases{X509List("ca.der")}; }, EFI_ACCESS_DENIED,
       EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED, 64},
      {"an unreadable dbx refuses what a db hash admits", "pe64", [] { return Databases{ImageHashList(32)}; },
       EFI_ACCESS_DENIED, EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED, 32},
      // A revocation list that cannot be read whole may hide the entry
      // that revokes the image: it refuses as a match does.
      {"a dbx list past the variable's end refuses what a db hash admits", "pe64",
       [] {
         // The list header claims 16 bytes more than the variable holds.
         return Databases{ImageHashList(32), ListPastTheEnd()};
       },
       EFI_ACCESS_DENIED, EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED, 32},
      {"dbx entries without data refuse what a db hash admits", "pe64",
       [] {
         return Databases{ImageHashList(32), EntriesWithoutData()};
       },
       EFI_ACCESS_DENIED, EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED, 32},
      {"bytes after the last dbx list refuse what a db certificate admits", "pe64-sha256",
       [] {
         // Eight bytes follow the last complete dbx list and form no list.
         return Databases{X509List("ca.der"), Concat({OtherHashList(), std::vector<u8>(8, 0)})};
       },
       EFI_ACCESS_DENIED, EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED, 32},
      {"a well-formed dbx of other hashes refuses nothing", "pe64",
       [] {
         // Two well-formed lists of an unrelated hash: dbx is read whole and matches nothing.
         return Databases{ImageHashList(32), Concat({OtherHashList(), OtherHashList()})};
       },
       EFI_SUCCESS, 0, 0},
      // A db that cannot be read whole admits nothing past the damage.
      {"a db hash behind a malformed db list", "pe64",
       [] {
         // A malformed first list comes before the image's hash, and the case expects the hash
         // after it not to admit.
         return Databases{Concat({EntriesWithoutData(), ImageHashList(32)})};
       },
       EFI_ACCESS_DENIED, EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED, 64},
  };
  for (const Case& test : cases) {
    Check check(test.Stores());
    // Databases cannot express a read failure, so this one case is picked by name and made to fail
    // on reading dbx.
    if (strcmp(test.Name, "an unreadable dbx refuses what a db hash admits") == 0) {
      check.Unreadable.insert(u"dbx");
    }
    const std::vector<u8> image = Files().File(std::string(test.Image) + ".efi");
    EXPECT_EQ(check.Authorize(image), test.Expected) << test.Name;
    std::vector<std::vector<u8>> expected;
    if (test.Expected != EFI_SUCCESS) {
      // A ListDigest of 0 gives an empty list, for a record that carries no digests.
      const std::vector<u8> list =
          test.ListDigest != 0 ? SignatureListOf(HashType(test.ListDigest), {Files().Pe64Digest(test.ListDigest)})
                               : std::vector<u8>();
      expected.push_back(check.Record(test.Action, list));
    }
    // The records must match exactly: none on success and one on a refusal.
    EXPECT_EQ(check.ExecutionRecords(), expected) << test.Name;
    EXPECT_EQ(check.LeakedPool(), 0u) << test.Name;
  }
}

// A database variable of 0 bytes holds no list: an empty "db" admits
// nothing, an empty "dbx" revokes nothing, an empty "dbt" vouches for no
// time stamp.
TEST_F(ImageVerifyTest, EmptyDatabasesHoldNothing) {
  struct Case {
    const char* Name;
    const char* Image;
    // Names the variable set to 0 bytes after construction, so it is present but empty instead of
    // absent.
    const char16_t* Empty;
    std::function<Databases()> Stores;
    EFI_STATUS Expected;
    u32 ListDigest;  // of the refusal's record
  };
  const Case cases[] = {
      {"db", "pe64", u"db", [] { return Databases{}; }, EFI_ACCESS_DENIED, 64},
      {"dbx", "pe64", u"dbx", [] { return Databases{ImageHashList(32)}; }, EFI_SUCCESS, 0},
      {"dbt", "pe64-stamped", u"dbt",
       [] {
         // The stamped image is revoked at a time that would need dbt to vouch for the stamp. An
         // empty dbt cannot vouch, so the image is refused.
         return Databases{X509List("ca.der"), RevokedCertificate("signer.der", At(2024, 1, 1))};
       },
       EFI_ACCESS_DENIED, 32},
  };
  for (const Case& test : cases) {
    Check check(test.Stores());
    // Set after construction, so Authorize reads the empty variable.
    check.Variables[test.Empty] = {};
    EXPECT_EQ(check.Authorize(Files().File(std::string(test.Image) + ".efi")), test.Expected) << test.Name;
    std::vector<std::vector<u8>> expected;
    if (test.Expected != EFI_SUCCESS) {
      expected.push_back(
          check.Record(EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED,
                       SignatureListOf(HashType(test.ListDigest), {Files().Pe64Digest(test.ListDigest)})));
    }
    EXPECT_EQ(check.ExecutionRecords(), expected) << test.Name;
    EXPECT_EQ(check.LeakedPool(), 0u) << test.Name;
  }
}

TEST_F(ImageVerifyTest, TheAdmittingDbEntryIsPublished) {
  // The CA's entry sits in the second list of "db".
  const std::vector<u8> first = X509List("other.der");
  Check check(Databases{Concat({first, X509List("ca.der")})});
  ASSERT_EQ(check.Authorize(Files().File("pe64-sha256.efi")), EFI_SUCCESS);
  const u32* info = static_cast<const u32*>(check.Table(kImageSignatureInfoTableGuid));
  ASSERT_NE(info, nullptr);
  // The first field is the byte offset of the admitting entry: the whole first list plus the
  // second list's header. The second field is that entry's size: the owner GUID plus the
  // certificate bytes.
  EXPECT_EQ(info[0], first.size() + sizeof(EFI_SIGNATURE_LIST));
  EXPECT_EQ(info[1], kEfiSignatureOwnerSize + Files().File("ca.der").size());
  // An image admitted by its hash alone leaves the table as it was.
  check.Variables[u"db"] = Concat({check.Variables[u"db"], ImageHashList(32)});
  // info points into the table, so its values are copied before the next call could rewrite them.
  const u32 before[2] = {info[0], info[1]};
  ASSERT_EQ(check.Authorize(Files().File("pe64.efi")), EFI_SUCCESS);
  EXPECT_EQ(info[0], before[0]);
  EXPECT_EQ(info[1], before[1]);
}

TEST_F(ImageVerifyTest, ADbPositionOfARefusedImageIsNotPublishedForTheNext) {
  // The first image matches the db CA, then its SHA-384 hash in dbx refuses
  // it; the next is admitted by its hash alone and must not publish the
  // first one's position.
  Check check(Databases{Concat({X509List("ca.der"), ImageHashList(32)}), ImageHashList(48)});
  ASSERT_EQ(check.Authorize(Files().File("pe64-sha256.efi")), EFI_ACCESS_DENIED);
  // With dbx gone, the unsigned image passes on its db hash alone.
  check.Variables.erase(u"dbx");
  ASSERT_EQ(check.Authorize(Files().File("pe64.efi")), EFI_SUCCESS);
  // No table may appear, because the only db position found belonged to the refused image.
  EXPECT_EQ(check.Table(kImageSignatureInfoTableGuid), nullptr);
}

std::vector<u8> WithChangedByte(std::vector<u8> image, size_t offset) {
  // Flips the lowest bit of one byte.
  image[offset] ^= 0x01;
  return image;
}

// The certificate table's directory entry of a fixture image.
struct CertDirectory {
  // Entry is the offset of the security data-directory entry within the image. Offset and Size are
  // the certificate table's place and length.
  size_t Entry;
  u32 Offset;
  u32 Size;
};
CertDirectory CertDirectoryOf(const std::vector<u8>& image) {
  PeImageInfo info{};
  EXPECT_EQ(ReadPeImageInfo(ByteReader(image.data(), image.size()), &info), EFI_SUCCESS);
  return {info.SecurityEntryOffset, info.CertTableOffset, info.CertTableSize};
}

TEST_F(ImageVerifyTest, DamagedImagesAndTables) {
  const std::vector<u8> signedImage = Files().File("pe64-sha256.efi");
  const CertDirectory directory = CertDirectoryOf(signedImage);
  struct Case {
    const char* Name;
    std::function<std::vector<u8>()> Image;
    std::function<Databases()> Stores;
    EFI_STATUS Expected;
    u32 Action;
    bool DigestList;  // the record carries the image's SHA-512 digest (of the damaged image)
  };
  const auto dbCa = [] { return Databases{X509List("ca.der")}; };
  // The table grows by 8 bytes that hold no entry.
  const auto withTrailingBytes = [&] {
    std::vector<u8> image = signedImage;
    image.resize(image.size() + 8, 0);
    const u32 size = directory.Size + 8;
    memcpy(&image[directory.Entry + 4], &size, 4);
    return image;
  };
  const Case cases[] = {
      {"a changed byte in the code", [&] { return WithChangedByte(signedImage, 0x410); }, dbCa, EFI_ACCESS_DENIED,
       EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED, true},
      {"a changed byte in the signature", [&] { return WithChangedByte(signedImage, directory.Offset + 0x100); }, dbCa,
       EFI_ACCESS_DENIED, EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED, true},
      {"a certificate table cut short", [&] { return std::vector<u8>(signedImage.begin(), signedImage.end() - 1); },
       dbCa, EFI_ACCESS_DENIED, EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED, false},
      {"8 bytes after the last certificate: a db certificate does not admit", withTrailingBytes, dbCa,
       EFI_ACCESS_DENIED, EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED, true},
      {"8 bytes after the last certificate: a db hash admits", withTrailingBytes,
       [] {
         return Databases{Concat({X509List("ca.der"), ImageHashList(32)})};
       },
       EFI_SUCCESS, 0, false},
      {"a certificate entry longer than the table",
       [&] {
         std::vector<u8> image = signedImage;
         const u32 length = directory.Size + 8;
         // The first certificate's length field, at the table's start, is made 8 bytes longer than
         // the whole table.
         memcpy(&image[directory.Offset], &length, 4);
         return image;
       },
       dbCa, EFI_ACCESS_DENIED, EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED, true},
      {"not a PE image", [] { return std::vector<u8>(512, 0x4D); }, dbCa, EFI_ACCESS_DENIED,
       EFI_IMAGE_EXECUTION_AUTH_UNTESTED, false},
      {"63 bytes", [&] { return std::vector<u8>(signedImage.begin(), signedImage.begin() + 63); }, dbCa,
       EFI_ACCESS_DENIED, EFI_IMAGE_EXECUTION_AUTH_UNTESTED, false},
  };
  for (const Case& test : cases) {
    Check check(test.Stores());
    const std::vector<u8> image = test.Image();
    EXPECT_EQ(check.Authorize(image), test.Expected) << test.Name;
    std::vector<std::vector<u8>> expected;
    if (test.Expected != EFI_SUCCESS) {
      std::vector<u8> list;
      // The expected record carries the SHA-512 digest of the damaged image, recomputed here
      // because the change alters the hash.
      if (test.DigestList) {
        Check hasher;
        hasher.Verifier.Image = ByteReader(image.data(), image.size());
        ASSERT_EQ(ReadPeImageInfo(hasher.Verifier.Image, &hasher.Verifier.Pe), EFI_SUCCESS) << test.Name;
        ASSERT_TRUE(HashImageForSignature(&hasher.Verifier, 3)) << test.Name;
        list = SignatureListOf(EFI_CERT_SHA512_GUID,
                               {std::vector<u8>(hasher.Verifier.Digest, hasher.Verifier.Digest + 64)});
      }
      expected.push_back(check.Record(test.Action, list));
    }
    EXPECT_EQ(check.ExecutionRecords(), expected) << test.Name;
  }
}

TEST_F(ImageVerifyTest, PolicyByOriginAndSecureBootState) {
  const std::vector<u8> unsigned64 = Files().File("pe64.efi");
  const std::vector<u8> unsignedList = SignatureListOf(EFI_CERT_SHA512_GUID, {Files().Pe64Digest(64)});
  struct Case {
    const char* Name;
    ImageOrigin Origin;
    u8 SecureBoot;
    std::vector<u8> AuditMode;  // empty: no variable
    bool HasCrypto;
    bool Buffer;
    EFI_STATUS Expected;
    std::vector<std::vector<u8>> Records;
  };
  // Record depends only on Check's path and text, so one unchanged Check builds every expected
  // record.
  const Check shape;
  const auto record = [&](u32 action, const std::vector<u8>& list) { return shape.Record(action, list); };
  const Case cases[] = {
      {"trusted volume", kOriginTrustedVolume, 1, {}, true, true, EFI_SUCCESS, {}},
      {"option ROM", kOriginOptionRom, 1, {}, true, true, EFI_ACCESS_DENIED, {record(1, unsignedList)}},
      {"removable media", kOriginRemovable, 1, {}, true, true, EFI_ACCESS_DENIED, {record(1, unsignedList)}},
      {"fixed media", kOriginFixed, 1, {}, true, true, EFI_ACCESS_DENIED, {record(1, unsignedList)}},
      {"origin not recognised", kOriginUnknown, 1, {}, true, true, EFI_ACCESS_DENIED, {record(1, unsignedList)}},
      {"Secure Boot off", kOriginRemovable, 0, {}, true, true, EFI_SUCCESS, {}},
      {"Secure Boot off, audit mode 0", kOriginRemovable, 0, {0}, true, true, EFI_SUCCESS, {}},
      {"no crypto service", kOriginRemovable, 1, {}, false, true, EFI_ACCESS_DENIED, {record(13, {})}},
      {"no file buffer", kOriginRemovable, 1, {}, true, false, EFI_ACCESS_DENIED, {record(13, {})}},
      // Audit mode: each hash judgement is recorded; the refusal's record
      // repeats the SHA-512 one and is not added again.
      {"audit mode",
       kOriginRemovable,
       0,
       {1},
       true,
       true,
       EFI_SUCCESS,
       {record(9, SignatureListOf(EFI_CERT_SHA256_GUID, {Files().Pe64Digest(32)})),
        record(9, SignatureListOf(EFI_CERT_SHA384_GUID, {Files().Pe64Digest(48)})), record(9, unsignedList)}},
  };
  for (const Case& test : cases) {
    Check check({}, test.SecureBoot);
    check.Origin = test.Origin;
    // A null crypto service is the "no crypto service" case.
    check.Verifier.Crypto = test.HasCrypto ? check.Verifier.Crypto : nullptr;
    if (!test.AuditMode.empty()) {
      check.Variables[u"AuditMode"] = test.AuditMode;
    }
    // Calls AuthorizeImage directly so the buffer can be null while the size stays that of the
    // image.
    EXPECT_EQ(AuthorizeImage(&check.Verifier, 0, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(check.Path.data()),
                             test.Buffer ? unsigned64.data() : nullptr, unsigned64.size(), 0),
              test.Expected)
        << test.Name;
    EXPECT_EQ(check.ExecutionRecords(), test.Records) << test.Name;
    EXPECT_EQ(check.LeakedPool(), 0u) << test.Name;
  }
}

TEST_F(ImageVerifyTest, AuditModeRecordsTheSignatureCertificates) {
  Check check(Databases{X509List("ca.der")}, 1);
  check.Variables[u"AuditMode"] = {1};
  EXPECT_EQ(check.Authorize(Files().File("pe64-sha256.efi")), EFI_SUCCESS);
  const std::vector<std::vector<u8>> records = check.ExecutionRecords();
  // The signature's certificates (action 9; the signer's own list, as the
  // one that passed, repeats that record and is not added), then each hash
  // judgement (signature not found, audited).
  std::vector<u32> actions;
  for (const std::vector<u8>& entry : records) {
    u32 action = 0;
    memcpy(&action, entry.data(), 4);
    actions.push_back(action);
  }
  // The first record is the signer's certificate list under action 9.
  EXPECT_EQ(records.front(), check.Record(9, X509List("signer.der")));
  // After the certificate record come three hash judgements, which the existing comment ties to
  // SHA-256, SHA-384 and SHA-512.
  EXPECT_EQ(actions, (std::vector<u32>{9, 3 | 8, 3 | 8, 3 | 8}));
  // The crypto service's release call must run exactly once for the one signature checked.
  EXPECT_EQ(check.Crypto.ReleaseCalls, 1u);
}

TEST_F(ImageVerifyTest, AnImageThatCannotBeHashedIsNeverAdmittedByADbHash) {
  // A zeroed digest is what a failed hash leaves; a db entry of zeros must
  // not match it.
  const std::vector<std::vector<u8>> zeros = {std::vector<u8>(32, 0)};
  Check check(Databases{Concat({X509List("ca.der"), SignatureListOf(EFI_CERT_SHA256_GUID, zeros)})});
  // Every hash attempt fails, so the verifier must not compare the db entry of zeros with what the
  // failed hash leaves.
  check.Crypto.FailHash = true;
  EXPECT_EQ(check.Authorize(Files().File("pe64-sha256.efi")), EFI_ACCESS_DENIED);
  // The single record carries action 3 and no digest list.
  EXPECT_EQ(check.ExecutionRecords(), (std::vector<std::vector<u8>>{check.Record(3, {})}));
}

TEST_F(ImageVerifyTest, TheSameRefusedImageTwiceIsRecordedOnce) {
  Check check;
  const std::vector<u8> image = Files().File("pe64.efi");
  // A second refusal of identical bytes under the same path adds no record.
  EXPECT_EQ(check.Authorize(image), EFI_ACCESS_DENIED);
  EXPECT_EQ(check.Authorize(image), EFI_ACCESS_DENIED);
  EXPECT_EQ(check.ExecutionRecords().size(), 1u);
  // Another image under the same name is another record.
  EXPECT_EQ(check.Authorize(Files().File("pe32.efi")), EFI_ACCESS_DENIED);
  EXPECT_EQ(check.ExecutionRecords().size(), 2u);
  EXPECT_EQ(check.LeakedPool(), 0u);
}

TEST(ImageVerifyPolicy, LoadedOnceRegisteredOnce) {
  VerifyPlatform platform;
  // A SecureBootSetup of seven zero bytes asks for the lowest policy for every origin.
  platform.Variables[u"SecureBootSetup"] = {0, 0, 0, 0, 0, 0, 0};
  LoadSecureBootPolicy(&platform.Verifier);
  // A second load must not register the check again.
  LoadSecureBootPolicy(&platform.Verifier);
  EXPECT_EQ(platform.Registrations, 1u);
  EXPECT_EQ(platform.RegisteredMask, kAuthorizeImageMask);
  // "SecureBoot" missing counts as on; the variable cannot lower the
  // policies of the outside origins.
  EXPECT_EQ(platform.Verifier.SecureBoot, 1);
  // The last three policies stay at 4 despite the zeros asked for. The first four follow the
  // variable.
  const u8 expected[kSecureBootPolicySize] = {0, 0, 0, 0, 4, 4, 4};
  EXPECT_EQ(memcmp(platform.Verifier.Policy, expected, sizeof(expected)), 0);
  // The crypto service found is the fake's protocol instance.
  EXPECT_EQ(platform.Verifier.Crypto, &platform.Crypto.Protocol);
}

TEST(ImageVerifyTime, EfiTimeToSeconds) {
  struct Case {
    EFI_TIME Time;
    EFI_STATUS Expected;
    u64 Seconds;
  };
  const Case cases[] = {
      {At(1970, 1, 1), EFI_SUCCESS, 0},
      {EFI_TIME{2023, 11, 14, 22, 13, 20, 0, 0, 0, 0, 0}, EFI_SUCCESS, 1700000000},
      {At(2000, 3, 1), EFI_SUCCESS, 951868800},        // 2000 is a leap year
      {At(2100, 3, 1), EFI_SUCCESS, 4107542400},       // 2100 is not
      {At(2024, 6, 30, 60), EFI_SUCCESS, 1719705660},  // a leap second
      {At(1969, 12, 31), EFI_INVALID_PARAMETER, 0},
      {At(2024, 13, 1), EFI_INVALID_PARAMETER, 0},
      {At(2024, 0, 1), EFI_INVALID_PARAMETER, 0},
      {At(2024, 1, 0), EFI_INVALID_PARAMETER, 0},
      {At(2024, 1, 32), EFI_INVALID_PARAMETER, 0},
      {EFI_TIME{2024, 1, 1, 24, 0, 0, 0, 0, 0, 0, 0}, EFI_INVALID_PARAMETER, 0},
      {EFI_TIME{2024, 1, 1, 0, 60, 0, 0, 0, 0, 0, 0}, EFI_INVALID_PARAMETER, 0},
      {At(2024, 1, 1, 61), EFI_INVALID_PARAMETER, 0},
  };
  for (const Case& test : cases) {
    u64 seconds = 0;
    EXPECT_EQ(EfiTimeToSeconds(test.Time, &seconds), test.Expected) << test.Time.Year << "-" << +test.Time.Month;
    // seconds starts at 0, and every invalid case expects 0 afterwards, so a rejected time leaves
    // no partial count.
    EXPECT_EQ(seconds, test.Seconds) << test.Time.Year << "-" << +test.Time.Month;
  }
}

}  // namespace KIV_TEST_FILE
