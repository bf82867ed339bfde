#!/bin/sh
# deps.sh - installs the Debian packages the build needs, or says how to.
# As root it runs apt-get; otherwise it prints the exact command and fails.
set -eu

PACKAGES="cmake ninja-build make g++ clang lld llvm git libdeflate-dev
libgtest-dev libgmock-dev libbenchmark-dev libpng-dev zlib1g-dev libcli11-dev
libunicorn-dev gcc-arm-none-eabi"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" = 0 ]; then
  echo "Installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends $missing
else
  echo "Missing packages:$missing" >&2
  echo "Install them with:" >&2
  echo "  sudo apt-get install -y --no-install-recommends$missing" >&2
  exit 1
fi
