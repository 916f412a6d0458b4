// Stand-ins for the pager operations the map code calls
// (uvm/uvm_map_object_standin.h).  Each is weak, so the real one replaces
// it.  They keep the object's reference count; no pager writes pages yet.

#include "uvm/uvm_map_object_standin.h"

#include "sys/mutex.h"
#include "uvm/uvm_object.h"

extern "C" {

// stand-in: memory objects (the pager operations)
__attribute__((weak)) void uvm_map_pgo_reference(struct uvm_object* uobj) { uobj->uo_refs++; }
__attribute__((weak)) void uvm_map_pgo_detach(struct uvm_object* uobj) { uobj->uo_refs--; }
__attribute__((weak)) int uvm_map_pgo_put(struct uvm_object* uobj, voff_t, voff_t, int) {
    mutex_exit(uobj->vmobjlock);
    return 0;
}

}  // extern "C"
