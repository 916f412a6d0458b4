// The old convention's integer helpers under a prefix, for the host.
#define ARITH32(name) host##name
#include "tests/user32/arith32.c"
