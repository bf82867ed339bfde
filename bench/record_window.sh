#!/bin/sh
# record_window.sh - the recording's speed and the window's frame time.
#
#   bench/record_window.sh [RUNS]
#
# Recording: the whole demo to an MP4 (the defaults: 1440 x 960, H.264 and
# AAC through ffmpeg), RUNS times (default 1); prints each run's wall time,
# its speed as a multiple of real time, and the CPU seconds it took, the
# encoder's included (the figure that does not depend on how busy the
# machine is).
#
# Window: 10 s of the demo from 20 s on (the starfield) at --scale 2 on the
# display, or under an Xvfb of its own when there is none, with the dummy
# sound driver; prints what the window's summary says a frame took to draw
# (palette to texture, copy, present), for SDL's own choice of renderer and
# for the software one.
set -eu
cd "$(dirname "$0")/.."
runs=${1:-1}
tmp=$(mktemp -d)
xvfb=""
trap 'rm -rf "$tmp"; [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null; true' EXIT

demo_s=$(./build/kvhost run --headless | sed -n 's/^  virtual time *\([0-9]*\) ms.*/\1/p')
echo "the demo runs $demo_s ms of virtual time"
i=1
while [ "$i" -le "$runs" ]; do
  /usr/bin/time -f "%e %U %S" -o "$tmp/time" ./build/kvhost run --record "$tmp/demo.mp4" >/dev/null
  read -r wall user sys < "$tmp/time"
  awk -v w="$wall" -v u="$user" -v s="$sys" -v d="$demo_s" -v i="$i" 'BEGIN {
    printf "record run %d: %.2f s wall, %.1fx real time; %.1f CPU s (%.2f CPU s a second of video)\n",
           i, w, d / 1000 / w, u + s, (u + s) / (d / 1000) }'
  i=$((i + 1))
done
ls -l "$tmp/demo.mp4" | awk '{ printf "video size: %.1f MB\n", $5 / 1e6 }'
echo "load average while measuring: $(cut -d' ' -f1-3 /proc/loadavg)"

if [ -z "${DISPLAY:-}" ]; then
  exec 3>"$tmp/displayfd"
  Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  for _ in $(seq 50); do [ -s "$tmp/displayfd" ] && break; sleep 0.1; done
  export DISPLAY=":$(cat "$tmp/displayfd")"
  echo "window under Xvfb on $DISPLAY"
fi
for renderer in "" software; do
  line=$(SDL_AUDIODRIVER=dummy SDL_RENDER_DRIVER=$renderer \
         ./build/kvhost run --scale 2 --from 20000 --to 30000 | grep '^  window')
  echo "window (${renderer:-SDL's choice of} renderer):${line#  window}"
done
