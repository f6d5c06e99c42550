#!/usr/bin/env bash
# The PEI modules' TE images are well formed (techeck) and relocate exactly
# the slots that the linked module's relative relocations name, no more and
# no fewer; each module has some (its PPI and notify descriptors and the
# hardware seam's table hold addresses).
#   check-te-modules.sh TECHECK DIRECTORY MODULE...
set -euo pipefail
techeck=$1 dir=$2
shift 2
for module in "$@"; do
  te_slots=$("$techeck" "$dir/$module.te")
  elf_slots=$(readelf -rW "$dir/$module.so" | awk '$3 == "R_386_RELATIVE" {print $1}' | sort)
  if [ -z "$elf_slots" ]; then
    echo "$module: no relocations in the linked module" >&2
    exit 1
  fi
  if [ "$te_slots" != "$elf_slots" ]; then
    echo "$module: the TE image relocates other slots than the module" >&2
    diff <(echo "$elf_slots") <(echo "$te_slots") >&2 || true
    exit 1
  fi
  echo "$module: $(echo "$te_slots" | wc -l) relocations"
done
