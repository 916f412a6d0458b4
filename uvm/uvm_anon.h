// Anons: only what the physical-page layer touches; the anonymous-memory
// layer arrives with the rest of the VM system.
#pragma once

#include "sys/mutex.h"

struct vm_page;

struct vm_anon {
    kmutex_t* an_lock;
    int an_ref;
    struct vm_page* an_page;  // the page holding the data, or null
};
