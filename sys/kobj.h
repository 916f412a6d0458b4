// The run-time object linker's interface.  This kernel has no linker:
// kern/subr_kobj.cpp answers the loads with ENOSYS, and the operations on
// a loaded object, which no caller can reach without one, panic.
#pragma once

#include <stddef.h>

#include <machine/types.h>

struct kobj;
typedef struct kobj* kobj_t;

extern "C" {
[[nodiscard]] int kobj_load_mem(kobj_t* kop, const char* name, void* base, size_t size);
[[nodiscard]] int kobj_load_vfs(kobj_t* kop, const char* path, bool nochroot);
[[nodiscard]] int kobj_affix(kobj_t ko, const char* name);
void kobj_unload(kobj_t ko);
[[nodiscard]] int kobj_stat(kobj_t ko, vaddr_t* addr, size_t* size);
[[nodiscard]] int kobj_find_section(kobj_t ko, const char* name, void** addr, size_t* size);
void kobj_setname(kobj_t ko, const char* name);
}
