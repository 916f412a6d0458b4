// Failure injection for tests of code that must survive kern_malloc
// failing (built with KERNEL_ALLOC_CHECK only, as the test image and the
// host tests are).  Private to kern/kern_malloc.cpp and tests.
#pragma once

#ifdef KERNEL_ALLOC_CHECK
// -1: off.  Otherwise that many more calls succeed, then every call fails
// until it is set back to -1.
extern int kern_malloc_fail_after;
#endif
