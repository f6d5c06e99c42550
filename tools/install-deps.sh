#!/usr/bin/env bash
# Installs what the build and the tests need, non-interactively, from
# Debian's packages. Packages already present are not fetched again.
# With "demo": only what the 64-bit simulated program, the machine tools and
# the demo's flash summary need.
set -euo pipefail
packages=(g++ cmake make binutils python3)
demo=0
[ "${1:-}" = demo ] && demo=1
if [ "$demo" -eq 0 ]; then
  packages+=(
    g++-multilib
    # libssl-dev: libcrypto's SHA-1 is a benchmark's yardstick (both widths)
    googletest libgtest-dev libbenchmark-dev libssl-dev
    # libdeflate-dev and zlib1g-dev: the decompression benchmark's yardsticks
    libdeflate-dev
    gnu-efi qemu-user
    clang libclang-rt-14-dev zlib1g-dev libssl-dev:i386
    linux-headers-amd64 qemu-system-x86 busybox-static cpio
    ovmf ovmf-ia32 mtools dosfstools
    # acpica-tools: iasl compiles the tests' DSDTs from their ASL sources
    acpica-tools
    # osslsigncode and sbsigntool sign the image verification tests' PE fixtures
    osslsigncode sbsigntool
    # clang-format: tools/check-format.sh checks the sources' layout
    clang-format
  )
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: ${missing[*]}"
  # The 32-bit tree's libcrypto is an i386 package.
  if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
  fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The utility driver's QEMU guests boot Debian's kernels of the installed
# headers' release: amd64 for the 64-bit program, 686-pae for the 32-bit
# one. Their packages (and, for the 32-bit guest, the i386 headers and
# busybox) are only downloaded into a cache under out/, never installed:
# the guests unpack what they need from them.
[ "$demo" -eq 0 ] || exit 0
cache="$(cd "$(dirname "$0")/.." && pwd)/out/kernel-cache"
headers=$(ls -d /usr/src/linux-headers-*-amd64 2>/dev/null | sort -V | tail -n 1)
if [ -n "$headers" ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  release=${headers#/usr/src/linux-headers-}
  release32=${release%-amd64}-686-pae
  wanted=("linux-image-$release" "linux-image-$release32:i386" "linux-headers-$release32:i386" "busybox-static:i386")
  files=("linux-image-${release}_*.deb" "linux-image-${release32}_*.deb" "linux-headers-${release32}_*.deb"
    "busybox-static_*_i386.deb")
  fetch=()
  for i in "${!wanted[@]}"; do
    ls "$cache"/${files[$i]} >/dev/null 2>&1 || fetch+=("${wanted[$i]}")
  done
  if [ ${#fetch[@]} -gt 0 ]; then
    mkdir -p "$cache"
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
      $sudo dpkg --add-architecture i386
      $sudo apt-get update -qq
    fi
    echo "downloading: ${fetch[*]}"
    (cd "$cache" && { apt-get download -qq "${fetch[@]}" 2>/dev/null ||
      { $sudo apt-get update -qq && apt-get download -qq "${fetch[@]}"; }; }) >/dev/null
  fi
fi
