// Stand-ins for the page-cache windows, until they exist: no window is
// ever bound to an object, and the window pager is a bare identity; weak.

#include "uvm/uvm_object.h"

extern "C" {
// stand-in: VM system (page-cache windows)
__attribute__((weak)) void ubc_purge(struct uvm_object*) {}
}
// stand-in: VM system (page-cache windows: the window pager)
extern __attribute__((weak)) const struct uvm_pagerops ubc_pager = {};
