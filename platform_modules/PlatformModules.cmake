# The platform's firmware modules (platform_modules/<Module>/) and the
# library they share (ModuleLib/, Watchdog/). They see only the base package
# and the UEFI and PI type headers. Sources under a Firmware/ folder belong
# to the firmware builds alone: the host test builds put the board model
# behind the hardware seam instead.

set(KIV_PLATFORM_MODULE_INCLUDES
  ${KIV_SOURCE}/platform_modules/ModuleLib/Include ${KIV_SOURCE}/platform_modules/Watchdog/Include)
foreach(module RecoveryImageCopyPei WatchdogEarlyPei WatchdogPei BoardFactsPei DeviceIdScanPei)
  list(APPEND KIV_PLATFORM_MODULE_INCLUDES ${KIV_SOURCE}/platform_modules/${module})
endforeach()

# kiv_add_platform_modules(<name> <base> [OPTIONS <compile options>...]):
# every module's code in one library over the base package <base>, for the
# host tests.
function(kiv_add_platform_modules name base)
  cmake_parse_arguments(MODULES "" "" "OPTIONS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${KIV_SOURCE}/platform_modules/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/Firmware/")
  kiv_package_library(${name} OPTIONS ${MODULES_OPTIONS}
    SOURCES ${sources}
    INCLUDES ${KIV_PLATFORM_MODULE_INCLUDES}
    LINKS ${base})
endfunction()
