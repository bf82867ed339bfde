#!/bin/sh
# update-golden.sh - records the reference traces of the demo: every present
# (with its frame's CRC-32) and every note of a headless run with the
# bundled card, one file per set of run options:
#
#   demo         the default run: no work time, every pass lasts 33 ms
#   demo-work40  --work-ms 40: every frame overruns, so passes start on
#                multiples of 40 ms and land exactly on the scene limits
#
# Run it after a change that is meant to alter what the demo draws or plays,
# look at the frames, and commit the new references. Names given on the
# command line record only those references (default: all).
set -eu
cd "$(dirname "$0")/.."

# name, then the run options; test_golden.cpp runs the same table.
references='demo:
demo-work40:--work-ms 40'

names="$*"
[ -n "$names" ] || names=$(printf '%s\n' "$references" | cut -d: -f1)

trace=$(mktemp)
trap 'rm -f "$trace"' EXIT
for name in $names; do
  line=$(printf '%s\n' "$references" | grep "^$name:" || true)
  if [ -z "$line" ]; then
    echo "update-golden.sh: no reference named '$name'" >&2
    exit 2
  fi
  options=${line#*:}
  # shellcheck disable=SC2086 # the options are words
  ./build/kvhost run --headless $options --trace "$trace" --card build/card build/demo.so >/dev/null
  out=tests/golden/$name.jsonl
  grep -E '"ev":"(present|beep)"' "$trace" > "$out"
  echo "$out: $(grep -c present "$out") presents, $(grep -c beep "$out") notes"
done
