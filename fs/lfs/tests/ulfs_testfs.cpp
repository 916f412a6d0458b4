// The inode layer's test file system (fs/lfs/tests/ulfs_testfs.h).

#include "fs/lfs/tests/ulfs_testfs.h"

#include <string.h>

#include "kern/kern_proc_internal.h"
#include "kern/tests/kauth_test_support.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode_if.h"
#include "sys/syncer.h"
#include "sys/sysctl.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_kthread.h"
#include "tests/host/host_threads.h"
#include "ufs/ufs/ufs_mode.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/miscfs/genfs/genfs_node.h"
#include "vfs/tests/namecache_test_support.h"
#include "vfs/vfs_internal.h"

namespace ulfs_test {

namespace {

// Backs vnodes with a fixed table of in-memory inodes, so the ulfs operations run without a
// device. After mount() builds a new state, vget asks the vnode cache for a vnode, and loadvnode
// ties it to its table slot; file blocks then move between the buffer cache and the node's data
// through strategy. The lfs_ doubles at the end share this state, counting calls and taking
// injected failures from it. Only the next mount deletes the state, so its counters and inodes
// stay readable after unmount, and st() must not be called before the first mount.
state* the_state;
// Static storage for the vnode cache's keys: loadvnode hands out the address of a slot, which must
// stay valid as long as the vnode is cached. Slot 0 stays unused because inode 0 is refused.
uint32_t keys[kNodes + 1];
int (**vnodeop_p)(void*);

node& node_of(struct vnode* vp) {
    const uint64_t ino = LFS_VTOI(vp)->i_number;
    return st().nodes[ino];
}

// Only lengthens the data, filling with zeros, so the vector may run past i_size. A resize can
// move the bytes, so take pointers into the data after this call.
void grow(node& n, size_t len) {
    if (n.data.size() < len) n.data.resize(len, 0);
}

// Completes the transfer before returning: biodone runs here, so a caller waiting on the buffer
// finds it done.
int strategy(void* v) {
    struct buf* bp = static_cast<struct vop_strategy_args*>(v)->a_bp;
    node& n = node_of(bp->b_vp);
    const size_t len = size_t(bp->b_bcount);
    if (bp->b_lblkno < 0) {
        // An indirect block, read from the device at its sector.
        st().disk_reads++;
        auto it = st().disk.find(bp->b_blkno);
        // A sector that was never filled reads as zeros, which the block map sees as an indirect
        // block without any pointers.
        if (it == st().disk.end()) memset(bp->b_data, 0, len);
        else memcpy(bp->b_data, it->second.data(), len < it->second.size() ? len : it->second.size());
    } else if (bp->b_flags & B_READ) {
        st().file_reads++;
        // Logical block 2 starts at byte 8192, and the data is grown to 12288 first, so the copy
        // stays inside the vector even where the file ends mid-block.
        const size_t off = size_t(bp->b_lblkno) * kBsize;
        grow(n, off + len);
        memcpy(bp->b_data, n.data.data() + off, len);
    } else {
        const size_t off = size_t(bp->b_lblkno) * kBsize;
        grow(n, off + len);
        memcpy(n.data.data() + off, bp->b_data, len);
    }
    bp->b_resid = 0;
    biodone(bp);
    return 0;
}

// A failed write leaves the disk as it was and the buffer invalid, so
// that the next read sees what the disk holds.
int bwrite_op(void* v) {
    struct buf* bp = static_cast<struct vop_bwrite_args*>(v)->a_bp;
    if (st().bwrite_fail > 0) {
        st().bwrite_fail--;
        // brelse gives the buffer up, as bwrite does on the other path, so the caller no longer
        // owns it whatever the result.
        brelse(bp, BC_INVAL);
        return EIO;
    }
    st().bwrites++;
    // strategy finds file data by b_lblkno alone, so the logical number can fill the disk address
    // without a block map lookup.
    bp->b_blkno = bp->b_lblkno;
    return bwrite(bp);
}

int read_op(void* v) {
    auto* ap = static_cast<struct vop_read_args*>(v);
    node& n = node_of(ap->a_vp);
    struct uio* uio = ap->a_uio;
    const int64_t size = int64_t(n.ino.i_size);
    if (uio->uio_offset >= size) return 0;
    // i_size can be ahead of the data, since lfs_truncate and tests set the size alone; the gap
    // reads as zeros.
    grow(n, size_t(size));
    const size_t left = size_t(size - uio->uio_offset);
    // The read is cut at i_size, not at the vector's end: with size 100, offset 40 and room for
    // 128 bytes, 60 are copied.
    const size_t len = uio->uio_resid < left ? uio->uio_resid : left;
    return uiomove(n.data.data() + uio->uio_offset, len, uio);
}

int inactive(void* v) {
    auto* ap = static_cast<struct vop_inactive_args*>(v);
    return ulfs_inactive(ap->a_vp, ap->a_recycle);
}

int reclaim(void* v) {
    struct vnode* vp = static_cast<struct vop_reclaim_args*>(v)->a_vp;
    // The node must be found while v_data still points at the inode, because v_data is cleared
    // below. The node belongs to the state and stays marked used, so a later vget can load the
    // same inode again.
    node& n = node_of(vp);
    (void)ulfs_reclaim(vp);
    vcache_remove(vp->v_mount, &keys[n.ino.i_number], sizeof(uint32_t));
    genfs_node_destroy(vp);
    n.vp = nullptr;
    vp->v_data = nullptr;
    return 0;
}

// The operation is entered with v_interlock held and has to release it, even though there are no
// pages to write.
int putpages(void* v) {
    mutex_exit(static_cast<struct vop_putpages_args*>(v)->a_vp->v_interlock);
    return 0;
}

int fsync(void*) { return 0; }

// An operation without a row here falls to the default row and gets vn_default_error. The null
// pair ends the table.
const struct vnodeopv_entry_desc entries[] = {
    {&vop_default_desc, vn_default_error},
    {&vop_lookup_desc, ulfs_lookup},
    {&vop_open_desc, ulfs_open},
    {&vop_access_desc, ulfs_access},
    {&vop_setattr_desc, ulfs_setattr},
    {&vop_read_desc, read_op},
    {&vop_remove_desc, ulfs_remove},
    {&vop_link_desc, ulfs_link},
    {&vop_rmdir_desc, ulfs_rmdir},
    {&vop_readdir_desc, ulfs_readdir},
    {&vop_readlink_desc, ulfs_readlink},
    {&vop_whiteout_desc, ulfs_whiteout},
    {&vop_abortop_desc, genfs_abortop},
    {&vop_lock_desc, genfs_lock},
    {&vop_unlock_desc, genfs_unlock},
    {&vop_islocked_desc, genfs_islocked},
    {&vop_bmap_desc, ulfs_bmap},
    {&vop_strategy_desc, strategy},
    {&vop_bwrite_desc, bwrite_op},
    {&vop_print_desc, ulfs_print},
    {&vop_pathconf_desc, ulfs_pathconf},
    {&vop_inactive_desc, inactive},
    {&vop_reclaim_desc, reclaim},
    {&vop_putpages_desc, putpages},
    {&vop_fsync_desc, fsync},
    {nullptr, nullptr},
};
const struct vnodeopv_desc opv_desc = {&vnodeop_p, entries};
const struct vnodeopv_desc* const opv_descs[] = {&opv_desc, nullptr};

// Runs on a vnode cache miss, with the key that vget passed in. Inodes that make_inode has not
// handed out give ENOENT.
int loadvnode(struct mount* mp, struct vnode* vp, const void* key, size_t key_len, const void** new_key) {
    if (key_len != sizeof(uint32_t)) return EINVAL;
    uint32_t ino;
    memcpy(&ino, key, sizeof ino);
    if (ino == 0 || ino > uint32_t(kNodes) || !st().nodes[ino].used) return ENOENT;
    node& n = st().nodes[ino];
    n.vp = vp;
    n.ino.i_vnode = vp;
    vp->v_tag = VT_NON;
    vp->v_op = vnodeop_p;
    // Set before genfs_node_init, which reaches its part of the inode through v_data.
    vp->v_data = &n.ino;
    genfs_node_init(vp, &lfs_genfsops);
    vp->v_type = ufs_mode_to_type(n.ino.i_mode);
    if (ino == kRoot) vp->v_vflag |= VV_ROOT;
    uvm_vnp_setsize(vp, int64_t(n.ino.i_size));
    keys[ino] = ino;
    *new_key = &keys[ino];
    (void)mp;
    return 0;
}

// On success the vnode comes back referenced and exclusively locked; if the lock fails, the
// reference is dropped and *vpp is null.
int vget(struct mount* mp, uint64_t ino, struct vnode** vpp) {
    if (ino == 0 || ino > uint64_t(kNodes)) return ENOENT;
    keys[ino] = uint32_t(ino);
    int error = vcache_get(mp, &keys[ino], sizeof(uint32_t), vpp);
    if (error != 0) return error;
    error = vn_lock(*vpp, LK_EXCLUSIVE);
    if (error != 0) {
        vrele(*vpp);
        *vpp = nullptr;
    }
    return error;
}

constexpr struct vfsops make_vfsops() {
    struct vfsops v{};
    v.vfs_name = "ulfstest";
    v.vfs_loadvnode = loadvnode;
    v.vfs_vget = vget;
    v.vfs_opv_descs = opv_descs;
    return v;
}
struct vfsops vfsops = make_vfsops();

// Runs once per process, whereas mount() runs for each test and itself repeats the parts that are
// reset between tests.
void layer_up() {
    static bool up;
    if (up) return;
    up = true;
    vntblinit();
    vfs_opv_init(vfs_special_vnodeopv_descs);
    vfs_test::lookup_up();
    host::run_ready();
    bufinit();
    ulfs_init();
}

// The values must agree with each other: 1 << 12 is the 4096-byte block, 4096 / 4 gives 1024
// pointers, which is 1 << 10, and the shift of 3 is 12 - 9, from blocks to 512-byte sectors.
void geometry(struct lfs_fs* fs, bool old_format) {
    fs->sb.block_size = kBsize;
    fs->sb.frag_size = kBsize;
    fs->sb.block_shift = 12;
    fs->sb.frag_shift = 12;
    fs->sb.frags_per_block = 1;
    fs->um_nindir = kBsize / 4;
    fs->um_lognindir = 10;
    fs->um_bptrtodb = 3;
    fs->um_seqinc = 1;
    fs->um_maxsymlinklen = old_format ? 0 : 60;
    fs->um_dirblksiz = ULFS_DIRBLKSIZ;
}

}  // namespace

state& st() { return *the_state; }

node& of(uint32_t ino) { return st().nodes[ino]; }

// Returns 0 when the table is full. The search goes upward from next_ino, so lower numbers are not
// revisited.
uint32_t make_inode(uint32_t mode, uid_t uid, gid_t gid, int nlink) {
    uint32_t ino = st().next_ino;
    while (ino <= uint32_t(kNodes) && st().nodes[ino].used) ino++;
    if (ino > uint32_t(kNodes)) return 0;
    st().next_ino = ino + 1;
    node& n = st().nodes[ino];
    n.used = true;
    n.data.clear();
    memset(&n.din, 0, sizeof n.din);
    memset(static_cast<void*>(&n.ino), 0, sizeof n.ino);
    // The inode points into the current state. Mode, links, owner and group are stored in both the
    // in-core inode and the dinode, since tests compare the two.
    n.ino.i_din = &n.din;
    n.ino.i_lfs = &st().fs;
    n.ino.i_ump = &st().ump;
    n.ino.i_dev = kDev;
    n.ino.i_number = ino;
    n.ino.i_mode = uint16_t(mode);
    n.din.di_mode = uint16_t(mode);
    n.ino.i_nlink = int16_t(nlink);
    n.din.di_nlink = int16_t(nlink);
    n.ino.i_uid = uid;
    n.din.di_uid = uid;
    n.ino.i_gid = gid;
    n.din.di_gid = gid;
    n.ino.i_gen = 1;
    n.din.di_gen = 1;
    n.din.di_inumber = ino;
    return ino;
}

struct mount* mount(bool old_format) {
    host::softints_enable(true);
    if (pid_table == nullptr) pid_table_setup(nullptr);
    sysctl_basenode_init();
    vn_initialize_syncerd();
    layer_up();
    vfs_test::lookup_up();  // the name cache's statistics went with the CPU record
    bufinit2();  // the soft interrupts were reset with the machine
    // Only the first mount attaches the file system. Later ones find it by name, and the reference
    // that lookup takes is dropped at once.
    if (vfs_getopsbyname("ulfstest") == nullptr)
        (void)vfs_attach(&vfsops);
    else
        vfs_delref(&vfsops);
    // Vnodes of an earlier mount point into this state through v_data, so that mount must be
    // unmounted first.
    delete the_state;
    the_state = new state();
    geometry(&st().fs, old_format);
    st().next_ino = kRoot;
    struct mount* mp = vfs_mountalloc(&vfsops, nullptr);
    mp->mnt_fs_bshift = 12;
    mp->mnt_dev_bshift = 9;
    mp->mnt_stat.f_iosize = kBsize;
    if (!old_format) mp->mnt_iflag |= IMNT_DTYPE;
    strlcpy(mp->mnt_stat.f_mntonname, "/ulfs", sizeof mp->mnt_stat.f_mntonname);
    st().ump.um_mountp = mp;
    st().ump.um_lfs = &st().fs;
    mp->mnt_data = &st().ump;
    vfs_unbusy(mp, false, nullptr);
    const uint32_t root = make_inode(S_IFDIR | 0755, 0, 0, 2);
    // The record lengths 12 + 500 fill one 512-byte directory block exactly.
    put_entries(root, 0, {{root, ".", 12, LFS_DT_DIR}, {root, "..", 500, LFS_DT_DIR}}, old_format);
    return mp;
}

void unmount(struct mount* mp) {
    (void)vflush(mp, nullptr, FORCECLOSE);
    (void)mp;
}

struct vnode* get(struct mount* mp, uint32_t ino) {
    struct vnode* vp = nullptr;
    return vget(mp, ino, &vp) == 0 ? vp : nullptr;
}

// Writes straight to the data, bypassing the buffer cache and leaving the vnode's UVM size alone;
// if the directory is already in use, call forget() and uvm_vnp_setsize() afterwards.
void put_entries(uint32_t dir, int64_t off, std::initializer_list<dent> ents, bool old_format) {
    node& n = st().nodes[dir];
    for (const dent& e : ents) {
        const size_t nl = strlen(e.name);
        // An explicit length must cover the 8-byte header and the name, and records must not cross
        // a 512-byte block: 100 + 412 fills one.
        const int rl = e.reclen != 0 ? e.reclen : int(LFS_DIRECTSIZ(nl));
        grow(n, size_t(off + rl));
        uint8_t* p = n.data.data() + off;
        memset(p, 0, size_t(rl));
        p[0] = uint8_t(e.ino);
        p[1] = uint8_t(e.ino >> 8);
        p[2] = uint8_t(e.ino >> 16);
        p[3] = uint8_t(e.ino >> 24);
        p[4] = uint8_t(rl);
        p[5] = uint8_t(rl >> 8);
        // Bytes 6 and 7 hold type and name length in the new format; in the old one they are a
        // little-endian 16-bit name length, so the high byte is 0.
        p[6] = old_format ? uint8_t(nl) : e.type;
        p[7] = old_format ? 0 : uint8_t(nl);
        memcpy(p + 8, e.name, nl);
        off += rl;
    }
    // Rounds the end up to a whole directory block: 512 stays 512, 524 becomes 1024. The size is
    // only ever raised.
    const uint64_t end = uint64_t((off + ULFS_DIRBLKSIZ - 1) & ~int64_t(ULFS_DIRBLKSIZ - 1));
    if (n.ino.i_size < end) {
        n.ino.i_size = end;
        n.din.di_size = end;
        grow(n, size_t(end));
    }
}

void forget(struct vnode* vp) {
    const node& n = node_of(vp);
    for (int64_t lbn = 0; lbn * kBsize < int64_t(n.data.size()); lbn++) {
        // getblk returns the buffer without reading it, and BC_INVAL discards its contents, so the
        // next bread goes back to strategy.
        struct buf* bp = getblk(vp, lbn, kBsize, 0, 0);
        if (bp != nullptr) brelse(bp, BC_INVAL);
    }
    cache_purge(vp);
}

// Reads the node's data, not the buffer cache, so a change shows here only once its buffer has
// been written.
std::vector<raw_entry> entries_of(uint32_t dir, bool old_format) {
    const node& n = st().nodes[dir];
    std::vector<raw_entry> out;
    for (int64_t off = 0; off + 8 <= int64_t(n.ino.i_size) && off + 8 <= int64_t(n.data.size());) {
        const uint8_t* p = n.data.data() + off;
        const int rl = p[4] | p[5] << 8;
        // A zero length would keep the offset in place and loop forever.
        if (rl == 0) break;
        const int nl = old_format ? p[6] : p[7];
        raw_entry e{off, uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24), rl,
                    old_format ? 0 : p[6], std::string(reinterpret_cast<const char*>(p + 8), size_t(nl))};
        out.push_back(e);
        off += rl;
    }
    return out;
}

// The caller frees the result with kauth_cred_free. At most 16 groups fit, and egid is not added
// to the list by itself.
kauth_cred_t cred(uid_t euid, gid_t egid, std::initializer_list<gid_t> groups) {
    kauth_test::models_up();
    kauth_cred_t c = kauth_cred_alloc();
    kauth_cred_setuid(c, euid);
    kauth_cred_seteuid(c, euid);
    kauth_cred_setgid(c, egid);
    kauth_cred_setegid(c, egid);
    gid_t g[16];
    size_t k = 0;
    for (gid_t x : groups) g[k++] = x;
    (void)kauth_cred_setgroups(c, g, k, euid, UIO_SYSSPACE);
    return c;
}

// Borrows the name, so the string must outlive the component.
struct componentname component(const char* name, uint32_t op, uint32_t flags, kauth_cred_t c) {
    struct componentname cn = {};
    cn.op = op;
    cn.flags = flags | NL_LAST;
    cn.cred = c;
    cn.name = name;
    cn.namelen = strlen(name);
    return cn;
}

}  // namespace ulfs_test

// The log-structured layer beneath the inode layer, as doubles.
using ulfs_test::st;

int lfs_update(struct vnode* vp, const struct timespec* acc, const struct timespec* mod, int updflags) {
    (void)acc;
    (void)mod;
    st().updates++;
    st().last_update_flags = updflags;
    // The failure fires once and then clears itself; the call is still counted, and the inode
    // keeps its pending IN_ bits.
    if (st().update_fail != 0) {
        const int e = st().update_fail;
        st().update_fail = 0;
        return e;
    }
    LFS_VTOI(vp)->i_state &= ~uint32_t(IN_ACCESS | IN_CHANGE | IN_UPDATE | IN_MODIFIED);
    return 0;
}

// Changes the recorded sizes only. The bytes stay in the node's data, but read_op and entries_of
// stop at i_size and no longer reach them.
int lfs_truncate(struct vnode* vp, off_t length, int ioflag, kauth_cred_t cred) {
    (void)cred;
    struct lfs_inode* ip = LFS_VTOI(vp);
    st().truncates++;
    st().last_truncate = length;
    st().last_truncate_ioflag = ioflag;
    ip->i_size = uint64_t(length);
    ip->i_din->di_size = uint64_t(length);
    uvm_vnp_setsize(vp, length);
    return 0;
}

// Makes the data cover the range but leaves i_size to the caller. With a null bpp no buffer is
// read.
int lfs_balloc(struct vnode* vp, off_t off, int size, kauth_cred_t cred, int flags, struct buf** bpp) {
    (void)cred;
    st().ballocs++;
    ulfs_test::node& n = st().nodes[LFS_VTOI(vp)->i_number];
    if (n.data.size() < size_t(off + size)) n.data.resize(size_t(off + size), 0);
    if (flags & LFS_B_CLRBUF) memset(n.data.data() + off, 0, size_t(size));
    if (bpp == nullptr) return 0;
    const int64_t lbn = off / ulfs_test::kBsize;
    const int error = bread(vp, lbn, ulfs_test::kBsize, nullptr, 0, bpp);
    if (error != 0) return error;
    // The buffer may have been cached from before, so clearing the data above is not enough.
    // Offset 4608 lies in block 1, and clearing starts 512 bytes into the buffer.
    if (flags & LFS_B_CLRBUF) memset(static_cast<char*>((*bpp)->b_data) + (off % ulfs_test::kBsize), 0, size_t(size));
    return 0;
}

int lfs_valloc(struct vnode* pvp, int mode, kauth_cred_t cred, struct vnode** vpp) {
    (void)cred;
    // Unlike update_fail, this error repeats until the test resets it.
    if (st().valloc_fail != 0) return st().valloc_fail;
    // The inode starts with owner 0, group 0 and no links; the caller fills these in.
    const uint32_t ino = ulfs_test::make_inode(uint32_t(mode), 0, 0, 0);
    if (ino == 0) return ENOSPC;
    *vpp = ulfs_test::get(pvp->v_mount, ino);
    return *vpp != nullptr ? 0 : EIO;
}

void lfs_unmark_vnode(struct vnode* vp) {
    (void)vp;
    st().unmarks++;
}

int lfs_gop_write(struct vnode* vp, struct vm_page** pgs, int npages, int flags) {
    (void)vp;
    (void)pgs;
    (void)npages;
    (void)flags;
    return EIO;
}
