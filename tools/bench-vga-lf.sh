#!/usr/bin/env bash
# Emulated ARM instructions of the vt100 emulation onto the VGA driver's
# screen, on an adapter (--device vga; bench.vga_*, dev/ic/tests/
# vga_bench.cpp): 1,920 printable bytes onto a cleared screen, at most 150
# a byte in wsemul_vt100_output; a line feed on the last row, averaged over
# 1,000: with the display start moving at most 1,500, and at least five
# times cheaper than on a screen that must copy its text, as adapters with
# the no-fast-scroll quirk do.  A target missed, a case failed or a path never
# profiled fails the script.  Run by tools/bench-kernel.sh and by CTest.
#
#   tools/bench-vga-lf.sh BUILD_DIR
set -euo pipefail

build=${1:?usage: bench-vga-lf.sh BUILD_DIR}
emu=$build/emu/sorvik-emu
kernel=$build/arm/sorvik-bench
[ -x "$emu" ] || { echo "bench-vga-lf: $emu not built" >&2; exit 1; }
[ -f "$kernel" ] || { echo "bench-vga-lf: $kernel not built" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$emu" --rtc-time 0 --budget 4G --timeout 120 --device vga --profile bench_vga_text --profile bench_vga_lf \
  --profile bench_vga_lf_copy --profile-file "$tmp/profile" "$kernel" 'ktest=bench.vga_*' </dev/null >"$tmp/console" 2>"$tmp/err" || true
if grep -q '^not ok' "$tmp/console" || [ "$(grep -c '^ok ' "$tmp/console")" != 3 ]; then
  grep '^not ok\|^# ' "$tmp/console" >&2 || true
  echo "bench-vga-lf: the cases failed: $(tail -1 "$tmp/err")" >&2
  exit 1
fi
field() { grep "profile $1: " "$tmp/profile" | tr ' ' '\n' | sed -n "s/^$2=//p" | head -1; }
echo "vt100 on the VGA driver, emulated ARM instructions:"
for spec in bench_vga_text bench_vga_lf bench_vga_lf_copy; do
  calls=$(field $spec calls)
  if [ -z "$calls" ] || [ "$calls" = 0 ]; then
    echo "bench-vga-lf: $spec never called" >&2
    exit 1
  fi
  printf "  %-26s %8s  (min %s, max %s, %s calls)\n" "$spec" "$(field $spec mean)" "$(field $spec min)" \
    "$(field $spec max)" "$calls"
done
if ! awk -v t="$(field bench_vga_text mean)" -v f="$(field bench_vga_lf mean)" \
  -v c="$(field bench_vga_lf_copy mean)" \
  'BEGIN {
    b = t / 1920
    printf "  %-26s %8.1f  (target at most 150: %s)\n", "per printable byte", b, b <= 150 ? "met" : "NOT met"
    r = (f > 0) ? c / f : 0
    printf "  %-26s %8.1f  (target at most 1500: %s)\n", "per line feed", f, f <= 1500 ? "met" : "NOT met"
    printf "  %-26s %8.1f  (target at least 5: %s)\n", "copying / moving", r, (r >= 5) ? "met" : "NOT met"
    exit (b > 150 || f > 1500 || r < 5) ? 1 : 0
  }'; then
  echo "bench-vga-lf: the vt100 output on the VGA is over its target" >&2
  exit 1
fi
