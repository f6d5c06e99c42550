# The OVMF guests' shared steps, sourced by run-uefi-guest.sh and
# run-uefi-sim-guest.sh.

# make_esp_disk DISK: a 48 MiB disk with one MBR partition of the EFI system
# type at 1 MiB, FAT16 (mtools reach it as "DISK@@1M").
make_esp_disk() {
  local disk=$1
  truncate -s 48M "$disk"
  python3 - "$disk" <<'PY'
import struct, sys
start, count = 2048, 48 * 2048 - 2048
mbr = bytearray(512)
# no CHS addressing: the firmware reads the LBA fields
mbr[446:462] = struct.pack('<B3sB3sII', 0, b'\xff\xff\xff', 0xEF, b'\xff\xff\xff', start, count)
mbr[510:512] = b'\x55\xaa'
with open(sys.argv[1], 'r+b') as f:
    f.write(mbr)
PY
  mkfs.vfat --offset 2048 -F 16 "$disk" $(((48 * 2048 - 2048) / 2)) >/dev/null
}

# boot_ovmf x64|ia32 WORK DISK LIMIT KEY [MEMORY_MIB]: boots OVMF once with
# the disk and MEMORY_MIB of memory (256 by default), the serial console in
# WORK/serial.log, KEY typed on the serial line once a second (it skips the
# shell's countdown and answers prompts; a key typed before a prompt is
# dropped, so they keep coming). Sets guest_status to QEMU's status (124 or
# 137: timed out); 1 for an unknown architecture.
boot_ovmf() {
  local arch=$1 work=$2 disk=$3 limit=$4 key=$5 memory=${6:-256}
  local qemu
  case $arch in
    x64)
      qemu=(qemu-system-x86_64 -machine pc -bios /usr/share/ovmf/OVMF.fd) ;;
    ia32)
      # Only a Secure Boot build exists for IA-32: SMM and a secure flash.
      cp /usr/share/OVMF/OVMF32_VARS_4M.fd "$work/vars.fd"
      qemu=(qemu-system-i386 -machine q35,smm=on -global driver=cfi.pflash01,property=secure,value=on
        -drive if=pflash,format=raw,unit=0,readonly=on,file=/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd
        -drive if=pflash,format=raw,unit=1,file="$work/vars.fd") ;;
    *) echo "unknown architecture $arch"; guest_status=1; return ;;
  esac
  local start end
  start=$(date +%s.%N)
  (for _ in $(seq 1 "$limit"); do printf '%s' "$key"; sleep 1; done) |
    timeout --foreground -k 5 "$limit" "${qemu[@]}" -m "$memory" -drive file="$disk",format=raw \
      -display none -serial stdio -monitor none -no-reboot -nic none >"$work/serial.log" 2>&1
  guest_status=${PIPESTATUS[1]}
  end=$(date +%s.%N)
  awk -v a="$arch" -v s="$start" -v e="$end" -v q="$guest_status" \
    'BEGIN { printf "guest: %s booted and powered off in %.1f s (QEMU status %d)\n", a, e - s, q }'
}

# The serial console's last lines, without the terminal's escapes.
serial_tail() {
  sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g' "$1/serial.log" | tail -n 30
}

# machine_memory_pieces MACHINE...: what each machine's memory holds, for
# the UEFI test application, which places it in the guest's memory: the
# pieces of dev/mem that hold data and the Tallow memory of firmware.conf
# (zeros), as records {u64 address, u64 length, u32 stored, the stored
# bytes} in MACHINE/dev/mem-pieces.
machine_memory_pieces() {
  python3 - "$@" <<'PY'
import os, re, struct, sys
for machine in sys.argv[1:]:
    records = []
    fd = os.open(machine + '/dev/mem', os.O_RDONLY)
    size, at = os.fstat(fd).st_size, 0
    while at < size:
        try:
            at = os.lseek(fd, at, os.SEEK_DATA)
        except OSError:
            break
        end = os.lseek(fd, at, os.SEEK_HOLE)
        # a file system that keeps no holes shows the whole file as data
        assert end - at <= 1 << 20, 'dev/mem has no holes here'
        data = os.pread(fd, end - at, at)
        records.append(struct.pack('<QQI', at, len(data), len(data)) + data)
        at = end
    os.close(fd)
    with open(machine + '/firmware.conf') as conf:
        for line in conf:
            memory = re.match(r'tallow-memory\s+(\S+)\+(\S+)', line)
            if memory:
                records.append(struct.pack('<QQI', int(memory[1], 0), int(memory[2], 0), 0))
    with open(machine + '/dev/mem-pieces', 'wb') as out:
        out.write(b''.join(records))
PY
}
