#!/usr/bin/env bash
# CPU speed of sorvik-emu-user against qemu-arm on one deterministic ARMv4
# program (tests/cpu-arm/bench.c).  Both execute the same instructions, so
# the speed ratio is qemu's run time over ours.  Then the same work on the
# board (tests/board-arm/bench.c: sorvik-emu, MMU and caches on), in each
# cache mode.  Targets, all from this one run: the user harness at least
# 0.6 of qemu-arm's speed, the board with its default caches at least 0.55
# of qemu-arm's instructions per second, and the strict cache model at
# least 0.8 of the default's.  A miss is NOT met, counted in the summary at
# the end and a non-zero exit.
#
#   tools/bench-cpu.sh BUILD_DIR        (BENCH_RUNS=N: best of N, default 3;
#                                        BENCH_DISPATCH=MODE: both emulators'
#                                        --dispatch, default theirs)
set -euo pipefail

build=${1:?usage: bench-cpu.sh BUILD_DIR}
runs=${BENCH_RUNS:-3}
dispatch=()
[ -z "${BENCH_DISPATCH:-}" ] || dispatch=(--dispatch "$BENCH_DISPATCH")
emu=$build/emu/sorvik-emu-user
prog=$build/arm/tests/cpu-arm/cpu-bench
board_emu=$build/emu/sorvik-emu
board_prog=$build/arm/tests/board-arm/board-bench
ref=${QEMU_ARM:-qemu-arm}

[ -x "$emu" ] || { echo "bench-cpu: $emu not built" >&2; exit 1; }
[ -f "$prog" ] || { echo "bench-cpu: $prog not built" >&2; exit 1; }
[ -x "$board_emu" ] || { echo "bench-cpu: $board_emu not built" >&2; exit 1; }
[ -f "$board_prog" ] || { echo "bench-cpu: $board_prog not built" >&2; exit 1; }
command -v "$ref" >/dev/null || { echo "bench-cpu: $ref not found" >&2; exit 1; }

tmp=$(mktemp -d)
# shellcheck source=tools/bench-verdict.sh
. "$(dirname "$0")/bench-verdict.sh"
bench_verdicts_begin bench-cpu 'rm -rf "$tmp"'

# Wall time of one run in seconds; stdout to $tmp/out.NAME, stderr to $tmp/err.NAME.
timed() {
  local name=$1; shift
  local t0=$EPOCHREALTIME
  "$@" >"$tmp/out.$name" 2>"$tmp/err.$name" || {
    echo "bench-cpu: $name failed: $(tail -1 "$tmp/err.$name")" >&2; exit 1; }
  local t1=$EPOCHREALTIME
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }'
}

best() { printf '%s\n' "$@" | sort -g | head -1; }

emu_times=() ref_times=()
for ((i = 0; i < runs; i++)); do
  emu_times+=("$(timed emu "$emu" --stats "${dispatch[@]}" "$prog")")
  ref_times+=("$(timed ref "$ref" -cpu sa1110 "$prog")")
done

if ! cmp -s "$tmp/out.emu" "$tmp/out.ref"; then
  echo "bench-cpu: the two runs printed different results:" >&2
  diff "$tmp/out.ref" "$tmp/out.emu" >&2 || true
  exit 1
fi

insns=$(sed -n 's/^sorvik-emu-user: \([0-9]*\) instructions.*/\1/p' "$tmp/err.emu")
[ -n "$insns" ] || { echo "bench-cpu: no instruction count from $emu --stats" >&2; exit 1; }
emu_t=$(best "${emu_times[@]}")
ref_t=$(best "${ref_times[@]}")

echo "cpu-bench: $(cat "$tmp/out.emu")"
awk -v n="$insns" -v e="$emu_t" -v q="$ref_t" -v runs="$runs" "$bench_awk"'BEGIN {
  printf "instructions:          %d\n", n
  printf "sorvik-emu-user:       %.3f s  %.1f M instructions/s  (best of %d)\n", e, n / e / 1e6, runs
  printf "qemu-arm -cpu sa1110:  %.3f s  %.1f M instructions/s  (best of %d)\n", q, n / q / 1e6, runs
  printf "speed ratio sorvik-emu-user / qemu-arm: %.3f  (target at least 0.6: %s)\n", q / e,
    target("speed ratio sorvik-emu-user / qemu-arm", sprintf("%.3f", q / e), ">=", 0.6)
}'

# The board: the instruction count from --stats, the best host time of the runs.
board_rate() {
  local name=$1; shift
  local times=() t
  for ((i = 0; i < runs; i++)); do
    t=$(timed "$name" "$board_emu" --stats --rtc-time 0 "${dispatch[@]}" "$@" "$board_prog" </dev/null)
    times+=("$t")
  done
  if ! cmp -s "$tmp/out.$name" "$tmp/out.ref"; then
    echo "bench-cpu: the board run ($name) printed a different result:" >&2
    diff "$tmp/out.ref" "$tmp/out.$name" >&2 || true
    exit 1
  fi
  # A strict run measures the caches' model only while the guest has them on.
  if [[ " $* " == *" --cache strict "* ]]; then
    python3 "$(dirname "$0")/../tests/ktest/strict_caches.py" "$tmp/err.$name" || exit 1
  fi
  local n
  n=$(sed -n 's/^sorvik-emu: \([0-9]*\) instructions.*/\1/p' "$tmp/err.$name")
  [ -n "$n" ] || { echo "bench-cpu: no instruction count from $board_emu --stats" >&2; exit 1; }
  awk -v n="$n" -v e="$(best "${times[@]}")" -v runs="$runs" -v what="$name" -v rate="$tmp/rate.$name" 'BEGIN {
    printf "sorvik-emu board, %-7s %.3f s  %.1f M instructions/s  (MMU on, best of %d)\n", what ":", e, n / e / 1e6, runs
    printf "%.6f\n", n / e / 1e6 > rate
  }'
}
board_rate default
board_rate strict --cache strict

# The board against qemu-arm's rate on the user program, and the strict
# cache model against the default, both from this run.
awk -v n="$insns" -v q="$ref_t" -v d="$(cat "$tmp/rate.default")" -v s="$(cat "$tmp/rate.strict")" "$bench_awk"'BEGIN {
  printf "board default / qemu-arm:  %.3f  (target at least 0.55: %s)\n", d / (n / q / 1e6),
    target("board default / qemu-arm", sprintf("%.3f", d / (n / q / 1e6)), ">=", 0.55)
  printf "board strict / default:    %.3f  (target at least 0.8: %s)\n", s / d,
    target("board strict / default", sprintf("%.3f", s / d), ">=", 0.8)
}'
