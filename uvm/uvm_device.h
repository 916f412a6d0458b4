// The device pager: a mapping of a character device is backed by a
// memory object without pages, one per device number, whose fault routine
// enters the physical pages that the driver's mmap entry names straight
// into the faulting address space.
//
// Locks: udv_lock guards udv_list and every object's ud_flags; an object's
// own lock its reference count.  Attach takes udv_lock and releases it
// before the object's lock; detach takes the object's lock, then udv_lock.
#pragma once

#include <machine/types.h>

#include "sys/conf.h"
#include "sys/mutex.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_object.h"

struct uvm_device {
    struct uvm_object ud_obj; // pager uvm_deviceops, a lock of its own, no pages
    int ud_flags;             // UVM_DEVICE_* (udv_lock)
    dev_t ud_device;
    struct {
        struct uvm_device* le_next;
        struct uvm_device** le_prev;
    } ud_link;                // on udv_list
};

// ud_flags: someone attaches or detaches the object; a thread sleeps until
// that ends.
#define UVM_DEVICE_HOLD 0x1
#define UVM_DEVICE_WANTED 0x2

extern "C" {
extern kmutex_t udv_lock;
extern struct {
    struct uvm_device* lh_first;
} udv_list;

void udv_init(void);
// The object of character device `device` with a new reference, for a
// mapping of [off, off + size) with access accessprot; NULL when the
// device cannot be mapped so (no driver, no mmap entry, an offset the
// driver refuses).  May sleep.
struct uvm_object* udv_attach(dev_t device, vm_prot_t accessprot, voff_t off, vsize_t size);
}
