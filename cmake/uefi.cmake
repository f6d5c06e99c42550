# The shared core compiled freestanding with the flags of the UEFI
# applications, and the applications linked from it: MovraneEfi64.efi
# (PE32+) in the x64 tree, MovraneEfi32.efi (PE32) in the IA-32 tree.

kiv_add_base(kiv_base_uefi)
kiv_add_core(kiv_core_uefi Uefi BASE kiv_base_uefi)
kiv_add_tables(kiv_tables_uefi kiv_core_uefi Uefi)
kiv_add_uefi_platform(kiv_platform_uefi kiv_core_uefi)
# The firmware calls its services with the Microsoft convention on x64.
target_compile_definitions(kiv_platform_uefi PUBLIC KIV_UEFI_FIRMWARE_ABI)
set(KIV_UEFI_LIBRARIES $<TARGET_FILE:kiv_base_uefi>)
foreach(package base core flash hxpr rom items links)
  list(APPEND KIV_UEFI_LIBRARIES $<TARGET_FILE:kiv_core_uefi_${package}>)
endforeach()
list(APPEND KIV_UEFI_LIBRARIES $<TARGET_FILE:kiv_tables_uefi> $<TARGET_FILE:kiv_platform_uefi>)

enable_testing()
add_test(NAME uefi_core_is_freestanding
  COMMAND ${CMAKE_SOURCE_DIR}/tools/check-freestanding.sh ${KIV_UEFI_LIBRARIES})

# The NIC driver's NVM library, freestanding over the same base package;
# the NIC FMP driver links it.
kiv_add_nic_nvm(kiv_nic_nvm_uefi kiv_base_uefi)
target_compile_definitions(kiv_nic_nvm_uefi PUBLIC KIV_UEFI_FIRMWARE_ABI)
add_test(NAME uefi_nic_nvm_is_freestanding
  COMMAND ${CMAKE_SOURCE_DIR}/tools/check-freestanding.sh $<TARGET_FILE:kiv_nic_nvm_uefi>
    $<TARGET_FILE:kiv_base_uefi>)
# The image security package, freestanding over the same base package; the
# image verification driver links it.
kiv_add_image_verify(kiv_image_verify_uefi kiv_base_uefi)
target_compile_definitions(kiv_image_verify_uefi PUBLIC KIV_UEFI_FIRMWARE_ABI)
add_test(NAME uefi_image_verify_is_freestanding
  COMMAND ${CMAKE_SOURCE_DIR}/tools/check-freestanding.sh $<TARGET_FILE:kiv_image_verify_uefi>
    $<TARGET_FILE:kiv_base_uefi>)

# The NIC FMP driver's package, freestanding over the NVM library; x64
# builds the driver (NicFmpDxe.efi) below.
kiv_add_nic_fmp(kiv_nic_fmp_uefi kiv_nic_nvm_uefi)
add_test(NAME uefi_nic_fmp_is_freestanding
  COMMAND ${CMAKE_SOURCE_DIR}/tools/check-freestanding.sh $<TARGET_FILE:kiv_nic_fmp_uefi>
    $<TARGET_FILE:kiv_nic_nvm_uefi> $<TARGET_FILE:kiv_base_uefi>)

# The memory, string and character functions of every freestanding image
# (the shell applications, the DXE drivers, the PEI modules), from the
# shared base. Loops are not turned into calls of memset and memcpy here:
# those are the functions being defined.
kiv_package_library(kiv_base_freestanding ROW base_freestanding OPTIONS -fno-tree-loop-distribute-patterns)
# The application's small C library (files, the heap, formatted output),
# over the UEFI layer.
file(GLOB KIV_UEFI_STDLIB_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/KivCoreSourcePkg/PlatformLib/Uefi/StdLib/*.cpp)
add_library(kiv_uefi_stdlib STATIC ${KIV_UEFI_STDLIB_SOURCES})
target_compile_options(kiv_uefi_stdlib PRIVATE ${KIV_WARNINGS} -Werror -fno-tree-loop-distribute-patterns)
target_link_libraries(kiv_uefi_stdlib PUBLIC kiv_platform_uefi kiv_base_freestanding)

include(${CMAKE_SOURCE_DIR}/platform_modules/PlatformModules.cmake)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(KIV_UEFI_ARCH x64)
  set(KIV_UEFI_PROGRAM MovraneEfi64)
else()
  set(KIV_UEFI_ARCH ia32)
  set(KIV_UEFI_PROGRAM MovraneEfi32)
  # The platform's PEI modules, IA-32 in PE32 and TE form.
  kiv_add_pei_modules(kiv_base_uefi)
endif()

# kiv_add_uefi_application(<name> <entry object library> [DRIVER]
# <libraries>...): <name>.efi from the entry's objects and the libraries,
# checked for static constructors on the way (cmake/link-uefi-app.sh); a
# boot-service driver with DRIVER.
function(kiv_add_uefi_application name entry)
  cmake_parse_arguments(APP "DRIVER" "" "" ${ARGN})
  set(image application)
  if(APP_DRIVER)
    set(image driver)
  endif()
  set(inputs $<TARGET_OBJECTS:${entry}>)
  foreach(library ${APP_UNPARSED_ARGUMENTS})
    list(APPEND inputs $<TARGET_FILE:${library}>)
  endforeach()
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/${name}.efi
    COMMAND ${CMAKE_COMMAND} -E env KIV_UEFI_IMAGE=${image}
      bash ${CMAKE_SOURCE_DIR}/cmake/link-uefi-app.sh ${KIV_UEFI_ARCH} ${CMAKE_BINARY_DIR}/${name}.efi ${inputs}
    # An object library is no file: its objects are, or a changed entry
    # would leave the application as it was.
    DEPENDS ${entry} $<TARGET_OBJECTS:${entry}> ${APP_UNPARSED_ARGUMENTS} ${CMAKE_SOURCE_DIR}/cmake/link-uefi-app.sh
    COMMAND_EXPAND_LISTS
    COMMENT "Linking ${name}.efi")
  add_custom_target(${name} ALL DEPENDS ${CMAKE_BINARY_DIR}/${name}.efi)
endfunction()

# kiv_add_uefi_driver(<name> <entry object library> <test> <libraries>...):
# the boot-service driver <name>.efi over the libraries (and the C library,
# only for the memory functions the compiler calls), with the test <test>
# that checks its image.
function(kiv_add_uefi_driver name entry test)
  kiv_add_uefi_application(${name} ${entry} DRIVER ${ARGN} kiv_base_freestanding)
  add_test(NAME ${test}
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/qemu/uefi/check-driver-image.sh ${CMAKE_BINARY_DIR}/${name}.efi)
endfunction()

set(KIV_UEFI_APPLICATION_LIBRARIES kiv_tables_uefi kiv_platform_uefi kiv_uefi_stdlib kiv_base_freestanding
  kiv_core_uefi_items kiv_core_uefi_rom kiv_core_uefi_hxpr kiv_core_uefi_flash kiv_core_uefi_links
  kiv_core_uefi_core kiv_core_uefi_base kiv_base_uefi)

add_library(kiv_uefi_main OBJECT ${CMAKE_SOURCE_DIR}/KivCoreSourcePkg/PlatformLib/Uefi/UefiMain.cpp)
target_compile_options(kiv_uefi_main PRIVATE ${KIV_WARNINGS} -Werror)
target_link_libraries(kiv_uefi_main PRIVATE kiv_tables_uefi kiv_platform_uefi)
kiv_add_uefi_application(${KIV_UEFI_PROGRAM} kiv_uefi_main ${KIV_UEFI_APPLICATION_LIBRARIES})

# The NIC FMP driver (x64 only): a boot-service driver over the trust
# anchor of the build. Without one given, a test anchor is made at build
# time, which a Release build refuses.
if(KIV_UEFI_ARCH STREQUAL "x64")
  set(KIV_NIC_FMP_TRUST_ANCHOR "" CACHE FILEPATH
    "The NIC driver's trust anchor: a 4-byte big-endian length, then one DER certificate")
  set(release 0)
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    set(release 1)
  endif()
  set(anchor_dir ${CMAKE_BINARY_DIR}/nic-fmp-anchor)
  set(anchor_input none)
  if(KIV_NIC_FMP_TRUST_ANCHOR)
    set(anchor_input ${KIV_NIC_FMP_TRUST_ANCHOR})
  endif()
  add_custom_command(OUTPUT ${anchor_dir}/NicFmpTrustAnchor.h
    COMMAND bash ${CMAKE_SOURCE_DIR}/cmake/nic-fmp-anchor.sh ${anchor_input}
      ${anchor_dir}/NicFmpTrustAnchor.h ${release} ${CMAKE_SOURCE_DIR}/tests/nic_nvm/VekFwFMP/make-test-pki.sh ${anchor_dir}
    DEPENDS ${CMAKE_SOURCE_DIR}/cmake/nic-fmp-anchor.sh ${KIV_NIC_FMP_TRUST_ANCHOR}
    COMMENT "The NIC driver's trust anchor")
  add_library(kiv_nic_fmp_dxe_entry OBJECT ${CMAKE_SOURCE_DIR}/nic_nvm/VekFwFMP/Driver/NicFmpDxe.cpp
    ${anchor_dir}/NicFmpTrustAnchor.h)
  target_include_directories(kiv_nic_fmp_dxe_entry PRIVATE ${anchor_dir})
  target_compile_options(kiv_nic_fmp_dxe_entry PRIVATE ${KIV_WARNINGS} -Werror)
  target_link_libraries(kiv_nic_fmp_dxe_entry PRIVATE kiv_nic_fmp_uefi)
  kiv_add_uefi_driver(NicFmpDxe kiv_nic_fmp_dxe_entry uefi_nic_fmp_driver_image kiv_nic_fmp_uefi kiv_nic_nvm_uefi
    kiv_base_uefi)
  if(NOT KIV_NIC_FMP_TRUST_ANCHOR)
    # The anchor this tree made is the test one: a release build must refuse it.
    add_test(NAME uefi_nic_fmp_release_refuses_test_anchor
      COMMAND bash ${CMAKE_SOURCE_DIR}/cmake/nic-fmp-anchor.sh ${anchor_dir}/anchor.bin
        ${anchor_dir}/refused.h 1 unused unused)
    set_tests_properties(uefi_nic_fmp_release_refuses_test_anchor PROPERTIES
      PASS_REGULAR_EXPRESSION "does not take the test trust anchor")
  endif()

  # The platform's DXE drivers, PE32+.
  kiv_add_dxe_drivers(kiv_base_uefi)

  # The FMP payload apply driver (FmpPayloadApplyDxe.efi), freestanding over
  # the platform modules' firmware library: the HOB list and the board seam
  # with its direct accesses are all it takes of it.
  kiv_add_fmp_apply(kiv_fmp_apply_uefi kiv_platform_modules_dxe)
  add_test(NAME uefi_fmp_apply_is_freestanding
    COMMAND ${CMAKE_SOURCE_DIR}/tools/check-freestanding.sh $<TARGET_FILE:kiv_fmp_apply_uefi>
      $<TARGET_FILE:kiv_platform_modules_dxe> $<TARGET_FILE:kiv_base_uefi>)
  add_library(kiv_fmp_apply_dxe_entry OBJECT ${CMAKE_SOURCE_DIR}/platform_modules/FmpPayloadApply/Driver/FmpPayloadApplyDxe.cpp)
  target_compile_options(kiv_fmp_apply_dxe_entry PRIVATE ${KIV_WARNINGS} -Werror)
  target_link_libraries(kiv_fmp_apply_dxe_entry PRIVATE kiv_fmp_apply_uefi)
  kiv_add_uefi_driver(FmpPayloadApplyDxe kiv_fmp_apply_dxe_entry uefi_fmp_apply_driver_image kiv_fmp_apply_uefi
    kiv_platform_modules_dxe kiv_base_uefi)
endif()

# The image security driver (x64 only): a boot-service driver whose
# signature check asks the platform's crypto service; on a platform that
# has its image security already it installs nothing and fails its start.
if(KIV_UEFI_ARCH STREQUAL "x64")
  add_library(kiv_image_auth_dxe_entry OBJECT ${CMAKE_SOURCE_DIR}/platform_modules/ImageAuthDxe/Driver/ImageAuthDxe.cpp)
  target_compile_options(kiv_image_auth_dxe_entry PRIVATE ${KIV_WARNINGS} -Werror)
  target_link_libraries(kiv_image_auth_dxe_entry PRIVATE kiv_image_verify_uefi)
  kiv_add_uefi_driver(ImageAuthDxe kiv_image_auth_dxe_entry uefi_image_auth_driver_image kiv_image_verify_uefi
    kiv_base_uefi)
endif()

# The OVMF guest of the application: one boot of the firmware's shell runs
# the application's usage screen and the platform check application (a test
# build, tests/qemu/uefi), whose answers are read back from the test disk.
add_library(kiv_uefi_platform_check OBJECT ${CMAKE_SOURCE_DIR}/tests/qemu/uefi/PlatformCheck.cpp)
target_compile_options(kiv_uefi_platform_check PRIVATE ${KIV_WARNINGS} -Werror)
target_link_libraries(kiv_uefi_platform_check PRIVATE kiv_tables_uefi kiv_platform_uefi)
kiv_add_uefi_application(${KIV_UEFI_PROGRAM}-check kiv_uefi_platform_check ${KIV_UEFI_APPLICATION_LIBRARIES})
# The x64 boot also loads the firmware drivers (path=pattern of the shell's
# answer; the NIC driver gives up without its controller). The image
# security driver comes first: the firmware has its own security
# architecture, so the driver must decline and leave the loads after it
# alone. This machine's boot is no flash update, so the recovery save only
# returns and the payload apply driver does nothing; the watchdog driver
# stays without the platform's watchdog service; the CPU setup helper finds
# no "Setup" and fails its start; the board defaults driver serves none of
# the firmware's boards and only waits for its events.
set(KIV_UEFI_GUEST_DRIVERS)
if(KIV_UEFI_ARCH STREQUAL "x64")
  list(APPEND KIV_UEFI_GUEST_DRIVERS ${CMAKE_BINARY_DIR}/ImageAuthDxe.efi=Already.started
    ${CMAKE_BINARY_DIR}/NicFmpDxe.efi=Unsupported ${CMAKE_BINARY_DIR}/FmpPayloadApplyDxe.efi=Success
    ${CMAKE_BINARY_DIR}/RecoveryImageSave.efi=Success ${CMAKE_BINARY_DIR}/WatchdogDxe.efi=Success
    "${CMAKE_BINARY_DIR}/CpuSetupVarEq.efi=Not Found" ${CMAKE_BINARY_DIR}/BoardDefaultsDxe.efi=Success)
endif()
add_test(NAME uefi_ovmf_guest
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/qemu/run-uefi-guest.sh ${KIV_UEFI_ARCH}
    ${CMAKE_BINARY_DIR}/${KIV_UEFI_PROGRAM}.efi ${CMAKE_BINARY_DIR}/${KIV_UEFI_PROGRAM}-check.efi
    ${CMAKE_SOURCE_DIR}/tests/golden ${CMAKE_BINARY_DIR}/ovmf-guest 150 ${KIV_UEFI_GUEST_DRIVERS})
set_tests_properties(uefi_ovmf_guest PROPERTIES TIMEOUT 200 LABELS qemu)

# The test applications with the simulated firmware (sim/) behind the port
# instructions: <program>-sim.efi runs the same utility on a machine
# directory of the test disk. Test-only: the shipped application links none
# of it, which the test below checks. The simulator's containers come from
# the C++ library's headers; with constinit globals and destructors left to
# .fini_array (never run, the application's memory goes with it) nothing
# needs a static constructor.
include(${CMAKE_SOURCE_DIR}/sim/SimFirmwareSources.cmake)
file(GLOB KIV_SIM_UEFI_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sim/uefi/*.cpp)
list(FILTER KIV_SIM_UEFI_SOURCES EXCLUDE REGEX "/SimUefiMain\\.cpp$")
add_library(kiv_sim_uefi STATIC ${KIV_SIM_FIRMWARE_SOURCES} ${KIV_SIM_UEFI_SOURCES})
target_include_directories(kiv_sim_uefi PUBLIC ${CMAKE_SOURCE_DIR}/sim/Include)
target_compile_options(kiv_sim_uefi PRIVATE ${KIV_WARNINGS} -Werror -fno-use-cxa-atexit)
target_link_libraries(kiv_sim_uefi PUBLIC kiv_core_uefi kiv_platform_uefi)

add_library(kiv_uefi_sim_main OBJECT ${CMAKE_SOURCE_DIR}/sim/uefi/SimUefiMain.cpp)
target_compile_options(kiv_uefi_sim_main PRIVATE ${KIV_WARNINGS} -Werror)
target_link_libraries(kiv_uefi_sim_main PRIVATE kiv_sim_uefi kiv_tables_uefi kiv_platform_uefi)
kiv_add_uefi_application(${KIV_UEFI_PROGRAM}-sim kiv_uefi_sim_main kiv_sim_uefi ${KIV_UEFI_APPLICATION_LIBRARIES})
add_test(NAME uefi_shipped_application_carries_no_simulator
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/sim/check-uefi-applications.sh
    ${CMAKE_BINARY_DIR}/${KIV_UEFI_PROGRAM}.efi ${CMAKE_BINARY_DIR}/${KIV_UEFI_PROGRAM}-sim.efi)

# The OVMF guest of the test application: one boot runs the default update
# with a signed file and a "/K1" write on machines of the test disk, and
# compares the machine files the guest leaves with those the simulated Linux
# program leaves for the same inputs. A cross tree has no host tools: it
# takes mkmachine, mkrom and the simulated Linux program from a built Linux
# tree, and the test skips without one.
add_test(NAME uefi_ovmf_simulated_firmware
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/qemu/run-uefi-sim-guest.sh ${KIV_UEFI_ARCH}
    ${CMAKE_BINARY_DIR}/${KIV_UEFI_PROGRAM}-sim.efi "${KIV_HOST_TOOLS_DIR}" ${CMAKE_BINARY_DIR}/ovmf-sim-guest 150)
set_tests_properties(uefi_ovmf_simulated_firmware PROPERTIES TIMEOUT 220 LABELS qemu SKIP_RETURN_CODE 77)
