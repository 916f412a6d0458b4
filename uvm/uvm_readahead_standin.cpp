// Stand-in for read-ahead's start-up; weak, so the vnode pager's own
// replaces it.  Nothing reads ahead before that pager exists.

#include "uvm/uvm_vmstart_standin.h"

// stand-in: VM system (vnode pager read-ahead)
extern "C" __attribute__((weak)) void uvm_ra_init(void) {}
