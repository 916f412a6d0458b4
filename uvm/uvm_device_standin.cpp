// Stand-in for the device pager's attach (uvm/uvm_device_standin.h).  Weak,
// so the device pager replaces it.  Without it no device can be mapped.

#include "uvm/uvm_device_standin.h"

extern "C" {
// stand-in: VM system (device pager)
__attribute__((weak)) struct uvm_object* udv_attach(dev_t, vm_prot_t, voff_t, vsize_t) { return nullptr; }
}
