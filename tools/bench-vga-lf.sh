#!/usr/bin/env bash
# Emulated ARM instructions of the vt100 emulation onto the VGA driver's
# screen, on an adapter (--device vga; bench.vga_*, dev/ic/tests/
# vga_bench.cpp): 1,920 printable bytes onto a cleared screen, at most 150
# a byte in wsemul_vt100_output; a line feed on the last row, averaged over
# 1,000: with the display start moving at most 1,500, and at least five
# times cheaper than on a screen that must copy its text, as adapters with
# the no-fast-scroll quirk do.  A target missed, a case failed or a path never
# profiled fails the script (tools/bench-verdict.sh counts the verdicts).
# Run by tools/bench-kernel.sh and by CTest.
#
#   tools/bench-vga-lf.sh BUILD_DIR
set -euo pipefail

build=${1:?usage: bench-vga-lf.sh BUILD_DIR}
emu=$build/emu/sorvik-emu
kernel=$build/arm/sorvik-bench
[ -x "$emu" ] || { echo "bench-vga-lf: $emu not built" >&2; exit 1; }
[ -f "$kernel" ] || { echo "bench-vga-lf: $kernel not built" >&2; exit 1; }
tmp=$(mktemp -d)
# shellcheck source=tools/bench-verdict.sh
. "$(dirname "$0")/bench-verdict.sh"
bench_verdicts_begin bench-vga-lf 'rm -rf "$tmp"'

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
awk -v t="$(field bench_vga_text mean)" -v f="$(field bench_vga_lf mean)" \
  -v c="$(field bench_vga_lf_copy mean)" \
  "$bench_awk"'BEGIN {
    b = t / 1920
    printf "  %-26s %8.1f  (target at most 150: %s)\n", "per printable byte", b,
      target("vga, per printable byte", b, "<=", 150)
    r = (f > 0) ? c / f : 0
    printf "  %-26s %8.1f  (target at most 1500: %s)\n", "per line feed", f, target("vga, per line feed", f, "<=", 1500)
    printf "  %-26s %8.1f  (target at least 5: %s)\n", "copying / moving", r,
      target("vga, copying / moving line feed", r, ">=", 5)
  }'
