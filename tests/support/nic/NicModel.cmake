# kiv_add_nic_model(<name> <NVM library> [compile options...]): the NIC
# controller model and its NVM fixtures, for the tests, the fuzz target and
# the benchmark.
function(kiv_add_nic_model name nvm)
  add_library(${name} STATIC ${CMAKE_SOURCE_DIR}/tests/support/nic/NicControllerModel.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/nic/NicNvmFixture.cpp)
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/tests/support/nic)
  target_link_libraries(${name} PUBLIC ${nvm})
  target_compile_options(${name} PRIVATE ${KIV_WARNINGS} ${ARGN})
endfunction()
