// kernfs's vnode operations: contents generated at each read, the host
// name as the one writable built-in value, lookups and listings over the
// static rows and the run-time entries.  Callers hold the vnode locks the
// vnode interface prescribes.

#include "fs/kernfs/kernfs.h"

#include "fs/procfs/procfs.h"
#include "lib/libkern/libkern.h"
#include "sys/conf.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/msgbuf.h"
#include "sys/namei.h"
#include "sys/sched.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/timevar.h"
#include "sys/uio.h"
#include "sys/vattr.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/miscfs/specfs/specdev.h"

extern "C" {
// Answers vnode operations according to the node's kfs_type; reads and writes of types numbered
// from KFSlasttype up go to the operations registered for them. Built-in reads and getattr share
// kernfs_xread, which regenerates the text or takes a span of the message ring and returns what
// lies past the offset; getattr repeats it to count the length. Lookup turns a name into a target
// row, and the vnode cache turns the row's address into a vnode, which listings also use to learn
// file numbers. Reclaim ends that path by removing the cache key before the node is released.
extern char hostname[];
extern int hostnamelen;
int (**kernfs_vnodeop_p)(void*);
}

namespace {

constexpr size_t kTextMax = 256;  // the generators' buffer
// The longest accepted name, 253 bytes, takes 255 of the buffer's 256 bytes once its newline and
// null are added.
constexpr int kHostnameReadable = 254;  // longer names no longer fit with "\n"
constexpr size_t kReclen = 32;          // listing records: names up to 18 bytes

int text_int(char* buf, size_t len, const void* data) {
    (void)snprintf(buf, len, "%d\n", *static_cast<const int*>(data));
    return 0;
}

// One contiguous span of the ring from off on; offset 0 is its oldest byte.
int msgbuf_span(int off, char** bufp, size_t* wrlen) {
    // Clearing msgbufenabled makes the refusal last: later calls fail even if the magic number is
    // right again.
    if (!msgbufenabled || msgbufp->msg_magic != MSG_MAGIC) {
        msgbufenabled = 0;
        return ENXIO;
    }
    const int s = msgbufp->msg_bufs;
    // A zero length means end of contents; *bufp is left as it was, so callers must look at the
    // length first.
    if (off >= s) {
        *wrlen = 0;
        return 0;
    }
    // The write index marks the oldest byte, so the offset is counted from there and wraps once:
    // with 64 bytes and index 40, offset 30 gives 70 and then 6.
    int p = off + msgbufp->msg_bufx;
    if (p >= s) p -= s;
    *bufp = &msgbufp->msg_bufc[p];
    // The span ends at the ring's physical end or after the bytes still unread, whichever is
    // nearer. With 64 bytes and index 40, offset 0 gives 24 bytes and offset 24 the other 40.
    const int n = s - p < s - off ? s - p : s - off;
    *wrlen = static_cast<size_t>(n);
    return 0;
}

// Builds the whole text whatever offset is being read. On entry *bufp points to the caller's
// buffer of len bytes; it is either filled or redirected elsewhere, so the result must be read
// through *bufp.
int generate(struct kernfs_node* kfs, char** bufp, size_t len) {
    const struct kernfs_target* kt = kfs->kfs_kt;
    switch (kfs->kfs_type) {
    case KFStime: {
        struct timeval tv;
        microtime(&tv);
        (void)snprintf(*bufp, len, "%lld %ld\n", static_cast<long long>(tv.tv_sec), static_cast<long>(tv.tv_usec));
        return 0;
    }
    case KFSint: return text_int(*bufp, len, kt->kt_data);
    // The kernel's own string is handed out without a copy, so its length is not bound by the
    // caller's buffer.
    case KFSstring: *bufp = static_cast<char*>(kt->kt_data); return 0;
    case KFShostname: {
        const int n = hostnamelen;
        // This also bounds the copy below: at most 253 bytes, then the newline and the null.
        if (n >= kHostnameReadable) return EINVAL;
        memcpy(*bufp, hostname, static_cast<size_t>(n));
        (*bufp)[n] = '\n';
        (*bufp)[n + 1] = '\0';
        return 0;
    }
    case KFSavenrun:
        // The scale is stored anew before printing, so a reader gets FSCALE whatever the field
        // held before.
        averunnable.fscale = FSCALE;
        (void)snprintf(*bufp, len, "%d %d %d %ld\n", static_cast<int>(averunnable.ldavg[0]),
                       static_cast<int>(averunnable.ldavg[1]), static_cast<int>(averunnable.ldavg[2]),
                       static_cast<long>(averunnable.fscale));
        return 0;
    default: return kernfs_try_xread(kfs->kfs_type, kfs, bufp, len, EOPNOTSUPP);
    }
}

// The whole contents' length, chunk by chunk; *size holds what was
// counted when an error ends the walk.
int contents_size(struct kernfs_node* kfs, uint64_t* size) {
    *size = 0;
    for (;;) {
        char strbuf[kTextMax];
        // The pointer is reset on each pass because kernfs_xread moves it. A generated text ends
        // on the second pass, when the offset equals its length; a wrapped message ring needs two
        // spans and then an empty third.
        char* buf = strbuf;
        size_t n = 0;
        const int error = kernfs_xread(kfs, static_cast<int>(*size), &buf, sizeof strbuf, &n);
        if (error != 0) return error;
        if (n == 0) return 0;
        *size += n;
    }
}

// A run-time type without a getattr operation of its own.
int type_getattr(struct kernfs_node* kfs, void* v) {
    return kernfs_try_fileop(kfs->kfs_type, KERNFS_FILEOP_GETATTR, v, EINVAL);
}

bool lookup_name(const struct kernfs_target* kt, const struct componentname* cnp) {
    // Comparing lengths first keeps "h" and "hzz" from matching "hz", and means that the component
    // needs no terminating null.
    return kt->kt_namlen == cnp->namelen && memcmp(kt->kt_name, cnp->name, cnp->namelen) == 0;
}

const struct kernfs_target* lookup_root(const struct componentname* cnp) {
    // Static rows are searched first, so a run-time entry with the same name as one of them cannot
    // be reached by lookup.
    for (const struct kernfs_target& kt : kern_targets)
        if (lookup_name(&kt, cnp)) return &kt;
    for (struct kernfs_entry* dkt : kernfs_entry_queue(dyn_kern_targets, dyn_kern_targets_last))
        if (lookup_name(&dkt->dkt_kt, cnp)) return &dkt->dkt_kt;
    return nullptr;
}

const struct kernfs_target* lookup_subdir(struct kernfs_subdir* ks, const struct componentname* cnp) {
    for (struct kernfs_entry* dkt : kernfs_entry_queue(ks->ks_first, ks->ks_last))
        if (lookup_name(&dkt->dkt_kt, cnp)) return &dkt->dkt_kt;
    return nullptr;
}

// The row's address is the cache key, so repeated lookups on one mount give the same vnode, and a
// row must not move while it is in use. The vnode comes back referenced, and the caller drops it.
int target_vnode(struct mount* mp, const struct kernfs_target* kt, struct vnode** vpp) {
    return vcache_get(mp, &kt, sizeof kt, vpp);
}

// ---- Listings.

struct listing {
    struct kernfs_node* dir;
    const struct kernfs_target* parent;  // entry 1's target
    struct uio* uio;
    struct procfs_cookies ck;
};

// A device entry is shown only while its device vnode exists.
bool device_present(const struct kernfs_target* kt) {
    if (kt->kt_tag != KFSdevice) return true;
    const uint64_t dev = *static_cast<const uint64_t*>(kt->kt_data);
    if (dev == NODEV) return false;
    struct vnode* vp = nullptr;
    // The search gives a referenced vnode; only its existence matters, so the reference is dropped
    // at once.
    if (!vfinddev(dev, static_cast<enum vtype>(kt->kt_vtype), &vp)) return false;
    vrele(vp);
    return true;
}

// Tests the same two conditions as msgbuf_span, so the entry is hidden while reading it would fail
// with ENXIO.
bool msgbuf_listed(const struct kernfs_target* kt) {
    return kt->kt_tag != KFSmsgbuf || (msgbufenabled && msgbufp->msg_magic == MSG_MAGIC);
}

// Entry 0 is the directory itself and entry 1 its parent, so for these two the file number does
// not come from the row in kt, which supplies only the name and type.
int setdirentfileno(struct listing* ls, int64_t i, const struct kernfs_target* kt, uint64_t* fileno) {
    if (i == 0) {
        *fileno = ls->dir->kfs_fileno;
        return 0;
    }
    const struct kernfs_target* t = i == 1 ? ls->parent : kt;
    if (t == ls->dir->kfs_kt) {
        *fileno = ls->dir->kfs_fileno;
        return 0;
    }
    struct vnode* vp = nullptr;
    // File numbers live in nodes, not rows, so the target's vnode is fetched, and created if it is
    // not cached, just to read the number.
    const int error = target_vnode(KERNFSTOV(ls->dir)->v_mount, t, &vp);
    if (error != 0) return error;
    *fileno = VTOKERN(vp)->kfs_fileno;
    vrele(vp);
    return 0;
}

// Writes one record of fixed size and notes its cookie only after the copy succeeded. A caller
// that knows the file number passes it; null asks setdirentfileno to find it.
int emit(struct listing* ls, int64_t i, const struct kernfs_target* kt, const uint64_t* fileno) {
    struct dirent d;
    // Only the bytes that are copied out are cleared. This keeps stale stack contents out of the
    // record and supplies the null after the name.
    memset(&d, 0, kReclen);
    int error = 0;
    if (fileno != nullptr)
        d.d_fileno = *fileno;
    else
        error = setdirentfileno(ls, i, kt, &d.d_fileno);
    if (error != 0) return error;
    d.d_reclen = kReclen;
    d.d_namlen = kt->kt_namlen;
    d.d_type = kt->kt_type;
    memcpy(d.d_name, kt->kt_name, kt->kt_namlen);
    error = uiomove(&d, kReclen, ls->uio);
    if (error != 0) return error;
    procfs_cookie_note(&ls->ck, i);
    return 0;
}

// The i-th run-time entry of a queue, or null past its end.
const struct kernfs_target* nth_entry(kernfs_entry_queue q, int64_t i) {
    // The walk starts at the head on every call, so listing a queue costs steps that grow with the
    // square of its length.
    for (struct kernfs_entry* dkt : q)
        if (i-- == 0) return &dkt->dkt_kt;
    return nullptr;
}

int list_root(struct listing* ls, int64_t* ip) {
    kernfs_entry_queue dyn(dyn_kern_targets, dyn_kern_targets_last);
    // The index runs through the static rows and on into the run-time queue: index
    // static_nkern_targets is that queue's entry 0. The space check comes before each record, so
    // none is split.
    for (; *ip < nkern_targets && ls->uio->uio_resid >= kReclen; (*ip)++) {
        const struct kernfs_target* kt =
            *ip < static_nkern_targets ? &kern_targets[*ip] : nth_entry(dyn, *ip - static_nkern_targets);
        if (kt == nullptr) break;
        // A hidden row still uses up its index, so offsets and cookies name the same row whether
        // or not others are shown.
        if (!device_present(kt) || !msgbuf_listed(kt)) continue;
        const int error = emit(ls, *ip, kt, nullptr);
        if (error != 0) return error;
    }
    return 0;
}

int list_subdir(struct listing* ls, struct kernfs_subdir* ks, int64_t* ip) {
    kernfs_entry_queue q(ks->ks_first, ks->ks_last);
    for (; *ip < ks->ks_nentries && ls->uio->uio_resid >= kReclen; (*ip)++) {
        // ks_nentries counts the two fixed rows as well, so index 2 is the first registered entry.
        const struct kernfs_target* kt = *ip < 2 ? &subdir_targets[*ip] : nth_entry(q, *ip - 2);
        if (kt == nullptr) break;
        if (!device_present(kt)) continue;
        const int error = emit(ls, *ip, kt, nullptr);
        if (error != 0) return error;
    }
    return 0;
}

int list_dotdot(struct listing* ls, int64_t* ip) {
    for (; *ip < 2 && ls->uio->uio_resid >= kReclen; (*ip)++) {
        // The two records get numbers 2 and 3 directly, without fetching a vnode for either.
        const uint64_t fileno = static_cast<uint64_t>(*ip) + 2;
        const int error = emit(ls, *ip, &kern_targets[*ip], &fileno);
        if (error != 0) return error;
    }
    return 0;
}

// VNOVAL marks a field the caller left alone; the cast gives it the width of the owner, mode and
// flag fields.
bool va_set(uint32_t v) { return v != static_cast<uint32_t>(VNOVAL); }

}  // namespace

extern "C" {

// Gives the contents from off on: on success *bufp points at the first byte and *wrlen holds how
// many follow. *bufp must enter pointing at a buffer of len bytes. A length of zero is the end,
// not an error.
int kernfs_xread(struct kernfs_node* kfs, int off, char** bufp, size_t len, size_t* wrlen) {
    if (kfs->kfs_type == KFSmsgbuf) return msgbuf_span(off, bufp, wrlen);
    const int error = generate(kfs, bufp, len);
    if (error != 0) return error;
    const size_t n = strlen(*bufp);
    if (static_cast<size_t>(off) >= n) {
        *wrlen = 0;
        return 0;
    }
    *bufp += off;
    *wrlen = n - static_cast<size_t>(off);
    return 0;
}

int kernfs_default_xread(void* v) {
    auto* a = static_cast<struct vop_read_args*>(v);
    struct uio* uio = a->a_uio;
    struct kernfs_node* kfs = VTOKERN(a->a_vp);
    if (a->a_vp->v_type == VDIR) return EISDIR;
    const int off = static_cast<int>(static_cast<uint32_t>(uio->uio_offset));
    // An offset of -1 is still -1 after the casts and is refused here, before it could be added to
    // a pointer.
    if (off < 0) return EINVAL;
    char strbuf[kTextMax];
    char* buf = strbuf;
    size_t len = 0;
    const int error = kernfs_xread(kfs, off, &buf, sizeof strbuf, &len);
    if (error != 0) return error;
    // uiomove copies no more than the caller asked for; the rest of the text is generated again
    // for the next read.
    return uiomove(buf, len, uio);
}

int kernfs_default_xwrite(void* v) {
    auto* a = static_cast<struct vop_write_args*>(v);
    struct uio* uio = a->a_uio;
    struct kernfs_node* kfs = VTOKERN(a->a_vp);
    // A value is replaced by one write from the start; there is no appending or patching.
    if (uio->uio_offset != 0) return EINVAL;
    char strbuf[kTextMax];
    // One byte is kept for the null, so at most 255 bytes are taken.
    const size_t xlen = uio->uio_resid < sizeof strbuf - 1 ? uio->uio_resid
                                                                                : sizeof strbuf - 1;
    int error = uiomove(strbuf, xlen, uio);
    if (error != 0) return error;
    // Bytes left over mean the text did not fit. A write of 300 bytes leaves 45 and fails before
    // anything is stored.
    if (uio->uio_resid != 0) return EIO;
    strbuf[xlen] = '\0';
    size_t n = strlen(strbuf);
    // Other types receive the text as written, newline included; without a write operation the
    // result is EIO.
    if (kfs->kfs_type != KFShostname) return kernfs_try_xwrite(kfs->kfs_type, kfs, strbuf, n, EIO);
    // Just one newline is removed: "two\n\n" is stored as "two\n".
    if (n > 0 && strbuf[n - 1] == '\n') strbuf[--n] = '\0';
    // A name too long to be read back with its newline is refused whole.
    if (n >= static_cast<size_t>(kHostnameReadable)) return EINVAL;
    // The extra byte is the null, so hostname stays terminated and agrees with hostnamelen.
    memcpy(hostname, strbuf, n + 1);
    hostnamelen = static_cast<int>(n);
    return 0;
}

int kernfs_default_fileop_getattr(void* v) {
    auto* a = static_cast<struct vop_getattr_args*>(v);
    a->a_vap->va_nlink = 1;
    a->a_vap->va_size = 0;
    a->a_vap->va_bytes = 0;
    return 0;
}

int kernfs_lookup(void* v) {
    auto* a = static_cast<struct vop_lookup_args*>(v);
    struct vnode* dvp = a->a_dvp;
    struct componentname* cnp = a->a_cnp;
    const uint32_t op = cnp->op & NL_OP_MASK;
    const bool last = (cnp->flags & NL_LAST) != 0;
    *a->a_vpp = nullptr;
    // This comes before the search, so deleting or renaming gives EROFS whether or not the name
    // exists.
    if (last && (op == NL_OP_DELETE || op == NL_OP_RENAME)) return EROFS;
    if (cnp->namelen == 1 && cnp->name[0] == '.') {
        // The result is the directory itself, which needs a second reference because the caller
        // releases both.
        vref(dvp);
        *a->a_vpp = dvp;
        return 0;
    }
    const bool dotdot = cnp->namelen == 2 && cnp->name[0] == '.' && cnp->name[1] == '.';
    struct kernfs_node* kfs = VTOKERN(dvp);
    const struct kernfs_target* kt = nullptr;
    switch (kfs->kfs_type) {
    case KFSkern:
        // The root has no parent within this mount, so ".." cannot be answered here.
        if (dotdot) return EIO;
        kt = lookup_root(cnp);
        break;
    case KFSsubdir: {
        auto* ks = static_cast<struct kernfs_subdir*>(kfs->kfs_kt->kt_data);
        kt = dotdot ? ks->ks_parent : lookup_subdir(ks, cnp);
        break;
    }
    default: return ENOTDIR;
    }
    // A missing last component that is about to be created reports the read-only file system;
    // every other miss is ENOENT.
    if (kt == nullptr) return last && op == NL_OP_CREATE ? EROFS : ENOENT;
    return target_vnode(dvp->v_mount, kt, a->a_vpp);
}

int kernfs_open(void* v) {
    return kernfs_try_fileop(VTOKERN(static_cast<struct vop_open_args*>(v)->a_vp)->kfs_type, KERNFS_FILEOP_OPEN, v, 0);
}

int kernfs_close(void* v) {
    return kernfs_try_fileop(VTOKERN(static_cast<struct vop_close_args*>(v)->a_vp)->kfs_type, KERNFS_FILEOP_CLOSE, v,
                             0);
}

int kernfs_ioctl(void* v) {
    return kernfs_try_fileop(VTOKERN(static_cast<struct vop_ioctl_args*>(v)->a_vp)->kfs_type, KERNFS_FILEOP_IOCTL, v,
                             EPASSTHROUGH);
}


int kernfs_getattr(void* v) {
    auto* a = static_cast<struct vop_getattr_args*>(v);
    struct vnode* vp = a->a_vp;
    struct vattr* vap = a->a_vap;
    struct kernfs_node* kfs = VTOKERN(vp);
    // Every field starts as unset, so those not filled below read as VNOVAL.
    vattr_null(vap);
    vap->va_type = vp->v_type;
    vap->va_mode = kfs->kfs_mode;
    vap->va_uid = vap->va_gid = 0;
    vap->va_fileid = kfs->kfs_fileno;
    vap->va_size = 0;
    vap->va_blocksize = 512;
    vap->va_gen = vap->va_flags = 0;
    vap->va_rdev = 0;
    vap->va_bytes = 0;
    struct timespec ts;
    // The row is recognized by name: its times are the boot time, while other nodes show the
    // current time at each call.
    if (strcmp(kfs->kfs_kt->kt_name, "boottime") == 0)
        ts = boottime;
    else
        getnanotime(&ts);
    vap->va_ctime = {ts.tv_sec, static_cast<int32_t>(ts.tv_nsec)};
    vap->va_mtime = vap->va_atime = vap->va_ctime;
    switch (kfs->kfs_type) {
    case KFSkern:
        vap->va_nlink = nkern_dirs;
        vap->va_size = vap->va_bytes = 512;
        return 0;
    case KFSroot:
        vap->va_nlink = 1;
        vap->va_size = vap->va_bytes = 512;
        return 0;
    case KFSdevice:
        vap->va_nlink = 1;
        vap->va_rdev = spec_node_getrdev(vp);
        return 0;
    case KFSsubdir:
        vap->va_nlink = static_cast<struct kernfs_subdir*>(kfs->kfs_kt->kt_data)->ks_dirs;
        vap->va_size = vap->va_bytes = 512;
        return 0;
    case KFSnull:
    case KFStime:
    case KFSint:
    case KFSstring:
    case KFShostname:
    case KFSavenrun:
    case KFSmsgbuf: {
        vap->va_nlink = 1;
        // The size comes from generating the contents now, so a later read of a changing value may
        // differ in length, and a failing generator makes getattr fail too.
        const int error = contents_size(kfs, &vap->va_size);
        vap->va_bytes = vap->va_size;
        return error;
    }
    default: return type_getattr(kfs, v);
    }
}

// Owner, group, mode and flags cannot change; size and times are taken
// and ignored so that truncating opens succeed.
int kernfs_setattr(void* v) {
    const struct vattr* vap = static_cast<struct vop_setattr_args*>(v)->a_vap;
    if (va_set(vap->va_uid) || va_set(vap->va_gid) || va_set(vap->va_mode) || va_set(vap->va_flags))
        return EOPNOTSUPP;
    return 0;
}

int kernfs_read(void* v) {
    auto* a = static_cast<struct vop_read_args*>(v);
    const kfstype type = VTOKERN(a->a_vp)->kfs_type;
    if (type >= KFSlasttype) return kernfs_try_fileop(type, KERNFS_FILEOP_READ, v, EOPNOTSUPP);
    return kernfs_default_xread(v);
}

int kernfs_write(void* v) {
    auto* a = static_cast<struct vop_write_args*>(v);
    const kfstype type = VTOKERN(a->a_vp)->kfs_type;
    if (type >= KFSlasttype) return kernfs_try_fileop(type, KERNFS_FILEOP_WRITE, v, EOPNOTSUPP);
    return kernfs_default_xwrite(v);
}

int kernfs_link(void* v) {
    auto* a = static_cast<struct vop_link_args*>(v);
    VOP_ABORTOP(a->a_dvp, a->a_cnp);
    vput(a->a_dvp);
    return EROFS;
}

int kernfs_symlink(void* v) {
    auto* a = static_cast<struct vop_symlink_args*>(v);
    VOP_ABORTOP(a->a_dvp, a->a_cnp);
    return EROFS;
}

int kernfs_readdir(void* v) {
    auto* a = static_cast<struct vop_readdir_args*>(v);
    struct uio* uio = a->a_uio;
    struct kernfs_node* kfs = VTOKERN(a->a_vp);
    // The buffer must hold at least one record, or the caller could never advance.
    if (uio->uio_resid < kReclen || uio->uio_offset < 0) return EINVAL;
    int64_t i = uio->uio_offset;
    struct listing ls = {kfs, nullptr, uio, {nullptr, 0, 0}};
    int error = 0;
    switch (kfs->kfs_type) {
    case KFSkern:
        // Starting at or past the end is a success with no records, which is how a reader learns
        // that the listing is over.
        if (i >= nkern_targets) return 0;
        ls.parent = &kern_targets[1];
        procfs_cookies_alloc(&ls.ck, a, nkern_targets - i, kReclen);
        error = list_root(&ls, &i);
        break;
    case KFSroot:
        procfs_cookies_alloc(&ls.ck, a, 2 - i, kReclen);
        error = list_dotdot(&ls, &i);
        break;
    case KFSsubdir: {
        auto* ks = static_cast<struct kernfs_subdir*>(kfs->kfs_kt->kt_data);
        if (i >= ks->ks_nentries) return 0;
        ls.parent = ks->ks_parent;
        // The count of remaining indexes is an upper bound; fewer records may be written when
        // entries are hidden or space runs out.
        procfs_cookies_alloc(&ls.ck, a, ks->ks_nentries - i, kReclen);
        error = list_subdir(&ls, ks, &i);
        break;
    }
    default:
        if (a->a_ncookies != nullptr) {
            *a->a_cookies = nullptr;
            *a->a_ncookies = 0;
        }
        return ENOTDIR;
    }
    procfs_cookies_hand(&ls.ck, a, error);
    // The offset is an entry index, not a byte count. It is stored after errors too and then names
    // the entry that failed, so a later call resumes there.
    uio->uio_offset = i;
    return error;
}

int kernfs_inactive(void* v) {
    auto* a = static_cast<struct vop_inactive_args*>(v);
    *a->a_recycle = false;
    (void)VOP_UNLOCK(a->a_vp);
    return 0;
}

int kernfs_reclaim(void* v) {
    struct vnode* vp = static_cast<struct vop_reclaim_args*>(v)->a_vp;
    struct kernfs_node* kfs = VTOKERN(vp);
    vp->v_data = nullptr;
    // The key is read from the node, so the cache entry must go before kernfs_release_node takes
    // the node.
    vcache_remove(vp->v_mount, &kfs->kfs_kt, sizeof kfs->kfs_kt);
    kernfs_release_node(vp->v_mount, kfs);
    return 0;
}

int kernfs_print(void*) {
    kern::printf("tag VT_KERNFS, kernfs vnode\n");
    return 0;
}


}  // extern "C"

namespace {

// Operations not named here fall to the first row, and the null pair ends the table.
const struct vnodeopv_entry_desc kernfs_vnodeop_entries[] = {
    {&vop_default_desc, vn_default_error},
    {&vop_lookup_desc, kernfs_lookup},
    {&vop_create_desc, genfs_eopnotsupp},
    {&vop_mknod_desc, genfs_eopnotsupp},
    {&vop_open_desc, kernfs_open},
    {&vop_close_desc, kernfs_close},
    {&vop_access_desc, procfs_access},
    {&vop_getattr_desc, kernfs_getattr},
    {&vop_setattr_desc, kernfs_setattr},
    {&vop_read_desc, kernfs_read},
    {&vop_write_desc, kernfs_write},
    {&vop_fallocate_desc, genfs_eopnotsupp},
    {&vop_fdiscard_desc, genfs_eopnotsupp},
    {&vop_fcntl_desc, genfs_fcntl},
    {&vop_ioctl_desc, kernfs_ioctl},
    {&vop_poll_desc, genfs_poll},
    {&vop_revoke_desc, genfs_revoke},
    {&vop_fsync_desc, genfs_nullop},
    {&vop_seek_desc, genfs_nullop},
    {&vop_remove_desc, genfs_eopnotsupp},
    {&vop_link_desc, kernfs_link},
    {&vop_rename_desc, genfs_eopnotsupp},
    {&vop_mkdir_desc, genfs_eopnotsupp},
    {&vop_rmdir_desc, genfs_eopnotsupp},
    {&vop_symlink_desc, kernfs_symlink},
    {&vop_readdir_desc, kernfs_readdir},
    {&vop_readlink_desc, genfs_eopnotsupp},
    {&vop_abortop_desc, genfs_abortop},
    {&vop_inactive_desc, kernfs_inactive},
    {&vop_reclaim_desc, kernfs_reclaim},
    {&vop_lock_desc, genfs_lock},
    {&vop_unlock_desc, genfs_unlock},
    {&vop_bmap_desc, genfs_badop},
    {&vop_strategy_desc, genfs_badop},
    {&vop_print_desc, kernfs_print},
    {&vop_islocked_desc, genfs_islocked},
    {&vop_pathconf_desc, procfs_pathconf},
    {&vop_advlock_desc, genfs_einval},
    {&vop_bwrite_desc, genfs_eopnotsupp},
    {&vop_putpages_desc, genfs_putpages},
    {nullptr, nullptr},
};

}  // namespace

extern "C" {
extern const struct vnodeopv_desc kernfs_vnodeop_opv_desc = {&kernfs_vnodeop_p, kernfs_vnodeop_entries};
extern const struct vnodeopv_desc* const kernfs_vnodeopv_descs[] = {&kernfs_vnodeop_opv_desc, nullptr};
}
