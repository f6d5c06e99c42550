# Flags shared by the UEFI toolchains.
set(KIV_PLATFORM "uefi" CACHE STRING "" FORCE)
set(KIV_UEFI_FLAGS "-O2 -ffreestanding -fno-exceptions -fno-rtti -fshort-wchar -mno-red-zone -fno-stack-protector -fno-threadsafe-statics -fpic")
