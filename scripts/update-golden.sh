#!/bin/sh
# update-golden.sh - records the reference trace of the demo: every present
# (with its frame's CRC-32) and every note of a default headless run with
# the bundled card. Run it after a change that is meant to alter what the
# demo draws or plays, look at the frames, and commit the new reference.
set -eu
cd "$(dirname "$0")/.."
trace=$(mktemp)
trap 'rm -f "$trace"' EXIT
./build/kvhost run --headless --trace "$trace" --card build/card build/demo.so >/dev/null
grep -E '"ev":"(present|beep)"' "$trace" > tests/golden/demo.jsonl
echo "tests/golden/demo.jsonl: $(grep -c present tests/golden/demo.jsonl) presents," \
     "$(grep -c beep tests/golden/demo.jsonl) notes"
