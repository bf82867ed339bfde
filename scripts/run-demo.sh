#!/bin/sh
# run-demo.sh - plays the whole demo in the desktop host, headless on the
# virtual clock, and keeps what it made under build/run/.
set -eu
cd "$(dirname "$0")/.."

out=build/run
mkdir -p "$out"
# One moment from the middle of each scene, in ms since the entry was selected.
sheet_at=8500,28500,41000,56000,73500,91000,103500,108500

./build/kvhost run --headless \
  --trace "$out/trace.jsonl" \
  --wav "$out/demo.wav" \
  --contact-sheet "$out/contact-sheet.png" --sheet-at "$sheet_at" \
  "$@"

echo "Output in $out/: trace.jsonl (every call on the virtual clock), demo.wav (the beeper)," \
     "contact-sheet.png (one frame from each scene)."
echo "Every frame as a PNG: ./build/kvhost run --headless --frames $out/frames"
