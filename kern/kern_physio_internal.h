// Private to raw I/O (kern_physio.cpp), its page operations and its
// tests.
#pragma once

#include <stddef.h>

#include <machine/types.h>

#include "sys/once.h"
#include "uvm/uvm_prot.h"

struct buf;
struct vmspace;
struct workqueue;

// How raw I/O reaches the user's pages: wired for the transfer and
// mapped into kernel space so the driver can reach them from any
// context.  The kernel's are uvm_vslock, uvm_vsunlock, vmapbuf and
// vunmapbuf (kern_physio_pageops.cpp); the host tests' keep the user
// address (tests/host/host_uvm.cpp).
struct physio_pageops {
    int (*po_wire)(struct vmspace* vm, void* addr, size_t len, vm_prot_t prot);
    void (*po_unwire)(struct vmspace* vm, void* addr, size_t len);
    int (*po_map)(struct buf* bp, vsize_t len);
    void (*po_unmap)(struct buf* bp, vsize_t len);
};
extern struct physio_pageops physio_pageops;

// The completion queue "physiod", made on the first physio.
extern once_t physio_initialized;
extern struct workqueue* physio_workqueue;
