# UEFI applications for IA-32 (PE32). -malign-double puts 64-bit fields where
# UEFI puts them.
include(${CMAKE_CURRENT_LIST_DIR}/uefi-common.cmake)
set(CMAKE_CXX_FLAGS_INIT "${KIV_UEFI_FLAGS} -m32 -malign-double")
set(CMAKE_C_FLAGS_INIT "${KIV_UEFI_FLAGS} -m32 -malign-double")
