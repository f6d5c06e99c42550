// The UEFI records and identifiers of image security: device-path nodes,
// the PE certificate table's entries, signature lists of the signature
// databases, time stamps and the image execution information table, laid
// out as the firmware lays them out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "UefiBaseTypes.h"
#include "UefiCertificates.h"
#include "UefiSystemTable.h"

#pragma pack(push, 1)
// One device-path node; Length (little-endian) counts the header.
struct EFI_DEVICE_PATH_PROTOCOL {
  uint8_t Type;       // offset 0
  uint8_t SubType;    // offset 1
  uint8_t Length[2];  // offset 2
};

// Head of one entry of the image execution information table; the image's
// name (CHAR16, terminated), its device path and a signature list follow.
struct EFI_IMAGE_EXECUTION_INFO {
  uint32_t Action;    // offset 0
  uint32_t InfoSize;  // offset 4, head included
};
#pragma pack(pop)
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);
static_assert(sizeof(EFI_IMAGE_EXECUTION_INFO) == 8);

// The owner GUID in front of each signature's data.
inline constexpr uint32_t kEfiSignatureOwnerSize = 16;

inline constexpr uint8_t END_DEVICE_PATH_TYPE = 0x7F;
inline constexpr uint8_t END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;

// Actions of the image execution information table.
inline constexpr uint32_t EFI_IMAGE_EXECUTION_AUTH_UNTESTED = 0;
inline constexpr uint32_t EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED = 1;
inline constexpr uint32_t EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED = 2;
inline constexpr uint32_t EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND = 3;
inline constexpr uint32_t EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND = 4;
inline constexpr uint32_t EFI_IMAGE_EXECUTION_POLICY_FAILED = 5;
inline constexpr uint32_t EFI_IMAGE_EXECUTION_INITIALIZED = 8;

inline constexpr EFI_GUID EFI_GLOBAL_VARIABLE = {
    0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
inline constexpr EFI_GUID EFI_IMAGE_SECURITY_DATABASE_GUID = {
    0xD719B2CB, 0x3D3A, 0x4596, {0xA3, 0xBC, 0xDA, 0xD0, 0x0E, 0x67, 0x65, 0x6F}};
inline constexpr EFI_GUID EFI_CERT_X509_SHA256_GUID = {
    0x3BD2A492, 0x96C0, 0x4079, {0xB4, 0x20, 0xFC, 0xF9, 0x8E, 0xF1, 0x03, 0xED}};
inline constexpr EFI_GUID EFI_CERT_X509_SHA384_GUID = {
    0x7076876E, 0x80C2, 0x4EE6, {0xAA, 0xD2, 0x28, 0xB3, 0x49, 0xA6, 0x86, 0x5B}};
inline constexpr EFI_GUID EFI_CERT_X509_SHA512_GUID = {
    0x446DBF63, 0x2502, 0x4CDA, {0xBC, 0xFA, 0x24, 0x65, 0xD2, 0xB0, 0xFE, 0x9D}};
inline constexpr EFI_GUID EFI_CERT_SHA1_GUID = {
    0x826CA512, 0xCF10, 0x4AC9, {0xB1, 0x87, 0xBE, 0x01, 0x49, 0x66, 0x31, 0xBD}};
inline constexpr EFI_GUID EFI_CERT_SHA256_GUID = {
    0xC1C41626, 0x504C, 0x4092, {0xAC, 0xA9, 0x41, 0xF9, 0x36, 0x93, 0x43, 0x28}};
inline constexpr EFI_GUID EFI_CERT_SHA384_GUID = {
    0xFF3E5307, 0x9FD0, 0x48C9, {0x85, 0xF1, 0x8A, 0xD5, 0x6C, 0x70, 0x1E, 0x01}};
inline constexpr EFI_GUID EFI_CERT_SHA512_GUID = {
    0x093E0FAE, 0xA6C4, 0x4F50, {0x9F, 0x1B, 0xD4, 0x1E, 0x2B, 0x89, 0xC1, 0x9A}};
inline constexpr EFI_GUID EFI_HASH_ALGORITHM_SHA1_GUID = {
    0x2AE9D80F, 0x3FB2, 0x4095, {0xB7, 0xB1, 0xE9, 0x31, 0x57, 0xB9, 0x46, 0xB6}};
inline constexpr EFI_GUID EFI_HASH_ALGORITHM_SHA256_GUID = {
    0x51AA59DE, 0xFDF2, 0x4EA3, {0xBC, 0x63, 0x87, 0x5F, 0xB7, 0x84, 0x2E, 0xE9}};
inline constexpr EFI_GUID EFI_HASH_ALGORITHM_SHA384_GUID = {
    0xEFA96432, 0xDE33, 0x4DD2, {0xAE, 0xE6, 0x32, 0x8C, 0x33, 0xDF, 0x77, 0x7A}};
inline constexpr EFI_GUID EFI_HASH_ALGORITHM_SHA512_GUID = {
    0xCAA4381E, 0x750C, 0x4770, {0xB8, 0x70, 0x7A, 0x23, 0xB4, 0xE4, 0x21, 0x30}};
