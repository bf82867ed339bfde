#!/bin/sh
# fuzz.sh - builds and runs kvhost's libFuzzer targets (tests/fuzz/).
#
#   scripts/fuzz.sh [TARGET|all] [SECONDS]
#
# TARGET is module, source_diff, png, cli or arm_loader (default all); each runs for
# SECONDS (default 60). The build lives in build-fuzz/ (clang++, the host
# under ASan and UBSan with coverage); each target's corpus grows in
# build-fuzz/corpus/TARGET, seeded from tests/fuzz/TARGET/. A crash, leak
# or timeout leaves its input as build-fuzz/findings/TARGET/crash-* (or
# leak-*, timeout-*) and makes the script fail; replay one with
#   build-fuzz/tests/fuzz/fuzz_TARGET FILE
set -eu
cd "$(dirname "$0")/.."
target=${1:-all}
seconds=${2:-60}
all="module source_diff png cli arm_loader"
[ "$target" = all ] && targets=$all || targets=$target
for t in $targets; do
  case " $all " in *" $t "*) ;; *) echo "fuzz.sh: unknown target '$t' (expected one of: $all, all)" >&2; exit 2 ;; esac
done
if ! command -v clang++ >/dev/null; then
  echo "fuzz.sh: clang++ is not installed (Debian: clang and libclang-rt-dev)" >&2
  exit 1
fi

flags="-fsanitize=address,undefined,fuzzer-no-link -fno-omit-frame-pointer -g -O1"
if [ ! -f build-fuzz/build.ninja ]; then
  cmake -S . -B build-fuzz -G Ninja -DKV_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" >/dev/null
fi
cmake --build build-fuzz --target $(for t in $targets; do printf 'fuzz_%s ' "$t"; done)

status=0
for t in $targets; do
  corpus=build-fuzz/corpus/$t findings=build-fuzz/findings/$t
  mkdir -p "$corpus" "$findings"
  echo "== fuzz_$t for ${seconds}s"
  # The command-line target prints what a user would see: keep it quiet.
  quiet=""
  [ "$t" = cli ] && quiet="-close_fd_mask=3"
  if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
       "build-fuzz/tests/fuzz/fuzz_$t" "$corpus" "tests/fuzz/$t" \
       -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$findings/" $quiet 2>"build-fuzz/fuzz_$t.log"; then
    echo "fuzz_$t: FOUND A PROBLEM, see build-fuzz/fuzz_$t.log and $findings/" >&2
    status=1
  fi
  grep -E "^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)" \
       "build-fuzz/fuzz_$t.log" || tail -5 "build-fuzz/fuzz_$t.log"
done
exit $status
