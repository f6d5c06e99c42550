# The firmware side of the simulator: the SMI dispatch, the handlers, the
# flash, the settings and the pending capsule. It reaches the machine's
# files and memory only through SimStorage.h, SimFlashFile.h and
# SimPhysicalMemory.h, so it builds for the Linux programs' tests and, with
# the UEFI flags, for the UEFI test applications alike.
set(KIV_SIM_FIRMWARE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/SimCmos.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SimFirmware.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SimFlash.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SimFraming.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SimHxpr.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SimKovu.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SimMailbox.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SimQz.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SimRomHoles.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SimSecureFlash.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SimTallow.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SimTraceText.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TestSignature.cpp)
