#!/bin/sh
# profile_scenes.sh - the camera build's cost per frame, scene by scene,
# beside the 2.2 M instruction budget, and the host calls by the code that
# makes them: `kvhost profile` on the default run and on a second seed with
# 40 ms of work after each present. About two minutes a run; the two run
# side by side.
set -eu
cd "$(dirname "$0")/.."
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
./build/kvhost profile build/demo.mo >"$out/default.txt" 2>&1 &
./build/kvhost profile build/demo.mo --seed 7 --work-ms 40 >"$out/seed7.txt" 2>&1 &
wait
for run in default seed7; do
  echo "== $run =="
  sed -n '/^per frame, by scene/,/^hottest/{/^hottest/d;p;}' "$out/$run.txt"
done
