// Kernel event filters.

#include "sys/errno.h"
#include "sys/event.h"

extern "C" {

int filt_seltrue(struct knote* kn, long) {
    kn->kn_kevent.data = 0;
    return 1;
}

void filt_seltruedetach(struct knote*) {}

const struct filterops seltrue_filtops = {
    .f_isfd = 1,
    .f_attach = nullptr,
    .f_detach = filt_seltruedetach,
    .f_event = filt_seltrue,
};

// The next link is read before each call: an event routine may unlink its
// own note.
void knote(struct klist* list, long hint) {
    for (struct knote* kn = list->slh_first; kn != nullptr;) {
        struct knote* next = kn->kn_selnext;
        if (kn->kn_fop->f_event(kn, hint)) knote_activate(kn);
        kn = next;
    }
}

int seltrue_kqfilter(dev_t, struct knote* kn) {
    switch (kn->kn_kevent.filter) {
    case EVFILT_READ:
    case EVFILT_WRITE:
        kn->kn_fop = &seltrue_filtops;
        return 0;
    default:
        return EINVAL;
    }
}

}  // extern "C"
