#!/usr/bin/env bash
# Builds the driver module against kernel headers from a copy of its source
# and fails on any compiler or kbuild warning.
#   build-module.sh SOURCE_DIR HEADERS_DIR OUTPUT_KO LOG
set -euo pipefail
source=$1 headers=$2 output=$3 log=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$source" "$work/DriverSource"
if ! env -u MAKEFLAGS -u MAKELEVEL -u MFLAGS make -C "$headers" M="$work/DriverSource" modules >"$log" 2>&1; then
  cat "$log"
  exit 1
fi
if grep -E "warning:|WARNING:" "$log"; then
  echo "the module build gave warnings (see $log)"
  exit 1
fi
cp "$work/DriverSource/varazidu_mod.ko" "$output"
