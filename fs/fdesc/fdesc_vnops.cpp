// fdesc's vnode operations.  Every answer is about the calling thread's
// process: its descriptor table for "fd" and the descriptor nodes, its
// session for "tty".  A descriptor node's type follows the file last
// examined through it and goes back to VNON when the node is inactive.

#include "fs/fdesc/fdesc.h"

#include "fs/procfs/procfs.h"
#include "lib/libkern/libkern.h"
#include "sys/conf.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "sys/timevar.h"
#include "sys/uio.h"
#include "sys/vattr.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "vfs/miscfs/genfs/genfs.h"

extern "C" {
// Answers the vnode operations by switching on the node type that fdesc_loadvnode stored. Lookup
// turns a name into an index and gets the vnode from the cache; open, getattr, setattr and
// kqfilter on a descriptor node then work on the file now behind fd_fd in the calling process,
// which may have been closed since the lookup. Listings walk numbered entries, whose numbers
// double as the directory offset. The "tty" node passes its I/O to the device devctty. The table
// at the end binds these functions to the operations, and this pointer is what vnodes carry as
// v_op.
int (**fdesc_vnodeop_p)(void*);
}

namespace {

// Fixed size for each record. Ten bytes suffice even for the largest int, 2147483647, which has
// ten digits.
constexpr size_t kReclen = 24;  // listing records: names up to 10 bytes
constexpr int kRootEntries = 5;
// What polling reports as ready on nodes other than "tty". Asking for POLLIN, POLLPRI and POLLOUT
// gives back POLLIN and POLLOUT.
constexpr uint32_t kPlainPollEvents = POLLIN | POLLOUT | POLLRDNORM;

struct fdesc_target {
    uint64_t ft_fileno;
    uint8_t ft_type;
    uint8_t ft_namlen;
    const char* ft_name;
};

// The position in this table is the entry number used as listing offset, and root_listed depends
// on it: entries 1 to 3 must stay the links of descriptors 0 to 2.
constexpr struct fdesc_target fdesc_targets[kRootEntries] = {
    {FD_DEVFD, DT_DIR, 2, "fd"},     {FD_STDIN, DT_LNK, 5, "stdin"}, {FD_STDOUT, DT_LNK, 6, "stdout"},
    {FD_STDERR, DT_LNK, 6, "stderr"}, {FD_CTTY, DT_UNKNOWN, 3, "tty"},
};

// Needs both the process flag and a terminal vnode in the session. proc_lock keeps the process
// group and session in place while the pointers are followed.
bool has_ctty() {
    struct proc* p = curlwp->l_proc;
    mutex_guard g(proc_lock);
    return (p->p_lflag & PL_CONTROLT) != 0 && p->p_pgrp != nullptr && p->p_pgrp->pg_session->s_ttyvp != nullptr;
}

// The size of the calling process's descriptor table.
uint32_t table_size() { return curlwp->l_fd->fd_slots->sa_count; }

// True if the calling process has fd open now. fd_getfile takes a reference on success, which must
// be given back here; the answer can be out of date as soon as it is returned.
bool fd_open(unsigned fd) {
    if (fd_getfile(fd) == nullptr) return false;
    fd_putfile(fd);
    return true;
}

// Compares lengths first, because the component is counted and need not end in a null byte.
bool named(const struct componentname* cnp, const char* name) {
    return strlen(name) == cnp->namelen && memcmp(name, cnp->name, cnp->namelen) == 0;
}

// The links are found even when their descriptor is closed; just the listing hides them. "tty"
// without a controlling terminal gives ENXIO, which sets it apart from an unknown name.
int lookup_root(const struct componentname* cnp, uint32_t* ix) {
    static const struct {
        const char* name;
        uint32_t ix;
    } names[] = {{"fd", FD_DEVFD}, {"stdin", FD_STDIN}, {"stdout", FD_STDOUT}, {"stderr", FD_STDERR}};
    for (const auto& n : names) {
        if (named(cnp, n.name)) {
            *ix = n.ix;
            return 0;
        }
    }
    if (!named(cnp, "tty")) return ENOENT;
    if (!has_ctty()) return ENXIO;
    *ix = FD_CTTY;
    return 0;
}

// Decimal digits naming an open descriptor.  The value never grows past
// the table size, so no name can overflow it; a name that is not the last
// component of the path ends in "/", which is not a digit.
int lookup_devfd(const struct componentname* cnp, uint32_t* ix) {
    const uint32_t size = table_size();
    uint32_t fd = 0;
    size_t i = 0;
    for (; i < cnp->namelen; i++) {
        const char c = cnp->name[i];
        if (c < '0' || c > '9') return ENOENT;
        fd = fd * 10 + static_cast<uint32_t>(c - '0');
        // Stopping here bounds the value: before the test it is at most (size - 1) * 10 + 9,
        // however long the name is.
        if (fd >= size) break;
    }
    if (!(cnp->flags & NL_LAST)) return ENOENT;
    // Tells a number just out of range from one with characters left over. With a table of 20,
    // "25" stops at its last digit and gives EBADF, while "200" stops at "20" with a digit unread
    // and gives ENOENT.
    if (fd >= size) return i + 1 == cnp->namelen ? EBADF : ENOENT;
    if (!fd_open(fd)) return EBADF;
    *ix = FD_DESC + fd;
    return 0;
}

// Whole seconds only: a boot time of 5000 s and 77 ns is reported as 5000 s and 0 ns.
void times_of_boot(struct vattr* vap) {
    vap->va_atime = {boottime.tv_sec, 0};
    vap->va_mtime = vap->va_atime;
    vap->va_ctime = vap->va_atime;
}

// Attributes of nodes with no file behind them. The caller must have handled descriptor nodes
// already, since the default case describes a directory and would take them for one.
void fixed_attr(struct vnode* vp, struct fdesc_node* fd, struct vattr* vap) {
    vattr_null(vap);
    vap->va_fileid = fd->fd_ix;
    vap->va_uid = vap->va_gid = 0;
    vap->va_fsid = vp->v_mount->mnt_stat.f_fsidx[0];
    vap->va_blocksize = 512;
    times_of_boot(vap);
    vap->va_gen = vap->va_flags = 0;
    vap->va_bytes = 0;
    switch (fd->fd_type) {
    case Flink:
        vap->va_type = VLNK;
        vap->va_mode = 0555;
        vap->va_nlink = 1;
        vap->va_size = strlen(fd->fd_link);
        vap->va_rdev = 0;
        break;
    case Fctty:
        vap->va_type = VCHR;
        vap->va_mode = 0666;
        vap->va_nlink = 1;
        vap->va_size = 0;
        vap->va_rdev = devctty;
        break;
    default:
        vap->va_type = VDIR;
        vap->va_mode = 0555;
        vap->va_nlink = 2;
        vap->va_size = 512;
        vap->va_rdev = 0;
        break;
    }
}

// Used for files that are not vnodes. Kinds other than sockets and pipes have no matching vnode
// type and become VBAD.
enum vtype stat_vtype(const struct file* fp) {
    if (fp->f_type == FTYPE_SOCKET) return VSOCK;
    if (fp->f_type == FTYPE_PIPE) return VFIFO;
    return VBAD;
}

int stat_attr(struct file* fp, struct vattr* vap) {
    struct stat st;
    memset(&st, 0, sizeof st);
    // The record is filled before vap is touched, so a failing fo_stat leaves the caller's
    // attributes as they were.
    const int error = fp->f_ops->fo_stat(fp, &st);
    if (error != 0) return error;
    vattr_null(vap);
    vap->va_type = stat_vtype(fp);
    vap->va_mode = st.st_mode;
    vap->va_nlink = st.st_nlink;
    vap->va_uid = st.st_uid;
    vap->va_gid = st.st_gid;
    vap->va_fsid = st.st_dev;
    vap->va_fileid = st.st_ino;
    vap->va_size = static_cast<uint64_t>(st.st_size);
    vap->va_blocksize = static_cast<int32_t>(st.st_blksize);
    vap->va_atime = {st.st_atimespec.tv_sec, static_cast<int32_t>(st.st_atimespec.tv_nsec)};
    vap->va_mtime = {st.st_mtimespec.tv_sec, static_cast<int32_t>(st.st_mtimespec.tv_nsec)};
    vap->va_ctime = {st.st_ctimespec.tv_sec, static_cast<int32_t>(st.st_ctimespec.tv_nsec)};
    vap->va_gen = st.st_gen;
    vap->va_flags = st.st_flags;
    vap->va_rdev = st.st_rdev;
    // st_blocks counts 512-byte units whatever the preferred I/O size.
    vap->va_bytes = static_cast<uint64_t>(st.st_blocks) * 512;
    return 0;
}

// Takes the attributes from the open file itself, so the owner, mode and file id are those of the
// file and not of the fdesc node. The reference from fd_getfile keeps the file alive throughout,
// and both branches must reach the fd_putfile below.
int desc_attr(struct fdesc_node* fd, struct vattr* vap, kauth_cred_t cred) {
    const unsigned n = static_cast<unsigned>(fd->fd_fd);
    struct file* fp = fd_getfile(n);
    if (fp == nullptr) return EBADF;
    int error;
    if (fp->f_type == FTYPE_VNODE) {
        auto* vp = static_cast<struct vnode*>(fp->f_vnode);
        (void)vn_lock(vp, LK_SHARED | LK_RETRY);
        error = VOP_GETATTR(vp, vap, cred);
        (void)VOP_UNLOCK(vp);
        // Clears the execute bits, so a directory of mode 0555 shows as 0444. For directories
        // these bits mean search, and fdesc_lookup answers ENOTDIR on a descriptor node.
        if (error == 0 && vap->va_type == VDIR) vap->va_mode &= ~0111u;
    } else {
        error = stat_attr(fp, vap);
    }
    fd_putfile(n);
    return error;
}

struct listing {
    struct uio* uio;
    struct procfs_cookies ck;
};

// Copies out one record for entry i. The caller must have checked that kReclen bytes of room
// remain.
int emit(struct listing* ls, int64_t i, uint64_t fileno, uint8_t type, const char* name, size_t namlen) {
    struct dirent d;
    // Just the first kReclen bytes are cleared because no more are copied out; the padding after a
    // short name then holds zeros and not old stack contents.
    memset(&d, 0, kReclen);
    d.d_fileno = fileno;
    d.d_reclen = kReclen;
    d.d_namlen = static_cast<uint16_t>(namlen);
    d.d_type = type;
    memcpy(d.d_name, name, namlen);
    const int error = uiomove(&d, kReclen, ls->uio);
    if (error != 0) return error;
    // Noted after the copy has succeeded, so that cookies and delivered records stay in step.
    procfs_cookie_note(&ls->ck, i);
    return 0;
}

bool root_listed(int64_t i) {
    if (i == 0) return true;
    // Entry 1 is "stdin", hence descriptor i - 1.
    if (i <= 3) return fd_open(static_cast<unsigned>(i - 1));
    return has_ctty();
}

// Hidden entries advance *ip but use no room. On a failed copy *ip still names the entry that
// failed, and the next listing can start there.
int list_root(struct listing* ls, int64_t* ip) {
    for (; *ip < kRootEntries && ls->uio->uio_resid >= kReclen; (*ip)++) {
        if (!root_listed(*ip)) continue;
        const struct fdesc_target& t = fdesc_targets[*ip];
        const int error = emit(ls, *ip, t.ft_fileno, t.ft_type, t.ft_name, t.ft_namlen);
        if (error != 0) return error;
    }
    return 0;
}

// Entries 0 and 1 are "." and ".."; entry i >= 2 is descriptor i - 2.
int list_devfd(struct listing* ls, int64_t* ip) {
    const int64_t end = static_cast<int64_t>(table_size()) + 2;
    for (; *ip < end && ls->uio->uio_resid >= kReclen; (*ip)++) {
        int error;
        if (*ip < 2) {
            // One literal serves both names: entry 0 takes its first byte, ".", and entry 1 takes
            // both.
            error = emit(ls, *ip, FD_ROOT, DT_DIR, "..", static_cast<size_t>(*ip + 1));
        } else {
            const int64_t fd = *ip - 2;
            if (!fd_open(static_cast<unsigned>(fd))) continue;
            char name[12];
            const int n = snprintf(name, sizeof name, "%d", static_cast<int>(fd));
            error = emit(ls, *ip, static_cast<uint64_t>(fd) + 4, DT_UNKNOWN, name, static_cast<size_t>(n));
        }
        if (error != 0) return error;
    }
    return 0;
}

// vattr_null marks fields as VNOVAL, meaning no change asked. The cast brings that value to the
// 32-bit width of the fields tested.
bool va_set(uint32_t v) { return v != static_cast<uint32_t>(VNOVAL); }

const struct cdevsw* ctty_sw() {
    // The major number is checked against the table limit before it is used for the lookup.
    if (devctty == NODEV || devsw_major(devctty) >= static_cast<uint32_t>(max_cdevsws)) return nullptr;
    return cdevsw_lookup(devctty);
}

}  // namespace

extern "C" {

// Returns the vnode referenced but not locked. On failure the result pointer is null, including
// the early ENOTDIR return, because it is cleared first.
int fdesc_lookup(void* v) {
    auto* a = static_cast<struct vop_lookup_args*>(v);
    struct vnode* dvp = a->a_dvp;
    struct componentname* cnp = a->a_cnp;
    *a->a_vpp = nullptr;
    if (cnp->namelen == 1 && cnp->name[0] == '.') {
        // "." is the directory the caller already has, so an extra reference is enough and the
        // cache is not asked.
        vref(dvp);
        *a->a_vpp = dvp;
        return 0;
    }
    uint32_t ix = 0;
    int error;
    switch (VTOFDESC(dvp)->fd_type) {
    case Froot: error = lookup_root(cnp, &ix); break;
    case Fdevfd:
        if (cnp->namelen == 2 && cnp->name[0] == '.' && cnp->name[1] == '.') {
            ix = FD_ROOT;
            error = 0;
        } else {
            error = lookup_devfd(cnp, &ix);
        }
        break;
    default: return ENOTDIR;
    }
    if (error == 0) error = fdesc_allocvp(dvp->v_mount, ix, a->a_vpp);
    if (error != 0) {
        *a->a_vpp = nullptr;
        return error;
    }
    // fdesc_inactive resets the type to VNON but leaves the node cached, and a cached node does
    // not go through fdesc_loadvnode again; the type must be restored on each lookup.
    if (ix == FD_CTTY) (*a->a_vpp)->v_type = VCHR;
    return 0;
}

int fdesc_open(void* v) {
    auto* a = static_cast<struct vop_open_args*>(v);
    struct fdesc_node* fd = VTOFDESC(a->a_vp);
    switch (fd->fd_type) {
    case Fdesc:
        // The open path answers this code with a duplicate of fd_fd,
        // refusing access modes that file does not allow.
        curlwp->l_dupfd = fd->fd_fd;
        return E_DUP_OPEN;
    case Fctty: return cdev_open(devctty, a->a_mode, 0, curlwp);
    default: return 0;
    }
}

int fdesc_getattr(void* v) {
    auto* a = static_cast<struct vop_getattr_args*>(v);
    struct vnode* vp = a->a_vp;
    struct fdesc_node* fd = VTOFDESC(vp);
    if (fd->fd_type == Fdesc) {
        const int error = desc_attr(fd, a->a_vap, a->a_cred);
        if (error != 0) return error;
    } else {
        fixed_attr(vp, fd, a->a_vap);
    }
    // For descriptor nodes this is where VNON turns into a real type, such as VFIFO for a pipe.
    vp->v_type = a->a_vap->va_type;
    return 0;
}

// The root, "fd" and the links take no changes.  For a descriptor (which
// must be open) and "tty", owner, group, mode and flags cannot change;
// size and times are taken and ignored so that truncating opens succeed.
int fdesc_setattr(void* v) {
    auto* a = static_cast<struct vop_setattr_args*>(v);
    struct fdesc_node* fd = VTOFDESC(a->a_vp);
    const struct vattr* vap = a->a_vap;
    if (fd->fd_type == Froot || fd->fd_type == Fdevfd || fd->fd_type == Flink) return EACCES;
    // Tested before the fields, so a closed descriptor gives EBADF whatever change was asked.
    if (fd->fd_type == Fdesc && !fd_open(static_cast<unsigned>(fd->fd_fd))) return EBADF;
    if (va_set(vap->va_uid) || va_set(vap->va_gid) || va_set(vap->va_mode) || va_set(vap->va_flags))
        return EOPNOTSUPP;
    return 0;
}

// Works for "tty" alone. The vnode lock is dropped around the device call because a terminal read
// can wait for input without limit, and other users of the node would wait with it. It is taken
// again since the caller expects the vnode locked on return.
int fdesc_read(void* v) {
    auto* a = static_cast<struct vop_read_args*>(v);
    struct vnode* vp = a->a_vp;
    if (VTOFDESC(vp)->fd_type != Fctty) return EOPNOTSUPP;
    (void)VOP_UNLOCK(vp);
    const int error = cdev_read(devctty, a->a_uio, a->a_ioflag);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    return error;
}

int fdesc_write(void* v) {
    auto* a = static_cast<struct vop_write_args*>(v);
    struct vnode* vp = a->a_vp;
    if (VTOFDESC(vp)->fd_type != Fctty) return EOPNOTSUPP;
    (void)VOP_UNLOCK(vp);
    const int error = cdev_write(devctty, a->a_uio, a->a_ioflag);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    return error;
}

int fdesc_ioctl(void* v) {
    auto* a = static_cast<struct vop_ioctl_args*>(v);
    if (VTOFDESC(a->a_vp)->fd_type != Fctty) return EOPNOTSUPP;
    return cdev_ioctl(devctty, a->a_command, a->a_data, a->a_fflag, curlwp);
}

int fdesc_poll(void* v) {
    auto* a = static_cast<struct vop_poll_args*>(v);
    // The result is a set of events, not an error number, which is also why a missing driver is
    // reported below as POLLERR.
    if (VTOFDESC(a->a_vp)->fd_type != Fctty) return a->a_events & static_cast<int>(kPlainPollEvents);
    const struct cdevsw* sw = ctty_sw();
    if (sw == nullptr || sw->d_poll == nullptr) return POLLERR;
    return sw->d_poll(devctty, a->a_events, curlwp);
}

int fdesc_kqfilter(void* v) {
    auto* a = static_cast<struct vop_kqfilter_args*>(v);
    struct fdesc_node* fd = VTOFDESC(a->a_vp);
    switch (fd->fd_type) {
    case Fdesc: {
        const unsigned n = static_cast<unsigned>(fd->fd_fd);
        struct file* fp = fd_getfile(n);
        if (fp == nullptr) return EPERM;
        // The knote goes to the file behind the descriptor, so events come from that file and not
        // from this node.
        const int error = fp->f_ops->fo_kqfilter(fp, a->a_kn);
        fd_putfile(n);
        return error;
    }
    case Fctty: {
        const struct cdevsw* sw = ctty_sw();
        if (sw == nullptr || sw->d_kqfilter == nullptr) return ENXIO;
        return sw->d_kqfilter(devctty, a->a_kn);
    }
    default: return genfs_kqfilter(v);
    }
}

int fdesc_link(void* v) {
    auto* a = static_cast<struct vop_link_args*>(v);
    VOP_ABORTOP(a->a_dvp, a->a_cnp);
    vput(a->a_dvp);
    return EROFS;
}

int fdesc_symlink(void* v) {
    auto* a = static_cast<struct vop_symlink_args*>(v);
    VOP_ABORTOP(a->a_dvp, a->a_cnp);
    return EROFS;
}

int fdesc_readlink(void* v) {
    auto* a = static_cast<struct vop_readlink_args*>(v);
    struct vnode* vp = a->a_vp;
    if (vp->v_type != VLNK) return EPERM;
    struct fdesc_node* fd = VTOFDESC(vp);
    // Reached when fdesc_getattr gave a descriptor node the type VLNK from its file; such a node
    // has no fd_link to copy.
    if (fd->fd_type != Flink) return EOPNOTSUPP;
    // Copies the text without its null byte: four bytes for "fd/0".
    return uiomove(const_cast<char*>(fd->fd_link), strlen(fd->fd_link), a->a_uio);
}

// The offset is an entry number, not a byte count. Reading "fd" from offset 5 starts at entry 5,
// descriptor 3. Room for at least one record is required up front, so a short buffer gives EINVAL
// and cannot be mistaken for the end of the directory.
int fdesc_readdir(void* v) {
    auto* a = static_cast<struct vop_readdir_args*>(v);
    struct uio* uio = a->a_uio;
    struct fdesc_node* fd = VTOFDESC(a->a_vp);
    if (uio->uio_resid < kReclen || uio->uio_offset < 0) return EINVAL;
    if (fd->fd_type == Fdesc) return ENOTDIR;
    if (fd->fd_type == Fctty || fd->fd_type == Flink) return 0;
    int64_t i = uio->uio_offset;
    struct listing ls = {uio, {nullptr, 0, 0}};
    int error;
    if (fd->fd_type == Froot) {
        if (i >= kRootEntries) return 0;
        // An upper bound on the records still to come; entries that are hidden use no cookie.
        procfs_cookies_alloc(&ls.ck, a, kRootEntries - i, kReclen);
        error = list_root(&ls, &i);
    } else {
        procfs_cookies_alloc(&ls.ck, a, static_cast<int64_t>(table_size()) + 2, kReclen);
        error = list_devfd(&ls, &i);
    }
    procfs_cookies_hand(&ls.ck, a, error);
    // uiomove has advanced the offset by 24 for each record, so it is overwritten with the next
    // entry number. This happens after an error too.
    uio->uio_offset = i;
    return error;
}

// Forgets the type of descriptor and "tty" nodes, because the next user may be another process
// with another file under the same number. Declining the recycle keeps the vnode in the cache.
int fdesc_inactive(void* v) {
    auto* a = static_cast<struct vop_inactive_args*>(v);
    struct vnode* vp = a->a_vp;
    const fdntype t = VTOFDESC(vp)->fd_type;
    if (t == Fdesc || t == Fctty) vp->v_type = VNON;
    *a->a_recycle = false;
    (void)VOP_UNLOCK(vp);
    return 0;
}

int fdesc_reclaim(void* v) {
    struct vnode* vp = static_cast<struct vop_reclaim_args*>(v)->a_vp;
    struct fdesc_node* fd = VTOFDESC(vp);
    vp->v_data = nullptr;
    // The cache key lives in fd, so the entry must go before the memory is freed.
    vcache_remove(vp->v_mount, &fd->fd_ix, sizeof fd->fd_ix);
    kmem_free(fd, sizeof *fd);
    return 0;
}

int fdesc_print(void*) {
    kern::printf("tag VT_NON, fdesc vnode\n");
    return 0;
}


}  // extern "C"

namespace {

// Operations with no entry of their own fall to the default in the first row. The null pair ends
// the table.
const struct vnodeopv_entry_desc fdesc_vnodeop_entries[] = {
    {&vop_default_desc, vn_default_error},
    {&vop_lookup_desc, fdesc_lookup},
    {&vop_create_desc, genfs_eopnotsupp},
    {&vop_mknod_desc, genfs_eopnotsupp},
    {&vop_open_desc, fdesc_open},
    {&vop_close_desc, genfs_nullop},
    {&vop_access_desc, genfs_nullop},
    {&vop_getattr_desc, fdesc_getattr},
    {&vop_setattr_desc, fdesc_setattr},
    {&vop_read_desc, fdesc_read},
    {&vop_write_desc, fdesc_write},
    {&vop_fallocate_desc, genfs_eopnotsupp},
    {&vop_fdiscard_desc, genfs_eopnotsupp},
    {&vop_fcntl_desc, genfs_fcntl},
    {&vop_ioctl_desc, fdesc_ioctl},
    {&vop_poll_desc, fdesc_poll},
    {&vop_kqfilter_desc, fdesc_kqfilter},
    {&vop_revoke_desc, genfs_revoke},
    {&vop_mmap_desc, genfs_eopnotsupp},
    {&vop_fsync_desc, genfs_nullop},
    {&vop_seek_desc, genfs_seek},
    {&vop_remove_desc, genfs_eopnotsupp},
    {&vop_link_desc, fdesc_link},
    {&vop_rename_desc, genfs_eopnotsupp},
    {&vop_mkdir_desc, genfs_eopnotsupp},
    {&vop_rmdir_desc, genfs_eopnotsupp},
    {&vop_symlink_desc, fdesc_symlink},
    {&vop_readdir_desc, fdesc_readdir},
    {&vop_readlink_desc, fdesc_readlink},
    {&vop_abortop_desc, genfs_abortop},
    {&vop_inactive_desc, fdesc_inactive},
    {&vop_reclaim_desc, fdesc_reclaim},
    {&vop_lock_desc, genfs_lock},
    {&vop_unlock_desc, genfs_unlock},
    {&vop_bmap_desc, genfs_badop},
    {&vop_strategy_desc, genfs_badop},
    {&vop_print_desc, fdesc_print},
    {&vop_islocked_desc, genfs_islocked},
    {&vop_pathconf_desc, procfs_pathconf},
    {&vop_advlock_desc, genfs_einval},
    {&vop_bwrite_desc, genfs_eopnotsupp},
    {&vop_putpages_desc, genfs_null_putpages},
    {nullptr, nullptr},
};

}  // namespace

extern "C" {
// Ties the entries to fdesc_vnodeop_p, which is filled in from them when the type is attached;
// fdesc_loadvnode copies that pointer into each vnode.
extern const struct vnodeopv_desc fdesc_vnodeop_opv_desc = {&fdesc_vnodeop_p, fdesc_vnodeop_entries};
extern const struct vnodeopv_desc* const fdesc_vnodeopv_descs[] = {&fdesc_vnodeop_opv_desc, nullptr};
}
