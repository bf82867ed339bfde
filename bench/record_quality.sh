#!/bin/bash
# record_quality.sh - the MP4 recording's speed, size and picture quality,
# on all the cores this machine has and on two.
#
#   bench/record_quality.sh [-t TO_MS] [-r RUNS] [-c CPUS] [ENCODER ...]
#
# ENCODER is PRESET,CRF[,X264OPTIONS] as kvhost's hidden --record-encoder
# takes it (like ultrafast,23,ref=4); "default" (the default) is the
# recording as kvhost chooses it by itself, which on two cores differs
# from the one on all of them. Each is recorded RUNS times (default 3) on
# every core and under `taskset -c CPUS` (two of them, default 0,1: pick
# two that nothing else runs on), the settings taken in turn inside each
# round so that a busy machine weighs on all of them alike; the median wall
# time of each is printed with its speed as a multiple of real time, and
# the load average before and after, since other work on the machine slows
# every figure.
#
# Beside the speed, the CPU seconds a run took, kvhost's and ffmpeg's
# together, for a second of film: the figure a busy machine changes least;
# on two cores a film at ten times real time may take at most 0.2.
#
# Quality is measured against the exact frames: the headless run's frames
# of the same span, each enlarged 2 x 2 with square pixels and put at the
# film's frame times (frame k what is on screen k/30 s after the start),
# held as a lossless reference. The film is decoded the way ffmpeg shows it
# (its BT.709 tags honoured) and compared in RGB with ffmpeg's psnr and ssim
# filters; the figures are over every frame of the film.
set -eu
cd "$(dirname "$0")/.."
to=-1
runs=3
two=0,1
while getopts t:r:c: o; do
  case $o in
    t) to=$OPTARG ;;
    r) runs=$OPTARG ;;
    c) two=$OPTARG ;;
    *) echo "usage: $0 [-t TO_MS] [-r RUNS] [-c CPUS] [ENCODER ...]" >&2; exit 2 ;;
  esac
done
[ "$(taskset -c "$two" nproc 2>/dev/null)" = 2 ] || { echo "$0: -c $two does not name two usable CPUs" >&2; exit 2; }
shift $((OPTIND - 1))
[ $# -gt 0 ] || set -- default
for tool in ffmpeg taskset /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$0: needs $tool" >&2; exit 1; }
done
kv=${KVHOST:-./build/kvhost}   # another build to measure, for comparisons
tmp=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] && echo "kept $tmp" || rm -rf "$tmp"' EXIT
span=()
[ "$to" -lt 0 ] || span=(--to "$to")

# The headless frames and the reference film made of them.
shut=()
[ "$to" -lt 0 ] || shut=(--shutdown-at "$to")
"$kv" run --headless --trace "$tmp/h.jsonl" --frames "$tmp/frames" "${shut[@]}" >/dev/null
# Before the first present the screen is the host's cleared buffer: black.
ffmpeg -v error -f lavfi -i color=black:s=720x480 -frames:v 1 -pix_fmt rgb24 "$tmp/frames/frame-00000.png"
mkdir "$tmp/seq"
awk -F'[:,}]' -v seq="$tmp/seq" -v frames="$tmp/frames" '
  /"ev":"select"/ { sel = $4 }
  /"ev":"present"/ { t[++n] = $4 }
  /"ev":"return"/ { end = $4 }
  END {
    k = 0; p = 0
    while ((k * 1000) < (end - sel) * 30) {
      tk = sel + int(k * 1000 / 30)
      while (p < n && t[p + 1] <= tk) p++
      printf "ln -s %s/frame-%05d.png %s/%06d.png\n", frames, p, seq, k
      k++
    }
  }' "$tmp/h.jsonl" | sh
frames=$(ls "$tmp/seq" | wc -l)
ffmpeg -v error -framerate 30 -i "$tmp/seq/%06d.png" -vf scale=1440:960:flags=neighbor -c:v ffv1 \
       -pix_fmt gbrp "$tmp/ref.mkv"
demo_s=$(awk "BEGIN { printf \"%.3f\", $frames / 30 }")
echo "reference: $frames frames ($demo_s s) of the headless run, enlarged 2 x 2, lossless"

# One recording, timed: prints its wall seconds and CPU seconds.
record() {   # CORES ENCODER OUT
  local pin=() enc=()
  [ "$1" = all ] || pin=(taskset -c "$1")
  [ "$2" = default ] || enc=(--record-encoder "$2")
  /usr/bin/time -f "%e %U %S" -o "$tmp/time" "${pin[@]}" "$kv" run --record "$3" "${span[@]}" "${enc[@]}" >/dev/null
  awk '{ printf "%.2f %.2f", $1, $2 + $3 }' "$tmp/time"
}

# The median of numbers given one a line.
median() { sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
declare -A walls cpus
name() { echo "$tmp/film-$1-$(echo "$2" | tr ',:=' '___').mp4"; }
for ((round = 1; round <= runs; round++)); do
  for cores in all "$two"; do
    for enc in "$@"; do
      read -r w c <<<"$(record "$cores" "$enc" "$tmp/film.mp4")"
      key="$cores $enc"
      walls[$key]+="$w"$'\n'
      cpus[$key]+="$c"$'\n'
      [ "$round" = 1 ] && mv "$tmp/film.mp4" "$(name "$cores" "$enc")"
    done
  done
done

# The x264 settings a film holds (its encoder writes them into the file),
# but the thread count, which follows the cores.
settings() {
  strings "$1" | grep -o 'x264 - core.*' | tr ' ' '\n' |
    grep -E '^(ref|scenecut|subme|me|trellis|bframes|cabac|8x8dct|deblock|crf|qp)=' | tr '\n' ' '
}
# PSNR and SSIM of a film against the reference.
quality() {
  ffmpeg -hide_banner -nostats -i "$1" -i "$tmp/ref.mkv" -lavfi \
    "[0:v]settb=1/30,setpts=N,scale=flags=neighbor+accurate_rnd+full_chroma_int,format=gbrp,split[a0][a1];
     [1:v]settb=1/30,setpts=N,split[b0][b1];[a0][b0]psnr;[a1][b1]ssim" -f null - 2>&1 |
    awk '/PSNR/ { for (i = 1; i <= NF; i++) if ($i ~ /^average:/) { sub("average:", "", $i); p = $i } }
         /SSIM/ { for (i = 1; i <= NF; i++) if ($i ~ /^All:/) { sub("All:", "", $i); s = $i } }
         END { printf "%s %s", p, s }'
}

printf "%-32s %6s %8s %6s %6s %8s %8s  %s\n" "encoder" "cores" "speed" "CPU/s" "MB" "PSNR dB" "SSIM" \
       "the x264 settings the file holds"
for enc in "$@"; do
  last_x="" last_q=""
  for cores in all "$two"; do
    film=$(name "$cores" "$enc")
    x=$(settings "$film")
    # The same settings on two cores make nearly the same film (x264's
    # threads differ, not its choices): measured once, on all cores.
    if [ "$x" != "$last_x" ]; then
      last_q=$(quality "$film")
      last_x=$x
    fi
    read -r psnr ssim <<<"$last_q"
    n=$(nproc)
    [ "$cores" = all ] || n=2
    wall=$(printf '%s' "${walls[$cores $enc]}" | median)
    cpu=$(printf '%s' "${cpus[$cores $enc]}" | median)
    printf "%-32s %6s %7.1fx %6.3f %6.1f %8.2f %8.5f  %s\n" "$enc" "$n" \
           "$(awk -v d="$demo_s" -v w="$wall" 'BEGIN { print d / w }')" \
           "$(awk -v d="$demo_s" -v c="$cpu" 'BEGIN { print c / d }')" \
           "$(stat -c %s "$film" | awk '{ print $1 / 1e6 }')" "$psnr" "$ssim" "$x"
  done
done
echo "speed: the median of $runs run(s), as a multiple of real time ($demo_s s of film over the wall time);"
echo "CPU/s: CPU seconds (kvhost and ffmpeg, user and system) for a second of film, the median;"
echo "2 cores: taskset -c $two; load average before: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg)"
