# The shared core compiled freestanding with the flags of the UEFI
# applications. Nothing is linked yet; a test checks that the objects call no
# more of the C library than the UEFI layer provides.

kiv_add_core(kiv_core_uefi Uefi)
kiv_add_tables(kiv_tables_uefi kiv_core_uefi Uefi)
kiv_add_uefi_platform(kiv_platform_uefi kiv_core_uefi)
# The firmware calls its services with the Microsoft convention on x64.
target_compile_definitions(kiv_platform_uefi PUBLIC KIV_UEFI_FIRMWARE_ABI)
set(KIV_UEFI_LIBRARIES)
foreach(package base core flash hxpr rom items links)
  list(APPEND KIV_UEFI_LIBRARIES $<TARGET_FILE:kiv_core_uefi_${package}>)
endforeach()
list(APPEND KIV_UEFI_LIBRARIES $<TARGET_FILE:kiv_tables_uefi> $<TARGET_FILE:kiv_platform_uefi>)

enable_testing()
add_test(NAME uefi_core_is_freestanding
  COMMAND ${CMAKE_SOURCE_DIR}/tools/check-freestanding.sh ${KIV_UEFI_LIBRARIES})
