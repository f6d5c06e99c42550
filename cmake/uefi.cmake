# The shared core compiled freestanding with the flags of the UEFI
# applications. Nothing is linked yet; a test checks that the objects call no
# more of the C library than the UEFI layer provides.

kiv_add_core(kiv_core_uefi Uefi)
target_sources(kiv_core_uefi PRIVATE Build/KivRegisterTables.cpp Build/Uefi/KivCoreHooks.cpp)

enable_testing()
add_test(NAME uefi_core_is_freestanding
  COMMAND ${CMAKE_SOURCE_DIR}/tools/check-freestanding.sh $<TARGET_FILE:kiv_core_uefi>)
