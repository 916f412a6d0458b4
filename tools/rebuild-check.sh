#!/usr/bin/env bash
# A second build of a built tree remakes nothing: runs ninja in BUILD
# (default build) for TARGETS (default all) and fails, naming them, if any
# command ran other than those that run every time and decide for
# themselves: the glob re-check and the ARM build step (with the stamps
# after it), whose own ninja (BUILD/arm) must in turn have made nothing.  The commands that ran are
# read from each tree's .ninja_log, compacted first so that ninja appends.
#
#   tools/rebuild-check.sh [BUILD [TARGETS...]]
set -euo pipefail
build=${1:-build}
shift || true
trees=("$build" "$build/arm")
declare -A seen
for t in "${trees[@]}"; do
  [ -f "$t/.ninja_log" ] || { echo "rebuild-check: $t has not been built" >&2; exit 1; }
  ninja -C "$t" -t recompact >/dev/null
  seen[$t]=$(wc -l <"$t/.ninja_log")
done

ninja -C "$build" "$@" >/dev/null

# A .ninja_log line: start end mtime output hash; the outputs of one command
# share its hash.
made=
for t in "${trees[@]}"; do
  made+=$(tail -n +"$((seen[$t] + 1))" "$t/.ninja_log" | awk -F'\t' -v tree="$t" -v abs="$(realpath "$t")/" '
    { out[NR] = index($4, abs) == 1 ? substr($4, length(abs) + 1) : $4; hash[NR] = $5 }
    $4 ~ /(^|\/)arm-prefix\/src\/arm-stamp\/arm-(build|install|done)$/ ||
    $4 ~ /(^|\/)CMakeFiles\/(arm-complete|cmake\.verify_globs)$/ { always[$5] = 1 }
    END { for (i = 1; i <= NR; i++) if (!(hash[i] in always)) print tree ": " out[i] }')
  made+=$'\n'
done
made=$(printf '%s' "$made" | sed '/^$/d' | sort -u)
if [ -n "$made" ]; then
  echo "rebuild-check: a second build of $build remade:" >&2
  echo "$made" >&2
  exit 1
fi
echo "rebuild-check: a second build of $build remade nothing"
