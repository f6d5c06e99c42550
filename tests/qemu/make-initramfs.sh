#!/usr/bin/env bash
# Packs the guest's initramfs: busybox and its applets, the init script, the
# driver module, the guest test program and the static utility.
#   make-initramfs.sh OUTPUT INIT MODULE TEST_PROGRAM UTILITY BUSYBOX
set -euo pipefail
output=$1 init=$2 module=$3 test_program=$4 utility=$5 busybox=$6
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
install -m 644 "$module" "$root/varazidu_mod.ko"
install -m 755 "$test_program" "$root/driver_guest_test"
install -m 755 "$utility" "$root/utility"
(cd "$root" && find . -print0 | LC_ALL=C sort -z | cpio --null -o -H newc --quiet) | gzip -n -1 >"$output"
