// The NIC driver as the firmware starts it: the framework's configuration
// for the NIC and the driver's start.
#pragma once

#include "FmpFramework.h"

// The framework's configuration for the NIC with the given trust anchor
// (length-prefixed DER, kept by the caller for the driver's life).
FmpFrameworkConfig NicFmpConfiguration(const u8* anchor, u64 anchorSize);

// Starts the driver on the firmware of the system table: without a
// controller behind the root port it installs nothing and answers
// EFI_UNSUPPORTED (the firmware then unloads it); otherwise it installs
// the framework's instance over config (which must outlive the driver).
EFI_STATUS NicFmpDriverStart(EFI_SYSTEM_TABLE* systemTable, const FmpFrameworkConfig* config, FmpPkcs7Verifier verifier,
                             FmpFramework** framework);
