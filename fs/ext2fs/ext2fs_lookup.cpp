// ext2 directories: looking one name up (with the free-slot search a
// following create or rename needs, and the access rules of removal and
// rename), listing a directory as dirent records, and adding, removing
// and re-pointing entries.
//
// Every routine runs with the directory vnode locked by the caller; the
// lookup record in the directory's inode is valid from a lookup to the
// change that uses it under the same lock.
//
// Directory blocks come from the disk and are outside input: every entry
// a lookup or a listing meets is judged against its block before anything
// behind it is trusted, whatever ext2fs_dirchk says (it only adds the
// detailed line).  A damaged entry fails the operation with EIO and
// nothing is written from its block; on a writable mount the volume is
// also marked as having errors, so that fsck looks at it.

#include "fs/ext2fs/ext2fs.h"
#include "fs/ext2fs/ext2fs_dinode.h"
#include "fs/ext2fs/ext2fs_dir.h"
#include "fs/ext2fs/ext2fs_dirblk.h"
#include "fs/ext2fs/ext2fs_extern.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"

#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/cpu.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/sched.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "uvm/uvm_extern.h"
#include "vfs/miscfs/genfs/genfs.h"

extern "C" {
// Prints the rule a damaged entry breaks; the entry is refused either way.
int ext2fs_dirchk = 1;
}

namespace {

namespace db = e2dirblk;

constexpr size_t kDirentHeader = offsetof(struct dirent, d_name);
static_assert(kDirentHeader == 13);
// A listing is made in a bounded kernel buffer whatever the caller asks;
// a larger request just gets a shorter answer.
constexpr size_t kReaddirMax = 64 * 1024;

struct ext2fs_dinode* din(const struct inode* ip) { return ip->i_din.e2fs_din; }
int dirblksiz(const struct inode* ip) { return ip->i_mstate->ms_dirblksiz; }
int64_t dirroundup(int64_t v, int blk) { return (v + blk - 1) & ~int64_t(blk - 1); }
bool writable(const struct inode* ip) { return (ITOV(ip)->v_mount->mnt_flag & MNT_RDONLY) == 0; }
uint32_t inodes_count(const struct inode* ip) { return ip->i_e2fs->e2s_sb.s_inodes_count; }

// A damaged directory: reported, the volume marked on a writable mount,
// EIO for the operation.
int dir_damaged(struct inode* dp, int64_t off, const char* how) {
    ufs_dirbad(dp, off_t(off), how);
    if (writable(dp))
        ext2fs_fserr_corrupt(dp->i_e2fs, "directory inode %llu damaged at offset %lld",
                             (unsigned long long)dp->i_number, (long long)off);
    return EIO;
}

// Judges the entry at directory offset off against its block; 0, or EIO
// once reported.
int judge(struct inode* dp, const uint8_t* ep, int64_t off) {
    const int inblk = int(off & (dirblksiz(dp) - 1));
    auto* de = reinterpret_cast<struct ext2fs_direct*>(const_cast<uint8_t*>(ep));
    if (ext2fs_dirbadentry(ITOV(dp), de, inblk) == 0) return 0;
    return dir_damaged(dp, off, db::reclen(ep) == 0 ? "mangled entry" : "ext2fs_dirbadentry");
}

// The vnode of inode ino, referenced, unlocked; the directory itself for
// its own number.
int get_vnode(struct vnode* vdp, ino_t ino, struct vnode** vpp) {
    if (VTOI(vdp)->i_number == ino) {
        vref(vdp);
        *vpp = vdp;
        return 0;
    }
    return vcache_get(vdp->v_mount, &ino, sizeof(ino), vpp);
}

enum class slot_state { none, compact, found };

// One lookup's walk over the directory.
struct dir_search {
    struct vnode* vdp;
    struct inode* dp;
    struct componentname* cnp;
    int dbs;                // directory block size
    slot_state slotstatus;  // of the free-slot search
    int slotneeded;
    int64_t slotoffset;
    int slotsize;
    int slotfreespace;
    int64_t offset;   // of the entry being looked at
    int64_t prevoff;  // of the entry before it in its block
    int64_t enduseful;
    struct buf* bp;  // holding the offset's block
    uint32_t foundino;
    int foundnamlen;
};

void slot_account(struct dir_search* s, const uint8_t* ep) {
    const int rl = db::reclen(ep);
    const int spare = rl - db::used(ep);
    if (spare <= 0) return;
    if (spare >= s->slotneeded) {
        s->slotstatus = slot_state::found;
        s->slotoffset = s->offset;
        s->slotsize = rl;
    } else if (s->slotstatus == slot_state::none) {
        s->slotfreespace += spare;
        if (s->slotoffset == -1) s->slotoffset = s->offset;
        if (s->slotfreespace >= s->slotneeded) {
            s->slotstatus = slot_state::compact;
            s->slotsize = int(s->offset + rl - s->slotoffset);
        }
    }
}

// Walks [s->offset, end): 1 when the name is found (s->offset at its
// entry), 0 when not, -errno on failure.
int search_range(struct dir_search* s, int64_t end) {
    const int64_t bmask = s->dbs - 1;
    while (s->offset < end) {
        if (curcpu()->ci_want_resched) preempt();
        if ((s->offset & bmask) == 0 || s->bp == nullptr) {
            if (s->bp != nullptr) brelse(s->bp, 0);
            s->bp = nullptr;
            const int error = ext2fs_blkatoff(s->vdp, off_t(s->offset), nullptr, &s->bp);
            if (error != 0) return -error;
        }
        if (s->slotstatus == slot_state::none && (s->offset & bmask) == 0) {
            s->slotoffset = -1;
            s->slotfreespace = 0;
        }
        const auto* ep = static_cast<const uint8_t*>(s->bp->b_data) + (s->offset & bmask);
        const int error = judge(s->dp, ep, s->offset);
        if (error != 0) return -error;
        if (s->slotstatus != slot_state::found) slot_account(s, ep);
        const uint32_t eino = db::ino(ep);
        if (eino != 0 && db::same_name(ep, s->cnp->name, s->cnp->namelen)) {
            s->foundino = eino;
            s->foundnamlen = db::namlen(ep);
            s->dp->i_lookup.lr_offset = int32_t(s->offset);
            s->dp->i_lookup.lr_reclen = db::reclen(ep);
            return 1;
        }
        s->prevoff = s->offset;
        s->offset += db::reclen(ep);
        if (eino != 0) s->enduseful = s->offset;
    }
    return 0;
}

bool creating(const struct componentname* cnp) {
    const uint32_t op = cnp->op & NL_OP_MASK;
    return (cnp->flags & NL_LAST) != 0 && (op == NL_OP_CREATE || op == NL_OP_RENAME);
}

int lookup_notfound(struct dir_search* s) {
    struct inode* dp = s->dp;
    struct dirlookup_result* res = &dp->i_lookup;
    struct componentname* cnp = s->cnp;
    if (creating(cnp) && din(dp)->i_links_count != 0) {
        const int error = VOP_ACCESS(s->vdp, VWRITE, cnp->cred);
        if (error != 0) return error;
        if (s->slotstatus == slot_state::none) {
            res->lr_offset = int32_t(dirroundup(int64_t(ext2fs_size(dp)), s->dbs));
            res->lr_count = 0;
        } else {
            res->lr_offset = int32_t(s->slotoffset);
            res->lr_count = s->slotsize;
            if (s->enduseful < s->slotoffset + s->slotsize) s->enduseful = s->slotoffset + s->slotsize;
        }
        res->lr_endoff = int32_t(dirroundup(s->enduseful, s->dbs));
        return EJUSTRETURN;
    }
    if ((cnp->op & NL_OP_MASK) != NL_OP_CREATE) cache_enter(s->vdp, nullptr, cnp->name, cnp->namelen, cnp->flags);
    return ENOENT;
}

// The entry reaches past the directory's size: the size is raised to
// cover it.
int grow_to_entry(struct dir_search* s) {
    const int64_t end = s->offset + db::dirsiz(s->foundnamlen);
    if (end <= int64_t(ext2fs_size(s->dp))) return 0;
    ufs_dirbad(s->dp, off_t(s->offset), "i_size too small");
    const int error = ext2fs_setsize(s->dp, uint64_t(end));
    if (error != 0) return error;
    s->dp->i_flag |= IN_CHANGE | IN_UPDATE;
    uvm_vnp_setsize(s->vdp, end);
    return 0;
}

int found_delete(struct dir_search* s, struct vnode** vpp) {
    struct inode* dp = s->dp;
    kauth_cred_t cred = s->cnp->cred;
    dp->i_lookup.lr_count = (s->offset & (s->dbs - 1)) == 0 ? 0 : int32_t(s->offset - s->prevoff);
    struct vnode* tdp = nullptr;
    int error = get_vnode(s->vdp, s->foundino, &tdp);
    if (error != 0) return error;
    error = VOP_ACCESS(s->vdp, VWRITE, cred);
    if (error == 0 && (din(dp)->i_mode & S_ISTXT) != 0 &&
        kauth_authorize_vnode(cred, KAUTH_VNODE_DELETE, tdp, s->vdp,
                              genfs_can_sticky(cred, dp->i_uid, VTOI(tdp)->i_uid)) != 0)
        error = EPERM;
    if (error != 0) {
        vrele(tdp);
        return error;
    }
    *vpp = tdp;
    return 0;
}

int lookup_found(struct dir_search* s, struct vnode** vpp) {
    struct componentname* cnp = s->cnp;
    const uint32_t op = cnp->op & NL_OP_MASK;
    const bool last = (cnp->flags & NL_LAST) != 0;
    int error = grow_to_entry(s);
    if (error != 0) return error;
    brelse(s->bp, 0);
    s->bp = nullptr;
    if (last && op == NL_OP_LOOKUP) s->dp->i_lookup.lr_diroff = int32_t(s->offset & ~int64_t(s->dbs - 1));
    if (last && op == NL_OP_DELETE) return found_delete(s, vpp);
    if (last && op == NL_OP_RENAME) {
        error = VOP_ACCESS(s->vdp, VWRITE, cnp->cred);
        if (error != 0) return error;
        if (s->foundino == s->dp->i_number) return EISDIR;
        return get_vnode(s->vdp, s->foundino, vpp);
    }
    error = get_vnode(s->vdp, s->foundino, vpp);
    if (error == 0) cache_enter(s->vdp, *vpp, cnp->name, cnp->namelen, cnp->flags);
    return error;
}

// Both passes: from the start point to the end, then from 0 up to the
// start point.  1 found, 0 not, -errno.
int search_dir(struct dir_search* s) {
    struct dirlookup_result* res = &s->dp->i_lookup;
    const int64_t isize = int64_t(ext2fs_size(s->dp));
    const int64_t endsearch = dirroundup(isize, s->dbs);
    bool wrap = false;
    s->offset = 0;
    if ((s->cnp->op & NL_OP_MASK) == NL_OP_LOOKUP && res->lr_diroff > 0 && res->lr_diroff < isize) {
        s->offset = res->lr_diroff & ~int64_t(s->dbs - 1);
        wrap = true;
        namecache_count_2passes();
    }
    const int64_t start = s->offset;
    s->prevoff = s->offset;
    const int r = search_range(s, endsearch);
    if (r != 0 || !wrap) return r;
    namecache_count_pass2();
    if (s->bp != nullptr) brelse(s->bp, 0);
    s->bp = nullptr;
    s->offset = 0;
    s->prevoff = 0;
    return search_range(s, start);
}

// Bytes the record a listing hands out for a name of namlen bytes takes.
constexpr size_t dirent_size(size_t namlen) { return (namlen + kDirentHeader + 1 + 7) & ~size_t(7); }
static_assert(dirent_size(1) == 16 && dirent_size(2) == 16 && dirent_size(3) == 24 && dirent_size(255) == 272);

struct listing {
    const uint8_t* buf;  // directory bytes read from the block of the request's offset
    size_t len;
    int64_t base;  // directory offset of buf[0], a block boundary
    int64_t off;   // directory offset reached, from the request's offset on
    int64_t* cookies;
    size_t maxcookies;
    size_t ncookies;
};

// Converts the entries read into the caller's space until it or the bytes
// run out; 0, EIO at damage, EINVAL for a request's offset inside an
// entry, or the copy's error.  The walk starts at the block boundary, so
// that an offset the caller chose is never taken for the start of an
// entry.
int list_entries(struct inode* ip, struct listing* l, struct uio* uio) {
    for (size_t pos = 0; pos < l->len;) {
        const uint8_t* ep = l->buf + pos;
        const int64_t eoff = l->base + int64_t(pos);
        if (l->len - pos < size_t(db::kHeader)) return dir_damaged(ip, eoff, "mangled entry");
        int error = judge(ip, ep, eoff);
        if (error != 0) return error;
        const size_t rl = size_t(db::reclen(ep));
        if (rl > l->len - pos) return dir_damaged(ip, eoff, "mangled entry");
        if (eoff < l->off) {
            if (eoff + int64_t(rl) > l->off) return EINVAL;
            pos += rl;
            continue;
        }
        const size_t nl = size_t(db::namlen(ep));
        const size_t orec = dirent_size(nl);
        if (orec > uio->uio_resid) break;
        struct dirent d;
        memset(&d, 0, sizeof(d));
        d.d_fileno = db::ino(ep);
        d.d_reclen = uint16_t(orec);
        d.d_namlen = uint16_t(nl);
        d.d_type = DT_UNKNOWN;
        memcpy(d.d_name, db::name(ep), nl);
        error = uiomove(&d, orec, uio);
        if (error != 0) return error;
        pos += rl;
        l->off = l->base + int64_t(pos);
        if (l->cookies != nullptr) {
            l->cookies[l->ncookies++] = l->off;
            if (l->ncookies == l->maxcookies) break;
        }
    }
    return 0;
}

// Hands the cookies over in an array of their exact count, which is how
// the caller frees it.
void give_cookies(struct listing* l, int64_t** cookiesp, int* ncookiesp) {
    if (l->cookies == nullptr) return;
    if (cookiesp != nullptr && l->ncookies > 0) {
        auto* exact = static_cast<int64_t*>(kmem_alloc(l->ncookies * sizeof(int64_t), KM_SLEEPOK));
        memcpy(exact, l->cookies, l->ncookies * sizeof(int64_t));
        *cookiesp = exact;
        *ncookiesp = int(l->ncookies);
    }
    kmem_free(l->cookies, l->maxcookies * sizeof(int64_t));
    l->cookies = nullptr;
}

// Reads count bytes of the directory at off into a new buffer; *got: the
// bytes read.
int read_dir_bytes(struct vnode* vp, int64_t off, size_t count, kauth_cred_t cred, uint8_t** bufp, size_t* got) {
    auto* buf = static_cast<uint8_t*>(kmem_alloc(count, KM_SLEEPOK));
    struct iovec iov = {buf, count};
    struct uio auio = {};
    auio.uio_iov = &iov;
    auio.uio_iovcnt = 1;
    auio.uio_offset = off;
    auio.uio_resid = count;
    auio.uio_rw = UIO_READ;
    uio_setup_sysspace(&auio);
    const int error = VOP_READ(vp, &auio, 0, cred);
    if (error != 0) {
        kmem_free(buf, count);
        return error;
    }
    *bufp = buf;
    *got = count - auio.uio_resid;
    return 0;
}

// The type byte of an entry naming an inode of this mode: recorded only
// where the volume says entries carry one.
uint8_t ext2fs_dirtype(const struct ext2fs_state* fs, uint16_t mode) {
    return EXT2F_HAS_INCOMPAT(fs, EXT2F_INCOMPAT_FTYPE) ? ext2fs_ifmt_to_type(mode) : EXT2_FT_UNKNOWN;
}

void fill_entry(const struct ext2fs_state* fs, struct inode* ip, struct componentname* cnp, uint8_t* ent) {
    const size_t nl = cnp->namelen;
    memset(ent, 0, size_t(db::dirsiz(int(nl))));
    db::set_ino(ent, uint32_t(ip->i_number));
    ent[6] = uint8_t(nl);
    db::set_type(ent, ext2fs_dirtype(fs, din(ip)->i_mode));
    memcpy(ent + db::kHeader, cnp->name, nl);
}

// A hashed index that another system built over this directory would not
// know of the change and hide what it adds: the index is given up, on
// disk, before the directory changes, and that system then searches the
// entries one by one (a checker may build the index again).
int drop_index(struct inode* dp) {
    struct ext2fs_dinode* d = din(dp);
    if ((d->i_flags & EXT2_INDEX_FL) == 0) return 0;
    d->i_flags &= ~EXT2_INDEX_FL;
    dp->i_flag |= IN_CHANGE;
    return ext2fs_update(ITOV(dp), nullptr, nullptr, UPDATE_WAIT);
}

// A new block at the end of the directory holding only the new entry.
int enter_newblock(struct vnode* dvp, const struct dirlookup_result* ulr, uint8_t* ent,
                   struct componentname* cnp) {
    struct inode* dp = VTOI(dvp);
    const int dbs = dirblksiz(dp);
    if ((ulr->lr_offset & (dbs - 1)) != 0) panic("ext2fs_direnter: newblk");
    if (dbs > dp->i_e2fs->e2s_bsize) panic("ext2fs_direnter: frag size");
    const int n = db::dirsiz(db::namlen(ent));
    db::set_reclen(ent, dbs);
    int error = vn_rdwr(UIO_WRITE, dvp, ent, n, off_t(ulr->lr_offset), UIO_SYSSPACE, IO_NODELOCKED | IO_SYNC,
                        cnp->cred, nullptr, curlwp);
    if (error != 0) return error;
    const uint64_t size = uint64_t(dirroundup(int64_t(ext2fs_size(dp)), dbs));
    error = ext2fs_setsize(dp, size);
    if (error != 0) return error;
    dp->i_flag |= IN_CHANGE;
    uvm_vnp_setsize(dvp, int64_t(size));
    return 0;
}

}  // namespace

extern "C" {

int ext2fs_dirbadentry(struct vnode* dp, struct ext2fs_direct* de, int entryoffsetinblock) {
    struct inode* ip = VTOI(dp);
    const auto* ep = reinterpret_cast<const uint8_t*>(de);
    const db::damage d = db::check(ep, entryoffsetinblock, dirblksiz(ip), inodes_count(ip));
    if (d == db::damage::none) return 0;
    if (ext2fs_dirchk)
        kern::printf("bad directory entry: %s\noffset=%d, inode=%lu, rec_len=%d, name_len=%d \n",
                     db::damage_text(d), entryoffsetinblock, (unsigned long)db::ino(ep), db::reclen(ep),
                     db::namlen(ep));
    return 1;
}

int ext2fs_blkatoff(struct vnode* vp, off_t offset, char** res, struct buf** bpp) {
    struct inode* ip = VTOI(vp);
    const struct ext2fs_state* fs = ip->i_e2fs;
    *bpp = nullptr;
    if (offset < 0) return EIO;
    struct buf* bp = nullptr;
    const int error = bread(vp, int64_t(offset >> fs->e2s_bshift), fs->e2s_bsize, nullptr, 0, &bp);
    if (error != 0) return error;
    if (res != nullptr) *res = static_cast<char*>(bp->b_data) + (offset & fs->e2s_qbmask);
    *bpp = bp;
    return 0;
}

int ext2fs_lookup(void* v) {
    auto* ap = static_cast<struct vop_lookup_args*>(v);
    struct vnode* vdp = ap->a_dvp;
    struct componentname* cnp = ap->a_cnp;
    struct inode* dp = VTOI(vdp);
    const uint32_t op = cnp->op & NL_OP_MASK;

    *ap->a_vpp = nullptr;
    dp->i_lookupgen++;
    int error = VOP_ACCESS(vdp, VEXEC, cnp->cred);
    if (error != 0) return error;
    if ((cnp->flags & NL_LAST) != 0 && (vdp->v_mount->mnt_flag & MNT_RDONLY) != 0 &&
        (op == NL_OP_DELETE || op == NL_OP_RENAME))
        return EROFS;
    int iswhiteout = 0;
    if (cache_lookup(vdp, cnp->name, cnp->namelen, op, cnp->flags, &iswhiteout, ap->a_vpp))
        return *ap->a_vpp == nullptr ? ENOENT : 0;

    struct dir_search s = {};
    s.vdp = vdp;
    s.dp = dp;
    s.cnp = cnp;
    s.dbs = dirblksiz(dp);
    s.slotstatus = slot_state::found;
    s.slotoffset = -1;
    if (creating(cnp)) {
        s.slotstatus = slot_state::none;
        s.slotneeded = db::dirsiz(int(cnp->namelen));
    }
    const int r = search_dir(&s);
    if (r < 0) {
        error = -r;
    } else if (r == 0) {
        if (s.bp != nullptr) brelse(s.bp, 0);
        s.bp = nullptr;
        error = lookup_notfound(&s);
    } else {
        error = lookup_found(&s, ap->a_vpp);
    }
    if (s.bp != nullptr) brelse(s.bp, 0);
    return error;
}

int ext2fs_readdir(void* v) {
    auto* ap = static_cast<struct vop_readdir_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct uio* uio = ap->a_uio;
    struct inode* ip = VTOI(vp);
    const int64_t bsize = ip->i_e2fs->e2s_bsize;

    if (ap->a_ncookies != nullptr) *ap->a_ncookies = 0;
    if (ap->a_cookies != nullptr) *ap->a_cookies = nullptr;
    if (vp->v_type != VDIR) return ENOTDIR;
    if (uio->uio_offset < 0) return EINVAL;
    size_t count = uio->uio_resid < kReaddirMax ? uio->uio_resid : kReaddirMax;
    // Reads end on a block boundary; one that reaches none is refused.
    const size_t tail = size_t((uio->uio_offset + int64_t(count)) & (bsize - 1));
    if (count <= tail) return EINVAL;
    count -= tail;

    struct listing l = {};
    l.base = uio->uio_offset & ~(bsize - 1);
    l.off = uio->uio_offset;
    const size_t rcount = count + size_t(l.off - l.base);
    uint8_t* buf = nullptr;
    int error = read_dir_bytes(vp, l.base, rcount, ap->a_cred, &buf, &l.len);
    if (error != 0) return error;
    l.buf = buf;
    if (ap->a_cookies != nullptr && count / 16 > 0) {
        l.maxcookies = count / 16;
        l.cookies = static_cast<int64_t*>(kmem_alloc(l.maxcookies * sizeof(int64_t), KM_SLEEPOK));
    }
    error = list_entries(ip, &l, uio);
    kmem_free(buf, rcount);
    uio->uio_offset = l.off;
    if (error != 0) {
        if (l.cookies != nullptr) kmem_free(l.cookies, l.maxcookies * sizeof(int64_t));
        return error;
    }
    give_cookies(&l, ap->a_cookies, ap->a_ncookies);
    if (ap->a_eofflag != nullptr) *ap->a_eofflag = int64_t(ext2fs_size(ip)) <= l.off;
    return 0;
}

int ext2fs_direnter(struct inode* ip, struct vnode* dvp, const struct dirlookup_result* ulr,
                    struct componentname* cnp) {
    struct inode* dp = VTOI(dvp);
    uint8_t ent[db::kHeader + db::kMaxName + 4];
    if (cnp->namelen > size_t(db::kMaxName)) return ENAMETOOLONG;
    int error = drop_index(dp);
    if (error != 0) return error;
    fill_entry(dp->i_e2fs, ip, cnp, ent);
    if (ulr->lr_count == 0) return enter_newblock(dvp, ulr, ent, cnp);

    const int dbs = dirblksiz(dp);
    if (ulr->lr_count < 0 || (ulr->lr_offset & (dbs - 1)) + ulr->lr_count > dbs) panic("ext2fs_direnter: compact");
    struct buf* bp = nullptr;
    char* slot = nullptr;
    error = ext2fs_blkatoff(dvp, off_t(ulr->lr_offset), &slot, &bp);
    if (error != 0) return error;
    if (!db::pack_and_insert(reinterpret_cast<uint8_t*>(slot), ulr->lr_count, ent)) {
        brelse(bp, BC_INVAL);
        return dir_damaged(dp, ulr->lr_offset, "mangled entry");
    }
    error = VOP_BWRITE(bp->b_vp, bp);
    dp->i_flag |= IN_CHANGE | IN_UPDATE;
    if (error == 0 && ulr->lr_endoff != 0 && uint64_t(ulr->lr_endoff) < ext2fs_size(dp))
        error = ext2fs_truncate(dvp, off_t(ulr->lr_endoff), IO_SYNC, cnp->cred);
    return error;
}

int ext2fs_dirremove(struct vnode* dvp, const struct dirlookup_result* ulr, struct componentname* cnp) {
    (void)cnp;
    struct inode* dp = VTOI(dvp);
    const int dbs = dirblksiz(dp);
    int error = drop_index(dp);
    if (error != 0) return error;
    struct buf* bp = nullptr;
    char* cp = nullptr;
    error = ext2fs_blkatoff(dvp, off_t(ulr->lr_offset - ulr->lr_count), &cp, &bp);
    if (error != 0) return error;
    auto* ep = reinterpret_cast<uint8_t*>(cp);
    if (ulr->lr_count == 0) {
        db::set_ino(ep, 0);
    } else {
        // The previous entry must still end where the removed one starts,
        // and absorbing it must keep it inside its block.
        const int inblk = (ulr->lr_offset - ulr->lr_count) & (dbs - 1);
        const int merged = db::reclen(ep) + ulr->lr_reclen;
        if (db::reclen(ep) != ulr->lr_count || merged > dbs - inblk) {
            brelse(bp, 0);
            return dir_damaged(dp, ulr->lr_offset, "mangled entry");
        }
        db::set_reclen(ep, merged);
    }
    error = VOP_BWRITE(bp->b_vp, bp);
    dp->i_flag |= IN_CHANGE | IN_UPDATE;
    return error;
}

int ext2fs_dirrewrite(struct inode* dp, const struct dirlookup_result* ulr, struct inode* ip,
                      struct componentname* cnp) {
    (void)cnp;
    struct vnode* vdp = ITOV(dp);
    int error = drop_index(dp);
    if (error != 0) return error;
    struct buf* bp = nullptr;
    char* cp = nullptr;
    error = ext2fs_blkatoff(vdp, off_t(ulr->lr_offset), &cp, &bp);
    if (error != 0) return error;
    auto* ep = reinterpret_cast<uint8_t*>(cp);
    db::set_ino(ep, uint32_t(ip->i_number));
    db::set_type(ep, ext2fs_dirtype(dp->i_e2fs, din(ip)->i_mode));
    const int werror = VOP_BWRITE(bp->b_vp, bp);
    dp->i_flag |= IN_CHANGE | IN_UPDATE;
    return werror;
}

int ext2fs_dirempty(struct inode* ip, ino_t parentino, kauth_cred_t cred) {
    const int dbs = dirblksiz(ip);
    uint8_t ent[db::kMinRec];
    const int64_t size = int64_t(ext2fs_size(ip));
    for (int64_t off = 0; off < size;) {
        size_t resid = 0;
        const int error = vn_rdwr(UIO_READ, ITOV(ip), ent, int(sizeof(ent)), off_t(off), UIO_SYSSPACE,
                                  IO_NODELOCKED, cred, &resid, nullptr);
        if (error != 0 || resid != 0) return 0;
        const int rl = db::reclen(ent);
        // A record the block cannot hold answers "not empty": removing the
        // directory would drop whatever it hides.
        if (rl < db::kMinRec || (rl & 3) != 0 || rl > dbs - int(off & (dbs - 1))) return 0;
        off += rl;
        const uint32_t eino = db::ino(ent);
        if (eino == 0) continue;
        const int nl = db::namlen(ent);
        const char* nm = db::name(ent);
        if (nl > 2 || nl == 0 || nm[0] != '.') return 0;
        if (nl == 2 && (nm[1] != '.' || eino != parentino)) return 0;
    }
    return 1;
}

}  // extern "C"
