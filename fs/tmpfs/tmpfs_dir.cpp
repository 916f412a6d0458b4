// tmpfs directories: entries, their sequence numbers (the cookies a
// listing resumes at) and the listing itself.  Every routine runs with the
// directory's vnode locked exclusively.

#include <machine/atomic.h>

#include "fs/tmpfs/tmpfs.h"
#include "lib/libkern/libkern.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/systm.h"
#include "sys/kmem.h"
#include "sys/namei.h"
#include "sys/uio.h"
#include "uvm/uvm_extern.h"
#include "vfs/vfs_internal.h"

namespace {

using dirent_queue = itailq<&tmpfs_dirent::td_entries>;

inline struct tmpfs_dirent* first(struct tmpfs_dir* d) { return dirent_queue(d->tn_dir).first(); }
inline struct tmpfs_dirent* next(struct tmpfs_dirent* de) { return dirent_queue::next(de); }

void list_append(struct tmpfs_dir* d, struct tmpfs_dirent* de) { dirent_queue(d->tn_dir).insert_tail(de); }

void list_remove(struct tmpfs_dir* d, struct tmpfs_dirent* de) { dirent_queue(d->tn_dir).remove(de); }

inline bool real_node(const struct tmpfs_node* n) { return n != nullptr && n != TMPFS_NODE_WHITEOUT; }

// A directory without a vnode needs neither step, since tmpfs_vnode_get sets the vnode's size from
// tn_size when it binds one. The link note is added for a subdirectory because its ".." changes
// this directory's link count.
void dir_size_changed(struct tmpfs_node* dnode, bool subdir) {
    struct vnode* dvp = dnode->tn_vnode;
    if (dvp == nullptr) return;
    uvm_vnp_setsize(dvp, static_cast<int64_t>(dnode->tn_size));
    knote(&dvp->v_klist, TMPFS_NOTE_WRITE | (subdir ? TMPFS_NOTE_LINK : 0));
}

// Gives an entry's number back (counter numbers are simply dropped).
void putseq(struct tmpfs_dir* d, struct tmpfs_dirent* de) {
    const uint32_t seq = de->td_seq;
    if (seq != TMPFS_DIRSEQ_NONE && seq >= TMPFS_DIRSEQ_ARENA) {
        if (d->tn_seq_arena == nullptr) panic("tmpfs_dir_detach: number %#x without an arena", static_cast<u_int>(seq));
        // The arena hands out units from 0, so the base added in tmpfs_dir_getseq comes off again
        // before the unit is freed.
        vmem_free(d->tn_seq_arena, seq - TMPFS_DIRSEQ_ARENA, 1);
    }
    de->td_seq = TMPFS_DIRSEQ_NONE;
}

uint8_t dtype(enum vtype t) {
    switch (t) {
    case VREG: return DT_REG;
    case VDIR: return DT_DIR;
    case VBLK: return DT_BLK;
    case VCHR: return DT_CHR;
    case VLNK: return DT_LNK;
    case VSOCK: return DT_SOCK;
    case VFIFO: return DT_FIFO;
    default: return DT_UNKNOWN;
    }
}

}  // namespace

extern "C" {

// Builds an unattached entry in two charged steps, the entry and then its name, and undoes the
// first if the second is refused. The entry gets its number and node later, in tmpfs_dir_attach.
int tmpfs_alloc_dirent(struct tmpfs_mount_state* tmp, const char* name, uint16_t len, struct tmpfs_dirent** de) {
    struct tmpfs_dirent* nde = tmpfs_dirent_get(tmp);
    if (nde == nullptr) return ENOSPC;
    nde->td_name = tmpfs_strname_alloc(tmp, len);
    if (nde->td_name == nullptr) {
        tmpfs_dirent_put(tmp, nde);
        return ENOSPC;
    }
    nde->td_namelen = len;
    memcpy(nde->td_name, name, len);
    nde->td_seq = TMPFS_DIRSEQ_NONE;
    nde->td_node = nullptr;
    dirent_queue::new_entry(nde);
    *de = nde;
    return 0;
}

// The entry must be detached first, which clears td_node; otherwise the node would keep a link
// that no entry accounts for.
void tmpfs_free_dirent(struct tmpfs_mount_state* tmp, struct tmpfs_dirent* de) {
    if (de->td_node != nullptr) panic("tmpfs_free_dirent: entry %p still names %p", de, de->td_node);
    tmpfs_strname_free(tmp, de->td_name, de->td_namelen);
    tmpfs_dirent_put(tmp, de);
}

// Returns the entry's number, assigning one if it has none. Numbers come from a rising counter
// until it passes TMPFS_DIRSEQ_END, then from an arena that can reuse freed ones. A counter number
// is not handed out twice until the counter is reset in tmpfs_dir_detach.
uint32_t tmpfs_dir_getseq(struct tmpfs_node* dnode, struct tmpfs_dirent* de) {
    if (de->td_seq != TMPFS_DIRSEQ_NONE) return de->td_seq;
    struct tmpfs_dir* d = &dnode->tn_spec.tn_dir;
    if (d->tn_next_seq <= TMPFS_DIRSEQ_END) {
        de->td_seq = d->tn_next_seq++;
        return de->td_seq;
    }
    if (d->tn_seq_arena == nullptr)
        d->tn_seq_arena = vmem_create("tmpfscoo", 0, TMPFS_DIRSEQ_ARENA_SIZE, 1, nullptr, nullptr, nullptr, 0,
                                      VM_SLEEPOK, SPL_NONE);
    vmem_addr_t unit = 0;
    // A sleeping allocation from an arena larger than the entries that can
    // exist does not fail.
    if (vmem_alloc(d->tn_seq_arena, 1, VM_SLEEPOK | VM_TIGHTFIT, &unit) != 0)
        panic("tmpfs_dir_getseq: arena of %p exhausted", dnode);
    de->td_seq = TMPFS_DIRSEQ_ARENA + static_cast<uint32_t>(unit);
    return de->td_seq;
}

// Links node into dnode under de; node is a real node or the whiteout marker, not null. Each real
// entry adds one link to its node, and a child directory adds one to dnode for its "..". A new
// subdirectory goes from 1 link, its own ".", to 2.
void tmpfs_dir_attach(struct tmpfs_node* dnode, struct tmpfs_dirent* de, struct tmpfs_node* node) {
    struct tmpfs_dir* d = &dnode->tn_spec.tn_dir;
    (void)tmpfs_dir_getseq(dnode, de);
    de->td_node = node;
    if (node == TMPFS_NODE_WHITEOUT) {
        if ((dnode->tn_gen & TMPFS_WHITEOUTS) == 0) atomic_or_uint(&dnode->tn_gen, TMPFS_WHITEOUTS);
    } else {
        node->tn_links++;
        node->tn_dirent_hint = de;
    }
    list_append(d, de);
    // tn_size counts entries in fixed charges, so zero means empty; tmpfs_gro_directory_empty_p
    // and the arena reset in tmpfs_dir_detach rely on this.
    dnode->tn_size += TMPFS_DIRENT_CHARGE;
    const bool subdir = real_node(node) && node->tn_type == VDIR;
    if (subdir) {
        node->tn_spec.tn_dir.tn_parent = dnode;
        dnode->tn_links++;
    }
    dir_size_changed(dnode, subdir);
}

void tmpfs_dir_detach(struct tmpfs_node* dnode, struct tmpfs_dirent* de) {
    struct tmpfs_dir* d = &dnode->tn_spec.tn_dir;
    struct tmpfs_node* node = de->td_node;
    bool subdir = false;
    if (real_node(node)) {
        if (node->tn_links == 0) panic("tmpfs_dir_detach: node %p has no links", node);
        node->tn_links--;
        node->tn_dirent_hint = nullptr;
        if (node->tn_vnode != nullptr)
            knote(&node->tn_vnode->v_klist, node->tn_links == 0 ? TMPFS_NOTE_DELETE : TMPFS_NOTE_LINK);
        if (node->tn_type == VDIR) {
            subdir = true;
            // A null parent marks the directory as removed, which tmpfs_gro_lock_directory and
            // tmpfs_gro_genealogy test for.
            node->tn_spec.tn_dir.tn_parent = nullptr;
            dnode->tn_links--;
        }
    }
    de->td_node = nullptr;
    // The saved listing position would otherwise point at an entry that may be freed next.
    if (d->tn_readdir_lastp == de) d->tn_readdir_lastp = nullptr;
    list_remove(d, de);
    dnode->tn_size -= TMPFS_DIRENT_CHARGE;
    putseq(d, de);
    // With no entries left no number is in use, so the arena can go and the counter starts over.
    // putseq has to run first, as it returns this entry's unit to the arena.
    if (dnode->tn_size == 0 && d->tn_seq_arena != nullptr) {
        vmem_destroy(d->tn_seq_arena);
        d->tn_seq_arena = nullptr;
        d->tn_next_seq = TMPFS_DIRSEQ_START;
    }
    dir_size_changed(dnode, subdir);
}

// Scans the list in order and returns whiteouts too, so callers must test td_node before using it
// as a node.
struct tmpfs_dirent* tmpfs_dir_lookup(struct tmpfs_node* dnode, const struct componentname* cnp) {
    for (struct tmpfs_dirent* de = first(&dnode->tn_spec.tn_dir); de != nullptr; de = next(de)) {
        if (de->td_namelen != cnp->namelen) continue;
        if (memcmp(de->td_name, cnp->name, cnp->namelen) == 0) return de;
    }
    return nullptr;
}

struct tmpfs_dirent* tmpfs_dir_cached(struct tmpfs_node* node) {
    struct tmpfs_dirent* de = node->tn_dirent_hint;
    if (de == nullptr) return nullptr;
    // With several links the hint may name another entry than the one the caller means.
    // Directories are exempt because their extra links come from "." and "..", not from further
    // entries.
    if (node->tn_type != VDIR && node->tn_links > 1) return nullptr;
    return de;
}

// Turns a listing cookie back into an entry, or null when no entry holds it. The position saved by
// tmpfs_dir_getdents is tried first, so a sequential listing resumes without walking the list.
struct tmpfs_dirent* tmpfs_dir_lookupbyseq(struct tmpfs_node* dnode, off_t seq) {
    struct tmpfs_dir* d = &dnode->tn_spec.tn_dir;
    // Without the range check the cast below could fold a large offset onto an unrelated 32-bit
    // number.
    if (seq < 0 || seq > static_cast<off_t>(UINT32_MAX)) return nullptr;
    struct tmpfs_dirent* de = d->tn_readdir_lastp;
    if (de != nullptr && de->td_seq == static_cast<uint32_t>(seq)) return de;
    for (de = first(d); de != nullptr; de = next(de))
        if (de->td_seq == static_cast<uint32_t>(seq)) return de;
    return nullptr;
}

// Emits one of the two names that are not stored in the list, chosen by the offset, and moves the
// offset on: "." leads to "..", which leads to the first entry or the end. EJUSTRETURN means the
// record did not fit.
int tmpfs_dir_getdotents(struct tmpfs_node* dnode, struct dirent* dp, struct uio* uio) {
    struct tmpfs_dir* d = &dnode->tn_spec.tn_dir;
    off_t next_off;
    dp->d_type = DT_DIR;
    switch (uio->uio_offset) {
    case TMPFS_DIRSEQ_DOT:
        dp->d_fileno = dnode->tn_id;
        strlcpy(dp->d_name, ".", sizeof dp->d_name);
        next_off = TMPFS_DIRSEQ_DOTDOT;
        break;
    case TMPFS_DIRSEQ_DOTDOT: {
        struct tmpfs_node* parent = d->tn_parent;
        // A removed directory has no parent and reports its own number; the root is its own
        // parent.
        dp->d_fileno = parent != nullptr ? parent->tn_id : dnode->tn_id;
        strlcpy(dp->d_name, "..", sizeof dp->d_name);
        struct tmpfs_dirent* de = first(d);
        next_off = de != nullptr ? tmpfs_dir_getseq(dnode, de) : TMPFS_DIRSEQ_EOF;
        break;
    }
    default:
        panic("tmpfs_dir_getdotents: offset %lld", static_cast<long long>(uio->uio_offset));
    }
    dp->d_namlen = static_cast<uint16_t>(strlen(dp->d_name));
    dp->d_reclen = static_cast<uint16_t>(_DIRENT_SIZE(dp));
    if (dp->d_reclen > uio->uio_resid) return EJUSTRETURN;
    const int error = uiomove(dp, dp->d_reclen, uio);
    if (error != 0) return error;
    // uiomove advances uio_offset by the bytes copied, so the cookie has to be stored after it.
    uio->uio_offset = next_off;
    return 0;
}

int tmpfs_dir_getdents(struct tmpfs_node* dnode, struct uio* uio, off_t* cntp) {
    struct tmpfs_dir* d = &dnode->tn_spec.tn_dir;
    auto* dent = static_cast<struct dirent*>(kmem_zalloc(sizeof(struct dirent), KM_SLEEPOK));
    int error = 0;
    struct tmpfs_dirent* de = nullptr;

    if (uio->uio_offset == TMPFS_DIRSEQ_DOT) {
        error = tmpfs_dir_getdotents(dnode, dent, uio);
        if (error != 0) goto done;
        (*cntp)++;
    }
    if (uio->uio_offset == TMPFS_DIRSEQ_DOTDOT) {
        error = tmpfs_dir_getdotents(dnode, dent, uio);
        if (error != 0) goto done;
        (*cntp)++;
    }
    if (uio->uio_offset == TMPFS_DIRSEQ_EOF) goto done;

    de = tmpfs_dir_lookupbyseq(dnode, uio->uio_offset);
    if (de == nullptr) {
        error = EINVAL;
        goto done;
    }
    do {
        if (de->td_node == TMPFS_NODE_WHITEOUT) {
            dent->d_fileno = 1;
            dent->d_type = DT_WHT;
        } else {
            dent->d_fileno = de->td_node->tn_id;
            dent->d_type = dtype(de->td_node->tn_type);
        }
        dent->d_namlen = de->td_namelen;
        memcpy(dent->d_name, de->td_name, de->td_namelen);
        dent->d_name[de->td_namelen] = '\0';
        dent->d_reclen = static_cast<uint16_t>(_DIRENT_SIZE(dent));
        // Records are not split. With 40 bytes left and a 48-byte record the loop stops, de still
        // points at this entry, and its number becomes the offset to resume at.
        if (dent->d_reclen > uio->uio_resid) break;  // the caller comes back for it
        error = uiomove(dent, dent->d_reclen, uio);
        if (error != 0) break;
        (*cntp)++;
        de = next(de);
    } while (uio->uio_resid > 0 && de != nullptr);

    if (error == 0) {
        uio->uio_offset = de != nullptr ? static_cast<off_t>(tmpfs_dir_getseq(dnode, de)) : TMPFS_DIRSEQ_EOF;
        d->tn_readdir_lastp = de;
    }

done:
    if (error == EJUSTRETURN) error = 0;
    kmem_free(dent, sizeof(struct dirent));
    if (dnode->tn_vnode != nullptr) tmpfs_update(dnode->tn_vnode, TMPFS_UPDATE_ATIME);
    return error;
}

}  // extern "C"
