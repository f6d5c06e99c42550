#!/usr/bin/env bash
# Checks that the C++ sources are laid out as .clang-format says, with
# clang-format 14: every tracked .cpp and .h file outside driver/ (the
# kernel driver follows the kernel's own style). Prints the files that
# differ and fails when there is one.
#
#   tools/check-format.sh          check
#   tools/check-format.sh --fix    reformat the checked files in place
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root" || exit 1

fix=0
for word in "$@"; do
  case $word in
    --fix) fix=1 ;;
    *) echo "usage: $0 [--fix]" >&2; exit 2 ;;
  esac
done

formatter=$(command -v clang-format-14 || command -v clang-format) || {
  echo "check-format: clang-format 14 is not installed (tools/install-deps.sh)" >&2
  exit 1
}

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  files=$(git ls-files -- '*.cpp' '*.h')
else
  files=$(find . -path ./out -prune -o \( -name '*.cpp' -o -name '*.h' \) -print | sed 's|^\./||')
fi
files=$(grep -v '^driver/' <<<"$files")

if [ "$fix" -eq 1 ]; then
  xargs -r -n 40 -P 2 "$formatter" -i <<<"$files"
  exit $?
fi

# One line per file that differs: clang-format's own warnings name the
# first place in each.
differ=$(xargs -r -n 40 -P 2 "$formatter" --dry-run <<<"$files" 2>&1 | sed -nE 's/^([^:]+):[0-9]+:[0-9]+: (warning|error): .*/\1/p' |
  sort -u)
if [ -n "$differ" ]; then
  echo "check-format: not formatted as .clang-format says (tools/check-format.sh --fix):"
  sed 's/^/  /' <<<"$differ"
  exit 1
fi
echo "check-format: $(wc -l <<<"$files") files formatted"
