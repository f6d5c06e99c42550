// The machine's ACPI tables in the UEFI test build. The simulated Linux
// program reads a machine's tables where the kernel publishes them
// (sys/firmware/acpi/tables/ below the machine's root); an application in
// the firmware finds them through the system table's configuration table.
// So the test application hands the utility a copy of the firmware's system
// table whose ACPI entry leads to the machine's own tables (a Tallow
// machine's DSDT carries what the firmware's own DSDT lacks), through the
// same root-table walk the shipped application does on a real firmware.
#pragma once

#include <string>

#include "UefiSystemTable.h"

// Sets published's configuration table to the firmware's entries without
// their ACPI root pointers, plus one ACPI 2.0 root pointer whose XSDT lists
// the machine's tables. A machine with none of the tables leaves published
// as it is. The tables live until the next call.
void SimPublishMachineAcpiTables(const std::string& root, const EFI_SYSTEM_TABLE& firmware,
                                 EFI_SYSTEM_TABLE* published);
