# Flags shared by the UEFI toolchains. gnu-efi's start code applies only
# relative relocations: every symbol is hidden and no inline variable is a
# unique symbol, so that the link leaves no other kind.
set(KIV_PLATFORM "uefi" CACHE STRING "" FORCE)
set(KIV_UEFI_FLAGS "-O2 -ffreestanding -fno-exceptions -fno-rtti -fshort-wchar -mno-red-zone -fno-stack-protector -fno-threadsafe-statics -fpic -fvisibility=hidden -fno-gnu-unique")
