# Verdicts of the bench scripts' rows, sourced by tools/bench-kernel.sh and
# tools/bench-cpu.sh.  Every row with a target is judged by `target` (in
# the shell) or by the awk function of the same name (inside a row's awk
# program, which starts with "$bench_awk"); both write one line per
# verdict to the ledger.  At exit the summary counts the ledger and turns
# any miss into a non-zero status; a value that is not a number (a run
# that failed, a path never called) is a miss, and so is a script that
# stops before its end.  A bench script run by another one has its own
# summary and hands its verdicts on to the caller's ledger as well.
#
#   bench_verdicts_begin NAME      start the ledger, summary at exit
#   target LABEL VALUE OP LIMIT    prints "met" or "NOT met"; OP is one of
#                                  <= < >= > ==
#   missed LABEL WHY               a row that could not be measured

# The one judgement; the shell's `target` runs it too.
bench_awk='function target(label, value, op, limit,   v, ok, verdict, ledger) {
  ok = (value "" ~ /^[-+]?([0-9]+[.]?[0-9]*|[.][0-9]+)([eE][-+]?[0-9]+)?$/)
  if (ok) {
    v = value + 0
    if (op == "<=") ok = v <= limit + 0
    else if (op == "<") ok = v < limit + 0
    else if (op == ">=") ok = v >= limit + 0
    else if (op == ">") ok = v > limit + 0
    else if (op == "==") ok = v == limit + 0
    else ok = 0
  }
  verdict = ok ? "met" : "NOT met"
  ledger = ENVIRON["BENCH_LEDGER"]
  if (ledger == "") { print "bench: no ledger for the verdict of " label > "/dev/stderr"; exit 3 }
  printf "%s\t%s: %s (target %s %s)\n", verdict, label, value == "" ? "not measured" : value, op, limit >> ledger
  close(ledger)
  return verdict
}
'

# bench_verdicts_begin NAME [CLEANUP]: a fresh ledger; at exit CLEANUP
# (the script's own EXIT commands) runs, then the summary.
bench_verdicts_begin() {
  bench_name=$1
  bench_parent_ledger=${BENCH_LEDGER:-}
  BENCH_LEDGER=$(mktemp)
  export BENCH_LEDGER
  # shellcheck disable=SC2064
  trap "bench_status=\$?; ${2:-:}; bench_summary \$bench_status" EXIT
}

target() {
  awk -v label="$1" -v value="$2" -v op="$3" -v limit="$4" "$bench_awk"'BEGIN { printf "%s", target(label, value, op, limit) }'
}

missed() {
  printf 'NOT met\t%s: %s\n' "$1" "${2:-not measured}" >>"$BENCH_LEDGER"
  printf "  %-26s NOT met (%s)\n" "$1" "${2:-not measured}"
}

# bench_summary STATUS: the counts; exits non-zero on a miss, on an empty
# ledger and when the script stopped with STATUS before its end.
bench_summary() {
  local status=$1 n met miss
  n=$(wc -l <"$BENCH_LEDGER")
  met=$(grep -c '^met	' "$BENCH_LEDGER" || true)
  miss=$((n - met))
  echo
  echo "$bench_name: $n targets, $met met, $miss not met"
  grep '^NOT met	' "$BENCH_LEDGER" | sed 's/^NOT met	/  NOT met: /' || true
  if [ "$status" != 0 ]; then
    echo "$bench_name: stopped before the end (status $status): the rows after the failure were not measured"
    printf 'NOT met\t%s: stopped before the end\n' "$bench_name" >>"$BENCH_LEDGER"
  fi
  if [ -n "$bench_parent_ledger" ]; then cat "$BENCH_LEDGER" >>"$bench_parent_ledger"; fi
  rm -f "$BENCH_LEDGER"
  if [ "$status" != 0 ]; then exit "$status"; fi
  if [ "$n" = 0 ] || [ "$miss" != 0 ]; then exit 1; fi
  exit 0
}
