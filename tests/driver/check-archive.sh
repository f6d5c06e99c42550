#!/usr/bin/env bash
# The driver's source archive is the same byte for byte whatever the times,
# modes and owners of the files it is packed from, and the build's archive
# is that archive.
#   check-archive.sh PACK_SCRIPT DRIVER_DIR BUILT_ARCHIVE
set -euo pipefail
pack=$1 driver=$2 built=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake -DSOURCE_PARENT="$driver" -DARCHIVE="$work/first.tgz" -P "$pack"
mkdir "$work/copy"
cp -r "$driver/DriverSource" "$work/copy/"
touch -d '2001-02-03 04:05:06' "$work/copy/DriverSource" "$work/copy/DriverSource"/*
chmod 600 "$work/copy/DriverSource"/*
chown -R 1234:1234 "$work/copy" 2>/dev/null || true
cmake -DSOURCE_PARENT="$work/copy" -DARCHIVE="$work/second.tgz" -P "$pack"
cmp "$work/first.tgz" "$work/second.tgz"
cmp "$work/first.tgz" "$built"
# The archive unpacks to the driver's folder and nothing else.
tar -tzf "$built" | grep -v '^DriverSource/' && exit 1
echo "archive reproducible: $(stat -c %s "$built") bytes"
