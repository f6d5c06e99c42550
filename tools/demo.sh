#!/usr/bin/env bash
# Builds the 64-bit Linux program for the simulated machine and makes a fresh
# simulated machine whose flash holds a ROM image of the ROM image builder,
# beside a new image of the same firmware (new.rom) that differs in every
# region. The real machine is never touched: the simulated program reaches
# only the machine directory.
#
# Without words: updates the machine's boot block, main block and NVRAM from
# new.rom, as a configured program whose built-in command line names those
# regions does, then shows which parts of the flash changed and that the
# machine's ROM holes and OEM activation key were kept. Then the capsule
# update on a machine whose firmware takes signed images only: the plain
# program with a signed new.rom alone, which takes the default words
# /p /b /capsule /qzul and hands the image to the firmware, the prompt
# to switch off answered yes, the machine started again (mkmachine --boot),
# whose firmware writes the pending capsule, and the flash compared before
# and after in the same way.
# With words: runs the utility with them on the machine (new.rom is at
# build/demo-machine/new.rom) and prints the machine's trace.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/install-deps.sh" demo
# A tree of its own, without the tests and benchmarks and what they need.
build="$root/build/demo"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_TESTS=OFF -DKIV_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target MovraneLnx64-sim mkmachine mkrom packer >/dev/null
machine="$root/build/demo-machine"
rm -rf "$machine"
system_words="--seed 1 --holes 0x000F --oem-key SYSTEM-OEM-KEY"
"$build/mkmachine" --rom "$system_words" "$machine" >/dev/null
# The same image again, for the places of its holes.
"$build/mkrom" $system_words "$build/demo-system.rom" >"$machine/system.rom.txt"
"$build/mkrom" --seed 2 --holes 0x000F --oem-key NEW-FILE-OEM-KEY "$machine/new.rom" >"$machine/new.rom.txt"

status=0
if [ $# -gt 0 ]; then
  MOVRANE_SIM_MACHINE="$machine" "$build/MovraneLnx64-sim" "$@" </dev/null || status=$?
  echo
  echo "--- exit status $status; the simulated machine's trace ($machine/trace.log):"
  cat "$machine/trace.log"
  exit "$status"
fi

# The regions come from the program's built-in command line, as a vendor
# configures it; the file is the one word typed.
printf '/p /b /n' >"$build/demo-regions.item"
"$build/packer" "$build/MovraneLnx64-sim" "$build/MovraneLnx64-sim-regions" @CMD "$build/demo-regions.item"
cp "$machine/flash.bin" "$machine/flash-before.bin"
echo "--- MovraneLnx64 new.rom, built-in words: /p /b /n"
MOVRANE_SIM_MACHINE="$machine" "$build/MovraneLnx64-sim-regions" "$machine/new.rom" </dev/null || status=$?
echo
echo "--- exit status $status"

# What changed, in 64 KiB blocks: "new" where the flash now holds the
# file's bytes, "mixed" where it holds both (the machine's holes or key kept
# in the file's block), "kept" where it holds what it held and the file
# differs, "same" where flash and file held the same bytes all along.
# The arguments: the flash before, the flash after, the new file, the
# listings of the system image and of the file, the trace, and where the BIOS
# image starts in the file.
summary() {
  python3 - "$@" <<'EOF'
import sys
before, after, new = (open(path, "rb").read() for path in sys.argv[1:4])
# Where the BIOS image starts in new.rom: behind a signed header, if any.
shift = int(sys.argv[7], 16)
new = new[shift:]

def holes(listing, offset):
    found = {}
    for line in open(listing):
        words = line.split()
        if words and words[0] in ("hole", "slp"):
            found[(words[0], words[1])] = (int(words[2], 16) - offset, int(words[3], 16))
    return found
block = 0x10000
runs = []
for start in range(0, len(after), block):
    a, b, n = (data[start:start + block] for data in (after, before, new))
    state = ("same" if a == n else "kept") if a == b else "new" if a == n else "mixed"
    if runs and runs[-1][2] == state:
        runs[-1][1] = start + block
    else:
        runs.append([start, start + block, state])
print("--- the flash after the update, against before and new.rom:")
for start, end, state in runs:
    print(f"  0x{start:07X}-0x{end - 1:07X}  {state}")
for word in (b"SYSTEM-OEM-KEY", b"NEW-FILE-OEM-KEY"):
    if word in before or word in new:
            print(f"  OEM key {word.decode()}: {'in flash' if word in after else 'not in flash'}")
# Each of the machine's holes must now stand where the file has that hole.
system_holes, file_holes = holes(sys.argv[4], 0), holes(sys.argv[5], shift)
kept = [name for name, (at, size) in system_holes.items() if name in file_holes
        and after[file_holes[name][0]:file_holes[name][0] + size] == before[at:at + size]]
print(f"  holes of the machine kept: {len(kept)} of {len(system_holes)} ({', '.join(' '.join(n) for n in sorted(kept))})")
requests = {"0x21": "read", "0x22": "erase", "0x23": "write"}
counts = dict.fromkeys(requests.values(), 0)
for line in open(sys.argv[6]):
    for value, name in requests.items():
        if line.startswith(f"smi port=0xb2 value={value} "):
            counts[name] += 1
print("--- the flash requests in the trace: " + ", ".join(f"{n} {name}" for name, n in counts.items()))
EOF
}
summary "$machine/flash-before.bin" "$machine/flash.bin" "$machine/new.rom" "$machine/system.rom.txt" \
  "$machine/new.rom.txt" "$machine/trace.log" 0
echo "--- the machine's trace: $machine/trace.log ($(wc -l <"$machine/trace.log") lines)"

# The capsule update: the firmware takes signed images only (capsule and
# runtime for the other areas, capsule and recovery for the boot block).
secure="$root/build/demo-secure-machine"
rm -rf "$secure"
"$build/mkmachine" --secure-flash 7,3 --rom "$system_words" "$secure" >/dev/null
"$build/mkrom" --seed 2 --holes 0x000F --oem-key NEW-FILE-OEM-KEY --signed "$secure/new.rom" >"$secure/new.rom.txt"
cp "$secure/flash.bin" "$secure/flash-before.bin"
echo
echo "--- MovraneLnx64 new.rom (signed): the default words /p /b /capsule /qzul; the prompt answered y"
capsule_status=0
echo y | MOVRANE_SIM_MACHINE="$secure" "$build/MovraneLnx64-sim" "$secure/new.rom" || capsule_status=$?
echo
echo "--- exit status $capsule_status; what the firmware was told and did:"
grep -E "^hxpr type 0x70 sub 8|^power-off" "$secure/trace.log" | sed 's/^/  /'
ls "$secure"/pending-capsule.* | sed "s|^$secure/|  pending: |"
echo "--- the machine starts again (mkmachine --boot): its firmware applies the capsule"
"$build/mkmachine" --boot "$secure"
grep "^start: pending" "$secure/trace.log" | sed 's/^/  /'
header=$(awk '$1 == "signed-header" { print $3 }' "$secure/new.rom.txt")
summary "$secure/flash-before.bin" "$secure/flash.bin" "$secure/new.rom" "$machine/system.rom.txt" \
  "$secure/new.rom.txt" "$secure/trace.log" "${header:-0}"
[ "$capsule_status" -eq 0 ] || status=$capsule_status
echo "--- the secure machine's trace: $secure/trace.log ($(wc -l <"$secure/trace.log") lines)"
exit "$status"
