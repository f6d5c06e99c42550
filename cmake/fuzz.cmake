# The fuzz targets: clang for libFuzzer and the sanitizers (see fuzz/).
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(KIV_PLATFORM "fuzz" CACHE STRING "" FORCE)
