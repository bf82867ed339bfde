#!/bin/sh
# demo_run.sh - wall time of the whole demo, headless, with the trace on
# (every present checksummed). Prints each of five runs and the best.
set -eu
cd "$(dirname "$0")/.."
trace=$(mktemp)
trap 'rm -f "$trace"' EXIT
best=""
for i in 1 2 3 4 5; do
  t0=$(date +%s%N)
  ./build/kvhost run --headless --trace "$trace" >/dev/null
  t1=$(date +%s%N)
  ms=$(( (t1 - t0) / 1000000 ))
  echo "run $i: $ms ms"
  if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
done
echo "whole demo, headless with trace: best of 5 is $best ms" \
     "($(grep -c '"ev":"present"' "$trace") presents checksummed)"
