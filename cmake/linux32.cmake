# The 32-bit Linux program (i386).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
# 64-bit file offsets and inode numbers: without them stat and readdir fail
# on files of today's file systems.
set(CMAKE_C_FLAGS_INIT "-m32 -D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-m32 -D_FILE_OFFSET_BITS=64")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(KIV_LINUX_PROGRAM "MovraneLnx32" CACHE STRING "" FORCE)
set(KIV_BENCHMARKS OFF CACHE BOOL "" FORCE)
# Machines whose kernel cannot run i386 programs run them, and their tests,
# through the user-mode emulator (CMakeLists.txt drops it where the kernel
# runs them).
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-i386)
# The i386 libraries of Debian's multiarch layout (libcrypto) before the
# host's 64-bit ones.
list(APPEND CMAKE_LIBRARY_PATH /usr/lib/i386-linux-gnu)
