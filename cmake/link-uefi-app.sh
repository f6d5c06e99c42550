#!/usr/bin/env bash
# Links a UEFI shell application with gnu-efi's start code (and its
# relocation of the image) and linker script, and converts it to the
# firmware's image format.
#   link-uefi-app.sh x64|ia32 OUTPUT.efi INPUT...   (objects and archives)
# KIV_UEFI_IMAGE=driver in the environment makes a boot-service driver
# (subsystem 11) instead of an application.
# The start code runs no static constructors, and the linker script drops
# their tables: an input that has any fails the link here instead of
# leaving objects unconstructed.
set -euo pipefail
arch=$1 output=$2
shift 2
inputs=("$@")
ctors=$(objdump -h "${inputs[@]}" | awk '/file format/ {object = $1} $2 ~ /^\.(init_array|ctors)/ {print object, $2}')
if [ -n "$ctors" ]; then
  echo "Static constructors, which never run in a UEFI application:" >&2
  echo "$ctors" >&2
  exit 1
fi
case $arch in
  x64)
    emulation=elf_x86_64 lib=/usr/lib crt0=crt0-efi-x86_64.o script=elf_x86_64_efi.lds
    target=efi-app-x86_64 libgcc=() ;;
  ia32)
    emulation=elf_i386 lib=/usr/lib32 crt0=crt0-efi-ia32.o script=elf_ia32_efi.lds target=efi-app-ia32
    # 64-bit division
    libgcc=("$(gcc -m32 -print-libgcc-file-name)") ;;
  *) echo "unknown architecture $arch" >&2; exit 1 ;;
esac
if [ "${KIV_UEFI_IMAGE:-application}" = driver ]; then
  target=${target/efi-app-/efi-bsdrv-}
fi
shared=${output%.efi}.so
ld -m "$emulation" -nostdlib -znocombreloc -shared -Bsymbolic --no-undefined -T "$lib/$script" \
  "$lib/$crt0" --start-group "${inputs[@]}" "$lib/libgnuefi.a" "${libgcc[@]}" --end-group -o "$shared"
# The start code relocates the image by the relative relocations alone;
# any other would be left pointing at the link address.
others=$(readelf -rW "$shared" | awk '$3 ~ /^R_(X86_64|386)_/ && $3 !~ /_(RELATIVE|NONE)$/' || true)
if [ -n "$others" ]; then
  echo "Relocations the start code does not apply:" >&2
  echo "$others" >&2
  exit 1
fi
objcopy -j .text -j .sdata -j .data -j .dynamic -j .dynsym -j .rel -j .rela -j '.rel.*' -j '.rela.*' \
  -j .reloc --target "$target" "$shared" "$output"
