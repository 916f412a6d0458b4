// Anons: only what the physical-page layer and the pagers touch; the
// anonymous-memory layer arrives with the rest of the VM system.
#pragma once

#include "sys/mutex.h"

struct vm_page;

struct vm_anon {
    kmutex_t* an_lock;
    int an_ref;
    struct vm_page* an_page;  // the page holding the data, or null
    int an_swslot;            // swap slot of the data: 0 none, -1 lost
};

extern "C" {
// Finishes the release of an anon disposed of while its page was busy;
// entered with an_lock held, which it releases.
void uvm_anon_release(struct vm_anon* anon);
}
