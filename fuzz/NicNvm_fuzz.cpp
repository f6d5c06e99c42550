// The NIC NVM update on any NVM a device or an image could hold: pointer
// words 0 and 0xFFFF, modules past the image's end, invalid banks, layouts
// that differ, and a register fault. Whatever the input, nothing outside
// the image is read, the layer gives the NVM back, the controller model
// sees no protocol violation, and a device that started before the update
// starts after it; a successful update starts the new firmware.
//
// The input: a flags byte (flash size and layout, checksum repair, image
// length, programming mode, authentication failure, whole update), a count
// and that many (word index, value) pairs for the device's bank, the same
// for the image's, then one fault rule. Without the whole-update bit the
// target reads the modules of both and rewrites the shadow RAM alone.
#include <stddef.h>
#include <stdint.h>

#include <utility>
#include <vector>

#include "FuzzInput.h"
#include "NicControllerModel.h"
#include "NicNvmFixture.h"
#include "NicNvmUpdate.h"

namespace {

constexpr u32 kRegisters[] = {NicReg::kControl,        NicReg::kHwSemaphore, NicReg::kFirmwareStatus,
                              NicReg::kSwFwSync,       NicReg::kShadowRead,  NicReg::kShadowWrite,
                              NicReg::kFlashCommand,   NicReg::kFlashData,   NicReg::kFlashCount,
                              NicReg::kAuthentication, NicReg::kCommitLock,  NicReg::kModeStatus};

// The fixtures the inputs start from, built once per shape.
const std::vector<u8>& Base(bool large, bool image) {
  static const std::vector<u8> shapes[4] = {
      BuildNicNvm({.FlashSize = 0x100000, .FirmwarePointer = 0xFFFF, .SmallPointer = 0x8002, .FreePointer = 0x807D}),
      BuildNicNvm({.FlashSize = 0x100000,
                   .FirmwarePointer = 0xFFFF,
                   .SmallPointer = 0x8002,
                   .FreePointer = 0x807D,
                   .Version = 0x0200,
                   .Seed = 2}),
      BuildNicNvm({}),
      BuildNicNvm({.Version = 0x0200, .Seed = 2}),
  };
  return shapes[(large ? 2 : 0) + (image ? 1 : 0)];
}

// Up to 15 words of either bank replaced; the words they replaced are
// kept in undo, so that a buffer can serve the next input as it was.
void Override(FuzzInput& input, std::vector<u8>& nvm, std::vector<std::pair<u32, u16>>* undo = nullptr) {
  u8 count = input.Byte() & 0x0F;
  for (u8 index = 0; index < count; index++) {
    u32 at = (input.U16() & 0x1FFFu) * 2;
    u16 value = input.U16();
    if (undo != nullptr) {
      undo->push_back({at, static_cast<u16>(nvm[at] | nvm[at + 1] << 8)});
    }
    nvm[at] = static_cast<u8>(value);
    nvm[at + 1] = static_cast<u8>(value >> 8);
  }
}

// The image buffer of the shape, the input's changes undone at the end of
// the run: copying megabytes per input would cost more than the run.
class ImageBuffer {
 public:
  explicit ImageBuffer(bool large) : mImage(large ? mLarge : mSmall) {
    if (mImage.empty()) {
      mImage = Base(large, true);
    }
    mLength = mImage.size();
  }
  ~ImageBuffer() {
    mImage.resize(mLength, 0xFF);
    for (auto entry = mUndo.rbegin(); entry != mUndo.rend(); ++entry) {
      mImage[entry->first] = static_cast<u8>(entry->second);
      mImage[entry->first + 1] = static_cast<u8>(entry->second >> 8);
    }
  }
  std::vector<u8>& Bytes() { return mImage; }
  std::vector<std::pair<u32, u16>>* Undo() { return &mUndo; }

 private:
  static inline std::vector<u8> mSmall;
  static inline std::vector<u8> mLarge;
  std::vector<u8>& mImage;
  size_t mLength = 0;
  std::vector<std::pair<u32, u16>> mUndo;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  u8 flags = input.Byte();
  bool large = (flags & 1) != 0;
  std::vector<u8> device = Base(large, false);
  ImageBuffer buffer(large);
  std::vector<u8>& image = buffer.Bytes();
  Override(input, device);
  Override(input, image, buffer.Undo());
  if ((flags & 2) != 0) {
    FixNicNvmChecksum(device, 0);
  }
  // The image's length: its own, or cut short or grown (up to 2 MiB + 16).
  u32 length = static_cast<u32>(image.size());
  if ((flags & 4) != 0) {
    length = input.U32() % (0x200000 + 17);
    if (length > image.size()) {
      image.resize(length, 0xFF);  // the buffer shrinks back when the run ends
    }
  }
  NicModelOptions options;
  options.LogWrites = false;
  options.ProgrammingMode = (flags >> 3) & 3;
  options.AuthenticationFails = (flags & 0x20) != 0;
  NicControllerModel model(std::move(device), options);
  u8 fault = input.Byte();
  if (fault != 0) {
    model.Faults.push_back({kRegisters[fault % std::size(kRegisters)], (fault & 0x80) != 0,
                            static_cast<u32>(input.U16()) + 1, input.Byte(),
                            (fault & 0x40) != 0 ? NicFaultKind::Stuck : NicFaultKind::DeviceError});
  }

  // The image's modules lie inside it.
  for (u32 type = 0; type <= 4; type++) {
    const u8* address = nullptr;
    u32 moduleSize = 0;
    if (LocateImageModule(image.data(), length, static_cast<NicModuleType>(type), &address, &moduleSize) ==
        kNicSuccess) {
      Check(address >= image.data() && address + moduleSize <= image.data() + length);
    }
  }

  // The device's modules as the update reads them; the shadow rewrite alone.
  for (u32 type = 0; type <= 4; type++) {
    u32 value = 0;
    (void)GetFlashModuleOffset(model.Hardware(), static_cast<NicModuleType>(type), &value);
    (void)GetFlashModuleSize(model.Hardware(), static_cast<NicModuleType>(type), &value);
  }
  Check(model.Violations().empty() && !model.SoftwareOwns());
  if ((flags & 0x40) == 0) {
    // A whole update is dear (a module of 0.5 or 1 MiB written and read
    // back under the sanitizers); the inputs choose it with this bit.
    std::vector<u16> words(2048);
    for (u32 index = 0; index < words.size() && index * 2 + 1 < length; index++) {
      words[index] = static_cast<u16>(image[index * 2] | image[index * 2 + 1] << 8);
    }
    NicStatus status = WriteShadowRamImage(model.Hardware(), words.data(), static_cast<u32>(words.size()));
    Check(status <= kNicReleaseFailed && model.Violations().empty());
    Check(status == kNicReleaseFailed || !model.SoftwareOwns());
    return 0;
  }

  bool startedBefore = model.PowerUp().Why.empty();
  NicStatus status = UpdateNvm(model.Hardware(), image.data(), length, 0);
  Check(status <= kNicReleaseFailed);
  Check(model.Violations().empty());
  Check(status == kNicReleaseFailed || !model.SoftwareOwns());
  model.Faults.clear();
  model.PowerCycle();
  NicPowerUp power = model.PowerUp();
  if (startedBefore) {
    Check(power.Why.empty());
  }
  if (status == kNicSuccess && startedBefore) {
    u16 pointer = power.Word(model.Flash(), 0x4A);
    if (pointer == 0 || pointer == 0xFFFF) {
      pointer = power.Word(model.Flash(), 0x7F0);
    }
    Check(power.FirmwareOffset == (pointer & 0x7FFFu) * 4096u || power.FirmwareOffset == pointer);
  }
  return 0;
}
