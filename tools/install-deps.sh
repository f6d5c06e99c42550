#!/usr/bin/env bash
# Installs what the build and the tests need, non-interactively, from
# Debian's packages. Packages already present are not fetched again.
set -euo pipefail
packages=(
  g++ g++-multilib cmake make binutils
  googletest libgtest-dev libbenchmark-dev
  gnu-efi qemu-user
  clang libclang-rt-14-dev zlib1g-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
