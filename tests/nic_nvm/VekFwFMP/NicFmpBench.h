// The NIC driver's test bench: the DXE fake with PCI functions installed in
// bus order (other functions, the root port, the controller model behind
// it, more functions), the firmware record pointed at the fake, and the
// physical memory the capsule policy reads (host memory one to one, and
// the two chipset bytes).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "FakeDxe.h"
#include "NicControllerModel.h"
#include "NicFmp.h"
#include "NicNvmFixture.h"

// A PCI function that is not the controller: configuration space only.
class OtherPciFunction {
 public:
  OtherPciFunction(u16 vendor, u16 device);
  EFI_PCI_IO_PROTOCOL* PciIo() { return &mPciIo.Protocol; }

 private:
  struct Wrapped {
    EFI_PCI_IO_PROTOCOL Protocol;
    OtherPciFunction* Self;
  };
  static EFI_STATUS EFIAPI ConfigRead(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, uint32_t offset,
                                      UINTN count, void* buffer);
  Wrapped mPciIo{};
  u8 mConfig[256]{};
};

inline constexpr u16 kBenchDeviceId = 0x1A40;
inline constexpr u16 kBenchDeviceVersion = 0x0100;
inline constexpr u16 kBenchImageVersion = 0x0200;

// The device's flash and a newer image for it, both with the bench's device id.
std::vector<u8> BenchDeviceNvm(u16 version = kBenchDeviceVersion);
std::vector<u8> BenchImage(u16 version = kBenchImageVersion, u16 deviceId = kBenchDeviceId);

struct NicBenchOptions {
  bool WithController = true;
  bool ControllerFollowsRootPort = true;
  u16 DeviceId = kBenchDeviceId;
  NicModelOptions Model = {.LogWrites = false};
};

class NicFmpBench {
 public:
  explicit NicFmpBench(NicBenchOptions options = {});
  ~NicFmpBench();

  FakeDxe Dxe;
  std::unique_ptr<NicControllerModel> Model;
  std::vector<std::unique_ptr<OtherPciFunction>> Others;
  // The chipset's top-swap bytes as the policy reads them.
  u8 TopSwap[2] = {0, 0};
  std::string Debug;
};
