#!/usr/bin/env bash
# Builds the 64-bit Linux program for the simulated machine and makes a fresh
# simulated machine whose flash holds a ROM image of the ROM image builder,
# beside a new image of the same firmware (new.rom) that differs in every
# region. The real machine is never touched: the simulated program reaches
# only the machine directory. Everything it makes lies under out/.
#
# Without words: updates the machine's boot block, main block and NVRAM from
# new.rom, as a configured program whose built-in command line names those
# regions does, then shows region by region which parts of the flash
# changed, that the machine's ROM holes, SLP holes and OEM activation key
# were kept, and the flash requests of the run. Then the capsule update on a
# machine whose firmware takes signed images only: the plain program with a
# signed new.rom alone, which takes the default words /p /b /capsule /qzul
# and hands the image to the firmware, the prompt to switch off answered
# yes, the machine started again (mkmachine --boot), whose firmware writes
# the pending capsule's boot and main blocks, and the flash compared before
# and after in the same way (now with the file's OEM key).
# With words: runs the plain program with them on a machine whose firmware
# takes signed images only, beside a signed new.rom (at
# out/demo-machine/new.rom), and says where the machine's trace is.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/install-deps.sh" demo
# A tree of its own, without the tests and benchmarks and what they need.
build="$root/out/demo"
mkdir -p "$root/out"
echo "--- building in $build: the Linux program linked with a simulated machine (MovraneLnx64-sim),"
echo "    the machine and ROM image builders (mkmachine, mkrom) and packer; the first build takes a few minutes"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_TESTS=OFF -DKIV_BENCHMARKS=OFF \
  >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
# The build's own percentage, on one line; its whole output stays in the log.
# One target for the four programs: with each named, make counts each one's
# percentage to 100 in turn.
if ! cmake --build "$build" -j "$(nproc)" --target demo-programs 2>&1 |
  tee "$build.build.log" |
  awk '/^\[ *[0-9]+(%|\/[0-9]+)\]/ { p = $0; sub(/\].*/, "]", p); if (p != last) { printf "\r    built %s ", p; last = p; fflush() } }
       END { if (last != "") print "" }'; then
  echo "--- the build failed; the end of $build.build.log:"
  tail -n 30 "$build.build.log"
  exit 1
fi
echo "--- built"
machine="$root/out/demo-machine"
rm -rf "$machine"
system_words="--seed 1 --holes 0x000F --oem-key SYSTEM-OEM-KEY"
new_words="--seed 2 --holes 0x000F --oem-key NEW-FILE-OEM-KEY"

status=0
if [ $# -gt 0 ]; then
  # The plain program's own use is a signed file that it hands to the
  # firmware: the machine's firmware takes signed images only, as the second
  # machine below, and new.rom is signed.
  "$build/mkmachine" --secure-flash 7,3 --rom "$system_words" "$machine" >/dev/null
  "$build/mkrom" $new_words --signed "$machine/new.rom" >"$machine/new.rom.txt"
  MOVRANE_SIM_MACHINE="$machine" "$build/MovraneLnx64-sim" "$@" </dev/null || status=$?
  echo
  echo "--- exit status $status"
  echo "--- the machine's trace: $machine/trace.log ($(wc -l <"$machine/trace.log") lines)"
  exit "$status"
fi

"$build/mkmachine" --rom "$system_words" "$machine" >/dev/null
# The same image again, for the places of its holes.
"$build/mkrom" $system_words "$build/demo-system.rom" >"$machine/system.rom.txt"
"$build/mkrom" $new_words "$machine/new.rom" >"$machine/new.rom.txt"
# The builder leaves NVRAM erased in every image; the new firmware's NVRAM
# gets contents of its own (behind the volume's header, in its free space),
# so that the update shows NVRAM written too.
python3 - "$machine/new.rom" "$machine/new.rom.txt" <<'EOF'
import sys
nvram = next(int(words[1], 16) for words in map(str.split, open(sys.argv[2])) if words[:1] == ["volume"]
             and words[3] == "nvram")
with open(sys.argv[1], "r+b") as rom:
    rom.seek(nvram + 0x1000)
    rom.write(b"NEW-FILE-NVRAM-DEFAULTS " * 1024)
EOF

# The regions come from the program's built-in command line, as a vendor
# configures it; the file is the one word typed.
printf '/p /b /n' >"$build/demo-regions.item"
"$build/packer" "$build/MovraneLnx64-sim" "$build/MovraneLnx64-sim-regions" @CMD "$build/demo-regions.item"
cp "$machine/flash.bin" "$machine/flash-before.bin"
echo "--- MovraneLnx64 new.rom, built-in words: /p /b /n"
MOVRANE_SIM_MACHINE="$machine" "$build/MovraneLnx64-sim-regions" "$machine/new.rom" </dev/null || status=$?
echo
echo "--- exit status $status"

# What changed, region by region in 64 KiB blocks: "new" where the flash
# now holds the file's bytes, "new, but ..." where it holds the file's bytes
# and, in the same block, what the machine kept of its own (ROM holes, SLP
# holes, the OEM key), "not written" where the run leaves the machine's
# bytes, "erased ... alike" (a volume's free space) or "same" where flash
# and file held the same bytes all along.
# The arguments: the flash before, the flash after, the new file, the
# listings of the system image and of the file, the trace, where the BIOS
# image starts in the file, the regions the run writes (nvram, main, boot),
# whose OEM key the flash should hold after the run (machine or file) and
# why.
summary() {
  python3 - "$@" <<'EOF'
import sys
before, after, new = (open(path, "rb").read() for path in sys.argv[1:4])
system_listing, file_listing, trace = sys.argv[4:7]
# Where the BIOS image starts in new.rom: behind a signed header, if any.
shift = int(sys.argv[7], 16)
new = new[shift:]
written = sys.argv[8].split(",")
expected_key, key_reason = sys.argv[9:11]

def listing(path, offset):
    holes, volumes = {}, []
    for line in open(path):
        words = line.split()
        if words and words[0] in ("hole", "slp"):
            holes[(words[0], words[1])] = (int(words[2], 16) - offset, int(words[3], 16))
        elif words and words[0] == "volume":
            volumes.append((int(words[1], 16) - offset, int(words[2], 16), words[3]))
    return holes, volumes
system_holes, volumes = listing(system_listing, 0)
file_holes, _ = listing(file_listing, shift)

# The regions as the machine's image lays them out; what lies between its
# volumes are the non-critical blocks.
names = {"nvram": "NVRAM", "main": "main block", "boot": "boot block"}
regions, at = [], 0
for start, size, kind in sorted(volumes):
    if start > at:
        regions.append((at, start, "non-critical blocks", None))
    regions.append((start, start + size, names.get(kind, kind), kind))
    at = start + size
if at < len(after):
    regions.append((at, len(after), "non-critical blocks", None))

# What the machine kept of its own, and where it stood before.
kept = {name: (at, size) for name, (at, size) in system_holes.items() if name in file_holes
        and after[file_holes[name][0]:file_holes[name][0] + size] == before[at:at + size]}
keys = {"machine": b"SYSTEM-OEM-KEY", "file": b"NEW-FILE-OEM-KEY"}
machine_key_at = before.find(keys["machine"])

def machine_parts(start, end):
    rom = [n for (kind, n), (at, size) in sorted(kept.items()) if kind == "hole" and at < end and at + size > start]
    slp = [n for (kind, n), (at, size) in sorted(kept.items()) if kind == "slp" and at < end and at + size > start]
    parts = []
    if rom:
        parts.append("ROM holes " + " ".join(rom))
    if slp:
        parts.append("SLP holes " + " ".join(slp))
    if start <= machine_key_at < end and keys["machine"] in after[start:end]:
        parts.append("OEM key")
    return " and ".join(parts)

block = 0x10000
rows = []
for region_start, region_end, name, kind in regions:
    for start in range(region_start, region_end, block):
        a, b, n = (data[start:start + block] for data in (after, before, new))
        if kind not in written:
            state = "not written" if a == b else "CHANGED, though not written"
        elif a == n and a != b:
            state = "new"
        elif a == n:
            state = "erased in flash and file alike" if a == bytes([0xFF]) * len(a) else "same in flash and file"
        elif a == b:
            state = "NOT WRITTEN"
        else:
            state = "new, but for the machine's " + (machine_parts(start, start + block) or "bytes")
        if rows and rows[-1][2] == name and rows[-1][3] == state:
            rows[-1][1] = start + block
        else:
            rows.append([start, start + block, name, state])
print("--- the flash after the update, against before and new.rom:")
for start, end, name, state in rows:
    print(f"  0x{start:07X}-0x{end - 1:07X}  {name:<20} {state}")

in_flash = [owner for owner, word in keys.items() if word in after]
owner = in_flash[0] if len(in_flash) == 1 else "neither" if not in_flash else "both"
verdict = "as expected" if owner == expected_key else f"NOT AS EXPECTED (the {expected_key}'s key should be)"
print(f"  OEM key in flash: the {owner}'s" + (f" {keys[owner].decode()}" if owner in keys else "")
      + f", {verdict}: {key_reason}")
# Each of the machine's holes must now stand where the file has that hole.
rom = sorted(n for kind, n in kept if kind == "hole")
slp = sorted(n for kind, n in kept if kind == "slp")
print(f"  holes of the machine kept: {len(kept)} of {len(system_holes)}: {len(rom)} ROM holes"
      f" ({' '.join(rom)}) and {len(slp)} SLP holes ({' '.join(slp)})")
requests = {"0x21": "read", "0x22": "erase", "0x23": "write"}
counts = dict.fromkeys(requests.values(), 0)
for line in open(trace):
    for value, name in requests.items():
        if line.startswith(f"smi port=0xb2 value={value} "):
            counts[name] += 1
print("--- the flash requests in the trace: " + ", ".join(f"{n} {name}" for name, n in counts.items()))
EOF
}
summary "$machine/flash-before.bin" "$machine/flash.bin" "$machine/new.rom" "$machine/system.rom.txt" \
  "$machine/new.rom.txt" "$machine/trace.log" 0 nvram,main,boot machine \
  "a runtime update keeps the machine's key (the utility carries it into the file's boot block before writing it)"
echo "--- the machine's trace: $machine/trace.log ($(wc -l <"$machine/trace.log") lines)"

# The capsule update: the firmware takes signed images only (capsule and
# runtime for the other areas, capsule and recovery for the boot block).
secure="$root/out/demo-secure-machine"
rm -rf "$secure"
"$build/mkmachine" --secure-flash 7,3 --rom "$system_words" "$secure" >/dev/null
"$build/mkrom" $new_words --signed "$secure/new.rom" >"$secure/new.rom.txt"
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
echo "  (the firmware's \"ROM holes kept\" counts the ROM holes alone; it keeps the SLP holes as well:"
echo "  \"holes of the machine kept\" below counts both, ROM holes plus SLP holes)"
summary "$secure/flash-before.bin" "$secure/flash.bin" "$secure/new.rom" "$machine/system.rom.txt" \
  "$secure/new.rom.txt" "$secure/trace.log" "${header:-0}" main,boot file \
  "the capsule is the signed file as it is (the utility cannot carry the machine's key into it without breaking its signature), and the firmware keeps only the ROM and SLP holes when it applies it"
[ "$capsule_status" -eq 0 ] || status=$capsule_status
echo "--- the secure machine's trace: $secure/trace.log ($(wc -l <"$secure/trace.log") lines)"
exit "$status"
