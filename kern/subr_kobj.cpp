// The object linker of a kernel built without one.  Kernel image only:
// the host tests link a double of this interface instead.

#include "sys/errno.h"
#include "sys/kobj.h"
#include "sys/systm.h"

extern "C" {

int kobj_load_mem(kobj_t*, const char*, void*, size_t) { return ENOSYS; }

int kobj_load_vfs(kobj_t*, const char*, bool) { return ENOSYS; }

int kobj_stat(kobj_t, vaddr_t*, size_t*) { return ENOSYS; }

// Only an object that loaded reaches these.
int kobj_affix(kobj_t, const char*) { kern::panic("not modular"); }

void kobj_unload(kobj_t) { kern::panic("not modular"); }

int kobj_find_section(kobj_t, const char*, void**, size_t*) { kern::panic("not modular"); }

void kobj_setname(kobj_t, const char*) { kern::panic("not modular"); }

}  // extern "C"
