/*
 * Keeps pending events in an intrusive list sorted by time, linked through the events themselves,
 * so an event must stay alive while it is queued.
 */
#include "core/clock.h"

namespace emu {

void Clock::schedule(Event& e, uint64_t when) {
    if (e.queued) cancel(e);
    e.when = when;
    Event** link = &head_;
    while (*link && (*link)->when <= when) link = &(*link)->next;
    e.next = *link;
    *link = &e;
    e.queued = true;
}

void Clock::cancel(Event& e) {
    if (!e.queued) return;
    for (Event** link = &head_; *link; link = &(*link)->next) {
        if (*link == &e) {
            *link = e.next;
            break;
        }
    }
    e.next = nullptr;
    e.queued = false;
}

void Clock::run_due() {
    while (head_ && head_->when <= now_) {
        Event* e = head_;
        // Unlinked before the call, so the callback can schedule the same event again.
        head_ = e->next;
        e->next = nullptr;
        e->queued = false;
        e->fn(e->ctx);
    }
}

}  // namespace emu
