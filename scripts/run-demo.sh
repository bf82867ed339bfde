#!/bin/sh
# run-demo.sh - plays the whole demo in the desktop host.
#
# With a display: in a window, in real time, with sound (keys: Space holds
# the half-shutter, P pauses, '.' steps, F8 saves a frame, M mutes, F11
# fullscreen, Escape quits). Without one (a server, CI): headless on the
# virtual clock, keeping the trace, the WAV and a contact sheet under
# build/run/, and a video of the whole run, build/run/demo.mp4, to watch
# elsewhere. Extra arguments go to every kvhost run.
set -eu
cd "$(dirname "$0")/.."

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec ./build/kvhost run "$@"
fi

out=build/run
mkdir -p "$out"
# One moment from the middle of each scene, in ms since the entry was selected.
sheet_at=8500,28500,41000,56000,73500,91000,103500,108500

./build/kvhost run --headless \
  --trace "$out/trace.jsonl" \
  --wav "$out/demo.wav" \
  --contact-sheet "$out/contact-sheet.png" --sheet-at "$sheet_at" \
  "$@"
./build/kvhost run --record "$out/demo.mp4" "$@"

echo "No display, so no window; output in $out/:"
echo "  $out/trace.jsonl        every host call on the virtual clock"
echo "  $out/demo.wav           the beeper"
echo "  $out/contact-sheet.png  one frame from each scene"
echo "  $out/demo.mp4           the whole run as a video with its sound (H.264 and AAC)"
echo "Every frame as a PNG: ./build/kvhost run --headless --frames $out/frames"
