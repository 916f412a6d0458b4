// Callback lists: registered entries called in round-robin order, each run
// starting where the previous one stopped.  Entries may be run by several
// callers at once; callback_unregister waits until no run is in progress,
// so the entry may be freed when it returns.
#pragma once

#include "sys/condvar.h"
#include "sys/mutex.h"

struct callback_entry {
    struct {
        struct callback_entry* tqe_next;
        struct callback_entry** tqe_prev;
    } ce_q;
    // Returns 0 to let the walk go on, anything else to stop it.
    int (*ce_func)(struct callback_entry*, void* obj, void* arg);
    void* ce_obj;
};

struct callback_head {
    kmutex_t ch_lock;
    kcondvar_t ch_cv;
    struct {
        struct callback_entry* tqh_first;
        struct callback_entry** tqh_last;
    } ch_q;
    struct callback_entry* ch_next;  // the entry to call first next time
    int ch_nentries;
    int ch_running;                  // callers running the list
};

extern "C" {
void callback_head_init(struct callback_head* ch, int ipl);
void callback_head_destroy(struct callback_head* ch);
void callback_register(struct callback_head* ch, struct callback_entry* ce, void* obj,
                       int (*fn)(struct callback_entry*, void*, void*));
// May sleep.
void callback_unregister(struct callback_head* ch, struct callback_entry* ce);
int callback_run_roundrobin(struct callback_head* ch, void* arg);
}
