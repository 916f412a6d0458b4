// Hooks through which tests take the place of a path are built only into
// the test builds: the test image and the host tests, the builds with the
// allocators' free checks.  `sorvik` and `sorvik-bench` carry none
// (`layout.test_hooks` reads the symbols of `sorvik`).
#pragma once

#if defined(KERNEL_ALLOC_CHECK)
#define KERNEL_TEST_HOOKS 1
#endif
