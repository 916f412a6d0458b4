// The fault handler's service that anons and loans call, until it exists (weak definitions in
// uvm/uvm_anonget_standin.cpp).
#pragma once

struct uvm_faultinfo;
struct vm_amap;
struct vm_anon;

extern "C" {
// amap and anon locked: 0 with the anon's page resident and not busy
// (locks kept, the lending object locked too when the page is on loan
// from one), ERESTART with everything unlocked, or an error.
int uvmfault_anonget(struct uvm_faultinfo* ufi, struct vm_amap* amap, struct vm_anon* anon);
}
