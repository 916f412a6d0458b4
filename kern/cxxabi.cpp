// The few runtime entry points the C++ compiler may refer to in a kernel
// without exceptions, RTTI or a heap.  Each one reached is a bug.

#include <stddef.h>

#include "sys/systm.h"

extern "C" void __cxa_pure_virtual(void) { panic("pure virtual function called"); }

// Virtual destructors make the compiler emit deleting destructors that name
// these, whether or not anything is ever deleted.  There is no C++ heap.
void operator delete(void*) noexcept { panic("operator delete called"); }
void operator delete(void*, size_t) noexcept { panic("operator delete called"); }
