// Private to the CPU operations (cpufunc_asm_sa1.S) and their tests.
#pragma once

#include <machine/types.h>

extern "C" {
// Number of whole D-cache cleans so far: three instructions beside the
// 512 loads of a clean, and the one way to see that a range operation took
// the whole-cache form, since nothing else a clean does leaves a trace.
extern u_int sa1_cache_whole_cleans;
}
