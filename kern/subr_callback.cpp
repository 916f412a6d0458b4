// Callback lists.

#include "sys/callback.h"

#include "sys/ilist.h"

namespace {
using callback_view = itailq<&callback_entry::ce_q>;
}

void callback_head_init(struct callback_head* ch, int ipl) {
    *ch = callback_head{};
    mutex_init(&ch->ch_lock, MUTEX_DEFAULT, ipl);
    cv_init(&ch->ch_cv, "callback");
    callback_view(ch->ch_q).init();
}

void callback_head_destroy(struct callback_head* ch) {
    mutex_destroy(&ch->ch_lock);
    cv_destroy(&ch->ch_cv);
}

void callback_register(struct callback_head* ch, struct callback_entry* ce, void* obj,
                       int (*fn)(struct callback_entry*, void*, void*)) {
    ce->ce_func = fn;
    ce->ce_obj = obj;
    mutex_enter(&ch->ch_lock);
    callback_view(ch->ch_q).insert_tail(ce);
    ch->ch_nentries++;
    mutex_exit(&ch->ch_lock);
}

// Runs call the entries without the lock, so removal waits until none is in progress. A callback
// must not unregister from inside a run, since it would wait for itself.
void callback_unregister(struct callback_head* ch, struct callback_entry* ce) {
    mutex_enter(&ch->ch_lock);
    while (ch->ch_running > 0) cv_wait(&ch->ch_cv, &ch->ch_lock);
    // Moves the cursor off the entry before it is unlinked.
    if (ch->ch_next == ce) ch->ch_next = callback_view::next(ce);
    callback_view(ch->ch_q).remove(ce);
    ch->ch_nentries--;
    mutex_exit(&ch->ch_lock);
}

int callback_run_roundrobin(struct callback_head* ch, void* arg) {
    mutex_enter(&ch->ch_lock);
    ch->ch_running++;
    // The number of entries bounds the run to one pass, even though the cursor wraps.
    int n = ch->ch_nentries;
    mutex_exit(&ch->ch_lock);

    int result = 0;
    while (n-- > 0) {
        struct callback_entry* ce = ch->ch_next;
        if (ce == nullptr) ce = callback_view(ch->ch_q).first();
        if (ce == nullptr) break;
        result = ce->ce_func(ce, ce->ce_obj, arg);
        // The cursor advances even when the callback stops the run. If B of A, B, C returns
        // nonzero, the next run starts at C.
        ch->ch_next = callback_view::next(ce);
        if (result != 0) break;
    }

    mutex_enter(&ch->ch_lock);
    if (--ch->ch_running == 0) cv_broadcast(&ch->ch_cv);
    mutex_exit(&ch->ch_lock);
    return result;
}
