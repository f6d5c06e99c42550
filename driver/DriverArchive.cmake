# The utility driver's source travels inside the Linux programs: as the
# built-in copy compiled into the platform layer, and as the "@QDV" item of
# the container appended to each program after it is linked.
# Included by the top CMakeLists, so the generated files belong to its
# directory.
set(KIV_DRIVER_DIR ${CMAKE_SOURCE_DIR}/driver)
file(GLOB KIV_DRIVER_SOURCE_FILES CONFIGURE_DEPENDS ${KIV_DRIVER_DIR}/DriverSource/*)
set(KIV_DRIVER_ARCHIVE ${CMAKE_BINARY_DIR}/driver/varazidu.tgz)
set(KIV_DRIVER_ARCHIVE_CPP ${CMAKE_BINARY_DIR}/driver/BuiltinDriverArchive.cpp)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/driver)
add_custom_command(
  OUTPUT ${KIV_DRIVER_ARCHIVE}
  COMMAND ${CMAKE_COMMAND} -DSOURCE_PARENT=${KIV_DRIVER_DIR}
          -DARCHIVE=${KIV_DRIVER_ARCHIVE}
          -P ${KIV_DRIVER_DIR}/PackDriverSource.cmake
  DEPENDS ${KIV_DRIVER_SOURCE_FILES} ${KIV_DRIVER_DIR}/PackDriverSource.cmake
  COMMENT "Packing the driver source")
add_custom_command(
  OUTPUT ${KIV_DRIVER_ARCHIVE_CPP}
  COMMAND ${CMAKE_COMMAND} -DARCHIVE=${KIV_DRIVER_ARCHIVE}
          -DOUTPUT=${KIV_DRIVER_ARCHIVE_CPP}
          -P ${KIV_DRIVER_DIR}/EmbedDriverArchive.cmake
  DEPENDS ${KIV_DRIVER_ARCHIVE} ${KIV_DRIVER_DIR}/EmbedDriverArchive.cmake)
add_custom_target(kiv_driver_archive DEPENDS ${KIV_DRIVER_ARCHIVE})

# Appends the archive as "@QDV" to a linked program (padded to 16 bytes).
function(kiv_append_driver_archive target)
  add_dependencies(${target} kiv_driver_archive packer)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND packer $<TARGET_FILE:${target}> $<TARGET_FILE:${target}> @QDV ${KIV_DRIVER_ARCHIVE}
    VERBATIM)
endfunction()
