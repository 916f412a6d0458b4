// System V shared memory as address spaces call it, until it exists (weak
// definitions in uvm/uvm_shm_standin.cpp).  vm_shm stays NULL until then,
// so neither is reached.
#pragma once

struct vmspace;

extern "C" {
void shmfork(struct vmspace* vm1, struct vmspace* vm2);
void shmexit(struct vmspace* vm);
}
