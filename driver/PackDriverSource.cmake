# Packs the driver's source folder into a gzip-compressed tar that is the
# same byte for byte from one build to the next: names sorted, times,
# owners and modes fixed, no name or time in the gzip header.
#   cmake -DSOURCE_PARENT=<dir holding DriverSource> -DARCHIVE=<out.tgz> -P PackDriverSource.cmake
foreach(var SOURCE_PARENT ARCHIVE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} not set")
  endif()
endforeach()
set(tar_file "${ARCHIVE}.tar")
execute_process(
  COMMAND tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner
          --mode=u=rwX,go=rX --format=gnu --exclude=*~
          -C "${SOURCE_PARENT}" -cf "${tar_file}" DriverSource
  RESULT_VARIABLE tar_result)
if(NOT tar_result EQUAL 0)
  message(FATAL_ERROR "tar failed: ${tar_result}")
endif()
execute_process(COMMAND gzip -n -9 -c "${tar_file}" OUTPUT_FILE "${ARCHIVE}" RESULT_VARIABLE gzip_result)
file(REMOVE "${tar_file}")
if(NOT gzip_result EQUAL 0)
  message(FATAL_ERROR "gzip failed: ${gzip_result}")
endif()
