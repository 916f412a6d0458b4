// Services of the fault handler and the page daemon that anons and loans
// call, until those exist (weak definitions in
// uvm/uvm_anonget_standin.cpp).
#pragma once

struct uvm_faultinfo;
struct vm_amap;
struct vm_anon;

extern "C" {
// Pages the page daemon frees beyond its target (what failed no-wait
// allocations would have taken).
extern int uvm_extrapages;
// The paging policy forgets a freed anon.
void uvmpdpol_anfree(struct vm_anon* an);
// amap and anon locked: 0 with the anon's page resident and not busy
// (locks kept, the lending object locked too when the page is on loan
// from one), ERESTART with everything unlocked, or an error.
int uvmfault_anonget(struct uvm_faultinfo* ufi, struct vm_amap* amap, struct vm_anon* anon);
}
