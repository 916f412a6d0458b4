// Raw I/O's page operations in the kernel: the VM system's.

#include "kern/kern_physio_internal.h"
#include "sys/buf.h"
#include "uvm/uvm_extern.h"

struct physio_pageops physio_pageops = {uvm_vslock, uvm_vsunlock, vmapbuf, vunmapbuf};
