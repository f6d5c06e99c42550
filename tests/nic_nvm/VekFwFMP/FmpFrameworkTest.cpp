// The FMP framework in front of the NIC: an image signed with openssl goes
// through the standard instance into the controller model; every
// authentication or header fault stops it before the flash, with the
// status and last-attempt record that say why; the verifier's flags; the
// platform's verifier failing closed; the descriptor; the lock event.
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "CapsulePolicy.h"
#include "FmpTestPki.h"
#include "NicFmpBench.h"
#include "NicFmpDriver.h"
#include "UefiVariablePolicy.h"

namespace KIV_TEST_FILE {

// Global, because the progress callback is a plain function with no context.
std::vector<UINTN> gProgress;
EFI_STATUS EFIAPI RecordProgress(UINTN completion) {
  gProgress.push_back(completion);
  return EFI_SUCCESS;
}

u32 U32Variable(NicFmpBench& bench, const char16_t* name) {
  const FakeDxe::Variable* variable = bench.Dxe.FindVariable(name, NicFmpGuid);
  // Returned when the variable is missing or not 4 bytes, a value no check expects, so absence
  // cannot pass as zero.
  u32 value = 0xDEADBEEF;
  if (variable != nullptr && variable->Data.size() == 4) {
    std::memcpy(&value, variable->Data.data(), 4);
  }
  return value;
}

// The bench with the framework installed over the NIC's configuration.
struct Framework {
  // Members initialize in declaration order, so Anchor is set before Config is built from its
  // bytes.
  explicit Framework(NicFmpBench& bench, std::vector<u8> anchor = TestPki().RootAnchor,
                     FmpPkcs7Verifier verifier = OpenSslVerifier())
      : Bench(bench), Anchor(std::move(anchor)), Config(NicFmpConfiguration(Anchor.data(), Anchor.size())) {
    // On failure, Instance stays null and so does Fmp.
    Status = NicFmpDriverStart(bench.Dxe.SystemTable(), &Config, verifier, &Instance);
    Fmp = Instance != nullptr ? &Instance->Fmp : nullptr;
  }
  ~Framework() {
    // Teardown is checked too: every started instance must uninstall cleanly.
    if (Instance != nullptr) {
      EXPECT_EQ(FmpFrameworkUninstall(Instance), EFI_SUCCESS);
    }
  }
  NicFmpBench& Bench;
  std::vector<u8> Anchor;
  FmpFrameworkConfig Config;
  FmpFramework* Instance = nullptr;
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL* Fmp = nullptr;
  // Stays EFI_NOT_READY only if the constructor never assigns it.
  EFI_STATUS Status = EFI_NOT_READY;
};

// The count of 7 is the value the image's first eight bytes hold. With the 1 given to FmpPayload,
// FmpLsv reads 1 after the write in the first test below.
std::vector<u8> SignedNicImage(u16 nvmVersion = kBenchImageVersion, u32 fwVersion = 2, u64 count = 7) {
  return AuthenticatedImage(FmpPayload(BenchImage(nvmVersion), fwVersion, 1), count);
}

TEST(FmpFramework, ASignedImageReachesTheNvm) {
  NicFmpBench bench;
  Framework framework(bench);
  ASSERT_EQ(framework.Status, EFI_SUCCESS);
  ASSERT_EQ(bench.Dxe.HandlesWith(kEfiFirmwareManagementProtocolGuid).size(), 1u);
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL* fmp = static_cast<EFI_FIRMWARE_MANAGEMENT_PROTOCOL*>(bench.Dxe.Interface(
      bench.Dxe.HandlesWith(kEfiFirmwareManagementProtocolGuid)[0], kEfiFirmwareManagementProtocolGuid));
  std::vector<u8> image = SignedNicImage();
  gProgress.clear();
  // The progress callback must see 1, 2, 3, 4 and then 100.
  ASSERT_EQ(fmp->SetImage(fmp, 1, image.data(), image.size(), nullptr, RecordProgress, nullptr), EFI_SUCCESS)
      << bench.Dxe.Console();
  EXPECT_EQ(gProgress, (std::vector<UINTN>{1, 2, 3, 4, 100}));
  // The model only shows the new NVM after a power cycle; an empty Why means it came up.
  bench.Model->PowerCycle();
  EXPECT_EQ(bench.Model->PowerUp().Why, "");
  EXPECT_EQ(bench.Model->Shadow(5), kBenchImageVersion);
  EXPECT_EQ(U32Variable(bench, u"FmpVersion"), 2u);
  EXPECT_EQ(U32Variable(bench, u"FmpLsv"), 1u);
  EXPECT_EQ(U32Variable(bench, u"LastAttemptStatus"), LAST_ATTEMPT_STATUS_SUCCESS);
  EXPECT_EQ(U32Variable(bench, u"LastAttemptVersion"), 2u);
  const FakeDxe::Variable* state = bench.Dxe.FindVariable(u"FmpState", NicFmpGuid);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->Data.size(), sizeof(FmpControllerState));
  // Stored non-volatile with boot-services access and no runtime access.
  EXPECT_EQ(state->Attributes, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
  // Only the framework's instance stays published.
  EXPECT_EQ(bench.Dxe.HandlesWith(NicFmpGuid).size(), 0u);
  EXPECT_TRUE(bench.Dxe.Errors().empty());
}

// The device refuses an image for another controller, so the framework
// records no version for a write that did not happen.
TEST(FmpFramework, AnImageForAnotherDeviceRecordsNoVersion) {
  NicFmpBench bench;
  Framework framework(bench);
  std::vector<u8> before = bench.Model->Flash();
  // Only the image's device changes; the signature is valid, so the device refuses the image
  // itself.
  std::vector<u8> image = AuthenticatedImage(FmpPayload(BenchImage(kBenchImageVersion, 0x1A41), 2, 1), 7);
  EXPECT_EQ(framework.Fmp->SetImage(framework.Fmp, 1, image.data(), image.size(), nullptr, nullptr, nullptr),
            EFI_UNSUPPORTED);
  // FmpVersion stays 0, while LastAttemptVersion records the 2 that was attempted.
  EXPECT_EQ(U32Variable(bench, u"FmpVersion"), 0u);
  EXPECT_EQ(U32Variable(bench, u"LastAttemptVersion"), 2u);
  EXPECT_EQ(U32Variable(bench, u"LastAttemptStatus"), LAST_ATTEMPT_STATUS_ERROR_UNSUCCESSFUL);
  EXPECT_EQ(bench.Model->Flash(), before);
}

// Each fault stops the image before the device could see it, so a small
// image stands in for the NVM image (a 2 MB one would only cost time).
TEST(FmpFramework, EveryFaultStopsBeforeTheFlash) {
  const std::vector<u8> small(0x2000, 0x5A);
  std::vector<u8> good = AuthenticatedImage(FmpPayload(small, 2, 1), 7);
  // The image starts with the 8-byte count and then the certificate, whose little-endian length at
  // bytes 8 to 11 counts from byte 8. The payload therefore starts at 8 plus that length.
  u32 certificateEnd = 8 + static_cast<u32>(good[8] | good[9] << 8 | good[10] << 16 | good[11] << 24);
  struct Case {
    const char* Name;
    std::vector<u8> Image;
    EFI_STATUS Expected;
    u32 LastAttemptStatus;
  };
  auto changed = [&](u32 offset, u8 value) {
    std::vector<u8> image = good;
    image[offset] = value;
    return image;
  };
  std::vector<u8> badHeader = FmpPayload(small, 2, 1);
  // Replacing byte 3 breaks the signature at the start of the payload header.
  badHeader[3] = '2';
  std::vector<u8> hugeHeader = FmpPayload(small, 2, 1);
  u32 payloadSize = static_cast<u32>(hugeHeader.size());
  // Writes the payload's whole size into the header-size field at offset 4.
  std::memcpy(hugeHeader.data() + 4, &payloadSize, 4);
  // The 8-byte count and part of the certificate header only.
  std::vector<u8> truncated(good.begin(), good.begin() + 40);
  const Case cases[] = {
      {"tampered payload", changed(certificateEnd + 0x1000, static_cast<u8>(good[certificateEnd + 0x1000] ^ 1)),
       EFI_SECURITY_VIOLATION, LAST_ATTEMPT_STATUS_ERROR_AUTH_ERROR},
      {"changed count", changed(0, 8), EFI_SECURITY_VIOLATION, LAST_ATTEMPT_STATUS_ERROR_AUTH_ERROR},
      {"foreign CA", AuthenticatedImage(FmpPayload(small, 2, 1), 7, FmpSigner::Foreign), EFI_SECURITY_VIOLATION,
       LAST_ATTEMPT_STATUS_ERROR_AUTH_ERROR},
      {"certificate revision", changed(12, 0x01), EFI_SECURITY_VIOLATION, LAST_ATTEMPT_STATUS_ERROR_AUTH_ERROR},
      {"certificate type", changed(14, 0x02), EFI_SECURITY_VIOLATION, LAST_ATTEMPT_STATUS_ERROR_AUTH_ERROR},
      {"certificate GUID", changed(16, 0x00), EFI_SECURITY_VIOLATION, LAST_ATTEMPT_STATUS_ERROR_AUTH_ERROR},
      {"certificate beyond the image", changed(11, 0x40), EFI_SECURITY_VIOLATION, LAST_ATTEMPT_STATUS_ERROR_AUTH_ERROR},
      {"truncated", truncated, EFI_SECURITY_VIOLATION, LAST_ATTEMPT_STATUS_ERROR_AUTH_ERROR},
      {"not a signature", AuthenticatedImageWith(FmpPayload(small, 2, 1), 7, std::vector<u8>(64, 0x30)),
       EFI_SECURITY_VIOLATION, LAST_ATTEMPT_STATUS_ERROR_AUTH_ERROR},
      {"bad MSS1 signature", AuthenticatedImage(badHeader, 7), EFI_ABORTED, LAST_ATTEMPT_STATUS_ERROR_INVALID_FORMAT},
      {"header as large as the payload", AuthenticatedImage(hugeHeader, 7), EFI_ABORTED,
       LAST_ATTEMPT_STATUS_ERROR_INVALID_FORMAT},
      {"below the lowest supported version", AuthenticatedImage(FmpPayload(small, 4, 1), 7), EFI_ABORTED,
       LAST_ATTEMPT_STATUS_ERROR_INCORRECT_VERSION},
  };
  NicFmpBench bench;
  u32 lowest = 5;
  // FmpLsv is 5 before the framework starts; the loop then rewrites it before each case.
  bench.Dxe.SetVariable(u"FmpLsv", NicFmpGuid, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
                        {5, 0, 0, 0});
  Framework framework(bench);
  ASSERT_EQ(framework.Status, EFI_SUCCESS);
  std::vector<u8> before = bench.Model->Flash();
  for (const Case& test : cases) {
    std::vector<u8> image = test.Image;
    // Every other case gets a lowest version of 0. The version case keeps 5, which its image's
    // version 4 falls below.
    if (std::string(test.Name) != "below the lowest supported version") {
      // Valid versions for all others: the fault under test is the only one.
      bench.Dxe.SetVariable(u"FmpLsv", NicFmpGuid, EFI_VARIABLE_NON_VOLATILE, {0, 0, 0, 0});
    } else {
      bench.Dxe.SetVariable(u"FmpLsv", NicFmpGuid, EFI_VARIABLE_NON_VOLATILE, {static_cast<u8>(lowest), 0, 0, 0});
    }
    EXPECT_EQ(framework.Fmp->SetImage(framework.Fmp, 1, image.data(), image.size(), nullptr, nullptr, nullptr),
              test.Expected)
        << test.Name;
    EXPECT_EQ(U32Variable(bench, u"LastAttemptStatus"), test.LastAttemptStatus) << test.Name;
    u32 updatable = 0;
    // CheckImage must reach the same status and never report the image as valid.
    EXPECT_EQ(framework.Fmp->CheckImage(framework.Fmp, 1, image.data(), image.size(), &updatable), test.Expected)
        << test.Name;
    EXPECT_NE(updatable, IMAGE_UPDATABLE_VALID) << test.Name;
  }
  EXPECT_EQ(bench.Model->Flash(), before);
  EXPECT_EQ(bench.Dxe.Console(), "");
  EXPECT_EQ(bench.Dxe.LivePool(), 2u);  // the framework and its name: no copy of a refused image stays
}

TEST(FmpFramework, CheckImageAcceptsTheSignedImageWithoutWriting) {
  NicFmpBench bench;
  Framework framework(bench);
  std::vector<u8> before = bench.Model->Flash();
  std::vector<u8> image = SignedNicImage();
  u32 updatable = 0;
  EXPECT_EQ(framework.Fmp->CheckImage(framework.Fmp, 1, image.data(), image.size(), &updatable), EFI_SUCCESS);
  EXPECT_EQ(updatable, IMAGE_UPDATABLE_VALID);
  // There is only image index 1; index 2 is refused without writing.
  EXPECT_EQ(framework.Fmp->CheckImage(framework.Fmp, 2, image.data(), image.size(), &updatable), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bench.Model->Flash(), before);
}

TEST(FmpFramework, AnAnchorInAnotherFormIsRefused) {
  std::vector<u8> anchor = TestPki().RootAnchor;
  // The anchors are empty, four zero bytes, the anchor without its first four bytes, and the
  // anchor with a trailing byte. The framework still starts with each, and CheckImage refuses the
  // image.
  const std::vector<u8> anchors[] = {{}, {0, 0, 0, 0}, std::vector<u8>(anchor.begin() + 4, anchor.end()), [&] {
                                       std::vector<u8> longer = anchor;
                                       longer.push_back(0);
                                       return longer;
                                     }()};
  std::vector<u8> image = SignedNicImage();
  for (const std::vector<u8>& bad : anchors) {
    NicFmpBench bench;
    Framework framework(bench, bad);
    u32 updatable = 0;
    EXPECT_EQ(framework.Fmp->CheckImage(framework.Fmp, 1, image.data(), image.size(), &updatable),
              EFI_SECURITY_VIOLATION)
        << bad.size();
  }
}

TEST(FmpOpenSslVerifier, AnchorsPartialChainsAndTimesAsPinned) {
  // Partial chains: a sub-CA may be the anchor. Times: the firmware has no
  // clock to trust, so certificates are not checked against it.
  EXPECT_EQ(OpenSslVerifierFlags(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
  std::vector<u8> data = {1, 2, 3, 4, 5};
  std::vector<u8> signature = SignDetached(data);
  std::vector<u8> other = {1, 2, 3, 4, 6};
  struct Case {
    const char* Name;
    const std::vector<u8>* Anchor;
    const std::vector<u8>* Data;
    bool Expected;
  };
  const FmpTestPki& pki = TestPki();
  const Case cases[] = {{"root", &pki.RootAnchor, &data, true},
                        {"sub-CA", &pki.SubCaAnchor, &data, true},
                        {"foreign", &pki.ForeignAnchor, &data, false},
                        {"other data", &pki.RootAnchor, &other, false}};
  FmpPkcs7Verifier verifier = OpenSslVerifier();
  for (const Case& test : cases) {
    // The verifier takes the anchor without its 4-byte prefix. The sub-CA case passes only because
    // of the partial-chain flag.
    EXPECT_EQ(verifier.Verify(nullptr, signature.data(), signature.size(), test.Data->data(), test.Data->size(),
                              test.Anchor->data() + 4, test.Anchor->size() - 4),
              test.Expected)
        << test.Name;
  }
}

// The platform's protocol, answered by the host's verifier over the anchor
// the request carries.
struct FakePkcs7 {
  // Accepts exactly one allowed list of X.509 type, and no revoked or timestamp lists. The
  // certificate follows the list header and one signature-data header.
  static EFI_STATUS EFIAPI VerifyBuffer(EFI_PKCS7_VERIFY_PROTOCOL*, const void* signedData, UINTN signedSize,
                                        const void* data, UINTN dataSize, EFI_SIGNATURE_LIST** allowed,
                                        EFI_SIGNATURE_LIST** revoked, EFI_SIGNATURE_LIST** timeStamps, void*, UINTN*) {
    Calls++;
    if (allowed == nullptr || allowed[0] == nullptr || allowed[1] != nullptr || revoked != nullptr ||
        timeStamps != nullptr || !GuidEqual(allowed[0]->SignatureType, kEfiCertX509Guid)) {
      return EFI_INVALID_PARAMETER;
    }
    const u8* list = reinterpret_cast<const u8*>(allowed[0]);
    const u8* certificate = list + sizeof(EFI_SIGNATURE_LIST) + sizeof(EFI_SIGNATURE_DATA);
    u64 certificateSize = allowed[0]->SignatureSize - sizeof(EFI_SIGNATURE_DATA);
    // The list must hold exactly one signature.
    if (allowed[0]->SignatureListSize != sizeof(EFI_SIGNATURE_LIST) + allowed[0]->SignatureSize) {
      return EFI_INVALID_PARAMETER;
    }
    return OpenSslVerifier().Verify(nullptr, static_cast<const u8*>(signedData), signedSize,
                                    static_cast<const u8*>(data), dataSize, certificate, certificateSize)
               ? EFI_SUCCESS
               : EFI_SECURITY_VIOLATION;
  }
  // Static, so calls are counted across all instances.
  static inline int Calls = 0;
  EFI_PKCS7_VERIFY_PROTOCOL Protocol{VerifyBuffer, nullptr};
};

TEST(FmpPlatformVerifier, UsesTheProtocolAndFailsClosedWithoutIt) {
  std::vector<u8> image = SignedNicImage();
  u32 updatable = 0;
  {
    NicFmpBench bench;
    Framework framework(bench, TestPki().RootAnchor, FmpPlatformPkcs7Verifier());
    // With no PKCS7 protocol installed, the platform verifier refuses the image.
    EXPECT_EQ(framework.Fmp->CheckImage(framework.Fmp, 1, image.data(), image.size(), &updatable),
              EFI_SECURITY_VIOLATION);
  }
  NicFmpBench bench;
  FakePkcs7 pkcs7;
  bench.Dxe.Install(nullptr, kEfiPkcs7VerifyProtocolGuid, &pkcs7.Protocol);
  Framework framework(bench, TestPki().RootAnchor, FmpPlatformPkcs7Verifier());
  // Reset after the framework starts, so only the two checks below are counted.
  FakePkcs7::Calls = 0;
  EXPECT_EQ(framework.Fmp->CheckImage(framework.Fmp, 1, image.data(), image.size(), &updatable), EFI_SUCCESS);
  // Flipping the last byte alters the signed payload.
  image[image.size() - 1] ^= 1;
  EXPECT_EQ(framework.Fmp->CheckImage(framework.Fmp, 1, image.data(), image.size(), &updatable),
            EFI_SECURITY_VIOLATION);
  // Both results came through the protocol, not another verifier.
  EXPECT_EQ(FakePkcs7::Calls, 2);
}

TEST(FmpFramework, DescriptorOfVersionFour) {
  NicFmpBench bench;
  // Set before the framework starts; the descriptor reports this version.
  bench.Dxe.SetVariable(u"FmpVersion", NicFmpGuid, EFI_VARIABLE_NON_VOLATILE, {9, 0, 0, 0});
  Framework framework(bench);
  UINTN size = 0;
  EFI_FIRMWARE_IMAGE_DESCRIPTOR info{};
  u32 descriptorVersion = 0;
  u8 count = 0;
  UINTN descriptorSize = 0;
  u32 packageVersion = 0;
  CHAR16* packageName = nullptr;
  EXPECT_EQ(framework.Fmp->GetImageInfo(framework.Fmp, &size, &info, &descriptorVersion, &count, &descriptorSize,
                                        &packageVersion, &packageName),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR));
  ASSERT_EQ(framework.Fmp->GetImageInfo(framework.Fmp, &size, &info, &descriptorVersion, &count, &descriptorSize,
                                        &packageVersion, &packageName),
            EFI_SUCCESS);
  EXPECT_GE(descriptorVersion, 3u);
  EXPECT_EQ(count, 1);
  EXPECT_TRUE(GuidEqual(info.ImageTypeId, NicFmpGuid));
  std::string name;
  for (const CHAR16* at = info.ImageIdName; *at != 0; at++) {
    // Each CHAR16 is narrowed to char, which only works for ASCII names.
    name += static_cast<char>(*at);
  }
  EXPECT_EQ(name, "Brenhill NVM device");
  EXPECT_EQ(info.Version, 9u);
  EXPECT_EQ(info.AttributesSetting & IMAGE_ATTRIBUTE_AUTHENTICATION_REQUIRED, IMAGE_ATTRIBUTE_AUTHENTICATION_REQUIRED);
}

// Registers what the framework locks; the fake's variables then refuse writes.
struct FakeVariablePolicy {
  static EFI_STATUS EFIAPI Register(const VARIABLE_POLICY_ENTRY* entry) {
    std::u16string name;
    // The name sits OffsetToName bytes from the start of the entry.
    const CHAR16* at = reinterpret_cast<const CHAR16*>(reinterpret_cast<const u8*>(entry) + entry->OffsetToName);
    for (; *at != 0; at++) {
      name += *at;
    }
    Locked.push_back(name);
    EXPECT_EQ(entry->LockPolicyType, VARIABLE_POLICY_TYPE_LOCK_NOW);
    EXPECT_TRUE(GuidEqual(entry->Namespace, NicFmpGuid));
    // Protects the variable in the fake, so later writes get EFI_ACCESS_DENIED.
    Dxe->ProtectVariable(name, entry->Namespace);
    return EFI_SUCCESS;
  }
  static inline std::vector<std::u16string> Locked;
  // Set by each test before the protocol is installed, since Register has no context.
  static inline FakeDxe* Dxe = nullptr;
  EDKII_VARIABLE_POLICY_PROTOCOL Protocol{0x10000, nullptr, nullptr, Register, nullptr, nullptr};
};

TEST(FmpFramework, TheLockEventLocksTheVariablesAndTheUpdate) {
  NicFmpBench bench;
  FakeVariablePolicy policy;
  FakeVariablePolicy::Locked.clear();
  FakeVariablePolicy::Dxe = &bench.Dxe;
  bench.Dxe.Install(nullptr, kVariablePolicyProtocolGuid, &policy.Protocol);
  {
    Framework framework(bench);
    // Starting the framework creates one ReadyToBoot event.
    EXPECT_EQ(bench.Dxe.EventsInGroup(kEfiEventReadyToBootGuid), 1u);
    bench.Dxe.SignalGroup(kEfiEventReadyToBootGuid);
    // The five variables are locked in this order.
    EXPECT_EQ(FakeVariablePolicy::Locked, (std::vector<std::u16string>{u"FmpVersion", u"FmpLsv", u"LastAttemptStatus",
                                                                       u"LastAttemptVersion", u"FmpState"}));
    std::vector<u8> image = SignedNicImage();
    // After the lock, updates are refused.
    EXPECT_EQ(framework.Fmp->SetImage(framework.Fmp, 1, image.data(), image.size(), nullptr, nullptr, nullptr),
              EFI_UNSUPPORTED);
  }
  // Leaving the scope uninstalls the framework, and every event, handle and pool block it made is
  // gone.
  EXPECT_EQ(bench.Dxe.OpenEvents(), 0u);
  EXPECT_EQ(bench.Dxe.HandlesWith(kEfiFirmwareManagementProtocolGuid).size(), 0u);
  EXPECT_EQ(bench.Dxe.LivePool(), 0u);
}

TEST(FmpFramework, NoLockWhileTopSwapIsReportedByBothRegisters) {
  const std::pair<std::array<u8, 2>, size_t> cases[] = {
      {{0x00, 0x00}, 1}, {{0x10, 0x00}, 1}, {{0x00, 0x10}, 1}, {{0x10, 0x10}, 0}, {{0xEF, 0xFF}, 1}};
  for (const auto& [topSwap, events] : cases) {
    NicFmpBench bench;
    bench.TopSwap[0] = topSwap[0];
    bench.TopSwap[1] = topSwap[1];
    Framework framework(bench);
    EXPECT_EQ(bench.Dxe.EventsInGroup(kEfiEventReadyToBootGuid), events) << int{topSwap[0]} << " " << int{topSwap[1]};
  }
}

TEST(NicFmpDriver, WithoutAControllerItInstallsNothing) {
  NicFmpBench bench({.WithController = false});
  size_t handles = bench.Dxe.HandleCount();
  Framework framework(bench);
  // With no controller the start fails, Instance stays null, and the destructor skips
  // uninstalling.
  EXPECT_EQ(framework.Status, EFI_UNSUPPORTED);
  EXPECT_EQ(framework.Instance, nullptr);
  // Nothing is left behind: no handles, events or pool blocks.
  EXPECT_EQ(bench.Dxe.HandleCount(), handles);
  EXPECT_EQ(bench.Dxe.OpenEvents(), 0u);
  EXPECT_EQ(bench.Dxe.LivePool(), 0u);
}

}  // namespace KIV_TEST_FILE
