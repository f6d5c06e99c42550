// Entry of the shipped UEFI shell applications: the processor's own ports
// and the build's hook tables. gnu-efi's start code calls it with the
// compiler's own convention once the image is relocated.
#include "KivHookTables.h"
#include "UefiPlatform.h"

namespace {

KivStatus RunUtility(int argc, char** argv) {
  InstallHookTables(&kKivHookTables);
  return KivMain(argc, argv);
}

}  // namespace

extern "C" EFI_STATUS efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE* systemTable) {
  return Uefi::RunShellApplication(image, systemTable, &Uefi::kProcessorPorts, RunUtility);
}
