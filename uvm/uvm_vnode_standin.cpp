// Stand-ins for the vnode layer's services (uvm/uvm_vnode_standin.h).
// Each is weak, so the real one replaces it.  No vnode object exists yet,
// so none of them is reached with one.

#include "uvm/uvm_vnode_standin.h"

extern "C" {

// stand-in: vnode pager (mount flags, read-ahead)
__attribute__((weak)) bool uvn_mount_noexec(struct uvm_object*) { return false; }
__attribute__((weak)) int uvm_readahead(struct uvm_object*, off_t, off_t) { return 0; }
__attribute__((weak)) bool uvn_needs_writefault_p(struct uvm_object*) { return false; }
__attribute__((weak)) struct uvm_ractx* uvm_ra_allocctx(void) { return nullptr; }
__attribute__((weak)) void uvm_ra_freectx(struct uvm_ractx*) {}

}  // extern "C"
