# UEFI applications for x64 (PE32+).
include(${CMAKE_CURRENT_LIST_DIR}/uefi-common.cmake)
set(CMAKE_CXX_FLAGS_INIT "${KIV_UEFI_FLAGS} -DGNU_EFI_USE_MS_ABI -maccumulate-outgoing-args")
set(CMAKE_C_FLAGS_INIT "${KIV_UEFI_FLAGS} -DGNU_EFI_USE_MS_ABI -maccumulate-outgoing-args")
