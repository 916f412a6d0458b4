#!/usr/bin/env bash
# Emulated ARM instructions of the kernel's uncontended lock and allocator
# paths: boots sorvik-test with only the "bench" cases selected and profiles
# each bench_ function (kern/tests/lock_bench.cpp).  Each function does one
# operation pair, so the mean is the cost of that pair.  Not a test: it only
# reports.
#
#   tools/bench-kernel.sh BUILD_DIR
set -euo pipefail

build=${1:?usage: bench-kernel.sh BUILD_DIR}
emu=$build/emu/sorvik-emu
kernel=$build/arm/sorvik-test

[ -x "$emu" ] || { echo "bench-kernel: $emu not built" >&2; exit 1; }
[ -f "$kernel" ] || { echo "bench-kernel: $kernel not built" >&2; exit 1; }

funcs=(bench_mutex_enter_exit bench_mutex_spin_enter_exit bench_rw_enter_exit_reader
       bench_rw_enter_exit_writer bench_pool_cache_get_put bench_kmem_alloc_free_16
       bench_kmem_alloc_free_256)

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

args=(--rtc-time 0 --budget 2G --timeout 120 --profile-file "$tmp/profile")
for f in "${funcs[@]}"; do args+=(--profile "$f"); done
if ! "$emu" "${args[@]}" "$kernel" 'ktest=bench.*' </dev/null >"$tmp/console" 2>"$tmp/err"; then
  echo "bench-kernel: the run failed: $(tail -1 "$tmp/err")" >&2
  exit 1
fi
if grep -q '^not ok' "$tmp/console"; then
  echo "bench-kernel: a bench case failed:" >&2
  grep '^not ok\|^# ' "$tmp/console" >&2
  exit 1
fi

echo "kernel lock and allocator paths, emulated ARM instructions per call (one pair):"
awk '{
  name = $2; sub(/:$/, "", name); sub(/^bench_/, "", name)
  calls = mean = min = max = ""
  for (i = 3; i <= NF; i++) {
    split($i, kv, "=")
    if (kv[1] == "calls") calls = kv[2]
    if (kv[1] == "mean") mean = kv[2]
    if (kv[1] == "min") min = kv[2]
    if (kv[1] == "max") max = kv[2]
  }
  if (calls == 0) { printf "  %-26s never called\n", name; bad = 1; next }
  printf "  %-26s %8s  (min %s, max %s, %s calls)\n", name, mean, min, max, calls
} END { exit bad }' "$tmp/profile"
