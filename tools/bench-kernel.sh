#!/usr/bin/env bash
# Emulated ARM instructions of the kernel's uncontended lock and allocator
# paths: boots sorvik-bench (the production kernel with the benchmark cases,
# without sorvik-test's allocator checks) with only the "bench" cases
# selected and profiles each bench_ function (kern/tests/lock_bench.cpp).  Each function does one
# operation pair, so the mean is the cost of that pair.  Then boots the
# plain kernel for the boot paths (start to main, one IRQ).  Every row with
# a target says met or NOT met; the summary at the end counts them, and a
# miss, or a run that fails, makes the exit status non-zero.
#
#   tools/bench-kernel.sh BUILD_DIR
set -euo pipefail

build=${1:?usage: bench-kernel.sh BUILD_DIR}
emu=$build/emu/sorvik-emu
kernel=$build/arm/sorvik-bench

[ -x "$emu" ] || { echo "bench-kernel: $emu not built" >&2; exit 1; }
[ -f "$kernel" ] || { echo "bench-kernel: $kernel not built" >&2; exit 1; }

funcs=(bench_mutex_enter_exit bench_mutex_spin_enter_exit bench_rw_enter_exit_reader
       bench_rw_enter_exit_writer bench_pool_cache_get_put bench_kmem_alloc_free_16
       bench_kmem_alloc_free_256 bench_uvm_km_kmem_alloc_free bench_kmem_alloc_free_8192
       bench_vmem_free_one_bucket bench_vmem_free_rehashed)
# Digest and cipher blocks, each beside its reference in the standards'
# plain C form (crypto/tests/crypto_bench.cpp).
crypto_funcs=(SHA256_Transform bench_ref_sha256_transform bench_aes128_encrypt_64 bench_ref_aes128_encrypt_64
              cprng_fast32 bench_ref_chacha8_block bench_cprng_bracket)
# Property-list lookups, and the XML reader and writer over one dictionary
# text of about 4 KiB (lib/libprop/tests/prop_bench.cpp).
prop_funcs=(bench_prop_dictionary_get bench_prop_dictionary_internalize bench_prop_dictionary_externalize)

tmp=$(mktemp -d)
# shellcheck source=tools/bench-verdict.sh
. "$(dirname "$0")/bench-verdict.sh"
bench_verdicts_begin bench-kernel 'rm -rf "$tmp"'

# Every boot's wall time, by image, for the table at the end: reported,
# never judged (it follows the host and its load, not the kernel).
emu_bin=$emu
emu=emu_timed
: >"$tmp/walls"
emu_timed() {
  local t0=$EPOCHREALTIME rc=0 image=other a
  "$emu_bin" "$@" || rc=$?
  for a in "$@"; do [[ $a == "$build"/arm/* ]] && { image=${a##*/}; break; }; done
  printf '%s %s %s\n' "$image" "$t0" "$EPOCHREALTIME" >>"$tmp/walls"
  return $rc
}

# bench_run NAME BUDGET PATTERN SPEC...: boots the bench kernel with the
# cases of PATTERN selected and each SPEC profiled into $tmp/NAME; stops
# the script when a case fails or nothing was profiled.
bench_run() {
  local name=$1 budget=$2 pattern=$3 spec
  shift 3
  local profiles=()
  for spec in "$@"; do profiles+=(--profile "$spec"); done
  "$emu" --rtc-time 0 --budget "$budget" --timeout 120 "${profiles[@]}" --profile-file "$tmp/$name" \
    "$kernel" "ktest=$pattern" </dev/null >"$tmp/$name-console" 2>"$tmp/$name-err" || true
  if grep -q '^not ok' "$tmp/$name-console" || ! [ -s "$tmp/$name" ]; then
    echo "bench-kernel: the $name run failed: $(tail -1 "$tmp/$name-err")" >&2
    exit 1
  fi
}
# line FILE SPEC KEY: one field (calls, mean, min, max) of SPEC's profile.
line() { grep "profile $2: " "$1" | tr ' ' '\n' | sed -n "s/^$3=//p" | head -1; }
# row FILE SPEC LABEL [OP LIMIT]: SPEC's mean with its min, max and calls,
# judged against LIMIT when one is given.
row() {
  local calls verdict=""
  calls=$(line "$1" "$2" calls)
  if [ -z "$calls" ] || [ "$calls" = 0 ]; then
    if [ $# -ge 5 ]; then missed "$3" "never called"; else printf "  %-26s never called\n" "$3"; fi
    return 1
  fi
  [ $# -ge 5 ] && verdict="; target $4 $5: $(target "$3" "$(line "$1" "$2" mean)" "$4" "$5")"
  printf "  %-26s %8s  (min %s, max %s, %s calls%s)\n" "$3" "$(line "$1" "$2" mean)" "$(line "$1" "$2" min)" \
    "$(line "$1" "$2" max)" "$calls" "$verdict"
}
# ratio LABEL WHAT LIMIT A B: A / B under LABEL, judged as WHAT against at
# most LIMIT (shown as written).
ratio() {
  awk -v label="$1" -v what="$2" -v limit="$3" -v a="$4" -v b="$5" \
    "$bench_awk"'BEGIN { printf "  %-26s %8.2f  (target <= %s: %s)\n", label, a / b, limit,
    target(what, a == "" || b == 0 ? "" : a / b, "<=", limit + 0) }'
}

args=(--rtc-time 0 --budget 2G --timeout 120 --profile-file "$tmp/profile")
for f in "${funcs[@]}" "${crypto_funcs[@]}" "${prop_funcs[@]}"; do args+=(--profile "$f"); done
if ! "$emu" "${args[@]}" "$kernel" 'ktest=bench.mutex*,bench.rw*,bench.pool*,bench.kmem*,bench.vmem*,bench.kernel_pages,bench.crypto*,bench.cprng*,bench.prop*' </dev/null >"$tmp/console" 2>"$tmp/err"; then
  echo "bench-kernel: the run failed: $(tail -1 "$tmp/err")" >&2
  exit 1
fi
if grep -q '^not ok' "$tmp/console"; then
  echo "bench-kernel: a bench case failed:" >&2
  grep '^not ok\|^# ' "$tmp/console" >&2
  exit 1
fi

echo "kernel lock and allocator paths, emulated ARM instructions per call (one pair):"
awk -v skip="${crypto_funcs[*]} ${prop_funcs[*]}" 'BEGIN { n = split(skip, s, " "); for (i = 1; i <= n; i++) crypto[s[i]] = 1 }
{
  name = $2; sub(/:$/, "", name)
  if (name in crypto) next
  sub(/^bench_/, "", name)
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

# The precise clock reading on the host bridge's counter (bench.binuptime
# case, arch/cats/tests/clock_bench.cpp): one counter read and one 64 x 32
# multiply.
bench_run binuptime 500M 'bench.binuptime*' binuptime
echo "time, emulated ARM instructions per call:"
row "$tmp/binuptime" binuptime "binuptime (dc21285_fclk)"

# Each routine's mean against its reference's: the target is at most 1.15.
echo "digest and cipher blocks, emulated ARM instructions per call (target: at most 1.15 x the reference):"
awk "$bench_awk"'function f(k,  i, kv) { for (i = 3; i <= NF; i++) { split($i, kv, "="); if (kv[1] == k) return kv[2] } }
{ name = $2; sub(/:$/, "", name); mean[name] = f("mean"); calls[name] = f("calls") }
END {
  row("SHA256_Transform", "SHA256_Transform", "bench_ref_sha256_transform")
  row("rijndael_encrypt x4 (AES-128, 64 B)", "bench_aes128_encrypt_64", "bench_ref_aes128_encrypt_64")
  # A word: a sixteenth of the reference block plus the empty bracket.
  if (calls["cprng_fast32"] == 0 || calls["bench_ref_chacha8_block"] == 0 || calls["bench_cprng_bracket"] == 0) {
    printf "  %-36s never called\n", "cprng_fast32"; target("cprng_fast32 / reference", "", "<=", 1.2); bad = 1
  } else {
    ref = mean["bench_ref_chacha8_block"] / 16 + mean["bench_cprng_bracket"]
    printf "  %-36s %8s  (block/16 + bracket %.1f = %.1f + %s, ratio %.3f; target 1.2: %s)\n", "cprng_fast32", mean["cprng_fast32"], ref,
      mean["bench_ref_chacha8_block"] / 16, mean["bench_cprng_bracket"], mean["cprng_fast32"] / ref,
      target("cprng_fast32 / reference", mean["cprng_fast32"] / ref, "<=", 1.2)
  }
  exit bad
}
function row(label, a, b) {
  if (calls[a] == 0 || calls[b] == 0) { printf "  %-36s never called\n", label; target(label " / reference", "", "<=", 1.15); bad = 1; return }
  printf "  %-36s %8s  (reference %s, ratio %.3f: %s)\n", label, mean[a], mean[b], mean[a] / mean[b],
    target(label " / reference", mean[a] / mean[b], "<=", 1.15)
}' "$tmp/profile"

# Targets: a lookup among 64 entries under 300; the reader under 100 and
# the writer under 50 per byte of text.
textlen=$(sed -n 's/^# bench.prop_xml: dictionary text \([0-9]*\) bytes.*/\1/p' "$tmp/console" | head -1)
[ -n "$textlen" ] || { echo "bench-kernel: bench.prop_xml printed no text length" >&2; exit 1; }
echo "property lists, emulated ARM instructions (a ${textlen}-byte dictionary text for the XML):"
awk -v len="$textlen" "$bench_awk"'function f(k,  i, kv) { for (i = 3; i <= NF; i++) { split($i, kv, "="); if (kv[1] == k) return kv[2] } }
{ name = $2; sub(/:$/, "", name); mean[name] = f("mean"); calls[name] = f("calls") }
END {
  if (calls["bench_prop_dictionary_get"] == 0 || calls["bench_prop_dictionary_internalize"] == 0 ||
      calls["bench_prop_dictionary_externalize"] == 0) { target("property lists", "", "<", 0); print "  never called"; exit 1 }
  g = mean["bench_prop_dictionary_get"]
  i = mean["bench_prop_dictionary_internalize"] / len
  e = mean["bench_prop_dictionary_externalize"] / len
  printf "  %-36s %8s per call (target under 300: %s)\n", "prop_dictionary_get, 64 entries", g,
    target("prop_dictionary_get, 64 entries", g, "<", 300)
  printf "  %-36s %8.1f per byte (target under 100: %s)\n", "prop_dictionary_internalize", i,
    target("prop_dictionary_internalize per byte", i, "<", 100)
  printf "  %-36s %8.1f per byte (target under 50: %s)\n", "prop_dictionary_externalize", e,
    target("prop_dictionary_externalize per byte", e, "<", 50)
}' "$tmp/profile"

# A unit's state from its number, as a device switch entry finds it
# (bench.autoconf case, kern/tests/autoconf_bench.cpp): target under 70.
bench_run autoconf 500M 'bench.autoconf*' device_lookup_private
echo "autoconfiguration, emulated ARM instructions per call (target: under 70):"
row "$tmp/autoconf" device_lookup_private device_lookup_private "<" 70

# One PCI configuration read through the chipset handle (bench.pci case,
# dev/pci/tests/pci_bench.cpp): target under 30.
bench_run pci 500M 'bench.pci*' bench_pci_conf_read
echo "PCI configuration space, emulated ARM instructions per call (target: under 30):"
row "$tmp/pci" bench_pci_conf_read "pci_conf_read" "<" 30

# A descriptor looked up and released on a table only its own LWP reaches
# (bench.fd_getfile_putfile case, kern/tests/descrip_bench.cpp): target at
# most 25.
bench_run fd 500M 'bench.fd_*' bench_fd_getfile_putfile
echo "descriptors, emulated ARM instructions per call (target: at most 25):"
row "$tmp/fd" bench_fd_getfile_putfile "fd_getfile + fd_putfile" "<=" 25

# hardclock per tick (bench.hardclock case, arch/cats/tests/clock_bench.cpp):
# the cheapest tick is a quiet one (no callout due, no second crossed), the
# dearest runs the NTP second.
bench_run hardclock 500M 'bench.hardclock*' hardclock
echo "clock interrupt, emulated ARM instructions per tick:"
awk '{
  calls = mean = min = max = ""
  for (i = 3; i <= NF; i++) {
    split($i, kv, "=")
    if (kv[1] == "calls") calls = kv[2]
    if (kv[1] == "min") min = kv[2]
    if (kv[1] == "max") max = kv[2]
  }
  if (calls == 0) { printf "  %-26s never called\n", "hardclock"; bad = 1; next }
  printf "  %-26s %8s  (the tick running the NTP second: %s; %s ticks)\n", "hardclock, quiet tick", min, max, calls
} END { exit bad }' "$tmp/hardclock"

# The tick that runs the scheduler clock (bench.schedclock_ticks: every
# tick of a user thread runs it there): the cheapest such tick, and the
# scheduler's own part of it.
bench_run schedclock 500M 'bench.schedclock*' hardclock
bench_run schedclock-own 500M 'bench.schedclock*' sched_schedclock
awk 'function f(k,  i, kv) { for (i = 3; i <= NF; i++) { split($i, kv, "="); if (kv[1] == k) return kv[2] } }
FNR == NR { tick = f("min"); calls = f("calls"); next }
{ own = f("mean") }
END {
  if (calls == 0) { printf "  %-26s never called\n", "hardclock, scheduler clock"; exit 1 }
  printf "  %-26s %8s  (sched_schedclock: %s on average; %s ticks)\n", "hardclock, scheduler clock", tick, own, calls
}' "$tmp/schedclock" "$tmp/schedclock-own"

# The character-switch wrapper (bench.devsw case, kern/tests/devsw_bench.cpp):
# cdev_poll with the driver routine inside it, less that routine; the
# target is under 20.
bench_run devsw 500M 'bench.devsw*' cdev_poll devsw_bench_poll
echo "device switches, emulated ARM instructions per call:"
awk "$bench_awk"'function f(k,  i, kv) { for (i = 3; i <= NF; i++) { split($i, kv, "="); if (kv[1] == k) return kv[2] } }
{ name = $2; sub(/:$/, "", name); mean[name] = f("mean"); calls[name] = f("calls") }
END {
  if (calls["cdev_poll"] == 0 || calls["devsw_bench_poll"] == 0) { target("cdev_* wrapper adds", "", "<", 20); print "  never called"; exit 1 }
  w = mean["cdev_poll"] - mean["devsw_bench_poll"]
  printf "  %-26s %8.1f  (cdev_poll %s, the driver routine %s; target under 20: %s)\n", "cdev_* wrapper adds", \
    w, mean["cdev_poll"], mean["devsw_bench_poll"], target("cdev_* wrapper adds", w, "<", 20)
}' "$tmp/devsw"

# One 4 KiB transfer's DMA work on PCI's tag (bench.bus_dma case,
# arch/arm/tests/bus_dma_bench.cpp): load, pre-write and post-write sync;
# the target is under 1,500.
bench_run busdma 500M 'bench.bus_dma*' bench_bus_dma_load_sync_4k
echo "bus DMA, emulated ARM instructions per call (target: under 1500):"
row "$tmp/busdma" bench_bus_dma_load_sync_4k "load + sync 4 KiB (PCI)" "<" 1500

# A vnode operation through its vector to an empty routine against a
# direct call of an empty routine with the same arguments (target: at most
# 12 more), and vref with a release that is not the last (target: at most
# 48; 40 before the kernel kept stack frames for the debugger's trace) (bench.vop_dispatch and bench.vref_vrele, vfs/tests/vnode_bench.cpp).
bench_run vnode 500M 'bench.vop_dispatch*,bench.vref_vrele*' bench_vop_getattr bench_direct_getattr bench_vref_vrele
echo "vnodes, emulated ARM instructions per call:"
awk "$bench_awk"'function f(k,  i, kv) { for (i = 3; i <= NF; i++) { split($i, kv, "="); if (kv[1] == k) return kv[2] } }
{ name = $2; sub(/:$/, "", name); mean[name] = f("mean"); calls[name] = f("calls") }
END {
  if (calls["bench_vop_getattr"] == 0 || calls["bench_direct_getattr"] == 0 || calls["bench_vref_vrele"] == 0) {
    target("vnode op dispatch adds", "", "<=", 12); target("vref + vrele (not last)", "", "<=", 48)
    print "  never called"; exit 1
  }
  d = mean["bench_vop_getattr"] - mean["bench_direct_getattr"]
  printf "  %-26s %8.1f  (VOP_GETATTR %s, direct call %s; target at most 12: %s)\n", "vnode op dispatch adds", \
    d, mean["bench_vop_getattr"], mean["bench_direct_getattr"], target("vnode op dispatch adds", d, "<=", 12)
  printf "  %-26s %8s  (target at most 48: %s)\n", "vref + vrele (not last)", mean["bench_vref_vrele"],
    target("vref + vrele (not last)", mean["bench_vref_vrele"], "<=", 48)
}' "$tmp/vnode"

# getblk of a cached block and its brelse (target: at most 400)
# (bench.getblk_brelse, vfs/tests/buf_bench.cpp).
bench_run buf 500M 'bench.getblk_brelse*' bench_getblk_brelse
echo "buffer cache, emulated ARM instructions per call:"
row "$tmp/buf" bench_getblk_brelse "getblk + brelse (cached)" "<=" 400 || true

# A sequential 1 MiB read of a contiguous file on the block-mapped test
# file system over the RAM block device, in 64 KiB requests (target: at
# most 24 strategy calls) (bench.genio_sequential_read,
# vfs/tests/genfs_io_bench.cpp).
bench_run genio 2G 'bench.genio_sequential_read*' bench_genio_read_megabyte
echo "generic page I/O:"
calls=$(sed -n 's/^# genio: .* issued \([0-9]*\) strategy calls.*$/\1/p' "$tmp/genio-console" | head -1)
printf "  %-26s %8s  (target at most 24: %s)\n" "1 MiB read, strategy calls" "${calls:-none}" \
  "$(target "1 MiB read, strategy calls" "$calls" "<=" 24)"
row "$tmp/genio" bench_genio_read_megabyte "1 MiB read, with set-up" || true

# (a) The plain kernel's boot from the loader's hand-off at `start` to the
# first instruction of `main` (target under 300,000).
boot=$build/arm/sorvik
[ -f "$boot" ] || { echo "bench-kernel: $boot not built" >&2; exit 1; }
"$emu" --rtc-time 0 --budget 200M --timeout 120 --profile start:main --profile-file "$tmp/boot" \
  "$boot" </dev/null >"$tmp/boot-console" 2>"$tmp/boot-err" || true
field() { tr ' ' '\n' <"$1" | sed -n "s/^$2=//p" | head -1; }
echo "kernel boot paths, emulated ARM instructions:"
if [ "$(field "$tmp/boot" calls)" != "" ] && [ "$(field "$tmp/boot" calls)" != 0 ]; then
  printf "  %-26s %8s  (target under 300000: %s)\n" "start to main" "$(field "$tmp/boot" min)" \
    "$(target "start to main" "$(field "$tmp/boot" min)" "<" 300000)"
else
  missed "start to main" "the boot never reached main: $(tail -1 "$tmp/boot-err")"
fi

# (b) One IRQ with one handler, from the IRQ vector to the exception return
# to the interrupted code: the bench.irq case of sorvik-bench claims source
# 12 and calls bench_irq_marker with interrupts open, where the emulator
# raises that source.  The cheapest IRQ seen is the figure.
nm=${NM:-arm-none-eabi-nm}
syms=$("$nm" "$kernel" 2>/dev/null || true)
if ! grep -q ' irq_entry$' <<<"$syms"; then
  printf "  %-26s skipped: the kernel has no irq_entry yet\n" "IRQ entry-dispatch-exit"
elif ! grep -q ' bench_irq_marker$' <<<"$syms"; then
  printf "  %-26s skipped: sorvik-bench has no bench_irq_marker (bench.irq case) yet\n" "IRQ entry-dispatch-exit"
else
  "$emu" --rtc-time 0 --budget 200M --timeout 120 --irq-at bench_irq_marker:12 --profile @irq \
    --profile-file "$tmp/irq" "$kernel" 'ktest=bench.irq*' </dev/null >"$tmp/irq-console" 2>"$tmp/irq-err" || true
  if grep -q '^not ok' "$tmp/irq-console" || [ "$(field "$tmp/irq" calls)" = 0 ] || ! [ -s "$tmp/irq" ]; then
    echo "bench-kernel: the IRQ run failed: $(tail -1 "$tmp/irq-err")" >&2
    exit 1
  fi
  printf "  %-26s %8s  (mean %s, max %s, %s IRQs)\n" "IRQ entry-dispatch-exit" "$(field "$tmp/irq" min)" \
    "$(field "$tmp/irq" mean)" "$(field "$tmp/irq" max)" "$(field "$tmp/irq" calls)"
fi

# (b2) One ISA interrupt with one handler, vector to return: the
# bench.isa_irq case establishes a handler on ISA IRQ 5 and has the
# emulator's ISA DMA test card interrupt after each command; the handler
# takes the card's interrupt away.  Through the host bridge's source 10,
# the acknowledge cycle and the ISA handler list.  Target: under 320.
"$emu" --rtc-time 0 --budget 200M --timeout 120 --device isadma-test --profile @irq \
  --profile-file "$tmp/isairq" "$kernel" 'ktest=bench.isa_irq*' </dev/null >"$tmp/isairq-console" 2>"$tmp/isairq-err" || true
if grep -q '^not ok' "$tmp/isairq-console" || ! [ -s "$tmp/isairq" ] || [ "$(field "$tmp/isairq" calls)" = 0 ]; then
  echo "bench-kernel: the ISA IRQ run failed: $(tail -1 "$tmp/isairq-err")" >&2
  exit 1
fi
printf "  %-26s %8s  (mean %s, max %s, %s IRQs; target under 320: %s)\n" "ISA IRQ entry-dispatch-exit" \
  "$(field "$tmp/isairq" min)" "$(field "$tmp/isairq" mean)" "$(field "$tmp/isairq" max)" "$(field "$tmp/isairq" calls)" \
  "$(target "ISA IRQ entry-dispatch-exit" "$(field "$tmp/isairq" min)" "<" 320)"

# (b3) One system call, from the SWI vector to the exception return to the
# instruction after the SWI: the bench.syscall case of sorvik-bench calls
# pmc_get_info (ENXIO at once) from user mode.  The cheapest call seen is
# the figure (target: at most 100).
if ! grep -q ' swi_handler$' <<<"$syms"; then
  printf "  %-26s skipped: the kernel has no swi_handler yet\n" "SWI to return (pmc)"
else
  "$emu" --rtc-time 0 --budget 200M --timeout 120 --profile @swi \
    --profile-file "$tmp/swi" "$kernel" 'ktest=bench.syscall*' </dev/null >"$tmp/swi-console" 2>"$tmp/swi-err" || true
  if grep -q '^not ok' "$tmp/swi-console" || [ "$(field "$tmp/swi" calls)" = 0 ] || ! [ -s "$tmp/swi" ]; then
    echo "bench-kernel: the system-call run failed: $(tail -1 "$tmp/swi-err")" >&2
    exit 1
  fi
  printf "  %-26s %8s  (mean %s, max %s, %s calls; target: at most 100: %s)\n" "SWI to return (pmc)" \
    "$(field "$tmp/swi" min)" "$(field "$tmp/swi" mean)" "$(field "$tmp/swi" max)" "$(field "$tmp/swi" calls)" \
    "$(target "SWI to return (pmc)" "$(field "$tmp/swi" min)" "<=" 100)"
fi

# user_bench NAME LABEL PROGRAM FROM TO CASE UNIT NOTE: boots sorvik-test
# (which has the user-program launcher) with the in-kernel case CASE and
# profiles the user program tests/user/PROGRAM from its symbol FROM to TO;
# with OP LIMIT the cheapest run is judged.
test_kernel=$build/arm/sorvik-test
user_bench() {
  local name=$1 label=$2 elf=$build/arm/tests/user/$3 from=$4 to=$5 case=$6 unit=$7 note=$8 op=${9:-} limit=${10:-}
  if ! [ -f "$test_kernel" ] || ! [ -f "$elf" ]; then
    if [ -n "$op" ]; then missed "$label" "sorvik-test or $3 is not built"; else
      printf "  %-26s skipped: sorvik-test or %s is not built\n" "$label" "$3"; fi
    return
  fi
  local at_from at_to
  at_from=$(arm-none-eabi-nm "$elf" | awk -v s="$from" '$3 == s { print "0x" $1 }')
  at_to=$(arm-none-eabi-nm "$elf" | awk -v s="$to" '$3 == s { print "0x" $1 }')
  "$emu" --rtc-time 0 --budget 2G --timeout 120 --profile "$at_from:$at_to" --profile-file "$tmp/$name" \
    "$test_kernel" "ktest=$case" </dev/null >"$tmp/$name-console" 2>"$tmp/$name-err" || true
  if grep -q '^not ok' "$tmp/$name-console" || ! [ -s "$tmp/$name" ] || [ "$(field "$tmp/$name" calls)" = 0 ]; then
    echo "bench-kernel: the $name run failed: $(tail -1 "$tmp/$name-err")" >&2
    exit 1
  fi
  [ -n "$op" ] && note="$note$(target "$label" "$(field "$tmp/$name" min)" "$op" "$limit"); "
  printf "  %-26s %8s  (mean %s, max %s, %s %s; %ssorvik-test, allocator checks on)\n" \
    "$label" "$(field "$tmp/$name" min)" "$(field "$tmp/$name" mean)" "$(field "$tmp/$name" max)" \
    "$(field "$tmp/$name" calls)" "$unit" "$note"
}

# (b4) The fork, exit and wait round trip, from the parent's fork SWI to
# the instruction after its wait SWI: tests/user/fork_bench.c, whose child
# exits at once.  __vfork14 until copy-on-write faults let a fork child run
# in its own copy.
user_bench fork "__vfork14+exit+wait" user-fork-bench fork_bench_swi fork_bench_done bench.fork_exit_wait \
  "round trips" ""
# (b4') The same with fork, the child copying the space on write.
user_bench fork_copy "fork+exit+wait" user-fork-bench fork_copy_swi fork_copy_done bench.fork_copy_exit_wait \
  "round trips" ""
# (b4'') execve of a small image (tests/user/exec_bench.c execs its own
# file on the tmpfs root twenty times), from the SWI to the new image's
# first call.
user_bench exec "execve of a small image" user-exec-bench exec_bench_swi exec_bench_entered \
  bench.execve_small_image calls ""

# (b5) A 1-byte pread of a cached tmpfs file, from its SWI to the
# instruction after it: tests/user/pread_bench.c on the tmpfs root.
user_bench pread "pread of 1 cached byte" user-pread-bench pread_bench_swi pread_bench_done \
  bench.pread_cached_byte calls "target: at most 3000: " "<=" 3000

# (b6) The signal round trip, from the SWI of a kill of itself through the
# handler and the runtime's trampoline (setcontext) back to the
# instruction after the SWI: tests/user/sig_bench.c.
user_bench signal "kill+handler+setcontext" user-sig-bench sig_bench_swi sig_bench_done \
  bench.signal_round_trip "round trips" "target: at most 2500: " "<=" 2500

# (b7) The system-call entry with tracing off, from a user program's SWI
# to the instruction after it: tests/user/syscall_bench.c makes the call of
# (b3) (pmc_get_info, ENXIO at once), untraced.  Beside it the figure
# recorded for (b3) when fork, exit and wait were built (117 on
# sorvik-bench), which the untraced entry must not measurably exceed; then
# the same call while a child of the program traces itself (tracing on in
# the system, this process not traced), once the kernel has the tracer.
swi_recorded=117
user_bench syscall "syscall entry, untraced" user-syscall-bench syscall_bench_swi syscall_bench_done \
  bench.syscall_entry_untraced calls "recorded SWI to return $swi_recorded on sorvik-bench; "
if [ -f "$test_kernel" ] && "$nm" "$test_kernel" 2>/dev/null | grep ' sys_ktrace$' >/dev/null; then
  user_bench syscall_traced "syscall entry, other traced" user-syscall-bench syscall_bench_swi syscall_bench_done \
    bench.syscall_entry_traced_elsewhere calls "another process traced; "
else
  printf "  %-26s waiting: sorvik-test has no kernel tracer (sys_ktrace) yet\n" "syscall entry, other traced"
fi

# ---- kevent
# (b8) kevent returning one queued event, from its SWI to the instruction
# after it: tests/user/kevent_bench.c keeps one level-triggered read knote
# queued on a tmpfs file with unread data.  Target: at most 2500.
user_bench kevent "kevent, one queued event" user-kevent-bench kevent_bench_swi kevent_bench_done \
  bench.kevent_one_event calls "target: at most 2500: " "<=" 2500

# (c) Switching (kern/tests/thread_bench.cpp): a yield to a thread of the
# same address space and back (two switches), a sleep/wakeup round trip,
# and a soft interrupt from softint_schedule at level 0, and from the
# common exception exit of the hardware interrupt that scheduled it, to the
# first instruction of its handler.
if ! grep -q ' bench_yield_round_trip$' <<<"$syms"; then
  missed "switching" "sorvik-test has no switching bench cases"
  exit 0
fi
"$emu" --rtc-time 0 --budget 2G --timeout 120 --profile bench_yield_round_trip \
  --profile bench_sleep_wakeup_round_trip --profile softint_schedule:bench_softint_handler \
  --profile-file "$tmp/switch" "$kernel" 'ktest=bench.switch*,bench.sleep*,bench.softint_schedule*' \
  </dev/null >"$tmp/switch-console" 2>"$tmp/switch-err" || true
"$emu" --rtc-time 0 --budget 2G --timeout 120 --irq-at bench_softint_irq_marker:12 \
  --profile exception_exit:bench_softint_handler --profile-file "$tmp/softirq" "$kernel" \
  'ktest=bench.softint_irq*' </dev/null >"$tmp/softirq-console" 2>"$tmp/softirq-err" || true
if grep -q '^not ok' "$tmp/switch-console" "$tmp/softirq-console" || ! [ -s "$tmp/switch" ] || ! [ -s "$tmp/softirq" ]; then
  echo "bench-kernel: a switching run failed: $(tail -1 "$tmp/switch-err") $(tail -1 "$tmp/softirq-err")" >&2
  exit 1
fi
echo "switching, emulated ARM instructions:"
yield_mean=$(line "$tmp/switch" bench_yield_round_trip mean)
yield_one=$(awk -v m="$yield_mean" 'BEGIN { if (m != "") printf "%.1f", m / 2 }')
printf "  %-26s %8s  (a round trip of two: %s; target at most 150: %s)\n" "switch, same space" "$yield_one" "$yield_mean" \
  "$(target "switch, same space" "$yield_one" "<=" 150)"
printf "  %-26s %8s\n" "sleep/wakeup round trip" "$(line "$tmp/switch" bench_sleep_wakeup_round_trip mean)"
printf "  %-26s %8s\n" "softint_schedule to handler" "$(line "$tmp/switch" softint_schedule:bench_softint_handler mean)"
printf "  %-26s %8s\n" "IRQ exit to soft handler" "$(line "$tmp/softirq" exception_exit:bench_softint_handler mean)"

# One __sysctl read of kern.ostype through the user copies (bench.sysctl
# case, kern/tests/sysctl_bench.cpp); the walk is a binary search per level.
bench_run sysctl 500M 'bench.sysctl*' sys___sysctl
echo "sysctl, emulated ARM instructions per call:"
printf "  %-26s %8s\n" "kern.ostype via __sysctl" "$(line "$tmp/sysctl" sys___sysctl mean)"

# Symbol lookups over the test table of about 30 symbols (bench.ksyms
# case, kern/tests/ksyms_bench.cpp): a global by name, a name by address.
bench_run ksyms 500M 'bench.ksyms*' bench_ksyms_getval bench_ksyms_getname
echo "kernel symbol table, emulated ARM instructions per call:"
printf "  %-26s %8s\n" "ksyms_getval (global)" "$(line "$tmp/ksyms" bench_ksyms_getval mean)"
printf "  %-26s %8s\n" "ksyms_getname" "$(line "$tmp/ksyms" bench_ksyms_getname mean)"

# Page faults from the data-abort handler down (bench.fault cases,
# uvm/tests/uvm_fault_bench.cpp), in the steady state: each fault follows
# the release of the page it faults in, so the allocators answer from their
# caches.  A kernel store to a private anonymous page (zero fill), and to a
# private page of an object mapped read-only (copy on write).
# Targets: at most 2,500 for a zero fill and 3,000 for a copy on write.
bench_run fault_zero 500M 'bench.fault_zero_fill' data_abort_handler
bench_run fault_cow 500M 'bench.fault_copy_on_write' data_abort_handler
echo "page faults, emulated ARM instructions per fault (targets: zero fill 2500, copy on write 3000):"
row "$tmp/fault_zero" data_abort_handler "zero fill" "<=" 2500
row "$tmp/fault_cow" data_abort_handler "copy on write" "<=" 3000

# A path of four components, each answered by the name cache
# (bench.lookup_cached4, vfs/tests/lookup_bench.cpp): target at most 1200
# per component.
bench_run lookup 1G 'bench.lookup_cached4' bench_namei_cached4
echo "path lookup, emulated ARM instructions per call (target: at most 1200 per component):"
row "$tmp/lookup" bench_namei_cached4 "namei, 4 cached components"
awk -v mean="$(line "$tmp/lookup" bench_namei_cached4 mean)" -v min="$(line "$tmp/lookup" bench_namei_cached4 min)" \
  "$bench_awk"'BEGIN { printf "  %-26s %8.1f  (min %.1f; target at most 1200: %s)\n", "per component", mean / 4, min / 4,
    target("namei per component", mean == "" ? "" : mean / 4, "<=", 1200) }'
# The same walk on tmpfs, the test images' root (bench.lookup_tmpfs_cached4,
# fs/tmpfs/tests/tmpfs_lookup_bench.cpp): /a/b/c/d, each directory's name
# answered by the name cache inside tmpfs's lookup; same target.
bench_run lookup_tmpfs 1G 'bench.lookup_tmpfs_cached4' bench_namei_tmpfs_cached4
row "$tmp/lookup_tmpfs" bench_namei_tmpfs_cached4 "namei, 4 cached, tmpfs"
awk -v mean="$(line "$tmp/lookup_tmpfs" bench_namei_tmpfs_cached4 mean)" \
  -v min="$(line "$tmp/lookup_tmpfs" bench_namei_tmpfs_cached4 min)" \
  "$bench_awk"'BEGIN { printf "  %-26s %8.1f  (min %.1f; target at most 1200: %s)\n", "per component, tmpfs", mean / 4, min / 4,
    target("namei per component, tmpfs", mean == "" ? "" : mean / 4, "<=", 1200) }'
# Null over tmpfs beside tmpfs (bench.null_stat_and_read_over_tmpfs,
# fs/layerfs/tests/layerfs_bench.cpp), one file seen both ways: a cached
# stat (lookup, attributes, release) from a directory of each, at most 1.3
# times tmpfs; the same by absolute path, where the null one also crosses
# into the mount (shown, not judged); a warm 1 MiB read, at most 1.05.
bench_run layerfs 1G 'bench.null_stat_and_read_over_tmpfs' bench_stat_tmpfs_here bench_stat_null_here \
  bench_stat_tmpfs bench_stat_null bench_read_tmpfs_1m bench_read_null_1m
echo "null over tmpfs, emulated ARM instructions per call:"
row "$tmp/layerfs" bench_stat_tmpfs_here "stat, tmpfs, cached"
row "$tmp/layerfs" bench_stat_null_here "stat, null, cached"
ratio "null / tmpfs stat" "null stat / tmpfs stat" 1.30 \
  "$(line "$tmp/layerfs" bench_stat_null_here mean)" "$(line "$tmp/layerfs" bench_stat_tmpfs_here mean)"
row "$tmp/layerfs" bench_stat_tmpfs "stat /blow/f, tmpfs"
row "$tmp/layerfs" bench_stat_null "stat /bnull/f, null"
row "$tmp/layerfs" bench_read_tmpfs_1m "read 1 MiB, tmpfs, warm"
row "$tmp/layerfs" bench_read_null_1m "read 1 MiB, null, warm"
ratio "null / tmpfs read" "null read / tmpfs read" 1.05 \
  "$(line "$tmp/layerfs" bench_read_null_1m mean)" "$(line "$tmp/layerfs" bench_read_tmpfs_1m mean)"
# A process's status file beside a 512-byte tmpfs file
# (bench.procfs_status_beside_tmpfs, fs/procfs/tests/procfs_bench.cpp):
# open, read and close of each by path, procfs at most 3 times tmpfs.
bench_run procfs 1G 'bench.procfs_status_beside_tmpfs' bench_open_read_close_tmpfs512 \
  bench_open_read_close_procfs_status
echo "procfs status beside tmpfs, emulated ARM instructions per call:"
row "$tmp/procfs" bench_open_read_close_tmpfs512 "open/read/close, tmpfs 512"
row "$tmp/procfs" bench_open_read_close_procfs_status "open/read/close, status"
ratio "status / tmpfs 512" "procfs status / tmpfs 512-byte file" 3 \
  "$(line "$tmp/procfs" bench_open_read_close_procfs_status mean)" \
  "$(line "$tmp/procfs" bench_open_read_close_tmpfs512 mean)"
# The NFS client's answers from its own caches, on a mount that has no
# socket (bench.nfs_getattr_hit and bench.nfs_lookup_hit,
# nfs/tests/nfs_bench.cpp): getattr from the attribute cache, at most 400;
# a lookup answered by the name cache (search permission from the access
# cache, both attribute checks from the attribute cache), at most 2500.
bench_run nfs_getattr 1G 'bench.nfs_getattr_hit' bench_nfs_getattr_hit
bench_run nfs_lookup 1G 'bench.nfs_lookup_hit' bench_nfs_lookup_hit
echo "NFS client caches, emulated ARM instructions per call (targets: getattr 400, lookup 2500):"
row "$tmp/nfs_getattr" bench_nfs_getattr_hit "nfs getattr, cached" "<=" 400
row "$tmp/nfs_lookup" bench_nfs_lookup_hit "nfs lookup, name cache" "<=" 2500
# The call header in front of every NFS request (bench.nfs_rpchead16,
# nfs/tests/nfs_bench.cpp): version 3, AUTH_UNIX with sixteen groups; at
# most 900.
bench_run nfs_rpchead 1G 'bench.nfs_rpchead16' bench_nfsm_rpchead16
row "$tmp/nfs_rpchead" bench_nfsm_rpchead16 "nfsm_rpchead, 16 groups" "<=" 900
# The server's admission of that call (bench.nfs_getreq16): at most 1500.
bench_run nfs_getreq 1G 'bench.nfs_getreq16' bench_nfs_getreq16
row "$tmp/nfs_getreq" bench_nfs_getreq16 "nfs_getreq, 16 groups" "<=" 1500
# The BOOTP/DHCP reply filter on a 548-byte DHCP offer with the options
# a diskless client asks for (bench.nfs_bootpcheck548,
# nfs/tests/nfsboot_bench.cpp): at most 2000.
bench_run nfs_bootpcheck 1G 'bench.nfs_bootpcheck548' bench_bootpcheck_548
row "$tmp/nfs_bootpcheck" bench_bootpcheck_548 "bootpcheck, 548 bytes" "<=" 2000
# A warm 64 KiB read of an NFS file whose pages the client holds, through
# the read operation (attributes from the cache, nothing sent), beside the
# same read of a tmpfs file (bench.nfs_bioread_warm_64k,
# nfs/tests/nfs_bench.cpp); target: at most 1.5 times tmpfs.
bench_run nfs_bioread 1G 'bench.nfs_bioread_warm_64k' bench_nfs_read_64k bench_tmpfs_read_64k
row "$tmp/nfs_bioread" bench_nfs_read_64k "nfs read 64 KiB, warm"
row "$tmp/nfs_bioread" bench_tmpfs_read_64k "tmpfs read 64 KiB, warm"
ratio "nfs / tmpfs" "nfs read / tmpfs read" 1.50 \
  "$(line "$tmp/nfs_bioread" bench_nfs_read_64k mean)" "$(line "$tmp/nfs_bioread" bench_tmpfs_read_64k mean)"

echo
echo "file data through page-cache windows, emulated ARM instructions per call:"
# A warm 64 KiB read of a tmpfs file through ubc_uiomove in 8 KiB steps
# (bench.ubc_read_64k, uvm/tests/ubc_bench.cpp), beside one 64 KiB kcopy;
# target: at most 1.5 times the copy.
bench_run ubc 1G 'bench.ubc_read_64k' bench_ubc_read_64k bench_kcopy_64k
row "$tmp/ubc" bench_ubc_read_64k "ubc_uiomove 64 KiB (8 KiB)"
row "$tmp/ubc" bench_kcopy_64k "kcopy 64 KiB"
ratio "windows / kcopy" "windows / kcopy" 1.50 \
  "$(line "$tmp/ubc" bench_ubc_read_64k mean)" "$(line "$tmp/ubc" bench_kcopy_64k mean)"

echo
echo "NFS client attribute cache, emulated ARM instructions per call:"
# One version 3 attribute record of a reply loaded into a node that
# already knows the file (bench.nfs_loadattr_v3, nfs/tests/nfs_attr_bench.cpp):
# the decode of the 84 bytes and the cache fill; target at most 700.
bench_run nfs_loadattr 1G 'bench.nfs_loadattr_v3' bench_nfs_loadattr_v3
row "$tmp/nfs_loadattr" bench_nfs_loadattr_v3 "nfs v3 attributes, loaded" "<=" 700

echo
echo "NFS server procedures, emulated ARM instructions per call:"
# A version 3 GETATTR answered for a file of the tmpfs root
# (bench.nfsrv_getattr_v3, nfs/tests/nfsd_serv_bench.cpp): the handle
# decoded, mapped through the export check, the attributes fetched and the
# reply built, the call's chain freed; target at most 3000.
bench_run nfsrv_getattr 1G 'bench.nfsrv_getattr_v3' bench_nfsrv_getattr
row "$tmp/nfsrv_getattr" bench_nfsrv_getattr "nfsrv_getattr, v3" "<=" 3000
# A resent READ found among 64 finished requests of the request cache
# (bench.nfsrv_getcache_hit, nfs/tests/nfsrv_cache_bench.cpp) and handed
# back to be run again; target at most 400.
bench_run nfsrv_getcache 1G 'bench.nfsrv_getcache_hit' bench_nfsrv_getcache_hit
row "$tmp/nfsrv_getcache" bench_nfsrv_getcache_hit "nfsrv_getcache, hit" "<=" 400
# A 32 KiB version 3 READ of a tmpfs file (bench.nfsrv_read_32k,
# nfs/tests/nfsd_rw_bench.cpp), the file's pages lent to the reply beside
# the same read copied into clusters, every reply checked against the
# file; target: the loan at most half the copy.
bench_run nfsrv_read 1G 'bench.nfsrv_read_32k' bench_nfsrv_read_loan bench_nfsrv_read_copy
row "$tmp/nfsrv_read" bench_nfsrv_read_loan "nfsrv_read 32 KiB, loan"
row "$tmp/nfsrv_read" bench_nfsrv_read_copy "nfsrv_read 32 KiB, copy"
ratio "loan / copy" "nfsrv_read loan / copy" 0.50 \
  "$(line "$tmp/nfsrv_read" bench_nfsrv_read_loan mean)" "$(line "$tmp/nfsrv_read" bench_nfsrv_read_copy mean)"

# ---- The IDE disk path on the M5229 (bench case ide_board.bench_reads_of_4k,
# dev/ata/tests/ide_board_test.cpp, which the bench image carries so the
# rows count no allocator checks of the test image): sixteen 4 KiB reads
# through wdstrategy on a fresh drive, the caches modelled.  Ultra-DMA 5:
# from wdstrategy to biodone, with the DMA map syncs and the interrupt
# (the label reads of the first open are among the calls; the window
# includes the idle loop while the drive works, so the issue and interrupt
# routines are also shown apart); target at most 4,000.  PIO 4, 16-bit, one sector per interrupt: wdc_datain_pio per
# 512-byte sector over its 256 words; target at most 4 per word.
test_kernel=$build/arm/sorvik-test
ide_bench() {
  local name=$1 opts=$2
  shift 2
  local profiles=()
  for spec in "$@"; do profiles+=(--profile "$spec"); done
  truncate -s 0 "$tmp/ide.img"
  truncate -s 4M "$tmp/ide.img"
  "$emu" --rtc-time 1700000000 --budget 4G --timeout 200 --cache strict --stats --disk "$tmp/ide.img,$opts" \
    "${profiles[@]}" --profile-file "$tmp/$name" "$kernel" 'ktest=ide_board.bench_reads_of_4k' ide_board ide_bench \
    </dev/null >"$tmp/$name-console" 2>"$tmp/$name-err" || true
  if ! grep -q '^ok 1 ide_board.bench_reads_of_4k' "$tmp/$name-console" || ! [ -s "$tmp/$name" ]; then
    echo "bench-kernel: the $name run failed: $(tail -1 "$tmp/$name-err")" >&2
    exit 1
  fi
  # A strict run shows missing syncs only with the caches on.
  python3 "$(dirname "$0")/../tests/ktest/strict_caches.py" "$tmp/$name-err" || exit 1
}
{
  echo
  echo "IDE disk reads on the M5229, emulated ARM instructions, caches modelled (targets: 4 KiB UDMA 4000, PIO 4 per word):"
  ide_bench ide_udma udma=5 wdstrategy:biodone wdstrategy wdcintr @irq/biodone cpu_idle
  row "$tmp/ide_udma" wdstrategy:biodone "4 KiB UDMA, strategy->done"
  row "$tmp/ide_udma" wdstrategy "  issue (wdstrategy)"
  row "$tmp/ide_udma" wdcintr "  wdcintr, every interrupt"
  # Only the interrupts that finish a read (they reach biodone), from the
  # vector to the return to the interrupted code.
  row "$tmp/ide_udma" @irq/biodone "  read interrupt, whole IRQ"
  # The window also holds the idle loop's turns while the drive works.
  row "$tmp/ide_udma" cpu_idle "  idle turns, whole run" || true
  awk -v s="$(line "$tmp/ide_udma" wdstrategy mean)" -v i="$(line "$tmp/ide_udma" @irq/biodone mean)" \
    "$bench_awk"'BEGIN { printf "  %-26s %8.1f  (target <= 4000: %s)\n", "issue + read interrupt", s + i,
      target("4 KiB UDMA issue + read interrupt", s == "" || i == "" ? "" : s + i, "<=", 4000) }'
  ide_bench ide_pio udma=none,mwdma=none,multiple=0,io32=off wdc_datain_pio
  row "$tmp/ide_pio" wdc_datain_pio "PIO sector in (256 words)"
  awk -v mean="$(line "$tmp/ide_pio" wdc_datain_pio mean)" -v min="$(line "$tmp/ide_pio" wdc_datain_pio min)" \
    "$bench_awk"'BEGIN { printf "  %-26s %8.2f  (min %.2f; target <= 4: %s)\n", "per 16-bit word", mean / 256, min / 256,
      target("PIO per 16-bit word", mean == "" ? "" : mean / 256, "<=", 4) }'
}

# ---- 4 KiB raw reads of sd0 behind a parallel SCSI adapter, on the bench
# kernel (bench.sd_raw_read, dev/scsipi/tests/sd_bench.cpp; the shipped
# kernel's code, none of sorvik-test's allocator and list checks), strict
# caches.  The work per read: the bench's strategy call (interrupts held
# off until it returns), then the adapter's interrupts up to biodone: the
# calls of its interrupt routine and, for each, the IRQ entry, dispatch
# and exit.  The buffer's completion runs after biodone, in the bio soft
# interrupt on the IRQ's way out, so a second figure takes the whole IRQs
# with that soft interrupt too.  Each boot with reads has a twin with none, whose
# interrupts (the bus probe's, the open's label reads) are subtracted.
# sd_run NAME READS DEPTH INTR EMU-OPTS...: boots the bench kernel with
# READS reads, DEPTH in flight, and profiles into $tmp/NAME the strategy
# call, the interrupt routine INTR alone and as the whole IRQ, the
# completion and the specs of $sd_extra; stops the script when it fails.
sd_extra=()
sd_run() {
  local name=$1 reads=$2 depth=$3 intr=$4 spec
  shift 4
  local profiles=(--profile bench_sd_strategy --profile "$intr" --profile "@irq/$intr" --profile bench_sd_done)
  for spec in "${sd_extra[@]}"; do profiles+=(--profile "$spec"); done
  "$emu" --rtc-time 1700000000 --budget 4G --timeout 200 --cache strict --stats "$@" "${profiles[@]}" \
    --profile-file "$tmp/$name" "$kernel" 'ktest=bench.sd_raw_read' "sd_reads=$reads" "sd_depth=$depth" \
    </dev/null >"$tmp/$name-console" 2>"$tmp/$name-err" || true
  if ! grep -q '^ok 1 bench.sd_raw_read' "$tmp/$name-console" || ! [ -s "$tmp/$name" ]; then
    echo "bench-kernel: the $name run failed: $(grep '^# \|^not ok' "$tmp/$name-console" | tail -2) $(tail -1 "$tmp/$name-err")" >&2
    exit 1
  fi
  # A strict run shows missing syncs only with the caches on.
  python3 "$(dirname "$0")/../tests/ktest/strict_caches.py" "$tmp/$name-err" || exit 1
}
# sd_image NAME: a 4 MiB disk of zeros.
sd_image() { truncate -s 0 "$tmp/$1.img" && truncate -s 4M "$tmp/$1.img"; }
# sd_read_row LABEL TARGET RUN RUN0 INTR [STRATEGY DONE ENTRY]: the work per
# read of RUN, RUN0 being its twin without reads: the strategy call
# (STRATEGY, default bench_sd_strategy; DONE, default bench_sd_done, is
# the buffer's completion), the calls of INTR and, for each of those
# interrupts, the IRQ entry, dispatch and exit measured above (the ENTRY
# profile, default $tmp/irq: one handler, no soft interrupt); judged
# against TARGET when one is given, status 2 when it is missed.  When RUN
# profiled @irq/INTR, the whole IRQs, with the bio soft interrupt that
# runs the buffer's completion after biodone, are shown below it.  Status
# 1 when no read ran or the IRQ path was not measured.
sd_read_row() {
  awk -v label="$1" -v limit="$2" -v intr="$5" -v strat="${6:-bench_sd_strategy}" -v done="${7:-bench_sd_done}" \
    -v entry="$(field "${8:-$tmp/irq}" min 2>/dev/null)" "$bench_awk"'
    function f(k,  i, kv) { for (i = 3; i <= NF; i++) { split($i, kv, "="); if (kv[1] == k) return kv[2] } }
    FNR == 1 { run++ }
    { name = $2; sub(/:$/, "", name); ins[run, name] = f("instructions"); calls[run, name] = f("calls") }
    END {
      n = calls[1, done]
      irqs = calls[1, intr] - calls[2, intr]
      if (n == 0 || calls[1, strat] != n || calls[2, done] != 0 || irqs <= 0) {
        if (limit != "") target(label, "", "<=", limit); printf "  %-26s never called\n", label; exit 1
      }
      if (entry == "") {
        if (limit != "") target(label, "", "<=", limit)
        printf "  %-26s the IRQ entry-dispatch-exit figure is missing\n", label; exit 1
      }
      own = (ins[1, strat] + ins[1, intr] - ins[2, intr]) / n
      per = own + irqs * entry / n
      printf "  %-26s %8.1f  (%d reads, %d interrupts", label, per, n, irqs
      if (limit != "") printf "; target at most %d: %s", limit, target(label, per, "<=", limit)
      print ")"
      printf "  %-26s %8.1f  (the IRQ path %d each)\n", "    strategy and routine", own, entry
      irq = "@irq/" intr
      if (calls[1, irq] != "")
        printf "  %-26s %8.1f\n", "    with the whole IRQs", (ins[1, strat] + ins[1, irq] - ins[2, irq] - ins[1, done]) / n
      exit (limit != "" && per > limit) ? 2 : 0
    }' "$tmp/$3" "$tmp/$4"
}
# sd_reported_row ARGS...: sd_read_row whose missed target leaves the status
# as it is (the adapters' rows are reported, not judged).
sd_reported_row() { sd_read_row "$@" || [ $? -eq 2 ]; }
# sd_diff_row LABEL RUN RUN0 SPEC [per-interrupt]: SPEC's instructions in RUN
# less RUN0's, per read of RUN (or per call of SPEC made by the reads).
sd_diff_row() {
  awk -v label="$1" -v spec="$4" -v per_call="${5:-}" '
    function f(k,  i, kv) { for (i = 3; i <= NF; i++) { split($i, kv, "="); if (kv[1] == k) return kv[2] } }
    FNR == 1 { run++ }
    { name = $2; sub(/:$/, "", name); ins[run, name] = f("instructions"); calls[run, name] = f("calls") }
    END {
      n = per_call != "" ? calls[1, spec] - calls[2, spec] : calls[1, "bench_sd_done"]
      if (n <= 0) { printf "  %-26s never called\n", label; exit 1 }
      printf "  %-26s %8.1f  (%d %s)\n", label, (ins[1, spec] - ins[2, spec]) / n, n, per_call != "" ? "calls" : "reads"
    }' "$tmp/$2" "$tmp/$3"
}

# ---- The Initio INIC-950 on --scsi iha (sd0 at target 2): one 4 KiB read
# at a time, the strategy call and iha_intr's work per read, target at
# most 9,000 (the host drives every phase; the target disconnects and
# comes back); the whole IRQ per interrupt, and that of the interrupts
# that end a read.  Then eight in flight: the issue, the work per read
# (same target) and the whole IRQ per interrupt.  The board case with the
# same reads (iha_board.reads_of_4k_eight_at_a_time) stays a test.
echo
echo "SCSI disk reads on the Initio INIC-950, emulated ARM instructions, caches modelled (target: 9000 per 4 KiB read):"
python3 -c 'import struct, sys; sys.stdout.buffer.write(b"".join(struct.pack("<I", s) + bytes(508) for s in range(8192)))' \
  >"$tmp/iha.img"
sd_extra=(@irq/bench_sd_done)
for run in "iha_serial 64 1" "iha_depth8 64 8" "iha0 0 1"; do
  read -r name reads depth <<<"$run"
  sd_run "$name" "$reads" "$depth" iha_intr --scsi iha --disk "$tmp/iha.img,scsi=0,target=2"
done
sd_extra=()
sd_reported_row "4 KiB read, strategy->done" 9000 iha_serial iha0 iha_intr
row "$tmp/iha_serial" bench_sd_strategy "  issue (sdstrategy)"
sd_diff_row "  adapter interrupt, whole IRQ" iha_serial iha0 @irq/iha_intr per-interrupt
row "$tmp/iha_serial" @irq/bench_sd_done "  read-ending interrupt"
row "$tmp/iha_depth8" bench_sd_strategy "  depth 8: issue (sdstrategy)"
sd_reported_row "issue + interrupts per read" 9000 iha_depth8 iha0 iha_intr
sd_diff_row "  depth 8: each interrupt" iha_depth8 iha0 @irq/iha_intr per-interrupt

# ---- The fast file system over that disk (bench case
# ffs_bench.one_mib_written_then_read_cold_and_warm of the test image,
# ufs/tests/ffs_bench_board_test.cpp): a UFS2 image (16 KiB blocks, 2 KiB
# fragments, 64 KiB clusters; ffsbench.img of ufs/ktests.cmake) on
# wd0, copy-on-write so it stays as built.  1 MiB written to a new file in
# 64 KiB calls and fsynced, read cold after a remount, then warm.  Disk
# transfers from wd0's statistics record (hw.iostats); targets: at most 24
# writes and no reads for the write, at most 24 reads for the cold read,
# and the warm read at most 1.5 x a 1 MiB kcopy in instructions.
ffs_image=$build/ufs-images/ffsbench.img
if [ -f "$test_kernel" ] && [ -f "$ffs_image" ]; then
  echo
  echo "fast file system on wd0 (UFS2, 16 KiB blocks, 64 KiB clusters), 1 MiB, the drive's default UDMA 5:"
  "$emu" --rtc-time 1700000000 --budget 4G --timeout 200 --ide m5229 --disk "$ffs_image,channel=0,drive=0,cow" \
    --profile bench_ffs_write_1m --profile bench_ffs_warm_read_1m --profile bench_kcopy_1m \
    --profile-file "$tmp/ffs" "$test_kernel" 'ktest=ffs_bench.*' ffs_bench \
    </dev/null >"$tmp/ffs-console" 2>"$tmp/ffs-err" || true
  if ! grep -q '^ok 1 ffs_bench.one_mib_written_then_read_cold_and_warm' "$tmp/ffs-console" || ! [ -s "$tmp/ffs" ]; then
    echo "bench-kernel: the ffs run failed: $(tail -1 "$tmp/ffs-err")" >&2
    grep '^# ' "$tmp/ffs-console" >&2 || true
    exit 1
  fi
  # xfers WHAT: "READS WRITES" of the case's line for WHAT.
  xfers() {
    sed -n "s/^# ffs_bench: $1: \([0-9]*\) read transfers ([0-9]* bytes), \([0-9]*\) write transfers.*/\1 \2/p" \
      "$tmp/ffs-console" | head -1
  }
  read -r wr_r wr_w <<<"$(xfers 'write 1 MiB + fsync')"
  read -r cold_r cold_w <<<"$(xfers 'cold read 1 MiB')"
  printf "  %-26s %8s write transfers, %s read  (target <= 24: %s, 0 read: %s)\n" "write + fsync" "$wr_w" "$wr_r" \
    "$(target "ffs write + fsync, writes" "$wr_w" "<=" 24)" "$(target "ffs write + fsync, reads" "$wr_r" "==" 0)"
  printf "  %-26s %8s read transfers, %s write  (target <= 24: %s)\n" "cold read" "$cold_r" "$cold_w" \
    "$(target "ffs cold read, reads" "$cold_r" "<=" 24)"
  row "$tmp/ffs" bench_ffs_write_1m "write + fsync, instr."
  row "$tmp/ffs" bench_ffs_warm_read_1m "warm read 1 MiB"
  row "$tmp/ffs" bench_kcopy_1m "kcopy 1 MiB"
  ratio "warm read / kcopy" "warm read / kcopy" 1.50 \
    "$(line "$tmp/ffs" bench_ffs_warm_read_1m mean)" "$(line "$tmp/ffs" bench_kcopy_1m mean)"
fi

# ---- A union over the fast file system (bench case
# union_bench.lower_only_lookup_and_stat of the test image,
# fs/layerfs/tests/union_bench_board_test.cpp): union-lower.img read-only on
# wd0 (copy-on-write), the lower layer of a union under a tmpfs directory;
# a cached lookup and stat of a name only the lower layer has, from a
# directory of each; target: the union at most 2.5 x the FFS.
union_image=$build/ufs-images/union-lower.img
echo
echo "union over the fast file system, a lower-only name, emulated ARM instructions per call:"
if [ -f "$test_kernel" ] && [ -f "$union_image" ]; then
  "$emu" --rtc-time 1700000000 --budget 4G --timeout 200 --ide m5229 --disk "$union_image,channel=0,drive=0,cow" \
    --profile bench_stat_ffs_lower --profile bench_stat_union_lower \
    --profile-file "$tmp/union" "$test_kernel" 'ktest=union_bench.*' union_bench \
    </dev/null >"$tmp/union-console" 2>"$tmp/union-err" || true
  if ! grep -q '^ok 1 union_bench.lower_only_lookup_and_stat' "$tmp/union-console" || ! [ -s "$tmp/union" ]; then
    echo "bench-kernel: the union run failed: $(tail -1 "$tmp/union-err")" >&2
    grep '^# ' "$tmp/union-console" >&2 || true
    exit 1
  fi
  row "$tmp/union" bench_stat_ffs_lower "lookup + stat, ffs"
  row "$tmp/union" bench_stat_union_lower "lookup + stat, union"
  ratio "union / ffs lookup + stat" "union lower-only stat / ffs" 2.50 \
    "$(line "$tmp/union" bench_stat_union_lower mean)" "$(line "$tmp/union" bench_stat_ffs_lower mean)"
else
  missed "union / ffs lookup + stat" "no test image or no union-lower.img (ninja arm ffsimg-union-lower)"
fi

# ---- ext2 over that disk (bench case ext2fs_bench.one_mib_written_then_read_cold
# of the test image, fs/ext2fs/tests/ext2fs_bench_board_test.cpp): an empty
# mke2fs image (4 KiB blocks, 256-byte inodes; ext2bench.img of
# fs/ext2fs/tests/rig.ktests.cmake) on wd0, copy-on-write.  1 MiB written
# to a new file in 64 KiB calls and fsynced, then read cold after a
# remount.  Disk transfers from wd0's statistics record (hw.iostats);
# targets: at most 24 writes and no reads for the write, at most 24 reads
# for the cold read.
ext2_image=$build/ext2-images/ext2bench.img
if [ -f "$test_kernel" ] && [ -f "$ext2_image" ]; then
  echo
  echo "ext2 on wd0 (4 KiB blocks), 1 MiB, the drive's default UDMA 5:"
  "$emu" --rtc-time 1700000000 --budget 4G --timeout 200 --ide m5229 --disk "$ext2_image,channel=0,drive=0,cow" \
    --profile bench_ext2fs_write_1m --profile bench_ext2fs_read_1m \
    --profile-file "$tmp/ext2" "$test_kernel" 'ktest=ext2fs_bench.*' ext2fs_bench \
    </dev/null >"$tmp/ext2-console" 2>"$tmp/ext2-err" || true
  # The case fails when a transfer target is missed: its figures still
  # stand, and the verdicts below record the miss.
  if ! grep -q '^# ext2fs_bench: cold read 1 MiB: ' "$tmp/ext2-console" || ! [ -s "$tmp/ext2" ]; then
    echo "bench-kernel: the ext2 run failed: $(tail -1 "$tmp/ext2-err")" >&2
    grep '^# ' "$tmp/ext2-console" >&2 || true
    exit 1
  fi
  # e2xfers WHAT: "READS WRITES" of the case's line for WHAT.
  e2xfers() {
    sed -n "s/^# ext2fs_bench: $1: \([0-9]*\) read transfers ([0-9]* bytes), \([0-9]*\) write transfers.*/\1 \2/p" \
      "$tmp/ext2-console" | head -1
  }
  read -r e2wr_r e2wr_w <<<"$(e2xfers 'write 1 MiB + fsync')"
  read -r e2cold_r e2cold_w <<<"$(e2xfers 'cold read 1 MiB')"
  printf "  %-26s %8s write transfers, %s read  (target <= 24: %s, no data read: %s)\n" "write + fsync" "$e2wr_w" \
    "$e2wr_r" "$(target "ext2 write + fsync, writes" "$e2wr_w" "<=" 24)" \
    "$(target "ext2 write + fsync, reads (a block bitmap, no data)" "$e2wr_r" "<=" 1)"
  printf "  %-26s %8s read transfers, %s write  (target <= 24: %s)\n" "cold read" "$e2cold_r" "$e2cold_w" \
    "$(target "ext2 cold read, reads" "$e2cold_r" "<=" 24)"
  row "$tmp/ext2" bench_ext2fs_write_1m "write + fsync, instr."
  row "$tmp/ext2" bench_ext2fs_read_1m "cold read 1 MiB, instr."
fi

# ---- The log-structured segment writer over that disk (bench case
# lfs_bench.one_mib_written_and_fsynced of the test image,
# fs/lfs/tests/lfs_bench_board_test.cpp): an empty image of the FFS bench
# tree (8 KiB blocks, 1 KiB fragments, 1 MiB segments; board/lfsbench.img of
# fs/lfs/tests/rig.ktests.cmake, built once the kernel holds the file
# system) on wd0, copy-on-write.  1 MiB written in 64 KiB calls and fsynced
# (the checkpoint with both superblocks on the disk): targets at most 22
# write transfers, at most 1.1 MiB written, and at most 1.3 x the fast file
# system's write + fsync in instructions.  Then the cleaner's board run
# (fs/lfs/tests/rig.ktests.cmake's root-clean.img on the clean-v2 volume):
# lfs_bmapv plus lfs_markv at most 2,500 instructions per KiB of live data
# the cleaner moved, and the 75 % run's write cost, vfs.lfs.stats blocktot
# over blocktot - cleanblocks.
lfs_image=$build/lfs-images/board/lfsbench.img
if [ -f "$test_kernel" ] && [ -f "$lfs_image" ]; then
  echo
  echo "log-structured file system on wd0 (8 KiB blocks, 1 MiB segments), 1 MiB, the drive's default UDMA 5:"
  "$emu" --rtc-time 1700000000 --budget 4G --timeout 200 --ide m5229 --disk "$lfs_image,channel=0,drive=0,cow" \
    --profile bench_lfs_write_1m --profile-file "$tmp/lfs" "$test_kernel" 'ktest=lfs_bench.*' lfs_bench \
    </dev/null >"$tmp/lfs-console" 2>"$tmp/lfs-err" || true
  if ! grep -q '^ok 1 lfs_bench.one_mib_written_and_fsynced' "$tmp/lfs-console" || ! [ -s "$tmp/lfs" ]; then
    echo "bench-kernel: the lfs run failed: $(tail -1 "$tmp/lfs-err")" >&2
    grep '^# ' "$tmp/lfs-console" >&2 || true
    exit 1
  fi
  read -r lfs_r lfs_w lfs_wb <<<"$(sed -n "s/^# lfs_bench: write 1 MiB + fsync: \([0-9]*\) read transfers ([0-9]* bytes), \([0-9]*\) write transfers (\([0-9]*\) bytes).*/\1 \2 \3/p" \
    "$tmp/lfs-console" | head -1)"
  printf "  %-26s %8s write transfers, %s bytes, %s read  (target <= 22: %s, <= 1153433 bytes: %s)\n" \
    "write + fsync" "$lfs_w" "$lfs_wb" "$lfs_r" "$(target "lfs write + fsync, writes" "$lfs_w" "<=" 22)" \
    "$(target "lfs write + fsync, bytes" "$lfs_wb" "<=" 1153433)"
  row "$tmp/lfs" bench_lfs_write_1m "write + fsync, instr."
  if [ -s "$tmp/ffs" ]; then
    ratio "lfs / ffs write + fsync" "lfs write + fsync / ffs" 1.30 \
      "$(line "$tmp/lfs" bench_lfs_write_1m mean)" "$(line "$tmp/ffs" bench_ffs_write_1m mean)"
  else
    missed "lfs / ffs write + fsync" "no ffs run to compare with"
  fi
  clean_root=$build/lfs-images/board/root-clean.img
  clean_vol=$build/lfs-images/clean-v2.img
  cp --sparse=always "$clean_vol" "$tmp/lfs-clean.img"
  # The run ends at the halt, which waits for a key: the console runner
  # presses one.
  python3 - "$(dirname "$0")/../tests/ffsboot" "$emu_bin" "$build/arm/sorvik" "$clean_root" "$tmp" \
    >"$tmp/lfsclean-console" 2>"$tmp/lfsclean-err" <<'PY' || true
import sys
sys.path.insert(0, sys.argv[1])
import boot_console
emu, kernel, root, tmp = sys.argv[2:6]
boot_console.run(boot_console.command(emu, kernel, root + ",channel=0,drive=0,cow", "200G", 900, emu_options=[
    "--disk", tmp + "/lfs-clean.img,channel=0,drive=1", "--cache", "strict", "--profile", "lfs_bmapv",
    "--profile", "lfs_markv", "--profile-file", tmp + "/lfsclean"]))
PY
  if ! grep -q '^lfsclean: passed, 0 failed checks' "$tmp/lfsclean-console" || ! [ -s "$tmp/lfsclean" ]; then
    echo "bench-kernel: the cleaner run failed: $(tail -1 "$tmp/lfsclean-err")" >&2
    grep '^lfs' "$tmp/lfsclean-console" >&2 || true
    exit 1
  fi
  moved=$(sed -n 's/^lfs_cleaner: done .* moved \([0-9]*\).*/\1/p' "$tmp/lfsclean-console" | awk '{ s += $1 } END { print s + 0 }')
  spent=$(( $(line "$tmp/lfsclean" lfs_bmapv instructions) + $(line "$tmp/lfsclean" lfs_markv instructions) ))
  awk -v spent="$spent" -v moved="$moved" "$bench_awk"'BEGIN {
    printf "  %-26s %8.0f  (%d KiB moved; target <= 2500: %s)\n", "cleaner, instr. per KiB", spent * 1024 / moved,
      moved / 1024, target("lfs bmapv + markv per KiB moved", moved == 0 ? "" : spent * 1024 / moved, "<=", 2500) }'
  read -r blocktot cleanblocks <<<"$(sed -n 's/^lfsclean: stats blocktot \([0-9]*\) cleanblocks \([0-9]*\).*/\1 \2/p' \
    "$tmp/lfsclean-console" | head -1)"
  awk -v t="$blocktot" -v c="$cleanblocks" 'BEGIN {
    printf "  %-26s %8.2f  (blocktot %d, cleanblocks %d)\n", "75 % run write cost", (t - c > 0 ? t / (t - c) : 0), t, c }'
fi

# ---- FAT and ISO 9660 cold reads of 4 MiB (bench cases
# msdosfs_fat_bench.read_4m_cold, boot word msdosfs_fat_read_bench,
# fs/msdosfs/tests/msdosfs_fat_bench_board_test.cpp: an empty FAT32 volume
# of 4 KiB clusters on wd0, copy-on-write (msdosfs-fatbench.img of
# fs/msdosfs/tests/fmt.ktests.cmake), the file written, synced and read
# cold after a remount; and
# cd9660_bench.four_mib_read_cold_from_cd0, fs/cd9660/tests/
# cd9660_bench_board_test.cpp, the ATAPI CD model on the second channel:
# cd9660-bench/bench.iso of fs/cd9660/tests/bench.ktests.cmake), strict
# caches.  Transfers from the drive's statistics record (hw.iostats);
# targets: at most 70 read transfers each, and a mean pcbmap of at most
# 400 instructions for the FAT read.
# coldread NAME SUITE WORD IMAGE-OPTION PROFILE...: boots SUITE's cases
# with WORD on the command line, the console in $tmp/NAME-console, the
# profiles in $tmp/NAME; "READS WRITES" of the cold-read line, or nothing
# when it printed none.
coldread() {
  local name=$1 suite=$2 word=$3 disk=$4 spec
  shift 4
  local profiles=()
  for spec in "$@"; do profiles+=(--profile "$spec"); done
  "$emu" --rtc-time 1700000000 --budget 4G --timeout 200 --ide m5229 --cache strict --disk "$disk" \
    "${profiles[@]}" --profile-file "$tmp/$name" "$test_kernel" "ktest=$suite.*" "$word" \
    </dev/null >"$tmp/$name-console" 2>"$tmp/$name-err" || true
  sed -n "s/^# $suite: cold read 4 MiB: \([0-9]*\) read transfers ([0-9]* bytes), \([0-9]*\) write transfers.*/\1 \2/p" \
    "$tmp/$name-console" | head -1
}
fat_image=$build/msdosfs-fatbench.img
iso_image=$build/cd9660-bench/bench.iso
if [ -f "$test_kernel" ] && [ -f "$fat_image" ] && [ -f "$iso_image" ]; then
  echo
  echo "FAT32 (4 KiB clusters) on wd0 and ISO 9660 on cd0, a 4 MiB file read cold, UDMA:"
  fatrd=$(coldread fat msdosfs_fat_bench msdosfs_fat_read_bench "$fat_image,channel=0,drive=0,cow" \
    bench_msdosfs_read_4m pcbmap)
  isord=$(coldread iso cd9660_bench cd9660_bench "$iso_image,type=cd,channel=1,ro" bench_cd9660_read_4m)
  # A case fails when its transfer target is missed: its figures still
  # stand, and the verdicts below record the miss.
  if [ -z "$fatrd" ] || [ -z "$isord" ] || ! [ -s "$tmp/fat" ] || ! [ -s "$tmp/iso" ]; then
    echo "bench-kernel: a cold-read run failed: $(tail -1 "$tmp/fat-err") / $(tail -1 "$tmp/iso-err")" >&2
    grep -h '^# ' "$tmp/fat-console" "$tmp/iso-console" >&2 || true
    exit 1
  fi
  read -r fat_r fat_w <<<"$fatrd"
  read -r iso_r iso_w <<<"$isord"
  printf "  %-26s %8s read transfers, %s write  (target <= 70: %s)\n" "FAT32 cold read" "$fat_r" "$fat_w" \
    "$(target "FAT32 cold read 4 MiB, reads" "$fat_r" "<=" 70)"
  printf "  %-26s %8s read transfers, %s write  (target <= 70: %s)\n" "cd0 cold read" "$iso_r" "$iso_w" \
    "$(target "cd9660 cold read 4 MiB from cd0, reads" "$iso_r" "<=" 70)"
  row "$tmp/fat" pcbmap "pcbmap, during the FAT read" "<=" 400
  row "$tmp/fat" bench_msdosfs_read_4m "FAT32 cold read 4 MiB, instr."
  row "$tmp/iso" bench_cd9660_read_4m "cd0 cold read 4 MiB, instr."
fi

# ---- ext2 lookups (bench case ext2_bench.lookup_in_order_and_in_reverse,
# fs/ext2fs/tests/ext2fs_lookup_bench_board_test.cpp): the directory test
# image (1 KiB blocks; ext2-images/dir-1k.img of fs/ext2fs/tests/dir.cmake)
# on wd0, copy-on-write, mounted read-only; every name of a 1000-entry
# directory looked up in the order of its entries, then in reverse, the
# name cache emptied before each and the files' vnodes held.  One call of
# each bench_ function is one lookup.  Target: in order at most a fifth of
# reverse, for names of 100 bytes (nine entries a block); the same walk
# over names of 22 bytes (32 a block) is shown beside it.
ext2_dir_image=$build/ext2-images/dir-1k.img
echo
echo "ext2 lookups over 1000 names, emulated ARM instructions per lookup (target: in order <= 1/5 of reverse):"
if [ -f "$test_kernel" ] && [ -f "$ext2_dir_image" ]; then
  ext2_fns=(bench_ext2_lookup_long_in_order bench_ext2_lookup_long_in_reverse bench_ext2_lookup_short_in_order
            bench_ext2_lookup_short_in_reverse)
  ext2_profiles=()
  for f in "${ext2_fns[@]}"; do ext2_profiles+=(--profile "$f"); done
  "$emu" --rtc-time 1700000000 --budget 8G --timeout 300 --ide m5229 --disk "$ext2_dir_image,channel=0,drive=0,cow" \
    "${ext2_profiles[@]}" --profile-file "$tmp/ext2lookup" "$test_kernel" 'ktest=ext2_bench.*' ext2_bench \
    </dev/null >"$tmp/ext2lookup-console" 2>"$tmp/ext2lookup-err" || true
  if ! grep -q '^ok 1 ext2_bench.lookup_in_order_and_in_reverse' "$tmp/ext2lookup-console" || ! [ -s "$tmp/ext2lookup" ]; then
    missed "ext2 lookup in order / reverse" "the run failed: $(tail -1 "$tmp/ext2lookup-err")"
  else
    row "$tmp/ext2lookup" bench_ext2_lookup_long_in_order "100-byte names, in order"
    row "$tmp/ext2lookup" bench_ext2_lookup_long_in_reverse "100-byte names, reverse"
    ratio "in order / reverse" "ext2 lookup, in order / reverse" 0.20 \
      "$(line "$tmp/ext2lookup" bench_ext2_lookup_long_in_order mean)" \
      "$(line "$tmp/ext2lookup" bench_ext2_lookup_long_in_reverse mean)"
    row "$tmp/ext2lookup" bench_ext2_lookup_short_in_order "22-byte names, in order"
    row "$tmp/ext2lookup" bench_ext2_lookup_short_in_reverse "22-byte names, reverse"
    awk -v a="$(line "$tmp/ext2lookup" bench_ext2_lookup_short_in_order mean)" \
      -v b="$(line "$tmp/ext2lookup" bench_ext2_lookup_short_in_reverse mean)" \
      'BEGIN { if (b > 0) printf "  %-26s %8.2f  (shown, not judged)\n", "in order / reverse, 22", a / b }'
  fi
else
  missed "ext2 lookup in order / reverse" "$test_kernel or $ext2_dir_image not built"
fi

# ---- select: a notification nobody waits for (bench.selnotify_idle,
# kern/tests/select_bench.cpp), target at most 20; and poll of one
# readable pipe with a zero time-out from its SWI to the instruction after
# it (tests/user/select_bench.c), target at most 1500.
bench_run selnotify 500M 'bench.selnotify*' selnotify
echo "select, emulated ARM instructions per call (target: at most 20):"
row "$tmp/selnotify" selnotify "selnotify, nobody waiting" "<=" 20
user_bench poll "poll of 1 readable pipe" user-select-bench select_bench_swi select_bench_done \
  bench.select_poll_one_ready calls "target: at most 1500: " "<=" 1500

# ---- pipe: 64 KiB through a pipe in 4 KiB steps, each a write and the
# read of it, through the descriptor calls' handlers with kernel buffers
# (bench.pipe_64k, kern/tests/pipe_bench.cpp), beside the same bytes
# copied in and out with kcopy and as many null calls (32); target: at
# most 1.5 times that.
echo
echo "pipes, emulated ARM instructions per 64 KiB (4 KiB steps):"
bench_run pipe 1G 'bench.pipe_64k' bench_pipe_64k bench_kcopy_null_64k
row "$tmp/pipe" bench_pipe_64k "pipe write + read"
row "$tmp/pipe" bench_kcopy_null_64k "kcopy in + out, null calls"
ratio "pipe / (kcopy + calls)" "pipe / (kcopy + calls)" 1.50 \
  "$(line "$tmp/pipe" bench_pipe_64k min)" "$(line "$tmp/pipe" bench_kcopy_null_64k min)"
# The same from a user program (tests/user/pipe_bench.c), with the system
# calls' entry and the user copies: for the record, no target.
user_bench pipe_user "pipe 64 KiB from user" user-pipe-bench pipe_bench_start pipe_bench_done \
  bench.pipe_64k_in_4k_steps passes ""
# The same bytes through a local-domain stream pair, in the same program;
# target: at most 1.6 times the pipe.
user_bench sock_user "local stream 64 KiB" user-pipe-bench sock_bench_start sock_bench_done \
  bench.pipe_64k_in_4k_steps passes ""
if [ -s "$tmp/pipe_user" ] && [ -s "$tmp/sock_user" ]; then
  ratio "local stream / pipe" "local stream / pipe" 1.60 \
    "$(field "$tmp/sock_user" min)" "$(field "$tmp/pipe_user" min)"
fi

# ---- user-space file servers (kern/tests/userfs_bench_board_test.cpp,
# tests/user/userfs_bench.c).  Each stretch of the bench program runs from
# a system call only it makes to its pmc_control, so the server's work in
# its own process counts too.  puffs, the memory server mounted with the
# largest message limit (131072): 64 fstat calls of a file (each a getattr
# round trip) against 64 ping-pongs of a getattr's 312-byte request and
# reply through two pipes to a forked partner, target at most 2.5 x; a
# cold 1 MiB read (64 KiB reads under sequential advice, as a sequential
# reader declares it) in at most 16 read messages, the server's own count;
# the same read warm at most 1.2 x a warm 1 MiB read of a tmpfs file.
# Coda, the test cache manager with its containers on wd0: 1 MiB read from
# an open Coda file at most 1.1 x reading its container directly.
userfs_stretch() {  # FILE START: the instructions from sys_START to pmc_control
  local calls
  calls=$(line "$1" "sys_$2:sys_pmc_control" calls)
  [ "$calls" = 1 ] && line "$1" "sys_$2:sys_pmc_control" instructions
}
userfs_run() {  # NAME CASE WORD EMU-OPTION...: the bench case CASE under boot word WORD
  local name=$1 case=$2 word=$3 start
  shift 3
  local profiles=()
  for start in pmc_get_info issetugid getsid getpgid __getlogin; do
    profiles+=(--profile "sys_$start:sys_pmc_control")
  done
  "$emu" --rtc-time 1700000000 --budget 4G --timeout 600 --cache strict "$@" "${profiles[@]}" \
    --profile-file "$tmp/$name" "$test_kernel" "ktest=bench.$case" "$word" </dev/null >"$tmp/$name-console" \
    2>"$tmp/$name-err" || true
  if ! grep -q "^ok 1 bench.$case" "$tmp/$name-console" || ! [ -s "$tmp/$name" ]; then
    echo "bench-kernel: the $name run failed: $(tail -1 "$tmp/$name-err")" >&2
    grep '^# \|^not ok\|userfs-bench\|puffs\|coda' "$tmp/$name-console" >&2 || true
    exit 1
  fi
}
userfs_image=$build/ufs-images/userfs-cache.img
for need in "$test_kernel" "$build/arm/tests/user/user-userfs-bench" "$userfs_image"; do
  [ -f "$need" ] || { echo "bench-kernel: $need is not built (the user-space file servers' rows)" >&2; exit 1; }
done
echo
echo "user-space file servers, emulated ARM instructions (sorvik-test, allocator checks on, --cache strict):"
userfs_run puffs puffs_userfs userfs_bench
pa_getattr=$(userfs_stretch "$tmp/puffs" pmc_get_info)
pa_pipe=$(userfs_stretch "$tmp/puffs" issetugid)
pa_cold=$(userfs_stretch "$tmp/puffs" getsid)
pa_warm=$(userfs_stretch "$tmp/puffs" getpgid)
pa_tmpfs=$(userfs_stretch "$tmp/puffs" __getlogin)
for v in "$pa_getattr" "$pa_pipe" "$pa_cold" "$pa_warm" "$pa_tmpfs"; do
  [ -n "$v" ] || { echo "bench-kernel: a puffs stretch was not counted once" >&2; cat "$tmp/puffs" >&2; exit 1; }
done
# The server's counts, printed as the kernel unmounts it: vnode type 8 is
# read, 6 getattr.
puffs_count() { sed -n "s/^\(# user: \)\{0,1\}puffscount bench vn $1 \([0-9]*\)\r\{0,1\}$/\2/p" "$tmp/puffs-console" | head -1; }
grep -q "puffscount bench errors" "$tmp/puffs-console" ||
  { echo "bench-kernel: the puffs server printed no counts" >&2; exit 1; }
pa_reads=$(puffs_count 8)
pa_getattrs=$(puffs_count 6)
printf "  %-26s %8s  (%s per round trip, 64 fstat calls; the server saw %s getattr requests)\n" \
  "puffs getattr x 64" "$pa_getattr" "$((pa_getattr / 64))" "${pa_getattrs:-0}"
printf "  %-26s %8s  (%s per round trip, 312 bytes each way)\n" "pipe ping-pong x 64" "$pa_pipe" "$((pa_pipe / 64))"
if [ "${pa_getattrs:-0}" -ge 64 ]; then
  ratio "getattr / pipe ping-pong" "puffs getattr / pipe ping-pong" 2.50 "$pa_getattr" "$pa_pipe"
else
  missed "getattr / pipe ping-pong" "the server saw ${pa_getattrs:-0} getattr requests, not one a call"
fi
printf "  %-26s %8s  (%s read messages; target at most 16, one per 64 KiB: %s)\n" "puffs cold 1 MiB read" \
  "$pa_cold" "${pa_reads:-0}" "$(target "puffs cold 1 MiB, read messages" "${pa_reads:-0}" "<=" 16)"
[ "${pa_reads:-0}" -gt 0 ] || missed "puffs cold 1 MiB, served" "the server served no read message"
# The same cold read under the ordinary advice, for the record: what the
# generic read-ahead alone asks of the server.
userfs_run puffs puffs_userfs userfs_advice_normal
pa_normal_reads=$(puffs_count 8)
printf "  %-26s %8s  (%s read messages; for the record, no target)\n" "cold, ordinary advice" \
  "$(userfs_stretch "$tmp/puffs" getsid)" "${pa_normal_reads:-0}"
printf "  %-26s %8s\n" "puffs warm 1 MiB read" "$pa_warm"
printf "  %-26s %8s\n" "tmpfs warm 1 MiB read" "$pa_tmpfs"
ratio "puffs warm / tmpfs" "puffs warm read / tmpfs" 1.20 "$pa_warm" "$pa_tmpfs"
userfs_run coda coda_userfs userfs_bench --ide m5229 --disk "$userfs_image,channel=0,drive=0,cow"
co_open=$(userfs_stretch "$tmp/coda" pmc_get_info)
co_direct=$(userfs_stretch "$tmp/coda" issetugid)
[ -n "$co_open" ] && [ -n "$co_direct" ] ||
  { echo "bench-kernel: a Coda stretch was not counted once" >&2; cat "$tmp/coda" >&2; exit 1; }
printf "  %-26s %8s\n" "coda 1 MiB, open file" "$co_open"
printf "  %-26s %8s\n" "its container, directly" "$co_direct"
ratio "coda / container" "coda open-file read / container" 1.10 "$co_open" "$co_direct"

# ---- terminals (kern/tests/tty_bench.cpp): one ordinary character
# received on a canonical line with echo (bench.tty_input_canonical_echo),
# target at most 400 per call; and 4 KiB of printable text, a newline every
# 64 bytes, written to a pseudo-terminal slave while a thread reads the
# master (bench.pty_write_4k: the master's reads and the switches count),
# target at most 10 per byte.  Beside it the same write to a line in the
# kernel whose start routine reads each start's output at once
# (bench.tty_write_4k), with that drain shown apart.
echo
echo "terminals, emulated ARM instructions:"
bench_run tty 1G 'bench.tty_*' ttyinput bench_tty_write_4k bench_tty_drain
bench_run pty 1G 'bench.pty_*' bench_pty_write_4k
printf "  %-26s %8s  (min %s, max %s, %s calls; target at most 400: %s)\n" "ttyinput, canonical + echo" \
  "$(line "$tmp/tty" ttyinput mean)" "$(line "$tmp/tty" ttyinput min)" "$(line "$tmp/tty" ttyinput max)" \
  "$(line "$tmp/tty" ttyinput calls)" "$(target "ttyinput, canonical + echo" "$(line "$tmp/tty" ttyinput mean)" "<=" 400)"
awk -v p="$(line "$tmp/pty" bench_pty_write_4k mean)" -v pc="$(line "$tmp/pty" bench_pty_write_4k calls)" \
  -v w="$(line "$tmp/tty" bench_tty_write_4k mean)" -v wc="$(line "$tmp/tty" bench_tty_write_4k calls)" \
  -v d="$(line "$tmp/tty" bench_tty_drain instructions)" \
  "$bench_awk"'BEGIN {
    if (p == "" || pc == 0 || w == "" || wc == 0) {
      printf "  %-26s never called\n", "write 4 KiB"; target("pty slave write, per byte", "", "<=", 10); exit 1
    }
    printf "  %-26s %8.2f  (%s per 4 KiB; target at most 10: %s)\n", "pty slave write, per byte", p / 4096, p,
      target("pty slave write, per byte", p / 4096, "<=", 10)
    printf "  %-26s %8.2f  (%s per 4 KiB)\n", "ttwrite, kernel line", w / 4096, w
    printf "  %-26s %8.2f  (the other end reading it: %.2f)\n", "  less the drain", (w - d / wc) / 4096, d / wc / 4096
  }'

# ---- snapshots (ffs_snapshot.frozen_tree_survives_changes_and_removal of
# the test image, ufs/tests/ffs_snapshot_board_test.cpp): a snapshot of a
# UFS2 image on wd0 (copy-on-write disk), then one block overwritten twice
# and fsynced.  The first overwrite saves the block (one read of its old
# contents); the second finds the copy: target no device read (wd0's
# statistics record, hw.iostats).
snap_image=$build/ufs-images/snapshot.img
if [ -f "$test_kernel" ] && [ -f "$snap_image" ]; then
  echo
  echo "snapshots on wd0 (UFS2, 8 KiB blocks), overwriting a block already saved:"
  "$emu" --rtc-time 1700000000 --budget 6G --timeout 200 --ide m5229 --disk "$snap_image,channel=0,drive=0,cow" \
    "$test_kernel" 'ktest=ffs_snapshot.*' ffs_snapshot </dev/null >"$tmp/snap-console" 2>"$tmp/snap-err" || true
  snap_line=$(sed -n 's/^# ffs_snapshot: first overwrite: \([0-9]*\) read transfers, second overwrite: \([0-9]*\) read transfers.*/\1 \2/p' \
    "$tmp/snap-console" | head -1)
  if ! grep -q '^ok 1 ffs_snapshot.frozen_tree_survives_changes_and_removal' "$tmp/snap-console" || [ -z "$snap_line" ]; then
    echo "bench-kernel: the snapshot run failed: $(tail -1 "$tmp/snap-err")" >&2
    grep '^# ' "$tmp/snap-console" >&2 || true
    exit 1
  fi
  read -r snap_first snap_second <<<"$snap_line"
  printf "  %-26s %8s read transfers\n" "first overwrite + fsync" "$snap_first"
  printf "  %-26s %8s read transfers  (target 0: %s)\n" "second overwrite + fsync" "$snap_second" \
    "$(target "snapshot, second overwrite reads" "$snap_second" "==" 0)"
fi

# ---- The journal's effect on metadata writes (tests/user/crash_init.c,
# mode=bench): 1000 empty files created in one directory of a scratch disk
# on wd1 (crash-bench.img, copy-on-write) and synced, as init on a
# read-only root; device write transfers from wd1's hw.iostats record.
# Emulated counts, not timed; target: the journaled run takes at most a
# tenth of the unjournaled one's writes.
crash_root=$build/ufs-images/crash-root-bench.img
if [ -f "$crash_root" ] && [ -f "$build/ufs-images/crash-bench.img" ] && [ -f "$build/arm/sorvik" ]; then
  echo
  echo "fast file system, 1000 empty files created and synced (device write transfers):"
  # crash_bench ROOT: "N" from the init's bench line, or "" when it failed.
  crash_bench() {
    "$emu" --rtc-time 1700000000 --budget 20G --timeout 200 --ide m5229 --disk "$1,channel=0,drive=0,cow" \
      --disk "$build/ufs-images/crash-bench.img,channel=0,drive=1,cow" "$build/arm/sorvik" root=wd0a \
      </dev/null 2>/dev/null | tr -d '\r' | sed -n 's/^crash: bench [a-z]*: \([0-9]*\) write transfers.*/\1/p' | head -1
  }
  plain_w=$(crash_bench "$build/ufs-images/crash-root-bench-plain.img")
  log_w=$(crash_bench "$crash_root")
  printf "  %-26s %8s\n" "unjournaled" "${plain_w:-failed}"
  if [ -n "$log_w" ] && [ -n "$plain_w" ]; then
    awk -v j="$log_w" -v p="$plain_w" \
      "$bench_awk"'BEGIN { printf "  %-26s %8s  (%.3f of unjournaled; target <= 0.100: %s)\n", "journaled", j, j / p,
        target("journaled / unjournaled writes", p == 0 ? "" : j / p, "<=", 0.1) }'
  else
    missed "journaled / unjournaled writes" "not available (no journaled mount or no unjournaled figure)"
  fi
fi

# ---- md: a 64 KiB read of a kernel-memory memory disk through its
# strategy routine, one buffer from getiobuf to biowait (bench.md_read_64k,
# dev/tests/md_bench.cpp), beside a 64 KiB kcopy; target: at most
# 1.3 x kcopy + 2000 instructions.
echo
echo "memory disk, emulated ARM instructions per 64 KiB read:"
bench_run md 1G 'bench.md_read_64k' bench_md_read_64k bench_md_kcopy_64k
row "$tmp/md" bench_md_read_64k "md read 64 KiB (mode 2)"
row "$tmp/md" bench_md_kcopy_64k "kcopy 64 KiB"
awk -v m="$(line "$tmp/md" bench_md_read_64k mean)" -v k="$(line "$tmp/md" bench_md_kcopy_64k mean)" \
  "$bench_awk"'BEGIN { printf "  %-26s %8.1f  (1.3 x kcopy + 2000 = %.1f; %s)\n", "md read, limit", m, 1.3 * k + 2000,
           target("md read, limit", m, "<=", 1.3 * k + 2000) }'
# ---- Swap on wd0b by Ultra-DMA 5 on the M5229 (bench case
# swap_board.bench_page_out_16_and_in_1 of the test image,
# uvm/tests/swap_board_test.cpp): sixteen pages written to sixteen slots in
# one synchronous transfer (the page daemon's cluster), and one page read
# back (the I/O of a swap-in fault), four rounds; the window includes the
# idle loop while the drive works.  Reported, no target.
if [ -f "$test_kernel" ]; then
  echo
  echo "swap on wd0b (UDMA 5), emulated ARM instructions per call:"
  python3 "$(dirname "$0")/mkdiskimage.py" "$tmp/swap.img" --sectors 98304 \
    --label --part a:64:4000:ffs --part b:8192:81920:swap >/dev/null
  "$emu" --rtc-time 1700000000 --budget 20G --timeout 200 --ide m5229 --disk "$tmp/swap.img,channel=0,drive=0,udma=5" \
    --profile bench_swap_out_16 --profile bench_swap_in_1 --profile-file "$tmp/swap" "$test_kernel" \
    'ktest=swap_board.bench*' swap_bench </dev/null >"$tmp/swap-console" 2>"$tmp/swap-err" || true
  if ! grep -q '^ok 1 swap_board.bench_page_out_16_and_in_1' "$tmp/swap-console" || ! [ -s "$tmp/swap" ]; then
    echo "bench-kernel: the swap run failed: $(tail -1 "$tmp/swap-err")" >&2
    exit 1
  fi
  row "$tmp/swap" bench_swap_out_16 "16-page page-out"
  row "$tmp/swap" bench_swap_in_1 "1-page swap-in"
fi

# ---- A cluster packet's life (bench.mbuf case, net/tests/mbuf_bench.cpp):
# m_gethdr, m_clget and m_freem from and back to the per-CPU caches.
bench_run mbuf 500M 'bench.mbuf*' bench_mbuf_gethdr_clget_freem
echo
echo "mbufs, emulated ARM instructions per call (target: at most 300):"
row "$tmp/mbuf" bench_mbuf_gethdr_clget_freem "m_gethdr+m_clget+m_freem"
awk -v m="$(line "$tmp/mbuf" bench_mbuf_gethdr_clget_freem mean)" \
  "$bench_awk"'BEGIN { printf "  %-26s %8.1f  (%s)\n", "mbuf, limit 300", m, target("mbuf, limit 300", m, "<=", 300) }'

# ---- A route lookup (bench.route case, net/tests/route_bench.cpp): rtalloc1
# without cloning over an IPv4 table of 1,000 documentation prefixes, for
# every address of the three documentation networks.
bench_run route 2G 'bench.route*' rtalloc1 bench_route_lookup
echo
echo "routing table, emulated ARM instructions per call (target: at most 1,000 per lookup):"
row "$tmp/route" rtalloc1 "rtalloc1, 1,000 prefixes"
row "$tmp/route" bench_route_lookup "rtalloc1+rtfree"
awk -v m="$(line "$tmp/route" rtalloc1 mean)" \
  "$bench_awk"'BEGIN { printf "  %-26s %8.1f  (%s)\n", "rtalloc1, limit 1000", m, target("rtalloc1, limit 1000", m, "<=", 1000) }'
# ---- The filter machine (net/tests/bpf_bench.cpp): `tcpdump -ddd 'udp
# dst port 53'`, compiled on the build host, over a 60-byte frame that it
# accepts; target at most 250 per run flat, and at most 1.5 times the flat
# run with the frame in two mbufs (split after the link header).
bench_run bpf_flat 500M 'bench.bpf_filter_flat' bpf_filter
bench_run bpf_chain 500M 'bench.bpf_filter_chain' bpf_filter
echo
echo "filter machine, emulated ARM instructions per run (udp dst port 53, 60-byte frame):"
row "$tmp/bpf_flat" bpf_filter "bpf_filter, flat"
row "$tmp/bpf_chain" bpf_filter "bpf_filter, two mbufs"
awk -v f="$(line "$tmp/bpf_flat" bpf_filter mean)" -v c="$(line "$tmp/bpf_chain" bpf_filter mean)" \
  "$bench_awk"'BEGIN {
    printf "  %-26s %8.1f  (%s)\n", "flat, limit 250", f, target("flat, limit 250", f, "<=", 250)
    printf "  %-26s %8.2f  (target <= 1.50: %s)\n", "two mbufs / flat", c / f, target("two mbufs / flat", c / f, "<=", 1.5)
  }'

# ---- IP filter NAT (netinet/tests/ip_nat_bench.cpp): one TCP segment of
# an existing map session through ipf_nat_checkout (session lookup, address
# and port rewrite, incremental checksums, counters); the first of the 257
# calls makes the session.  Target at most 1,500 per segment.
bench_run nat_checkout 500M 'bench.nat_checkout_session' ipf_nat_checkout
echo
echo "IP filter NAT, emulated ARM instructions per segment:"
row "$tmp/nat_checkout" ipf_nat_checkout "ipf_nat_checkout, session" "<=" 1500

# ---- IP filter per-packet check (netinet/tests/ip_fil_bench.cpp): one
# 60-byte UDP datagram coming in through ipf_check on a whole filter
# instance (no NAT rule, no state), against 100 type-1 rules of which only
# the last matches (target at most 9,000), and the same against 10 rules:
# what each further rule costs, (100-rule cost - 10-rule cost) / 90, at
# most 70.
bench_run ipf_check 1G 'bench.ipf_check*' bench_ipf_check_100 bench_ipf_check_10
echo
echo "IP filter check, emulated ARM instructions per packet:"
row "$tmp/ipf_check" bench_ipf_check_100 "ipf_check, 100 rules" "<=" 9000
row "$tmp/ipf_check" bench_ipf_check_10 "ipf_check, 10 rules"
ratio "ipf_check per extra rule" "ipf_check per further rule" 70 \
  "$(awk -v a="$(line "$tmp/ipf_check" bench_ipf_check_100 mean)" -v b="$(line "$tmp/ipf_check" bench_ipf_check_10 mean)" \
    'BEGIN { if (a == "" || b == "") exit; print a - b }')" 90

# ---- IP filter fragment cache (netinet/tests/ip_frag_bench.cpp): a later
# fragment of a datagram found in the filter cache by ipf_frag_known (key
# and hash, chain walk, the entry's update, the verdict), 65 entries in
# the table.  Target at most 500 per fragment.
bench_run frag_known 500M 'bench.frag_known_later_fragment' ipf_frag_known
echo
echo "IP filter fragment cache, emulated ARM instructions per fragment:"
row "$tmp/frag_known" ipf_frag_known "ipf_frag_known, later" "<=" 500

# ---- IP filter state table (netinet/tests/ip_state_bench.cpp): one
# established 60-byte TCP segment coming in through ipf_check and hitting
# its state entry (lookup, window check, queue move, counters) on a whole
# filter instance.  Target at most 2,500 per segment.
bench_run ipf_check_state 1G 'bench.ipf_check_state' bench_ipf_check_state
echo
echo "IP filter state table, emulated ARM instructions per segment:"
row "$tmp/ipf_check_state" bench_ipf_check_state "ipf_check, state hit" "<=" 2500
# ---- IP filter address pools (netinet/tests/ip_pool_bench.cpp): an IPv4
# address searched in a pool of 1,000 prefixes through ipf_pool_search, as
# a rule calls it (radix best match under the lookup lock, hit counters).
# Target at most 800 per search.
bench_run pool_search 1G 'bench.pool_search*' ipf_pool_search
echo
echo "IP filter address pools, emulated ARM instructions per search:"
row "$tmp/pool_search" ipf_pool_search "ipf_pool_search, 1000" "<=" 800

# ---- The asynchronous PPP line (bench.ppp_async_* cases,
# net/tests/ppp_tty_bench.cpp): 32 frames of 1,504 bytes (the PPP header
# and 1,500 random bytes) under the default escape map.  pppinput is called
# once per line character (escapes and flags included) and judged per
# frame character received, FCS included (target at most 70);
# pppasyncstart, from the unit's soft interrupt, judged per frame byte
# sent (target at most 25).
ppp_frames=32
ppp_frame_bytes=1504
bench_run ppp_in 2G 'bench.ppp_async_input' pppinput
bench_run ppp_out 2G 'bench.ppp_async_output' pppasyncstart
echo
echo "asynchronous PPP line, emulated ARM instructions:"
row "$tmp/ppp_in" pppinput "pppinput, per call"
row "$tmp/ppp_out" pppasyncstart "pppasyncstart, per call"
ratio "pppinput per data char" "pppinput per data character" 70 \
  "$(awk -v c="$(line "$tmp/ppp_in" pppinput calls)" -v m="$(line "$tmp/ppp_in" pppinput mean)" 'BEGIN { print c * m }')" \
  $((ppp_frames * (ppp_frame_bytes + 2)))
ratio "pppasyncstart per byte" "pppasyncstart per frame byte" 25 \
  "$(awk -v c="$(line "$tmp/ppp_out" pppasyncstart calls)" -v m="$(line "$tmp/ppp_out" pppasyncstart mean)" 'BEGIN { print c * m }')" \
  $((ppp_frames * ppp_frame_bytes))

# ---- PPPoE (net/tests/pppoe_bench.cpp): one 64-byte session frame with
# IPv4 inside, from the soft interrupt's handler to IPv4's packet queue
# (session lookup, header checks, the engine's input); target at most 1,800.
bench_run pppoe 500M 'bench.pppoe*' bench_pppoe_softintr
echo
echo "PPPoE session input, emulated ARM instructions per frame:"
row "$tmp/pppoe" bench_pppoe_softintr "soft interrupt to ip_pktq" "<=" 1800

# ---- The bridge (net/tests/bridge_bench.cpp): one 64-byte known-unicast
# frame with 1,000 addresses learned, from the member's input hook through
# the forwarding queue's handler to the other member's start hook; target
# at most 1,500.
bench_run bridge 500M 'bench.bridge*' bench_bridge_unicast
echo
echo "bridge, emulated ARM instructions per frame:"
row "$tmp/bridge" bench_bridge_unicast "known unicast, input to start" "<=" 1500
# ---- Link aggregation (net/tests/agr_bench.cpp): one 64-byte IPv4
# datagram from agr0's send queue through its start routine, the port
# chosen by the frame hash over two distributing ports, down to the port's
# Ethernet output (target at most 1,400).
bench_run agr 500M 'bench.agr*' bench_agr_start
echo
echo "link aggregation transmit, emulated ARM instructions per frame:"
row "$tmp/agr" bench_agr_start "agr_start to the port" "<=" 1400
# ---- gif (net/tests/gif_bench.cpp): one 64-byte IPv4 datagram into an
# IPv4-in-IPv4 tunnel, from gif_output through the tunnel's soft
# interrupt to ip_output (queueing, the outer header, the cached route),
# ip_output's own share taken off; target at most 1,000.
bench_run gif 500M 'bench.gif*' bench_gif_output ip_output
echo
echo "gif IPv4-in-IPv4 output, emulated ARM instructions per packet:"
row "$tmp/gif" bench_gif_output "gif_output with ip_output"
row "$tmp/gif" ip_output "ip_output"
ratio "gif_output to ip_output" "gif_output to ip_output" 1000 \
  "$(awk -v a="$(line "$tmp/gif" bench_gif_output mean)" -v b="$(line "$tmp/gif" ip_output mean)" 'BEGIN { print a - b }')" 1

# ---- The IPv4 data paths (bench.inet_* cases, netinet/tests/inet_bench.cpp)
# on an Ethernet interface of the bench's own whose start routine frees
# what it is handed (bench_inet_start).  Receive: the IPv4 soft interrupt
# (bench_ipintr, over ipintr) taking one UDP datagram of 64 data bytes
# for a bound socket, checksums in software (target at most 2,500).  Send:
# udp_output on a connected socket down to the interface, with the
# peer's ARP entry resolved, less the start routine's freeing of the
# frame (target at most 2,000).  Reassembly: ip_reass_packet per fragment
# of two-fragment datagrams, the first starting the queue and the last
# completing it (target at most 880 per fragment; 800 before the kernel
# kept stack frames for the debugger's trace); and a datagram of as many
# 8-byte fragments as the fragment limit holds (up to 2,000), fed in
# order, in reverse order and in a shuffled order: no fragment joining
# that long queue may cost more than 1,200, whatever its length and its
# place (the one that completes it is not counted); and a flood of one
# datagram's fragments, four times the limit, which frees the older half
# whenever it reaches the limit: at most 1,200 per fragment on average.  A target exceeded fails the script.
bench_run inet 2G 'bench.inet*' bench_ipintr udp_output bench_inet_start bench_ip_reass_first bench_ip_reass_last \
  bench_ip_reass_append bench_ip_reass_prepend bench_ip_reass_shuffled bench_ip_reass_flood
echo
echo "IPv4, emulated ARM instructions per call:"
row "$tmp/inet" bench_ipintr "ipintr, 64-byte UDP"
row "$tmp/inet" udp_output "udp_output (with the sink)"
row "$tmp/inet" bench_ip_reass_first "ip_reass_packet, first"
row "$tmp/inet" bench_ip_reass_last "ip_reass_packet, last"
row "$tmp/inet" bench_ip_reass_append "reassembly, long, in order"
row "$tmp/inet" bench_ip_reass_prepend "reassembly, long, reverse"
row "$tmp/inet" bench_ip_reass_shuffled "reassembly, long, shuffled"
row "$tmp/inet" bench_ip_reass_flood "reassembly, flood"
if ! awk -v r="$(line "$tmp/inet" bench_ipintr mean)" -v o="$(line "$tmp/inet" udp_output mean)" \
  -v sink="$(line "$tmp/inet" bench_inet_start min)" -v f1="$(line "$tmp/inet" bench_ip_reass_first mean)" \
  -v f2="$(line "$tmp/inet" bench_ip_reass_last mean)" -v la="$(line "$tmp/inet" bench_ip_reass_append max)" \
  -v lp="$(line "$tmp/inet" bench_ip_reass_prepend max)" -v fl="$(line "$tmp/inet" bench_ip_reass_flood mean)" \
  -v ls="$(line "$tmp/inet" bench_ip_reass_shuffled max)" "$bench_awk"'BEGIN {
    s = o - sink; f = (f1 + f2) / 2
    printf "  %-26s %8.1f  (target at most 2500: %s)\n", "ipintr, limit 2500", r, target("ipintr, limit 2500", r, "<=", 2500)
    printf "  %-26s %8.1f  (sink %s taken off; target at most 2000: %s)\n", "udp_output, limit 2000", s, sink, \
      target("udp_output, limit 2000", s, "<=", 2000)
    printf "  %-26s %8.1f  (target at most 880: %s)\n", "reassembly per fragment", f, target("reassembly per fragment", f, "<=", 880)
    l = la > lp ? la : lp
    l = l > ls ? l : ls
    printf "  %-26s %8.1f  (dearest fragment of a long queue; target at most 1200: %s)\n", "reassembly, long queue", \
      l, target("reassembly, long queue", l, "<=", 1200)
    printf "  %-26s %8.1f  (target at most 1200: %s)\n", "reassembly, flood", fl, target("reassembly, flood", fl, "<=", 1200)
    exit (r > 2500 || s > 2000 || f > 880 || l > 1200 || fl > 1200) ? 1 : 0
  }'; then
  echo "bench-kernel: the IPv4 data paths are over their targets" >&2
fi

# ---- TCP's send and receive paths (bench.tcp_* cases,
# netinet/tests/tcp_bench.cpp) on an Ethernet interface of the bench's own
# whose start routine frees what it is handed (bench_tcp_start):
# tcp_output of one full segment (1448 data bytes, timestamps) on an
# established connection, through IPv4 output and the framing down to the
# interface, the checksum in software, less the start routine's freeing
# of the frame (target at most 4,500); tcp_input of an in-sequence segment
# of 1448 bytes with timestamps on the predicted path, the checksum
# included (at most 3,000), and of a pure ACK of one segment (at most
# 1,300; 1,200 before the kernel kept stack frames for the debugger's
# trace).  A target exceeded fails the script.  The bulk receive per
# payload byte, Linux sending over a tap, is tests/net/tcp_rate.py
# (net.tcp_rate), which needs root and a namespace.
bench_run tcp 2G 'bench.tcp*' bench_tcp_output bench_tcp_start bench_tcp_input_data bench_tcp_input_ack
echo
echo "TCP, emulated ARM instructions per call:"
row "$tmp/tcp" bench_tcp_output "tcp_output (with the sink)"
row "$tmp/tcp" bench_tcp_input_data "tcp_input, 1448 predicted"
row "$tmp/tcp" bench_tcp_input_ack "tcp_input, pure ACK"
if ! awk -v o="$(line "$tmp/tcp" bench_tcp_output mean)" -v sink="$(line "$tmp/tcp" bench_tcp_start min)" \
  -v d="$(line "$tmp/tcp" bench_tcp_input_data mean)" -v a="$(line "$tmp/tcp" bench_tcp_input_ack mean)" \
  "$bench_awk"'BEGIN {
    s = o - sink
    printf "  %-26s %8.1f  (sink %s taken off; target at most 4500: %s)\n", "tcp_output, limit 4500", s, sink, \
      target("tcp_output, limit 4500", s, "<=", 4500)
    printf "  %-26s %8.1f  (target at most 3000: %s)\n", "tcp_input data, limit 3000", d, target("tcp_input data, limit 3000", d, "<=", 3000)
    printf "  %-26s %8.1f  (target at most 1300: %s)\n", "tcp_input ACK, limit 1300", a, target("tcp_input ACK, limit 1300", a, "<=", 1300)
    exit (s > 4500 || d > 3000 || a > 1300) ? 1 : 0
  }'; then
  echo "bench-kernel: a TCP path is over its target" >&2
fi

# ---- TCP's loss recovery against Linux (tests/net/tcp_relay_check.py
# --bench): the board (the test image) sends 2 MiB to Linux over a relay
# that delays frames 20 ms each way and loses 5 % of the TCP segments each
# way from a fixed seed, then Linux sends the same from a namespace of its
# own over the same relay, under "reno" and then "cubic" (named on its
# socket: the host's default may be BBR, which ignores loss); wall
# seconds, timeouts and retransmissions of each.  Reported only, no
# target; it needs root for the namespaces.
echo
echo "TCP loss recovery, the board and Linux over one lossy relay:"
if ! python3 "$(dirname "$0")/../tests/net/tcp_relay_check.py" --bench --emu "$emu_bin" \
  --kernel "$build/arm/sorvik-test" --dir "$tmp/relay" >"$tmp/relay.out" 2>&1; then
  echo "bench-kernel: the lossy relay run failed:" >&2
  tail -20 "$tmp/relay.out" >&2
  exit 1
fi
sed -n 's/^bench: /  /p' "$tmp/relay.out"

# ---- TCP bulk receive from Linux (tests/net/tcp_rate.py, the same two
# boots as net.tcp_rate): Linux sends 1 MiB and then 9 MiB over a tap in a
# namespace to the test image's sink, and the difference of the two
# boots' instruction counts per payload byte is the receive path's cost:
# the NIC's interrupt and copy, IPv4 and TCP input with the checksum, the
# ACKs out, the wakeup, the read and its copy to user space.  The figure
# judged leaves out the test image's free check, which the shipped kernel
# has not; the link test cases live only in the test image.  Target at
# most 6; like the relay it needs root for the namespace.
echo
echo "TCP bulk receive, Linux sending, emulated ARM instructions per payload byte (sorvik-test, its free check taken off):"
python3 "$(dirname "$0")/../tests/net/tcp_rate.py" --emu "$emu_bin" --kernel "$build/arm/sorvik-test" \
  --dir "$tmp/rate" >"$tmp/rate.out" 2>&1 || true
rate=$(sed -n 's/^receive, Linux to the board: .* per payload byte, \([0-9.]*\) without .*/\1/p' "$tmp/rate.out" | head -1)
raw=$(sed -n 's/^receive, Linux to the board: .*: \([0-9.]*\) per payload byte, .*/\1/p' "$tmp/rate.out" | head -1)
if [ -z "$rate" ]; then
  missed "TCP bulk receive per byte" "the rate run failed"
  tail -20 "$tmp/rate.out" >&2
else
  printf "  %-26s %8s  (%s with the free check; target at most 6: %s)\n" "receive per byte" "$rate" "$raw" \
    "$(target "TCP bulk receive per byte" "$rate" "<=" 6)"
fi

# ---- IPv6 address resolution on output (bench.nd6_* cases,
# netinet6/tests/nd6_bench.cpp): nd6_output for a REACHABLE neighbour up
# to the Ethernet output routine, on an interface of the bench's own
# (target at most 400).  A target exceeded fails the script.
bench_run nd6 2G 'bench.nd6_output*' nd6_output:ether_output
echo
echo "IPv6 neighbour discovery, emulated ARM instructions per call:"
row "$tmp/nd6" nd6_output:ether_output "nd6_output to ether_output"
if ! awk -v r="$(line "$tmp/nd6" nd6_output:ether_output mean)" \
  "$bench_awk"'BEGIN {
    printf "  %-26s %8.1f  (target at most 400: %s)\n", "REACHABLE, limit 400", r, target("REACHABLE, limit 400", r, "<=", 400)
    exit r > 400 ? 1 : 0
  }'; then
  echo "bench-kernel: IPv6 address resolution on output is over its target" >&2
fi

# ---- A router's end under a redirect flood (bench.nd6_redirect_flush,
# netinet6/tests/nd6_bench.cpp): rt6_flush removing the one host route of
# the router it is given, with 4096 other routes in the IPv6 table (target
# at most 4000: the router's own routes, never a walk of the table).  A
# target exceeded fails the script.
bench_run nd6flush 2G 'bench.nd6_redirect*' rt6_flush
echo
echo "IPv6 routes through a router that ends, emulated ARM instructions per router:"
row "$tmp/nd6flush" rt6_flush "rt6_flush, 4096 routes"
if ! awk -v r="$(line "$tmp/nd6flush" rt6_flush mean)" \
  "$bench_awk"'BEGIN {
    printf "  %-26s %8.1f  (target at most 4000: %s)\n", "one route, limit 4000", r, target("one route, limit 4000", r, "<=", 4000)
    exit r > 4000 ? 1 : 0
  }'; then
  echo "bench-kernel: a router's end walks the IPv6 table" >&2
fi

# ---- ICMPv6 echo (bench.icmp6_* cases, netinet6/tests/icmp6_bench.cpp):
# a 56-byte echo request from IPv6 input to the reply's hand-off to the
# interface, for a REACHABLE neighbour on an interface of the bench's own
# (target at most 5000).  A target exceeded fails the script.
bench_run icmp6 2G 'bench.icmp6*' ip6intr:bench_icmp6_start
echo
echo "ICMPv6 echo, emulated ARM instructions per request:"
row "$tmp/icmp6" ip6intr:bench_icmp6_start "ip6intr to the reply's start"
if ! awk -v r="$(line "$tmp/icmp6" ip6intr:bench_icmp6_start mean)" \
  "$bench_awk"'BEGIN {
    printf "  %-26s %8.1f  (target at most 5000: %s)\n", "56-byte echo, limit 5000", r, target("56-byte echo, limit 5000", r, "<=", 5000)
    exit r > 5000 ? 1 : 0
  }'; then
  echo "bench-kernel: the ICMPv6 echo path is over its target" >&2
fi

# ---- The first Ethernet card's data path (bench.tlp_echo,
# tests/net/link_bench.cpp) on a 21143 whose frames the emulator's echo
# backend returns, with the caches modelled: 16 batches of 16 frames, once
# of 1514 bytes and once of 60.  Transmit: the driver's start routine for a
# batch, per frame (target at most 1,000).  Receive, per frame: the
# driver's receive routine (tlp_rxintr, from the descriptor read to the
# interface's input), less the input hook's own count-and-free (targets at
# most 2,500 at 1514 bytes, 900 at 60).  For the record, the rest of the
# interrupt routine per frame: its instructions with the echoes taken in,
# less those of a run whose echoes the chip's filter drops (tlp_bench_rx=0:
# the transmit side's work alone) and less the receive routine's; that is
# the status reads, acknowledgements and restart of each interrupt, which
# come once a frame when frames arrive one at a time.  A target exceeded
# fails the script.
tlp_rx=_ZN12_GLOBAL__N_110tlp_rxintrEP14tlp_ctrl_state
tlp_run() {  # LEN RX
  local out=$tmp/tlp$1-$2
  "$emu" --rtc-time 0 --budget 8G --timeout 300 --cache strict --nic tulip,chip=21143,net=echo \
    --profile bench_tlp_start_16 --profile tlp_intr --profile "$tlp_rx" --profile bench_tlp_input \
    --profile-file "$out" "$kernel" 'ktest=bench.tlp_echo' "tlp_bench_len=$1" "tlp_bench_rx=$2" \
    </dev/null >"$out-console" 2>"$out-err" || true
  if grep -q '^not ok' "$out-console" || ! [ -s "$out" ]; then
    echo "bench-kernel: the tlp run ($1 bytes, rx $2) failed: $(grep '^# \|^not ok' "$out-console" | tail -2) $(tail -1 "$out-err")" >&2
    exit 1
  fi
}
if ! "$nm" "$kernel" | grep ' tlp_start$' >/dev/null; then
  echo "bench-kernel: the bench kernel has no tlp driver" >&2
  exit 1
elif ! "$nm" "$kernel" | grep " $tlp_rx\$" >/dev/null; then
  echo "bench-kernel: the bench kernel's tlp driver has no separate receive routine ($tlp_rx)" >&2
  exit 1
else
  echo
  echo "Ethernet card (tlp, 21143, echo), emulated ARM instructions per frame:"
  tlp_bad=0
  for len in 1514 60; do
    tlp_run "$len" 1
    tlp_run "$len" 0
    rx_target=$([ "$len" = 60 ] && echo 900 || echo 2500)
    awk -v len="$len" -v limit="$rx_target" -v rxfn="$tlp_rx" \
      "$bench_awk"'function f(k,  i, kv) { for (i = 3; i <= NF; i++) { split($i, kv, "="); if (kv[1] == k) return kv[2] } }
      { name = $2; sub(/:$/, "", name); if (name == rxfn) name = "tlp_rxintr"; key = name (FILENAME ~ /-1$/ ? "+rx" : "")
        ins[key] = f("instructions"); mean[key] = f("mean"); calls[key] = f("calls") }
      END {
        frames = calls["bench_tlp_input+rx"]
        if (calls["bench_tlp_start_16+rx"] == 0 || calls["tlp_rxintr+rx"] == 0 || calls["tlp_intr+rx"] == 0 ||
            calls["tlp_intr"] == 0 || frames == 0) {
          target("tlp data path", "", "<=", 0); print "  never called"; exit 1
        }
        r = (ins["tlp_rxintr+rx"] - ins["bench_tlp_input+rx"]) / frames
        printf "  %-26s %8.1f  (%s frames in %s calls; target at most %d: %s)\n", "receive, " len " bytes", r, frames, \
          calls["tlp_rxintr+rx"], limit, target("receive, " len " bytes", r, "<=", limit)
        o = (ins["tlp_intr+rx"] - ins["tlp_intr"] - ins["tlp_rxintr+rx"]) / frames
        printf "  %-26s %8.1f  (interrupts %s with the echoes, %s without)\n", "  rest of the interrupt", o, \
          calls["tlp_intr+rx"], calls["tlp_intr"]
        bad = r > limit
        if (len == 1514) {
          t = mean["bench_tlp_start_16+rx"] / 16
          printf "  %-26s %8.1f  (a batch of 16: %s; target at most 1000: %s)\n", "transmit (tlp_start)", t, \
            mean["bench_tlp_start_16+rx"], target("transmit (tlp_start)", t, "<=", 1000)
          bad = bad || t > 1000
        }
        exit bad ? 2 : 0
      }' "$tmp/tlp$len-1" "$tmp/tlp$len-0" || tlp_bad=1
  done
  if [ "$tlp_bad" != 0 ]; then
    echo "bench-kernel: the Ethernet card's data path is over its targets (or was not measured)" >&2
  fi
fi

# ---- The ASIX USB adapter's data path (bench.tlp_echo on axe0, an
# AX88772 on the OHCI controller's root port 1 whose frames the emulator's
# echo backend returns, the caches modelled): 16 batches of 16 frames of
# 1514 bytes.  Receive, per frame: the bulk completion (ue_rxeof, from the
# callback to the interface's input; one frame a transfer), less the input
# hook's own count-and-free (target at most 2,500).  Transmit, per frame:
# the start routine a batch begins with and the transmit completions,
# each of which starts the next frame (target at most 1,500).  A target
# exceeded fails the script.
axe_run() {
  local out=$tmp/axe
  "$emu" --rtc-time 0 --budget 8G --timeout 300 --cache strict --usb ohci \
    --usb-device axe,chip=772,net=echo,at=1 \
    --profile ue_rxeof --profile ue_txeof --profile bench_tlp_start_16 --profile bench_tlp_input \
    --profile-file "$out" "$kernel" 'ktest=bench.tlp_echo' tlp_bench_if=axe0 tlp_bench_len=1514 \
    </dev/null >"$out-console" 2>"$out-err" || true
  if grep -q '^not ok' "$out-console" || ! [ -s "$out" ]; then
    echo "bench-kernel: the axe run failed: $(grep '^# \|^not ok' "$out-console" | tail -2) $(tail -1 "$out-err")" >&2
    exit 1
  fi
}
if ! "$nm" "$kernel" | grep 'ue_rxeof' >/dev/null; then
  echo "bench-kernel: the bench kernel has no USB network layer" >&2
  exit 1
else
  echo
  echo "USB Ethernet adapter (axe, AX88772, echo), emulated ARM instructions per 1514-byte frame:"
  axe_run
  awk "$bench_awk"'function f(k,  i, kv) { for (i = 3; i <= NF; i++) { split($i, kv, "="); if (kv[1] == k) return kv[2] } }
    { name = $2; sub(/:$/, "", name); ins[name] = f("instructions"); calls[name] = f("calls") }
    END {
      frames = calls["bench_tlp_input"]
      if (frames == 0 || calls["ue_rxeof"] == 0 || calls["ue_txeof"] == 0) {
        target("axe data path", "", "<=", 0); print "  never called"; exit 1
      }
      r = (ins["ue_rxeof"] - ins["bench_tlp_input"]) / frames
      printf "  %-26s %8.1f  (%s frames in %s completions; target at most 2500: %s)\n", "receive", r, frames, \
        calls["ue_rxeof"], target("axe receive", r, "<=", 2500)
      t = (ins["bench_tlp_start_16"] + ins["ue_txeof"]) / calls["ue_txeof"]
      printf "  %-26s %8.1f  (%s transmit completions; target at most 1500: %s)\n", "transmit", t, \
        calls["ue_txeof"], target("axe transmit", t, "<=", 1500)
      exit (r > 2500 || t > 1500) ? 2 : 0
    }' "$tmp/axe" || echo "bench-kernel: the USB adapter's data path is over its targets (or was not measured)" >&2
fi

# ---- The EtherLink III's data path (bench.tlp_echo on ep0, the 3c590 with
# its frames coming back from the emulator's echo backend, the caches
# modelled): programmed I/O, so the cost grows with the frame.  Receive,
# per frame: epread from the status read to the interface's input, less
# the input hook's own count-and-free.  Transmit, per frame: epstart with
# the echoes dropped by the chip's filter (tlp_bench_rx=0), so that no
# received frame is taken on the way.  Target for both: at most 2
# instructions per 32-bit FIFO word plus 1,500 a frame.  A target exceeded
# fails the script.
# ep_bench TAG NIC TITLE WORD COST [START READ IFNAME]: the rows of one
# card, whose FIFO moves WORD bytes an access; target COST instructions a
# FIFO word plus 1,500 a frame.  START and READ are the driver's transmit
# and receive routines (epstart, epread), IFNAME its interface (ep0).
ep_bench() {
  local tag=$1 nic=$2 title=$3 word=$4 cost=$5 start=${6:-epstart} read=${7:-epread} ifname=${8:-ep0}
  local bad=0 len rx out
  echo
  echo "Ethernet card ($title), emulated ARM instructions per frame:"
  for len in 1514 60; do
    for rx in 1 0; do
      out=$tmp/$tag$len-$rx
      "$emu" --rtc-time 0 --budget 8G --timeout 300 --cache strict --nic "$nic,net=echo" \
        --profile "$start" --profile "$read" --profile bench_tlp_input \
        --profile-file "$out" "$kernel" 'ktest=bench.tlp_echo' "tlp_bench_len=$len" "tlp_bench_rx=$rx" \
        "tlp_bench_if=$ifname" tlp_bench_link=0 </dev/null >"$out-console" 2>"$out-err" || true
      if grep -q '^not ok' "$out-console" || ! [ -s "$out" ]; then
        echo "bench-kernel: the $tag run ($len bytes, rx $rx) failed: $(grep '^# \|^not ok' "$out-console" | tail -2) $(tail -1 "$out-err")" >&2
        exit 1
      fi
    done
    awk -v len="$len" -v word="$word" -v cost="$cost" -v start="$start" -v read="$read" \
      "$bench_awk"'function f(k,  i, kv) { for (i = 3; i <= NF; i++) { split($i, kv, "="); if (kv[1] == k) return kv[2] } }
      { name = $2; sub(/:$/, "", name); key = name (FILENAME ~ /-1$/ ? "+rx" : "")
        ins[key] = f("instructions"); calls[key] = f("calls") }
      END {
        frames = calls["bench_tlp_input+rx"]
        if (calls[read "+rx"] == 0 || calls[start] == 0 || frames == 0) { target(tag " data path, " len " bytes", "", "<=", 0); print "  never called"; exit 1 }
        limit = cost * int((len + word - 1) / word) + 1500
        r = (ins[read "+rx"] - ins["bench_tlp_input+rx"]) / frames
        printf "  %-26s %8.1f  (%s frames in %s calls; target at most %d: %s)\n", "receive, " len " bytes", r, frames, \
          calls[read "+rx"], limit, target("receive, " len " bytes", r, "<=", limit)
        t = ins[start] / 256
        printf "  %-26s %8.1f  (256 frames in %s calls; target at most %d: %s)\n", "transmit, " len " bytes", t, \
          calls[start], limit, target("transmit, " len " bytes", t, "<=", limit)
        exit (r > limit || t > limit) ? 2 : 0
      }' "$tmp/$tag$len-1" "$tmp/$tag$len-0" || bad=1
  done
  if [ "$bad" != 0 ]; then
    echo "bench-kernel: $tag ($title): the data path is over its targets (or was not measured)" >&2
  fi
}
if ! "$nm" -C "$kernel" | grep ' epstart(ifnet\*)$' >/dev/null; then
  echo "bench-kernel: the bench kernel has no ep driver" >&2
  exit 1
fi
ep_bench ep 3c59x,product=0x5900 "ep, 3c590, echo" 4 2

# ---- The same driver on the ISA Plug-and-Play 3c509 (TCM5090, echo, the
# caches modelled): the FIFO moved in 16-bit words.  Receive and transmit
# per frame measured as for the 3c590.  Target for both: at most 4
# instructions per 16-bit FIFO word plus 1,500 a frame.
ep_bench epnp 3c509,id=TCM5090 "ep, TCM5090 on ISA Plug-and-Play, echo" 2 4
# ---- The NE2000-compatible boards' data path (bench.tlp_echo on ne0, echo,
# the caches modelled: the Realtek 8029 on PCI, the RTL8019 and the 8-bit
# NE1000 on ISA Plug-and-Play): every byte through remote DMA and the data
# port, the memory side of the 16-bit repeated accesses a word per pair.
# Receive, per frame: the ring walk (dp8390_rint) from the current-page
# read to the interface's input, less the input hook's own count-and-free.
# Transmit, per frame: dp8390_start with the echoes dropped by the chip's
# filter.  Target for both: at most 4 instructions per 16-bit word (per
# byte on the NE1000) plus 1,500 a frame.
if ! "$nm" -C "$kernel" | grep ' dp8390_start(ifnet\*)$' >/dev/null; then
  echo "bench-kernel: the bench kernel has no ne driver" >&2
  exit 1
fi
ep_bench ne ne2000,product=0x8029 "ne, Realtek 8029, echo" 2 4 dp8390_start dp8390_rint ne0
ep_bench ne8019 ne2000,bus=isapnp,board=rtl8019 "ne, RTL8019 on ISA Plug-and-Play, echo" 2 4 dp8390_start \
  dp8390_rint ne0
ep_bench ne1k ne2000,bus=isapnp,board=ne1000 "ne, NE1000 on ISA Plug-and-Play, echo" 1 4 dp8390_start dp8390_rint ne0
# ---- The EPIC/100's and the i8255x's data paths (bench.tlp_echo on their
# interfaces), each with the echo backend and the caches modelled, as the
# Tulip's above: 16 batches of 16 frames of 1514 bytes.  Transmit: the
# start routine for a batch, per frame (target at most 1,000).  Receive,
# per frame: the driver's receive routine (from the descriptor's status
# read, with the fresh cluster for the slot, to the interface's input),
# less the input hook's own count-and-free (target at most 1,500).  The
# rest of the interrupt per frame is shown for the record, as for the
# Tulip.  A target exceeded fails the script.
# dma_card_bench TAG NIC IFNAME TITLE INTR RX [RXMAX TXMAX [BOOT...]]: INTR
# and RX the symbols of the card's interrupt and receive routines; RXMAX and
# TXMAX the targets per frame (1,500 and 1,000 unless given); BOOT more words
# for the bench case (tlp_bench_offset=N: frames N bytes off alignment).
dma_card_bench() {
  local tag=$1 nic=$2 ifname=$3 title=$4 intr=$5 rx=$6 rxmax=${7:-1500} txmax=${8:-1000} r out
  shift $(($# < 8 ? $# : 8))
  if ! "$nm" "$kernel" | grep " $rx\$" >/dev/null; then
    echo "bench-kernel: the bench kernel's $tag driver has no separate receive routine ($rx)" >&2
    exit 1
  fi
  echo
  echo "Ethernet card ($title), emulated ARM instructions per frame:"
  for r in 1 0; do
    out=$tmp/${tag}1514-$r
    "$emu" --rtc-time 0 --budget 8G --timeout 300 --cache strict --nic "$nic,net=echo" \
      --profile bench_tlp_start_16 --profile "$intr" --profile "$rx" --profile bench_tlp_input \
      --profile-file "$out" "$kernel" 'ktest=bench.tlp_echo' tlp_bench_len=1514 "tlp_bench_rx=$r" \
      "tlp_bench_if=$ifname" "$@" </dev/null >"$out-console" 2>"$out-err" || true
    if grep -q '^not ok' "$out-console" || ! [ -s "$out" ]; then
      echo "bench-kernel: the $tag run (1514 bytes, rx $r) failed: $(grep '^# \|^not ok' "$out-console" | tail -2) $(tail -1 "$out-err")" >&2
      exit 1
    fi
  done
  if ! awk -v rxfn="$rx" -v intrfn="$intr" -v tag="$tag" -v rxmax="$rxmax" -v txmax="$txmax" \
    "$bench_awk"'function f(k,  i, kv) { for (i = 3; i <= NF; i++) { split($i, kv, "="); if (kv[1] == k) return kv[2] } }
    { name = $2; sub(/:$/, "", name); if (name == rxfn) name = "rx"; if (name == intrfn) name = "intr"
      key = name (FILENAME ~ /-1$/ ? "+rx" : ""); ins[key] = f("instructions"); mean[key] = f("mean"); calls[key] = f("calls") }
    END {
      frames = calls["bench_tlp_input+rx"]
      if (calls["bench_tlp_start_16+rx"] == 0 || calls["rx+rx"] == 0 || calls["intr+rx"] == 0 ||
          calls["intr"] == 0 || frames == 0) {
        target(tag " data path", "", "<=", 0); print "  never called"; exit 1
      }
      r = (ins["rx+rx"] - ins["bench_tlp_input+rx"]) / frames
      printf "  %-26s %8.1f  (%s frames in %s calls; target at most %d: %s)\n", "receive, 1514 bytes", r, frames, \
        calls["rx+rx"], rxmax, target("receive, 1514 bytes", r, "<=", rxmax + 0)
      o = (ins["intr+rx"] - ins["intr"] - ins["rx+rx"]) / frames
      printf "  %-26s %8.1f  (interrupts %s with the echoes, %s without)\n", "  rest of the interrupt", o, \
        calls["intr+rx"], calls["intr"]
      t = mean["bench_tlp_start_16+rx"] / 16
      printf "  %-26s %8.1f  (a batch of 16: %s; target at most %d: %s)\n", "transmit (" tag "_start)", t, \
        mean["bench_tlp_start_16+rx"], txmax, target("transmit (" tag "_start)", t, "<=", txmax + 0)
      exit (r > rxmax + 0 || t > txmax + 0) ? 2 : 0
    }' "$tmp/${tag}1514-1" "$tmp/${tag}1514-0"; then
    echo "bench-kernel: $tag ($title): the data path is over its targets (or was not measured)" >&2
  fi
}
dma_card_bench epic epic epic0 "epic, 83c170, echo" _Z9epic_intrPv _ZN12_GLOBAL__N_111epic_rxintrEP15epic_ctrl_state
# The RTL8139 copies every frame both ways from its ring and its slots:
# receive at most 2,500 per 1514-byte frame, transmit at most 2,000.
dma_card_bench rtk rtl8139 rtk0 "rtk, RTL8139, echo" _Z8rtk_intrPv _Z9rtk_rxeofP9rtk_state 2500 2000
# The same with every frame 2 bytes off alignment, so each one is sent from
# a copy.
dma_card_bench rtk rtl8139 rtk0 "rtk, RTL8139, echo, frames copied" _Z8rtk_intrPv _Z9rtk_rxeofP9rtk_state \
  2500 2000 tlp_bench_offset=2

# ---- The sip driver's 10/100 data path on the same bench: the DP83815 and
# a SiS 900 of revision 0x91, whose receive copies every frame out of the
# ring (target at most 2,500 per 1514-byte frame) and whose transmit maps
# the packet in place (at most 1,000).  Their transmit copies only a
# packet its map cannot take, never a single cluster however aligned (2
# bytes off, the frames cost the same), so they have no copied row.
dma_card_bench sip dp83815 sip0 "sip, DP83815, echo" _Z11sipcom_intrPv _Z10sip_rxintrP13sip_dev_state 2500 1000
dma_card_bench sip sis900,rev=0x91 sip0 "sip, SiS 900 rev 0x91, echo" _Z11sipcom_intrPv \
  _Z10sip_rxintrP13sip_dev_state 2500 1000
# The DP83820 (gsip, a row of the test configuration, which the bench
# kernel has) on its ten-bit interface: receive hands the cluster up
# behind a small copy of the headers (at most 1,600; 1,500 before the
# kernel kept stack frames for the debugger's trace), transmit maps the
# packet in place (at most 1,000).
dma_card_bench gsip dp83820,tbi sip0 "sip, DP83820, echo" _Z11sipcom_intrPv _Z11gsip_rxintrP13sip_dev_state 1600 1000

# ---- The 3c90x's data path (bench.ex_echo, tests/net/link_bench.cpp) on a
# 3c905C-TX on the echo backend, caches modelled, as for the Tulip above:
# 16 batches of 16 frames.  Transmit: the start routine for a batch, per
# frame (target at most 1,000).  Receive at 1514 bytes, per frame: the
# receive routine (ex_rxintr, from the upload descriptor read to the
# interface's input, the cluster handed up and replaced), less the input
# hook's own count-and-free (target at most 1,500); at 60 bytes for the
# record.  The rest of the interrupt routine is shown as for the Tulip.
ex_rx=_ZN12_GLOBAL__N_19ex_rxintrEP13ex_ctrl_state
ex_run() {  # LEN RX
  local out=$tmp/ex$1-$2
  "$emu" --rtc-time 0 --budget 8G --timeout 300 --cache strict --nic 3c90x,product=0x9200,phy=bcm3c905c@24,net=echo \
    --profile bench_tlp_start_16 --profile ex_intr --profile "$ex_rx" --profile bench_tlp_input \
    --profile-file "$out" "$kernel" 'ktest=bench.ex_echo' "tlp_bench_len=$1" "tlp_bench_rx=$2" \
    </dev/null >"$out-console" 2>"$out-err" || true
  if grep -q '^not ok' "$out-console" || ! [ -s "$out" ]; then
    echo "bench-kernel: the ex run ($1 bytes, rx $2) failed: $(grep '^# \|^not ok' "$out-console" | tail -2) $(tail -1 "$out-err")" >&2
    exit 1
  fi
}
if ! "$nm" "$kernel" | grep " $ex_rx\$" >/dev/null; then
  echo "bench-kernel: the bench kernel's ex driver has no separate receive routine ($ex_rx)" >&2
  exit 1
fi
echo
echo "Ethernet card (ex, 3c905C-TX, echo), emulated ARM instructions per frame:"
ex_bad=0
for len in 1514 60; do
  ex_run "$len" 1
  ex_run "$len" 0
  awk -v len="$len" -v rxfn="$ex_rx" \
    "$bench_awk"'function f(k,  i, kv) { for (i = 3; i <= NF; i++) { split($i, kv, "="); if (kv[1] == k) return kv[2] } }
    { name = $2; sub(/:$/, "", name); if (name == rxfn) name = "ex_rxintr"; key = name (FILENAME ~ /-1$/ ? "+rx" : "")
      ins[key] = f("instructions"); mean[key] = f("mean"); calls[key] = f("calls") }
    END {
      frames = calls["bench_tlp_input+rx"]
      if (calls["bench_tlp_start_16+rx"] == 0 || calls["ex_rxintr+rx"] == 0 || calls["ex_intr+rx"] == 0 ||
          calls["ex_intr"] == 0 || frames == 0) {
        target("ex data path", "", "<=", 0); print "  never called"; exit 1
      }
      r = (ins["ex_rxintr+rx"] - ins["bench_tlp_input+rx"]) / frames
      if (len == 1514)
        printf "  %-26s %8.1f  (%s frames in %s calls; target at most 1500: %s)\n", "receive, " len " bytes", r, frames, \
          calls["ex_rxintr+rx"], target("receive, " len " bytes", r, "<=", 1500)
      else
        printf "  %-26s %8.1f  (%s frames in %s calls)\n", "receive, " len " bytes", r, frames, calls["ex_rxintr+rx"]
      o = (ins["ex_intr+rx"] - ins["ex_intr"] - ins["ex_rxintr+rx"]) / frames
      printf "  %-26s %8.1f  (interrupts %s with the echoes, %s without)\n", "  rest of the interrupt", o, \
        calls["ex_intr+rx"], calls["ex_intr"]
      bad = 0
      if (len == 1514) {
        bad = r > 1500
        t = mean["bench_tlp_start_16+rx"] / 16
        printf "  %-26s %8.1f  (a batch of 16: %s; target at most 1000: %s)\n", "transmit (ex_start)", t, \
          mean["bench_tlp_start_16+rx"], target("transmit (ex_start)", t, "<=", 1000)
        bad = bad || t > 1000
      }
      exit bad ? 2 : 0
    }' "$tmp/ex$len-1" "$tmp/ex$len-0" || ex_bad=1
done
if [ "$ex_bad" != 0 ]; then
  echo "bench-kernel: the 3c90x's data path is over its targets (or was not measured)" >&2
fi

# Receive at most 1,600 per 1514-byte frame (1,500 before the kernel kept
# stack frames for the debugger's trace), transmit at most 1,000.
dma_card_bench fxp i8255x,rev=8 fxp0 "fxp, i82559, echo" fxp_intr fxp_rxintr 1600 1000

# ---- The MB86960 on the FMV-181 (ISA Plug-and-Play, echo, the caches
# modelled): frames through the 16-bit data port.  Receive, per frame:
# mb86960_rint from the buffer-empty test to the interface's input, less
# the input hook's own count-and-free.  Transmit, per frame: mb86960_start
# with the echoes dropped by the chip's filter (tlp_bench_rx=0).  Target
# for both: at most 4 instructions per 16-bit word plus 1,500 a frame.
if ! "$nm" -C "$kernel" | grep ' mb86960_start(ifnet\*)$' >/dev/null; then
  echo "bench-kernel: the bench kernel has no fmv driver" >&2
  exit 1
fi
ep_bench fmv fmv,model=181 "fmv, FMV-181 on ISA Plug-and-Play, echo" 2 4 mb86960_start mb86960_rint fmv0
# ---- The VIA Rhine's data path (bench.tlp_echo on vr0), a VT6102 on the
# echo backend with the caches modelled, as above; its receive copies every
# frame out of the cluster it gives straight back (target at most 2,500),
# its transmit sends aligned frames in place (at most 1,000).  Then the
# frames 2 bytes into their clusters, which it copies into one of its own
# first: the start routine per frame (target at most 2,150; 2,000 before
# the kernel kept stack frames for the debugger's trace).
dma_card_bench vr rhine vr0 "vr, VT6102, echo" _Z7vr_intrPv _Z8vr_rxeofP8vr_state 2500 1000
dma_card_bench vr rhine vr0 "vr, VT6102, echo, frames copied" _Z7vr_intrPv _Z8vr_rxeofP8vr_state 2500 2150 \
  tlp_bench_offset=2

# ---- The IPv6 data paths (bench.ip6_* cases, netinet6/tests/ip6_bench.cpp)
# on an Ethernet interface of the bench's own, the peer a REACHABLE
# neighbour.  Receive: the IPv6 soft interrupt (bench_ip6intr, over
# ip6intr) taking one UDP datagram of 64 data bytes for a bound socket,
# the checksum in software, up to its wake-up of the socket (target at
# most 3,000).  Send: ip6_output (bench_ip6_output) of a 3000-byte UDP
# datagram, checksum deferred, as three fragments for the 1500-byte link,
# up to the start routine's sight of the third (target at most 3,750;
# 3,500 before the kernel kept stack frames for the debugger's trace).
# The deferred checksum's share of the send is shown apart.  A target
# exceeded fails the script.
bench_run ip6 2G 'bench.ip6_*' bench_ip6intr:sorwakeup bench_ip6_output:bench_ip6_third_fragment in6_delayed_cksum
echo
echo "IPv6, emulated ARM instructions per call:"
row "$tmp/ip6" bench_ip6intr:sorwakeup "ip6intr, 64-byte UDP"
row "$tmp/ip6" bench_ip6_output:bench_ip6_third_fragment "ip6_output, 3 fragments"
row "$tmp/ip6" in6_delayed_cksum "  of which the checksum"
if ! awk -v r="$(line "$tmp/ip6" bench_ip6intr:sorwakeup mean)" \
  -v o="$(line "$tmp/ip6" bench_ip6_output:bench_ip6_third_fragment mean)" \
  "$bench_awk"'BEGIN {
    printf "  %-26s %8.1f  (target at most 3000: %s)\n", "ip6intr UDP, limit 3000", r, target("ip6intr UDP, limit 3000", r, "<=", 3000)
    printf "  %-26s %8.1f  (target at most 3750: %s)\n", "3000 B in 3, limit 3750", o, target("3000 B in 3, limit 3750", o, "<=", 3750)
    exit (r > 3000 || o > 3750) ? 1 : 0
  }'; then
  echo "bench-kernel: an IPv6 data path is over its target" >&2
fi

# ---- The vt100 emulation's output (bench.vt100_* cases,
# dev/wscons/tests/wsemul_bench.cpp) over a cheap screen of the bench's
# own whose whole-screen scroll moves a row origin: 1,920 printable bytes
# in one write to a cleared screen (target at most 150 per byte), and a
# line feed on the last row, averaged over 1,000 (at most 1,500).  A
# target exceeded fails the script.
bench_run vt100_text 2G 'bench.vt100_text*' wsemul_vt100_output
bench_run vt100_lf 2G 'bench.vt100_lf*' bench_vt100_lf
echo
echo "vt100 emulation, emulated ARM instructions:"
row "$tmp/vt100_text" wsemul_vt100_output "1920 bytes, one write"
row "$tmp/vt100_lf" bench_vt100_lf "line feed, last row"
if ! awk -v t="$(line "$tmp/vt100_text" wsemul_vt100_output mean)" \
  -v l="$(line "$tmp/vt100_lf" bench_vt100_lf mean)" \
  "$bench_awk"'BEGIN {
    b = t / 1920
    printf "  %-26s %8.1f  (target at most 150: %s)\n", "per printable byte", b, target("per printable byte", b, "<=", 150)
    printf "  %-26s %8.1f  (target at most 1500: %s)\n", "per line feed", l, target("per line feed", l, "<=", 1500)
    exit (b > 150 || l > 1500) ? 1 : 0
  }'; then
  echo "bench-kernel: a vt100 output path is over its target" >&2
fi

# ---- A line feed on the last row through the vt100 emulation onto the VGA
# driver's screen, moving the display start and copying (its own script,
# which CTest runs too; its verdicts come into this script's count).
echo
"$(dirname "$0")/bench-vga-lf.sh" "$build" || true
# ---- The serial receive path: com0 at 115200 bit/s under RTS/CTS into a
# raw-mode reader (tests/user/com_sink.c on the plain kernel), 32,000
# bytes and a 'Z' from the port's input= end.  Per received byte:
# comintr (target at most 80) and comsoft with the line discipline's
# ttyinput (at most 300); interrupts per byte at most 1/4 on the 16550A,
# where the trigger is 4 bytes, against one per byte on the 16450.
sink_img=$build/ufs-images/com-sink.img
[ -f "$sink_img" ] || { echo "bench-kernel: $sink_img not built (target com-sink-image)" >&2; exit 1; }
sink_in=$(printf 'x%.0s' $(seq 32000))Z
com_bad=0
for chip in 16550a 16450; do
  cp "$sink_img" "$tmp/com-sink.img"
  "$emu" --stats --rtc-time 0 --budget 4G --timeout 150 --ide m5229 --disk "$tmp/com-sink.img,channel=0,drive=0" \
    --com "0,chip=$chip,input=$sink_in" --profile _Z7comintrPv --profile _Z7comsoftPv \
    --profile-file "$tmp/com-$chip" "$build/arm/sorvik" root=wd0a console=fcom \
    </dev/null >"$tmp/com-$chip-console" 2>"$tmp/com-$chip-err" || true
  bytes=$(sed -n 's/.*com0: [^ ]* at [^,]*, [0-9]* bytes sent, \([0-9]*\) received.*/\1/p' "$tmp/com-$chip-err")
  if ! grep -q "com-sink: read 32001 bytes" "$tmp/com-$chip-console" || [ -z "$bytes" ]; then
    echo "bench-kernel: the com receive run ($chip) failed: $(tail -1 "$tmp/com-$chip-err")" >&2
    exit 1
  fi
  echo
  echo "com0 receive at 115200, $chip, emulated ARM instructions:"
  awk -v chip="$chip" -v bytes="$bytes" "$bench_awk"'
    /^profile _Z7comintrPv:/ { for (i = 3; i <= NF; i++) { split($i, kv, "="); ic[kv[1]] = kv[2] } }
    /^profile _Z7comsoftPv:/ { for (i = 3; i <= NF; i++) { split($i, kv, "="); sc[kv[1]] = kv[2] } }
    END {
      ib = ic["instructions"] / bytes; sb = sc["instructions"] / bytes; per = ic["calls"] / bytes
      # The instruction targets are the FIFO chip'"'"'s; the 16450 shows the
      # interrupt count without a FIFO.  The final "Z" may come alone,
      # on the time-out: one interrupt more than a quarter.
      fifo = chip == "16550a"
      over = 0
      if (fifo) {
        printf "  %-26s %8.1f  (target at most 80: %s)\n", "comintr per byte", ib, target("comintr per byte", ib, "<=", 80)
        printf "  %-26s %8.1f  (target at most 300: %s)\n", "comsoft+ttyinput per byte", sb, target("comsoft+ttyinput per byte", sb, "<=", 300)
        over = ib > 80 || sb > 300
      } else {
        printf "  %-26s %8.1f\n", "comintr per byte", ib
        printf "  %-26s %8.1f\n", "comsoft+ttyinput per byte", sb
      }
      limit = fifo ? (bytes / 4 + 1) / bytes : 1.0
      printf "  %-26s %8.3f  (target at most %s: %s)\n", "interrupts per byte", per, fifo ? "1/4" : "1",
        target("interrupts per byte", per, "<=", limit)
      exit (over || per > limit) ? 1 : 0
    }' "$tmp/com-$chip" || com_bad=1
done
if [ "$com_bad" != 0 ]; then
  echo "bench-kernel: the serial receive path is over its targets" >&2
fi
# ---- The USB serial receive path: a Visor's first channel at 921600 bit/s
# (so that every 64-byte input transfer comes full) into the same raw-mode
# reader on ucom0 (the ucom-sink image), 32,000 bytes and a 'Z' from the
# port's input= end, under strict caches.  ucomreadcb, the read completion
# up to the next read's start with the line discipline's input, per
# received byte: target at most 150.
usink_img=$build/ufs-images/ucom-sink.img
[ -f "$usink_img" ] || { echo "bench-kernel: $usink_img not built (target ucom-sink-image)" >&2; exit 1; }
cp "$usink_img" "$tmp/ucom-sink.img"
"$emu" --stats --rtc-time 0 --budget 1G --timeout 150 --cache strict --ide m5229 \
  --disk "$tmp/ucom-sink.img,channel=0,drive=0" --usb ohci --usb-device "visor,at=1,speed=921600,input=$sink_in" \
  --profile ucomreadcb --profile-file "$tmp/ucom" "$build/arm/sorvik" root=wd0a console=fcom \
  </dev/null >"$tmp/ucom-console" 2>"$tmp/ucom-err" || true
ubytes=$(sed -n 's/.*visor at 1 port 1: [^,]*, [^,]*, [^,]*, [0-9]* bytes sent, \([0-9]*\) received.*/\1/p' "$tmp/ucom-err")
if ! grep -q "com-sink: read 32001 bytes" "$tmp/ucom-console" || [ -z "$ubytes" ] || ! [ -s "$tmp/ucom" ]; then
  echo "bench-kernel: the ucom receive run failed: $(tail -1 "$tmp/ucom-err")" >&2
  exit 1
fi
echo
echo "ucom receive at 921600 on a Visor channel, 64-byte transfers, emulated ARM instructions:"
if ! awk -v bytes="$ubytes" "$bench_awk"'
    /^profile ucomreadcb:/ { for (i = 3; i <= NF; i++) { split($i, kv, "="); p[kv[1]] = kv[2] } }
    END {
      b = p["instructions"] / bytes
      printf "  %-26s %8.1f  (%d transfers of %.1f bytes; target at most 150: %s)\n", "ucomreadcb per byte", b,
        p["calls"], bytes / p["calls"], target("ucom receive per byte", b, "<=", 150)
      exit b > 150 ? 1 : 0
    }' "$tmp/ucom"; then
  echo "bench-kernel: the USB serial receive path is over its target" >&2
fi
# ---- inputboard: a key press from IRQ 1 to the screen's input, on the
# keyboard and mouse boot's image (tests/user/input_board.c) with the
# display as the console: "hello sorvik" and Enter typed at its first
# step.  Each interrupt that reaches wsdisplay_kbdinput counts from the
# vector to its return; the screen's own handling of the character (the
# terminal's input and echo, wsdisplay_kbdinput itself) is taken off, so
# the row is what reaching the screen costs (target at most 2,500).
input_img=$build/ufs-images/input.img
[ -f "$input_img" ] || { echo "bench-kernel: $input_img not built (target input-image)" >&2; exit 1; }
cp "$input_img" "$tmp/input.img"
printf 'wait output kb: step session\ntype hello sorvik\\n\n' >"$tmp/input.script"
"$emu" --rtc-time 0 --budget 3G --timeout 150 --ide m5229 --disk "$tmp/input.img,channel=0,drive=0" \
  --device vga --input "file:$tmp/input.script" --profile @irq/wsdisplay_kbdinput --profile wsdisplay_kbdinput \
  --profile-file "$tmp/input" "$build/arm/sorvik" root=wd0a console=vga </dev/null >"$tmp/input-console" \
  2>"$tmp/input-err" || true
if ! grep -q "kb: line hello sorvik" "$tmp/input-console"; then
  echo "bench-kernel: the key press run failed: $(tail -1 "$tmp/input-err")" >&2
  exit 1
fi
echo
echo "key press, emulated ARM instructions per key:"
awk "$bench_awk"'
  /^profile @irq\/wsdisplay_kbdinput:/ { for (i = 3; i <= NF; i++) { split($i, kv, "="); irq[kv[1]] = kv[2] } }
  /^profile wsdisplay_kbdinput:/ { for (i = 3; i <= NF; i++) { split($i, kv, "="); kbd[kv[1]] = kv[2] } }
  END {
    # One call of each per key: the 12 characters and Enter.
    if (irq["calls"] != 13 || kbd["calls"] != 13) { print "  key presses seen: " irq["calls"] "/" kbd["calls"] ", 13 typed"; exit 1 }
    per = (irq["instructions"] - kbd["instructions"]) / irq["calls"]
    printf "  %-36s %8.1f  (target at most 2500: %s)\n", "key press, IRQ 1 to the screen'"'"'s input", per,
      target("key press to the screen", per, "<=", 2500)
    printf "  %-36s %8.1f\n", "the whole interrupt, echo included", irq["mean"]
    exit per > 2500 ? 1 : 0
  }' "$tmp/input" || echo "bench-kernel: the key press path is over its target" >&2

# ---- a USB key: the same boot with "hello sorvik" and Enter typed on a
# USB keyboard (--usb-device kbd, not the console keyboard, so each report
# is decoded in the transfer's completion), from the HID multiplexer's
# completion (uhidev_intr) to the keyboard layer (wskbd_input): 26 reports,
# one key event each; target at most 1,200 per key.
cp "$input_img" "$tmp/usbkbd.img"
printf 'to usb:1\nwait output kb: step session\ntype hello sorvik\\n\n' >"$tmp/usbkbd.script"
uhidev_intr=$(arm-none-eabi-nm -C "$build/arm/sorvik" | awk '/ \(anonymous namespace\)::uhidev_intr\(/ { print "0x" $1 }')
[ -n "$uhidev_intr" ] || { echo "bench-kernel: uhidev_intr is not in the kernel" >&2; exit 1; }
"$emu" --rtc-time 0 --budget 3G --timeout 150 --ide m5229 --disk "$tmp/usbkbd.img,channel=0,drive=0" \
  --device vga --usb ohci --usb-device kbd,at=1 --input "file:$tmp/usbkbd.script" \
  --profile "$uhidev_intr:wskbd_input" --profile-file "$tmp/usbkbd" "$build/arm/sorvik" root=wd0a console=vga \
  </dev/null >"$tmp/usbkbd-console" 2>"$tmp/usbkbd-err" || true
if ! grep -q "kb: line hello sorvik" "$tmp/usbkbd-console"; then
  echo "bench-kernel: the USB key run failed: $(tail -1 "$tmp/usbkbd-err")" >&2
  exit 1
fi
echo "USB key, emulated ARM instructions per key:"
awk "$bench_awk"'
  /^profile / { for (i = 3; i <= NF; i++) { split($i, kv, "="); p[kv[1]] = kv[2] } }
  END {
    if (p["calls"] != 26) { print "  USB key reports seen: " p["calls"] ", 26 typed"; exit 1 }
    printf "  %-36s %8.1f  (min %s, max %s; target at most 1200: %s)\n", "uhidev_intr to wskbd_input", p["mean"],
      p["min"], p["max"], target("USB key to the keyboard layer", p["mean"], "<=", 1200)
    exit p["mean"] > 1200 ? 1 : 0
  }' "$tmp/usbkbd" || echo "bench-kernel: the USB key path is over its target" >&2

# ---- the debugger's disassembler over the kernel's own text into a
# printer that discards (bench.db_disasm, ddb/tests/db_disasm_bench.cpp):
# one instruction per call, target at most 2,000.
bench_run dbdisasm 500M 'bench.db_disasm*' bench_db_disasm
echo "debugger disassembler, emulated ARM instructions per instruction (target: at most 2000):"
row "$tmp/dbdisasm" bench_db_disasm "disassemble one instruction" "<=" 2000 || true

# ---- the debugger's nearest-symbol search over the image's own table
# (bench.db_search_symbol, ddb/tests/db_sym_bench.cpp): one search per
# call, target at most 16 per symbol of the table, whose size N the case
# prints.
bench_run dbsym 200M 'bench.db_search_symbol*' bench_db_search_symbol
nsyms=$(sed -n 's/^# db_search_symbol symbols \([0-9]*\).*/\1/p' "$tmp/dbsym-console" | head -1)
[ -n "$nsyms" ] || { echo "bench-kernel: the symbol search run printed no table size" >&2; exit 1; }
echo "debugger symbol search, emulated ARM instructions per search over N=$nsyms symbols (target: at most $((16 * nsyms))):"
row "$tmp/dbsym" bench_db_search_symbol "db_search_symbol" "<=" $((16 * nsyms)) || true
awk -v n="$nsyms" '/^profile bench_db_search_symbol:/ { for (i = 3; i <= NF; i++) { split($i, kv, "="); if (kv[1] == "mean") m = kv[2] } }
     END { if (m != "") printf "  %-26s %8.2f per symbol\n", "", m / n }' "$tmp/dbsym"

# ---- hifn: the driver's work per 4 KiB 3DES-CBC + HMAC-SHA1-96 request on
# the emulator's 7955 (bench.hifn_3des, dev/pci/tests/hifn_bench.cpp):
# hifn_process, then every interrupt of the chip with the completion it
# runs, over the 16 requests of one session, target at most 6,000.
"$emu" --rtc-time 0 --budget 2G --timeout 120 --cache strict --device hifn,model=7955 \
  --profile hifn_process --profile hifn_intr --profile bench_hifn_done --profile-file "$tmp/hifn" \
  "$kernel" 'ktest=bench.hifn_3des' </dev/null >"$tmp/hifn-console" 2>"$tmp/hifn-err" || true
if grep -q '^not ok' "$tmp/hifn-console" || ! [ -s "$tmp/hifn" ]; then
  echo "bench-kernel: the hifn run failed: $(grep '^# \|^not ok' "$tmp/hifn-console" | tail -2) $(tail -1 "$tmp/hifn-err")" >&2
  exit 1
fi
echo
echo "Hifn 7955, emulated ARM instructions of driver work per 4 KiB 3DES + HMAC-SHA1-96 request:"
awk "$bench_awk"'
  function f(k,  i, kv) { for (i = 3; i <= NF; i++) { split($i, kv, "="); if (kv[1] == k) return kv[2] } }
  { name = $2; sub(/:$/, "", name); ins[name] = f("instructions"); calls[name] = f("calls") }
  END {
    n = calls["bench_hifn_done"]
    if (n == 0 || calls["hifn_process"] != n || calls["hifn_intr"] == 0) { target("process, interrupt, completion", "", "<=", 0); print "  never called"; exit 1 }
    per = (ins["hifn_process"] + ins["hifn_intr"] - ins["bench_hifn_done"]) / n
    printf "  %-36s %8.1f  (%d requests, %d interrupts; target at most 6000: %s)\n", "process, interrupt, completion", \
      per, n, calls["hifn_intr"], target("process, interrupt, completion", per, "<=", 6000)
    printf "  %-36s %8.1f\n", "  of which hifn_process", ins["hifn_process"] / n
    exit per > 6000 ? 1 : 0
  }' "$tmp/hifn" || echo "bench-kernel: the hifn driver is over its target" >&2

# ---- The Am53c974 on --scsi pcscp (sd0 at target 1, tags), the host
# driving every phase from ncr53c9x_intr: 64 4 KiB reads one at a time,
# the strategy call and the interrupts' work per read (bench.sd_raw_read,
# above), the target staying connected and, second, disconnecting after
# each command and reselecting for the data; target at most 10,000.  Then
# eight in flight (disconnecting): the issue, and the whole IRQ per
# interrupt of the reads.
echo
echo "SCSI disk reads on the Am53c974, emulated ARM instructions, caches modelled (target: 10000):"
for run in "pcscp_serial 64 1 ,disconnect=never" "pcscp_serial0 0 1 ,disconnect=never" "pcscp_disc 64 1" \
           "pcscp_depth8 64 8" "pcscp_disc0 0 1"; do
  read -r name reads depth opts <<<"$run"
  sd_image "$name"
  sd_run "$name" "$reads" "$depth" ncr53c9x_intr --scsi pcscp --disk "$tmp/$name.img,scsi=0,target=1,inq7=0x12$opts"
done
sd_reported_row "4 KiB READ(10), strategy->done" 10000 pcscp_serial pcscp_serial0 ncr53c9x_intr
# A target that disconnects after each command and reselects for the data.
sd_reported_row "  with disconnect/reselect" 10000 pcscp_disc pcscp_disc0 ncr53c9x_intr
row "$tmp/pcscp_depth8" bench_sd_strategy "  depth 8: issue (sdstrategy)"
sd_diff_row "  depth 8: each interrupt" pcscp_depth8 pcscp_disc0 @irq/ncr53c9x_intr per-interrupt

# ---- The aic7xxx on --scsi ahc (the 2940UW, a disk claiming wide, sync and
# tags, staying connected): 64 4 KiB READ(10)s one at a time
# (bench.sd_raw_read, above), the strategy call and ahc_intr's work per
# read, target 4,500; and ahc_intr serving one completion (target 600,
# mean): the driver's work in its call, less the midlayer's scsipi_done
# (sddone, biodone and the disk's entropy sample inside; it has a row of
# its own below); then with scsipi_done, with the IRQ entry, dispatch and
# exit, and the whole IRQ with the bio soft interrupt on its way out.
# Below them the issue and the completion's parts per read.
echo
echo "SCSI disk reads on the aic7880, emulated ARM instructions, caches modelled (targets: 4500, interrupt 600):"
sd_extra=(ahc_action ahc_run_qoutfifo ahc_done scsipi_done)
for run in "ahc 64" "ahc0 0"; do
  read -r name reads <<<"$run"
  sd_image "$name"
  sd_run "$name" "$reads" 1 ahc_intr --scsi ahc,product=0x8178,wide=on \
    --disk "$tmp/$name.img,scsi=0,target=1,inq7=0x32,disconnect=never"
done
sd_extra=()
sd_reported_row "4 KiB READ(10), strategy->done" 4500 ahc ahc0 ahc_intr
row "$tmp/ahc" bench_sd_strategy "  issue (sdstrategy)"
sd_diff_row "  of which ahc_action" ahc ahc0 ahc_action
awk -v entry="$(field "$tmp/irq" min 2>/dev/null)" "$bench_awk"'
  function f(k,  i, kv) { for (i = 3; i <= NF; i++) { split($i, kv, "="); if (kv[1] == k) return kv[2] } }
  FNR == 1 { run++ }
  { name = $2; sub(/:$/, "", name); ins[run, name] = f("instructions"); calls[run, name] = f("calls") }
  END {
    n = calls[1, "bench_sd_done"]; irq = "@irq/ahc_intr"
    if (n == 0 || calls[1, irq] - calls[2, irq] != n) { printf "  %-26s not one per read\n", "each interrupt (ahc_intr)"; exit 1 }
    if (entry == "") { printf "  %-26s the IRQ entry-dispatch-exit figure is missing\n", "each interrupt (ahc_intr)"; exit 1 }
    own = (ins[1, "ahc_intr"] - ins[2, "ahc_intr"]) / n
    whole = (ins[1, irq] - ins[2, irq]) / n
    done = (ins[1, "scsipi_done"] - ins[2, "scsipi_done"]) / n
    per = own - done
    printf "  %-26s %8.1f  (%d interrupts; target at most 600: %s)\n", "  each interrupt (ahc_intr)", per, n, \
      target("  each interrupt (ahc_intr)", per, "<=", 600)
    printf "  %-26s %8.1f  (scsipi_done %.1f of it)\n", "    with the midlayer", own, done
    printf "  %-26s %8.1f  (the IRQ path %d besides)\n", "    with the IRQ path", own + entry, entry
    printf "  %-26s %8.1f  (the bio soft interrupt too)\n", "    the whole IRQ", whole
  }' "$tmp/ahc" "$tmp/ahc0"
sd_diff_row "  completions (ahc_run_qoutfifo)" ahc ahc0 ahc_run_qoutfifo
sd_diff_row "  of which ahc_done" ahc ahc0 ahc_done

# ---- The 53c8xx drivers on --scsi sym (sd0 at target 1, tags): 64 4 KiB
# READ(10)s one at a time (bench.sd_raw_read, above), the strategy call
# and the interrupts' work per read.  siop on a 53c810a, with the target
# staying connected and, second, disconnecting for the data: target at
# most 4,500.  esiop on a 53c875 (the script in its on-chip RAM, wide and
# synchronous, normal completions taken from the done ring at the
# script's INTFLY): target at most 4,000.  Each also eight in flight:
# the issue, and the whole IRQ per interrupt of the reads.
# sym_bench DRIVER SCSI-OPTS DISK-OPTS NAME:READS:DEPTH...
sym_bench() {
  local driver=$1 scsi=$2 opts=$3 run name reads depth
  shift 3
  for run in "$@"; do
    IFS=: read -r name reads depth <<<"$run"
    sd_image "$name"
    sd_run "$name" "$reads" "$depth" "${driver}_intr" --scsi "sym$scsi" --disk "$tmp/$name.img,scsi=0,target=1$opts"
  done
}
echo
echo "SCSI disk reads on the 53c810a (siop), emulated ARM instructions, caches modelled (target: 4500):"
sym_bench siop "" ,inq7=0x12,disconnect=never siop_serial:64:1 siop_serial0:0:1
sym_bench siop "" ,inq7=0x12 siop_disc:64:1 siop_depth8:64:8 siop_disc0:0:1
sd_reported_row "4 KiB READ(10), strategy->done" 4500 siop_serial siop_serial0 siop_intr
sd_reported_row "  with disconnect/reselect" 4500 siop_disc siop_disc0 siop_intr
row "$tmp/siop_depth8" bench_sd_strategy "  depth 8: issue (sdstrategy)"
sd_diff_row "  depth 8: each interrupt" siop_depth8 siop_disc0 @irq/siop_intr per-interrupt
echo "SCSI disk reads on the 53c875 (esiop), emulated ARM instructions, caches modelled (target: 4000):"
sym_bench esiop ,product=0x0f ,inq7=0x32 esiop_serial:64:1 esiop_depth8:64:8 esiop0:0:1
sd_reported_row "4 KiB READ(10), strategy->done" 4000 esiop_serial esiop0 esiop_intr
row "$tmp/esiop_depth8" bench_sd_strategy "  depth 8: issue (sdstrategy)"
sd_diff_row "  depth 8: each interrupt" esiop_depth8 esiop0 @irq/esiop_intr per-interrupt

# ---- the SCSI midlayer: scsipi_done of an error-free asynchronous command
# (bench.scsipi_done_async, dev/scsipi/tests/scsipi_bench.cpp), through the
# periph's done hook and the freeing of the transfer; target: at most 500.
bench_run scsipi 200M 'bench.scsipi_done_async' scsipi_done
echo "SCSI midlayer, emulated ARM instructions per completion (target: at most 500):"
row "$tmp/scsipi" scsipi_done "scsipi_done (asynchronous)" "<=" 500 || true

# ---- the crypto device: a 4 KiB AES-128-CBC CRYPTODEV_OP through the
# software driver, from its SWI to the instruction after it
# (tests/user/cryptodev_calls.c "bench", case bench.cryptodev_op); target
# at most 64 x bench_aes128_encrypt_64 (the cipher's own work on 4 KiB)
# + 15,000.
echo "crypto device, emulated ARM instructions per request:"
user_bench cryptodev "CRYPTODEV_OP, 4 KiB AES" user-cryptodev-calls cryptodev_bench_swi cryptodev_bench_done \
  bench.cryptodev_op "requests" ""
aes64=$(line "$tmp/profile" bench_aes128_encrypt_64 mean)
if [ -s "$tmp/cryptodev" ] && [ -n "$aes64" ]; then
  awk -v op="$(field "$tmp/cryptodev" min)" -v aes="$aes64" "$bench_awk"'BEGIN {
    t = 64 * aes + 15000
    printf "  %-26s %8d  (64 x %s + 15000; %s)\n", "target", t, aes, target("crypto request", op, "<=", t)
    exit op <= t ? 0 : 1 }' || echo "bench-kernel: the crypto device request is over its target" >&2
else
  missed "crypto request" "no CRYPTODEV_OP run or no AES figure"
fi

# ---- the OHCI driver on the emulator's controller, over the control
# transfers of a plain boot that enumerates a 4-port hub with the test
# device behind it, attached as ugen0 (strict caches): a transfer's queue, chain and start
# (ohci_device_ctrl_transfer; a bulk transfer's ohci_device_bulk_transfer
# does the same less the SETUP and status TDs, target at most 1,500), the
# done queue per soft interrupt (a control transfer retires two or three
# TDs; target at most 600 per retired TD) and usb_transfer_complete (the
# enumeration's requests have no callback; target at most 500).  The bulk
# 4 KiB loopback case itself is the next block.
ohci_ctrl=_ZN12_GLOBAL__N_125ohci_device_ctrl_transferEP9usbd_xfer
ohci_pad=$(printf '\b%.0s' $(seq 30000))
"$emu" --rtc-time 0 --budget 800M --timeout 120 --cache strict --usb ohci --usb-device hub,at=1,ports=4 \
  --usb-device test,at=1.2 --profile "$ohci_ctrl" --profile ohci_softintr --profile usb_transfer_complete \
  --profile ohci_intr --profile-file "$tmp/ohci" "--console-input=${ohci_pad}halt\\r$(printf 'x%.0s' $(seq 300))" \
  "$build/arm/sorvik" </dev/null >"$tmp/ohci-console" 2>"$tmp/ohci-err" || true
if ! grep -q 'ugen0 at uhub1 port 2' "$tmp/ohci-console" || ! [ -s "$tmp/ohci" ]; then
  echo "bench-kernel: the ohci run failed: $(tail -1 "$tmp/ohci-err")" >&2
  exit 1
fi
echo "OHCI driver (enumeration's control transfers), emulated ARM instructions per call:"
row "$tmp/ohci" "$ohci_ctrl" "ohci_device_ctrl_transfer" || exit 1
row "$tmp/ohci" ohci_softintr "ohci_softintr" || exit 1
row "$tmp/ohci" usb_transfer_complete "usb_transfer_complete" || exit 1
row "$tmp/ohci" ohci_intr "ohci_intr" || exit 1

# ---- the OHCI driver's bulk path: a 4 KiB loopback on the test device
# (bench.usb_bulk_4k_loopback in dev/usb/tests/usb_bulk_bench.cpp, under
# strict caches; the test image's usb_xfer.bench_bulk_4k_loopback makes the
# same transfers with the free checks in): 16 rounds of 4 KiB out and 4 KiB
# back, each transfer with a callback, against the same boot with 0 rounds,
# so that the figures are the bench transfers' own.  Targets:
# ohci_device_bulk_transfer (queue, chain, start) at most 1,500;
# ohci_softintr at most 600 per retired TD (a 4 KiB transfer is one TD),
# the driver's own work: less the USB core's usb_transfer_complete, whose
# copy of the data and freeing of the buffer come under its own target
# (the whole call is shown under it); usb_transfer_complete at most 500 up
# to the callback (the range from its entry to the callback's; the first
# range, which starts at the boot's first completion, is left out).  Once with the data copied to and from
# the caller's buffer, once with USBD_NO_COPY (the transfer's own DMA
# buffer).
ohci_bulk_run() {
  "$emu" --rtc-time 0 --budget 4G --timeout 120 --cache strict --usb ohci --usb-device test,at=1 \
    --profile ohci_device_bulk_transfer --profile ohci_softintr --profile usb_transfer_complete \
    --profile usb_transfer_complete:bench_usb_bulk_done --profile-file "$tmp/$1" \
    "$kernel" 'ktest=bench.usb_bulk_4k_loopback' "usbbench=$2" $3 </dev/null >"$tmp/$1-console" 2>"$tmp/$1-err" || true
  if grep -q '^not ok' "$tmp/$1-console" || ! grep -q "^# usbbench rounds $2" "$tmp/$1-console" ||
     ! [ -s "$tmp/$1" ]; then
    echo "bench-kernel: the OHCI bulk run failed: $(grep '^# \|^not ok' "$tmp/$1-console" | tail -2) $(tail -1 "$tmp/$1-err")" >&2
    exit 1
  fi
}
echo "OHCI driver, bulk 4 KiB loopback on the test device, emulated ARM instructions per transfer:"
ohci_bulk_missed=0
for mode in copy nocopy; do
  word=""
  [ "$mode" = nocopy ] && word=usbnocopy
  ohci_bulk_run "ohcibulk-$mode" 16 "$word"
  ohci_bulk_run "ohcibulk-$mode-0" 0 "$word"
  awk -v mode="$mode" "$bench_awk"'
    function f(k,  i, kv) { for (i = 3; i <= NF; i++) { split($i, kv, "="); if (kv[1] == k) return kv[2] } }
    FNR == 1 { run++ }
    { name = $2; sub(/:$/, "", name); ins[run, name] = f("instructions"); calls[run, name] = f("calls")
      mx[run, name] = f("max") }
    END {
      b = "ohci_device_bulk_transfer"; s = "ohci_softintr"; u = "usb_transfer_complete"
      r = "usb_transfer_complete:bench_usb_bulk_done"
      n = calls[1, b] - calls[2, b]
      if (n <= 0 || calls[1, r] < 2) { target("OHCI bulk path, " mode, "", "<=", 0); print "  never called"; exit 1 }
      bulk = (ins[1, b] - ins[2, b]) / n
      soft = (ins[1, s] - ins[2, s]) / n
      done = (ins[1, u] - ins[2, u]) / n
      before = (ins[1, r] - mx[1, r]) / (calls[1, r] - 1)
      printf "  %s (%d transfers, one TD each):\n", mode == "copy" ? "data copied" : "USBD_NO_COPY", n
      printf "    %-40s %8.1f  (target at most 1500: %s)\n", "ohci_device_bulk_transfer", bulk, target("ohci_device_bulk_transfer", bulk, "<=", 1500)
      own = soft - done
      printf "    %-40s %8.1f  (target at most 600: %s)\n", "ohci_softintr per retired TD", own, target("ohci_softintr per retired TD", own, "<=", 600)
      printf "    %-40s %8.1f  (usb_transfer_complete %.1f of it)\n", "  with usb_transfer_complete", soft, done
      printf "    %-40s %8.1f  (target at most 500: %s)\n", "usb_transfer_complete up to the callback", before, target("usb_transfer_complete up to the callback", before, "<=", 500)
      exit (bulk <= 1500 && own <= 600 && before <= 500) ? 0 : 1
    }' "$tmp/ohcibulk-$mode" "$tmp/ohcibulk-$mode-0" || ohci_bulk_missed=1
done
# ---- USB audio, play (bench.uaudio_play, dev/usb/tests/uaudio_stream_bench.cpp):
# 44100 Hz 16-bit stereo through the audio double on the emulator's audio
# function, strict caches, one 1764-byte block a 10-frame transfer, 200
# transfers: uaudio_chan_pintr per call, the completion with its block
# report and the next transfer's sizes, ring copy and start (the halt's
# cancelled completions count among the calls); target at most 2,500.
uaudio_pintr=_Z17uaudio_chan_pintrP9usbd_xferPv11usbd_status
"$emu" --rtc-time 0 --budget 4G --timeout 120 --cache strict --stats --usb ohci --usb-device audio,at=1,rates=44100 \
  --profile "$uaudio_pintr" --profile-file "$tmp/uaudio" "$kernel" 'ktest=bench.uaudio_play' \
  </dev/null >"$tmp/uaudio-console" 2>"$tmp/uaudio-err" || true
if grep -q '^not ok' "$tmp/uaudio-console" || ! grep -q '^# uaudiobench transfers' "$tmp/uaudio-console" ||
   ! [ -s "$tmp/uaudio" ]; then
  echo "bench-kernel: the USB audio run failed: $(grep '^# \|^not ok' "$tmp/uaudio-console" | tail -2) $(tail -1 "$tmp/uaudio-err")" >&2
  exit 1
fi
python3 "$(dirname "$0")/../tests/ktest/strict_caches.py" "$tmp/uaudio-err" || exit 1
echo
echo "USB audio, one 10-frame play transfer (1764 bytes), emulated ARM instructions:"
row "$tmp/uaudio" "$uaudio_pintr" "uaudio_chan_pintr" "<=" 2500
# ---- The USB MIDI driver's send path (bench.umidi_channelmsg in
# dev/usb/tests/umidi_bench.cpp) on the emulator's MIDI function, strict
# caches: 64 note messages, each once the jack was asked for more; per
# call, umidi_channelmsg from its entry to the packet queued and the
# sending soft interrupt scheduled (target at most 400).
"$emu" --rtc-time 0 --budget 4G --timeout 120 --cache strict --usb ohci --usb-device midi,at=1 \
  --profile umidi_channelmsg --profile-file "$tmp/umidi" "$kernel" 'ktest=bench.umidi_channelmsg' \
  </dev/null >"$tmp/umidi-console" 2>"$tmp/umidi-err" || true
if grep -q '^not ok' "$tmp/umidi-console" || ! grep -q "^# umidibench rounds 64" "$tmp/umidi-console" ||
   ! [ -s "$tmp/umidi" ]; then
  echo "bench-kernel: the USB MIDI run failed: $(grep '^# \|^not ok' "$tmp/umidi-console" | tail -2) $(tail -1 "$tmp/umidi-err")" >&2
  exit 1
fi
echo "USB MIDI (umidi on the MIDI function), emulated ARM instructions per message:"
row "$tmp/umidi" umidi_channelmsg "umidi_channelmsg, queued" "<=" 400
# ---- A USB adapter's data path (bench.tlp_echo on udav0, tests/net/
# link_bench.cpp) on the emulator's udav model with the echo backend, under
# strict caches: 256 frames of 1514 bytes.  Receive, per frame: from the
# bulk completion (ue_rxeof) to the interface's input hook; the first
# range, which starts at the boot's first completion, left out (target at
# most 2,500).  Transmit, per frame: the start routine's instructions over
# the frames sent, each call sending one (the adapter has one slot; target
# at most 1,500).
ue_rxeof=_Z8ue_rxeofP9usbd_xferPv11usbd_status
ue_start=_Z11ue_if_startP5ifnet
"$emu" --rtc-time 0 --budget 8G --timeout 300 --cache strict --usb ohci --usb-device udav,at=1,net=echo \
  --profile "$ue_rxeof:bench_tlp_input" --profile bench_tlp_input --profile "$ue_start" --profile-file "$tmp/udav" \
  "$kernel" 'ktest=bench.tlp_echo' tlp_bench_if=udav0 tlp_bench_len=1514 </dev/null >"$tmp/udav-console" \
  2>"$tmp/udav-err" || true
echo
echo "USB adapter (udav on OHCI, echo), emulated ARM instructions per 1514-byte frame:"
if grep -q '^not ok' "$tmp/udav-console" || ! [ -s "$tmp/udav" ]; then
  echo "bench-kernel: the udav run failed: $(grep '^# \|^not ok' "$tmp/udav-console" | tail -2) $(tail -1 "$tmp/udav-err")" >&2
  exit 1
fi
awk -v rx="$ue_rxeof:bench_tlp_input" -v tx="$ue_start" "$bench_awk"'
  function f(k,  i, kv) { for (i = 3; i <= NF; i++) { split($i, kv, "="); if (kv[1] == k) return kv[2] } }
  { name = $2; sub(/:$/, "", name); ins[name] = f("instructions"); calls[name] = f("calls"); mx[name] = f("max") }
  END {
    frames = calls["bench_tlp_input"]
    if (frames < 2 || calls[rx] < 2 || calls[tx] == 0) { target("udav data path", "", "<=", 0); print "  never called"; exit 1 }
    r = (ins[rx] - mx[rx]) / (calls[rx] - 1)
    printf "  %-26s %8.1f  (%s frames; target at most 2500: %s)\n", "receive (ue_rxeof)", r, frames, \
      target("udav receive", r, "<=", 2500)
    t = ins[tx] / frames
    printf "  %-26s %8.1f  (%s calls; target at most 1500: %s)\n", "transmit (ue_if_start)", t, calls[tx], \
      target("udav transmit", t, "<=", 1500)
    exit (r <= 2500 && t <= 1500) ? 0 : 2
  }' "$tmp/udav" || exit 1

# ---- cd: a 4 KiB raw read of cd0 by Ultra-DMA on the second IDE channel
# (bench.cd_raw_read, dev/scsipi/tests/cd_bench.cpp): cdstrategy, then
# every call of the channel's interrupt routine with, for each, the ISA
# IRQ path of the bench.isa_irq row, over 32 reads; target at most 5,000.
head -c 1048576 /dev/zero >"$tmp/cd.iso"
# Two runs, 32 reads and none: the channel's interrupts of the open (its
# commands and label reads) are the second run's, the rest the reads'.
for reads in 32 0; do
  "$emu" --rtc-time 0 --budget 2G --timeout 120 --cache strict --disk "$tmp/cd.iso,type=cd,channel=1,ro" \
    --profile bench_cd_strategy --profile wdcintr --profile bench_cd_done --profile-file "$tmp/cd$reads" \
    "$kernel" 'ktest=bench.cd_raw_read' "cd_reads=$reads" </dev/null >"$tmp/cd-console" 2>"$tmp/cd-err" || true
  if grep -q '^not ok' "$tmp/cd-console" || ! [ -s "$tmp/cd$reads" ]; then
    echo "bench-kernel: the cd run failed: $(grep '^# \|^not ok' "$tmp/cd-console" | tail -2) $(tail -1 "$tmp/cd-err")" >&2
    exit 1
  fi
done
echo
echo "CD-ROM driver, emulated ARM instructions per 4 KiB raw read by Ultra-DMA:"
sd_read_row "cdstrategy to biodone" 5000 cd32 cd0 wdcintr bench_cd_strategy bench_cd_done "$tmp/isairq" ||
  echo "bench-kernel: the cd driver is over its target" >&2
row "$tmp/cd32" bench_cd_strategy "  of which cdstrategy"
# ---- adv: a 4 KiB read of sd0 on the emulator's AdvanSys chip, eight deep,
# tags on (bench.adv_read, dev/ic/tests/adv_bench.cpp): sdstrategy, then
# every call of the adapter's interrupt routine with, for each, the IRQ
# path of the bench.irq row, over 64 reads; target at most 4,500 (reported,
# not judged, as the other adapters' rows).
head -c 4194304 /dev/zero >"$tmp/adv.img"
for reads in 64 0; do
  "$emu" --rtc-time 0 --budget 4G --timeout 120 --cache strict --stats --scsi adv,dev=13 \
    --disk "$tmp/adv.img,scsi=0,target=0,inq7=0x12" \
    --profile bench_adv_strategy --profile adv_intr --profile bench_adv_done --profile-file "$tmp/adv$reads" \
    "$kernel" 'ktest=bench.adv_read' "adv_reads=$reads" </dev/null >"$tmp/adv-console" 2>"$tmp/adv-err" || true
  if grep -q '^not ok' "$tmp/adv-console" || ! [ -s "$tmp/adv$reads" ]; then
    echo "bench-kernel: the adv run failed: $(grep '^# \|^not ok' "$tmp/adv-console" | tail -2) $(tail -1 "$tmp/adv-err")" >&2
    exit 1
  fi
  python3 "$(dirname "$0")/../tests/ktest/strict_caches.py" "$tmp/adv-err" || exit 1
done
echo
echo "AdvanSys adapter, emulated ARM instructions per 4 KiB read of sd0 (eight deep):"
sd_reported_row "sdstrategy to biodone" 4500 adv64 adv0 adv_intr bench_adv_strategy bench_adv_done
row "$tmp/adv64" bench_adv_strategy "  of which sdstrategy"

# ---- USB disk: raw reads of sd0 on the emulator's msc device over
# Bulk-Only on the OHCI controller, one at a time (bench.umass_raw_read,
# dev/usb/tests/umass_bench.cpp), strict caches: sdstrategy, then the
# controller's whole IRQs (the USB soft interrupt on their way out runs
# the transport's state machine and the midlayer's completion up to
# biodone) less those of the twin boot without reads, less the buffer's
# completion; per read.  Targets: a 64 KiB read at most 40,000, a 4 KiB
# read at most 8,000.
head -c 4194304 /dev/zero >"$tmp/umass.img"
for run in "umass_64k 16 65536" "umass_4k 32 4096" "umass0 0 4096"; do
  read -r name reads len <<<"$run"
  "$emu" --rtc-time 0 --budget 4G --timeout 200 --cache strict --stats --usb ohci \
    --disk "$tmp/umass.img,type=disk" --usb-device msc,at=1,disk=0 --profile bench_umass_strategy \
    --profile @irq/ohci_intr --profile bench_umass_done --profile-file "$tmp/$name" "$kernel" \
    'ktest=bench.umass_raw_read' "umass_reads=$reads" "umass_len=$len" </dev/null >"$tmp/$name-console" \
    2>"$tmp/$name-err" || true
  if ! grep -q '^ok 1 bench.umass_raw_read' "$tmp/$name-console" || ! [ -s "$tmp/$name" ]; then
    echo "bench-kernel: the $name run failed: $(grep '^# \|^not ok' "$tmp/$name-console" | tail -2) $(tail -1 "$tmp/$name-err")" >&2
    exit 1
  fi
  python3 "$(dirname "$0")/../tests/ktest/strict_caches.py" "$tmp/$name-err" || exit 1
done
# usb_sd_row LABEL TARGET RUN RUN0: that figure of RUN; status 2 when over.
usb_sd_row() {
  awk -v label="$1" -v limit="$2" "$bench_awk"'
    function f(k,  i, kv) { for (i = 3; i <= NF; i++) { split($i, kv, "="); if (kv[1] == k) return kv[2] } }
    FNR == 1 { run++ }
    { name = $2; sub(/:$/, "", name); ins[run, name] = f("instructions"); calls[run, name] = f("calls") }
    END {
      n = calls[1, "bench_umass_done"]; irq = "@irq/ohci_intr"
      if (n == 0 || calls[1, "bench_umass_strategy"] != n || calls[2, "bench_umass_done"] != 0 || calls[1, irq] == "") {
        target(label, "", "<=", limit); printf "  %-26s never called\n", label; exit 1
      }
      per = (ins[1, "bench_umass_strategy"] + ins[1, irq] - ins[2, irq] - ins[1, "bench_umass_done"]) / n
      printf "  %-26s %8.1f  (%d reads, %d interrupts; target at most %d: %s)\n", label, per, n,
        calls[1, irq] - calls[2, irq], limit, target(label, per, "<=", limit)
      exit per > limit ? 2 : 0
    }' "$tmp/$3" "$tmp/$4"
}
echo
echo "USB disk (Bulk-Only on OHCI), emulated ARM instructions per raw read of sd0, sdstrategy to biodone:"
umass_missed=0
usb_sd_row "64 KiB read" 40000 umass_64k umass0 || umass_missed=1
usb_sd_row "4 KiB read" 8000 umass_4k umass0 || umass_missed=1
row "$tmp/umass_4k" bench_umass_strategy "  4 KiB: of which sdstrategy"
[ "$umass_missed" = 0 ] || echo "bench-kernel: the USB disk reads are over their targets" >&2
[ "$ohci_bulk_missed" = 0 ] || echo "bench-kernel: the OHCI bulk path is over its targets" >&2

# ---- sb: the SoundBlaster 16's block interrupt (sbdsp_intr with the
# audio layer's audio_pint under it), over the /dev/audio play run of
# dev/isa/tests/sb_audio_check.py: 4096-byte blocks of 16-bit stereo at
# 22050 Hz, no conversion, strict caches; target at most 1,500 per call.
sb_img=$build/ufs-images/sb-audio.img
if [ -f "$sb_img" ]; then
  cp "$sb_img" "$tmp/sb-audio.img"
  "$emu" --rtc-time 0 --budget 8G --timeout 120 --cache strict --ide m5229 --disk "$tmp/sb-audio.img,channel=0,drive=0" \
    --device sb,model=16,id=CTL0031,irq=5,dma=1,dma16=5,opl=opl3 --profile sbdsp_intr --profile audio_pint \
    --profile-file "$tmp/sb" "$build/arm/sorvik" root=wd0a </dev/null >"$tmp/sb-console" 2>"$tmp/sb-err" || true
  echo
  echo "SoundBlaster 16 play (4096-byte 16-bit stereo blocks), emulated ARM instructions per call:"
  if ! grep -q "sb-audio: wrote 65536 bytes" "$tmp/sb-console"; then
    missed "sbdsp_intr" "the play run failed: $(tail -1 "$tmp/sb-err")"
  else
    row "$tmp/sb" sbdsp_intr "sbdsp_intr (with audio_pint)" "<=" 1500 || true
    row "$tmp/sb" audio_pint "  of which audio_pint" || true
  fi
else
  missed "sbdsp_intr" "$sb_img not built"
fi
# ---- Audio format conversion (bench.auconv, dev/tests/auconv_bench.cpp):
# mulaw_to_linear16_fetch_to expanding 512 mu-law samples a call to 16-bit
# signed little-endian, target at most 15 per sample; aurateconv_fetch_to
# taking 8000 Hz mono to 48000 Hz stereo, 480 frames a call, target at most
# 70 per output frame.  The case prints the samples and frames it made.
auconv_mulaw=_Z26mulaw_to_linear16_fetch_toP11audio_softcP14stream_fetcherP12audio_streami
auconv_rate=_Z19aurateconv_fetch_toP11audio_softcP14stream_fetcherP12audio_streami
bench_run auconv 500M 'bench.auconv*' "$auconv_mulaw" "$auconv_rate"
auconv_counts=$(sed -n 's/^# auconvbench samples \([0-9]*\) frames \([0-9]*\).*/\1 \2/p' "$tmp/auconv-console" | head -1)
[ -n "$auconv_counts" ] || { echo "bench-kernel: bench.auconv printed no counts" >&2; exit 1; }
echo
echo "audio conversion, emulated ARM instructions:"
awk -v counts="$auconv_counts" -v mu="$auconv_mulaw" -v rc="$auconv_rate" "$bench_awk"'
  function f(k,  i, kv) { for (i = 3; i <= NF; i++) { split($i, kv, "="); if (kv[1] == k) return kv[2] } }
  { name = $2; sub(/:$/, "", name); ins[name] = f("instructions"); calls[name] = f("calls") }
  END {
    split(counts, c, " ")
    if (calls[mu] == 0 || calls[rc] == 0 || c[1] == 0 || c[2] == 0) {
      target("mulaw_to_linear16_fetch_to per sample", "", "<=", 15); target("aurateconv_fetch_to per frame", "", "<=", 70)
      print "  never called"; exit 1
    }
    m = ins[mu] / c[1]; r = ins[rc] / c[2]
    printf "  %-36s %8.2f per sample (%d samples; target at most 15: %s)\n", "mulaw_to_linear16_fetch_to", m, c[1],
      target("mulaw_to_linear16_fetch_to per sample", m, "<=", 15)
    printf "  %-36s %8.2f per output frame (%d frames, 8000 mono to 48000 stereo; target at most 70: %s)\n",
      "aurateconv_fetch_to", r, c[2], target("aurateconv_fetch_to per frame", r, "<=", 70)
  }' "$tmp/auconv" || true

# ---- compat: the old status and directory calls beside their current
# forms (tests/user/oldfs_bench.c, bench.oldfs_calls on sorvik-test), each
# from its SWI to the instruction after it, all four in one boot: the 1.3
# stat of a tmpfs file at most 1.15 times __stat50 of it; the old read of
# a 100-entry directory at most 1.5 times __getdents30 of it.
echo
echo "old file calls, emulated ARM instructions per call (cheapest of 21; sorvik-test, allocator checks on):"
oldfs_elf=$build/arm/tests/user/user-oldfs-bench
if ! [ -f "$test_kernel" ] || ! [ -f "$oldfs_elf" ]; then
  missed "old stat13 / stat" "sorvik-test or user-oldfs-bench is not built"
  missed "old getdents / getdents" "sorvik-test or user-oldfs-bench is not built"
else
  oldfs_specs=()
  for oldfs_call in stat13 stat50 getdents12 getdents30; do
    oldfs_from=$(arm-none-eabi-nm "$oldfs_elf" | awk -v s="oldfs_bench_${oldfs_call}_swi" '$3 == s { print "0x" $1 }')
    oldfs_to=$(arm-none-eabi-nm "$oldfs_elf" | awk -v s="oldfs_bench_${oldfs_call}_done" '$3 == s { print "0x" $1 }')
    oldfs_specs+=(--profile "$oldfs_from:$oldfs_to")
  done
  "$emu" --rtc-time 0 --budget 2G --timeout 120 "${oldfs_specs[@]}" --profile-file "$tmp/oldfs" "$test_kernel" \
    'ktest=bench.oldfs_calls' </dev/null >"$tmp/oldfs-console" 2>"$tmp/oldfs-err" || true
  if grep -q '^not ok' "$tmp/oldfs-console" || ! [ -s "$tmp/oldfs" ]; then
    missed "old stat13 / stat" "the oldfs run failed: $(tail -1 "$tmp/oldfs-err")"
    missed "old getdents / getdents" "the oldfs run failed"
  else
    oldfs_min() { sed -n "$1p" "$tmp/oldfs" | tr ' ' '\n' | sed -n 's/^min=//p'; }
    printf "  %-26s %8s  (__stat50 %s)\n" "stat13 of a tmpfs file" "$(oldfs_min 1)" "$(oldfs_min 2)"
    ratio "old stat13 / stat" "old stat13 / stat" 1.15 "$(oldfs_min 1)" "$(oldfs_min 2)"
    printf "  %-26s %8s  (__getdents30 %s)\n" "old getdents, 100 entries" "$(oldfs_min 3)" "$(oldfs_min 4)"
    ratio "old getdents / getdents" "old getdents / getdents" 1.5 "$(oldfs_min 3)" "$(oldfs_min 4)"
  fi
fi

# ---- sorvik32: the same program built for this system's convention and
# for the older one (tests/user/abi_bench.c: user-abi-bench and
# user32-abi-bench, the latter run through the sorvik32 table by the
# launcher), each call from its SWI to the instruction after it, cheapest
# of 30, one boot per build: getpid at most 1.02 times native, __fstat50
# of a tmpfs file at most 1.25, __kevent50 returning 20 events at most 1.5.
# The two builds have the calls at the same addresses, so each boot runs
# one; every path must be counted exactly 30 times (other code passing
# through the addresses would show as more).
echo
echo "sorvik32 calls beside native, emulated ARM instructions per call (cheapest of 30; sorvik-test, allocator checks on):"
abi_calls=(getpid fstat kevent)
abi_labels=("getpid" "__fstat50" "__kevent50 x20")
abi_limits=(1.02 1.25 1.5)
abi_run() {  # abi_run NAME ELF CASE: $tmp/abi-NAME, or a message on stdout
  local name=$1 elf=$2 case=$3 specs=() call from to
  for call in "${abi_calls[@]}"; do
    from=$(arm-none-eabi-nm "$elf" | awk -v s="abi_bench_${call}_swi" '$3 == s { print "0x" $1 }')
    to=$(arm-none-eabi-nm "$elf" | awk -v s="abi_bench_${call}_done" '$3 == s { print "0x" $1 }')
    [ -n "$from" ] && [ -n "$to" ] || { echo "$elf has no abi_bench_${call}_swi/_done"; return; }
    specs+=(--profile "$from:$to")
  done
  "$emu" --rtc-time 0 --budget 2G --timeout 120 "${specs[@]}" --profile-file "$tmp/abi-$name" "$test_kernel" \
    "ktest=$case" </dev/null >"$tmp/abi-$name-console" 2>"$tmp/abi-$name-err" || true
  if grep -q '^not ok' "$tmp/abi-$name-console" || ! grep -q "^ok [0-9]* ${case}[[:space:]]*\$" "$tmp/abi-$name-console" ||
     [ "$(grep -c ' calls=30 ' "$tmp/abi-$name" 2>/dev/null)" != "${#abi_calls[@]}" ]; then
    echo "the $name run failed: $(tail -1 "$tmp/abi-$name-err") $(cat "$tmp/abi-$name" 2>/dev/null | tr '\n' ' ')"
  fi
}
abi_native_elf=$build/arm/tests/user/user-abi-bench
abi_s32_elf=$build/arm/tests/user32/user32-abi-bench
abi_why=""
if ! [ -f "$test_kernel" ] || ! [ -f "$abi_native_elf" ] || ! [ -f "$abi_s32_elf" ]; then
  abi_why="sorvik-test, user-abi-bench or user32-abi-bench is not built"
else
  abi_why=$(abi_run native "$abi_native_elf" bench.abi_calls_native)
  [ -n "$abi_why" ] || abi_why=$(abi_run s32 "$abi_s32_elf" bench.abi_calls_sorvik32)
fi
for i in "${!abi_calls[@]}"; do
  if [ -n "$abi_why" ]; then
    missed "sorvik32 / native ${abi_labels[$i]}" "$abi_why"
    continue
  fi
  abi_n=$(sed -n "$((i + 1))p" "$tmp/abi-native" | tr ' ' '\n' | sed -n 's/^min=//p')
  abi_o=$(sed -n "$((i + 1))p" "$tmp/abi-s32" | tr ' ' '\n' | sed -n 's/^min=//p')
  printf "  %-26s %8s  (native %s)\n" "${abi_labels[$i]}, sorvik32" "$abi_o" "$abi_n"
  ratio "${abi_labels[$i]} / native" "sorvik32 / native ${abi_labels[$i]}" "${abi_limits[$i]}" "$abi_o" "$abi_n"
done

# The old-code translation every interface request pays first (bench.cvtcmd_*
# cases, compat/tests/if_compat_bench.cpp): for a current code it adds at
# most 60 to doifioctl, and so do the dearest old codes.
bench_run cvtcmd 500M 'bench.cvtcmd_current*' compat_cvtcmd doifioctl
bench_run cvtcmd-old 500M 'bench.cvtcmd_old*' compat_cvtcmd
echo
echo "old interface request codes, emulated ARM instructions per call:"
row "$tmp/cvtcmd" compat_cvtcmd "compat_cvtcmd (current)" "<=" 60 || true
row "$tmp/cvtcmd" doifioctl "doifioctl (no such name)" || true
row "$tmp/cvtcmd-old" compat_cvtcmd "compat_cvtcmd (old codes)" "<=" 60 || true

# ---- form: the user-space form driver (lib/form/bench/form_bench.c) under
# sorvik-emu-user: 1000 rounds of an operation through form_driver, and
# the same calls into the fixture without it; the difference per round is
# the driver's own.  Typed character at most 300, next field at most 600.
form_emu=$build/emu/sorvik-emu-user
echo
echo "form driver, emulated ARM instructions per request beyond the fixture's own:"
form_count() {
  "$form_emu" --stats "$build/arm/form-bench-$1" >/dev/null 2>"$tmp/form-$1" || return 1
  sed -n 's/^sorvik-emu-user: \([0-9]*\) instructions.*/\1/p' "$tmp/form-$1"
}
for form_op in "char:typed character:300" "field:next-field request:600"; do
  IFS=: read -r form_name form_label form_limit <<<"$form_op"
  if [ ! -x "$form_emu" ]; then
    missed "form_driver $form_label" "$form_emu not built"
  elif form_with=$(form_count "$form_name-driver") && form_without=$(form_count "$form_name-fixture") &&
       [ -n "$form_with" ] && [ -n "$form_without" ]; then
    form_per=$(( (form_with - form_without) / 1000 ))
    printf "  %-36s %8d  (target at most %d: %s)\n" "form_driver, $form_label" "$form_per" "$form_limit" \
      "$(target "form_driver $form_label" "$form_per" "<=" "$form_limit")"
  else
    missed "form_driver $form_label" "form-bench-$form_name did not run"
  fi
done

echo
echo "Wall time per boot, by image (reported, not judged; the host's load counts):"
awk '{ n[$1]++; t = $3 - $2; s[$1] += t; if (t > m[$1]) m[$1] = t }
  END { for (i in n) printf "  %-22s %3d boots  %8.2f s  mean %6.2f s  longest %6.2f s\n", i, n[i], s[i], s[i] / n[i], m[i] }' \
  "$tmp/walls" | sort
