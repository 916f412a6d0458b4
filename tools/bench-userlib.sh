#!/usr/bin/env bash
# Host cost of the user-space libraries' paths that have no board part.
# The application class (lib/quv/bench/quv_bench.cpp): `run` over a
# 16-option command line against a bare getopt loop over the same
# arguments, best of 20 batches each, interleaved.  A wall-time ratio on
# the host: reported with its verdict, never a test.
#
#   tools/bench-userlib.sh BUILD_DIR     (after: ninja -C BUILD_DIR quv_bench)
set -euo pipefail

build=${1:?usage: bench-userlib.sh BUILD_DIR}
quv_bench=$build/lib/quv/quv_bench
[ -x "$quv_bench" ] || { echo "bench-userlib: $quv_bench not built (ninja -C $build quv_bench)" >&2; exit 1; }

tmp=$(mktemp -d)
# shellcheck source=tools/bench-verdict.sh
. "$(dirname "$0")/bench-verdict.sh"
bench_verdicts_begin bench-userlib 'rm -rf "$tmp"'

echo "Application class, host wall time per call (best of 20):"
if "$quv_bench" >"$tmp/quv"; then
  awk "$bench_awk"'
    { v[$1] = $2 }
    END {
      printf "  %-34s %8.1f ns\n", "bare getopt loop, 16 options", v["getopt_loop_ns"]
      printf "  %-34s %8.1f ns\n", "run, same command line", v["run_ns"]
      printf "  %-34s %8.1f ns  (the tool building its option set)\n", "  of which declaring the options", v["declare_ns"]
      printf "  %-34s %8.2f x   (reported)\n", "run less declaring / getopt loop", v["ratio_without_declare"]
      printf "  %-34s %8.2f x   %s\n", "run / getopt loop", v["ratio"], target("quv run / getopt loop", v["ratio"], "<=", 2)
    }' "$tmp/quv"
else
  missed "quv run / getopt loop" "quv_bench failed"
fi
