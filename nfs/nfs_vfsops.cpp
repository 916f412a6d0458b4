// The NFS client as a file-system type: the mount call and the rules that
// turn its arguments into limits, the root mounted over the network,
// unmount, root, sync, the server's statistics and limits, file handles
// for exporting, and the module with its vfs.nfs nodes.

#include <machine/atomic.h>
#include <machine/param.h>

#include "lib/libkern/libkern.h"
#include "nfs/nfs.h"
#include "nfs/nfs_bio.h"
#include "nfs/nfs_callsubs.h"
#include "nfs/nfs_request.h"
#include "nfs/nfs_vnops.h"
#include "nfs/nfsdiskless.h"
#include "nfs/nfsm_subs.h"
#include "nfs/nfsmount.h"
#include "nfs/nfsnode.h"
#include "nfs/xdr_subs.h"
#include "sys/buf.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/extattr.h"
#include "sys/ilist.h"
#include "sys/iostat.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mbuf.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/syscallargs_socket.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/timetc.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_object.h"
#include "uvm/uvm_vnode.h"
#include "vfs/miscfs/genfs/genfs.h"

// Numbers the statistics entries nfs0, nfs1 and so on. It goes up once per completed mount and
// unmount does not lower it, so a number is not handed out again after its mount has gone.
unsigned int nfs_mount_count;

namespace {

// Log of the sysctl nodes that nfs_sysctl_setup creates. nfs_modcmd passes it on so that the
// module code can remove them again.
struct sysctllog* nfs_clog;

// A mount or update carrying one of these flags gets EPROGUNAVAIL from nfs_mount. The argument
// query returns before that test.
constexpr int kRefusedFlags = NFSMNT_REFUSED | NFSMNT_KERB;

// The largest transfer the mount's version and socket allow.
int nfs_maxio(const struct nfs_args* argp) {
    // Version 2 has one limit whatever the socket type; only version 3 distinguishes datagram from
    // stream.
    if ((argp->flags & NFSMNT_NFSV3) == 0) return NFS_V2MAXDATA;
    return argp->sotype == SOCK_DGRAM ? NFS_MAXDGRAMDATA : NFS_V3MAXSTREAMDATA;
}

// A transfer size from the arguments: whole 512-byte units, at least one,
// then within maxio.  cur is kept when the size was not given.
int nfs_iosize(int given, int value, int cur, int maxio) {
    // For a given value of 5000 the mask leaves 4608, which is nine units of 512. A value of 300
    // masks to 0 and is raised to 512. A value of zero or less counts as not given.
    int size = cur;
    if (given != 0 && value > 0) {
        size = value & ~(NFS_FABLKSIZE - 1);
        if (size <= 0) size = NFS_FABLKSIZE;
    }
    // The caps apply to a kept size too, so an update that moves a mount from a stream to a
    // datagram socket can lower sizes the caller did not mention.
    if (size > maxio) size = maxio;
    if (size > NFS_MAXIOSIZE) size = NFS_MAXIOSIZE;
    return size;
}

// The file-system block shift: log2 of the smaller transfer size's lowest
// set bit (the sizes are multiples of 512 or a small server maximum).
void nfs_set_bshift(struct mount* mp, const struct nfs_mount_state* nmp) {
    const int size = nmp->nm_rsize < nmp->nm_wsize ? nmp->nm_rsize : nmp->nm_wsize;
    // With sizes 8192 and 32768 the smaller is 8192 and the shift is 13. With 1536 the lowest set
    // bit is 512, so the shift is 9. The size must not be 0, which would give -1.
    mp->mnt_fs_bshift = __builtin_ffs(size) - 1;
}

// The limits of steps 3-8: time-out, retries, sizes, groups, read-ahead
// and dead threshold.  Out-of-range values keep what the mount has.
void nfs_decode_limits(struct nfs_mount_state* nmp, const struct nfs_args* argp) REQUIRES(nmp->nm_lock) {
    const int flags = argp->flags;
    // Timer ticks per second; nm_timeo is kept in these ticks, not in tenths of a second.
    const int thz = nfs_timer_hz();
    if ((flags & NFSMNT_TIMEO) != 0 && argp->timeo > 0) {
        // Tenths of a second, rounded to the nearest tick; one second at
        // least, a minute at most.  64-bit: a huge value must not wrap.
        int64_t t = (int64_t{argp->timeo} * thz + 5) / 10;
        // If the timer ran at 5 ticks a second, a timeo of 33 (3.3 seconds) would give (165 + 5) /
        // 10 = 17 ticks, and a timeo of 3 would give 2 and be raised to 5.
        if (t < thz) t = thz;
        if (t > int64_t{NFS_MAXTIMEO_SECS} * thz) t = int64_t{NFS_MAXTIMEO_SECS} * thz;
        nmp->nm_timeo = static_cast<int>(t);
    }
    // Values of 1 or less are ignored, while values above the limit are cut to it instead of being
    // ignored.
    if ((flags & NFSMNT_RETRANS) != 0 && argp->retrans > 1)
        nmp->nm_retry = argp->retrans < NFS_MAXRETRANS ? argp->retrans : NFS_MAXRETRANS;

    const int maxio = nfs_maxio(argp);
    // Both sizes are settled before the directory size below, which may be taken from nm_rsize.
    nmp->nm_wsize = nfs_iosize(flags & NFSMNT_WSIZE, argp->wsize, nmp->nm_wsize, maxio);
    nmp->nm_rsize = nfs_iosize(flags & NFSMNT_RSIZE, argp->rsize, nmp->nm_rsize, maxio);
    if ((flags & NFSMNT_READDIRSIZE) != 0 && argp->readdirsize > 0) {
        // Rounds down to a multiple of NFS_DIRSIZE_MIN; anything smaller becomes 0 and is raised
        // to one unit by the next test.
        int size = argp->readdirsize & ~(NFS_DIRSIZE_MIN - 1);
        if (size < NFS_DIRSIZE_MIN) size = NFS_DIRSIZE_MIN;
        if (size > NFS_DIRSIZE_MAX) size = NFS_DIRSIZE_MAX;
        nmp->nm_readdirsize = size;
    } else {
        // With no directory size of its own, the mount lets a given read size stand for it, using
        // the rounded and capped value from above. With neither given, the old directory size
        // stays and is only capped.
        if ((flags & NFSMNT_RSIZE) != 0) nmp->nm_readdirsize = nmp->nm_rsize;
        if (nmp->nm_readdirsize > maxio) nmp->nm_readdirsize = maxio;
    }

    // Unlike the sizes, these three are not clamped: a value outside its range leaves the field as
    // it was. Zero is accepted for groups and read-ahead, but the dead threshold starts at 1.
    if ((flags & NFSMNT_MAXGRPS) != 0 && argp->maxgrouplist >= 0 && argp->maxgrouplist <= NFS_MAXGRPS)
        nmp->nm_numgrps = argp->maxgrouplist;
    if ((flags & NFSMNT_READAHEAD) != 0 && argp->readahead >= 0 && argp->readahead <= NFS_MAXRAHEAD)
        nmp->nm_readahead = argp->readahead;
    if ((flags & NFSMNT_DEADTHRESH) != 0 && argp->deadthresh >= 1 && argp->deadthresh <= NFS_MAXDEADTHRESH)
        nmp->nm_deadthresh = argp->deadthresh;
}

}  // namespace

extern "C" {

// Serves both a new mount and an update. nm_flag is replaced as a whole, so a caller that wants a
// flag kept must put it into argp->flags first, as nfs_mount does for the version. On a new mount
// nm_so is still null, so the values are only recorded and mountnfs makes the connection itself.
void nfs_decode_args(struct nfs_mount_state* nmp, struct nfs_args* argp, struct lwp* l) {
    // The flags are corrected in the caller's record, because that record is what gets stored in
    // nm_flag below. NOCONN has no meaning on a stream, and cookie translation belongs to version
    // 3.
    if (argp->sotype == SOCK_STREAM) argp->flags &= ~NFSMNT_NOCONN;
    if ((argp->flags & NFSMNT_NFSV3) == 0) argp->flags &= ~NFSMNT_XLATECOOKIE;

    mutex_enter(&nmp->nm_lock);
    // The comparisons with the old flags must come before nm_flag is overwritten. Turning the
    // reserved port on needs a new socket but turning it off does not, while NOCONN counts as a
    // change in either direction.
    bool adjsock = (argp->flags & NFSMNT_RESVPORT) != 0 && (nmp->nm_flag & NFSMNT_RESVPORT) == 0;
    adjsock |= ((argp->flags ^ nmp->nm_flag) & NFSMNT_NOCONN) != 0;
    nmp->nm_flag = argp->flags;
    // Remembers the old sizes, since nfs_decode_limits changes them in place and a changed size
    // also calls for a new socket.
    const int wsize = nmp->nm_wsize, rsize = nmp->nm_rsize;
    nfs_decode_limits(nmp, argp);
    adjsock |= nmp->nm_wsize != wsize || nmp->nm_rsize != rsize;
    adjsock |= nmp->nm_sotype != argp->sotype || nmp->nm_soproto != argp->proto;
    nmp->nm_sotype = argp->sotype;
    nmp->nm_soproto = argp->proto;
    // The decision is made under the lock, but the work waits until it is released: the retry loop
    // sleeps, which must not happen with nm_lock held.
    const bool reconnect = nmp->nm_so != nullptr && adjsock;
    mutex_exit(&nmp->nm_lock);

    if (!reconnect) return;
    nfs_safedisconnect(nmp);
    // A stream mount connects again on its next request.
    if (nmp->nm_sotype != SOCK_DGRAM) return;
    // Tries again about once a second until the connect succeeds. The pause cannot be interrupted,
    // so an update of a datagram mount does not return while its server address cannot be
    // connected.
    while (nfs_connect(nmp, nullptr, l) != 0) {
        kern::printf("nfs_args: retrying connect\n");
        (void)kpause("nfscn3", false, hz, nullptr);
    }
}

}  // extern "C"

namespace {

// The mount state's locks, lists and condition variables.
struct nfs_mount_state* nfs_mount_state_alloc(struct mount* mp) {
    // The memory is zeroed, so the socket, address and statistics pointers start out null.
    // nfs_mount_state_free depends on that when a mount fails before they are set.
    auto* nmp = static_cast<struct nfs_mount_state*>(kmem_zalloc(sizeof(struct nfs_mount_state), KM_SLEEPOK));
    if (nmp == nullptr) return nullptr;
    basic_itailq<link_of<&buf::b_freelist>>(nmp->nm_bufq).init();
    rw_init(&nmp->nm_writeverflock);
    mutex_init(&nmp->nm_lock, MUTEX_DEFAULT, SPL_NONE);
    cv_init(&nmp->nm_rcvcv, "nfsrcv");
    cv_init(&nmp->nm_sndcv, "nfssnd");
    cv_init(&nmp->nm_aiocv, "nfsaio");
    cv_init(&nmp->nm_disconcv, "nfsdis");
    nmp->nm_mountp = mp;
    return nmp;
}

// Undoes nfs_mount_state_alloc and everything the mount gathered: the
// socket, the server address, the statistics entry.
void nfs_mount_state_free(struct mount* mp, struct nfs_mount_state* nmp) {
    // The socket goes first, while the lock and condition variables that its users wait on still
    // exist.
    nfs_disconnect(nmp);
    // Null when the mount failed before its last step, and also after nfs_unmount, which frees the
    // entry itself and clears the pointer.
    if (nmp->nm_stats != nullptr) iostat_free(nmp->nm_stats);
    m_freem(nmp->nm_nam);
    rw_destroy(&nmp->nm_writeverflock);
    mutex_destroy(&nmp->nm_lock);
    cv_destroy(&nmp->nm_rcvcv);
    cv_destroy(&nmp->nm_sndcv);
    cv_destroy(&nmp->nm_aiocv);
    cv_destroy(&nmp->nm_disconcv);
    kmem_free(nmp, sizeof *nmp);
    // Leaves nothing for VFSTONFS to find. nfs_mount answers a query or an update on such a mount
    // with EIO.
    mp->mnt_data = nullptr;
}

// Must run before nfs_decode_args, which leaves a field alone when its option is missing or out of
// range; what is set here is then the value in force.
void nfs_mount_defaults(struct nfs_mount_state* nmp) {
    nmp->nm_timeo = NFS_TIMEO_SECS * nfs_timer_hz();
    nmp->nm_rsize = NFS_RSIZE;
    nmp->nm_wsize = NFS_WSIZE;
    nmp->nm_readdirsize = NFS_READDIRSIZE;
    nmp->nm_numgrps = NFS_MAXGRPS;
    nmp->nm_readahead = NFS_DEFRAHEAD;
    nmp->nm_retry = NFS_RETRANS;
    nmp->nm_deadthresh = NFS_DEFDEADTHRESH;
    nmp->nm_maxfilesize = NFS_MAXFILESIZE_MOUNT;
}

// The root node with its attributes; on version 3 the cookie probe runs as
// the root's owner, since the mounting credential may map to nobody.
int nfs_mount_root(struct nfs_mount_state* nmp, struct nfs_args* argp, struct vnode** vpp, struct lwp* l) {
    struct nfs_node* np = nullptr;
    // On success the node comes back locked and with a reference. The lock is dropped before
    // returning, and the reference becomes the mount's own through nm_vnode.
    const int error = nfs_nget(nmp->nm_mountp, argp->fh, argp->fhsize, &np);
    if (error != 0) return error;
    struct vnode* vp = NFSTOV(np);
    struct vattr attrs;
    // The result of the attribute fetch is ignored, so attrs begins as "no value" rather than as
    // whatever was on the stack.
    vattr_null(&attrs);
    (void)VOP_GETATTR(vp, &attrs, l->l_cred);
    // The probe concerns directory cookies, so a version 2 mount or a root that is not a directory
    // skips it. What it learns goes into nm_iflag.
    if ((nmp->nm_flag & NFSMNT_NFSV3) != 0 && vp->v_type == VDIR) {
        kauth_cred_t cr = kauth_cred_alloc();
        kauth_cred_setuid(cr, attrs.va_uid);
        kauth_cred_setgid(cr, attrs.va_gid);
        nfs_cookieheuristic(vp, &nmp->nm_iflag, l, cr);
        kauth_cred_free(cr);
    }
    // A root whose type is still unknown after the attribute fetch is treated as a directory so
    // that the mount can be used.
    if (vp->v_type == VNON) vp->v_type = VDIR;
    vp->v_vflag |= VV_ROOT;
    // This reference lasts until nfs_unmount. nfs_root adds one of its own for each caller, and
    // the busy test in nfs_unmount counts on exactly one belonging to the mount.
    nmp->nm_vnode = vp;
    (void)VOP_UNLOCK(vp);
    *vpp = vp;
    return 0;
}

}  // namespace

extern "C" {

// Builds the mount in dependent steps: state, defaults, arguments, connection, root node,
// statistics. It takes over nam on every path. On success *vpp is the unlocked root, and its
// single reference is the one held in nm_vnode, so the caller must not release it.
int mountnfs(struct nfs_args* argp, struct mount* mp, struct mbuf* nam, const char* pth, const char* hst,
             struct vnode** vpp, struct lwp* l) {
    // A negative count means that no number of I/O threads has been chosen yet. A count of 0 set
    // through the sysctl is a choice and is left alone.
    if (nfs_niothreads < 0) (void)nfs_set_niothreads(NFS_DEFAULT_NIOTHREADS);

    struct nfs_mount_state* nmp = nfs_mount_state_alloc(mp);
    if (nmp == nullptr) {
        // The address has no owner yet, so it is freed by hand here; once it is stored in nm_nam,
        // the bad path frees it.
        m_freem(nam);
        return ENOMEM;
    }
    mp->mnt_data = nmp;
    vfs_getnewfsid(mp);
    nmp->nm_nam = nam;

    int error = 0;
    // Version 2 handles have one fixed size. nfs_mount checks only the upper bound for version 3,
    // so the exact test is made here.
    if ((argp->flags & NFSMNT_NFSV3) == 0 && argp->fhsize != NFSX_V2FH) {
        error = EINVAL;
        goto bad;
    }
    nfs_mount_defaults(nmp);
    mp->mnt_stat.f_namemax = NFS_MAXNAMLEN;
    error = set_statvfs_info(pth, UIO_SYSSPACE, hst, UIO_SYSSPACE, mp->mnt_op->vfs_name, mp, l);
    if (error != 0) goto bad;
    // Stored ahead of nfs_decode_args so that its socket comparison sees no change on a new mount.
    nmp->nm_sotype = argp->sotype;
    nmp->nm_soproto = argp->proto;
    nfs_decode_args(nmp, argp, l);

    // Needs the final sizes from nfs_decode_args. nfs_fsinfo_apply computes it again when the
    // server's limits arrive.
    nfs_set_bshift(mp, nmp);
    // Device blocks are 2^9 = 512 bytes.
    mp->mnt_dev_bshift = 9;
    mp->mnt_stat.f_iosize = NFS_MAXDGRAMDATA;

    // A datagram socket is connected now, so that a failure ends the mount. A stream is connected
    // by the first request, which nfs_mount_root makes.
    if (nmp->nm_sotype == SOCK_DGRAM && (error = nfs_connect(nmp, nullptr, l)) != 0) goto bad;
    error = nfs_mount_root(nmp, argp, vpp, l);
    if (error != 0) goto bad;

    {
        char name[16];
        // The atomic call returns the new count, so subtracting 1 names the first mount nfs0.
        // Being the last step, it uses up no number on a failed mount. The longest name, with ten
        // digits, takes 14 of the 16 bytes.
        kern::snprintf(name, sizeof name, "nfs%u", atomic_inc_uint_nv(&nfs_mount_count) - 1);
        nmp->nm_stats = iostat_alloc(IOSTAT_NFS, nmp, name);
    }
    return 0;
// Reached only once the state exists and owns nam, so this one call releases everything gathered
// so far.
bad:
    nfs_mount_state_free(mp, nmp);
    return error;
}

}  // extern "C"

namespace {

// The argument query: the mount's own record, the server address copied
// out to where the caller asks.  Nothing of the kernel's goes back: the
// handle, its size, the lease term and the host name are 0.
int nfs_getargs(struct nfs_mount_state* nmp, struct nfs_args* args, size_t* data_len) {
    // The record is both input and output: the caller's address pointer has to be saved before the
    // record is cleared.
    struct sockaddr* user_addr = args->addr;
    memset(args, 0, sizeof *args);
    args->addr = user_addr;
    if (user_addr != nullptr) {
        const struct sockaddr* sa = mtod(nmp->nm_nam, const struct sockaddr*);
        // Done before nm_lock is taken, because copying to user memory can fault and sleep. With a
        // null pointer the address is skipped and addrlen stays 0.
        const int error = copyout(sa, user_addr, sa->sa_len);
        if (error != 0) return error;
        args->addrlen = sa->sa_len;
    }
    args->version = NFS_ARGSVERSION;
    mutex_enter(&nmp->nm_lock);
    args->sotype = nmp->nm_sotype;
    args->proto = nmp->nm_soproto;
    args->flags = nmp->nm_flag;
    args->wsize = nmp->nm_wsize;
    args->rsize = nmp->nm_rsize;
    args->readdirsize = nmp->nm_readdirsize;
    args->timeo = nmp->nm_timeo;
    args->retrans = nmp->nm_retry;
    args->maxgrouplist = nmp->nm_numgrps;
    args->readahead = nmp->nm_readahead;
    args->deadthresh = nmp->nm_deadthresh;
    mutex_exit(&nmp->nm_lock);
    *data_len = sizeof *args;
    return 0;
}

// What a new mount copies in from the caller: the handle, the mount point,
// the server's name and its address.
struct nfs_mount_copy {
    uint8_t fh[NFSX_V3FHMAX];
    char pth[NFS_MNAMELEN];
    char hst[NFS_MNAMELEN];
    // Stays null until sockargs succeeds, so nfs_mount can pass it to m_freem after any failed
    // copy.
    struct mbuf* nam = nullptr;
};

// At most NFS_MNAMELEN - 1 bytes are copied into a cleared buffer, so its last byte is always 0. A
// string that does not fit makes the mount fail instead of being cut.
int nfs_copyin_str(const char* uaddr, char* buf) {
    memset(buf, 0, NFS_MNAMELEN);
    return copyinstr(uaddr, buf, NFS_MNAMELEN - 1, nullptr);
}

// The caller must already have checked that fhsize lies between 0 and NFSX_V3FHMAX, since the
// handle is copied into a fixed array with no test here. The first failing step stops the rest,
// and the address comes last, so c->nam is set only when everything else was copied.
int nfs_mount_copyin(struct nfs_args* args, const char* path, nfs_mount_copy* c) {
    int error = copyin(args->fh, c->fh, static_cast<size_t>(args->fhsize));
    if (error == 0) error = nfs_copyin_str(path, c->pth);
    if (error == 0) error = nfs_copyin_str(args->hostname, c->hst);
    // Refused before the cast below, which would turn a negative length into a huge one.
    if (error == 0 && args->addrlen < 0) error = EINVAL;
    if (error == 0) error = sockargs(&c->nam, args->addr, static_cast<size_t>(args->addrlen), MT_SONAME);
    return error;
}

}  // namespace

extern "C" {

// One entry point for three jobs, chosen by mnt_flag: the query, the update and the new mount. The
// argument record itself is already in kernel memory, but fh, hostname and addr inside it are
// still user pointers.
int nfs_mount(struct mount* mp, const char* path, void* data, size_t* data_len) {
    auto* args = static_cast<struct nfs_args*>(data);
    if (args == nullptr || *data_len < sizeof *args) return EINVAL;
    struct nfs_mount_state* nmp = VFSTONFS(mp);

    // Comes before the version and flag tests, so a caller that only asks need not fill those
    // fields in.
    if ((mp->mnt_flag & MNT_GETARGS) != 0) {
        if (nmp == nullptr) return EIO;
        return nfs_getargs(nmp, args, data_len);
    }
    if (args->version != NFS_ARGSVERSION) return EPROGMISMATCH;
    if ((args->flags & kRefusedFlags) != 0) return EPROGUNAVAIL;

    if ((mp->mnt_flag & MNT_UPDATE) != 0) {
        if (nmp == nullptr) return EIO;
        // The protocol version and cookie translation are the mount's for
        // life: nodes and cookies already handed out depend on them.
        constexpr int kept = NFSMNT_NFSV3 | NFSMNT_XLATECOOKIE;
        // An update that leaves out the version 3 flag on a version 3 mount gets it back here.
        // Without this, nfs_decode_args would store the caller's bits over the mount's.
        args->flags = (args->flags & ~kept) | (nmp->nm_flag & kept);
        nfs_decode_args(nmp, args, curlwp);
        return 0;
    }

    // Checked before the copy because the size is used as a copy length. Whether a version 2
    // handle has exactly the right size is left to mountnfs.
    if (args->fhsize < 0 || args->fhsize > NFSX_V3FHMAX) return EINVAL;
    auto* c = static_cast<nfs_mount_copy*>(kmem_zalloc(sizeof(nfs_mount_copy), KM_SLEEPOK));
    if (c == nullptr) return ENOMEM;
    int error = nfs_mount_copyin(args, path, c);
    if (error == 0) {
        // From here on the handle is read directly, so the user pointer is swapped for the kernel
        // copy, which is valid until c is freed below.
        args->fh = c->fh;
        struct vnode* vp = nullptr;
        // mountnfs owns the address from here, freeing it on failure.
        error = mountnfs(args, mp, c->nam, c->pth, c->hst, &vp, curlwp);
    } else {
        m_freem(c->nam);
    }
    kmem_free(c, sizeof *c);
    return error;
}

// Nothing remains to be started: the mount call has already connected and fetched the root.
int nfs_start(struct mount*, int) { return 0; }

// NFS finds files by handle and has no way to get from a bare file number to a vnode.
int nfs_vget(struct mount*, uint64_t, struct vnode**) { return EOPNOTSUPP; }

// Returns the root locked and with a new reference, which the caller drops; the mount's own
// reference is not touched. If locking fails, only the new reference is given back.
int nfs_root(struct mount* mp, struct vnode** vpp) {
    struct vnode* vp = VFSTONFS(mp)->nm_vnode;
    vref(vp);
    const int error = vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    if (error != 0) {
        vrele(vp);
        return error;
    }
    *vpp = vp;
    return 0;
}

// Until the flush has succeeded, every failure unlocks the root and leaves the mount working.
// After that there is no way back, and the order matters: stop waiters, let the I/O threads leave,
// let go of the root, and free the state last.
int nfs_unmount(struct mount* mp, int mntflags) {
    struct nfs_mount_state* nmp = VFSTONFS(mp);
    struct vnode* vp = nmp->nm_vnode;
    int error = vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    if (error != 0) return error;
    const bool force = (mntflags & MNT_FORCE) != 0;
    // One use is the mount's own reference. A process whose current directory is the root makes it
    // 2, and without force the answer is EBUSY.
    if (!force && vp->v_usecount > 1) {
        (void)VOP_UNLOCK(vp);
        return EBUSY;
    }
    // The root is passed as the vnode to skip, since the mount still holds it; it is disposed of
    // separately below.
    error = vflush(mp, vp, force ? FORCECLOSE : 0);
    if (error != 0) {
        (void)VOP_UNLOCK(vp);
        return error;
    }
    // Committed: every wait in the transport ends with an I/O error now.
    mutex_enter(&nmp->nm_lock);
    // Set only after the flush, which may still have to write data to the server; those requests
    // would fail if the flag were already up.
    nmp->nm_iflag |= NFSMNT_DISMINPROG;
    // An I/O thread given this mount takes the mount lock again after its
    // last buffer is done, which may be after the flush above returned:
    // the state must outlive it.
    while (nmp->nm_bufqiods > 0) {
        // The lock is released on each pass because the I/O thread needs it to finish. The count
        // is read again only with the lock held.
        mutex_exit(&nmp->nm_lock);
        (void)kpause("nfsumnt", false, 1, nullptr);
        mutex_enter(&nmp->nm_lock);
    }
    mutex_exit(&nmp->nm_lock);
    iostat_free(nmp->nm_stats);
    nmp->nm_stats = nullptr;
    (void)VOP_UNLOCK(vp);
    // Uses up the mount's reference to the root. The state is still in place at this point and is
    // freed only after the vnode has gone.
    vgone(vp);
    nmp->nm_vnode = nullptr;
    nfs_mount_state_free(mp, nmp);
    return 0;
}

}  // extern "C"

namespace {

// Vnodes that may hold data the server has not seen.
bool nfs_sync_selector(void*, struct vnode* vp) REQUIRES(*vp->v_interlock) {
    // Any dirty buffer is enough to select the vnode. An object not set up as a vnode's is
    // selected as well, so that doubt leads to a sync and not to a skipped file.
    if (vp->v_dirtyblkhd.lh_first != nullptr) return true;
    if (!UVM_OBJ_IS_VNODE(&vp->v_uobj)) return true;
    return !uvn_clean_p(&vp->v_uobj);
}

}  // namespace

extern "C" {

// Goes on after a failed vnode and returns the last error seen, so one bad file does not keep the
// others from being written.
int nfs_sync(struct mount* mp, int waitfor, kauth_cred_t cred) {
    int allerror = 0;
    struct vnode_iterator* marker = nullptr;
    vfs_vnode_iterator_init(mp, &marker);
    struct vnode* vp;
    while ((vp = vfs_vnode_iterator_next(marker, nfs_sync_selector, nullptr)) != nullptr) {
        // A vnode locked by someone else is passed over, not waited for, and does not count as an
        // error. The iterator returned it with a reference, which has to be dropped either way.
        if (vn_lock(vp, LK_EXCLUSIVE | LK_NOWAIT) != 0) {
            vrele(vp);
            continue;
        }
        // The 0, 0 range stands for the whole file. Only MNT_WAIT waits for the writes to finish.
        const int error = VOP_FSYNC(vp, cred, waitfor == MNT_WAIT ? FSYNC_WAIT : 0, 0, 0);
        if (error != 0) allerror = error;
        vput(vp);
    }
    vfs_vnode_iterator_destroy(marker);
    return allerror;
}

}  // extern "C"

namespace {

// One call on a node with nothing but its handle as arguments.  0 with
// the reply positioned after the status (and, on version 3, after the
// post-operation attributes, which are loaded); otherwise the error.  The
// caller frees c->mrep.
int nfs_fh_call(struct vnode* vp, int procnum, kauth_cred_t cred, struct lwp* l, struct nfsm_call* c) {
    struct nfs_node* np = VTONFS(vp);
    const int v3 = (VFSTONFS(vp->v_mount)->nm_flag & NFSMNT_NFSV3) != 0;
    struct nfsm_build bc{};
    struct mbuf* mreq = nfsm_reqhead(np, procnum, NFSX_FH(v3), &bc);
    nfsm_fhtom(&bc, vp, v3);
    int error = nfsm_request(np, mreq, procnum, l, cred, c);
    // A version 3 reply can carry attributes along with an error status, so they are read whenever
    // there is a reply. The request's own error takes precedence over one from reading them.
    if (c->mrep != nullptr && v3) {
        int attrflag = 0;
        const int perror = nfsm_postop_attr(&vp, &c->pc, &attrflag, 0);
        if (error == 0) error = perror;
    }
    return error;
}

// A transfer size lowered to the server's preference (unless the mount
// fixed it) and then to its maximum.
int nfs_fsinfo_size(int size, uint32_t pref, uint32_t max, bool given) {
    // The preference is rounded up and the maximum down. From 32768, a preference of 8000 gives
    // 8192, and a maximum of 8000 then gives 7680. Preferences under 512 and a maximum of 0 are
    // ignored.
    if (!given && pref < static_cast<uint32_t>(size) && pref >= NFS_FABLKSIZE)
        size = static_cast<int>((pref + NFS_FABLKSIZE - 1) & ~uint32_t{NFS_FABLKSIZE - 1});
    if (max < static_cast<uint32_t>(size) && max > 0) {
        size = static_cast<int>(max & ~uint32_t{NFS_FABLKSIZE - 1});
        // A maximum below 512, such as 300, masks to 0 and is then used as it is.
        if (size == 0) size = static_cast<int>(max);
    }
    return size;
}

// Takes the fixed part of the FSINFO reply as raw words. Words 2 and 5, the suggested multiples,
// are not used, and the file size limit fills words 7 and 8. Everything is changed under one hold
// of the lock, so the sizes and the block shift agree.
void nfs_fsinfo_apply(struct nfs_mount_state* nmp, const uint32_t* tl) {
    const uint32_t rtmax = fxdr_unsigned(tl[0]), rtpref = fxdr_unsigned(tl[1]);
    const uint32_t wtmax = fxdr_unsigned(tl[3]), wtpref = fxdr_unsigned(tl[4]);
    const uint32_t dtpref = fxdr_unsigned(tl[6]);
    const uint64_t maxfsize = fxdr_hyper(&tl[7]);
    mutex_enter(&nmp->nm_lock);
    nmp->nm_wsize = nfs_fsinfo_size(nmp->nm_wsize, wtpref, wtmax, (nmp->nm_flag & NFSMNT_WSIZE) != 0);
    nmp->nm_rsize = nfs_fsinfo_size(nmp->nm_rsize, rtpref, rtmax, (nmp->nm_flag & NFSMNT_RSIZE) != 0);
    // The reply has no maximum for directories, so the read maximum serves. The false lets the
    // server's preference lower the size even where the mount gave one.
    nmp->nm_readdirsize = nfs_fsinfo_size(nmp->nm_readdirsize, dtpref, rtmax, false);
    // A limit of 0 or one above NFS_MAXFILESIZE_V3 is replaced by that constant.
    nmp->nm_maxfilesize = maxfsize >= 1 && maxfsize <= NFS_MAXFILESIZE_V3 ? maxfsize : NFS_MAXFILESIZE_V3;
    nfs_set_bshift(nmp->nm_mountp, nmp);
    // Set only once the values are in place. While it is clear, nfs_statvfs asks again, so a
    // failed call is repeated later.
    nmp->nm_iflag |= NFSMNT_GOTFSINFO;
    mutex_exit(&nmp->nm_lock);
}

}  // namespace

extern "C" {

int nfs_fsinfo(struct nfs_mount_state* nmp, struct vnode* vp, kauth_cred_t cred, struct lwp* l) {
    struct nfsm_call c{};
    int error = nfs_fh_call(vp, NFSPROC_FSINFO, cred, l, &c);
    if (error == 0) {
        uint32_t* tl = nullptr;
        error = nfsm_dissect(&c.pc, NFSX_V3FSINFO, &tl);
        // The words may lie inside the reply, so they are used before it is freed.
        if (error == 0) nfs_fsinfo_apply(nmp, tl);
    }
    m_freem(c.mrep);
    return error;
}

}  // extern "C"

namespace {

// The server counts in bytes and the result is in 512-byte blocks: 1048576 bytes become 2048
// blocks.
void nfs_statvfs_v3(struct statvfs* sbp, const uint32_t* tl) {
    const auto tbytes = static_cast<int64_t>(fxdr_hyper(&tl[0]));
    const auto fbytes = static_cast<int64_t>(fxdr_hyper(&tl[2]));
    const auto abytes = static_cast<int64_t>(fxdr_hyper(&tl[4]));
    sbp->f_frsize = NFS_FABLKSIZE;
    const int64_t blocks = tbytes / NFS_FABLKSIZE;
    const int64_t bfree = fbytes / NFS_FABLKSIZE;
    const int64_t bavail = abytes / NFS_FABLKSIZE;
    sbp->f_blocks = static_cast<uint64_t>(blocks);
    sbp->f_bfree = static_cast<uint64_t>(bfree);
    // The reserve is what is free but not available to ordinary users. With bfree 100 and bavail
    // -20 it is 120, while f_bavail is reported as 0.
    sbp->f_bresvd = static_cast<uint64_t>(bfree - bavail);
    sbp->f_bavail = bavail < 0 ? 0 : static_cast<uint64_t>(bavail);
    sbp->f_files = fxdr_hyper(&tl[6]);
    // The free file count also serves as the available count, which is why the file reserve is 0.
    sbp->f_ffree = sbp->f_favail = fxdr_hyper(&tl[8]);
    sbp->f_fresvd = 0;
}

// Version 2 counts in blocks of the server's own size, word 1, so no conversion is needed. Word 0,
// the transfer size, is not used.
void nfs_statvfs_v2(struct statvfs* sbp, const uint32_t* tl) {
    sbp->f_frsize = fxdr_unsigned(tl[1]);
    // Reads each 32-bit count as signed and widens it, so 0xfffffffb becomes -5 in 64 bits and not
    // 4294967291.
    const auto sext = [](uint32_t w) { return static_cast<uint64_t>(int64_t{static_cast<int32_t>(w)}); };
    sbp->f_blocks = sext(fxdr_unsigned(tl[2]));
    sbp->f_bfree = sext(fxdr_unsigned(tl[3]));
    sbp->f_bavail = sext(fxdr_unsigned(tl[4]));
    sbp->f_bresvd = 0;
    // The version 2 reply has no file counts.
    sbp->f_files = sbp->f_ffree = sbp->f_favail = sbp->f_fresvd = 0;
}

}  // namespace

extern "C" {

int nfs_statvfs(struct mount* mp, struct statvfs* sbp) {
    struct nfs_mount_state* nmp = VFSTONFS(mp);
    struct vnode* vp = nmp->nm_vnode;
    struct lwp* l = curlwp;
    const bool v3 = (nmp->nm_flag & NFSMNT_NFSV3) != 0;
    kauth_cred_t cred = kauth_cred_alloc();
    // Asked first because the answer can lower the transfer sizes reported as f_iosize below. Its
    // failure is ignored: the statistics can be fetched without it.
    if (v3 && (nmp->nm_iflag & NFSMNT_GOTFSINFO) == 0) (void)nfs_fsinfo(nmp, vp, cred, l);

    struct nfsm_call c{};
    uint32_t* tl = nullptr;
    int error = nfs_fh_call(vp, NFSPROC_FSSTAT, cred, l, &c);
    if (error == 0) error = nfsm_dissect(&c.pc, v3 ? NFSX_V3FSSTAT : NFSX_V2STATFS, &tl);
    kauth_cred_free(cred);
    if (error != 0) {
        if (c.mrep != nullptr && c.mrep->m_next != nullptr)
            kern::printf("nfs_vfsops: nfs_statvfs would lose buffers\n");
        m_freem(c.mrep);
        return error;
    }
    // The mount's own flags: the NFS option bits share values with other
    // meanings there (soft 0x1 would read as read-only).
    sbp->f_flag = static_cast<uint32_t>(mp->mnt_flag);
    sbp->f_iosize = static_cast<uint32_t>(nmp->nm_rsize < nmp->nm_wsize ? nmp->nm_rsize : nmp->nm_wsize);
    sbp->f_bsize = NFS_FABLKSIZE;
    if (v3)
        nfs_statvfs_v3(sbp, tl);
    else
        nfs_statvfs_v2(sbp, tl);
    sbp->f_namemax = NFS_MAXNAMLEN;
    // Freed only after the words at tl have been decoded, as they may lie inside the reply.
    m_freem(c.mrep);
    copy_statvfs_info(sbp, mp);
    return 0;
}

// Reverses nfs_vptofh: a 4-byte header whose length includes itself, then the server's handle. A
// 32-byte version 2 handle therefore has a fid_len of 36. On success the vnode is returned locked
// and referenced.
int nfs_fhtovp(struct mount* mp, struct fid* fhp, struct vnode** vpp) {
    *vpp = nullptr;
    const int fidlen = fhp->fid_len;
    if (fidlen < 4 || fidlen % 4 != 0) return EINVAL;
    const int fhsize = fidlen - 4;
    if ((VFSTONFS(mp)->nm_flag & NFSMNT_NFSV3) != 0 ? (fhsize < 1 || fhsize > NFSX_V3FHMAX)
                                                     : fhsize != NFSX_V2FH)
        return EINVAL;
    struct nfs_node* np = nullptr;
    int error = nfs_nget(mp, reinterpret_cast<const uint8_t*>(fhp) + 4, fhsize, &np);
    if (error != 0) return error;
    struct vnode* vp = NFSTOV(np);
    struct vattr va;
    // Fetching the attributes tests the handle. If that fails, as for a stale handle, the vnode is
    // released and *vpp stays null.
    error = VOP_GETATTR(vp, &va, kauth_cred_get());
    if (error != 0) {
        vput(vp);
        return error;
    }
    *vpp = vp;
    return 0;
}

// The needed size is stored even when the buffer is too small, so a caller can ask with a small
// buffer, get E2BIG and come back with the right one. In that case fhp is not written.
int nfs_vptofh(struct vnode* vp, struct fid* fhp, size_t* fh_size) {
    const struct nfs_node* np = VTONFS(vp);
    const size_t need = static_cast<size_t>(np->n_fhsize) + 4;
    const size_t have = *fh_size;
    *fh_size = need;
    if (have < need) return E2BIG;
    // The length in the first two bytes covers the header, and the other two are set to 0 so that
    // equal handles give equal bytes.
    const uint16_t head[2] = {static_cast<uint16_t>(need), 0};
    memcpy(fhp, head, sizeof head);
    memcpy(reinterpret_cast<uint8_t*>(fhp) + 4, np->n_fhp, static_cast<size_t>(np->n_fhsize));
    return 0;
}

}  // extern "C"

namespace {

// The root mount made of the boot configuration's record; the argument
// record's pointers are taken from the record itself.
int nfs_mountroot_mount(struct nfs_bootinfo* nd, struct mount** mpp, struct vnode** vpp, struct lwp* l) {
    struct nfs_bootmount* ndm = &nd->nd_root;
    struct mount* mp = nullptr;
    int error = vfs_rootmountalloc(nfs_vfsops.vfs_name, "/", &mp);
    if (error != 0) return error;
    mp->mnt_flag &= ~MNT_RDONLY;
    struct mbuf* m = m_get(MBUF_WAIT, MT_SONAME);
    if (m == nullptr) panic("nfs_mountroot: mget soname for %s", "/");
    const auto* sa = reinterpret_cast<const struct sockaddr*>(&ndm->ndm_saddr);
    // The length comes from the boot record, so it is held to the size of the field it describes.
    const size_t salen = sa->sa_len <= sizeof ndm->ndm_saddr ? sa->sa_len : sizeof ndm->ndm_saddr;
    memcpy(mtod(m, void*), sa, salen);
    m->m_len = static_cast<int>(salen);
    ndm->ndm_host[sizeof ndm->ndm_host - 1] = '\0';
    // The handle pointer leads into nd itself, so nd has to stay allocated until mountnfs has
    // returned.
    ndm->ndm_args.fh = ndm->ndm_fh;
    error = mountnfs(&ndm->ndm_args, mp, m, "/", ndm->ndm_host, vpp, l);
    if (error != 0) {
        // mountnfs has already freed the address and its own state, so only the busy hold and the
        // mount structure are left to undo.
        vfs_unbusy(mp, false, nullptr);
        vfs_destroy(mp);
        return error;
    }
    *mpp = mp;
    return 0;
}

}  // namespace

extern "C" {

// Returns ENODEV when the root device is not a network interface. The boot record is needed only
// until the mount is made and is freed on every path after its allocation; the network set up by
// nfs_boot_init is taken down only when the mount fails.
int nfs_mountroot(void) {
    struct lwp* l = curlwp;
    if (root_device == nullptr || device_class(root_device) != DEVCLASS_IFNET) return ENODEV;
    // The clock may not have been set: a root whose times read before
    // 1970 plus a minute would look older than any cache entry.
    if (time_second < 60) {
        struct timespec ts = {60, 0};
        tc_setclock(&ts);
    }
    auto* nd = static_cast<struct nfs_bootinfo*>(kmem_zalloc(sizeof(struct nfs_bootinfo), KM_SLEEPOK));
    if (nd == nullptr) return ENOMEM;
    int error = nfs_boot_init(nd, l);
    if (error != 0) {
        kmem_free(nd, sizeof *nd);
        return error;
    }
    struct mount* mp = nullptr;
    struct vnode* vp = nullptr;
    error = nfs_mountroot_mount(nd, &mp, &vp, l);
    if (error != 0) {
        kern::printf("nfs_mountroot: mount %s failed: %d\n", "/", error);
        nfs_boot_cleanup(nd, l);
        kmem_free(nd, sizeof *nd);
        return error;
    }
    // Printed before the record that holds the name is freed.
    kern::printf("root on %s\n", nd->nd_root.ndm_host);
    kmem_free(nd, sizeof *nd);

    mountlist_append(mp);
    // The mount keeps the root's reference; the root-mount loop takes its
    // own for the system's root directory.
    rootvnode = vp;
    mp->mnt_vnodecovered = nullptr;
    vfs_unbusy(mp, false, nullptr);
    struct vattr attr;
    (void)vn_lock(vp, LK_SHARED | LK_RETRY);
    error = VOP_GETATTR(vp, &attr, l->l_cred);
    (void)VOP_UNLOCK(vp);
    if (error != 0) panic("nfs_mountroot: getattr for root");
    // Gives the system the root's last access time as an estimate of the current time.
    setrootfstime(static_cast<uint64_t>(attr.va_atime.tv_sec));
    return 0;
}

}  // extern "C"

namespace {

// These four operations are not supported and say so, which keeps the operation table complete.
int nfs_quotactl(struct mount*, struct quotactl_args*) { return EOPNOTSUPP; }
int nfs_snapshot(struct mount*, struct vnode*, struct timespec*) { return EOPNOTSUPP; }
int nfs_suspendctl(struct mount*, int) { return EOPNOTSUPP; }
int nfs_vfs_fsync(struct vnode*, int) { return EOPNOTSUPP; }

}  // namespace

extern "C" {

// nfs_vfs_done takes the I/O threads, the event code and the node code down in the opposite order,
// so the threads are gone before the nodes they work on.
void nfs_vfs_init(void) {
    nfs_init();
    nfs_node_init();
    nfs_kqinit();
    nfs_iodinit();
    // Allows 256 bytes for each page of memory. With 4096-byte pages that is a sixteenth: 262144
    // pages, or 1 GB, give 64 MB.
    nfs_commitsize = static_cast<int>(uvmexp.npages) << 8;
}

void nfs_vfs_done(void) {
    nfs_iodfini();
    nfs_kqfini();
    nfs_node_done();
}

}  // extern "C"

// The table through which the kernel reaches this file system. mountnfs and the root mount both
// take the type's name from it.
struct vfsops nfs_vfsops = {
    .vfs_name = "nfs",
    .vfs_min_mount_data = sizeof(struct nfs_args),
    .vfs_mount = nfs_mount,
    .vfs_start = nfs_start,
    .vfs_unmount = nfs_unmount,
    .vfs_root = nfs_root,
    .vfs_quotactl = nfs_quotactl,
    .vfs_statvfs = nfs_statvfs,
    .vfs_sync = nfs_sync,
    .vfs_vget = nfs_vget,
    .vfs_loadvnode = nfs_loadvnode,
    .vfs_fhtovp = nfs_fhtovp,
    .vfs_vptofh = nfs_vptofh,
    .vfs_init = nfs_vfs_init,
    .vfs_reinit = nullptr,
    .vfs_done = nfs_vfs_done,
    .vfs_mountroot = nfs_mountroot,
    .vfs_snapshot = nfs_snapshot,
    .vfs_extattrctl = vfs_stdextattrctl,
    .vfs_suspendctl = nfs_suspendctl,
    .vfs_renamelock_enter = genfs_renamelock_enter,
    .vfs_renamelock_exit = genfs_renamelock_exit,
    .vfs_fsync = nfs_vfs_fsync,
    .vfs_opv_descs = nfs_vnodeopv_descs,
    .vfs_refcount = 0,
    .vfs_list = {nullptr, nullptr},
};

extern "C" {

// Works on a copy of the node that points at a local value, so a write does not touch
// nfs_niothreads directly. A plain read ends after the lookup; a new value goes through
// nfs_set_niothreads, whose error is returned to the writer.
int sysctl_vfs_nfs_iothreads(SYSCTLFN_ARGS) {
    struct sysctlnode node = *rnode;
    int val = nfs_niothreads;
    node.sysctl_data = &val;
    const int error = sysctl_lookup(SYSCTLFN_CALL(&node));
    if (error != 0 || newp == nullptr) return error;
    return nfs_set_niothreads(val);
}

}  // extern "C"

namespace {

// Numeric names: the thread count is at CTL_VFS, 2, 2 and the statistics are at CTL_VFS, 2, 1.
constexpr int kVfsNfs = 2;
constexpr int kNfsNfsstats = 1;
constexpr int kNfsIothreads = 2;

// The parent node has to be created first, since the other two are placed below it by number.
void nfs_sysctl_setup(struct sysctllog** clog) {
    (void)sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "nfs", "NFS vfs options",
                         nullptr, 0, nullptr, 0, CTL_VFS, kVfsNfs, SYSCTL_PATH_END);
    (void)sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_STRUCT,
                         "nfsstats", "NFS operation statistics", nullptr, 0, &nfsstats, sizeof nfsstats, CTL_VFS,
                         kVfsNfs, kNfsNfsstats, SYSCTL_PATH_END);
    (void)sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_INT,
                         "iothreads", "Number of NFS client processes desired", sysctl_vfs_nfs_iothreads, 0,
                         nullptr, 0, CTL_VFS, kVfsNfs, kNfsIothreads, SYSCTL_PATH_END);
}

}  // namespace

// Leaves attaching and detaching to the common file-system module code, giving it the operation
// table, the log and the function that creates the nodes.
extern "C" int nfs_modcmd(modcmd_t cmd, void*) { return vfs_modcmd(cmd, &nfs_vfsops, &nfs_clog, nfs_sysctl_setup); }

extern const modinfo_t modinfo_nfs = {MODULE_API_VERSION, MODULE_CLASS_VFS, nfs_modcmd, "nfs", nullptr};
