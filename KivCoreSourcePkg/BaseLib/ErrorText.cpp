// The texts of the run statuses and of the EFI status codes, one table row
// each; the exit report prints them.
#include "KivStatus.h"

namespace {

// The rows come from the KIV_STATUS_ROWS list, and each (name, code, text) entry contributes its
// code and text. The static_assert below stops compilation whenever the number of rows differs
// from 137.
constexpr ErrorTextRow kErrorTextRows[] = {
#define KIV_STATUS_TABLE_ROW(name, code, text) {code, text},
    KIV_STATUS_ROWS(KIV_STATUS_TABLE_ROW)
#undef KIV_STATUS_TABLE_ROW
};
static_assert(sizeof(kErrorTextRows) / sizeof(kErrorTextRows[0]) == 137);

constexpr char kUnknownError[] = "Unknown Error...";

struct EfiStatusRow {
  u64 Status;
  const char* Name;
};

// The top bit of a 64-bit EFI status marks an error, as the UEFI specification defines for 64-bit
// builds; each error row ORs its number into this bit.
constexpr u64 kEfiError = 0x8000000000000000ull;

// Codes 29 and 30 have no row, so those statuses, and any warning status other than 0, are
// reported as "Unknown Error...".
constexpr EfiStatusRow kEfiStatusRows[] = {
    {0, "EFI_SUCCESS"},
    {kEfiError | 1, "EFI_LOAD_ERROR"},
    {kEfiError | 2, "EFI_INVALID_PARAMETER"},
    {kEfiError | 3, "EFI_UNSUPPORTED"},
    {kEfiError | 4, "EFI_BAD_BUFFER_SIZE"},
    {kEfiError | 5, "EFI_BUFFER_TOO_SMALL"},
    {kEfiError | 6, "EFI_NOT_READY"},
    {kEfiError | 7, "EFI_DEVICE_ERROR"},
    {kEfiError | 8, "EFI_WRITE_PROTECTED"},
    {kEfiError | 9, "EFI_OUT_OF_RESOURCES"},
    {kEfiError | 10, "EFI_VOLUME_CORRUPTED"},
    {kEfiError | 11, "EFI_VOLUME_FULL"},
    {kEfiError | 12, "EFI_NO_MEDIA"},
    {kEfiError | 13, "EFI_MEDIA_CHANGED"},
    {kEfiError | 14, "EFI_NOT_FOUND"},
    {kEfiError | 15, "EFI_ACCESS_DENIED"},
    {kEfiError | 16, "EFI_NO_RESPONSE"},
    {kEfiError | 17, "EFI_NO_MAPPING"},
    {kEfiError | 18, "EFI_TIMEOUT"},
    {kEfiError | 19, "EFI_NOT_STARTED"},
    {kEfiError | 20, "EFI_ALREADY_STARTED"},
    {kEfiError | 21, "EFI_ABORTED"},
    {kEfiError | 22, "EFI_ICMP_ERROR"},
    {kEfiError | 23, "EFI_TFTP_ERROR"},
    {kEfiError | 24, "EFI_PROTOCOL_ERROR"},
    {kEfiError | 25, "EFI_INCOMPATIBLE_VERSION"},
    {kEfiError | 26, "EFI_SECURITY_VIOLATION"},
    {kEfiError | 27, "EFI_CRC_ERROR"},
    {kEfiError | 28, "EFI_END_OF_MEDIA"},
    {kEfiError | 31, "EFI_END_OF_FILE"},
};
static_assert(sizeof(kEfiStatusRows) / sizeof(kEfiStatusRows[0]) == 30);

}  // namespace

const ErrorTextRow* const ErrorTextTable = kErrorTextRows;
// The row count is computed from the array, so it follows the table when rows change.
const u32 ErrorTextRowCount = sizeof(kErrorTextRows) / sizeof(kErrorTextRows[0]);

// This is a linear search, and if two rows share a code the first one wins. An unmatched code gets
// the unknown text rather than null, so the result can always be printed.
const char* GetErrorText(u32 code) {
  for (const ErrorTextRow& row : kErrorTextRows) {
    if (row.Code == code) {
      return row.Text;
    }
  }
  return kUnknownError;
}

// The status is matched whole, error bit included; for example, 14 without the error bit finds no
// row.
const char* GetEfiStatusName(u64 status) {
  for (const EfiStatusRow& row : kEfiStatusRows) {
    if (row.Status == status) {
      return row.Name;
    }
  }
  return kUnknownError;
}
