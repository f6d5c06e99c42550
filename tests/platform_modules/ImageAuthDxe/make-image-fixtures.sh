#!/usr/bin/env bash
# Makes the image verification tests' fixtures in <dir> with real tools: a
# test CA with a code signer and a time-stamping authority (openssl), an
# unrelated CA, small PE32+ and PE32 applications built by <cc> and objcopy,
# and signed copies (osslsigncode with SHA-256, SHA-384 and SHA-512, one with
# an offline RFC 3161 time stamp, and sbsign). Each signed image's
# Authenticode digest as osslsigncode computes it goes to <image>.digest.
# Intermediate files are removed.
set -euo pipefail
dir=$1
cc=${2:-cc}
cd "$dir"

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; }
ca() {
  key "$1"
  openssl req -new -x509 -key "$1.key" -subj "/CN=$2" -days 3650 -out "$1.pem" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,digitalSignature 2>/dev/null
}
leaf() {  # name subject serial extended-key-usage
  key "$1"
  openssl req -new -key "$1.key" -subj "/CN=$2" -out "$1.csr" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nextendedKeyUsage=%s\n' "$4" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -set_serial "$3" -days 3650 -extfile "$1.ext" \
    -out "$1.pem" 2>/dev/null
}
ca ca "Image Test CA"
ca other "Unrelated Test CA"
leaf signer "Image Test Signer" 2 codeSigning
leaf tsa "Image Test TSA" 3 critical,timeStamping
cat tsa.pem ca.pem > tsa-chain.pem
for name in ca other signer tsa; do
  openssl x509 -in "$name.pem" -outform DER -out "$name.der"
done

cat > app.c <<'C'
typedef unsigned long long u64;
static volatile u64 counter = 7;
u64 efi_main(void* image, void* table) { (void)image; (void)table; return counter; }
C
build() {  # name bits emulation target
  "$cc" -m"$2" -O1 -fpic -fno-stack-protector -ffreestanding -c app.c -o "$1.o"
  ld -m "$3" -shared -Bsymbolic -nostdlib -e efi_main "$1.o" -o "$1.so"
  objcopy -j .text -j .data -j .dynamic -j .rela -j .rel -j .reloc --target "$4" "$1.so" "$1.efi"
  # Signing pads the image to 8 bytes; padded here, the unsigned image has
  # the Authenticode digest of its signed copies.
  truncate -s %8 "$1.efi"
}
build pe64 64 elf_x86_64 efi-app-x86_64
build pe32 32 elf_i386 efi-app-ia32

sign() {  # input output hash [more options]
  local in=$1 out=$2 hash=$3
  shift 3
  osslsigncode sign -certs signer.pem -key signer.key -h "$hash" "$@" -in "$in" -out "$out" >/dev/null
}
sign pe64.efi pe64-sha256.efi sha256
sign pe64.efi pe64-sha384.efi sha384
sign pe64.efi pe64-sha512.efi sha512
sign pe32.efi pe32-sha256.efi sha256
sign pe64.efi pe64-stamped.efi sha256 -TSA-certs tsa-chain.pem -TSA-key tsa.key -TSA-time 1700000000
sbsign --key signer.key --cert signer.pem --output pe64-sbsign.efi pe64.efi 2>/dev/null
for image in pe64-sha256 pe64-sha384 pe64-sha512 pe32-sha256 pe64-stamped pe64-sbsign; do
  osslsigncode verify -in "$image.efi" -CAfile ca.pem 2>/dev/null |
    sed -n 's/^Calculated message digest *: *\([0-9A-Fa-f]*\).*/\1/p' | head -1 > "$image.digest"
done
rm -f ./*.o ./*.so ./*.csr ./*.ext app.c
