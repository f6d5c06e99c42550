#!/usr/bin/env bash
# Packs the guest's initramfs: busybox and its applets, the init script, the
# driver module, the guest test program and the static utility. The guest
# has paths of its own: debug information, which names the host's source
# and build directories, is stripped, and an image that still names one of
# the HOST_PATHs is refused.
#   make-initramfs.sh OUTPUT INIT MODULE TEST_PROGRAM UTILITY BUSYBOX HOST_PATH...
set -euo pipefail
output=$1 init=$2 module=$3 test_program=$4 utility=$5 busybox=$6
shift 6
root=$(mktemp -d)
chmod 755 "$root"
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,proc,sys,dev,tmp}
cp "$busybox" "$root/bin/busybox"
# The applet list of this machine's own busybox: the guest's may be of
# another architecture, the same version.
for applet in $(/bin/busybox --list-full); do
  [ -e "$root/$applet" ] || ln -s /bin/busybox "$root/$applet"
done
install -m 755 "$init" "$root/init"
# Only the debug sections go: the module keeps the symbols it is linked by.
strip --strip-debug -o "$root/varazidu_mod.ko" "$module"
strip --strip-debug -o "$root/driver_guest_test" "$test_program"
strip --strip-debug -o "$root/utility" "$utility"
chmod 644 "$root/varazidu_mod.ko"
chmod 755 "$root/driver_guest_test" "$root/utility"
for host_path in "$@"; do
  if named=$(grep -rlF -- "$host_path" "$root"); then
    echo "the guest image names the host path $host_path in:" ${named//$root/}
    exit 1
  fi
done
(cd "$root" && find . -print0 | LC_ALL=C sort -z | cpio --null -o -H newc --quiet) | gzip -n -1 >"$output"
