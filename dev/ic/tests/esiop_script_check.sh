#!/bin/sh
# The committed dev/ic/esiop_script.h must be what tools/scripts-asm.py
# makes of dev/ic/esiop_script.ss (with the freestanding <stdint.h>).
# Usage: esiop_script_check.sh SOURCE_DIR PYTHON
set -e
src=$1
py=${2:-python3}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$py" "$src/tools/scripts-asm.py" "$src/dev/ic/esiop_script.ss" -o "$out" --namespace esiop_prog
sed -i 's/#include <cstdint>/#include <stdint.h>/' "$out"
if ! diff -u "$src/dev/ic/esiop_script.h" "$out"; then
    echo "dev/ic/esiop_script.h is stale: regenerate it with $0's commands" >&2
    exit 1
fi
