// The client's buffered I/O: regular files through the page cache,
// directories and symbolic links through the buffer cache, the flushes
// that drop what changed on the server, the hand-over of asynchronous
// buffers to the I/O threads, and the page-fault hook that keeps the
// commit ranges right.  nfs_doio, which moves one buffer by RPC, is in
// nfs_doio.cpp.

#include <machine/param.h>

#include "nfs/nfs.h"
#include "nfs/nfs_bio.h"
#include "nfs/nfs_request.h"
#include "nfs/nfs_vnops.h"
#include "nfs/nfsmount.h"
#include "nfs/nfsnode.h"
#include "lib/libkern/kassert.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/signalvar.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pager.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/miscfs/genfs/genfs_node.h"
#include "vfs/vfs_internal.h"

namespace {

constexpr long kNoteWrite = 0x0002;
constexpr long kNoteExtend = 0x0004;
constexpr int kSIGXFSZ = 25;
constexpr int kVinvalPri = 18;
// An array of up to this many page pointers is saved on the stack in nfs_getpages; a longer one
// needs an allocation that can fail.
constexpr int kStackPages = 8;

struct nfs_mount_state* nmp_of(struct vnode* vp) { return VFSTONFS(vp->v_mount); }
bool is_v3(const struct nfs_mount_state* nmp) { return (nmp->nm_flag & NFSMNT_NFSV3) != 0; }

template <class T>
constexpr T min_of(T a, T b) {
    return a < b ? a : b;
}

// A snapshot of VI_EXECMAP: the one word reads whole, so every read and
// write is spared the interlock.
int ubc_flags(struct vnode* vp, int base) NO_THREAD_SAFETY_ANALYSIS {
    return base | ((vp->v_iflag & VI_EXECMAP) ? UBC_UNMAP : 0);
}

void fetch_fsinfo(struct nfs_mount_state* nmp, struct vnode* vp, kauth_cred_t cred, struct lwp* l) {
    // Without the server's limits the mount's defaults stand.
    if (is_v3(nmp) && (nmp->nm_iflag & NFSMNT_GOTFSINFO) == 0) (void)nfs_fsinfo(nmp, vp, cred, l);
}

// Subtracts from the limit instead of adding offset and length, so a huge request cannot wrap
// round. With a limit of 1000 and 300 bytes to move, offset 700 passes and 701 does not. The first
// test keeps the subtraction from going below zero.
bool past_max(const struct nfs_mount_state* nmp, const struct uio* uio) {
    const uint64_t off = static_cast<uint64_t>(uio->uio_offset);
    return uio->uio_resid > nmp->nm_maxfilesize || off > nmp->nm_maxfilesize - uio->uio_resid;
}

bool mtime_differs(const struct nfs_node* np, const struct vattr* va) {
    return np->n_mtime.tv_sec != va->va_mtime.tv_sec || np->n_mtime.tv_nsec != va->va_mtime.tv_nsec;
}
// Both halves of the time must be stored, since mtime_differs compares both; a half-recorded time
// would make nfs_flushstalebuf drop the cache on the next call.
void record_mtime(struct nfs_node* np, const struct vattr* va) {
    np->n_mtime.tv_sec = va->va_mtime.tv_sec;
    np->n_mtime.tv_nsec = va->va_mtime.tv_nsec;
}

// ---- Directory blocks: struct dirent records, each ending with the
// 64-bit cookie of the position after it, and the translated 32-bit
// cookie in the 4 bytes before that.

constexpr unsigned kMinRecord = 24;  // header, a name byte and its zero, both cookies

// The record must have passed rec_len first, because the length is taken from the record itself.
// In a record of 32 bytes the 64-bit cookie fills bytes 24 to 31. The copies through memcpy ask
// for no alignment.
uint64_t rec_cookie(const char* rec) {
    uint16_t reclen;
    memcpy(&reclen, rec + offsetof(struct dirent, d_reclen), sizeof reclen);
    uint64_t c;
    memcpy(&c, rec + reclen - sizeof c, sizeof c);
    return c;
}
// In a record of 32 bytes this fills bytes 20 to 23 and leaves the 64-bit cookie behind it
// untouched, so dir_block can still check that cookie when it reuses the cached block.
void rec_set_cookie32(char* rec, uint32_t c) {
    uint16_t reclen;
    memcpy(&reclen, rec + offsetof(struct dirent, d_reclen), sizeof reclen);
    memcpy(rec + reclen - sizeof(uint64_t) - sizeof c, &c, sizeof c);
}
// The length of the record at rec, or 0 when none whole fits before end.
unsigned rec_len(const char* rec, const char* end) {
    // This comes before the length is read, so that a few stray bytes at the end are not taken for
    // a header.
    if (end - rec < static_cast<ptrdiff_t>(kMinRecord)) return 0;
    uint16_t reclen;
    memcpy(&reclen, rec + offsetof(struct dirent, d_reclen), sizeof reclen);
    // A length below the minimum, one not a multiple of 8 or one running past the end counts as no
    // record. Callers stop on 0, so a walk moves forward at each step and stays inside the block.
    if (reclen < kMinRecord || (reclen & 7) != 0 || reclen > end - rec) return 0;
    return reclen;
}

// Why a directory pass ended.
enum class dir_pass { moved, done, again };

// What one directory read hands to each of its passes. The count behind moved is reset by each
// dir_block, so it tells the bytes of the last pass, not the total.
struct dir_walk {
    struct vnode* vp;
    struct uio* uio;
    kauth_cred_t cred;
    int cflag;
    int* moved;
};

// Invalidates what is cached of a directory: its cookies and its blocks.
int drop_dir(struct vnode* vp, kauth_cred_t cred, struct lwp* l) {
    nfs_invaldircache(vp, 0);
    return nfs_vinvalbuf(vp, 0, cred, l, 1);
}

// Starts reading the next block ahead when I/O threads exist.
void dir_readahead(struct vnode* vp, struct nfs_dircache_entry* nndp, struct lwp* l) {
    struct nfs_node* np = VTONFS(vp);
    // Once the end of the directory is known, nothing more is read ahead.
    if (nfs_numasync <= 0 || nmp_of(vp)->nm_readahead <= 0 || (np->n_flag & NN_EOF_VALID)) return;
    struct buf* rabp = nfs_getcacheblk(vp, static_cast<int64_t>(nndp->dc_blkcookie), NFS_DIRBLKSIZ, l);
    if (rabp == nullptr) return;
    // A block that is already read needs nothing; it is released unchanged with its contents kept.
    if ((rabp->b_oflags & (BO_DONE | BO_DELWRI)) == 0) {
        rabp->b_dcookie = nndp->dc_cookie;
        rabp->b_flags |= B_READ | B_ASYNC;
        // On success the buffer belongs to the I/O queue and must not be touched here again. On
        // failure it is still ours and holds no data, so the read flags come off and it is
        // released as invalid.
        if (nfs_asyncio(rabp) != 0) {
            rabp->b_flags &= ~(B_READ | B_ASYNC);
            brelse(rabp, BC_INVAL);
        }
    } else {
        brelse(rabp, 0);
    }
}

// Copies the whole records from rec that fit the caller's space and sets
// the offset after them.
int dir_copyout(const dir_walk& w, struct buf* bp, struct nfs_dircache_entry* ndp, char* rec, char* end, int enn,
                struct nfs_dircache_entry** nextp) {
    struct nfs_node* np = VTONFS(w.vp);
    const bool xlate = (nmp_of(w.vp)->nm_flag & NFSMNT_XLATECOOKIE) != 0;
    char* const first = rec;
    size_t nbytes = 0;
    bool more = false;
    uint64_t lastoff = 0;
    while (rec < end) {
        const unsigned reclen = rec_len(rec, end);
        if (reclen == 0) break;
        // nbytes stays within uio_resid, so the subtraction cannot wrap. With room for 100 bytes
        // and records of 40, the third stops the loop at 80 bytes, and the offset becomes the
        // cookie of the second record.
        if (reclen > w.uio->uio_resid - nbytes) {
            more = true;
            break;
        }
        // Counted before the cookie is entered, so an entry's number is how many records lie
        // before its position. dir_block relies on this when it skips dc_entry records and
        // compares the cookie of the last one skipped.
        enn++;
        lastoff = rec_cookie(rec);
        if (xlate || (w.cflag & NFSBIO_CACHECOOKIES)) {
            struct nfs_dircache_entry* e = nfs_enterdircache(w.vp, rec_cookie(rec), ndp->dc_blkcookie, enn, 0);
            if (xlate) {
                // The translated cookie is written into the cached block itself before uiomove, so
                // the caller's copy carries it.
                rec_set_cookie32(rec, e->dc_cookie32);
                lastoff = e->dc_cookie32;
            }
            nfs_putdircache(np, e);
        }
        nbytes += reclen;
        rec += reclen;
    }
    // uiomove advances uio_offset by a byte count, but a directory offset is a cookie. The old
    // value is kept here and the offset is set afresh after the copy.
    const off_t startoff = w.uio->uio_offset;
    int error = nbytes > 0 ? uiomove(first, nbytes, w.uio) : 0;
    *w.moved = static_cast<int>(nbytes);
    // Here b_dcookie is the position after this block, which starts the next block: hence entry
    // number 0. The entry is needed before the offset is set, because a translating mount returns
    // its 32-bit cookie. The caller must put the reference.
    struct nfs_dircache_entry* nndp = nfs_enterdircache(w.vp, bp->b_dcookie, bp->b_dcookie, 0, 0);
    // If not even the first record fits, nothing was copied and the offset goes back to where it
    // was. If the whole rest of the block was copied, the offset moves on to the next block.
    if (more) w.uio->uio_offset = nbytes > 0 ? static_cast<off_t>(lastoff) : startoff;
    else w.uio->uio_offset = static_cast<off_t>(xlate ? nndp->dc_cookie32 : bp->b_dcookie);
    *nextp = nndp;
    return error;
}

// One block of a directory read from the caller's offset.
dir_pass dir_block(const dir_walk& w, int* errorp) {
    struct vnode* vp = w.vp;
    struct nfs_node* np = VTONFS(vp);
    struct lwp* l = curlwp;
    const bool xlate = (nmp_of(vp)->nm_flag & NFSMNT_XLATECOOKIE) != 0;
    *errorp = 0;
    *w.moved = 0;

    struct nfs_dircache_entry* ndp = nfs_searchdircache(vp, static_cast<uint64_t>(w.uio->uio_offset), xlate, nullptr);
    if (ndp == nullptr) {
        // A translated cookie that was never handed out.
        if (xlate) {
            *errorp = EINVAL;
            return dir_pass::done;
        }
        const uint64_t off = static_cast<uint64_t>(w.uio->uio_offset);
        // An unknown offset is taken as the start of a block of its own, with no records to skip.
        ndp = nfs_enterdircache(vp, off, off, 0, 0);
    }
    if ((np->n_flag & NN_EOF_VALID) && ndp->dc_cookie == np->n_direofoffset) {
        nfs_putdircache(np, ndp);
        nfsstats.direofcache_hits++;
        return dir_pass::done;
    }
    struct buf* bp = nfs_getcacheblk(vp, static_cast<int64_t>(ndp->dc_blkcookie), NFS_DIRBLKSIZ, l);
    if (bp == nullptr) {
        nfs_putdircache(np, ndp);
        *errorp = EINTR;
        return dir_pass::done;
    }
    if ((bp->b_oflags & BO_DONE) == 0) {
        bp->b_flags |= B_READ;
        // The cookie goes in as the position to read from; after the read dir_copyout takes it as
        // the position that follows the block.
        bp->b_dcookie = ndp->dc_blkcookie;
        const int error = nfs_doio(bp);
        if (error != 0) {
            // The buffer is released before drop_dir runs: the flush has to take the directory's
            // buffers, and would wait for one this thread still held busy.
            brelse(bp, BC_INVAL);
            nfs_putdircache(np, ndp);
            // The server refused the cookie: nothing cached can be trusted.
            if (error == EINVAL) (void)drop_dir(vp, w.cred, l);
            *errorp = error;
            return dir_pass::done;
        }
    }
    char* const base = static_cast<char*>(bp->b_data);
    // b_resid is the part of the block that the read left unfilled, so the records end here and
    // not at the full block size.
    char* const end = base + (bp->b_bcount - bp->b_resid);
    if (end <= base || ((np->n_flag & NN_EOF_VALID) && ndp->dc_blkcookie == np->n_direofoffset)) {
        nfs_putdircache(np, ndp);
        brelse(bp, BC_NOCACHE);
        return dir_pass::done;
    }

    // Find the entry; a block that no longer holds it is stale.
    char* rec = base;
    char* prev = nullptr;
    int enn = 0;
    // With dc_entry 3, three records are skipped and the cookie of the third must equal dc_cookie.
    // With dc_entry 0 nothing is skipped, prev stays null and there is no cookie to compare.
    while (enn < ndp->dc_entry && rec < end) {
        const unsigned reclen = rec_len(rec, end);
        if (reclen == 0) break;
        prev = rec;
        rec += reclen;
        enn++;
    }
    if (enn < ndp->dc_entry || (prev != nullptr && rec_cookie(prev) != ndp->dc_cookie)) {
        nfs_putdircache(np, ndp);
        brelse(bp, 0);
        *errorp = drop_dir(vp, w.cred, l);
        // After a successful flush read_dir runs the pass again from the same offset, which has
        // not been moved yet.
        return *errorp == 0 ? dir_pass::again : dir_pass::done;
    }

    struct nfs_dircache_entry* nndp = nullptr;
    *errorp = dir_copyout(w, bp, ndp, rec, end, enn, &nndp);
    // This must come before nndp is put, as the read-ahead takes its block cookie from that entry.
    dir_readahead(vp, nndp, l);
    brelse(bp, 0);
    nfs_putdircache(np, nndp);
    nfs_putdircache(np, ndp);
    return dir_pass::moved;
}

int read_dir(struct vnode* vp, struct uio* uio, kauth_cred_t cred, int cflag, int* moved) {
    nfsstats.biocache_readdirs++;
    const dir_walk w{vp, uio, cred, cflag, moved};
    int error = 0;
    // The loop body is empty because the pass does the work; it repeats just for a stale block
    // that was flushed without error.
    while (dir_block(w, &error) == dir_pass::again) {
    }
    return error;
}

int read_reg(struct vnode* vp, struct uio* uio, int ioflag) {
    struct nfs_node* np = VTONFS(vp);
    nfsstats.biocache_reads++;
    int error = 0;
    while (uio->uio_resid > 0) {
        // This runs before n_size is looked at, so that the end of file and the length below come
        // from the size after any pending truncation.
        nfs_delayedtruncate(vp);
        if (np->n_size <= static_cast<uint64_t>(uio->uio_offset)) break;
        // The copy is cut at the end of file. With a size of 5000, an offset of 4000 and 3000
        // bytes wanted, 1000 are copied; the next turn finds the offset at the size and ends with
        // a short read and no error.
        const uint64_t len = min_of<uint64_t>(np->n_size - static_cast<uint64_t>(uio->uio_offset), uio->uio_resid);
        error = ubc_uiomove(&vp->v_uobj, uio, static_cast<vsize_t>(len), IO_ADV_DECODE(ioflag),
                            ubc_flags(vp, UBC_READ | UBC_PARTIALOK));
        if (error != 0) {
            // The file shrank on the server under the copy.
            if (np->n_size <= static_cast<uint64_t>(uio->uio_offset)) error = 0;
            break;
        }
    }
    return error;
}

int read_lnk(struct vnode* vp, struct uio* uio, kauth_cred_t cred, struct lwp* l) {
    // The root of a file system is never cached.
    if (vp->v_vflag & VV_ROOT) {
        nfsstats.readlink_bios++;
        return nfs_readlinkrpc(vp, uio, cred);
    }
    nfsstats.biocache_readlinks++;
    struct buf* bp = nfs_getcacheblk(vp, 0, NFS_MAXPATHLEN, l);
    if (bp == nullptr) return EINTR;
    if ((bp->b_oflags & BO_DONE) == 0) {
        bp->b_flags |= B_READ;
        const int error = nfs_doio(bp);
        if (error != 0) {
            brelse(bp, BC_INVAL);
            return error;
        }
    }
    // The buffer holds NFS_MAXPATHLEN less b_resid bytes of target, and the caller may have room
    // for fewer; a longer target is cut without an error.
    const size_t n = min_of<size_t>(uio->uio_resid, static_cast<size_t>(NFS_MAXPATHLEN - bp->b_resid));
    const int error = uiomove(bp->b_data, n, uio);
    brelse(bp, 0);
    return error;
}

// ---- Writing.

off_t trunc_to(off_t x, off_t size) { return x - x % size; }
// With size 8192, 8193 becomes 16384 and 8192 stays as it is. Division rather than a mask means
// the size need not be a power of two.
off_t round_to(off_t x, off_t size) { return trunc_to(x + size - 1, size); }

// VOP_PUTPAGES is entered with the interlock held and releases it, so there is no mutex_exit here.
// A hi of 0 means to the end of the object.
int putpages_range(struct vnode* vp, off_t lo, off_t hi, int flags) NO_THREAD_SAFETY_ANALYSIS {
    mutex_enter(vp->v_interlock);
    return VOP_PUTPAGES(vp, static_cast<uint64_t>(lo), static_cast<uint64_t>(hi), flags);
}

// A write by a process past its file-size limit: SIGXFSZ, and nothing
// is written.
int fsize_exceeded(struct lwp* l, const struct uio* uio) {
    struct proc* p = l != nullptr ? l->l_proc : nullptr;
    if (p == nullptr || p->p_limit == nullptr) return 0;
    const rlim_t limit = p->p_limit->pl_rlimit[RLIMIT_FSIZE].rlim_cur;
    const uint64_t start = static_cast<uint64_t>(uio->uio_offset);
    // Arranged like past_max to avoid overflow: a write that ends exactly at the limit is allowed.
    if (uio->uio_resid <= limit && start <= limit - uio->uio_resid) return 0;
    // psignal has to be called with proc_lock held.
    mutex_enter(proc_lock);
    psignal(p, kSIGXFSZ);
    mutex_exit(proc_lock);
    return EFBIG;
}

// One chunk of a write through the page cache; *extended is set when the
// vnode grew.
int write_chunk(struct vnode* vp, struct uio* uio, bool* extended) {
    struct nfs_node* np = VTONFS(vp);
    struct nfs_mount_state* nmp = nmp_of(vp);
    nfsstats.biocache_writes++;
    const off_t oldoff = uio->uio_offset;
    vsize_t bytelen = uio->uio_resid;
    const uint64_t oldsize = np->n_size;
    np->n_flag |= NN_MODIFIED;
    if (np->n_size < static_cast<uint64_t>(oldoff) + bytelen) np->n_size = static_cast<uint64_t>(oldoff) + bytelen;

    // Whole pages need not be read first.
    bool overwrite = false;
    if ((oldoff & PAGE_MASK) == 0) {
        // With 4096-byte pages, 10000 bytes at offset 8192 become a chunk of 8192 bytes that
        // replaces whole pages; the other 1808 come round as a second chunk without overwrite. A
        // mapped file is left out here, as its pages may be in view of other users.
        if ((vp->v_vflag & VV_MAPPED) == 0 && bytelen > PAGE_SIZE) {
            bytelen &= ~static_cast<vsize_t>(PAGE_MASK);
            overwrite = true;
        } else if ((bytelen & PAGE_MASK) == 0 && oldoff >= vp->v_size) {
            overwrite = true;
        }
    }
    // Announces the coming size so that pages past v_size can be created for the copy; the error
    // path below takes the announcement back.
    if (vp->v_size < oldoff + static_cast<off_t>(bytelen)) uvm_vnp_setwritesize(vp, oldoff + static_cast<off_t>(bytelen));
    int error = ubc_uiomove(&vp->v_uobj, uio, bytelen, UVM_ADV_RANDOM,
                            ubc_flags(vp, UBC_WRITE | UBC_PARTIALOK | (overwrite ? UBC_FAULTBUSY : 0)));
    if (error != 0) {
        uvm_vnp_setwritesize(vp, vp->v_size);
        // Pages made for an overwrite were not filled from the server, so after a failed copy
        // those past the old end are freed and the node's size is put back.
        if (overwrite && np->n_size != oldsize) {
            np->n_size = oldsize;
            (void)putpages_range(vp, round_to(vp->v_size, PAGE_SIZE), 0, PGO_SYNCIO | PGO_FREE);
        }
        return error;
    }
    if (vp->v_size < uio->uio_offset) {
        uvm_vnp_setsize(vp, uio->uio_offset);
        *extended = true;
    }
    // A full write-size block goes to the server now, not at sync time.
    const off_t wsize = nmp->nm_wsize;
    // With a write size of 32768, 100 bytes at offset 32700 end at 32800. The block number goes
    // from 0 to 1, so bytes 0 to 65536 are pushed out. A write that stays within one block starts
    // nothing, and without PGO_SYNCIO the writer does not wait.
    if (oldoff / wsize != uio->uio_offset / wsize)
        (void)putpages_range(vp, trunc_to(oldoff, wsize), round_to(uio->uio_offset, wsize), PGO_CLEANIT);
    return 0;
}

// ---- Page faults.

void pages_set(struct vnode* vp, struct vm_page** pgs, int npages, bool locked, uint16_t set, uint16_t clear)
    NO_THREAD_SAFETY_ANALYSIS {
    // With locked set the caller already holds the interlock, and taking it again would deadlock.
    if (!locked) mutex_enter(vp->v_interlock);
    for (int i = 0; i < npages; i++) {
        struct vm_page* pg = pgs[i];
        // The array may have slots without a page: null, or the marker for a page the caller does
        // not want. Neither may be dereferenced.
        if (pg == nullptr || pg == PGO_DONTCARE) continue;
        pg->flags = static_cast<uint16_t>((pg->flags | set) & ~clear);
    }
    if (!locked) mutex_exit(vp->v_interlock);
}

}  // namespace

extern "C" {

// Returns the buffer busy, and on an interruptible mount null once a signal has interrupted the
// wait; callers turn that into EINTR. The first try wakes on a signal. Later ones sleep two
// seconds at a time and check between, so a signal that does not count for the mount cannot make
// the loop spin.
struct buf* nfs_getcacheblk(struct vnode* vp, int64_t bn, int size, struct lwp* l) {
    struct nfs_mount_state* nmp = nmp_of(vp);
    if ((nmp->nm_flag & NFSMNT_INT) == 0) return getblk(vp, bn, size, 0, 0);
    struct buf* bp = getblk(vp, bn, size, BUF_SLP_CATCH, 0);
    while (bp == nullptr) {
        if (nfs_sigintr(nmp, nullptr, l)) return nullptr;
        bp = getblk(vp, bn, size, 0, 2 * hz);
    }
    return bp;
}

int nfs_vinvalbuf(struct vnode* vp, int flags, kauth_cred_t cred, struct lwp* l, int intrflg) {
    struct nfs_node* np = VTONFS(vp);
    struct nfs_mount_state* nmp = nmp_of(vp);
    const bool intr = intrflg != 0 && (nmp->nm_flag & NFSMNT_INT) != 0;
    const int slptimeo = intr ? 2 * hz : 0;

    mutex_enter(vp->v_interlock);
    // One flush at a time runs per node. The flag is tested again after each sleep, because
    // another waiter may have started its own flush first.
    while (np->n_flag & NN_FLUSHINPROG) {
        np->n_flag |= NN_FLUSHWANT;
        (void)mtsleep(&np->n_flag, kVinvalPri, "nfsvinval", slptimeo, vp->v_interlock);
        if (intr && nfs_sigintr(nmp, nullptr, l)) {
            mutex_exit(vp->v_interlock);
            return EINTR;
        }
    }
    np->n_flag |= NN_FLUSHINPROG;
    mutex_exit(vp->v_interlock);

    int error = vinvalbuf(vp, flags, cred, l, intr, 0);
    int first = 0;
    while (error != 0) {
        // The first failure is kept even when a retry succeeds. This call may then return 0, while
        // the saved error reaches a writer through nfs_write.
        if (first == 0) first = error;
        if (intr && nfs_sigintr(nmp, nullptr, l)) {
            error = EINTR;
            break;
        }
        // The retry no longer wakes on signals; on an interruptible mount it has a timeout
        // instead, so that the signal check above is reached again.
        error = vinvalbuf(vp, flags, cred, l, false, slptimeo);
    }

    mutex_enter(vp->v_interlock);
    if (first != 0) {
        np->n_error = first;
        np->n_flag |= NN_WRITE_ERROR;
    }
    // After a failed flush the node stays marked modified, since changed data may still be cached.
    if (error == 0) np->n_flag &= ~NN_MODIFIED;
    np->n_flag &= ~NN_FLUSHINPROG;
    if (np->n_flag & NN_FLUSHWANT) {
        np->n_flag &= ~NN_FLUSHWANT;
        wakeup(&np->n_flag);
    }
    mutex_exit(vp->v_interlock);
    return error;
}

// Compares the modification time recorded at the last check with the present one and flushes when
// they differ. A node with local changes cannot be judged that way, as its own writes move the
// server's time, so the time is recorded afresh instead.
int nfs_flushstalebuf(struct vnode* vp, kauth_cred_t cred, struct lwp* l, int flags) {
    struct nfs_node* np = VTONFS(vp);
    struct vattr va;
    int error;
    if (np->n_flag & NN_MODIFIED) {
        // With the MYWRITE flag a regular file keeps its changed pages, so a process that mixes
        // reads and writes does not flush on each read.
        if ((flags & NFS_FLUSHSTALEBUF_MYWRITE) == 0 || vp->v_type != VREG) {
            error = nfs_vinvalbuf(vp, V_SAVE, cred, l, 1);
            if (error != 0) return error;
            if (vp->v_type == VDIR) nfs_invaldircache(vp, 0);
        }
        // Zeroing the stamp makes the cached attributes count as expired, so the time recorded
        // below is fetched anew.
        np->n_attrstamp = 0;
        error = VOP_GETATTR(vp, &va, cred);
        if (error != 0) return error;
        record_mtime(np, &va);
        return 0;
    }
    error = VOP_GETATTR(vp, &va, cred);
    if (error != 0) return error;
    if (mtime_differs(np, &va)) {
        if (vp->v_type == VDIR) nfs_invaldircache(vp, 0);
        error = nfs_vinvalbuf(vp, V_SAVE, cred, l, 1);
        if (error != 0) return error;
        // Recorded after the flush has succeeded; if it fails, the old time remains and the next
        // call tries again.
        record_mtime(np, &va);
    }
    return 0;
}

int nfs_bioread(struct vnode* vp, struct uio* uio, int ioflag, kauth_cred_t cred, int cflag) {
    struct nfs_mount_state* nmp = nmp_of(vp);
    struct lwp* l = curlwp;
    if (uio->uio_resid == 0) return 0;
    // A directory offset is a cookie and may have its top bit set, so the sign and size checks
    // leave directories out.
    if (vp->v_type != VDIR && uio->uio_offset < 0) return EINVAL;
    fetch_fsinfo(nmp, vp, cred, l);
    if (vp->v_type != VDIR && past_max(nmp, uio)) return EFBIG;
    int error = 0;
    if (vp->v_type != VLNK) {
        error = nfs_flushstalebuf(vp, cred, l, NFS_FLUSHSTALEBUF_MYWRITE);
        if (error != 0) return error;
    }
    switch (vp->v_type) {
    case VREG:
        return read_reg(vp, uio, ioflag);
    case VLNK:
        return read_lnk(vp, uio, cred, l);
    case VDIR: {
        int moved = 0;
        // Each turn copies from one block. A turn that moves nothing, at the end of the directory
        // or when the next record does not fit, ends the loop.
        do {
            error = read_dir(vp, uio, cred, cflag, &moved);
        } while (error == 0 && uio->uio_resid > 0 && moved > 0);
        return error;
    }
    default:
        kern::printf(" nfsbioread: type %x unexpected\n", static_cast<unsigned>(vp->v_type));
        return 0;
    }
}

int nfs_write(void* v) {
    auto* ap = static_cast<struct vop_write_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct uio* uio = ap->a_uio;
    const int ioflag = ap->a_ioflag;
    struct nfs_node* np = VTONFS(vp);
    struct nfs_mount_state* nmp = nmp_of(vp);
    struct lwp* l = curlwp;

    if (vp->v_type != VREG) return EIO;
    // An error kept by nfs_vinvalbuf is reported once, by the next write, which then writes
    // nothing itself.
    if (np->n_flag & NN_WRITE_ERROR) {
        np->n_flag &= ~NN_WRITE_ERROR;
        return np->n_error;
    }
    fetch_fsinfo(nmp, vp, ap->a_cred, l);
    if (ioflag & IO_APPEND) {
        // An append needs the server's present end of file, so the attributes are made to expire
        // before n_size is used as the offset. The checks further down then see the new offset.
        np->n_attrstamp = 0;
        int error = nfs_flushstalebuf(vp, ap->a_cred, l, NFS_FLUSHSTALEBUF_MYWRITE);
        if (error != 0) return error;
        uio->uio_offset = static_cast<off_t>(np->n_size);
        error = fsize_exceeded(l, uio);
        if (error != 0) return error;
    }
    if (uio->uio_offset < 0) return EINVAL;
    if (past_max(nmp, uio)) return EFBIG;
    if (uio->uio_resid == 0) return 0;

    const off_t origoff = uio->uio_offset;
    bool extended = false;
    bool wrote = false;
    int error = 0;
    do {
        error = write_chunk(vp, uio, &extended);
        wrote |= error == 0;
    } while (error == 0 && uio->uio_resid > 0);

    if (wrote) {
        // Watchers are told even when a later chunk failed, because earlier data did reach the
        // cache.
        mutex_enter(vp->v_interlock);
        knote(&vp->v_klist, kNoteWrite | (extended ? kNoteExtend : 0));
        mutex_exit(vp->v_interlock);
    }
    // The range is widened to whole write-size blocks and waited for, so errors from the server
    // come back to the caller.
    if (error == 0 && (ioflag & IO_SYNC) != 0) {
        const off_t wsize = nmp->nm_wsize;
        error = putpages_range(vp, trunc_to(origoff, wsize), round_to(uio->uio_offset, wsize),
                               PGO_CLEANIT | PGO_SYNCIO);
    }
    return error;
}

// Returns 0 when the buffer is queued and no longer the caller's. With EIO or EINTR it was not
// queued and the caller still has to deal with it.
int nfs_asyncio(struct buf* bp) {
    if (nfs_numasync == 0) return EIO;
    struct nfs_mount_state* nmp = nmp_of(bp->b_vp);
    struct lwp* l = curlwp;
    bool catch_p = (nmp->nm_flag & NFSMNT_INT) != 0;
    int slptimeo = 0;
    // The page daemon never waits for room: a loop-back mount would
    // deadlock it.
    const bool pagedaemon = l != nullptr && l == uvm.pagedaemon_lwp;
    for (;;) {
        (void)nfs_iod_assign(nmp);
        mutex_enter(&nmp->nm_lock);
        if (nmp->nm_bufqiods == 0) {
            mutex_exit(&nmp->nm_lock);
            return EIO;
        }
        bool lost = false;
        // The queue holds up to two buffers per I/O thread: with 3 threads a caller sleeps once 6
        // are waiting. The test repeats after each wakeup, as another caller may have taken the
        // room.
        while (!pagedaemon && nmp->nm_bufqlen >= 2 * nmp->nm_bufqiods) {
            nmp->nm_bufqwant++;
            int error;
            if (catch_p) error = cv_wait_sig(&nmp->nm_aiocv, &nmp->nm_lock);
            else if (slptimeo != 0) error = cv_timedwait(&nmp->nm_aiocv, &nmp->nm_lock, slptimeo);
            else error = (cv_wait(&nmp->nm_aiocv, &nmp->nm_lock), 0);
            nmp->nm_bufqwant--;
            if (error != 0) {
                if (nfs_sigintr(nmp, nullptr, l)) {
                    mutex_exit(&nmp->nm_lock);
                    return EINTR;
                }
                if (catch_p) {
                    // A signal that does not interrupt the mount would end each further wait at
                    // once, so the waits change to two-second ones that ignore signals.
                    catch_p = false;
                    slptimeo = 2 * hz;
                }
            }
            // The threads may have left this mount during the sleep. Nobody would then serve the
            // queue, so the outer loop asks for a thread again.
            if (nmp->nm_bufqiods == 0) {
                lost = true;
                break;
            }
        }
        if (lost) {
            mutex_exit(&nmp->nm_lock);
            continue;
        }
        // A busy buffer is on no free list: its link serves the queue.
        basic_itailq<link_of<&buf::b_freelist>>(nmp->nm_bufq).insert_tail(bp);
        nmp->nm_bufqlen++;
        mutex_exit(&nmp->nm_lock);
        return 0;
    }
}

// Comes with the interlock held (unless PGO_LOCKED) and lets it go.
int nfs_getpages(void* v) NO_THREAD_SAFETY_ANALYSIS {
    auto* ap = static_cast<struct vop_getpages_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct nfs_node* np = VTONFS(vp);
    const bool v3 = is_v3(nmp_of(vp));
    const bool write = (ap->a_access_type & VM_PROT_WRITE) != 0;
    const bool locked = (ap->a_flags & PGO_LOCKED) != 0;
    struct vm_page* saved_onstack[kStackPages];
    struct vm_page** saved = nullptr;
    // Taken before genfs_getpages, which may change the count; the copy back and kmem_free need
    // the size used at the start.
    const int asked = *ap->a_count;
    const size_t savedbytes = static_cast<size_t>(asked) * sizeof(struct vm_page*);

    // A locked write fault that cannot take the commit lock hands the
    // caller its array back as it was.
    if (write && locked && v3 && ap->a_m != nullptr) {
        saved = asked <= kStackPages ? saved_onstack
                                     : static_cast<struct vm_page**>(kmem_alloc(savedbytes, KM_NONBLOCK));
        // The allocation must not sleep while the interlock is held, so it can fail. The fault
        // fails here, before any page has been taken.
        if (saved == nullptr) return ENOMEM;
        memcpy(saved, ap->a_m, savedbytes);
    }
    int error = genfs_getpages(v);
    struct vm_page** pgs = ap->a_m;
    const int npages = *ap->a_count;
    // A null array leaves here, so the busy path further down has a saved copy to restore from.
    if (error != 0 || pgs == nullptr) goto out;
    if (!write) {
        // Read-only until written, so that a write through a mapping
        // faults and marks the node modified.
        if ((np->n_flag & NN_MODIFIED) == 0) pages_set(vp, pgs, npages, locked, PG_RDONLY, 0);
        goto out;
    }
    if (v3) {
        if (!locked) {
            mutex_enter(&np->n_commitlock);
        } else if (!mutex_tryenter(&np->n_commitlock)) {
            genfs_rel_pages(pgs, static_cast<unsigned>(npages));
            *ap->a_count = 0;
            memcpy(ap->a_m, saved, savedbytes);
            error = EBUSY;
            goto out;
        }
        const uint64_t len = static_cast<uint64_t>(npages) << PAGE_SHIFT;
        // The pages are about to change, so what the server was told to commit no longer covers
        // them. The commit lock is held until the page flags are changed too, which keeps ranges
        // and flags in step.
        nfs_del_committed_range(vp, ap->a_offset, len);
        nfs_del_tobecommitted_range(vp, ap->a_offset, len);
    }
    np->n_flag |= NN_MODIFIED;
    pages_set(vp, pgs, npages, locked, 0, PG_NEEDCOMMIT | PG_RDONLY);
    if (v3) mutex_exit(&np->n_commitlock);
out:
    if (saved != nullptr && saved != saved_onstack) kmem_free(saved, savedbytes);
    return error;
}

// Reads the start of the directory and judges by the first entry in use whether the server's
// cookies have their 32-bit halves swapped.
void nfs_cookieheuristic(struct vnode* vp, int* flagp, struct lwp* l, kauth_cred_t cred) {
    char* tbuf = static_cast<char*>(kmem_alloc(NFS_DIRFRAGSIZ, KM_SLEEPOK));
    struct iovec iov = {tbuf, NFS_DIRFRAGSIZ};
    struct uio uio = {};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_offset = 0;
    uio.uio_resid = NFS_DIRFRAGSIZ;
    uio.uio_rw = UIO_READ;
    uio_setup_sysspace(&uio);
    int eof = 0;
    int64_t* cookies = nullptr;
    int ncookies = 0;
    const int error = VOP_READDIR(vp, &uio, cred, &eof, &cookies, &ncookies);
    const char* const end = tbuf + (NFS_DIRFRAGSIZ - uio.uio_resid);
    if (error == 0 && end > tbuf && cookies != nullptr) {
        const char* rec = tbuf;
        for (int i = 0; i < ncookies && rec < end; i++) {
            const unsigned reclen = rec_len(rec, end);
            if (reclen == 0) break;
            uint64_t fileno;
            memcpy(&fileno, rec + offsetof(struct dirent, d_fileno), sizeof fileno);
            // A file number of 0 marks an unused record, so the search goes on to the next one.
            if (fileno != 0) {
                const uint64_t c = static_cast<uint64_t>(cookies[i]);
                // A cookie of 0x0000000500000000 has its value in the high half alone and counts
                // as swapped; a plain 5 does not. What was cached under the other reading of the
                // cookies is then dropped.
                if ((c >> 32) != 0 && (c & 0xffffffffu) == 0) {
                    *flagp |= NFS_COOKIEHEUR_SWAP;
                    nfs_invaldircache(vp, 0);
                    (void)nfs_vinvalbuf(vp, 0, cred, l, 1);
                }
                break;
            }
            rec += reclen;
        }
    }
    kmem_free(tbuf, NFS_DIRFRAGSIZ);
    // The cookie array was allocated by VOP_READDIR and belongs to this function afterwards.
    if (cookies != nullptr) kern_free(cookies);
}

}  // extern "C"
