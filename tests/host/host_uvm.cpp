// Host stand-in of the physical map's page operations and of the VM
// services the physical-page layer calls until they exist: the
// replacement policy keeps only its queue bits, the pagers are bare
// identities, vnode holds are counted.

#include "host_uvm.h"

#include <string.h>

#include <map>
#include <set>
#include <vector>

#include "host_kernel.h"
#include "sys/systm.h"
#include "uvm/uvm_object.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pdpolicy.h"
#include "uvm/uvm_pmap_ops.h"

namespace host {

uvm_counts uvm_count;
void (*uvm_wait_hook)();
int uvm_idlezero_refuse_from;
size_t uvm_kva_pages = 64;
vaddr_t uvm_growkernel_limit;

namespace {
std::map<paddr_t, std::vector<uint8_t>> phys;
std::vector<std::pair<void*, size_t>> windows;
std::set<const uvm_object*> text_objects;
int idlezero_calls;
}  // namespace

void uvm_reset() {
    for (auto& w : windows) page_free(w.first, w.second);
    windows.clear();
    phys.clear();
    text_objects.clear();
    uvm_count = {};
    uvm_wait_hook = nullptr;
    uvm_idlezero_refuse_from = 0;
    uvm_kva_pages = 64;
    uvm_growkernel_limit = 0;
    idlezero_calls = 0;
}

uint8_t* uvm_phys(paddr_t pa) {
    auto it = phys.find(pa & ~static_cast<paddr_t>(PAGE_MASK));
    if (it == phys.end())
        it = phys.emplace(pa & ~static_cast<paddr_t>(PAGE_MASK), std::vector<uint8_t>(PAGE_SIZE, 0xa5))
                 .first;
    return it->second.data();
}

void uvm_set_text(uvm_object* uobj, bool text) {
    if (text)
        text_objects.insert(uobj);
    else
        text_objects.erase(uobj);
}

}  // namespace host

// The physical map's side, over host::uvm_phys memory.
namespace {

void st_update(struct pmap*) { host::uvm_count.update++; }

vaddr_t st_growkernel(vaddr_t maxkvaddr) {
    if (host::uvm_growkernel_limit != 0 && maxkvaddr > host::uvm_growkernel_limit)
        return host::uvm_growkernel_limit;
    return maxkvaddr;
}

void st_virtual_space(vaddr_t* start, vaddr_t* end) {
    void* p = host::page_alloc(host::uvm_kva_pages);
    host::windows.emplace_back(p, host::uvm_kva_pages);
    *start = reinterpret_cast<vaddr_t>(p);
    *end = *start + host::uvm_kva_pages * PAGE_SIZE;
}

void st_kenter_pa(vaddr_t, paddr_t, int, u_int) { host::uvm_count.kenter++; }

void st_zero_page(paddr_t pa) {
    host::uvm_count.zero_page++;
    memset(host::uvm_phys(pa), 0, PAGE_SIZE);
}

void st_copy_page(paddr_t src, paddr_t dst) {
    host::uvm_count.copy_page++;
    memcpy(host::uvm_phys(dst), host::uvm_phys(src), PAGE_SIZE);
}

bool st_pageidlezero(paddr_t pa) {
    ++host::idlezero_calls;
    if (host::uvm_idlezero_refuse_from != 0 && host::idlezero_calls >= host::uvm_idlezero_refuse_from) {
        memset(host::uvm_phys(pa), 0, 8);  // stopped part-way
        return false;
    }
    host::uvm_count.idle_zero++;
    memset(host::uvm_phys(pa), 0, PAGE_SIZE);
    return true;
}

const struct uvm_pmap_ops standin_ops = {st_virtual_space, st_growkernel, st_kenter_pa, st_update,
                                  st_zero_page,     st_copy_page,  st_pageidlezero};

}  // namespace

void host::uvm_pmap_standin(bool on) { uvm_pmap_ops = on ? standin_ops : uvm_pmap_ops_default; }

// Physical pages the machine start-up counted: none on the host, until a
// test says otherwise.
int physmem;

extern "C" {
void uvm_wait(const char* wmsg) {
    host::uvm_count.wait++;
    if (!host::uvm_wait_hook) panic("uvm_wait: nothing frees memory on the host (%s)", wmsg);
    host::uvm_wait_hook();
}

void vholdl(struct vnode*) { host::uvm_count.vhold++; }
void holdrelel(struct vnode*) { host::uvm_count.holdrele++; }
bool uvn_text_p(struct uvm_object* uobj) { return host::text_objects.count(uobj) != 0; }
}

// STAND-IN identities of the vnode and anonymous-object pagers.
struct uvm_pagerops {
    int pgo_standin;
};
const struct uvm_pagerops uvm_vnodeops = {1};
const struct uvm_pagerops aobj_pager = {2};
