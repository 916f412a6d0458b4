// The pager operations the map code calls on memory objects, until the
// pager operation table exists (weak definitions in
// uvm/uvm_map_object_standin.cpp).
#pragma once

#include "uvm/uvm_extern.h"

struct uvm_object;

extern "C" {
// The object's pager gains / drops a reference (pgo_reference, pgo_detach).
void uvm_map_pgo_reference(struct uvm_object* uobj);
void uvm_map_pgo_detach(struct uvm_object* uobj);
// The pager's put over [start, end) with pager flags (pgo_put): called
// with the object locked, returns with it unlocked; 0 or an error number.
int uvm_map_pgo_put(struct uvm_object* uobj, voff_t start, voff_t end, int flags);
}
