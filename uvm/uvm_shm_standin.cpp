// Stand-ins for System V shared memory (uvm/uvm_shm_standin.h).  Each is
// weak, so the real one replaces it.

#include "uvm/uvm_shm_standin.h"

#include "sys/systm.h"

extern "C" {

// stand-in: System V shared memory
__attribute__((weak)) void shmfork(struct vmspace*, struct vmspace*) { panic("shmfork: no shared memory yet"); }
__attribute__((weak)) void shmexit(struct vmspace*) { panic("shmexit: no shared memory yet"); }

}  // extern "C"
