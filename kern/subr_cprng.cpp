// The strong generator's instances.  Each has its own lock at its
// creator's level, taken before rndsinks_lock and rndpool_mtx; generation
// runs entirely under it.

#include "sys/cprng.h"

#include <machine/cpu.h>

#include "crypto/nist_ctr_drbg.h"
#include "kern/kern_rnd_internal.h"
#include "lib/libkern/libkern.h"
#include "sys/condvar.h"
#include "sys/event.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/mutex.h"
#include "sys/once.h"
#include "sys/poll.h"
#include "sys/select.h"
#include "sys/rndsink.h"
#include "sys/spl.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"

#define CPRNG_SEED_BYTES 16
#define CPRNG_NONBLOCK 4  // the file's non-blocking flag
#define KERN_URND 61
#define KERN_ARND 81
#define KERN_ARND_MAX 256  // the most kern.arandom gives in one read

// One generator instance. cs_lock covers the DRBG state, the ready flag, the byte budget and the
// list of waiting readers. Seeds arrive through cs_rndsink, either at once on request or later by
// callback.
struct cprng_strong {
    char cs_name[16];
    int cs_flags;
    kmutex_t cs_lock;
    kcondvar_t cs_cv;
    struct rndsink* cs_rndsink;
    bool cs_ready;  // the last seed carried full entropy
    NIST_CTR_DRBG cs_drbg;
    uint32_t cs_remaining;  // hard instances: bytes before the next full reseed
    struct selinfo cs_selq;  // readers waiting for the first full seed
};

extern "C" {
cprng_strong_t* kern_cprng;
}

namespace {

using note_list = islist<&knote::kn_selnext>;

// The nonce and additional input: a shared counter while cold, then the
// wall-clock microseconds.
uint32_t cprng_counter() {
    static uint32_t cold_counter;
    // While cold the counter stands in for the clock, so that successive calls still give
    // different values.
    if (cold) return cold_counter++;
    struct timeval tv;
    getmicrotime(&tv);
    // Cut to 32 bits, the value wraps about every 72 minutes; it is only meant to vary, not to be
    // ordered.
    return static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec));
}

// Instance lock held.
void cprng_strong_reseed_from(cprng_strong_t* c, const void* seed, size_t bytes, bool full) {
    uint32_t cc = cprng_counter();
    // Waiters are woken before the reseed below, but the lock is still held, so a woken reader
    // cannot generate from the old state.
    if (full && !c->cs_ready) {
        c->cs_ready = true;
        cv_broadcast(&c->cs_cv);
        selnotify(&c->cs_selq, POLLIN | POLLRDNORM, NOTE_SUBMIT);
    }
    if (!full && !c->cs_ready && !(c->cs_flags & CPRNG_REKEY_ANY))
        rnd_printf("cprng %s: reseeding with partial entropy\n", c->cs_name);
    if (nist_ctr_drbg_reseed(&c->cs_drbg, seed, static_cast<int>(bytes), &cc, sizeof cc))
        panic("cprng %s: NIST CTR_DRBG reseed failed", c->cs_name);
}

// Runs when the sink has a seed to deliver. Such a seed counts as full, so an instance that was
// not ready becomes ready here.
void cprng_strong_rndsink_callback(void* arg, const void* seed, size_t bytes) {
    cprng_strong_t* c = static_cast<cprng_strong_t*>(arg);
    mutex_enter(&c->cs_lock);
    cprng_strong_reseed_from(c, seed, bytes, true);
    mutex_exit(&c->cs_lock);
}

// Called with the instance lock held. It takes whatever the sink can give now, and the result
// tells whether that was a full seed.
void cprng_strong_reseed(cprng_strong_t* c) {
    uint8_t seed[CPRNG_SEED_BYTES];
    bool full = rndsink_request(c->cs_rndsink, seed, sizeof seed);
    cprng_strong_reseed_from(c, seed, sizeof seed, full);
    // A plain memset of a dying buffer may be optimised away, which would leave the seed on the
    // stack.
    explicit_memset(seed, 0, sizeof seed);
}

void filt_cprng_detach(struct knote* kn) {
    cprng_strong_t* c = static_cast<cprng_strong_t*>(kn->kn_hook);
    mutex_enter(&c->cs_lock);
    (void)note_list(c->cs_selq.sel_klist).remove_if([kn](struct knote* x) { return x == kn; });
    mutex_exit(&c->cs_lock);
}

// Ready with a full read's worth once seeded.  The reseed notifies with
// its lock held (NOTE_SUBMIT).
// The lock is taken unless the notifier holds it (NOTE_SUBMIT).
int filt_cprng_event(struct knote* kn, long hint) NO_THREAD_SAFETY_ANALYSIS {
    cprng_strong_t* c = static_cast<cprng_strong_t*>(kn->kn_hook);
    if (hint != NOTE_SUBMIT) mutex_enter(&c->cs_lock);
    const bool ready = c->cs_ready;
    kn->kn_kevent.data = ready ? CPRNG_MAX_LEN : 0;
    if (hint != NOTE_SUBMIT) mutex_exit(&c->cs_lock);
    return ready ? 1 : 0;
}

// There is no attach hook, because cprng_strong_kqfilter puts the knote on the list itself.
const struct filterops cprng_filtops = {
    .f_isfd = 1,
    .f_attach = nullptr,
    .f_detach = filt_cprng_detach,
    .f_event = filt_cprng_event,
};

// kern.urandom's own instance, made on the node's first read.
cprng_strong_t* sysctl_prng;

int makeprng() {
    // With both flags set the instance uses partial entropy and does not wait, so reading the node
    // cannot block on it.
    sysctl_prng = cprng_strong_create("sysctl", SPL_NONE, CPRNG_INIT_ANY | CPRNG_REKEY_ANY);
    return 0;
}

}  // namespace

extern "C" {

// kern.urandom: four bytes from the "sysctl" instance as the node's int.
int sysctl_kern_urnd(SYSCTLFN_ARGS) {
    static once_t once = {ONCE_VIRGIN, 0};
    (void)RUN_ONCE(&once, makeprng);
    int v;
    if (cprng_strong(sysctl_prng, &v, sizeof v, 0) != sizeof v) return EIO;
    // The lookup works on a private copy of the node, so pointing it at a local variable does not
    // touch the shared one.
    struct sysctlnode node = *rnode;
    node.sysctl_data = &v;
    node.sysctl_size = sizeof v;
    return sysctl_lookup(SYSCTLFN_CALL(&node));
}

// kern.arandom: as many bytes from the fast generator as the caller has
// room for, at most 256.  No room (or no length) reads nothing; a write
// is refused by the lookup like any write to a read-only node.
int sysctl_kern_arnd(SYSCTLFN_ARGS) {
    const size_t len = oldlenp != nullptr ? *oldlenp : 0;
    if (len > KERN_ARND_MAX) return E2BIG;
    struct sysctlnode node = *rnode;
    node.sysctl_data = nullptr;
    node.sysctl_size = 0;
    if (len == 0) return sysctl_lookup(SYSCTLFN_CALL(&node));
    void* v = kmem_alloc(len, KM_SLEEPOK);
    cprng_fast(v, len);
    node.sysctl_data = v;
    node.sysctl_size = len;
    const int error = sysctl_lookup(SYSCTLFN_CALL(&node));
    // The bytes given to the caller are wiped before the memory goes back to the allocator.
    explicit_memset(v, 0, len);
    kmem_free(v, len);
    return error;
}

void cprng_init(void) {
    if (nist_ctr_initialize()) panic("cprng: NIST CTR_DRBG initialisation failed");
    (void)sysctl_createv(nullptr, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_INT, "urandom",
                         "Random integer value", sysctl_kern_urnd, 0, nullptr, 0, 1, KERN_URND, SYSCTL_PATH_END);
    (void)sysctl_createv(nullptr, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_INT, "arandom",
                         "n bytes of random data", sysctl_kern_arnd, 0, nullptr, 0, 1, KERN_ARND, SYSCTL_PATH_END);
}

// Makes an instance that can be used at once, even if its first seed was partial; cprng_strong
// then decides whether readers must wait. It may sleep for memory.
cprng_strong_t* cprng_strong_create(const char* name, int ipl, int flags) {
    uint32_t cc = cprng_counter();
    cprng_strong_t* c = static_cast<cprng_strong_t*>(kmem_alloc(sizeof *c, KM_SLEEPOK));
    memset(c, 0, sizeof *c);
    strlcpy(c->cs_name, name, sizeof c->cs_name);
    c->cs_flags = flags;
    mutex_init(&c->cs_lock, MUTEX_DEFAULT, ipl);
    cv_init(&c->cs_cv, c->cs_name);
    selinit(&c->cs_selq);
    // The lock, condition variable and select state must exist by now, because the callback
    // registered here uses them.
    c->cs_rndsink = rndsink_create(CPRNG_SEED_BYTES, cprng_strong_rndsink_callback, c);

    uint8_t seed[CPRNG_SEED_BYTES];
    // Held until the DRBG is instantiated, so a callback that comes early cannot reseed an
    // unfinished state.
    mutex_enter(&c->cs_lock);
    c->cs_ready = rndsink_request(c->cs_rndsink, seed, sizeof seed);
    if (nist_ctr_drbg_instantiate(&c->cs_drbg, seed, sizeof seed, &cc, sizeof cc, c->cs_name, sizeof c->cs_name))
        panic("cprng %s: NIST CTR_DRBG instantiation failed", c->cs_name);
    explicit_memset(seed, 0, sizeof seed);
    c->cs_remaining = (flags & CPRNG_HARD) ? CPRNG_SEED_BYTES : 0;
    bool ready = c->cs_ready;
    mutex_exit(&c->cs_lock);
    if (!ready && !(flags & CPRNG_INIT_ANY)) rnd_printf("cprng %s: creating with partial entropy\n", c->cs_name);
    return c;
}

// Returns the number of bytes written, which may be less than asked: at most CPRNG_MAX_LEN, less
// for a hard instance, and 0 when it is not ready and the caller cannot wait. Callers must check
// it.
size_t cprng_strong(cprng_strong_t* c, void* buf, size_t bytes, int flags) {
    mutex_enter(&c->cs_lock);
    // Such an instance does not wait. It reseeds with what is available on each call until a full
    // seed has come.
    if ((c->cs_flags & CPRNG_REKEY_ANY) && !c->cs_ready) cprng_strong_reseed(c);
    if (!(c->cs_flags & CPRNG_REKEY_ANY)) {
        while (!c->cs_ready) {
            // Gives up if the caller does not want to block, the instance does not allow sleeping,
            // or the sleep is interrupted.
            if ((flags & CPRNG_NONBLOCK) || !(c->cs_flags & CPRNG_USE_CV) || cv_wait_sig(&c->cs_cv, &c->cs_lock)) {
                mutex_exit(&c->cs_lock);
                return 0;
            }
        }
    }
    size_t n = bytes < CPRNG_MAX_LEN ? bytes : CPRNG_MAX_LEN;
    if (c->cs_flags & CPRNG_HARD) {
        // With 16 bytes left, a request for 10 leaves 6. The next request for 10 gets those 6, the
        // budget returns to 16, and the instance is not ready until a full seed arrives.
        if (n < c->cs_remaining) {
            c->cs_remaining -= static_cast<uint32_t>(n);
        } else {
            n = c->cs_remaining;
            c->cs_remaining = CPRNG_SEED_BYTES;
            c->cs_ready = false;
            rndsink_schedule(c->cs_rndsink);
        }
    }
    uint32_t cc = cprng_counter();
    if (n > 0 && nist_ctr_drbg_generate(&c->cs_drbg, buf, static_cast<int>(n), &cc, sizeof cc))
        panic("cprng %s: NIST CTR_DRBG failed", c->cs_name);
    // A new seed is requested from half the interval on, so it normally arrives before the limit.
    // Past the limit the instance stops being ready.
    if (c->cs_drbg.reseed_counter > NIST_CTR_DRBG_RESEED_INTERVAL / 2) {
        rndsink_schedule(c->cs_rndsink);
        if (c->cs_drbg.reseed_counter > NIST_CTR_DRBG_RESEED_INTERVAL) {
            c->cs_ready = false;
            rndsink_schedule(c->cs_rndsink);
        }
    }
    mutex_exit(&c->cs_lock);
    return n;
}

void cprng_strong_destroy(cprng_strong_t* c) {
    // The sink goes first, since its callback uses the lock and the DRBG state torn down below.
    rndsink_destroy(c->cs_rndsink);
    nist_ctr_drbg_destroy(&c->cs_drbg);
    seldestroy(&c->cs_selq);
    cv_destroy(&c->cs_cv);
    mutex_destroy(&c->cs_lock);
    explicit_memset(c, 0, sizeof *c);
    kmem_free(c, sizeof *c);
}

int cprng_strong_poll(cprng_strong_t* c, int events) {
    if (!(events & (POLLIN | POLLRDNORM))) return 0;
    mutex_enter(&c->cs_lock);
    int revents = 0;
    // The flag is tested and the reader recorded under one lock, so a reseed cannot fall between
    // the two and go unnoticed.
    if (c->cs_ready)
        revents = events & (POLLIN | POLLRDNORM);
    else
        selrecord(curlwp, &c->cs_selq);
    mutex_exit(&c->cs_lock);
    return revents;
}

int cprng_strong_kqfilter(cprng_strong_t* c, struct knote* kn) {
    if (kn->kn_kevent.filter != EVFILT_READ) return EINVAL;
    kn->kn_fop = &cprng_filtops;
    // The hook must be set before the knote is on the list, because the event filter finds the
    // instance through it.
    kn->kn_hook = c;
    mutex_enter(&c->cs_lock);
    note_list(c->cs_selq.sel_klist).insert_head(kn);
    mutex_exit(&c->cs_lock);
    return 0;
}

}  // extern "C"
