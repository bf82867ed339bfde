#!/bin/sh
# arm_run.sh - the whole default demo under emulation (build/demo.mo in the
# ARM loader, instructions counted by its block hook) beside the native
# run, each as a multiple of the demo's virtual time: above 1 is faster
# than the camera's real time, with what the camera's limits see of it
# (the stack at its deepest, the memory at its peak, the accesses checked
# for alignment), and the same of a run on --seed 7 --work-ms 40. Then the
# profile's run, for the instruction count and the emulator's speed with
# the profile's probes on.
set -eu
cd "$(dirname "$0")/.."
out=$(mktemp)
trap 'rm -f "$out"' EXIT

# wall MODULE...: runs kvhost with the arguments, prints wall ms.
wall() {
  t0=$(date +%s%N)
  ./build/kvhost "$@" >"$out"
  t1=$(date +%s%N)
  echo $(( (t1 - t0) / 1000000 ))
}

virtual_ms() { sed -n 's/^  virtual time *\([0-9]*\) ms.*/\1/p' "$out"; }

native_ms=$(wall run --headless build/demo.so)
vms=$(virtual_ms)
echo "native:    $native_ms ms wall for $vms ms virtual ($(echo "scale=1; $vms / $native_ms" | bc)x real time)"

# camera: the summary's lines for the stack, the memory and the alignment check.
camera() { sed -n 's/^  \(stack\|memory\|alignment\) */           \1: /p' "$out"; }

arm_ms=$(wall run --headless build/demo.mo)
echo "emulated:  $arm_ms ms wall for $(virtual_ms) ms virtual ($(echo "scale=2; $(virtual_ms) / $arm_ms" | bc)x real time)"
camera

arm_ms=$(wall run --headless --seed 7 --work-ms 40 build/demo.mo)
echo "emulated, --seed 7 --work-ms 40: $arm_ms ms wall for $(virtual_ms) ms virtual"
camera

prof_ms=$(wall profile build/demo.mo)
ins=$(sed -n 's/^  instructions *\([0-9]*\) .*/\1/p' "$out")
rands=$(sed -n 's/^  rand *\([0-9]*\) .*/\1/p' "$out")
echo "profile:   $prof_ms ms wall, $ins guest instructions" \
     "($(echo "scale=1; $ins / $prof_ms / 1000" | bc) M a second), $rands rand calls"
