# The packages, one static library each, in the one direction they may
# depend on each other. Two products stand on one shared base:
#
#   the utility:   items -> rom, HXPR, flash library -> core -> utility base -> shared base
#                  (rom may use the flash library and HXPR; HXPR may use the
#                  flash library; the platform layers see the core)
#   the firmware:  NIC FMP driver -> NIC NVM library -> shared base
#                  payload apply driver -> platform modules -> shared base
#                  image security driver -> shared base
#
# Neither product sees the other: the shared base (base/, with the UEFI type
# headers of uefi/) is the only package both use.
#
# Each library publishes only its own headers and those of the packages
# below it, so a header included against the direction is not found and
# the build fails there. The build's wiring (Build/) is the one place that
# names every package: the package hooks that the core calls
# (Build/KivPackageHooks.cpp) and, apart, the hook and registration tables
# of a program (kiv_add_tables), which on Linux also name the platform.

get_filename_component(KIV_SOURCE "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

# Which folder builds which library: the one table of it. A row names the
# sources (paths under the source root; "*.cpp" globs one folder, "**.cpp"
# a folder and those below it, "!name" leaves out a file the globs took)
# and the folders whose headers the library publishes. <variant> stands for
# the build variant (Linux or Uefi). Where a folder is not its library's
# own, the row says why.
#
# shared_base: what the utility and the firmware both stand on: the base
# types, the reader for outside bytes, the string basics and the UEFI type
# headers. base_freestanding: the C memory and string functions a
# freestanding image links (the UEFI trees only; a Linux tree has its C
# library).
set(KIV_ROW_shared_base_SOURCES base/*.cpp)
set(KIV_ROW_shared_base_INCLUDES base/Include uefi/Include)
set(KIV_ROW_base_freestanding_SOURCES base/Freestanding/*.cpp)
set(KIV_ROW_base_freestanding_INCLUDES)
# base: the utility's own base: lists, the status table, the decompressor.
# The decompressor lives with the ROM code (rom/), but the core's resource
# container unpacks with it too, so the package below the core builds it.
set(KIV_ROW_base_SOURCES KivCoreSourcePkg/BaseLib/*.cpp rom/UefiDecompress.cpp)
set(KIV_ROW_base_INCLUDES KivCoreSourcePkg/BaseLib/Include rom/Decompress)
# core: run sequence, options, console, files, configuration, the secure
# SMM mailbox and the verbose log (its own package folder, built here: the
# core writes the log). The core's own headers read the item table
# (Build/ItemTable.def: the module ids, the behaviours' declarations) and
# the variant's settings, so it publishes those two folders of Build/ and
# nothing else of it.
set(KIV_ROW_core_SOURCES KivCoreSourcePkg/*.cpp KivCoreSourcePkg/SmmBufferSecurityLib/*.cpp
  KivModulePkg/KivVerboseMode/*.cpp)
set(KIV_ROW_core_INCLUDES KivCoreSourcePkg/Include KivCoreSourcePkg/SmmBufferSecurityLib/Include
  KivModulePkg/KivVerboseMode/Include Build Build/<variant>)
set(KIV_ROW_flash_SOURCES FlashLibPkg/**.cpp)
set(KIV_ROW_flash_INCLUDES FlashLibPkg/Library/SmiFlash/Include)
set(KIV_ROW_hxpr_SOURCES HxprLibPkg/**.cpp)
set(KIV_ROW_hxpr_INCLUDES HxprLibPkg/Library/*/Include)
set(KIV_ROW_rom_SOURCES rom/*.cpp !UefiDecompress.cpp)
set(KIV_ROW_rom_INCLUDES rom/Include)
set(KIV_ROW_items_SOURCES items/**.cpp)
set(KIV_ROW_items_INCLUDES items/Include items/tallow/Include)
# The package hooks of Build/: the core calls them, so every program links
# them, but the core does not see their headers.
set(KIV_ROW_links_SOURCES Build/KivPackageHooks.cpp)
set(KIV_ROW_links_INCLUDES)
# The hook and registration tables of a program.
set(KIV_ROW_tables_SOURCES Build/KivRegisterTables.cpp Build/<variant>/KivCoreHooks.cpp)
set(KIV_ROW_tables_INCLUDES Build/Include)
# The platform layers sit in the core's package folder (PlatformLib/), as
# the product lays them out, but are libraries of their own that see the
# core only. Their entries (and the Linux programs' real host) belong to the
# shipped programs alone; the UEFI layer's C library (Uefi/StdLib/) is
# linked into the applications only.
set(KIV_ROW_platform_linux_SOURCES KivCoreSourcePkg/PlatformLib/Linux/*.cpp !LinuxMain.cpp !RealHost.cpp)
set(KIV_ROW_platform_linux_INCLUDES KivCoreSourcePkg/PlatformLib/Linux/Include driver/DriverSource)
set(KIV_ROW_platform_uefi_SOURCES KivCoreSourcePkg/PlatformLib/Uefi/*.cpp !UefiMain.cpp)
set(KIV_ROW_platform_uefi_INCLUDES KivCoreSourcePkg/PlatformLib/Uefi/Include)
# The NIC driver's NVM library: it sees the shared base only.
set(KIV_ROW_nic_nvm_SOURCES nic_nvm/NvmLib/*.cpp)
set(KIV_ROW_nic_nvm_INCLUDES nic_nvm/NvmLib/Include)
# The NIC driver's FMP framework, device library and capsule policy, over
# the NVM library. The driver's entry (Driver/) belongs to the firmware
# build alone.
set(KIV_ROW_nic_fmp_SOURCES nic_nvm/VekFwFMP/*.cpp)
set(KIV_ROW_nic_fmp_INCLUDES nic_nvm/VekFwFMP/Include)
# The image security package: the PE/COFF reader, the signature lists and
# Secure Boot's image check (platform_modules/ImageAuthDxe/); it sees the
# shared base only. Its entry (Driver/) belongs to the firmware build alone.
set(KIV_ROW_image_verify_SOURCES platform_modules/ImageAuthDxe/*.cpp)
set(KIV_ROW_image_verify_INCLUDES platform_modules/ImageAuthDxe/Include)
# The platform's firmware modules (platform_modules/<Module>/) and the
# library they share (ModuleLib/, Watchdog/); they see the shared base only.
# The image security driver and the payload apply driver stand beside them
# in platform_modules/ as libraries of their own (rows image_verify and
# fmp_apply). The host tests' library leaves out what only firmware runs
# (the direct hardware access of ModuleLib/Firmware/: the board model stands
# there); the firmware trees' library (the PEI modules of the IA-32 tree,
# the DXE drivers of the x64 tree) keeps it. Neither holds a DXE driver's
# entry (<Module>/Firmware/DxeEntry.cpp): each driver links its own.
set(KIV_MODULE_FOLDERS ModuleLib Watchdog RecoveryImageCopyPei WatchdogEarlyPei WatchdogPei BoardDefaultsDxe
  BoardFactsPei DeviceIdScanPei CpuSetupVarEq RecoveryImageSave WatchdogDxe)
set(KIV_ROW_platform_modules_firmware_SOURCES)
set(KIV_ROW_platform_modules_INCLUDES platform_modules/ModuleLib/Include platform_modules/Watchdog/Include)
foreach(folder IN LISTS KIV_MODULE_FOLDERS)
  list(APPEND KIV_ROW_platform_modules_firmware_SOURCES platform_modules/${folder}/**.cpp)
  if(NOT folder MATCHES "^(ModuleLib|Watchdog)$")
    list(APPEND KIV_ROW_platform_modules_INCLUDES platform_modules/${folder})
  endif()
endforeach()
list(APPEND KIV_ROW_platform_modules_firmware_SOURCES !DxeEntry.cpp)
set(KIV_ROW_platform_modules_SOURCES ${KIV_ROW_platform_modules_firmware_SOURCES} !DirectBoardIo.cpp)
set(KIV_ROW_platform_modules_firmware_INCLUDES ${KIV_ROW_platform_modules_INCLUDES})
# The FMP payload apply driver (platform_modules/FmpPayloadApply/), over the
# platform modules' library (the HOB list, the board seam). Its entry
# (Driver/) belongs to the firmware build alone.
set(KIV_ROW_fmp_apply_SOURCES platform_modules/FmpPayloadApply/*.cpp)
set(KIV_ROW_fmp_apply_INCLUDES platform_modules/FmpPayloadApply/Include)

# kiv_row_paths(<out> <row> <SOURCES|INCLUDES> <variant>): the row's paths,
# absolute, with the globs expanded and the files left out.
function(kiv_row_paths out row column variant)
  set(paths)
  set(excluded)
  foreach(entry IN LISTS KIV_ROW_${row}_${column})
    string(REPLACE "<variant>" "${variant}" entry "${entry}")
    if(entry MATCHES "^!")
      string(SUBSTRING "${entry}" 1 -1 name)
      list(APPEND excluded "${name}")
    elseif(entry MATCHES "\\*\\*")
      string(REPLACE "**" "*" entry "${entry}")
      file(GLOB_RECURSE found CONFIGURE_DEPENDS ${KIV_SOURCE}/${entry})
      list(APPEND paths ${found})
    elseif(entry MATCHES "\\*")
      file(GLOB found CONFIGURE_DEPENDS LIST_DIRECTORIES true ${KIV_SOURCE}/${entry})
      list(APPEND paths ${found})
    else()
      list(APPEND paths ${KIV_SOURCE}/${entry})
    endif()
  endforeach()
  foreach(name IN LISTS excluded)
    string(REPLACE "." "\\." pattern "${name}")
    list(FILTER paths EXCLUDE REGEX "/${pattern}$")
  endforeach()
  set(${out} ${paths} PARENT_SCOPE)
endfunction()

function(kiv_package_library name)
  cmake_parse_arguments(PKG "" "ROW;VARIANT" "SOURCES;LINKS;OPTIONS" ${ARGN})
  kiv_row_paths(sources ${PKG_ROW} SOURCES "${PKG_VARIANT}")
  kiv_row_paths(includes ${PKG_ROW} INCLUDES "${PKG_VARIANT}")
  add_library(${name} STATIC ${sources} ${PKG_SOURCES})
  target_include_directories(${name} PUBLIC ${includes})
  target_compile_options(${name} PRIVATE ${KIV_WARNINGS} -Werror ${PKG_OPTIONS})
  if(PKG_LINKS)
    target_link_libraries(${name} PUBLIC ${PKG_LINKS})
  endif()
endfunction()

# kiv_add_base(<name> [OPTIONS <compile options>...]): the shared base, the
# one package of both products.
function(kiv_add_base name)
  cmake_parse_arguments(BASE "" "" "OPTIONS" ${ARGN})
  kiv_package_library(${name} ROW shared_base OPTIONS ${BASE_OPTIONS})
endfunction()

# kiv_add_core(<name> <variant> BASE <shared base> [OPTIONS <compile
# options>...]): the utility's packages with the module ids of one build
# variant (Linux or Uefi), as <name>_base, <name>_core, <name>_flash,
# <name>_hxpr, <name>_rom, <name>_items and <name>_links, over the shared
# base; <name> itself links them all.
function(kiv_add_core name variant)
  cmake_parse_arguments(CORE "" "BASE" "OPTIONS" ${ARGN})
  set(options VARIANT ${variant} OPTIONS ${CORE_OPTIONS})
  kiv_package_library(${name}_base ROW base ${options} LINKS ${CORE_BASE})
  kiv_package_library(${name}_core ROW core ${options} LINKS ${name}_base)
  kiv_package_library(${name}_flash ROW flash ${options} LINKS ${name}_core)
  kiv_package_library(${name}_hxpr ROW hxpr ${options} LINKS ${name}_flash)
  kiv_package_library(${name}_rom ROW rom ${options} LINKS ${name}_flash ${name}_hxpr)
  kiv_package_library(${name}_items ROW items ${options} LINKS ${name}_rom)
  kiv_package_library(${name}_links ROW links ${options} LINKS ${name}_items)
  target_link_libraries(${name}_core INTERFACE "$<LINK_ONLY:${name}_links>")

  add_library(${name} INTERFACE)
  target_link_libraries(${name} INTERFACE ${name}_links)
endfunction()

# kiv_add_tables(<name> <core> <variant> [LINKS <libraries>...]): the hook
# and registration tables of one program, over the packages of <core>; the
# Linux tables also name the platform's hooks, so they link its library.
function(kiv_add_tables name core variant)
  cmake_parse_arguments(TABLES "" "" "LINKS;OPTIONS" ${ARGN})
  kiv_package_library(${name} ROW tables VARIANT ${variant} OPTIONS ${TABLES_OPTIONS} LINKS ${core} ${TABLES_LINKS})
endfunction()

# kiv_add_uefi_platform(<name> <core>): the UEFI shell application's
# platform layer over the packages of <core>. The host tests link it against
# a fake system table; the UEFI trees compile it freestanding.
function(kiv_add_uefi_platform name core)
  kiv_package_library(${name} ROW platform_uefi LINKS ${core}_core)
endfunction()

# kiv_add_linux_platform(<name> <core> [SOURCES <generated sources>...]):
# the Linux platform layer over the packages of <core>.
function(kiv_add_linux_platform name core)
  cmake_parse_arguments(PLATFORM "" "" "SOURCES" ${ARGN})
  kiv_package_library(${name} ROW platform_linux SOURCES ${PLATFORM_SOURCES} LINKS ${core}_core)
endfunction()

# kiv_add_nic_nvm(<name> <base> [OPTIONS <compile options>...]): the NIC
# driver's NVM library (nic_nvm/NvmLib) over the shared base <base>. It
# sees only the shared base and the UEFI type headers: the utility's
# packages are not its business.
function(kiv_add_nic_nvm name base)
  cmake_parse_arguments(NIC "" "" "OPTIONS" ${ARGN})
  kiv_package_library(${name} ROW nic_nvm OPTIONS ${NIC_OPTIONS} LINKS ${base})
endfunction()

# kiv_add_nic_fmp(<name> <NVM library> [OPTIONS <compile options>...]): the
# NIC driver's FMP framework, device library and capsule policy
# (nic_nvm/VekFwFMP),
# over the NVM library and, through it, base. The driver's entry and its
# trust anchor belong to the firmware build alone.
function(kiv_add_nic_fmp name nvm)
  cmake_parse_arguments(FMP "" "" "OPTIONS" ${ARGN})
  kiv_package_library(${name} ROW nic_fmp OPTIONS ${FMP_OPTIONS} LINKS ${nvm})
endfunction()

# kiv_add_image_verify(<name> <base> [OPTIONS <compile options>...]): the
# image security package (platform_modules/ImageAuthDxe/): the PE/COFF
# reader, the signature lists and Secure Boot's image check. Like the NIC
# library it sees only the shared base and the UEFI type headers.
function(kiv_add_image_verify name base)
  cmake_parse_arguments(IMG "" "" "OPTIONS" ${ARGN})
  kiv_package_library(${name} ROW image_verify OPTIONS ${IMG_OPTIONS} LINKS ${base})
endfunction()

# kiv_add_fmp_apply(<name> <modules> [OPTIONS <compile options>...]): the
# FMP payload apply driver (platform_modules/FmpPayloadApply/) over the
# platform modules' library <modules> and, through it, the shared base.
function(kiv_add_fmp_apply name modules)
  cmake_parse_arguments(APPLY "" "" "OPTIONS" ${ARGN})
  kiv_package_library(${name} ROW fmp_apply OPTIONS ${APPLY_OPTIONS} LINKS ${modules})
endfunction()
