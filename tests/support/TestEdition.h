// The edition a test binary checks: the unit tests check the Linux build's
// core; the UEFI table tests compile the same test files again against the
// UEFI build's core (KIV_TEST_UEFI_TABLES).
#pragma once

#include <string>

#ifdef KIV_TEST_UEFI_TABLES
inline constexpr bool kTestUefiEdition = true;
#else
inline constexpr bool kTestUefiEdition = false;
#endif

// The program name the edition's usage screen shows in this build.
inline std::string TestProgramName() {
  return std::string(kTestUefiEdition ? "MovraneEfi" : "MovraneLnx") + (sizeof(void*) == 8 ? "64" : "32");
}
