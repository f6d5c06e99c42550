#!/usr/bin/env bash
# Unpacks a downloaded Debian package into a directory without installing
# it. For kernel headers of another architecture, the build scripts are
# taken from this machine's kbuild package of the same version, so the
# module builds here.
#   extract-debian-package.sh CACHE_DIR PACKAGE_PATTERN DESTINATION
set -euo pipefail
cache=$1 pattern=$2 destination=$3
deb=$(ls "$cache"/$pattern 2>/dev/null | sort | tail -n 1)
if [ -z "$deb" ]; then
  echo "no package $pattern in $cache (tools/install-deps.sh downloads it)"
  exit 1
fi
rm -rf "$destination"
mkdir -p "$destination"
dpkg-deb -x "$deb" "$destination"
for headers in "$destination"/usr/src/linux-headers-*; do
  [ -L "$headers/scripts" ] || continue
  kbuild=$(readlink "$headers/scripts")
  kbuild=/usr/lib/${kbuild#../../lib/}
  kbuild=${kbuild%/scripts}
  [ -d "$kbuild" ] || { echo "this machine has no $kbuild"; exit 1; }
  ln -sfn "$kbuild/scripts" "$headers/scripts"
  ln -sfn "$kbuild/tools" "$headers/tools"
done
touch "$destination"
