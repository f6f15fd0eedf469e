#!/usr/bin/env bash
# Installs the Debian packages the project needs that this machine lacks.
set -euo pipefail

packages=(
  cmake ninja-build ccache g++ clang libclang-rt-14-dev lld
  libgtest-dev libgmock-dev libbenchmark-dev python3
  libunicorn-dev gcc-arm-none-eabi gcc-aarch64-linux-gnu binutils-arm-none-eabi binutils-aarch64-linux-gnu
)

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi
