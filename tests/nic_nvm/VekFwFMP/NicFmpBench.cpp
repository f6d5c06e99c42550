/*
 * Supplies the bench's hooks: a global pointer lets the context-free debug callback append to the
 * live bench's Debug text, and the memory callback serves the two top-swap addresses from the
 * bench's bytes and everything else from host memory. The constructor points gFmpFirmware at the
 * fake DXE and these hooks, builds the controller model on a fresh device NVM, and installs PCI IO
 * interfaces in the order the driver's search walks. Only one bench can be live at a time, because
 * the destructor clears the shared firmware record and the pointer.
 */
#include "NicFmpBench.h"

#include <cstring>

#include "CapsulePolicy.h"

namespace {

NicFmpBench* gBench = nullptr;

// The callback gets no context, so it writes through gBench and is valid only while a bench
// exists.
void BenchDebug(const char* text) { gBench->Debug += text; }

bool BenchMap(void* context, u64 address, u64 length, ByteReader* view) {
  auto* bench = static_cast<NicFmpBench*>(context);
  for (u32 index = 0; index < 2; index++) {
    // Only a one-byte map of exactly a top-swap address is redirected; any other length at those
    // addresses goes to host memory.
    if (address == kTopSwapAddresses[index] && length == 1) {
      *view = ByteReader(&bench->TopSwap[index], 1);
      return true;
    }
  }
  FmpPhysicalMemory host = FmpIdentityMemory();
  return host.Map(nullptr, address, length, view);
}

}  // namespace

OtherPciFunction::OtherPciFunction(u16 vendor, u16 device) {
  mPciIo.Protocol.Pci.Read = ConfigRead;
  mPciIo.Self = this;
  std::memcpy(mConfig, &vendor, 2);
  std::memcpy(mConfig + 2, &device, 2);
}

EFI_STATUS EFIAPI OtherPciFunction::ConfigRead(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                                               uint32_t offset, UINTN count, void* buffer) {
  // Protocol is the first member of Wrapped and PciIo hands out its address, so the protocol
  // pointer converts back to the Wrapped holding Self.
  OtherPciFunction* function = reinterpret_cast<Wrapped*>(self)->Self;
  // Bytes per unit: widths 0, 1 and 2 give 1, 2 and 4.
  size_t unit = size_t{1} << width;
  // A read must end inside the 256-byte space: a 4-byte read at 0xFC fits exactly, while one at
  // 0xFD is refused.
  if (count > sizeof(function->mConfig) || offset + unit * count > sizeof(function->mConfig)) {
    return EFI_INVALID_PARAMETER;
  }
  std::memcpy(buffer, function->mConfig + offset, unit * count);
  return EFI_SUCCESS;
}

std::vector<u8> BenchDeviceNvm(u16 version) {
  std::vector<u8> nvm = BuildNicNvm({.Version = version});
  // The device id is written before the checksum is recomputed, so the checksum covers it.
  SetNicNvmWord(nvm, 0, 0x0D, kBenchDeviceId);
  FixNicNvmChecksum(nvm, 0);
  return nvm;
}

std::vector<u8> BenchImage(u16 version, u16 deviceId) {
  // Seed 2 makes the image's contents differ from the device NVM's.
  std::vector<u8> image = BuildNicNvm({.Version = version, .Seed = 2});
  SetNicNvmWord(image, 0, 0x0D, deviceId);
  FixNicNvmChecksum(image, 0);
  return image;
}

NicFmpBench::NicFmpBench(NicBenchOptions options) {
  gBench = this;
  gFmpFirmware = {Dxe.SystemTable(), BenchDebug, {this, BenchMap}};
  NicModelOptions model = options.Model;
  model.VendorId = kNicVendorId;
  model.DeviceId = options.DeviceId;
  Model = std::make_unique<NicControllerModel>(BenchDeviceNvm(), model);
  Model->ShareClock(Dxe.Clock());
  Others.push_back(std::make_unique<OtherPciFunction>(0x1234, 0x0001));
  // This middle function carries the root-port id the driver's search looks for.
  Others.push_back(std::make_unique<OtherPciFunction>(0x1234, RootPortIdList[0]));
  Others.push_back(std::make_unique<OtherPciFunction>(0x1234, 0x0003));
  Dxe.Install(nullptr, kEfiPciIoProtocolGuid, Others[0]->PciIo());
  Dxe.Install(nullptr, kEfiPciIoProtocolGuid, Others[1]->PciIo());
  // With ControllerFollowsRootPort the model goes straight after the root port and Others[2] after
  // the model; otherwise Others[2] sits between the root port and the model.
  if (!options.ControllerFollowsRootPort) {
    Dxe.Install(nullptr, kEfiPciIoProtocolGuid, Others[2]->PciIo());
  }
  if (options.WithController) {
    Dxe.Install(nullptr, kEfiPciIoProtocolGuid, Model->PciIo());
  }
  if (options.ControllerFollowsRootPort) {
    Dxe.Install(nullptr, kEfiPciIoProtocolGuid, Others[2]->PciIo());
  }
}

NicFmpBench::~NicFmpBench() {
  gFmpFirmware = {nullptr, nullptr, FmpIdentityMemory()};
  gBench = nullptr;
}
