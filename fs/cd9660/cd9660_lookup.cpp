// ISO 9660 directories: looking one name up and listing the entries.
//
// Both walk the directory's records block by block with the directory
// vnode locked by the caller; the search hint and the offsets in the
// node change only under that lock.  Records are outside input: one that
// is malformed ends a lookup pass and fails a listing, so nothing behind
// it is read.
//
// In the default name mode versions of one name are listed once (the
// last record of a run of equal names) and an associated file comes right
// before its main file.

#include "fs/cd9660/cd9660_node.h"

#include "fs/cd9660/iso.h"
#include "fs/cd9660/iso_rrip.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"

namespace {

// A record shorter than its fixed fields, past its block, or whose name
// runs past it.
bool malformed(const uint8_t* ep, int inblk, int bsize) {
    // Reads the length byte first because it is the one byte sure to lie inside the block. The
    // tests then run left to right, so the name length is read once the fixed fields are known to
    // fit in the block. Both walkers handle a zero length before calling this, since zero marks
    // unused space and not a bad record.
    const int reclen = static_cast<int>(isonum_711(ep + ISO_DR_LENGTH));
    return reclen < ISO_DR_MINLEN || inblk + reclen > bsize ||
           ISO_DR_MINLEN + static_cast<int>(isonum_711(ep + ISO_DR_NAME_LEN)) > reclen;
}

// Directories are numbered by their data, other files by their record.
uint64_t record_ino(const uint8_t* ep, const struct buf* bp, int inblk, const struct cd9660_mnt* imp) {
    // The number comes from the extent, so a directory gets the same number from its entry in the
    // parent, its own "." and a child's "..".
    if (isonum_711(ep + ISO_DR_FLAGS) & ISO_FILE_DIRECTORY) return isodirino(ep, imp);
    // b_blkno counts 512-byte units. With 2048-byte blocks, a record 120 bytes into block 20 has
    // b_blkno 80 and gets 80 * 512 + 120 = 41080, which read_record() splits back into block 20
    // and offset 120.
    return static_cast<uint64_t>(bp->b_blkno) * 512 + static_cast<uint64_t>(inblk);
}

// Folds A to Z and nothing else, so bytes above 127 must match exactly. The caller has already
// checked that both names are n bytes long.
bool ascii_caseeq(const uint8_t* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; i++) {
        uint8_t x = a[i];
        uint8_t y = static_cast<uint8_t>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<uint8_t>(x + 'a' - 'A');
        if (y >= 'A' && y <= 'Z') y = static_cast<uint8_t>(y + 'a' - 'A');
        if (x != y) return false;
    }
    return true;
}

enum class dots { none, dot, dotdot };

// State of one search, shared by the passes and the record judges. It holds at most one buffer:
// read_block() swaps it and cd9660_lookup() releases the last one on success, absence and error
// alike.
struct search {
    struct vnode* vdp;
    struct cd9660_inode* dp;
    struct cd9660_mnt* imp;
    struct buf* bp;
    // Without the leading '=' of an associated file. Cache entries use the name in the
    // componentname, which keeps it.
    const char* name;
    size_t namelen;
    bool assoc;
    enum dots dots;
    uint32_t offset;  // of the record being looked at
    bool saved;       // a record with the name was met
    uint32_t saveoffset;
    uint64_t saveino;
};

// What one record says about the search.
enum class verdict { next, found, found_saved, end };

verdict judge_rockridge(struct search* s, const uint8_t* ep, int inblk) {
    uint8_t name[ISO_MAXNAMLEN + 1];
    uint16_t len = 0;
    // The record's own number is set first, as cd9660_rrip_getname() gets a pointer to it and may
    // replace it. i_ino therefore changes for records that do not match too, and means something
    // only after a search that found its name.
    s->dp->i_ino = record_ino(ep, s->bp, inblk, s->imp);
    (void)cd9660_rrip_getname(ep, name, &len, &s->dp->i_ino, s->imp);
    // Lengths are compared first, so the comparison below never reads past either name.
    if (len != s->namelen) return verdict::next;
    const bool eq = (s->imp->im_flags & CDMNT_RR_CASEINS) != 0 ? ascii_caseeq(name, s->name, len)
                                                               : memcmp(name, s->name, len) == 0;
    return eq ? verdict::found : verdict::next;
}

// A record that cannot be a dot entry ends this pass only: a search that
// started at the hint still meets "." and ".." at the start in its second.
verdict judge_dots(struct search* s, const uint8_t* ep) {
    if (isonum_711(ep + ISO_DR_NAME_LEN) != 1) return verdict::end;
    const uint8_t c = ep[ISO_DR_NAME];
    // A search for ".." steps over the "." record that comes before it.
    if (c == 0 && s->dots == dots::dotdot) return verdict::next;
    if (c != (s->dots == dots::dot ? 0 : 1)) return verdict::end;
    // Both dot entries are directories, so the number is taken from the extent and not from the
    // place of the record.
    s->dp->i_ino = isodirino(ep, s->imp);
    return verdict::found;
}

verdict judge_record(struct search* s, const uint8_t* ep, int inblk) {
    // Rock Ridge names are matched whole, so neither the associated flag nor the dots field is
    // consulted in this mode, and the first match ends the search.
    if (s->imp->iso_ftype == CDNAMES_ROCKRIDGE) return judge_rockridge(s, ep, inblk);
    const bool assoc = (isonum_711(ep + ISO_DR_FLAGS) & ISO_FILE_ASSOCIATED) != 0;
    // Skipping the other kind before the name is compared keeps an associated file from ending a
    // run of its main file's versions, and the other way round.
    if (assoc != s->assoc) return verdict::next;
    if (s->dots != dots::none) return judge_dots(s, ep);
    const int eq = isofncmp(reinterpret_cast<const uint8_t*>(s->name), s->namelen, ep + ISO_DR_NAME,
                            isonum_711(ep + ISO_DR_NAME_LEN), s->imp->im_joliet_level);
    // A match is remembered but not yet returned, because a later record of the run replaces it.
    // With equal names at offsets 100, 150 and 200 and another name at 250, saveoffset becomes
    // 100, 150 and then 200; the record at 250 yields found_saved and take_saved() goes back to
    // 200.
    if (eq == 0) {
        s->saved = true;
        s->saveoffset = s->offset;
        s->saveino = record_ino(ep, s->bp, inblk, s->imp);
        return verdict::next;
    }
    // Before a match, a different name just moves the walk on: the search does not rely on sort
    // order to stop early.
    return s->saved ? verdict::found_saved : verdict::next;
}

int read_block(struct search* s) {
    // bp is cleared before the read so that a failed read cannot leave a released buffer behind
    // for cd9660_lookup() to release again.
    if (s->bp != nullptr) brelse(s->bp, 0);
    s->bp = nullptr;
    return cd9660_blkatoff(s->vdp, s->offset, nullptr, &s->bp);
}

// Walks [s->offset, end): 1 found (s->offset at the record), 0 not, or
// a negated error.
int walk_pass(struct search* s, uint32_t end) {
    const int bsize = s->imp->logical_block_size;
    const uint32_t bmask = static_cast<uint32_t>(s->imp->im_bmask);
    while (s->offset < end) {
        // The null test covers a pass that starts at the hint, in the middle of a block, before
        // anything has been read.
        if ((s->offset & bmask) == 0 || s->bp == nullptr) {
            const int error = read_block(s);
            // Negated so that an errno of 1 cannot be taken for "found".
            if (error != 0) return -error;
        }
        const int inblk = static_cast<int>(s->offset & bmask);
        const uint8_t* ep = static_cast<const uint8_t*>(s->bp->b_data) + inblk;
        const uint32_t reclen = isonum_711(ep + ISO_DR_LENGTH);
        // Records do not cross blocks, so a zero length means the rest of this block is unused.
        // With 2048-byte blocks, offset 2010 moves to 2048.
        if (reclen == 0) {
            s->offset = (s->offset & ~bmask) + static_cast<uint32_t>(bsize);
            continue;
        }
        // This leaves the loop, not the function, so a match remembered before the bad record
        // still counts.
        if (malformed(ep, inblk, bsize)) break;
        switch (judge_record(s, ep, inblk)) {
        case verdict::found:
            return 1;
        case verdict::found_saved:
            return 1;
        case verdict::end:
            return 0;
        case verdict::next:
            break;
        }
        s->offset += reclen;
    }
    // A run that reaches the end of the range has no different name after it to close it, so the
    // remembered match is reported here.
    return s->saved ? 1 : 0;
}

// Goes back to the remembered record of a run of equal names.
int take_saved(struct search* s) {
    // In the modes that remember a match, the walk itself does not set i_ino, and lookup_found()
    // depends on it.
    s->dp->i_ino = s->saveino;
    const uint32_t bmask = static_cast<uint32_t>(s->imp->im_bmask);
    // The walk may have crossed into another block since the match. The buffer is then read again
    // so that it agrees with the offset, and that read can fail.
    const bool other_block = (s->saveoffset & ~bmask) != (s->offset & ~bmask);
    s->offset = s->saveoffset;
    return other_block ? read_block(s) : 0;
}

// 1 found, 0 absent, or a negated error.
int search_dir(struct search* s, bool plain) {
    struct cd9660_inode* dp = s->dp;
    int passes = 1;
    uint32_t end = dp->i_size;
    s->offset = 0;
    // The hint is an optimisation for names looked up in directory order. With i_size 4096 and
    // i_diroff 600, the first pass covers 600 to 4096 and the second 0 to 600. A hint of zero
    // means none, and other operations search once from the start.
    if (plain && dp->i_diroff != 0 && dp->i_diroff <= dp->i_size) {
        s->offset = dp->i_diroff;
        passes = 2;
    }
    for (int pass = 0; pass < passes; pass++) {
        const int r = walk_pass(s, end);
        if (r < 0) return r;
        if (r == 1) {
            if (!s->saved) return 1;
            const int error = take_saved(s);
            // saved is still set when the offset has been moved back, so walk_pass() must not be
            // called again with this state.
            return error != 0 ? -error : 1;
        }
        // The second pass stops where the first began. With a single pass this value is not used,
        // as the loop ends.
        end = dp->i_diroff;
        s->offset = 0;
    }
    return 0;
}

// Fills the state from the component. Zeroing it gives a null buffer, no saved match and
// dots::none.
void init_search(struct search* s, struct vnode* vdp, struct componentname* cnp) {
    memset(s, 0, sizeof *s);
    s->vdp = vdp;
    s->dp = VTOI(vdp);
    s->imp = s->dp->i_mnt;
    s->name = cnp->name;
    s->namelen = cnp->namelen;
    // Outside Rock Ridge, "=name" asks for the associated file of "name". In Rock Ridge mode '='
    // is an ordinary character.
    if (s->imp->iso_ftype != CDNAMES_ROCKRIDGE && s->namelen > 0 && s->name[0] == '=') {
        s->name++;
        s->namelen--;
        s->assoc = true;
    }
    if (cnp->namelen == 1 && cnp->name[0] == '.') s->dots = dots::dot;
    else if (cnp->namelen == 2 && cnp->name[0] == '.' && cnp->name[1] == '.') s->dots = dots::dotdot;
}

int lookup_absent(struct search* s, struct componentname* cnp) {
    // A null vnode records the absence, so a repeated lookup can be answered by the cache without
    // walking the directory.
    cache_enter(s->vdp, nullptr, cnp->name, cnp->namelen, cnp->flags);
    const uint32_t op = cnp->op & NL_OP_MASK;
    // For the last component of a create or rename, absence means the caller wants to make the
    // name, which this file system cannot do. A missing name in the middle of a path is still
    // ENOENT.
    if ((cnp->flags & NL_LAST) != 0 && (op == NL_OP_CREATE || op == NL_OP_RENAME)) return EROFS;
    return ENOENT;
}

int lookup_found(struct search* s, struct componentname* cnp, struct vnode** vpp) {
    struct cd9660_inode* dp = s->dp;
    // Only a plain lookup of the last component moves the hint. The offset is that of the record
    // found, so looking up the same name again matches at once.
    if ((cnp->flags & NL_LAST) != 0 && (cnp->op & NL_OP_MASK) == NL_OP_LOOKUP) dp->i_diroff = s->offset;
    // The name led back to the directory itself, as "." does. The caller already has it locked, so
    // a further reference is enough and the vnode cache is not asked.
    if (dp->i_ino == dp->i_number) {
        vref(s->vdp);
        *vpp = s->vdp;
    } else {
        uint64_t ino = dp->i_ino;
        // The key must be these eight bytes, since cd9660_loadvnode() rejects another length.
        const int error = vcache_get(s->vdp->v_mount, &ino, sizeof ino, vpp);
        if (error != 0) return error;
    }
    cache_enter(s->vdp, *vpp, cnp->name, cnp->namelen, cnp->flags);
    return 0;
}

// The listing of one call.
struct readdir_state {
    // In the default mode saveent and assocent hold a main file and its associated file until a
    // different name shows that the run is over. A d_namlen of zero means the slot is empty.
    struct dirent saveent;
    struct dirent assocent;
    struct dirent current;
    // Each offset is that of the byte after the entry's record, so it serves both as the entry's
    // cookie and as the place to resume.
    int64_t saveoff;
    int64_t assocoff;
    int64_t curroff;
    struct uio* uio;
    int64_t uio_off;  // just after the last entry handed out
    int eofflag;
    bool want_cookies;
    int64_t* cookie_base;
    int cookie_total;
    int ncookies;  // used
};

// Hands one entry out: 0, -1 when the buffer or the cookies are full, or
// the copy's error.
int iso_uiodir(struct readdir_state* idp, struct dirent* dp, int64_t off) {
    const size_t reclen = _DIRENT_RECLEN(dp, dp->d_namlen);
    // Clears the terminator and the padding, so that leftovers of an earlier, longer name are not
    // copied out.
    memset(dp->d_name + dp->d_namlen, 0, reclen - offsetof(struct dirent, d_name) - dp->d_namlen);
    dp->d_reclen = static_cast<uint16_t>(reclen);
    // Only whole entries are copied. The -1 stops the walk, and cd9660_readdir() turns it into
    // success with the end flag cleared.
    if (idp->uio->uio_resid < reclen) {
        idp->eofflag = 0;
        return -1;
    }
    if (idp->want_cookies) {
        if (idp->ncookies >= idp->cookie_total) {
            idp->eofflag = 0;
            return -1;
        }
        idp->cookie_base[idp->ncookies++] = off;
    }
    const int error = uiomove(dp, reclen, idp->uio);
    if (error != 0) return error;
    // Moved only after a successful copy, so an entry that did not fit is read again by the next
    // call.
    idp->uio_off = off;
    return 0;
}

// Name of the run being held, without the '=' of an associated file, so that it compares equal to
// the main file's name. The length is zero when nothing is held.
const char* pending_name(struct readdir_state* idp, size_t* len) {
    *len = idp->saveent.d_namlen;
    if (*len != 0) return idp->saveent.d_name;
    *len = idp->assocent.d_namlen;
    if (*len > 1) {
        --*len;
        return idp->assocent.d_name + 1;
    }
    return idp->assocent.d_name;
}

// Puts the current entry into its slot, first handing out the held pair if the name has changed.
// For "=A", "A", "B": "=A" is held, "A" joins it because the stripped names match, and "B" sends
// out "=A" then "A" before being held itself. A later version of "A" would overwrite the held one.
int iso_shipdir(struct readdir_state* idp) {
    const char* cname = idp->current.d_name;
    size_t cl = idp->current.d_namlen;
    const bool assoc = cl > 1 && cname[0] == '=';
    if (assoc) {
        cl--;
        cname++;
    }
    size_t sl = 0;
    const char* sname = pending_name(idp, &sl);
    if (sl > 0 && (sl != cl || memcmp(sname, cname, sl) != 0)) {
        if (idp->assocent.d_namlen != 0) {
            const int error = iso_uiodir(idp, &idp->assocent, idp->assocoff);
            if (error != 0) return error;
            // Emptied at once, so the slot does not take part in the next run.
            idp->assocent.d_namlen = 0;
        }
        if (idp->saveent.d_namlen != 0) {
            const int error = iso_uiodir(idp, &idp->saveent, idp->saveoff);
            if (error != 0) return error;
            idp->saveent.d_namlen = 0;
        }
    }
    const size_t reclen = _DIRENT_RECLEN(&idp->current, idp->current.d_namlen);
    idp->current.d_reclen = static_cast<uint16_t>(reclen);
    struct dirent* to = assoc ? &idp->assocent : &idp->saveent;
    // Copies the fixed fields, the name and one byte more, not the whole name array; iso_uiodir()
    // clears the tail later.
    memcpy(to, &idp->current, offsetof(struct dirent, d_name) + idp->current.d_namlen + 1);
    (assoc ? idp->assocoff : idp->saveoff) = idp->curroff;
    return 0;
}

void set_dots(struct dirent* d, int n) {
    d->d_name[0] = '.';
    d->d_name[1] = '.';
    d->d_name[n] = 0;
    d->d_namlen = static_cast<uint16_t>(n);
}

// One well-formed record of the listing.
int list_record(struct readdir_state* idp, const uint8_t* ep, struct cd9660_mnt* imp) {
    struct dirent* cur = &idp->current;
    if (imp->iso_ftype == CDNAMES_ROCKRIDGE) {
        uint16_t len = 0;
        (void)cd9660_rrip_getname(ep, reinterpret_cast<uint8_t*>(cur->d_name), &len, &cur->d_fileno, imp);
        cur->d_namlen = static_cast<uint8_t>(len);
        // An empty name means the entry is not to be listed.
        if (cur->d_namlen == 0) return 0;
        return iso_uiodir(idp, cur, idp->curroff);
    }
    const uint32_t namelen = isonum_711(ep + ISO_DR_NAME_LEN);
    uint16_t len = 0;
    isofntrans(ep + ISO_DR_NAME, static_cast<int>(namelen), reinterpret_cast<uint8_t*>(cur->d_name), &len,
               imp->iso_ftype == CDNAMES_ISO9660, (imp->im_flags & CDMNT_NO_CASETRANS) == 0,
               (isonum_711(ep + ISO_DR_FLAGS) & ISO_FILE_ASSOCIATED) != 0, imp->im_joliet_level);
    cur->d_namlen = len;
    // The translated name: every Joliet name's recorded bytes start with 0.
    const uint8_t first = static_cast<uint8_t>(cur->d_name[0]);
    if (len >= 1 && (first == 0 || first == 1)) {
        // Recorded name byte 0 becomes "." and byte 1 becomes "..", which is why the length is
        // first + 1.
        set_dots(cur, first + 1);
        return iso_uiodir(idp, cur, idp->curroff);
    }
    // Strict names list each version, so nothing is held back and the flush in cd9660_readdir() is
    // not needed.
    if (imp->iso_ftype == CDNAMES_ISO9660) return iso_uiodir(idp, cur, idp->curroff);
    return iso_shipdir(idp);
}

// Walks from idp->curroff to the end of the directory.
int list_records(struct vnode* vp, struct readdir_state* idp, struct buf** bpp) {
    struct cd9660_inode* dp = VTOI(vp);
    struct cd9660_mnt* imp = dp->i_mnt;
    const int bsize = imp->logical_block_size;
    const int64_t bmask = imp->im_bmask;
    while (idp->curroff < static_cast<int64_t>(dp->i_size)) {
        // The start offset comes from the caller and may lie inside a block, hence the null test.
        if ((idp->curroff & bmask) == 0 || *bpp == nullptr) {
            if (*bpp != nullptr) brelse(*bpp, 0);
            *bpp = nullptr;
            const int error = cd9660_blkatoff(vp, idp->curroff, nullptr, bpp);
            if (error != 0) return error;
        }
        const int inblk = static_cast<int>(idp->curroff & bmask);
        const uint8_t* ep = static_cast<const uint8_t*>((*bpp)->b_data) + inblk;
        const uint32_t reclen = isonum_711(ep + ISO_DR_LENGTH);
        if (reclen == 0) {
            idp->curroff = (idp->curroff & ~bmask) + bsize;
            continue;
        }
        if (malformed(ep, inblk, bsize)) return EINVAL;
        idp->current.d_fileno = record_ino(ep, *bpp, inblk, imp);
        // Advanced before the entry is listed, so the offset stored with it points past its
        // record.
        idp->curroff += reclen;
        const int error = list_record(idp, ep, imp);
        if (error != 0) return error;
    }
    return 0;
}

void give_cookies(struct readdir_state* idp, int error, int64_t** cookiesp, int* ncookiesp) {
    if (!idp->want_cookies) return;
    // The array handed over is allocated for exactly the cookies used, so its size follows from
    // the count. On an error, or with no entries, the caller keeps the zero count and null pointer
    // set at the start of cd9660_readdir().
    if (error == 0 && idp->ncookies > 0) {
        auto* exact = static_cast<int64_t*>(kmem_alloc(static_cast<size_t>(idp->ncookies) * sizeof(int64_t),
                                                        KM_SLEEPOK));
        memcpy(exact, idp->cookie_base, static_cast<size_t>(idp->ncookies) * sizeof(int64_t));
        *cookiesp = exact;
        *ncookiesp = idp->ncookies;
    }
    // Must be the size that was allocated, not the number used.
    if (idp->cookie_total > 0) kmem_free(idp->cookie_base, static_cast<size_t>(idp->cookie_total) * sizeof(int64_t));
}

}  // namespace

extern "C" {

int cd9660_lookup(void* v) {
    auto* ap = static_cast<struct vop_lookup_args*>(v);
    struct vnode* vdp = ap->a_dvp;
    struct componentname* cnp = ap->a_cnp;
    const uint32_t op = cnp->op & NL_OP_MASK;
    *ap->a_vpp = nullptr;
    int error = VOP_ACCESS(vdp, VEXEC, cnp->cred);
    if (error != 0) return error;
    // Deleting or renaming the last component is refused before the cache or the directory is
    // consulted.
    if ((cnp->flags & NL_LAST) != 0 && (vdp->v_mount->mnt_flag & MNT_RDONLY) != 0 &&
        (op == NL_OP_DELETE || op == NL_OP_RENAME))
        return EROFS;
    int iswhiteout = 0;
    // A nonzero return means the cache has the answer, and a null vnode then stands for a name
    // known to be absent.
    if (cache_lookup(vdp, cnp->name, cnp->namelen, op, cnp->flags, &iswhiteout, ap->a_vpp))
        return *ap->a_vpp == nullptr ? ENOENT : 0;

    struct search s;
    init_search(&s, vdp, cnp);
    const int r = search_dir(&s, op == NL_OP_LOOKUP);
    if (s.bp != nullptr) brelse(s.bp, 0);
    s.bp = nullptr;
    if (r < 0) return -r;
    if (r == 0) return lookup_absent(&s, cnp);
    return lookup_found(&s, cnp, ap->a_vpp);
}

int cd9660_readdir(void* v) {
    auto* ap = static_cast<struct vop_readdir_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct uio* uio = ap->a_uio;
    if (ap->a_ncookies != nullptr) *ap->a_ncookies = 0;
    if (ap->a_cookies != nullptr) *ap->a_cookies = nullptr;
    if (vp->v_type != VDIR) return ENOTDIR;
    if (uio->uio_offset < 0) return EINVAL;

    auto* idp = static_cast<struct readdir_state*>(kmem_zalloc(sizeof(struct readdir_state), KM_SLEEPOK));
    idp->uio = uio;
    idp->eofflag = 1;
    idp->curroff = uio->uio_offset;
    idp->uio_off = uio->uio_offset;
    if (ap->a_cookies != nullptr && ap->a_ncookies != nullptr) {
        idp->want_cookies = true;
        // An upper limit set by the buffer size: 4096 bytes give 256 cookies. Running out of them
        // ends the call just as a full buffer does.
        idp->cookie_total = static_cast<int>(uio->uio_resid / 16);
        if (idp->cookie_total > 0)
            idp->cookie_base = static_cast<int64_t*>(
                kmem_alloc(static_cast<size_t>(idp->cookie_total) * sizeof(int64_t), KM_SLEEPOK));
    }
    struct buf* bp = nullptr;
    int error = list_records(vp, idp, &bp);
    // The last run has no following name to push it out, so an empty current entry does it. After
    // a full buffer this is skipped, and the held entries are read again by the next call.
    if (error == 0 && VTOI(vp)->i_mnt->iso_ftype == CDNAMES_DEFAULT) {
        idp->current.d_namlen = 0;
        error = iso_shipdir(idp);
    }
    if (error < 0) error = 0;
    give_cookies(idp, error, ap->a_cookies, ap->a_ncookies);
    if (bp != nullptr) brelse(bp, 0);
    // The offset of the last entry handed out, not of the last record read, since held entries may
    // not have been delivered.
    uio->uio_offset = idp->uio_off;
    if (ap->a_eofflag != nullptr) *ap->a_eofflag = idp->eofflag;
    kmem_free(idp, sizeof *idp);
    return error;
}

}  // extern "C"
