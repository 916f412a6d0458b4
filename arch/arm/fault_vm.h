// The map and the physical map a fault of process p is resolved in (NULL
// without an address space).
#pragma once

#include <machine/types.h>

struct pmap;
struct proc;
struct vm_map;

extern "C" {
struct vm_map* fault_proc_map(struct proc* p);
struct pmap* fault_proc_pmap(struct proc* p);
}
