// Memory protection: the bits callers combine into a vm_prot_t.
#pragma once

typedef int vm_prot_t;

#define VM_PROT_NONE 0x0
#define VM_PROT_READ 0x1
#define VM_PROT_WRITE 0x2
#define VM_PROT_EXECUTE 0x4
#define VM_PROT_ALL 0x7
