// The device pager's attach as the mapping calls use it, until the device
// pager exists (the weak definition is in uvm/uvm_device_standin.cpp).
#pragma once

#include <machine/types.h>

#include "sys/conf.h"
#include "uvm/uvm_extern.h"

struct uvm_object;

extern "C" {
// The object of character device dev for a mapping of [off, off + size)
// with access accessprot, with a reference; NULL when it cannot be mapped.
struct uvm_object* udv_attach(dev_t device, vm_prot_t accessprot, voff_t off, vsize_t size);
}
