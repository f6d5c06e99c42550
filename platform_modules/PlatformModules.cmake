# The platform's firmware modules (platform_modules/<Module>/) and the
# library they share (ModuleLib/, Watchdog/). They see only the shared base
# and the UEFI and PI type headers. Sources under a Firmware/ folder belong
# to the firmware builds alone: the host test builds put the board model
# behind the hardware seam instead.

# kiv_add_platform_modules(<name> <base> [OPTIONS <compile options>...]):
# every module's code in one library over the shared base <base>, for the
# host tests.
function(kiv_add_platform_modules name base)
  cmake_parse_arguments(MODULES "" "" "OPTIONS" ${ARGN})
  kiv_package_library(${name} ROW platform_modules OPTIONS ${MODULES_OPTIONS} LINKS ${base})
endfunction()

# The PEI modules of the IA-32 UEFI tree: <Module>.so linked by the PEI
# link script (no writable globals, no static constructors), then its PE32
# image <Module>.efi and terse executable <Module>.te made by mkte. The ELF
# file is only mkte's input: its segments' permissions do not matter.
set(KIV_PEI_MODULES
  RecoveryImageCopyPei RegisterRecoveryImageCopy
  WatchdogEarlyPei ArmWatchdogEarly
  WatchdogPei WatchdogPolicyPei
  BoardFactsPei BuildBoardFactsHob
  DeviceIdScanPei RegisterDeviceIdScan)

function(kiv_add_pei_modules base)
  kiv_package_library(kiv_platform_modules_pei ROW platform_modules_firmware LINKS ${base})
  # mkte and techeck run on the build machine.
  set(host ${CMAKE_BINARY_DIR}/host-tools)
  foreach(tool mkte techeck)
    add_custom_command(OUTPUT ${host}/${tool}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${host}
      COMMAND c++ -std=c++20 -O2 -Wall -Wextra -Werror -I${KIV_SOURCE}/base/Include
              -I${KIV_SOURCE}/tools/mkte ${KIV_SOURCE}/tools/mkte/${tool}.cpp ${KIV_SOURCE}/tools/mkte/TeConvert.cpp
              ${KIV_SOURCE}/base/ByteReader.cpp -o ${host}/${tool}
      DEPENDS ${KIV_SOURCE}/tools/mkte/${tool}.cpp ${KIV_SOURCE}/tools/mkte/TeImage.h
              ${KIV_SOURCE}/tools/mkte/TeConvert.h ${KIV_SOURCE}/tools/mkte/TeConvert.cpp
              ${KIV_SOURCE}/base/ByteReader.cpp
      COMMENT "Building ${tool} for the build machine")
  endforeach()

  execute_process(COMMAND gcc -m32 -print-libgcc-file-name OUTPUT_VARIABLE libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(script ${KIV_SOURCE}/platform_modules/ModuleLib/Firmware/PeiModule.lds)
  set(outputs)
  set(names)
  list(LENGTH KIV_PEI_MODULES count)
  math(EXPR last "${count} - 1")
  foreach(index RANGE 0 ${last} 2)
    math(EXPR entryIndex "${index} + 1")
    list(GET KIV_PEI_MODULES ${index} module)
    list(GET KIV_PEI_MODULES ${entryIndex} entry)
    set(out ${CMAKE_BINARY_DIR}/pei/${module})
    add_custom_command(OUTPUT ${out}.so ${out}.efi ${out}.te
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/pei
      COMMAND ld -m elf_i386 -nostdlib -shared -Bsymbolic -znocombreloc --no-undefined --no-warn-rwx-segments -T ${script}
              -e ${entry} -u ${entry} -o ${out}.so --start-group $<TARGET_FILE:kiv_platform_modules_pei>
              $<TARGET_FILE:${base}> $<TARGET_FILE:kiv_base_freestanding> ${libgcc} --end-group
      COMMAND ${host}/mkte ${out}.so ${out}.efi ${out}.te
      DEPENDS kiv_platform_modules_pei ${base} kiv_base_freestanding ${script} ${host}/mkte
      COMMENT "Linking the PEI module ${module}")
    list(APPEND outputs ${out}.te)
    list(APPEND names ${module})
  endforeach()
  add_custom_target(kiv_pei_modules ALL DEPENDS ${outputs} ${host}/techeck)

  add_test(NAME pei_modules_are_terse_executables
    COMMAND bash ${KIV_SOURCE}/tests/platform_modules/check-te-modules.sh ${host}/techeck ${CMAKE_BINARY_DIR}/pei
            ${names})
endfunction()

# The DXE drivers of the x64 UEFI tree: <Module>.efi, a PE32+ boot-service
# driver of the module's entry (<Module>/Firmware/DxeEntry.cpp) over the
# modules' firmware library (kiv_add_uefi_driver, cmake/uefi.cmake).
set(KIV_DXE_DRIVERS RecoveryImageSave WatchdogDxe CpuSetupVarEq BoardDefaultsDxe)

function(kiv_add_dxe_drivers base)
  kiv_package_library(kiv_platform_modules_dxe ROW platform_modules_firmware LINKS ${base})
  target_compile_definitions(kiv_platform_modules_dxe PUBLIC KIV_UEFI_FIRMWARE_ABI)
  foreach(module ${KIV_DXE_DRIVERS})
    set(entry kiv_${module}_dxe_entry)
    add_library(${entry} OBJECT ${KIV_SOURCE}/platform_modules/${module}/Firmware/DxeEntry.cpp)
    target_compile_options(${entry} PRIVATE ${KIV_WARNINGS} -Werror)
    target_link_libraries(${entry} PRIVATE kiv_platform_modules_dxe)
    kiv_add_uefi_driver(${module} ${entry} uefi_${module}_driver_image kiv_platform_modules_dxe ${base})
  endforeach()
endfunction()
