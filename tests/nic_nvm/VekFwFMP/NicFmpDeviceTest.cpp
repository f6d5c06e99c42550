// The NIC device library and its inner FMP instance against the DXE fake
// and the controller model: the version text, the descriptor, the image
// checks, the controller search by handle order, and whole updates with
// what they must leave behind (no instance, no pool, the NVM's end state).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NicFmpBench.h"

namespace KIV_TEST_FILE {

// 120 bytes on x64 (the record's header asserts it); less on IA-32.
constexpr UINTN kDescriptorSize = sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR);

// The controller found and its inner instance installed, as the device
// entry does it; the destructor takes both away again.
struct InnerInstance {
  // Mirrors the device entry: a zeroed runtime-pool context, the PCI IO handles in install order,
  // the search after the root-port id, and the inner protocol only when the search succeeded. Fmp
  // is set even when nothing was found, so tests that only check Found can still construct this.
  explicit InnerInstance(NicFmpBench& bench) : Bench(bench) {
    Context = static_cast<NicAdapterContext*>(FmpAllocateZeroPool(EfiRuntimeServicesData, sizeof(NicAdapterContext)));
    std::vector<EFI_HANDLE> handles = bench.Dxe.HandlesWith(kEfiPciIoProtocolGuid);
    UINTN count = handles.size();
    Found = InitSpecficAdapterHandle(&count, handles.data(), RootPortIdList[0], Context);
    if (!EfiError(Found)) {
      Installed = InitFirmwareManagementProtocol(Context);
    }
    // Fmp points into the context and lives only as long as Context does.
    Fmp = &Context->Fmp;
  }
  ~InnerInstance() {
    // A non-null Handle means the protocol was installed; it is uninstalled before the context is
    // freed because the interface lives inside the context.
    if (Context->Handle != nullptr) {
      EXPECT_EQ(Bench.Dxe.BootServices()->UninstallProtocolInterface(Context->Handle, &NicFmpGuid, Fmp), EFI_SUCCESS);
      Context->Handle = nullptr;
    }
    NicFreeContext(Context);
  }
  NicFmpBench& Bench;
  NicAdapterContext* Context = nullptr;
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL* Fmp = nullptr;
  EFI_STATUS Found = EFI_NOT_READY;
  EFI_STATUS Installed = EFI_NOT_READY;
};

// Keeps only the low byte of each UTF-16 unit, which is enough for the ASCII texts compared here;
// a null text gives an empty string.
std::string Narrow(const CHAR16* text) {
  std::string result;
  for (; text != nullptr && *text != 0; text++) {
    result += static_cast<char>(*text);
  }
  return result;
}

TEST(NicFmpVersionText, FourDigitsWithPointAndDash) {
  // The four hex digits are split 1, 2, 1 around a point and a dash: 0x1A2F gives 1, A2 and F as
  // 1.A2-F, and 0x0100 gives 0.10-0.
  const std::pair<u16, const char*> cases[] = {
      {0x1A2F, "1.A2-F"}, {0x0000, "0.00-0"}, {0xFFFF, "F.FF-F"}, {0x0100, "0.10-0"}, {0xB0C3, "B.0C-3"}};
  for (const auto& [version, expected] : cases) {
    // Six characters and the terminator.
    char text[7];
    NicVersionText(version, text);
    EXPECT_STREQ(text, expected) << version;
  }
}

TEST(NicFmpGetImageInfo, SizeQueryAndNullPointers) {
  NicFmpBench bench;
  InnerInstance inner(bench);
  ASSERT_EQ(inner.Installed, EFI_SUCCESS);
  EFI_FIRMWARE_IMAGE_DESCRIPTOR info{};
  u32 descriptorVersion = 0;
  u8 count = 0;
  UINTN descriptorSize = 0;
  u32 packageVersion = 0;
  CHAR16* packageName = nullptr;
  // A size of zero and a size one byte short both fail and report the size needed; the console
  // shows the call got past its entry log.
  for (UINTN size : {UINTN{0}, kDescriptorSize - 1}) {
    bench.Dxe.ClearConsoleLog();
    EXPECT_EQ(inner.Fmp->GetImageInfo(inner.Fmp, &size, &info, &descriptorVersion, &count, &descriptorSize,
                                      &packageVersion, &packageName),
              EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, kDescriptorSize);
    EXPECT_EQ(bench.Dxe.Console(), "Getting Image Info\n");
  }
  bench.Dxe.ClearConsoleLog();
  // A null size pointer and a null descriptor pointer both give EFI_INVALID_PARAMETER, and only
  // their messages tell them apart.
  EXPECT_EQ(inner.Fmp->GetImageInfo(inner.Fmp, nullptr, &info, &descriptorVersion, &count, &descriptorSize,
                                    &packageVersion, &packageName),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(bench.Dxe.Console(), "Getting Image Info\nERROR: Received NULL pointer as ImageInfoSize\n");
  bench.Dxe.ClearConsoleLog();
  UINTN size = kDescriptorSize;
  EXPECT_EQ(inner.Fmp->GetImageInfo(inner.Fmp, &size, nullptr, &descriptorVersion, &count, &descriptorSize,
                                    &packageVersion, &packageName),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(bench.Dxe.Console(), "Getting Image Info\nERROR: No Image Was Found\n");
}

TEST(NicFmpGetImageInfo, FillsEveryFieldAndWritesTheVersionOnlyWhenItChanged) {
  NicFmpBench bench;
  {
    InnerInstance inner(bench);
    ASSERT_EQ(inner.Installed, EFI_SUCCESS);
    EFI_FIRMWARE_IMAGE_DESCRIPTOR info;
    // The 0x5A fill exposes any field the call leaves unset.
    std::memset(&info, 0x5A, sizeof(info));
    u32 descriptorVersion = 0;
    u8 count = 0;
    UINTN descriptorSize = 0;
    u32 packageVersion = 0;
    // A non-null starting value proves the call clears packageName to null.
    CHAR16* packageName = reinterpret_cast<CHAR16*>(&info);
    // A buffer bigger than needed is accepted, and size is cut to one descriptor.
    UINTN size = 4096;
    auto call = [&] {
      return inner.Fmp->GetImageInfo(inner.Fmp, &size, &info, &descriptorVersion, &count, &descriptorSize,
                                     &packageVersion, &packageName);
    };
    ASSERT_EQ(call(), EFI_SUCCESS);
    EXPECT_EQ(bench.Dxe.Console(), "Getting Image Info\nCurrent Firmware version is: 0.10-0\n");
    EXPECT_EQ(size, kDescriptorSize);
    EXPECT_EQ(descriptorSize, kDescriptorSize);
    EXPECT_EQ(descriptorVersion, 1u);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(packageVersion, 0xFFFFFFFFu);
    EXPECT_EQ(packageName, nullptr);
    EXPECT_EQ(info.ImageIndex, 1);
    EXPECT_TRUE(GuidEqual(info.ImageTypeId, NicFmpGuid));
    EXPECT_EQ(info.ImageId, 0u);
    EXPECT_EQ(Narrow(info.ImageIdName), "UEFI x64 DXE CapsuleUpdate Driver version:0.10-0");
    EXPECT_EQ(Narrow(info.VersionName), "0.10-0");
    EXPECT_EQ(info.Version, kBenchDeviceVersion);
    EXPECT_EQ(info.Size, 0x200000u);
    // 7 sets the UEFI image attributes IMAGE_UPDATABLE, RESET_REQUIRED and
    // AUTHENTICATION_REQUIRED, both as supported and as set.
    EXPECT_EQ(info.AttributesSupported, 7u);
    EXPECT_EQ(info.AttributesSetting, 7u);
    EXPECT_EQ(info.Compatibilities, 0u);
    EXPECT_EQ(info.LowestSupportedImageVersion, kBenchDeviceVersion);
    EXPECT_EQ(info.LastAttemptVersion, 0u);
    EXPECT_EQ(info.LastAttemptStatus, 0u);
    EXPECT_EQ(info.HardwareInstance, 0u);
    EXPECT_EQ(info.Dependencies, nullptr);

    const FakeDxe::Variable* variable = bench.Dxe.FindVariable(kNicVersionVariable, NicFmpGuid);
    ASSERT_NE(variable, nullptr);
    // Version 0x0100 is stored as two little-endian bytes.
    EXPECT_EQ(variable->Data, (std::vector<u8>{0x00, 0x01}));
    EXPECT_EQ(variable->Attributes, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
    // A second call with the version unchanged leaves the write count at one.
    ASSERT_EQ(call(), EFI_SUCCESS);
    EXPECT_EQ(bench.Dxe.VariableWrites(kNicVersionVariable, NicFmpGuid), 1u);
    // Shadow word 5 is where the version is read from, so changing it makes the next call render
    // 1.A2-F and write the variable a second time.
    bench.Model->SetShadow(5, 0x1A2F);
    ASSERT_EQ(call(), EFI_SUCCESS);
    EXPECT_EQ(Narrow(info.ImageIdName), "UEFI x64 DXE CapsuleUpdate Driver version:1.A2-F");
    EXPECT_EQ(bench.Dxe.VariableWrites(kNicVersionVariable, NicFmpGuid), 2u);
  }
  // The names belong to the context and go with it.
  EXPECT_EQ(bench.Dxe.LivePool(), 0u);
  // No FMP handle remains once the instance's destructor has run.
  EXPECT_EQ(bench.Dxe.HandlesWith(NicFmpGuid).size(), 0u);
}

TEST(NicFmpSetImage, AcceptsOneToTwoMegabytesOnly) {
  NicFmpBench bench;
  InnerInstance inner(bench);
  ASSERT_EQ(inner.Installed, EFI_SUCCESS);
  // An image for another device: a size that passes meets the image check
  // next, which refuses it before anything is written.
  std::vector<u8> image = BenchImage(kBenchImageVersion, 0x1A41);
  // Padding to 0x200001 bytes backs every size tried below with real memory.
  image.resize(0x200001, 0xFF);
  // Sizes from 0x100000 through 0x200000 inclusive are accepted; one byte below, one byte above
  // and zero are refused before the device check.
  const std::pair<UINTN, EFI_STATUS> cases[] = {{0xFFFFF, EFI_INVALID_PARAMETER},
                                                {0x100000, EFI_SECURITY_VIOLATION},
                                                {0x200000, EFI_SECURITY_VIOLATION},
                                                {0x200001, EFI_INVALID_PARAMETER},
                                                {0, EFI_INVALID_PARAMETER}};
  std::vector<u8> before = bench.Model->Flash();
  for (const auto& [size, expected] : cases) {
    bench.Dxe.ClearConsoleLog();
    EXPECT_EQ(inner.Fmp->SetImage(inner.Fmp, 1, image.data(), size, nullptr, nullptr, nullptr), expected) << size;
    EXPECT_EQ(bench.Dxe.Console(), expected == EFI_INVALID_PARAMETER
                                       ? "Received invalid image\n"
                                       : "ERROR: The device ID in the image is different than the current device "
                                         "ID\nSecurity Violation: invalid image\n")
        << size;
  }
  // A null image is refused even at an accepted size.
  EXPECT_EQ(inner.Fmp->SetImage(inner.Fmp, 1, nullptr, 0x100000, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
  // No case wrote to the flash.
  EXPECT_EQ(bench.Model->Flash(), before);
}

TEST(NicFmpCheckImage, TheChecksInTheirOrder) {
  struct Case {
    const char* Name;
    u16 DeviceId;     // of the controller
    u16 ImageDevice;  // word 0x0D of the image
    u16 ImageVersion;
    UINTN Size;
    EFI_STATUS Expected;
    u32 Updatable;
    const char* Console;
  };
  // Updatable holds the UEFI IMAGE_UPDATABLE results: 1 valid, 2 invalid, 4 invalid type, 8
  // invalid old. An equal version passes and only a strictly lower one counts as rollback; the
  // 0x1A4B part accepts an oversized image for another device with an old version, so none of the
  // checks run for it.
  const Case cases[] = {
      {"newer", kBenchDeviceId, kBenchDeviceId, 0x0200, 0x200000, EFI_SUCCESS, 1, ""},
      {"equal version passes", kBenchDeviceId, kBenchDeviceId, 0x0100, 0x200000, EFI_SUCCESS, 1, ""},
      {"older", kBenchDeviceId, kBenchDeviceId, 0x00FF, 0x200000, EFI_ABORTED, 8,
       "ERROR: Current version is newer than the one in the image, rollback is not supported\n"},
      {"other device", kBenchDeviceId, 0x1A41, 0x0200, 0x200000, EFI_ABORTED, 4,
       "ERROR: The device ID in the image is different than the current device ID\n"},
      {"bigger than the flash", kBenchDeviceId, kBenchDeviceId, 0x0200, 0x200001, EFI_ABORTED, 2,
       "ERROR: The image size is bigger than the flash size!\n"},
      {"too short for its words", kBenchDeviceId, kBenchDeviceId, 0x0200, 27, EFI_ABORTED, 2,
       "Received invalid image\n"},
      {"blank-flash part skips the checks", 0x1A4B, 0x1A41, 0x0001, 0x200001, EFI_SUCCESS, 1, ""},
  };
  for (const Case& test : cases) {
    // Each case gets its own bench so the controller reports that case's device id.
    NicFmpBench bench({.DeviceId = test.DeviceId});
    InnerInstance inner(bench);
    ASSERT_EQ(inner.Installed, EFI_SUCCESS) << test.Name;
    std::vector<u8> image = BenchImage(test.ImageVersion, test.ImageDevice);
    image.resize(0x200001, 0xFF);
    bench.Dxe.ClearConsoleLog();
    u32 updatable = 0;
    EXPECT_EQ(inner.Fmp->CheckImage(inner.Fmp, 1, image.data(), test.Size, &updatable), test.Expected) << test.Name;
    EXPECT_EQ(updatable, test.Updatable) << test.Name;
    EXPECT_EQ(bench.Dxe.Console(), test.Console) << test.Name;
  }
  NicFmpBench bench;
  InnerInstance inner(bench);
  // With a null image the call aborts even when the updatable pointer is null as well.
  EXPECT_EQ(inner.Fmp->CheckImage(inner.Fmp, 1, nullptr, 0x200000, nullptr), EFI_ABORTED);
  EXPECT_EQ(bench.Dxe.Console(), "Received NULL pointers\n");
}

TEST(NicFmpSearch, OnlyTheFunctionRightBehindTheRootPortIsTheController) {
  struct Case {
    const char* Name;
    NicBenchOptions Options;
    EFI_STATUS Expected;
  };
  // The root port is Others[1]; with ControllerFollowsRootPort false, Others[2] is installed
  // between it and the model, and an unsupported device id right behind the root port is not taken
  // as the controller.
  const Case cases[] = {
      {"right behind", {}, EFI_SUCCESS},
      {"another function between", {.ControllerFollowsRootPort = false}, EFI_NOT_FOUND},
      {"no controller", {.WithController = false}, EFI_NOT_FOUND},
      {"unsupported device id", {.DeviceId = 0x1A4D}, EFI_NOT_FOUND},
  };
  for (const Case& test : cases) {
    NicFmpBench bench(test.Options);
    InnerInstance inner(bench);
    EXPECT_EQ(inner.Found, test.Expected) << test.Name;
    EXPECT_EQ(bench.Dxe.Console(), test.Expected == EFI_SUCCESS ? "" : "No Brenhill Supported device was found\n")
        << test.Name;
    if (test.Expected == EFI_SUCCESS) {
      EXPECT_EQ(inner.Context->Hardware.DeviceId, kBenchDeviceId);
      // BAR0 and the flash size come from the controller model, and 0x8700 shows which attributes
      // the search enabled on it.
      EXPECT_EQ(inner.Context->Hardware.Bar0, 0xFE000000u);
      EXPECT_EQ(inner.Context->Hardware.NvmInfo.FlashSize, 0x200000u);
      EXPECT_EQ(bench.Model->EnabledAttributes(), 0x8700u);
    }
    // NicControllerPresent agrees with the search result in every case.
    bool present = NicControllerPresent();
    EXPECT_EQ(present, test.Expected == EFI_SUCCESS) << test.Name;
  }
  UINTN count = 1;
  NicFmpBench bench;
  InnerInstance inner(bench);
  bench.Dxe.ClearConsoleLog();
  // A null handle buffer aborts; the argument message has no newline, so the not-found message
  // follows on the same line.
  EXPECT_EQ(InitSpecficAdapterHandle(&count, nullptr, RootPortIdList[0], inner.Context), EFI_ABORTED);
  EXPECT_EQ(bench.Dxe.Console(), "Received invalid argumentsNo Brenhill Supported device was found\n");
}

// An unreadable programming mode leaves nothing the update could rely on.
TEST(NicFmpSearch, AFlashThatCannotBeSetUpIsAnError) {
  NicFmpBench bench;
  // The model fails the programming-mode status register with a device error, so the search stops
  // there.
  bench.Model->Faults = {{NicReg::kModeStatus, false, 1, 0, NicFaultKind::DeviceError}};
  InnerInstance inner(bench);
  EXPECT_EQ(inner.Found, EFI_DEVICE_ERROR);
  EXPECT_EQ(bench.Dxe.Console(), "Failed to get flash programming mode\n");
  std::vector<u8> before = bench.Model->Flash();
  std::vector<u8> image = BenchImage();
  // The whole entry returns the same error and leaves the flash as it was.
  EXPECT_EQ(FmpDeviceSetImageWithStatus(image.data(), image.size(), nullptr, nullptr, 0, nullptr, nullptr),
            EFI_DEVICE_ERROR);
  EXPECT_EQ(bench.Model->Flash(), before);
}

struct UpdateCase {
  const char* Name;
  NicBenchOptions Options;
  u16 ImageVersion;
  u16 ImageDevice;
  EFI_STATUS Expected;
};

TEST(NicFmpDeviceEntry, WritesOnlyANewerImageForThisDevice) {
  // Equal and older versions return success without writing, another device's image is
  // unsupported, and a missing controller is not found; in every case the update banner never
  // appears and handles and pool return to their starting counts.
  const UpdateCase cases[] = {
      {"equal version: nothing to do", {}, kBenchDeviceVersion, kBenchDeviceId, EFI_SUCCESS},
      {"older version: nothing to do", {}, 0x00FF, kBenchDeviceId, EFI_SUCCESS},
      {"another device", {}, kBenchImageVersion, 0x1A41, EFI_UNSUPPORTED},
      {"no controller", {.WithController = false}, kBenchImageVersion, kBenchDeviceId, EFI_NOT_FOUND},
  };
  for (const UpdateCase& test : cases) {
    NicFmpBench bench(test.Options);
    size_t handles = bench.Dxe.HandleCount();
    std::vector<u8> before = bench.Model->Flash();
    std::vector<u8> image = BenchImage(test.ImageVersion, test.ImageDevice);
    EXPECT_EQ(FmpDeviceSetImageWithStatus(image.data(), image.size(), nullptr, nullptr, 0, nullptr, nullptr),
              test.Expected)
        << test.Name;
    EXPECT_EQ(bench.Model->Flash(), before) << test.Name;
    EXPECT_EQ(bench.Dxe.HandleCount(), handles) << test.Name;
    EXPECT_EQ(bench.Dxe.LivePool(), 0u) << test.Name;
    EXPECT_EQ(bench.Dxe.Console().find("Brenhill NVM update"), std::string::npos) << test.Name;
  }
}

TEST(NicFmpDeviceEntry, ANewerImageReachesTheNvmAndLeavesNothingBehind) {
  NicFmpBench bench;
  size_t handles = bench.Dxe.HandleCount();
  std::vector<u8> image = BenchImage();
  ASSERT_EQ(FmpDeviceSetImageWithStatus(image.data(), image.size(), nullptr, nullptr, 0, nullptr, nullptr), EFI_SUCCESS)
      << bench.Dxe.Console();
  EXPECT_EQ(bench.Dxe.Console(),
            "Brenhill NVM update 1.0\nFlashing new NVM image\nNVM image was updated successfully\n");
  EXPECT_EQ(bench.Dxe.Attribute(), 0x02u);
  EXPECT_EQ(bench.Dxe.Clears(), 2u);
  EXPECT_FALSE(bench.Dxe.CursorVisible());
  // The debug trace records each step in order: the root-port id searched, the search result, both
  // device ids and versions, the inner install, the protocol lookup and SetImage.
  EXPECT_EQ(bench.Debug,
            "FmpDeviceSetImageWithStatus - Start\nBrenhillRPDevID[0] = 0x7a3c\nInitSpecficAdapterHandle Status = "
            "Success\nCurrent DeviceID: 0x1a40\nCapsule DeviceID: 0x1a40\nCurrent NVM version: 0x0100\nCaspule NVM "
            "version: 0x0200\nInitFirmwareManagementProtocol Status = Success\ngBS->HandleProtocol Status = "
            "Success\nVekFwFMP->SetImage Status = Success\n");
  // The inner instance is gone, and with it its context and the image copy.
  EXPECT_EQ(bench.Dxe.HandleCount(), handles);
  EXPECT_EQ(bench.Dxe.HandlesWith(NicFmpGuid).size(), 0u);
  EXPECT_EQ(bench.Dxe.LivePool(), 0u);
  EXPECT_TRUE(bench.Dxe.Errors().empty());
  EXPECT_TRUE(bench.Model->Violations().empty());
  // The model's shared clock advanced, so the update took simulated time.
  EXPECT_GT(*bench.Dxe.Clock(), 0u);
  // Power-cycling makes the model start from the written flash; its power-up reports no problem,
  // and shadow word 5 now holds the image's version.
  bench.Model->PowerCycle();
  NicPowerUp power = bench.Model->PowerUp();
  EXPECT_EQ(power.Why, "");
  EXPECT_EQ(power.FirmwareOffset, 0xFD000u);
  EXPECT_EQ(bench.Model->Shadow(5), kBenchImageVersion);
}

TEST(NicFmpDeviceEntry, PoolExhaustionLeavesNothingBehind) {
  NicFmpBench bench;
  bench.Dxe.FailPoolAt(2);  // the context, after the handle buffer
  std::vector<u8> image = BenchImage();
  EXPECT_EQ(FmpDeviceSetImageWithStatus(image.data(), image.size(), nullptr, nullptr, 0, nullptr, nullptr),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(bench.Dxe.Console(), "AllocateRuntimeZeroPool failed, Status=Out of Resources\n");
  // The handle buffer was already allocated when the context allocation failed, yet no pool
  // remains afterwards.
  EXPECT_EQ(bench.Dxe.LivePool(), 0u);
}

}  // namespace KIV_TEST_FILE
