#!/bin/sh
# memcheck.sh - a whole headless run of the demo under Valgrind's memcheck:
# every read of memory never written, every access outside a block, every
# block the host or the module left allocated. Exits 1 on any error or leak
# (definite, indirect or possible), 0 when there is none, and prints
# memcheck's summary. Takes two to three minutes; not part of the
# tests. Extra arguments go to `kvhost run`, e.g. --work-ms 40.
#
#   make build && scripts/memcheck.sh
set -eu
cd "$(dirname "$0")/.."
command -v valgrind >/dev/null || {
  echo "memcheck.sh: valgrind is not installed (apt-get install valgrind)" >&2
  exit 2
}
[ -x build/kvhost ] && [ -f build/demo.so ] || {
  echo "memcheck.sh: build/kvhost and build/demo.so are not built; run make build" >&2
  exit 2
}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
status=0
valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,indirect,possible \
  --errors-for-leak-kinds=definite,indirect,possible --track-origins=yes \
  --error-exitcode=1 --log-file="$out/memcheck.log" \
  ./build/kvhost run --headless --trace "$out/trace.jsonl" --card build/card "$@" build/demo.so \
  > "$out/run.txt" || status=$?
cat "$out/run.txt"
sed -n '/HEAP SUMMARY/,$p' "$out/memcheck.log" | sed 's/^==[0-9]*== //'
if [ "$status" -ne 0 ]; then
  echo "memcheck.sh: kvhost exited $status; memcheck's report:" >&2
  sed 's/^==[0-9]*== //' "$out/memcheck.log" >&2
  exit 1
fi
echo "memcheck.sh: no error, no leak"
