#!/usr/bin/env bash
# Takes the kernel image out of the downloaded Debian kernel package whose
# release matches the headers: nothing is installed.
#   extract-kernel.sh CACHE_DIR RELEASE OUTPUT
set -euo pipefail
cache=$1 release=$2 output=$3
deb=$(ls "$cache"/linux-image-"$release"_*.deb 2>/dev/null | sort | tail -n 1)
if [ -z "$deb" ]; then
  echo "no linux-image-$release package in $cache (tools/install-deps.sh downloads it)"
  exit 1
fi
dpkg-deb --fsys-tarfile "$deb" | tar -xO "./boot/vmlinuz-$release" >"$output.tmp"
mv "$output.tmp" "$output"
