# kiv_add_fake_dxe(<name> <base> [compile options...]): the DXE fake, for
# the tests and fuzz targets of the NIC driver and the firmware modules.
function(kiv_add_fake_dxe name base)
  add_library(${name} STATIC ${CMAKE_SOURCE_DIR}/tests/support/dxe/FakeDxe.cpp)
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/tests/support/dxe)
  target_link_libraries(${name} PUBLIC ${base})
  target_compile_options(${name} PRIVATE ${KIV_WARNINGS} ${ARGN})
endfunction()
