# The utility's packages, one static library each, in the one direction
# they may depend on each other:
#
#   items -> rom, HXPR, flash library -> core -> base
#   (rom may use the flash library and HXPR; HXPR may use the flash library)
#
#   NIC NVM library -> base    (the NIC driver's own package, beside the utility)
#
# Each library publishes only its own headers and those of the packages
# below it, so a header included against the direction is not found and
# the build fails there. The build's wiring (Build/) is the one place that
# names every package: the package hooks that the core calls
# (Build/KivPackageHooks.cpp) and, apart, the hook and registration tables
# of a program (kiv_add_tables), which on Linux also name the platform.

get_filename_component(KIV_SOURCE "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

function(kiv_package_library name)
  cmake_parse_arguments(PKG "" "" "SOURCES;INCLUDES;LINKS;OPTIONS" ${ARGN})
  add_library(${name} STATIC ${PKG_SOURCES})
  target_include_directories(${name} PUBLIC ${PKG_INCLUDES})
  target_compile_options(${name} PRIVATE ${KIV_WARNINGS} -Werror ${PKG_OPTIONS})
  if(PKG_LINKS)
    target_link_libraries(${name} PUBLIC ${PKG_LINKS})
  endif()
endfunction()

# kiv_add_core(<name> <variant> [OPTIONS <compile options>...]): the shared
# packages with the module ids of one build variant (Linux or Uefi), as
# <name>_base, <name>_core, <name>_flash, <name>_hxpr, <name>_rom,
# <name>_items and <name>_links; <name> itself links them all.
function(kiv_add_core name variant)
  cmake_parse_arguments(CORE "" "" "OPTIONS" ${ARGN})
  set(options OPTIONS ${CORE_OPTIONS})

  # base: lists, strings, the status table, the decoder. Depends on nothing.
  file(GLOB base_sources CONFIGURE_DEPENDS ${KIV_SOURCE}/KivCoreSourcePkg/BaseLib/*.cpp)
  kiv_package_library(${name}_base ${options}
    SOURCES ${base_sources} ${KIV_SOURCE}/rom/UefiDecompress.cpp
    INCLUDES ${KIV_SOURCE}/KivCoreSourcePkg/BaseLib/Include ${KIV_SOURCE}/rom/Decompress
             ${KIV_SOURCE}/uefi/Include)

  # core: run sequence, options, console, files, configuration, the verbose
  # log, the SMI data buffer and the secure SMM mailbox. The item table
  # (Build/ItemTable.def: the module ids, the behaviours' declarations) and
  # the variant's settings are read here.
  file(GLOB core_sources CONFIGURE_DEPENDS
    ${KIV_SOURCE}/KivCoreSourcePkg/*.cpp
    ${KIV_SOURCE}/KivCoreSourcePkg/SmmBufferSecurityLib/*.cpp
    ${KIV_SOURCE}/KivModulePkg/KivVerboseMode/*.cpp)
  kiv_package_library(${name}_core ${options}
    SOURCES ${core_sources}
    INCLUDES ${KIV_SOURCE}/KivCoreSourcePkg/Include
             ${KIV_SOURCE}/KivCoreSourcePkg/SmmBufferSecurityLib/Include
             ${KIV_SOURCE}/KivModulePkg/KivVerboseMode/Include
             ${KIV_SOURCE}/Build ${KIV_SOURCE}/Build/${variant}
    LINKS ${name}_base)

  file(GLOB_RECURSE flash_sources CONFIGURE_DEPENDS ${KIV_SOURCE}/FlashLibPkg/*.cpp)
  kiv_package_library(${name}_flash ${options}
    SOURCES ${flash_sources}
    INCLUDES ${KIV_SOURCE}/FlashLibPkg/Library/SmiFlash/Include
    LINKS ${name}_core)

  file(GLOB_RECURSE hxpr_sources CONFIGURE_DEPENDS ${KIV_SOURCE}/HxprLibPkg/*.cpp)
  file(GLOB hxpr_includes LIST_DIRECTORIES true ${KIV_SOURCE}/HxprLibPkg/Library/*/Include)
  kiv_package_library(${name}_hxpr ${options}
    SOURCES ${hxpr_sources}
    INCLUDES ${hxpr_includes}
    LINKS ${name}_flash)

  file(GLOB rom_sources CONFIGURE_DEPENDS ${KIV_SOURCE}/rom/*.cpp)
  list(FILTER rom_sources EXCLUDE REGEX "/UefiDecompress\\.cpp$")
  kiv_package_library(${name}_rom ${options}
    SOURCES ${rom_sources}
    INCLUDES ${KIV_SOURCE}/rom/Include
    LINKS ${name}_flash ${name}_hxpr)

  file(GLOB_RECURSE item_sources CONFIGURE_DEPENDS ${KIV_SOURCE}/items/*.cpp)
  kiv_package_library(${name}_items ${options}
    SOURCES ${item_sources}
    INCLUDES ${KIV_SOURCE}/items/Include ${KIV_SOURCE}/items/tallow/Include
    LINKS ${name}_rom)

  # The package hooks: the core calls them, so every program links them,
  # but the core does not see their headers.
  kiv_package_library(${name}_links ${options}
    SOURCES ${KIV_SOURCE}/Build/KivPackageHooks.cpp
    LINKS ${name}_items)
  target_link_libraries(${name}_core INTERFACE "$<LINK_ONLY:${name}_links>")

  add_library(${name} INTERFACE)
  target_link_libraries(${name} INTERFACE ${name}_links)
endfunction()

# kiv_add_tables(<name> <core> <variant> [LINKS <libraries>...]): the hook
# and registration tables of one program, over the packages of <core>; the
# Linux tables also name the platform's hooks, so they link its library.
function(kiv_add_tables name core variant)
  cmake_parse_arguments(TABLES "" "" "LINKS;OPTIONS" ${ARGN})
  kiv_package_library(${name} OPTIONS ${TABLES_OPTIONS}
    SOURCES ${KIV_SOURCE}/Build/KivRegisterTables.cpp ${KIV_SOURCE}/Build/${variant}/KivCoreHooks.cpp
    INCLUDES ${KIV_SOURCE}/Build/Include
    LINKS ${core} ${TABLES_LINKS})
endfunction()

# kiv_add_uefi_platform(<name> <core>): the UEFI shell application's
# platform layer over the packages of <core>. The host tests link it against
# a fake system table; the UEFI trees compile it freestanding.
function(kiv_add_uefi_platform name core)
  file(GLOB sources CONFIGURE_DEPENDS ${KIV_SOURCE}/KivCoreSourcePkg/PlatformLib/Uefi/*.cpp)
  # The entry belongs to the shipped applications alone; the C library's
  # own names (StdLib/) are linked into the applications only.
  list(FILTER sources EXCLUDE REGEX "/UefiMain\\.cpp$")
  kiv_package_library(${name}
    SOURCES ${sources}
    INCLUDES ${KIV_SOURCE}/KivCoreSourcePkg/PlatformLib/Uefi/Include
    LINKS ${core}_core)
endfunction()

# kiv_add_nic_nvm(<name> <base> [OPTIONS <compile options>...]): the NIC
# driver's NVM library (nic_nvm/NvmLib) over the base package <base>. It
# sees only base and the UEFI type headers: the utility's packages are not
# its business.
function(kiv_add_nic_nvm name base)
  cmake_parse_arguments(NIC "" "" "OPTIONS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${KIV_SOURCE}/nic_nvm/NvmLib/*.cpp)
  kiv_package_library(${name} OPTIONS ${NIC_OPTIONS}
    SOURCES ${sources}
    INCLUDES ${KIV_SOURCE}/nic_nvm/NvmLib/Include
    LINKS ${base})
endfunction()

# kiv_add_nic_fmp(<name> <NVM library> [OPTIONS <compile options>...]): the
# NIC driver's FMP framework, device library and capsule policy (nic_fmp),
# over the NVM library and, through it, base. The driver's entry and its
# trust anchor belong to the firmware build alone.
function(kiv_add_nic_fmp name nvm)
  cmake_parse_arguments(FMP "" "" "OPTIONS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${KIV_SOURCE}/nic_fmp/*.cpp)
  kiv_package_library(${name} OPTIONS ${FMP_OPTIONS}
    SOURCES ${sources}
    INCLUDES ${KIV_SOURCE}/nic_fmp/Include
    LINKS ${nvm})
endfunction()

# kiv_add_image_verify(<name> <base> [OPTIONS <compile options>...]): the
# image security package (image_verify/): the PE/COFF reader, the signature
# lists and Secure Boot's image check. Like the NIC library it sees only
# base and the UEFI type headers.
function(kiv_add_image_verify name base)
  cmake_parse_arguments(IMG "" "" "OPTIONS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${KIV_SOURCE}/image_verify/*.cpp)
  kiv_package_library(${name} OPTIONS ${IMG_OPTIONS}
    SOURCES ${sources}
    INCLUDES ${KIV_SOURCE}/image_verify/Include
    LINKS ${base})
endfunction()
