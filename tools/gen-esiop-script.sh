#!/bin/sh
# Regenerates dev/ic/esiop_script.h from dev/ic/esiop_script.ss.
set -e
cd "$(dirname "$0")/.."
python3 tools/scripts-asm.py dev/ic/esiop_script.ss -o dev/ic/esiop_script.h --namespace esiop_prog
sed -i 's/#include <cstdint>/#include <stdint.h>/' dev/ic/esiop_script.h
