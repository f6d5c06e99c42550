// Run statuses of the utility and their texts. Every fallible function of
// the utility returns one of these codes (0 for success); the first nonzero
// status of a pass becomes the process exit code, and the exit report prints
// the code in hexadecimal with its text.
#pragma once

#include "KivBase.h"

// One row per status: name, code, text. The rows are the error text table;
// lookup takes the first row with the code, so the order here is the table's.
#define KIV_STATUS_ROWS(X)                                                                                             \
  X(KIV_SUCCESS, 0, "Success: Successfully completed.")                                                                \
  X(KIV_ERR_UNKNOWN_COMMAND, 1, "Error: Unknown command.")                                                             \
  X(KIV_ERR_NO_FLASH_INFO, 2, "Error: BIOS has no flash information available.")                                       \
  X(KIV_ERR_ROM_SIZE_MISMATCH, 3, "Error: ROM file size does not match existing BIOS size.")                           \
  X(KIV_ERR_ROMID_INCOMPATIBLE, 4, "Error: ROM file ROMID is not compatible with existing BIOS ROMID.")                \
  X(KIV_ERR_TOO_MANY_NCB, 6, "Error: This BIOS version has more Non-Critical blocks than supported.")                  \
  X(KIV_ERR_BIOS_CHECKSUM, 7, "Error: BIOS checksum error.")                                                           \
  X(KIV_ERR_ROM_FILE_SIZE, 9, "Error: Size of ROM file does not match the size of system ROM.")                        \
  X(KIV_ERR_ROM_HOLE_UPDATE, 10, "Error: Unable to update ROM hole")                                                   \
  X(KIV_ERR_ROM_HOLE_MISSING, 11, "Error: Rom Hole not exist.")                                                        \
  X(KIV_ERR_CANCELLED, 12, "Error: BIOS update cancelled by user.")                                                    \
  X(KIV_ERR_BIOS_REPORT, 13, "Error: BIOS Report Error.")                                                              \
  X(KIV_ERR_KERNEL_SOURCE, 14, "Error: Kernel source files cannot be found.")                                          \
  X(KIV_ERR_MAKE_DRIVER, 15, "Error: Unable to make kernel driver.")                                                   \
  X(KIV_ERR_LOAD_DRIVER, 16, "Error: Unable to load driver.")                                                          \
  X(KIV_ERR_NO_NCB_IN_FILE, 18, "Error: No non-critical blocks found in ROM file.")                                    \
  X(KIV_ERR_NCB_NOT_IN_FILE, 19, "Error: Requested non-critical block not available in ROM file.")                     \
  X(KIV_ERR_NCB_MISMATCH, 20, "Error: Non-critical blocks in ROM image file do not match those in the system.")        \
  X(KIV_ERR_SECURE_FLASH_UNSUPPORTED, 21, "Error: Secure Flash function is not supported on this platform.")           \
  X(KIV_ERR_SECURE_FLASH_POLICY, 22, "Error: Unable to get Secure Flash policy from BIOS.")                            \
  X(KIV_ERR_SECURE_FLASH_POLICY_UNSUPPORTED, 23, "Error: Unsupported Secure Flash policy.")                            \
  X(KIV_ERR_SECURE_FLASH_VERIFY, 24, "Error: Secure Flash Rom Verify fail.")                                           \
  X(KIV_ERR_LOAD_IMAGE, 29, "Error: Failed to load image into memory.")                                                \
  X(KIV_ERR_SECURE_FLASH_FILE, 30, "Error: Secure Flash function is not supported on this file.")                      \
  X(KIV_ERR_MEMORY_MANAGER, 32, "Error: Unable to initialize memory manager.")                                         \
  X(KIV_ERR_OUT_OF_MEMORY, 34, "Error: Unable to allocate required memory.")                                           \
  X(KIV_ERR_BIOS_BUFFER, 36, "Error: Problem allocating BIOS buffer.")                                                 \
  X(KIV_ERR_MAP_PHYSICAL, 38, "Error: Unable to map physical memory.")                                                 \
  X(KIV_ERR_FILE_OPEN, 48, "Error: Unable to open specified file.")                                                    \
  X(KIV_ERR_FILE_READ, 49, "Error: Unable to read contents from specified file.")                                      \
  X(KIV_ERR_FILE_CREATE, 50, "Error: Problem opening file to write.")                                                  \
  X(KIV_ERR_FILE_WRITE, 51, "Error: Problem writting file.")                                                           \
  X(KIV_ERR_QEL_VERSION_4, 52, "Error: Using the wrong Qel version, Please use Corvo 4 Qel.")                          \
  X(KIV_ERR_QEL_VERSION_5, 53, "Error: Using the wrong Qel version, Please use Corvo 5 Qel.")                          \
  X(KIV_ERR_ESP_DRIVER_INIT, 54, "Error: Fail with problem of ESP Driver init.")                                       \
  X(KIV_ERR_ESP_COPY, 55, "Error: Fail with problem of copy ROM file to ESP driver.")                                  \
  X(KIV_ERR_MULTI_TANK_SAME_ROMID, 56, "Error: Multi tank ROMs' ROM ID are not allowed the same.")                     \
  X(KIV_ERR_MULTI_TANK_ROMID, 57, "Error: Multi tank ROMs' ROM ID do not match platform ROM ID.")                      \
  X(KIV_ERR_KOVU_UNSUPPORTED, 58, "Error: BIOS does not support KOVU Module.")                                         \
  X(KIV_ERR_KOVU_VERSION, 59, "Error: Qel does not support this KOVU version.")                                        \
  X(KIV_ERR_KOVU_REPORT, 60, "Error: BIOS KOVU reports error.")                                                        \
  X(KIV_ERR_KOVU_SSB_UNSUPPORTED, 61, "Error: BIOS does not support KOVU-SSB function.")                               \
  X(KIV_ERR_KOVU_SSB_REPORT, 62, "Error: BIOS KOVU-SSB reports error.")                                                \
  X(KIV_ERR_WRITE_PROTECTED, 64, "Error: BIOS is write-protected.")                                                    \
  X(KIV_ERR_FLASH_READ, 66, "Error: Problem reading flash.")                                                           \
  X(KIV_ERR_FLASH_ERASE, 67, "Error: Problem erasing flash.")                                                          \
  X(KIV_ERR_FLASH_WRITE, 68, "Error: Problem writing flash.")                                                          \
  X(KIV_ERR_FLASH_VERIFY, 69, "Error: Problem verifying flash.")                                                       \
  X(KIV_ERR_FLASH_INFO, 70, "Error: Problem getting flash information.")                                               \
  X(KIV_ERR_POWER_CORD, 72, "Error: Power cord not connected. Plug in power cord to flash.")                           \
  X(KIV_ERR_PLATFORM_CONDITION, 73, "Error: A platform condition has prevented executing.")                            \
  X(KIV_ERR_PLATFORM_DATA_ALIGNMENT, 74,                                                                               \
    "Error: Platform data is not empty, And data address is not Alignment Block Address.")                             \
  X(KIV_ERR_SLP_KEY_NOT_EMPTY, 75, "Error: SLP key is not empty at all.")                                              \
  X(KIV_ERR_ROM_INFO_MISMATCH, 76, "Error: ROM file information does not match system BIOS.")                          \
  X(KIV_ERR_BLOCK_SIZE, 79, "Error: Get block size error.")                                                            \
  X(KIV_ERR_DOS_MODE, 80, "Error: This program must run in MS-DOS mode.")                                              \
  X(KIV_ERR_CAPSULE_ALONE, 88,                                                                                         \
    "Error: Capsule command can not be used alone, must be used with\n the /p /b /n option.")                          \
  X(KIV_ERR_RECOVERY_ALONE, 89,                                                                                        \
    "Error: Recovery command can not be used alone, must be used with\n the /p /b /n option.")                         \
  X(KIV_ERR_EMMC_RUNTIME, 90,                                                                                          \
    "Error: EMMC Mode can not be used run time flash command, please use\n capsule or recovery to update BIOS.")       \
  X(KIV_ERR_CAPSULE_AND_RECOVERY, 91, "Error: Capsule and Recovery command can not together used.")                    \
  X(KIV_ERR_RXN_RECOVERY_UNSUPPORTED, 92, "Error: BIOS don't support RXN recovery function.")                          \
  X(KIV_ERR_RXN_RECOVERY_INFO, 93, "Error: BIOS don't support process RXN recovery information.")                      \
  X(KIV_ERR_ALREADY_RUNNING, 97, "Error: A program instance is already running.")                                      \
  X(KIV_ERR_SECURE_BOOT_DRIVER, 113, "Error: Unable to generate driver automatically when Secure Boot is enabled.")    \
  X(KIV_ERR_ROMID_MISMATCH, 129, "Error: ROM ID mismatch.")                                                            \
  X(KIV_ERR_ROMID_BYPASS_POLICY, 131, "Error: Your BIOS policy does not allow ROMID check bypassing.")                 \
  X(KIV_ERR_SHUTDOWN, 144, "Error: Unable to shutdown system.")                                                        \
  X(KIV_ERR_RESTART, 145, "Error: Unable to restart system.")                                                          \
  X(KIV_ERR_RETRY_COUNT, 150, "Error: Invalid retry count.")                                                           \
  X(KIV_ERR_ROMID_LENGTH, 151, "Error: Invalid defined ROM ID length.")                                                \
  X(KIV_ERR_ROM_FILE_ID_MISSING, 153, "Error: ROM File ID don't exist.")                                               \
  X(KIV_ERR_SYSTEM_ROM_ID_MISSING, 154, "Error: System ROM ID don't exist.")                                           \
  X(KIV_ERR_PASSWORD_RETRY, 155, "Error: Password Retry count exceeded.")                                              \
  X(KIV_ERR_NVRAM_PRESERVE_UNSUPPORTED, 156, "Error: BIOS don't support NVRAM/SETUP preserve funtion.")                \
  X(KIV_ERR_SETUP_STORE, 157, "Error: Store SETUP setting error.")                                                     \
  X(KIV_ERR_SETUP_RESTORE, 158, "Error: Restore SETUP setting error.")                                                 \
  X(KIV_ERR_ROM_FILE_ANALYSIS, 159, "Error: Can not analyze ROM file. ROM file may be corrupted.")                     \
  X(KIV_ERR_QZ_DATA_ANALYSIS, 160, "Error: Can not analyze the QZ Data. ROM file may be corrupted.")                   \
  X(KIV_ERR_QZ_ENTIRE_UNSUPPORTED, 161, "Error: BIOS does not support QZ Entire Firmware update.")                     \
  X(KIV_ERR_QZ_SORREL_UNSUPPORTED, 162, "Error: BIOS does not support QZ Sorrel Firmware update.")                     \
  X(KIV_ERR_EC_ROM_INVALID, 163, "Error: Invalid EC ROM file.")                                                        \
  X(KIV_ERR_EC_ROM_CHECKSUM, 164, "Error: EC ROM file checksum error.")                                                \
  X(KIV_ERR_EC_FLASH_MODE, 165, "Error: Can't enter EC flash mode.")                                                   \
  X(KIV_ERR_EC_ERASE, 166, "Error: Erasing EC flash memory fail.")                                                     \
  X(KIV_ERR_EC_INIT_PROGRAM, 167, "Error: Initial EC programming fail.")                                               \
  X(KIV_ERR_EC_TRANSMIT, 168, "Error: EC flash data transmit error.")                                                  \
  X(KIV_ERR_EC_WRITE, 169, "Error: Writting EC flash memory fail.")                                                    \
  X(KIV_ERR_EC_EXIT_PROGRAM, 170, "Error: Exit EC programming mode fail.")                                             \
  X(KIV_ERR_ROM_CHIP_ID, 171, "Error: ROM Chip ID mismatch.")                                                          \
  X(KIV_ERR_EC_HEADER_TABLE, 172, "Error: Invalid EC Header Table.")                                                   \
  X(KIV_ERR_EC_DENIES_UPDATE, 173, "Error: EC does not permit BIOS update.")                                           \
  X(KIV_ERR_OEMCMD_UNSUPPORTED, 174, "Error: BIOS doesn't support OEMCMD function.")                                   \
  X(KIV_ERR_DMI_STORE, 175, "Error: Store DMI Data error.")                                                            \
  X(KIV_ERR_DMI_RESTORE, 176, "Error: Restore DMI Data error.")                                                        \
  X(KIV_ERR_OA_FILE_TOO_LARGE, 178, "Error: File Size is greater than image activation key length.")                   \
  X(KIV_ERR_OA_KEY_TOO_LARGE, 179, "Error: Image activation key larger than BIOS activation key.")                     \
  X(KIV_ERR_OA_UNSUPPORTED, 181, "Error: No Support Activation Key error.")                                            \
  X(KIV_ERR_OA_KEY_DIFFERS, 182, "Error: OA key is available, and OA Key is not the same as BIN file in the system.")  \
  X(KIV_ERR_OA_KEY_EMPTY, 183, "Error: OA key is empty.")                                                              \
  X(KIV_ERR_EVENT_LOG_UNSUPPORTED, 185, "Error: BIOS doesn't support Clear event log function.")                       \
  X(KIV_ERR_EVENT_LOG_CLEAR, 186, "Error: Clear event log error.")                                                     \
  X(KIV_ERR_ROM_HOLE_REDESIGNED, 187, "Error: Rom image layout detected Rom Hole is redesigned.")                      \
  X(KIV_ERR_ROM_HOLE_GUID_DUPLICATE, 188, "Error: BIOS have more than one Rom Hole's GUID is the same.")               \
  X(KIV_ERR_ROM_HOLE_NOT_IN_FILE, 189, "Error: Requested Rom Hole not available in ROM file.")                         \
  X(KIV_ERR_ROM_HOLE_MISMATCH, 190, "Error: Rom Hole's in ROM image file do not match those in the system.")           \
  X(KIV_ERR_OA_KEY_SAME, 191, "Error: OA key is available, and OA Key is the same as BIN file in the system.")         \
  X(KIV_ERR_QZ_INFO_UNSUPPORTED, 192, "Error: BIOS doesn't support process QZ information.")                           \
  X(KIV_ERR_QZ_REFLASH, 193, "Error: BIOS return error, when trying to re-flash QZ Firmware data.")                    \
  X(KIV_ERR_NO_EC_BLOCKS, 198, "Error: No EC blocks found in system ROM.")                                             \
  X(KIV_ERR_ALL_ROM_UNSUPPORTED, 199, "Error: BIOS doesn't support all ROM flashing function.")                        \
  X(KIV_ERR_ROM_IMAGE_INVALID, 200, "Error: Invalid ROM image file, ROM image file may be corrupted.")                 \
  X(KIV_ERR_RXN_IMAGE_INVALID, 201, "Error: Invalid RXN QZ Reocvery ROM image file, ROM image file may be corrupted.") \
  X(KIV_ERR_RXN_RECOVERY_ONLY, 202, "Error: The RXN QZ only supported recovery flash.")                                \
  X(KIV_ERR_FILENAME_LONG, 206, "Error: The filename is long")                                                         \
  X(KIV_ERR_OA_DATA_INVALID, 208, "Error: OA key data is invalid.")                                                    \
  X(KIV_ERR_OA_ALREADY_UPDATED, 209, "Error: BIOS has already updated OA.")                                            \
  X(KIV_ERR_OA_UPDATE_DENIED, 210, "Error: BIOS does not allow updating OA.")                                          \
  X(KIV_ERR_OA_UPDATE_UNSUPPORTED, 211, "Error: BIOS doesn't support updating OA.")                                    \
  X(KIV_ERR_DMI_SIZE, 212, "Error: The system DMI data size is greater than ROM file's DMI data length.")              \
  X(KIV_ERR_EC_BATTERY_UNSUPPORTED, 213, "Error: BIOS doesn't support EC Battery Check function.")                     \
  X(KIV_ERR_DMI_READ, 225, "Error: DMI Data read failed.")                                                             \
  X(KIV_ERR_DMI_WRITE, 226, "Error: DMI Data write failed.")                                                           \
  X(KIV_ERR_SYSTEM_UNSUPPORTED, 227, "Error: System doesn't support.")                                                 \
  X(KIV_ERR_NULL_FIELD, 228, "Error: System doesn't support to write a null field.")                                   \
  X(KIV_ERR_EMPTY_229, 229, "")                                                                                        \
  X(KIV_ERR_EMPTY_230, 230, "")                                                                                        \
  X(KIV_ERR_CPLD_UNSUPPORTED, 256, "Error: BIOS doesn't support process CPLD command information.")                    \
  X(KIV_ERR_TALLOW_UNKNOWN_OPTION, 45280, "Error: Unknown command or option.")                                         \
  X(KIV_ERR_TALLOW_DISABLED, 45281,                                                                                    \
    "Error: Zor Tallow feature disabled.\nPlease use Qel to flsah or enable the Tallow feature in BIOS Setup.")        \
  X(KIV_ERR_TALLOW_INTERFACE, 45282, "Error: Tool does not support this Tallow flash interface.")                      \
  X(KIV_ERR_TALLOW_LOAD_IMAGE, 45283, "Error: Load firmware image fail.")                                              \
  X(KIV_ERR_TALLOW_VERIFY, 45284, "Error: Secure Flash ROM verify fail.")                                              \
  X(KIV_ERR_TALLOW_QZ_UNSUPPORTED, 45285, "Error: QZ flash not support.")                                              \
  X(KIV_ERR_TALLOW_RUNTIME_FLASH, 45286, "Error: Runtime flash fail.")                                                 \
  X(KIV_ERR_TALLOW_RUNTIME_FLASH_2, 45287, "Error: Runtime flash fail.")                                               \
  X(KIV_ERR_TALLOW_RUNTIME_STATUS, 45288, "Error: Runtime flash get status fail.")                                     \
  X(KIV_ERR_UNDEFINED, 45289, "Error: Undefined Error Code")

// Statuses a run can end with that have no row of their own: the report
// line gives "Unknown Error..." for them (GetErrorText). Name, code. 152:
// "/OEMSMI:" with a value that is not hexadecimal.
#define KIV_UNTEXTED_STATUS_ROWS(X) X(KIV_ERR_OEM_SMI_VALUE, 152)

// Each row of both lists becomes one enumerator with its stated code, so the codes keep gaps (5,
// 8, 17 and others have no name) and an enumerator cannot serve as an array index; texts are found
// through GetErrorText instead. The int base holds the largest code, 45289. With [[nodiscard]] on
// the type, a call that returns KivStatus and has its result dropped draws a compiler warning
// unless the result is cast to void. The report prints the code in hexadecimal: KIV_ERR_FILE_OPEN,
// 48, shows as "30 - Error: Unable to open specified file."
enum [[nodiscard]] KivStatus : int{
// Expands a three-field row to "name = code," and drops the text, which only the error text table
// uses; the trailing comma after the last row is legal in an enum. A name used twice fails to
// compile, but a code used twice does not: both enumerators would share the value, and lookup
// would return the text of whichever row comes first.
#define KIV_STATUS_ENUM_ROW(name, code, text) name = code,
    // Texted rows come first, then the untexted ones; their order here does not change any value,
    // since every row sets its code explicitly. KIV_ERR_OEM_SMI_VALUE, 152, is named in the enum
    // but has no text row, so a run ending with it reports "98 - Unknown Error...".
    KIV_STATUS_ROWS(KIV_STATUS_ENUM_ROW)
#undef KIV_STATUS_ENUM_ROW
#define KIV_UNTEXTED_STATUS_ENUM_ROW(name, code) name = code,
        KIV_UNTEXTED_STATUS_ROWS(KIV_UNTEXTED_STATUS_ENUM_ROW)
#undef KIV_UNTEXTED_STATUS_ENUM_ROW
};

// One row of the error text table, pairing a numeric code with its report text. GetErrorText scans
// for the first row whose Code equals its argument; ReportExitCode casts the status to u32 first,
// which keeps the value because every code is nonnegative.
struct ErrorTextRow {
  // Holds the same number as the row's enumerator and is unsigned, so it compares directly with
  // the u32 that GetErrorText receives. Codes 45286 and 45287 differ here but share the text
  // "Error: Runtime flash fail.", so only the printed hex code (B0E6 or B0E7) tells them apart.
  u32 Code;
  // Printed after "%x - " in the exit report. Some texts embed a newline (codes 88, 89, 90 and
  // 45281), so their report spans two console lines; the second line of 88, 89 and 90 starts with
  // a space, while that of 45281 does not.
  const char* Text;
};

// The error text table and its row count.
extern const ErrorTextRow* const ErrorTextTable;
// Bounds the scan of ErrorTextTable. The table holds the rows of KIV_STATUS_ROWS only, so a code
// outside them, such as 152, is never found and falls back to "Unknown Error...".
extern const u32 ErrorTextRowCount;

// Text of a status; "Unknown Error..." for a code without a row.
const char* GetErrorText(u32 code);

// Name of a UEFI status value; "Unknown Error..." for other values.
const char* GetEfiStatusName(u64 status);
