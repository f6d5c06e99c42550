#!/usr/bin/env bash
# Writes the NIC driver's trust anchor as a C++ array.
#   nic-fmp-anchor.sh ANCHOR|none OUTPUT.h RELEASE(0|1) PKI_SCRIPT WORK_DIR
# ANCHOR: a 4-byte big-endian length and one DER certificate. Without one,
# a test anchor is made (its subject says "never ship"); a release build
# refuses a test anchor, made here or handed in.
set -euo pipefail
anchor=$1 output=$2 release=$3 pki=$4 work=$5
if [ "$anchor" = none ]; then
  bash "$pki" "$work"
  openssl x509 -in "$work/root.pem" -outform DER -out "$work/root.der"
  size=$(stat -c %s "$work/root.der")
  printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $((size >> 24 & 255)) $((size >> 16 & 255)) $((size >> 8 & 255)) \
    $((size & 255)))" >"$work/anchor.bin"
  cat "$work/root.der" >>"$work/anchor.bin"
  anchor=$work/anchor.bin
fi
if [ "$release" = 1 ] && grep -aq 'never ship' "$anchor"; then
  echo "A release build does not take the test trust anchor: set KIV_NIC_FMP_TRUST_ANCHOR" >&2
  exit 1
fi
size=$(stat -c %s "$anchor")
declared=$(od -An -tu1 -N4 "$anchor" | awk '{print $1 * 16777216 + $2 * 65536 + $3 * 256 + $4}')
if [ "$size" -le 4 ] || [ "$declared" -ne $((size - 4)) ]; then
  echo "$anchor: not a 4-byte big-endian length and that many DER bytes" >&2
  exit 1
fi
{
  echo '// Generated from the build'"'"'s trust anchor; do not edit.'
  echo '#pragma once'
  echo '#include "KivBase.h"'
  echo 'inline constexpr u8 kNicFmpTrustAnchor[] = {'
  od -An -v -tx1 "$anchor" | sed 's/ \([0-9a-f][0-9a-f]\)/0x\1, /g'
  echo '};'
} >"$output.tmp"
mv "$output.tmp" "$output"
