// The vcoda device and coda_call: the kernel's side of the channel to the
// cache manager venus.
//
// Venus's reads and writes never touch a caller's buffer outside coda_lock:
// a request is copied out of it, and a reply into it, under the lock and
// through a private buffer, so a caller that gives up (a signal, the time
// limit) can free its buffer the moment it leaves coda_call.

#include "coda/coda_psdev.h"

#include <machine/cpu.h>
#include <stdarg.h>

#include "coda/cnode.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/uio.h"
#include "sys/vnode.h"

kmutex_t coda_lock;
struct coda_mntrec coda_mnttbl[NVCODA];
struct coda_clstat coda_clstat;

int coda_call_sleep = 21;
int coda_pcatch = 0x100;
int coda_kernel_version = CODA_KERNEL_VERSION;
int coda_psdev_print_entry = 0;
int codadebug = 0;
int coda_printf_delay = 0;
int outstanding_upcalls = 0;

namespace {

using upmsg_queue = itailq<&coda_upmsg::vm_chain>;
using note_list = islist<&knote::kn_selnext>;

// The closer waits here for the callers it woke to leave coda_call.
kcondvar_t coda_umount_cv;
// Serialises building and rebuilding the name cache (first open, resize),
// which allocate and so cannot run under coda_lock.
kmutex_t vc_nc_lock;

#define ENTRY                                                    \
    do {                                                         \
        if (coda_psdev_print_entry) coda_printf("Entered %s\n", __func__); \
    } while (0)

struct coda_chan* chan_of(dev_t dev) {
    const uint32_t unit = devsw_minor(dev);
    return unit < NVCODA ? &coda_mnttbl[unit].mi_vcomm : nullptr;
}

struct coda_upmsg* upmsg_alloc(void* data, int inSize, int outSize) {
    auto* vmp = static_cast<struct coda_upmsg*>(kmem_zalloc(sizeof(struct coda_upmsg), KM_SLEEPOK));
    cv_init(&vmp->vm_sleep, "coda_call");
    vmp->vm_data = data;
    vmp->vm_inSize = static_cast<uint16_t>(inSize);
    vmp->vm_outSize = static_cast<uint16_t>(outSize);
    vmp->vm_opcode = static_cast<uint16_t>(static_cast<const struct coda_in_hdr*>(data)->opcode);
    return vmp;
}

void upmsg_free(struct coda_upmsg* vmp) {
    cv_destroy(&vmp->vm_sleep);
    kmem_free(vmp, sizeof(struct coda_upmsg));
}

// A signal message carries its 20-byte request after its record.
struct coda_sigmsg {
    struct coda_upmsg msg;
    struct coda_in_hdr hdr;
};

struct coda_upmsg* sigmsg_alloc() {
    auto* s = static_cast<struct coda_sigmsg*>(kmem_zalloc(sizeof(struct coda_sigmsg), KM_SLEEPOK));
    cv_init(&s->msg.vm_sleep, "coda_call");
    s->hdr.opcode = CODA_SIGNAL;
    s->msg.vm_data = &s->hdr;
    s->msg.vm_opcode = CODA_SIGNAL;
    s->msg.vm_inSize = CODA_SIGNAL_SIZE;
    s->msg.vm_outSize = CODA_SIGNAL_SIZE;
    return &s->msg;
}

void sigmsg_free(struct coda_upmsg* vmp) {
    cv_destroy(&vmp->vm_sleep);
    kmem_free(reinterpret_cast<struct coda_sigmsg*>(vmp), sizeof(struct coda_sigmsg));
}

// A name-cache switch, read under the lock that guards it.
int nc_flag(const int* flag) EXCLUDES(coda_lock) {
    mutex_guard g(&coda_lock);
    return *flag;
}

// Readers of the channel: the poll/select ones and the kqueue read filters
// (which, told with NOTE_SUBMIT, know coda_lock is held).
void chan_notify(struct coda_chan* vcp) REQUIRES(coda_lock) { selnotify(&vcp->vc_selproc, 0, NOTE_SUBMIT); }

}  // namespace

void coda_printf(const char* fmt, ...) {
    if (coda_printf_delay) delay(static_cast<unsigned>(coda_printf_delay));
    va_list ap;
    va_start(ap, fmt);
    kern::vprintf(fmt, ap);
    va_end(ap);
}

// ---- Attach and module.

extern "C" void vcodaattach(int n) {}

namespace {

int vcoda_modcmd(modcmd_t cmd, void*) {
    switch (cmd) {
    case MODULE_CMD_INIT:
        mutex_init(&coda_lock, MUTEX_DEFAULT, SPL_NONE);
        mutex_init(&vc_nc_lock, MUTEX_DEFAULT, SPL_NONE);
        cv_init(&coda_umount_cv, "coda_umount");
        return 0;
    case MODULE_CMD_FINI:
        return 0;
    default:
        return ENOTTY;
    }
}

}  // namespace

extern const modinfo_t modinfo_vcoda = {MODULE_API_VERSION, MODULE_CLASS_DRIVER, vcoda_modcmd, "vcoda", nullptr};

// ---- Open and close.

int vc_nb_open(dev_t dev, int flag, int mode, struct lwp* l) {
    ENTRY;
    struct coda_chan* vcp = chan_of(dev);
    if (vcp == nullptr) return ENXIO;
    // The device speaks for every user of the file system.
    if (kauth_authorize_generic(l->l_cred, KAUTH_GENERIC_ISROOT, nullptr) != 0) return EPERM;
    mutex_enter(&vc_nc_lock);
    if (!nc_flag(&coda_nc_initialized)) coda_nc_init();
    mutex_exit(&vc_nc_lock);
    struct coda_mntrec* mi = &coda_mnttbl[devsw_minor(dev)];
    mutex_guard g(&coda_lock);
    if (VC_OPEN(vcp)) return EBUSY;
    selinit(&vcp->vc_selproc);
    upmsg_queue(vcp->vc_requests).init();
    upmsg_queue(vcp->vc_replies).init();
    mi->mi_rootvp = nullptr;
    mi->mi_vfsp = nullptr;
    vcp->vc_inuse = 1;
    return 0;
}

namespace {

// Releases every caller still queued: each sees VM_GONE and returns ENODEV.
// Signal messages have no caller and are freed.
void release_queue(struct coda_upmsg_queue& head) REQUIRES(coda_lock) {
    upmsg_queue q(head);
    while (struct coda_upmsg* vmp = q.remove_head()) {
        if (vmp->vm_opcode == CODA_SIGNAL) {
            sigmsg_free(vmp);
            continue;
        }
        vmp->vm_flags |= VM_GONE;
        outstanding_upcalls++;
        cv_signal(&vmp->vm_sleep);
    }
}

// Venus left with a file system mounted: mark it unmounting, release the
// callers, wait until they have left coda_call, then unmount.
void vc_teardown(dev_t dev, struct coda_mntrec* mi, struct lwp* l) REQUIRES(coda_lock) {
    struct coda_chan* vcp = &mi->mi_vcomm;
    struct mount* mp = mi->mi_vfsp;
    // dounmount consumes a reference when it succeeds.
    atomic_inc_uint(reinterpret_cast<volatile unsigned*>(&mp->mnt_refcnt));
    VTOC(mi->mi_rootvp)->c_flags |= C_UNMOUNTING;
    mutex_exit(&coda_lock);
    coda_unmounting(mp);
    mutex_enter(&coda_lock);
    release_queue(vcp->vc_requests);
    release_queue(vcp->vc_replies);
    vcp->vc_inuse = 0;
    while (outstanding_upcalls > 0) cv_wait(&coda_umount_cv, &coda_lock);
    mutex_exit(&coda_lock);
    const int error = dounmount(mp, 0, l);
    if (error) {
        coda_printf("Error %d unmounting vfs in vcclose(%llu)\n", error,
                    static_cast<unsigned long long>(devsw_minor(dev)));
        vfs_destroy(mp);
    }
    mutex_enter(&coda_lock);
}

}  // namespace

int vc_nb_close(dev_t dev, int flag, int mode, struct lwp* l) {
    ENTRY;
    struct coda_chan* vcp = chan_of(dev);
    if (vcp == nullptr) return ENXIO;
    struct coda_mntrec* mi = &coda_mnttbl[devsw_minor(dev)];
    mutex_guard g(&coda_lock);
    if (!VC_OPEN(vcp)) panic("vcclose: not open");
    if (mi->mi_rootvp == nullptr) {
        release_queue(vcp->vc_requests);
        release_queue(vcp->vc_replies);
        vcp->vc_inuse = 0;
        return 0;
    }
    vc_teardown(dev, mi, l);
    seldestroy(&vcp->vc_selproc);
    return 0;
}

// ---- Read and write.

namespace {

// Moves the oldest request from the request queue to the reply queue (a
// signal message to *gone instead) after copying up to want bytes of it
// into buf.  Returns the bytes copied, or, when buf (size bytes) is too
// small, the size it needs with nothing taken.
size_t take_request(struct coda_chan* vcp, char* buf, size_t size, size_t want, struct coda_upmsg** gone)
    REQUIRES(coda_lock) {
    upmsg_queue q(vcp->vc_requests);
    struct coda_upmsg* vmp = q.first();
    if (vmp == nullptr) return 0;
    const size_t n = vmp->vm_inSize < want ? vmp->vm_inSize : want;
    if (n > size) return n;
    q.remove(vmp);
    if (n > 0) memcpy(buf, vmp->vm_data, n);
    if (vmp->vm_opcode == CODA_SIGNAL) {
        *gone = vmp;
    } else {
        vmp->vm_flags |= VM_READ;
        upmsg_queue(vcp->vc_replies).insert_tail(vmp);
    }
    return n;
}

}  // namespace

int vc_nb_read(dev_t dev, struct uio* uiop, int flag) {
    ENTRY;
    struct coda_chan* vcp = chan_of(dev);
    if (vcp == nullptr) return ENXIO;
    // A private copy: the caller may give up while the copy-out sleeps.
    // Most requests fit on the stack; a longer one is taken once a buffer
    // of its size is at hand.
    const size_t want = uiop->uio_resid < CODA_MAXMSG ? uiop->uio_resid : CODA_MAXMSG;
    alignas(8) char small[256];
    char* buf = small;
    size_t size = sizeof small;
    struct coda_upmsg* gone = nullptr;
    size_t n;
    for (;;) {
        mutex_enter(&coda_lock);
        n = take_request(vcp, buf, size, want, &gone);
        mutex_exit(&coda_lock);
        if (n <= size) break;
        if (buf != small) kmem_free(buf, size);
        buf = static_cast<char*>(kmem_alloc(n, KM_SLEEPOK));
        size = n;
    }
    int error = 0;
    if (n > 0) {
        error = uiomove(buf, n, uiop);
        if (error) {
            coda_printf("vcread: error (%d) on uiomove\n", error);
            error = EINVAL;
        }
    }
    if (gone != nullptr) sigmsg_free(gone);
    if (buf != small) kmem_free(buf, size);
    return error;
}

namespace {

struct coda_upmsg* reply_find(struct coda_chan* vcp, uint32_t unique) REQUIRES(coda_lock) {
    for (struct coda_upmsg* vmp : upmsg_queue(vcp->vc_replies))
        if (static_cast<uint32_t>(vmp->vm_unique) == unique) return vmp;
    return nullptr;
}

// Takes the message off the reply queue and wakes its caller, which sees
// VM_READ without VM_WRITE: the reply was refused.
void reply_refuse(struct coda_chan* vcp, uint32_t unique) REQUIRES(coda_lock) {
    struct coda_upmsg* vmp = reply_find(vcp, unique);
    if (vmp == nullptr) return;
    upmsg_queue(vcp->vc_replies).remove(vmp);
    cv_signal(&vmp->vm_sleep);
}

int vc_downcall(uint32_t opcode, uint32_t unique, struct uio* uiop) {
    alignas(8) char buf[CODA_DOWNCALL_SIZE] = {};
    auto* hdr = reinterpret_cast<struct coda_out_hdr*>(buf);
    hdr->opcode = opcode;
    hdr->unique = unique;
    const size_t n = uiop->uio_resid < CODA_DOWNCALL_SIZE - 8 ? uiop->uio_resid : CODA_DOWNCALL_SIZE - 8;
    const int error = uiomove(buf + 8, n, uiop);
    if (error) {
        coda_printf("vcwrite: error (%d) on uiomove (Op %ld seq %ld)\n", error, static_cast<long>(opcode),
                    static_cast<long>(unique));
        return EINVAL;
    }
    return handleDownCall(static_cast<int>(opcode), buf);
}

// A reply: everything after its first 8 bytes must fit in the caller's
// capacity (which counts those 8); a longer one is refused, never cut, and
// so is one that stops before its result word.
int vc_reply(struct coda_chan* vcp, uint32_t opcode, uint32_t unique, struct uio* uiop) {
    const size_t rest = uiop->uio_resid;
    {
        mutex_guard g(&coda_lock);
        struct coda_upmsg* vmp = reply_find(vcp, unique);
        if (vmp == nullptr) {
            if (codadebug) coda_printf("vcwrite: msg (%ld, %ld) not found\n", static_cast<long>(opcode),
                                       static_cast<long>(unique));
            return ESRCH;
        }
        if (rest + 8 > vmp->vm_outSize) {
            coda_printf("vcwrite: more data than asked for (%d < %lu)\n", vmp->vm_outSize,
                        static_cast<unsigned long>(rest));
            reply_refuse(vcp, unique);
            return EINVAL;
        }
        // Without its result word the caller would read its own request's
        // bytes as venus's answer.
        if (rest < sizeof(int32_t)) {
            coda_printf("vcwrite: reply without a result (%lu bytes)\n", static_cast<unsigned long>(rest + 8));
            reply_refuse(vcp, unique);
            return EINVAL;
        }
    }
    char* tmp = rest > 0 ? static_cast<char*>(kmem_alloc(rest, KM_SLEEPOK)) : nullptr;
    int error = rest > 0 ? uiomove(tmp, rest, uiop) : 0;
    mutex_enter(&coda_lock);
    struct coda_upmsg* vmp = reply_find(vcp, unique);
    if (error) {
        coda_printf("vcwrite: error (%d) on uiomove (op %ld seq %ld)\n", error, static_cast<long>(opcode),
                    static_cast<long>(unique));
        reply_refuse(vcp, unique);
        error = EINVAL;
    } else if (vmp == nullptr) {
        // Its caller gave up while the reply was being copied in.
        error = ESRCH;
    } else {
        upmsg_queue(vcp->vc_replies).remove(vmp);
        auto* hdr = static_cast<struct coda_out_hdr*>(vmp->vm_data);
        if (rest > 0) memcpy(static_cast<char*>(vmp->vm_data) + 8, tmp, rest);
        hdr->opcode = opcode;
        hdr->unique = unique;
        vmp->vm_outSize = static_cast<uint16_t>(rest);
        vmp->vm_flags |= VM_WRITE;
        cv_signal(&vmp->vm_sleep);
    }
    mutex_exit(&coda_lock);
    if (tmp != nullptr) kmem_free(tmp, rest);
    return error;
}

}  // namespace

int vc_nb_write(dev_t dev, struct uio* uiop, int flag) {
    ENTRY;
    struct coda_chan* vcp = chan_of(dev);
    if (vcp == nullptr) return ENXIO;
    // Shorter than the two header words: no message at all.
    if (uiop->uio_resid < 8) return EINVAL;
    uint32_t words[2];
    const int error = uiomove(words, sizeof words, uiop);
    if (error) {
        coda_printf("vcwrite: error (%d) on uiomove\n", error);
        return EINVAL;
    }
    if (words[0] >= CODA_DOWNCALL_FIRST && words[0] <= CODA_DOWNCALL_LAST)
        return vc_downcall(words[0], words[1], uiop);
    return vc_reply(vcp, words[0], words[1], uiop);
}

// ---- Ioctls, poll and kqueue.

namespace {

int vc_resize(const struct coda_resize* r) {
    if (r->hashsize <= 0 || r->heapsize <= 0 || (r->hashsize & 1) || (r->heapsize & 1)) return EINVAL;
    mutex_guard g(&vc_nc_lock);
    return coda_nc_resize(r->hashsize, r->heapsize, IS_DOWNCALL);
}

int vc_version(unsigned int* v) {
    switch (*v) {
    case 0:
        *v = static_cast<unsigned int>(coda_kernel_version);
        return 0;
    case 1:
    case 2:
        return *v == static_cast<unsigned int>(coda_kernel_version) ? 0 : ENOENT;
    default:
        return ENOENT;
    }
}

}  // namespace

int vc_nb_ioctl(dev_t dev, unsigned long cmd, void* addr, int flag, struct lwp* l) {
    ENTRY;
    if (chan_of(dev) == nullptr) return ENXIO;
    switch (cmd) {
    case CODARESIZE:
        return vc_resize(static_cast<const struct coda_resize*>(addr));
    case CODASTATS:
        if (!nc_flag(&coda_nc_use)) return ENODEV;
        coda_nc_gather_stats();
        return 0;
    case CODAPRINT:
        if (!nc_flag(&coda_nc_use)) return ENODEV;
        print_coda_nc();
        return 0;
    case CIOC_KERNEL_VERSION:
        return vc_version(static_cast<unsigned int*>(addr));
    default:
        return EINVAL;
    }
}

int vc_nb_poll(dev_t dev, int events, struct lwp* l) {
    ENTRY;
    struct coda_chan* vcp = chan_of(dev);
    if (vcp == nullptr) return ENXIO;
    const int want = events & (POLLIN | POLLRDNORM);
    if (want == 0) return 0;
    mutex_guard g(&coda_lock);
    if (!upmsg_queue(vcp->vc_requests).empty()) return want;
    selrecord(l, &vcp->vc_selproc);
    return 0;
}

namespace {

void filt_vc_nb_detach(struct knote* kn) {
    auto* vcp = static_cast<struct coda_chan*>(kn->kn_hook);
    mutex_guard g(&coda_lock);
    note_list(vcp->vc_selproc.sel_klist).remove(kn);
}

int vc_read_ready(struct knote* kn, struct coda_chan* vcp) REQUIRES(coda_lock) {
    struct coda_upmsg* vmp = upmsg_queue(vcp->vc_requests).first();
    if (vmp == nullptr) return 0;
    kn->kn_kevent.data = vmp->vm_inSize;
    return 1;
}

// From chan_notify (NOTE_SUBMIT) coda_lock is held already; from the event
// queue's own scans it is not.  The analysis cannot follow the condition.
int filt_vc_nb_read(struct knote* kn, long hint) NO_THREAD_SAFETY_ANALYSIS {
    auto* vcp = static_cast<struct coda_chan*>(kn->kn_hook);
    if (hint & NOTE_SUBMIT) return vc_read_ready(kn, vcp);
    mutex_guard g(&coda_lock);
    return vc_read_ready(kn, vcp);
}

}  // namespace

const struct filterops vc_nb_read_filtops = {1, nullptr, filt_vc_nb_detach, filt_vc_nb_read};

int vc_nb_kqfilter(dev_t dev, struct knote* kn) {
    ENTRY;
    struct coda_chan* vcp = chan_of(dev);
    if (vcp == nullptr) return ENXIO;
    if (kn->kn_kevent.filter != EVFILT_READ) return EINVAL;
    kn->kn_fop = &vc_nb_read_filtops;
    kn->kn_hook = vcp;
    mutex_guard g(&coda_lock);
    note_list(vcp->vc_selproc.sel_klist).insert_head(kn);
    return 0;
}

// ---- coda_call.

namespace {

// After an interrupted sleep: SIGIO or SIGALRM pending and not blocked is
// masked for the rest of the call and the sleep repeated; any other signal
// ends the wait.
bool mask_quiet_signal(struct lwp* l) {
    struct proc* p = l->l_proc;
    if (p == nullptr) return false;
    mutex_enter(p->p_lock);
    sigset_t pending;
    for (int i = 0; i < 4; i++)
        pending.__bits[i] = (l->l_sigpend.sp_set[i] | p->p_sigpend.sp_set[i]) & ~l->l_sigmask[i];
    int sig = 0;
    if (sigismember_k(&pending, SIGIO))
        sig = SIGIO;
    else if (sigismember_k(&pending, SIGALRM))
        sig = SIGALRM;
    if (sig != 0) sigaddset_k(l_sigmask_of(l), sig);
    mutex_exit(p->p_lock);
    return sig != 0;
}

// Up to 129 two-second sleeps, ending early on the reply, on the close that
// releases the message, on a refusal's wake-up or on an ordinary signal.
void coda_wait(struct coda_upmsg* vmp, struct lwp* l) REQUIRES(coda_lock) {
    for (int i = 0; i < CODA_CALL_SLEEPS; i++) {
        if (vmp->vm_flags & (VM_WRITE | VM_GONE)) return;
        const int error = (coda_pcatch & 0x100) ? cv_timedwait_sig(&vmp->vm_sleep, &coda_lock, 2 * hz)
                                                : cv_timedwait(&vmp->vm_sleep, &coda_lock, 2 * hz);
        if (error == 0) return;
        if (error == EWOULDBLOCK) continue;
        if (!mask_quiet_signal(l)) return;
    }
}

enum class outcome { gone, replied, unread, unanswered };

outcome decide(const struct coda_upmsg* vmp) REQUIRES(coda_lock) {
    if (vmp->vm_flags & VM_GONE) return outcome::gone;
    if (vmp->vm_flags & VM_WRITE) return outcome::replied;
    if (!(vmp->vm_flags & VM_READ)) return outcome::unread;
    return outcome::unanswered;
}

// Venus read the request and has not answered: it is told, ahead of
// everything else, that no one waits any more.
void send_signal(struct coda_chan* vcp, struct coda_upmsg* vmp, struct coda_upmsg* svmp) REQUIRES(coda_lock) {
    for (struct coda_upmsg* r : upmsg_queue(vcp->vc_replies))
        if (r == vmp) {
            upmsg_queue(vcp->vc_replies).remove(vmp);
            break;
        }
    svmp->vm_unique = vmp->vm_unique;
    static_cast<struct coda_in_hdr*>(svmp->vm_data)->unique = static_cast<uint32_t>(vmp->vm_unique);
    if (codadebug) {
        coda_printf("Sending Venus a signal: op = %d.%d, flags = %x\n", vmp->vm_opcode, vmp->vm_unique,
                    vmp->vm_flags);
        coda_printf("coda_call: enqueing signal msg (%d, %d)\n", svmp->vm_opcode, svmp->vm_unique);
    }
    upmsg_queue(vcp->vc_requests).insert_head(svmp);
    chan_notify(vcp);
}

// The outcome of a finished wait; a signal message, when one is needed,
// is allocated with the lock dropped, so the state is looked at again.
int finish_call(struct coda_chan* vcp, struct coda_upmsg* vmp, int* outSize) REQUIRES(coda_lock) {
    struct coda_upmsg* svmp = nullptr;
    outcome o;
    while ((o = decide(vmp)) == outcome::unanswered && svmp == nullptr) {
        mutex_exit(&coda_lock);
        svmp = sigmsg_alloc();
        mutex_enter(&coda_lock);
    }
    int error = EINTR;
    switch (o) {
    case outcome::gone:
        if (codadebug) coda_printf("vcclose woke op %d.%d flags %d\n", vmp->vm_opcode, vmp->vm_unique, vmp->vm_flags);
        error = ENODEV;
        break;
    case outcome::replied:
        *outSize = vmp->vm_outSize;
        error = static_cast<const struct coda_out_hdr*>(vmp->vm_data)->result;
        break;
    case outcome::unread:
        upmsg_queue(vcp->vc_requests).remove(vmp);
        if (codadebug) coda_printf("interrupted before read: op = %d.%d, flags = %x\n", vmp->vm_opcode,
                                   vmp->vm_unique, vmp->vm_flags);
        break;
    case outcome::unanswered:
        send_signal(vcp, vmp, svmp);
        svmp = nullptr;
        break;
    }
    if (svmp != nullptr) {
        mutex_exit(&coda_lock);
        sigmsg_free(svmp);
        mutex_enter(&coda_lock);
    }
    return error;
}

}  // namespace

int coda_call(struct coda_mntrec* mntinfo, int inSize, int* outSize, void* buffer) {
    if (mntinfo == nullptr) return ENODEV;
    struct coda_chan* vcp = &mntinfo->mi_vcomm;
    struct lwp* l = curlwp;
    struct coda_upmsg* vmp = upmsg_alloc(buffer, inSize, *outSize == 0 ? inSize : *outSize);
    mutex_enter(&coda_lock);
    coda_clstat.ncalls++;
    if (vmp->vm_opcode < CODA_NCALLS) coda_clstat.reqs[vmp->vm_opcode]++;
    if (!VC_OPEN(vcp)) {
        mutex_exit(&coda_lock);
        upmsg_free(vmp);
        return ENODEV;
    }
    vmp->vm_unique = static_cast<int>(++vcp->vc_seq);
    static_cast<struct coda_in_hdr*>(buffer)->unique = static_cast<uint32_t>(vmp->vm_unique);
    upmsg_queue(vcp->vc_requests).insert_tail(vmp);
    chan_notify(vcp);

    sigset_t saved{};
    if (l->l_proc != nullptr) {
        mutex_enter(l->l_proc->p_lock);
        saved = *l_sigmask_of(l);
        mutex_exit(l->l_proc->p_lock);
    }
    coda_wait(vmp, l);
    if (l->l_proc != nullptr) {
        mutex_enter(l->l_proc->p_lock);
        *l_sigmask_of(l) = saved;
        mutex_exit(l->l_proc->p_lock);
    }
    const bool released = (vmp->vm_flags & VM_GONE) != 0;
    const int error = finish_call(vcp, vmp, outSize);
    if (released && outstanding_upcalls > 0 && --outstanding_upcalls == 0) cv_broadcast(&coda_umount_cv);
    mutex_exit(&coda_lock);
    upmsg_free(vmp);
    return error;
}

// ---- The device switch entry.

const struct cdevsw vcoda_cdevsw = {
    .d_open = vc_nb_open,
    .d_close = vc_nb_close,
    .d_read = vc_nb_read,
    .d_write = vc_nb_write,
    .d_ioctl = vc_nb_ioctl,
    .d_stop = voidop,
    .d_tty = nullop<struct tty*>,
    .d_poll = vc_nb_poll,
    .d_mmap = enodev<intptr_t>,
    .d_kqfilter = vc_nb_kqfilter,
    .d_discard = enodev,
    .d_flag = DEVSW_OTHER,
};
