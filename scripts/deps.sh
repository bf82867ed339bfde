#!/bin/sh
# deps.sh - installs the Debian packages the build needs, or says how to.
# As root it runs apt-get; otherwise it prints the exact command and fails.
#
#   scripts/deps.sh                what make build needs
#   scripts/deps.sh web            and what make web and the web tests need
#                                  (emscripten, chromium)
#   scripts/deps.sh web-optional   the same, but missing web packages only
#                                  earn a note when not root: make test runs,
#                                  and the web tests skip saying why
set -eu

PACKAGES="cmake ninja-build make g++ clang lld llvm git libdeflate-dev
libgtest-dev libgmock-dev libbenchmark-dev libpng-dev zlib1g-dev libcli11-dev
libunicorn-dev gcc-arm-none-eabi libclang-rt-14-dev
libsdl2-dev ffmpeg xvfb"
WEB_PACKAGES="emscripten chromium"

missing_of() {
  out=""
  for p in $1; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      out="$out $p"
    fi
  done
  echo "$out"
}

missing=$(missing_of "$PACKAGES")
web_missing=""
case "${1:-}" in
  web|web-optional) web_missing=$(missing_of "$WEB_PACKAGES") ;;
  "") ;;
  *) echo "deps.sh: unknown argument '$1' (none, web or web-optional)" >&2; exit 2 ;;
esac
[ -z "$missing$web_missing" ] && exit 0

if [ "$(id -u)" = 0 ]; then
  echo "Installing:$missing$web_missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends $missing $web_missing
  exit 0
fi
if [ -z "$missing" ] && [ "${1:-}" = web-optional ]; then
  echo "deps.sh: note: without$web_missing the web tests are skipped; install with:" >&2
  echo "  sudo apt-get install -y --no-install-recommends$web_missing" >&2
  exit 0
fi
echo "Missing packages:$missing$web_missing" >&2
echo "Install them with:" >&2
echo "  sudo apt-get install -y --no-install-recommends$missing$web_missing" >&2
exit 1
