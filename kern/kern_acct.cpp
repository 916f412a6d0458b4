// Process accounting: while it is on, every exiting process appends one
// 64-byte record to the accounting file; the "acctwatch" thread suspends
// the writing while the file's file system runs short of space.
//
// acct_lock orders everything here: exits write records holding it as
// reader (the file is appended to one record per write, so concurrent
// exits never interleave), switching, stopping and the watcher's checks
// hold it as writer.  acct_state is also read once without it, so that
// exits cost nothing while accounting is off.

#include "sys/acct.h"

#include "kern/kern_acct_internal.h"
#include "lib/libkern/kassert.h"
#include "lib/libkern/libkern.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/kthread.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "sys/rwlock.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"

int acctsuspend = 2;
int acctresume = 4;
int acctchkfreq = 15;

// Guarded by acct_lock.
krwlock_t acct_lock;
struct vnode* acct_vp;     // open for writing (and appending)
kauth_cred_t acct_cred;    // held; every record is written with it
volatile int acct_state;   // ACCT_*
struct lwp* acct_dkwatcher;

namespace {

constexpr int kAcctWriteFlags = IO_UNIT | IO_APPEND;
static_assert(kAcctWriteFlags == 0x30);

// The accounting file's size is kept a multiple of a record.
constexpr off_t kRecord = sizeof(struct acct_record);

// acct_lock held as writer.  The vnode is closed even when it has been
// revoked: the dead vnode's close is harmless, and skipping it would
// leave the reference (and the vnode) behind for good.
void acct_stop() {
    KASSERT(rw_write_held(&acct_lock));
    if (acct_vp != nullptr) {
        (void)vn_close(acct_vp, FWRITE, acct_cred);
        acct_vp = nullptr;
    }
    if (acct_cred != nullptr) {
        kauth_cred_free(acct_cred);
        acct_cred = nullptr;
    }
    acct_state = ACCT_STOP;
}

// Revoked: the vnode layer gives a revoked vnode the dead operations and
// the dead mount (VI_CLEAN), keeping its type; a vnode of the dead type
// counts too.  *mpp: the file system while it is not.
bool acct_vp_dead(struct mount** mpp = nullptr) {
    mutex_enter(acct_vp->v_interlock);
    const bool dead = acct_vp->v_type == VBAD || (acct_vp->v_iflag & VI_CLEAN) != 0;
    if (mpp != nullptr) *mpp = acct_vp->v_mount;
    mutex_exit(acct_vp->v_interlock);
    return dead;
}

}  // namespace

int acct_chkfree() {
    KASSERT(rw_write_held(&acct_lock));
    auto* sb = static_cast<struct statvfs*>(kmem_alloc(sizeof(struct statvfs), KM_SLEEPOK));
    if (sb == nullptr) return ENOMEM;
    // The dead mount has no statistics: a file revoked meanwhile is the
    // watcher's to notice.
    struct mount* mp = nullptr;
    const int error = acct_vp_dead(&mp) ? ENOENT : VFS_STATVFS(mp, sb);
    if (error != 0) {
        kmem_free(sb, sizeof *sb);
        return error;
    }
    const uint64_t avail = sb->f_bfree > sb->f_bresvd ? sb->f_bfree - sb->f_bresvd : 0;
    const uint64_t blocks = sb->f_blocks;
    kmem_free(sb, sizeof *sb);

    if (acct_state == ACCT_ACTIVE && avail <= blocks * static_cast<uint64_t>(acctsuspend) / 100) {
        acct_state = ACCT_SUSPENDED;
        log(LOG_NOTICE, "Accounting suspended\n");
    } else if (acct_state == ACCT_SUSPENDED && avail > blocks * static_cast<uint64_t>(acctresume) / 100) {
        acct_state = ACCT_ACTIVE;
        log(LOG_NOTICE, "Accounting resumed\n");
    }
    return 0;
}

namespace {

// Runs while accounting is on (active or suspended); exits at the first
// round that finds it off.  Started by acct; wakeup(&acct_dkwatcher)
// brings the next round forward.
void acctwatch(void*) {
    log(LOG_NOTICE, "Accounting started\n");
    rw_enter(&acct_lock, RW_WRITER);
    for (;;) {
        if (acct_state == ACCT_STOP) {
            acct_dkwatcher = nullptr;
            rw_exit(&acct_lock);
            kthread_exit(0);
        }
        if (acct_vp_dead()) {
            log(LOG_NOTICE, "Accounting terminated\n");
            acct_stop();
            continue;
        }
        (void)acct_chkfree();
        rw_exit(&acct_lock);
        (void)tsleep(&acct_dkwatcher, 0, "actwat", sectohz(acctchkfreq));
        rw_enter(&acct_lock, RW_WRITER);
    }
}

// The accounting file at the path in pb, opened for writing and
// appending, checked and cut back to whole records; unlocked in *vpp.
int acct_open(struct lwp* l, struct pathbuf* pb, struct vnode** vpp) {
    kauth_cred_t cred = l->l_cred;
    // Only a regular file is opened: opening a device has effects of its
    // own (a cloning one even makes a descriptor), and a directory would
    // be refused as one, not as the wrong type.  The check after the open
    // catches a name changed in between.
    const char* path = pathbuf_stringcopy_get(pb);
    if (path == nullptr) return ENOMEM;
    struct vnode* probe = nullptr;
    int error = namei_simple_kernel(path, NSM_FOLLOW_TRYEMULROOT, &probe);
    pathbuf_stringcopy_put(pb, path);
    if (error != 0) return error;
    const bool regular = probe->v_type == VREG;
    vrele(probe);
    if (!regular) return EACCES;

    struct namei_request nd = {};
    nd.pathbuf = pb;
    nd.comp.cred = cred;
    nd.comp.flags = NL_TRY_EMULROOT;
    error = vn_open(&nd, FWRITE | O_APPEND, 0);
    if (error == EISDIR || error < 0) return EACCES;
    if (error != 0) return error;
    struct vnode* vp = nd.result_vp;

    struct vattr va;
    if (vp->v_type != VREG) {
        error = EACCES;
    } else {
        error = VOP_GETATTR(vp, &va, cred);
        if (error == 0 && va.va_size % kRecord != 0) {
            const uint64_t whole = va.va_size - va.va_size % kRecord;
            vattr_null(&va);
            va.va_size = whole;
            error = VOP_SETATTR(vp, &va, cred);
        }
    }
    (void)VOP_UNLOCK(vp);
    if (error != 0) {
        (void)vn_close(vp, FWRITE, cred);
        return error;
    }
    *vpp = vp;
    return 0;
}

// The record of p, exiting through l: everything but what is written.
void acct_fill(struct lwp* l, struct proc* p, struct acct_record* ar) {
    static_assert(sizeof ar->comm <= sizeof p->p_comm);
    for (size_t i = 0; i < sizeof ar->comm && p->p_comm[i] != '\0'; i++) ar->comm[i] = p->p_comm[i];

    struct timeval ut, st;
    mutex_enter(p->p_lock);
    calcru(p, &ut, &st, nullptr, nullptr);
    mutex_exit(p->p_lock);
    ar->utime = encode_comp_t(static_cast<uint64_t>(ut.tv_sec), static_cast<uint64_t>(ut.tv_usec));
    ar->stime = encode_comp_t(static_cast<uint64_t>(st.tv_sec), static_cast<uint64_t>(st.tv_usec));

    const struct timeval start = p->p_stats->p_start;
    ar->btime = start.tv_sec;
    struct timeval now;
    getmicrotime(&now);
    int64_t el_us = (now.tv_sec - start.tv_sec) * 1000000 + (now.tv_usec - start.tv_usec);
    if (el_us < 0) el_us = 0;  // the clock stepped back since the start
    ar->etime = encode_comp_t(static_cast<uint64_t>(el_us / 1000000), static_cast<uint64_t>(el_us % 1000000));

    // Run time in clock ticks.
    const int64_t t = (ut.tv_sec + st.tv_sec) * hz + (ut.tv_usec + st.tv_usec) / tick;
    const struct rusage* ru = &p->p_stats->p_ru;
    ar->mem = t != 0 ? static_cast<uint16_t>((ru->ru_ixrss + ru->ru_idrss + ru->ru_isrss) / t) : 0;
    ar->io = encode_comp_t(static_cast<uint64_t>(ru->ru_inblock + ru->ru_oublock), 0);

    ar->uid = kauth_cred_getuid(l->l_cred);
    ar->gid = kauth_cred_getgid(l->l_cred);

    ar->tty = ACCT_NOTTY;
    mutex_enter(proc_lock);
    if ((p->p_lflag & PL_CONTROLT) != 0 && p->p_pgrp != nullptr && p->p_pgrp->pg_session->s_ttyp != nullptr)
        ar->tty = cn_tty_dev(p->p_pgrp->pg_session->s_ttyp);
    mutex_exit(proc_lock);

    ar->flag = static_cast<uint8_t>(p->p_acflag);
}

}  // namespace

void acct_init(void) {
    acct_state = ACCT_STOP;
    acct_vp = nullptr;
    acct_cred = nullptr;
    rw_init(&acct_lock);
}

int acct_process(struct lwp* l) {
    if (acct_state != ACCT_ACTIVE) return 0;

    struct acct_record ar;
    libkern::memset(&ar, 0, sizeof ar);
    rw_enter(&acct_lock, RW_READER);
    if (acct_state != ACCT_ACTIVE) {
        rw_exit(&acct_lock);
        return 0;
    }

    // The process's own file-size limit must not stop its record.
    struct proc* p = l->l_proc;
    lim_privatise(p);
    struct plimit* lim = p->p_limit;
    mutex_enter(&lim->pl_lock);
    const struct rlimit saved = lim->pl_rlimit[RLIMIT_FSIZE];
    lim->pl_rlimit[RLIMIT_FSIZE].rlim_cur = RLIM_INFINITY;
    lim->pl_rlimit[RLIMIT_FSIZE].rlim_max = RLIM_INFINITY;
    mutex_exit(&lim->pl_lock);

    acct_fill(l, p, &ar);
    const int error = vn_rdwr(UIO_WRITE, acct_vp, &ar, sizeof ar, 0, UIO_SYSSPACE, kAcctWriteFlags, acct_cred,
                              nullptr, l);
    if (error != 0) log(LOG_ERR, "Accounting: write failed %d\n", error);

    mutex_enter(&lim->pl_lock);
    lim->pl_rlimit[RLIMIT_FSIZE] = saved;
    mutex_exit(&lim->pl_lock);
    rw_exit(&acct_lock);
    return error;
}

void acct_switch_off() {
    rw_enter(&acct_lock, RW_WRITER);
    acct_stop();
    rw_exit(&acct_lock);
}

int acct_switch_on(struct lwp* l, struct pathbuf* pb) {
    struct vnode* vp = nullptr;
    int error = acct_open(l, pb, &vp);
    if (error != 0) return error;

    rw_enter(&acct_lock, RW_WRITER);
    acct_stop();
    acct_vp = vp;
    acct_cred = l->l_cred;
    kauth_cred_hold(acct_cred);
    acct_state = ACCT_ACTIVE;
    error = acct_chkfree();
    if (error == 0 && acct_dkwatcher == nullptr) {
        error = kthread_create(PRI_NONE, KTHREAD_MPSAFE, nullptr, acctwatch, nullptr, &acct_dkwatcher, "acctwatch");
        if (error != 0) acct_dkwatcher = nullptr;
    }
    if (error != 0) acct_stop();
    rw_exit(&acct_lock);
    return error;
}

int sys_acct(struct lwp* l, const struct sys_acct_args* uap, register_t*) {
    int error = kauth_authorize_system(l->l_cred, KAUTH_SYSTEM_ACCOUNTING, 0, nullptr, nullptr, nullptr);
    if (error != 0) return error;
    if (SCARG(uap, path) == nullptr) {
        acct_switch_off();
        return 0;
    }
    struct pathbuf* pb = nullptr;
    error = pathbuf_copyin(SCARG(uap, path), &pb);
    if (error != 0) return error;
    error = acct_switch_on(l, pb);
    pathbuf_destroy(pb);
    return error;
}
