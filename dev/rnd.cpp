// The random devices.  Only open goes through the device switch: the
// clone's own file operations serve everything else.  Bytes come from a
// strong generator private to the open file, or, for short urandom reads,
// from the CPU's urandom generator.  Source lists and the pool are read
// and changed under rndpool_mtx.

#include "dev/rnd.h"

#include <machine/cpu.h>

#include "kern/kern_rnd_internal.h"
#include "lib/libkern/libkern.h"
#include "sys/cprng.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/filedesc.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/percpu.h"
#include "sys/poll.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/rndpool.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/uio.h"

// The size of each buffer from rnd_temp_cache, so the largest piece that rnd_read or rnd_write
// moves in one step. It also sets the total after which rnd_write stops taking data.
#define RND_TEMP_BYTES 512
#define RND_HARD_SHORT 16  // urandom reads up to this size use the CPU's generator
#define RND_WRITE_CREDIT_BYTES 64
#define RND_ADDDATA_MAX_BITS 2048
#define RND_CDEV_MAJOR 52

// The open files' contexts; null until the pseudo-device attaches (the
// tests look at it).
pool_cache_t rnd_ctx_cache;

namespace {

// Scratch buffers shared by reads and writes, RND_TEMP_BYTES each. Both users wipe a buffer before
// putting it back, so that random output or written data doesn't linger in the cache.
pool_cache_t rnd_temp_cache;
percpu_t* percpu_urandom_cprng;  // cprng_strong_t* per CPU

int rnd_read(struct file* fp, off_t* offp, struct uio* uio, kauth_cred_t cred, int flags);
int rnd_write(struct file* fp, off_t* offp, struct uio* uio, kauth_cred_t cred, int flags);
int rnd_ioctl(struct file* fp, unsigned long cmd, void* data);
int rnd_poll(struct file* fp, int events);
int rnd_stat(struct file* fp, struct stat* st);
int rnd_close(struct file* fp);
int rnd_kqfilter(struct file* fp, struct knote* kn);

// Makes the open file's generator on first use, so an open that is never read or polled costs
// none. Threads sharing the file may race here without a lock: each builds a generator, one wins
// the compare-and-swap, and the losers destroy theirs and use the winner's. The context keeps
// ownership until rnd_close.
cprng_strong_t* rnd_ctx_cprng(struct rnd_ctx* ctx) {
    cprng_strong_t* c = ctx->rc_cprng;
    if (c != nullptr) {
        // Pairs with the producer barrier before the swap, so that whoever sees the pointer also
        // sees the generator's finished contents.
        membar_consumer();
        return c;
    }
    struct lwp* const l = curlwp;
    char name[16];
    // A label that differs between opens. Process 1234 with 567890 switches and 42 ticks gives
    // "1234 567890 42"; anything past 15 characters is cut off by snprintf.
    snprintf(name, sizeof name, "%d %llu %u", static_cast<int>(l->l_proc->p_pid),
             static_cast<unsigned long long>(l->l_ncsw), static_cast<unsigned>(l->l_cpticks));
    // The hard device may wait on a condition variable for entropy, while the other accepts
    // whatever the pool has, both at the start and when rekeying.
    const int cflags = ctx->rc_hard ? (CPRNG_USE_CV | CPRNG_HARD) : (CPRNG_INIT_ANY | CPRNG_REKEY_ANY);
    cprng_strong_t* const made = cprng_strong_create(name, SPL_NONE, cflags);
    membar_producer();
    cprng_strong_t* const was = static_cast<cprng_strong_t*>(atomic_cas_ptr(&ctx->rc_cprng, nullptr, made));
    if (was != nullptr) {
        cprng_strong_destroy(made);
        return was;
    }
    return made;
}

// The CPU's urandom generator, with the per-CPU reference held: the
// caller releases it with percpu_putref once done with the generator.
cprng_strong_t* rnd_percpu_cprng_getref() {
    // Each slot starts null and is filled by the first short read that finds it so.
    auto* slot = static_cast<cprng_strong_t**>(percpu_getref(percpu_urandom_cprng));
    if (*slot != nullptr) return *slot;
    const unsigned index = curcpu()->ci_index;
    // Creating a generator may sleep, which isn't allowed with the per-CPU reference held, so it
    // is dropped first.
    percpu_putref(percpu_urandom_cprng);

    char name[16];
    snprintf(name, sizeof name, "urandom%u", index);
    cprng_strong_t* const made = cprng_strong_create(name, SPL_NONE, CPRNG_INIT_ANY | CPRNG_REKEY_ANY);
    // The thread may have moved to another CPU meanwhile, and another thread may have filled the
    // slot, so it is looked up and tested afresh.
    slot = static_cast<cprng_strong_t**>(percpu_getref(percpu_urandom_cprng));
    if (*slot == nullptr) {
        *slot = made;
        return made;
    }
    // Another thread got there first: keep theirs.  Destroying may sleep,
    // so not with the reference held.
    percpu_putref(percpu_urandom_cprng);
    cprng_strong_destroy(made);
    // Start over, since the reference was dropped: the current CPU's slot is probably filled by
    // now, and if not, another generator is made.
    return rnd_percpu_cprng_getref();
}

int rnd_read(struct file* fp, off_t*, struct uio* uio, kauth_cred_t, int) {
    if (uio->uio_resid == 0) return 0;
    auto* const ctx = static_cast<struct rnd_ctx*>(fp->f_data);
    // Taken before any per-CPU reference, as this allocation may sleep.
    auto* const buf = static_cast<uint8_t*>(pool_cache_get(rnd_temp_cache, PR_SLEEPOK));
    int error = 0;
    // A 16-byte urandom read takes the per-CPU path below; one of 17 bytes, or any read of the
    // hard device, uses the file's own generator.
    if (ctx->rc_hard || uio->uio_resid > RND_HARD_SHORT) {
        cprng_strong_t* const c = rnd_ctx_cprng(ctx);
        // Only the hard device can be asked not to wait.
        const int nonblock = ctx->rc_hard ? static_cast<int>(fp->f_flag & FNONBLOCK) : 0;
        do {
            const size_t n = uio->uio_resid < RND_TEMP_BYTES ? uio->uio_resid : RND_TEMP_BYTES;
            const size_t got = cprng_strong(c, buf, n, nonblock);
            // Nothing drawn from the hard generator means either that it would have had to wait on
            // a non-blocking file, or that the wait was interrupted.
            if (ctx->rc_hard && got == 0) {
                error = (fp->f_flag & FNONBLOCK) ? EWOULDBLOCK : EINTR;
                break;
            }
            error = uiomove(buf, got, uio);
            // The hard device makes one draw per read, so a request for 2000 bytes returns at most
            // 512 and the caller must read again. The urandom side loops until the request is
            // filled or a copy fails.
            if (error != 0 || ctx->rc_hard) break;
        } while (uio->uio_resid > 0);
    } else {
        // At most 16 bytes: one draw with the per-CPU reference held.
        const size_t n = uio->uio_resid;
        cprng_strong_t* const c = rnd_percpu_cprng_getref();
        const size_t got = cprng_strong(c, buf, n, 0);
        // Released before uiomove, which may fault on the user's page and sleep.
        percpu_putref(percpu_urandom_cprng);
        error = uiomove(buf, got, uio);
    }
    // explicit_memset, because a plain memset of a buffer about to be given up could be optimised
    // away.
    explicit_memset(buf, 0, RND_TEMP_BYTES);
    pool_cache_put(rnd_temp_cache, buf);
    return error;
}

int rnd_write(struct file*, off_t*, struct uio* uio, kauth_cred_t cred, int) {
    int error = kauth_authorize_device(cred, KAUTH_DEVICE_RND7, nullptr, nullptr, nullptr, nullptr);
    if (error != 0) return error;
    // Two separate rights: the first allows writing at all, the second only decides whether the
    // data counts as entropy. Lacking the second is no error; the bytes are then mixed in with an
    // estimate of 0.
    const bool credit = kauth_authorize_device(cred, KAUTH_DEVICE_RND8, nullptr, nullptr, nullptr, nullptr) == 0;
    if (uio->uio_resid == 0) return 0;
    auto* const buf = static_cast<uint8_t*>(pool_cache_get(rnd_temp_cache, PR_SLEEPOK));
    size_t added = 0;
    do {
        const size_t n = uio->uio_resid < RND_TEMP_BYTES ? uio->uio_resid : RND_TEMP_BYTES;
        // Copied in before the lock is taken, since uiomove may sleep and rndpool_mtx is a spin
        // mutex.
        error = uiomove(buf, n, uio);
        if (error != 0) break;
        // The limit is compared with what earlier rounds added, so the first chunk is credited in
        // full at 4 bits a byte. A 512-byte chunk counts 2048 bits, and the one after it counts 0,
        // as 512 is above 64.
        const uint32_t estimate = (credit && added <= RND_WRITE_CREDIT_BYTES) ? static_cast<uint32_t>(4 * n) : 0;
        mutex_spin_enter(&rndpool_mtx);
        rndpool_add_data(&rnd_pool, buf, static_cast<uint32_t>(n), estimate);
        mutex_spin_exit(&rndpool_mtx);
        // With 512 added the loop goes round once more, and with 1024 it ends: a 2000-byte write
        // consumes 1024 bytes and leaves 976 in the uio.
        added += n;
    } while (uio->uio_resid > 0 && added <= RND_TEMP_BYTES);
    explicit_memset(buf, 0, RND_TEMP_BYTES);
    pool_cache_put(rnd_temp_cache, buf);
    // What was not consumed makes the write short.
    return error;
}

// The estimator form of a source: the plain record plus the sample and bit counts of its time and
// value estimators. The caller holds rndpool_mtx, so the numbers belong together.
void krndsource_to_rndsource_est(krndsource_t* rs, rndsource_est_t* re) {
    memset(re, 0, sizeof *re);
    krndsource_to_rndsource(rs, &re->rt);
    re->dt_samples = static_cast<uint32_t>(rs->time_delta.insamples);
    re->dt_total = static_cast<uint32_t>(rs->time_delta.outbits);
    re->dv_samples = static_cast<uint32_t>(rs->value_delta.insamples);
    re->dv_total = static_cast<uint32_t>(rs->value_delta.outbits);
}

// The caller must hold rndpool_mtx, and keep it for as long as it uses the returned source. The
// comparison is bounded by the array's size, so a name that fills it without a terminator still
// works.
krndsource_t* rnd_source_named(const char* name) {
    for (krndsource_t* rs = rnd_sources; rs != nullptr; rs = rs->list.le_next)
        if (strncmp(rs->name, name, sizeof rs->name) == 0) return rs;
    return nullptr;
}

int rnd_authorize(kauth_action_t action) {
    return kauth_authorize_device(kauth_cred_get(), action, nullptr, nullptr, nullptr, nullptr);
}

// Copies a page of the source list into the caller's structure, with start and count in its first
// two words. Start counts sources to skip, not an identifier, so sources that come or go between
// calls shift the pages.
int rnd_list(unsigned long cmd, void* data) {
    const bool est = cmd == RNDGETESTNUM;
    uint32_t* const hdr = static_cast<uint32_t*>(data);  // start, count
    const uint32_t start = hdr[0];
    const uint32_t count = hdr[1];
    if (count == 0) return 0;
    // Bounds the writes into source[] below, whose index stays under count.
    if (count > RND_MAXSTATCOUNT) return EINVAL;
    // The estimator list starts one source early (start 0 and 1 both begin
    // with the newest); kept, as callers may page through it that way.
    const uint32_t skip = est ? (start >= 2 ? start - 1 : 0) : start;
    mutex_spin_enter(&rndpool_mtx);
    krndsource_t* rs = rnd_sources;
    for (uint32_t i = 0; i < skip && rs != nullptr; i++) rs = rs->list.le_next;
    uint32_t filled = 0;
    for (; filled < count && rs != nullptr; rs = rs->list.le_next, filled++) {
        if (est)
            krndsource_to_rndsource_est(rs, &static_cast<rndstat_est_t*>(data)->source[filled]);
        else
            krndsource_to_rndsource(rs, &static_cast<rndstat_t*>(data)->source[filled]);
    }
    mutex_spin_exit(&rndpool_mtx);
    // Tells the caller how many entries are valid. A start beyond the end of the list gives 0 and
    // success, not an error.
    hdr[1] = filled;
    return 0;
}

int rnd_name(unsigned long cmd, void* data) {
    char name[16];
    memcpy(name, data, sizeof name);
    mutex_spin_enter(&rndpool_mtx);
    krndsource_t* const rs = rnd_source_named(name);
    if (rs != nullptr) {
        if (cmd == RNDGETESTNAME)
            krndsource_to_rndsource_est(rs, &static_cast<rndstat_est_name_t*>(data)->source);
        else
            krndsource_to_rndsource(rs, &static_cast<rndstat_name_t*>(data)->source);
    }
    mutex_spin_exit(&rndpool_mtx);
    return rs != nullptr ? 0 : ENOENT;
}

// Changes the flags of one source by name, or of every source of a type. An unknown name gives
// ENOENT, but a type that matches nothing still succeeds.
int rnd_ctl(const rndctl_t* rctl) {
    int error = 0;
    mutex_spin_enter(&rndpool_mtx);
    if (rctl->type == RND_CTL_TYPE_BY_NAME) {
        char name[16];
        memcpy(name, rctl->name, sizeof name);
        krndsource_t* const rs = rnd_source_named(name);
        if (rs != nullptr)
            krs_setflags(rs, rctl->flags, rctl->mask);
        else
            error = ENOENT;
    } else {
        for (krndsource_t* rs = rnd_sources; rs != nullptr; rs = rs->list.le_next)
            if (rs->type == rctl->type) krs_setflags(rs, rctl->flags, rctl->mask);
    }
    mutex_spin_exit(&rndpool_mtx);
    return error;
}

// Checks its own rights, unlike the other privileged commands, because the second one only affects
// the credit given.
int rnd_adddata(const rnddata_t* rnddata) {
    int error = rnd_authorize(KAUTH_DEVICE_RND7);
    if (error != 0) return error;
    const bool credit = rnd_authorize(KAUTH_DEVICE_RND8) == 0;
    // A boot seed is in charge of the pool's first state.
    if (boot_rsp != nullptr) return 0;
    // Must precede the use of len, which sizes both the estimate and the read from data.
    if (rnddata->len > RND_MAX_ADDDATA) return EINVAL;
    uint32_t estimate = 0;
    if (credit) {
        // The caller's claim is capped twice: at 2048 bits, and at 4 bits a byte. A claim of 1000
        // bits for 100 bytes is thus cut to 400.
        estimate = rnddata->entropy;
        if (estimate > RND_ADDDATA_MAX_BITS) estimate = RND_ADDDATA_MAX_BITS;
        if (estimate > rnddata->len * 4) estimate = rnddata->len * 4;
    }
    mutex_spin_enter(&rndpool_mtx);
    rndpool_add_data(&rnd_pool, rnddata->data, rnddata->len, estimate);
    mutex_spin_exit(&rndpool_mtx);
    rnd_wakeup_readers();
    return 0;
}

int rnd_ioctl(struct file* fp, unsigned long cmd, void* data) {
    int error;
    switch (cmd) {
    // Nothing to do here: rnd_read looks at the file's FNONBLOCK flag at each call.
    case FIONBIO:
    case FIOASYNC: return 0;
    case RNDGETENTCNT:
        mutex_spin_enter(&rndpool_mtx);
        *static_cast<uint32_t*>(data) = rndpool_get_entropy_count(&rnd_pool);
        mutex_spin_exit(&rndpool_mtx);
        return 0;
    case RNDGETPOOLSTAT:
        if ((error = rnd_authorize(KAUTH_DEVICE_RND9)) != 0) return error;
        mutex_spin_enter(&rndpool_mtx);
        rndpool_get_stats(&rnd_pool, data, sizeof(rndpoolstat_t));
        mutex_spin_exit(&rndpool_mtx);
        return 0;
    case RNDGETSRCNUM:
    case RNDGETESTNUM:
        if ((error = rnd_authorize(KAUTH_DEVICE_RND9)) != 0) return error;
        return rnd_list(cmd, data);
    case RNDGETSRCNAME:
    case RNDGETESTNAME:
        if ((error = rnd_authorize(KAUTH_DEVICE_RND9)) != 0) return error;
        return rnd_name(cmd, data);
    case RNDCTL:
        if ((error = rnd_authorize(KAUTH_DEVICE_RND10)) != 0) return error;
        return rnd_ctl(static_cast<const rndctl_t*>(data));
    case RNDADDDATA: return rnd_adddata(static_cast<const rnddata_t*>(data));
    default: return compat_50_rnd_ioctl(fp, cmd, data);
    }
}

// Writing is reported as ready whenever asked about. Only input on the hard device depends on the
// generator, which is created here if the file hasn't been read yet.
int rnd_poll(struct file* fp, int events) {
    auto* const ctx = static_cast<struct rnd_ctx*>(fp->f_data);
    int revents = events & POLLOUT;
    if (!(events & (POLLIN | POLLRDNORM))) return revents;
    if (!ctx->rc_hard) return revents | (events & (POLLIN | POLLRDNORM));
    return revents | cprng_strong_poll(rnd_ctx_cprng(ctx), events);
}

// As poll answers: the non-blocking device is always ready.
int rnd_kqfilter(struct file* fp, struct knote* kn) {
    auto* const ctx = static_cast<struct rnd_ctx*>(fp->f_data);
    if (!ctx->rc_hard) return seltrue_kqfilter(0, kn);
    return cprng_strong_kqfilter(rnd_ctx_cprng(ctx), kn);
}

int rnd_stat(struct file* fp, struct stat* st) {
    const auto* const ctx = static_cast<const struct rnd_ctx*>(fp->f_data);
    memset(st, 0, sizeof *st);
    st->st_rdev = static_cast<uint64_t>(RND_CDEV_MAJOR) * 256u + (ctx->rc_hard ? RND_DEV_RANDOM : RND_DEV_URANDOM);
    st->st_mode = 0x2000;  // a character device, no permission bits
    st->st_uid = kauth_cred_geteuid(fp->f_cred);
    st->st_gid = kauth_cred_getegid(fp->f_cred);
    return 0;
}

int rnd_close(struct file* fp) {
    auto* const ctx = static_cast<struct rnd_ctx*>(fp->f_data);
    // Null if the file was never used in a way that needed its own generator, such as one that
    // made only short urandom reads.
    if (ctx->rc_cprng != nullptr) cprng_strong_destroy(ctx->rc_cprng);
    fp->f_data = nullptr;
    pool_cache_put(rnd_ctx_cache, ctx);
    return 0;
}

}  // namespace

extern "C" {

const struct fileops rnd_fileops = {
    .fo_read = rnd_read,
    .fo_write = rnd_write,
    .fo_ioctl = rnd_ioctl,
    .fo_fcntl = fnullop_fcntl,
    .fo_poll = rnd_poll,
    .fo_stat = rnd_stat,
    .fo_close = rnd_close,
    .fo_kqfilter = rnd_kqfilter,
    .fo_restart = fnullop_restart,
    .fo_mmap = nullptr,
};

// After a successful open the descriptor uses rnd_fileops, so these entries mostly refuse.
const struct cdevsw rnd_cdevsw = {
    .d_open = rndopen,
    .d_close = enodev,
    .d_read = enodev,
    .d_write = enodev,
    .d_ioctl = enodev,
    .d_stop = voidop,
    .d_tty = nullop<struct tty*>,
    .d_poll = seltrue,
    .d_mmap = enodev<intptr_t>,
    .d_kqfilter = seltrue_kqfilter,
    .d_discard = enodev,
    .d_flag = 0x100,  // other class, MP-safe
};

struct rnd_ctx* rnd_ctx_alloc(bool hard) {
    auto* const ctx = static_cast<struct rnd_ctx*>(pool_cache_get(rnd_ctx_cache, PR_SLEEPOK));
    // The cache has no constructor, and rnd_close returns contexts with their old pointer still
    // set. Without this reset a reused context would lead to a destroyed generator.
    ctx->rc_cprng = nullptr;
    ctx->rc_hard = hard;
    return ctx;
}

int rndopen(dev_t dev, int flags, int, struct lwp*) {
    // The minor number is split within dev: bits 0-7 stay in place and bits 20-31 become bits
    // 8-19. For 0x3401 the result is 1, with 0x34, or 52, as the major.
    const uint32_t minor = static_cast<uint32_t>((dev & 0xffu) | ((dev >> 12) & 0xfff00u));
    if (minor != RND_DEV_RANDOM && minor != RND_DEV_URANDOM) return ENXIO;
    // Before the pseudo-device attaches there are no contexts to hand out.
    if (!rnd_attached()) return ENXIO;
    struct file* fp;
    int fd;
    const int error = fd_allocfile(&fp, &fd);
    if (error != 0) return error;
    // Allocated after the descriptor, so a failed fd_allocfile leaves no context to free.
    struct rnd_ctx* const ctx = rnd_ctx_alloc(minor == RND_DEV_RANDOM);
    // On success fd_clone returns EMOVEFD rather than 0, which tells the open code to adopt the
    // new descriptor. The value must be passed on unchanged.
    return fd_clone(fp, static_cast<unsigned>(fd), flags, &rnd_fileops, ctx);
}

bool rnd_attached(void) { return rnd_ctx_cache != nullptr; }

void rndattach(int) {
    rnd_temp_cache = pool_cache_init(RND_TEMP_BYTES, 0, 0, 0, "rndtemp", nullptr, SPL_NONE, nullptr, nullptr, nullptr);
    rnd_ctx_cache =
        pool_cache_init(sizeof(struct rnd_ctx), 0, 0, 0, "rndctx", nullptr, SPL_NONE, nullptr, nullptr, nullptr);
    percpu_urandom_cprng = percpu_alloc(sizeof(cprng_strong_t*));
    struct timeval tv;
    microtime(&tv);
    // Microseconds cut to 32 bits: 5000 seconds and 7 microseconds give 5000000007, kept as
    // 705032711. The pool is credited with a single bit for it.
    const uint32_t c =
        static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec));
    mutex_spin_enter(&rndpool_mtx);
    rndpool_add_data(&rnd_pool, &c, sizeof c, 1);
    mutex_spin_exit(&rndpool_mtx);
}

void krndsource_to_rndsource(krndsource_t* rs, rndsource_t* r) {
    // Clears any padding too, since the record is handed out through ioctl.
    memset(r, 0, sizeof *r);
    memcpy(r->name, rs->name, sizeof r->name);
    r->total = rs->total;
    r->type = rs->type;
    r->flags = rs->flags;
}

// Replaces only the bits in mask: old 0101, flags 0010 and mask 0011 give 0110. The two bits that
// tell which callbacks the source has are put back afterwards, so no caller can alter them.
void krs_setflags(krndsource_t* rs, uint32_t flags, uint32_t mask) {
    const uint32_t old = rs->flags;
    const uint32_t fixed = RND_FLAG_HASCB | RND_FLAG_HASENABLE;
    uint32_t now = (old & ~mask) | (flags & mask);
    now = (now & ~fixed) | (old & fixed);
    // Stored before the callback, so that it sees the new flags. It runs only when collection is
    // really switched on or off, and rnd_ctl calls here with rndpool_mtx held, so it must not
    // sleep or take that lock.
    rs->flags = now;
    if (rs->enable != nullptr && ((old ^ now) & RND_FLAG_NO_COLLECT))
        rs->enable(rs, (now & RND_FLAG_NO_COLLECT) == 0);
}

}  // extern "C"
