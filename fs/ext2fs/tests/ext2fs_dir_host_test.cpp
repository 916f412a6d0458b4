// ext2 directories on mounted mke2fs images: lookups of every kind, the
// sticky rule, removal and re-entry of names, packing of scattered space,
// listings, emptiness, damaged entries, and what a lookup costs in order
// and in reverse.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fs/ext2fs/ext2fs.h"
#include "fs/ext2fs/ext2fs_dinode.h"
#include "fs/ext2fs/ext2fs_dir.h"
#include "fs/ext2fs/ext2fs_dirblk.h"
#include "fs/ext2fs/ext2fs_extern.h"
#include "fs/ext2fs/tests/ext2_host_env.h"
#include "sys/buf.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "ufs/ufs/inode.h"
#include "uvm/uvm_extern.h"

namespace db = e2dirblk;

// Directory blocks read through the buffer cache while counting is on:
// the measure of how far a lookup searched.
extern "C" int __real_bread(struct vnode* vp, int64_t blkno, int size, kauth_cred_t cred, int flags,
                            struct buf** bpp);
namespace {
struct vnode* g_counted_vp = nullptr;
long g_counted_reads = 0;
}  // namespace
extern "C" int __wrap_bread(struct vnode* vp, int64_t blkno, int size, kauth_cred_t cred, int flags,
                            struct buf** bpp) {
    if (vp != nullptr && vp == g_counted_vp) g_counted_reads++;
    return __real_bread(vp, blkno, size, cred, flags, bpp);
}

namespace {

constexpr int kManyNames = 1000;

std::string many_name(int i) {
    char b[32];
    snprintf(b, sizeof b, "entry-with-a-name-%04d", i);
    return b;
}

struct dent {
    int64_t off;
    uint32_t ino;
    int reclen;
    int namlen;
    uint8_t type;
    std::string name;
};

int64_t dir_size(struct vnode* dvp) { return int64_t(ext2fs_size(VTOI(dvp))); }
int blksize(struct vnode* dvp) { return VTOI(dvp)->i_e2fs->e2s_bsize; }

// Every entry of a directory, unused ones included, read through the
// directory code's own block access.
std::vector<dent> entries(struct vnode* dvp) {
    std::vector<dent> out;
    (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
    const int bsize = blksize(dvp);
    for (int64_t base = 0; base < dir_size(dvp); base += bsize) {
        struct buf* bp = nullptr;
        char* cp = nullptr;
        if (ext2fs_blkatoff(dvp, base, &cp, &bp) != 0) break;
        for (int o = 0; o < bsize;) {
            const auto* ep = reinterpret_cast<const uint8_t*>(cp) + o;
            const int rl = db::reclen(ep);
            if (rl < db::kMinRec || rl > bsize - o) break;
            out.push_back({base + o, db::ino(ep), rl, db::namlen(ep), db::type(ep),
                           std::string(db::name(ep), size_t(db::namlen(ep)))});
            o += rl;
        }
        brelse(bp, 0);
    }
    (void)VOP_UNLOCK(dvp);
    return out;
}

const dent* find(const std::vector<dent>& v, const std::string& name) {
    for (const dent& d : v)
        if (d.ino != 0 && d.name == name) return &d;
    return nullptr;
}

struct vnode* path_vnode(const std::string& path) {
    struct vnode* vp = nullptr;
    if (namei_simple_kernel(path.c_str(), NSM_NOFOLLOW_NOEMULROOT, &vp) != 0) return nullptr;
    return vp;
}

struct componentname component(const std::string& name, uint32_t op, kauth_cred_t cred) {
    struct componentname cn{};
    cn.op = op;
    cn.flags = NL_LAST;
    cn.cred = cred;
    cn.name = name.c_str();
    cn.namelen = name.size();
    return cn;
}

// One VOP_LOOKUP of a last component in dvp, past the name cache.
int lookup(struct vnode* dvp, const std::string& name, uint32_t op, struct vnode** vpp,
           kauth_cred_t cred = nullptr) {
    struct componentname cn = component(name, op, cred != nullptr ? cred : curlwp->l_cred);
    (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
    cache_purge1(dvp, nullptr, 0, PURGE_CHILDREN);
    *vpp = nullptr;
    const int error = VOP_LOOKUP(dvp, vpp, &cn);
    (void)VOP_UNLOCK(dvp);
    return error;
}

// Byte offset on the disk of byte off of vp's data, or -1.
int64_t disk_offset(struct vnode* vp, int64_t off) {
    const int bshift = vp->v_mount->mnt_fs_bshift;
    int64_t bn = 0;
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    const int error = VOP_BMAP(vp, off >> bshift, nullptr, &bn, nullptr);
    (void)VOP_UNLOCK(vp);
    if (error != 0 || bn < 0) return -1;
    return bn * 512 + (off & ((int64_t(1) << bshift) - 1));
}

struct listed {
    int error;
    int eof;
    int64_t endoff;  // the request's offset afterwards
    std::vector<struct dirent> ents;
    std::vector<int64_t> cookies;
};

// One VOP_READDIR of len bytes at off.
listed readdir(struct vnode* dvp, int64_t off, size_t len) {
    listed r{};
    std::vector<char> buf(len);
    struct iovec iov = {buf.data(), len};
    struct uio uio = {};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_offset = off;
    uio.uio_resid = len;
    uio.uio_rw = UIO_READ;
    uio_setup_sysspace(&uio);
    int64_t* cookies = nullptr;
    int ncookies = 0;
    (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
    r.error = VOP_READDIR(dvp, &uio, curlwp->l_cred, &r.eof, &cookies, &ncookies);
    (void)VOP_UNLOCK(dvp);
    r.endoff = uio.uio_offset;
    for (size_t p = 0; p < len - uio.uio_resid;) {
        struct dirent d;
        memcpy(&d, buf.data() + p, sizeof(d) <= len - p ? sizeof(d) : len - p);
        if (d.d_reclen == 0) {
            ADD_FAILURE() << "record of length 0 at " << p;
            break;
        }
        r.ents.push_back(d);
        p += d.d_reclen;
    }
    if (cookies != nullptr) {
        r.cookies.assign(cookies, cookies + ncookies);
        kmem_free(cookies, size_t(ncookies) * sizeof(int64_t));
    }
    return r;
}

class Ext2Dir : public ::testing::Test {
protected:
    void SetUp() override { ext2_test::env_up(); }

    // Mounts the directory image of this flavour.
    void mount(const char* name, int flags = 0) { ASSERT_EQ(e.mount_image(name, flags), 0) << name; }
    void unmount_checked() {
        ASSERT_EQ(e.unmount(), 0);
        EXPECT_EQ(e.e2fsck("-fn"), 0) << e.tool_output;
    }

    ext2_test::env e;
};

TEST_F(Ext2Dir, LookupOfDotDotDotAndMissingNames) {
    mount("dir-1k");
    struct vnode* dvp = path_vnode("/mnt/sticky");
    ASSERT_NE(dvp, nullptr);
    struct vnode* root = path_vnode("/mnt");
    ASSERT_NE(root, nullptr);
    struct row {
        const char* name;
        uint32_t op;
        int error;
        struct vnode* want;
    };
    const row rows[] = {
        {".", NL_OP_LOOKUP, 0, dvp},
        {"..", NL_OP_LOOKUP, 0, root},
        {"theirs", NL_OP_LOOKUP, 0, nullptr},
        {"nothere", NL_OP_LOOKUP, ENOENT, nullptr},
        {"nothere", NL_OP_CREATE, EJUSTRETURN, nullptr},
        {"nothere", NL_OP_RENAME, EJUSTRETURN, nullptr},
        {"nothere", NL_OP_DELETE, ENOENT, nullptr},
        {".", NL_OP_RENAME, EISDIR, nullptr},
        {"the", NL_OP_LOOKUP, ENOENT, nullptr},
        {"theirsx", NL_OP_LOOKUP, ENOENT, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.name) + " op " + std::to_string(r.op));
        struct vnode* vp = nullptr;
        EXPECT_EQ(lookup(dvp, r.name, r.op, &vp), r.error);
        if (r.error != 0) {
            EXPECT_EQ(vp, nullptr);
        }
        if (r.want != nullptr) {
            EXPECT_EQ(vp, r.want);
        }
        if (r.error == 0 && r.want == nullptr) {
            ASSERT_NE(vp, nullptr);
            EXPECT_GE(VTOI(vp)->i_number, 11u);
        }
        if (vp != nullptr) vrele(vp);
    }
    // A create's slot: none needed a new block, the space found is inside
    // the directory.
    struct vnode* vp = nullptr;
    ASSERT_EQ(lookup(dvp, "nothere", NL_OP_CREATE, &vp), EJUSTRETURN);
    EXPECT_GT(VTOI(dvp)->i_lookup.lr_count, 0);
    EXPECT_LT(int64_t(VTOI(dvp)->i_lookup.lr_offset), dir_size(dvp));
    vrele(root);
    vrele(dvp);
    ASSERT_EQ(e.unmount(), 0);
}

TEST_F(Ext2Dir, StickyDirectoryKeepsOthersFromDeleting) {
    mount("dir-1k");
    // /mnt/sticky: mode 1777, owner 1000; "theirs" owned by 2000.  (The
    // host programs run without the superuser model: root's own rights
    // are not in question here.)
    struct row {
        uid_t uid;
        uint32_t op;
        int error;
    };
    const row rows[] = {
        {1000, NL_OP_DELETE, 0},     {2000, NL_OP_DELETE, 0},  {3000, NL_OP_DELETE, EPERM},
        {3000, NL_OP_LOOKUP, 0}, {3000, NL_OP_RENAME, 0},
    };
    struct vnode* dvp = path_vnode("/mnt/sticky");
    ASSERT_NE(dvp, nullptr);
    for (const row& r : rows) {
        SCOPED_TRACE("uid " + std::to_string(r.uid) + " op " + std::to_string(r.op));
        ext2_test::as_user as(r.uid);
        struct vnode* vp = nullptr;
        EXPECT_EQ(lookup(dvp, "theirs", r.op, &vp, as.cred()), r.error);
        if (r.error != 0) {
            EXPECT_EQ(vp, nullptr);
        }
        if (vp != nullptr) vrele(vp);
    }
    vrele(dvp);
    // The same user may delete in the directory without the sticky bit.
    dvp = path_vnode("/mnt/open");
    ASSERT_NE(dvp, nullptr);
    {
        ext2_test::as_user as(3000);
        struct vnode* vp = nullptr;
        EXPECT_EQ(lookup(dvp, "theirs", NL_OP_DELETE, &vp, as.cred()), 0);
        if (vp != nullptr) vrele(vp);
    }
    vrele(dvp);
    ASSERT_EQ(e.unmount(), 0);
}

// Removing the first entry of a block clears its inode number; removing
// another merges it into the entry before.  Entering the name again puts
// it back where it was, and the directory is as the image made it.
TEST_F(Ext2Dir, RemoveMergesOrClearsAndEnterTakesTheSpaceBack) {
    for (const char* flavour : {"dir-1k", "dir-rev0"}) {
        SCOPED_TRACE(flavour);
        ASSERT_EQ(e.mount_image(flavour), 0);
        struct vnode* dvp = path_vnode("/mnt/many");
        ASSERT_NE(dvp, nullptr);
        const int bsize = blksize(dvp);
        const std::vector<dent> orig = entries(dvp);
        const dent* head = nullptr;
        const dent* mid = nullptr;
        for (size_t i = 1; i < orig.size(); i++) {
            if (orig[i].off % bsize == 0 && orig[i].ino != 0 && head == nullptr) head = &orig[i];
            if (orig[i].off > bsize && orig[i].off % bsize != 0 && orig[i - 1].ino != 0 && mid == nullptr)
                mid = &orig[i];
        }
        ASSERT_NE(head, nullptr);
        ASSERT_NE(mid, nullptr);
        for (const dent* victim : {head, mid}) {
            SCOPED_TRACE(victim->name);
            struct vnode* fvp = path_vnode("/mnt/many/" + victim->name);
            ASSERT_NE(fvp, nullptr);
            struct vnode* vp = nullptr;
            ASSERT_EQ(lookup(dvp, victim->name, NL_OP_DELETE, &vp), 0);
            EXPECT_EQ(vp, fvp);
            vrele(vp);
            struct dirlookup_result ulr = VTOI(dvp)->i_lookup;
            EXPECT_EQ(ulr.lr_offset, victim->off);
            EXPECT_EQ(ulr.lr_reclen, victim->reclen);
            struct componentname cn = component(victim->name, NL_OP_DELETE, curlwp->l_cred);
            (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
            ASSERT_EQ(ext2fs_dirremove(dvp, &ulr, &cn), 0);
            (void)VOP_UNLOCK(dvp);

            const std::vector<dent> now = entries(dvp);
            EXPECT_EQ(find(now, victim->name), nullptr);
            EXPECT_EQ(lookup(dvp, victim->name, NL_OP_LOOKUP, &vp), ENOENT);
            if (victim == head) {
                ASSERT_EQ(now.size(), orig.size());
                for (const dent& d : now)
                    if (d.off == victim->off) {
                        EXPECT_EQ(d.ino, 0u);
                        EXPECT_EQ(d.reclen, victim->reclen);
                    }
            } else {
                ASSERT_EQ(now.size(), orig.size() - 1);
                const dent* prev = victim - 1;
                const dent* merged = find(now, prev->name);
                ASSERT_NE(merged, nullptr);
                EXPECT_EQ(merged->reclen, prev->reclen + victim->reclen);
            }

            ASSERT_EQ(lookup(dvp, victim->name, NL_OP_CREATE, &vp), EJUSTRETURN);
            ulr = VTOI(dvp)->i_lookup;
            cn = component(victim->name, NL_OP_CREATE, curlwp->l_cred);
            (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
            ASSERT_EQ(ext2fs_direnter(VTOI(fvp), dvp, &ulr, &cn), 0);
            (void)VOP_UNLOCK(dvp);
            const std::vector<dent> again = entries(dvp);
            const dent* back = find(again, victim->name);
            ASSERT_NE(back, nullptr);
            EXPECT_EQ(back->off, victim->off);
            EXPECT_EQ(back->ino, victim->ino);
            EXPECT_EQ(back->type, victim->type);
            ASSERT_EQ(lookup(dvp, victim->name, NL_OP_LOOKUP, &vp), 0);
            EXPECT_EQ(vp, fvp);
            vrele(vp);
            vrele(fvp);
        }
        const std::vector<dent> fin = entries(dvp);
        ASSERT_EQ(fin.size(), orig.size());
        for (size_t i = 0; i < fin.size(); i++) {
            EXPECT_EQ(fin[i].off, orig[i].off);
            EXPECT_EQ(fin[i].ino, orig[i].ino);
            EXPECT_EQ(fin[i].reclen, orig[i].reclen);
        }
        vrele(dvp);
        ASSERT_EQ(e.unmount(), 0);
        EXPECT_EQ(e.e2fsck("-fn"), 0) << e.tool_output;
    }
}

// Fills the free space of /mnt/many with names of 200 bytes until no
// block has room for another, compacted or not; the names made.
std::vector<std::string> fill_many() {
    std::vector<std::string> made;
    for (int i = 0; i < 64; i++) {
        const std::string n = std::string(196, 'F') + std::to_string(1000 + i);
        struct vnode* dvp = path_vnode("/mnt/many");
        if (dvp == nullptr) break;
        struct vnode* vp = nullptr;
        const int error = lookup(dvp, n, NL_OP_CREATE, &vp);
        const int32_t count = VTOI(dvp)->i_lookup.lr_count;
        vrele(dvp);
        if (error != EJUSTRETURN) {
            ADD_FAILURE() << "create lookup " << error;
            break;
        }
        if (count == 0) return made;
        if (do_sys_mkfifoat(curlwp, AT_FDCWD, ("/mnt/many/" + n).c_str(), 0644) != 0) break;
        made.push_back(n);
    }
    ADD_FAILURE() << "the directory did not fill";
    return made;
}

// Names removed from every other slot of a full block leave gaps none of
// which holds a long name; creating one packs the entries of that block
// from the first gap until the space is enough and puts the name after
// the last of them, every name still found.
TEST_F(Ext2Dir, CreatePacksScatteredSpaceOfOneBlock) {
    mount("dir-1k");
    const std::vector<std::string> fillers = fill_many();
    struct vnode* dvp = path_vnode("/mnt/many");
    ASSERT_NE(dvp, nullptr);
    const int bsize = blksize(dvp);
    const int64_t size = dir_size(dvp);
    std::vector<dent> orig = entries(dvp);
    std::vector<std::string> gone;
    std::vector<std::string> kept;
    for (size_t i = 0; i < orig.size(); i++) {
        if (orig[i].off / bsize != 2 || orig[i].ino == 0) continue;
        ((gone.size() + kept.size()) % 2 == 1 ? gone : kept).push_back(orig[i].name);
    }
    ASSERT_GE(gone.size(), 8u);
    vrele(dvp);
    for (const std::string& n : gone) ASSERT_EQ(do_sys_unlink(("/mnt/many/" + n).c_str(), UIO_SYSSPACE), 0) << n;
    const std::string longname(200, 'L');
    ASSERT_LT(db::dirsiz(int(many_name(0).size())), db::dirsiz(200));
    ASSERT_EQ(do_sys_mkfifoat(curlwp, AT_FDCWD, ("/mnt/many/" + longname).c_str(), 0644), 0);

    dvp = path_vnode("/mnt/many");
    ASSERT_NE(dvp, nullptr);
    EXPECT_EQ(dir_size(dvp), size);
    const std::vector<dent> now = entries(dvp);
    const dent* placed = find(now, longname);
    ASSERT_NE(placed, nullptr);
    EXPECT_EQ(placed->off / bsize, 2);
    EXPECT_GE(placed->reclen, db::dirsiz(200));
    // The entries of the slot before the new one are packed, no gap is
    // left in front of it, and the old names keep their order.
    std::vector<std::string> inblock;
    int64_t end = 2 * bsize;
    for (const dent& d : now) {
        if (d.off / bsize != 2) continue;
        end = d.off + d.reclen;
        if (d.ino == 0 || &d == placed) continue;
        inblock.push_back(d.name);
        if (d.off + d.reclen == placed->off) {
            EXPECT_EQ(d.reclen, db::dirsiz(d.namlen)) << d.name;
        }
    }
    EXPECT_EQ(end, 3 * bsize);
    EXPECT_EQ(inblock, kept);
    bool before = false;
    for (const dent& d : now)
        if (d.off + d.reclen == placed->off) before = true;
    EXPECT_TRUE(before || placed->off % bsize == 0);
    for (const dent& d : orig) {
        if (d.ino == 0 || d.name == "." || d.name == "..") continue;
        struct vnode* vp = nullptr;
        const bool removed = std::find(gone.begin(), gone.end(), d.name) != gone.end();
        EXPECT_EQ(lookup(dvp, d.name, NL_OP_LOOKUP, &vp), removed ? ENOENT : 0) << d.name;
        if (vp != nullptr) vrele(vp);
    }
    vrele(dvp);
    unmount_checked();
}

// A name in a directory whose blocks are full gets a new block holding
// only its entry.
TEST_F(Ext2Dir, CreateInFullDirectoryAppendsABlock) {
    mount("dir-1k");
    struct vnode* dvp = path_vnode("/mnt/many");
    ASSERT_NE(dvp, nullptr);
    const int bsize = blksize(dvp);
    const int64_t size = dir_size(dvp);
    vrele(dvp);
    // Names of 250 bytes (260-byte entries) go into the free space left
    // in the blocks until none has room for another.
    auto big = [](int i) { return std::string(246, 'B') + std::to_string(1000 + i); };
    int n = 0;
    for (;; n++) {
        ASSERT_LT(n, 64);
        dvp = path_vnode("/mnt/many");
        ASSERT_NE(dvp, nullptr);
        struct vnode* vp = nullptr;
        ASSERT_EQ(lookup(dvp, big(n), NL_OP_CREATE, &vp), EJUSTRETURN);
        const struct dirlookup_result ulr = VTOI(dvp)->i_lookup;
        vrele(dvp);
        if (ulr.lr_count == 0) {
            EXPECT_EQ(ulr.lr_offset, size);
            break;
        }
        EXPECT_GE(ulr.lr_count, db::dirsiz(250));
        ASSERT_EQ(do_sys_mkfifoat(curlwp, AT_FDCWD, ("/mnt/many/" + big(n)).c_str(), 0644), 0);
    }
    ASSERT_EQ(do_sys_mkfifoat(curlwp, AT_FDCWD, ("/mnt/many/" + big(n)).c_str(), 0644), 0);
    dvp = path_vnode("/mnt/many");
    ASSERT_NE(dvp, nullptr);
    EXPECT_EQ(dir_size(dvp), size + bsize);
    const std::vector<dent> now = entries(dvp);
    const dent* placed = find(now, big(n));
    ASSERT_NE(placed, nullptr);
    EXPECT_EQ(placed->off, size);
    EXPECT_EQ(placed->reclen, bsize);
    for (int i = 0; i <= n; i++) {
        struct vnode* vp = nullptr;
        EXPECT_EQ(lookup(dvp, big(i), NL_OP_LOOKUP, &vp), 0) << i;
        if (vp != nullptr) vrele(vp);
    }
    vrele(dvp);
    unmount_checked();
}

// Records of (n + 21) & ~7 bytes, type 0 although the volume records
// types, file numbers as on disk; only whole blocks are read.
TEST_F(Ext2Dir, ListingRecordsAndWholeBlocks) {
    mount("dir-1k");
    struct vnode* dvp = path_vnode("/mnt/names");
    ASSERT_NE(dvp, nullptr);
    const int bsize = blksize(dvp);
    ASSERT_EQ(dir_size(dvp), bsize);
    const std::vector<dent> disk = entries(dvp);
    listed r = readdir(dvp, 0, size_t(bsize) + 100);
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(r.endoff, bsize);
    EXPECT_TRUE(r.eof);
    ASSERT_EQ(r.ents.size(), disk.size());
    const int lengths[] = {1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 13, 254, 255};
    size_t seen = 0;
    for (size_t i = 0; i < disk.size(); i++) {
        const struct dirent& d = r.ents[i];
        SCOPED_TRACE(disk[i].name);
        EXPECT_EQ(d.d_fileno, disk[i].ino);
        EXPECT_EQ(d.d_namlen, disk[i].namlen);
        EXPECT_EQ(d.d_reclen, (disk[i].namlen + 21) & ~7);
        EXPECT_EQ(d.d_type, DT_UNKNOWN);
        EXPECT_EQ(std::string(d.d_name, d.d_namlen), disk[i].name);
        if (disk[i].ino != 0) {
            EXPECT_NE(disk[i].type, 0) << "the image records types";
        }
        for (int n : lengths)
            if (disk[i].namlen == n && disk[i].name[0] == 'n') seen++;
    }
    EXPECT_EQ(seen, std::size(lengths));
    // With cookies: one per entry, the last at the block's end.
    r = readdir(dvp, 0, size_t(bsize));
    ASSERT_EQ(r.error, 0);
    ASSERT_EQ(r.cookies.size(), disk.size());
    EXPECT_EQ(r.cookies.back(), bsize);
    // Resuming at an entry's offset lists from there; an offset inside an
    // entry is refused, and is no damage.
    ASSERT_GE(disk.size(), 4u);
    r = readdir(dvp, disk[2].off, size_t(bsize) - size_t(disk[2].off));
    ASSERT_EQ(r.error, 0);
    ASSERT_EQ(r.ents.size(), disk.size() - 2);
    EXPECT_EQ(std::string(r.ents[0].d_name, r.ents[0].d_namlen), disk[2].name);
    EXPECT_EQ(readdir(dvp, disk[2].off + 4, size_t(bsize) - size_t(disk[2].off + 4)).error, EINVAL);
    // Requests that reach no block boundary are refused: shorter than a
    // block from one, or short of the next from inside a block.
    EXPECT_EQ(readdir(dvp, 0, size_t(bsize) - 1).error, EINVAL);
    EXPECT_EQ(readdir(dvp, 100, 500).error, EINVAL);
    EXPECT_EQ(readdir(dvp, 0, 0).error, EINVAL);
    vrele(dvp);

    // Across blocks: a request of three blocks less one byte reads two.
    dvp = path_vnode("/mnt/many");
    ASSERT_NE(dvp, nullptr);
    r = readdir(dvp, 0, size_t(3 * bsize) - 1);
    ASSERT_EQ(r.error, 0);
    EXPECT_LE(r.endoff, 2 * bsize);
    EXPECT_FALSE(r.eof);
    // The caller's space ran out before the second block's end, or the
    // listing reached it exactly.
    int64_t resumed = r.endoff;
    size_t total = r.ents.size();
    while (true) {
        r = readdir(dvp, resumed, size_t(2 * bsize));
        ASSERT_EQ(r.error, 0);
        if (r.ents.empty()) break;
        total += r.ents.size();
        resumed = r.endoff;
    }
    EXPECT_EQ(resumed, dir_size(dvp));
    EXPECT_EQ(total, entries(dvp).size());
    vrele(dvp);
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_EQ(e.superblock_field("Filesystem state"), "clean");
}

TEST_F(Ext2Dir, EmptyMeansOnlyDotAndDotDotWithTheRightParent) {
    mount("dir-1k");
    struct row {
        const char* path;
        ino_t parent;  // 0: the directory's real parent
        int empty;
    };
    const row rows[] = {
        {"/mnt/empty", 0, 1},
        {"/mnt/empty", 11, 0},
        {"/mnt/notempty", 0, 0},
        {"/mnt/sticky", 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.path) + " parent " + std::to_string(r.parent));
        struct vnode* dvp = path_vnode(r.path);
        ASSERT_NE(dvp, nullptr);
        struct vnode* pvp = nullptr;
        ASSERT_EQ(lookup(dvp, "..", NL_OP_LOOKUP, &pvp), 0);
        const ino_t parent = r.parent != 0 ? r.parent : VTOI(pvp)->i_number;
        vrele(pvp);
        (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
        EXPECT_EQ(ext2fs_dirempty(VTOI(dvp), parent, curlwp->l_cred), r.empty);
        (void)VOP_UNLOCK(dvp);
        vrele(dvp);
    }
    ASSERT_EQ(e.unmount(), 0);
}

// A record its block cannot hold makes a directory "not empty", so that
// rmdir cannot drop what the record hides.
TEST_F(Ext2Dir, EmptinessRefusesARecordPastItsBlock) {
    mount("dir-1k");
    struct vnode* dvp = path_vnode("/mnt/empty");
    ASSERT_NE(dvp, nullptr);
    const int bsize = blksize(dvp);
    const int64_t dotdot = disk_offset(dvp, 12);
    ASSERT_GE(dotdot, 0);
    vrele(dvp);
    ASSERT_EQ(e.unmount(), 0);
    db::set_reclen(e.disk().data() + dotdot, bsize);
    ASSERT_EQ(e.mount(MNT_RDONLY), 0);
    dvp = path_vnode("/mnt/empty");
    ASSERT_NE(dvp, nullptr);
    (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
    EXPECT_EQ(ext2fs_dirempty(VTOI(dvp), 2, curlwp->l_cred), 0);
    (void)VOP_UNLOCK(dvp);
    vrele(dvp);
    ASSERT_EQ(e.unmount(), 0);
}

// Re-pointing an entry writes the new inode's number and, where the
// volume records types, its type; pointing it back restores the image.
TEST_F(Ext2Dir, RewritePointsTheEntryAtAnotherInodeWithItsType) {
    for (const char* flavour : {"dir-1k", "dir-rev0"}) {
        SCOPED_TRACE(flavour);
        ASSERT_EQ(e.mount_image(flavour), 0);
        const bool types = std::string(flavour) == "dir-1k";
        struct vnode* dvp = path_vnode("/mnt/notempty");
        struct vnode* xvp = path_vnode("/mnt/notempty/x");
        struct vnode* other = path_vnode("/mnt/empty");
        ASSERT_NE(dvp, nullptr);
        ASSERT_NE(xvp, nullptr);
        ASSERT_NE(other, nullptr);
        const std::vector<dent> orig = entries(dvp);
        const dent* x = find(orig, "x");
        ASSERT_NE(x, nullptr);
        EXPECT_EQ(x->type, types ? EXT2_FT_REG_FILE : EXT2_FT_UNKNOWN);
        for (struct vnode* to : {other, xvp}) {
            struct vnode* vp = nullptr;
            ASSERT_EQ(lookup(dvp, "x", NL_OP_RENAME, &vp), 0);
            vrele(vp);
            const struct dirlookup_result ulr = VTOI(dvp)->i_lookup;
            EXPECT_EQ(ulr.lr_offset, x->off);
            struct componentname cn = component("x", NL_OP_RENAME, curlwp->l_cred);
            (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
            ASSERT_EQ(ext2fs_dirrewrite(VTOI(dvp), &ulr, VTOI(to), &cn), 0);
            (void)VOP_UNLOCK(dvp);
            const std::vector<dent> now = entries(dvp);
            const dent* y = find(now, "x");
            ASSERT_NE(y, nullptr);
            EXPECT_EQ(y->ino, VTOI(to)->i_number);
            const uint8_t want = to == other ? EXT2_FT_DIR : EXT2_FT_REG_FILE;
            EXPECT_EQ(y->type, types ? want : EXT2_FT_UNKNOWN);
            EXPECT_EQ(y->reclen, x->reclen);
            ASSERT_EQ(lookup(dvp, "x", NL_OP_LOOKUP, &vp), 0);
            EXPECT_EQ(vp, to);
            vrele(vp);
        }
        vrele(other);
        vrele(xvp);
        vrele(dvp);
        ASSERT_EQ(e.unmount(), 0);
        EXPECT_EQ(e.e2fsck("-fn"), 0) << e.tool_output;
    }
}

// An entry found past the directory's size is reported and the size is
// raised to cover it.
TEST_F(Ext2Dir, EntryPastTheSizeRaisesTheSize) {
    mount("dir-1k", MNT_RDONLY);
    struct vnode* dvp = path_vnode("/mnt/many");
    ASSERT_NE(dvp, nullptr);
    const int bsize = blksize(dvp);
    const int64_t size = dir_size(dvp);
    const std::vector<dent> ents = entries(dvp);
    const dent* victim = nullptr;
    for (const dent& d : ents)
        if (d.ino != 0 && d.off > size - bsize + 100) {
            victim = &d;
            break;
        }
    ASSERT_NE(victim, nullptr);
    (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
    ASSERT_EQ(ext2fs_setsize(VTOI(dvp), uint64_t(size - bsize + 100)), 0);
    (void)VOP_UNLOCK(dvp);
    (void)ffs_test::console();
    struct vnode* vp = nullptr;
    ASSERT_EQ(lookup(dvp, victim->name, NL_OP_LOOKUP, &vp), 0);
    EXPECT_EQ(VTOI(vp)->i_number, victim->ino);
    vrele(vp);
    EXPECT_NE(ffs_test::console().find("i_size too small"), std::string::npos);
    EXPECT_EQ(dir_size(dvp), victim->off + db::dirsiz(victim->namlen));
    (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
    ASSERT_EQ(ext2fs_setsize(VTOI(dvp), uint64_t(size)), 0);
    uvm_vnp_setsize(dvp, size);
    (void)VOP_UNLOCK(dvp);
    vrele(dvp);
    ASSERT_EQ(e.unmount(), 0);
}

// How an entry in the middle of a block of /mnt/many is spoiled.
struct damage_row {
    const char* what;
    void (*mutate)(uint8_t* ep, int inblk, int bsize, uint32_t inodes);
};
const damage_row kDamage[] = {
    {"record length 0", [](uint8_t* ep, int, int, uint32_t) { db::set_reclen(ep, 0); }},
    {"record across the block", [](uint8_t* ep, int inblk, int bsize, uint32_t) { db::set_reclen(ep, bsize - inblk + 4); }},
    {"name longer than the record", [](uint8_t* ep, int, int, uint32_t) { ep[6] = 250; }},
    {"inode past the last", [](uint8_t* ep, int, int, uint32_t inodes) { db::set_ino(ep, inodes + 1); }},
    {"unaligned record", [](uint8_t* ep, int, int, uint32_t) { db::set_reclen(ep, db::reclen(ep) + 2); }},
};

// A damaged entry fails lookups behind it and listings of its block with
// EIO, without a loop or a write; a writable mount also marks the volume
// as having errors, a read-only one leaves it as it was.
TEST_F(Ext2Dir, DamagedEntryFailsWithoutWriting) {
    for (const damage_row& r : kDamage) {
        for (const bool rdonly : {false, true}) {
            SCOPED_TRACE(std::string(r.what) + (rdonly ? " (read-only)" : ""));
                ASSERT_EQ(e.mount_image("dir-1k"), 0);
            struct vnode* dvp = path_vnode("/mnt/many");
            ASSERT_NE(dvp, nullptr);
            const int bsize = blksize(dvp);
            const uint32_t inodes = VTOI(dvp)->i_e2fs->e2s_sb.s_inodes_count;
            const std::vector<dent> ents = entries(dvp);
            size_t vi = 0;
            for (size_t i = 0; i + 1 < ents.size(); i++)
                if (ents[i].off > bsize && ents[i].off % bsize != 0 && ents[i + 1].off / bsize == ents[i].off / bsize) {
                    vi = i;
                    break;
                }
            ASSERT_NE(vi, 0u);
            const dent victim = ents[vi];
            const dent behind = ents[vi + 1];
            const int64_t at = disk_offset(dvp, victim.off);
            const int64_t blk = disk_offset(dvp, victim.off - victim.off % bsize);
            ASSERT_GE(at, 0);
            vrele(dvp);
            ASSERT_EQ(e.unmount(), 0);

            r.mutate(e.disk().data() + at, int(victim.off % bsize), bsize, inodes);
            const std::vector<uint8_t> before(e.disk().begin() + blk, e.disk().begin() + blk + bsize);
            ASSERT_EQ(e.mount(rdonly ? MNT_RDONLY : 0), 0);
            dvp = path_vnode("/mnt/many");
            ASSERT_NE(dvp, nullptr);
            (void)ffs_test::console();
            struct vnode* vp = nullptr;
            EXPECT_EQ(lookup(dvp, behind.name, NL_OP_LOOKUP, &vp), EIO);
            EXPECT_EQ(lookup(dvp, "not-in-the-directory", NL_OP_LOOKUP, &vp), EIO);
            if (!rdonly) {
                EXPECT_EQ(lookup(dvp, "a-new-name", NL_OP_CREATE, &vp), EIO);
            }
            EXPECT_EQ(vp, nullptr);
            EXPECT_EQ(readdir(dvp, victim.off - victim.off % bsize, size_t(bsize)).error, EIO);
            EXPECT_EQ(readdir(dvp, 0, size_t(4 * bsize)).error, EIO);
            const std::string said = ffs_test::console();
            EXPECT_NE(said.find("bad dir ino"), std::string::npos) << said;
            // Blocks before the damaged one still serve.
            ASSERT_EQ(lookup(dvp, ents[2].name, NL_OP_LOOKUP, &vp), 0);
            vrele(vp);
            vrele(dvp);
            ASSERT_EQ(e.unmount(), 0);
            const std::vector<uint8_t> after(e.disk().begin() + blk, e.disk().begin() + blk + bsize);
            EXPECT_EQ(before, after);
            const std::string state = e.superblock_field("Filesystem state");
            if (rdonly)
                EXPECT_EQ(state, "clean") << state;
            else
                EXPECT_NE(state.find("error"), std::string::npos) << state;
        }
    }
}

// Directory blocks read by looking every name of dir up, in the order of
// its entries or in reverse, per lookup.
std::pair<double, double> lookup_costs(const char* path, size_t* nnames) {
    struct vnode* dvp = path_vnode(path);
    if (dvp == nullptr) return {0, 0};
    std::vector<std::string> names;
    for (const dent& d : entries(dvp))
        if (d.ino != 0 && d.name != "." && d.name != "..") names.push_back(d.name);
    *nnames = names.size();
    auto cost = [&](bool reverse) {
        g_counted_vp = dvp;
        g_counted_reads = 0;
        for (size_t i = 0; i < names.size(); i++) {
            struct vnode* vp = nullptr;
            const std::string& n = names[reverse ? names.size() - 1 - i : i];
            EXPECT_EQ(lookup(dvp, n, NL_OP_LOOKUP, &vp), 0) << n;
            if (vp != nullptr) vrele(vp);
        }
        g_counted_vp = nullptr;
        return double(g_counted_reads) / double(names.size());
    };
    const double forward = cost(false);
    const double backward = cost(true);
    vrele(dvp);
    return {forward, backward};
}

// Lookups in the order of a directory's entries start each search at the
// block of the name found before; in reverse every step back into the
// previous block wraps the search round the whole directory.  The cost is
// measured in directory blocks read per lookup (the search's cost follows
// the blocks it walks; the board's instruction counts are not taken here).
// 1000 names of 100 bytes (9 entries a 1 KiB block): in order at most a
// fifth of reverse.  1000 names of 22 bytes (32 a block): the same restart
// keeps in-order lookups within the block found and the next.
TEST_F(Ext2Dir, LookupInOrderCostsAFifthOfReverse) {
    mount("dir-1k", MNT_RDONLY);
    size_t n = 0;
    const auto [lf, lb] = lookup_costs("/mnt/long", &n);
    EXPECT_EQ(n, size_t(kManyNames));
    printf("ext2 lookup, %zu names of 100 bytes: %.2f directory blocks per lookup in order, %.2f in reverse\n", n,
           lf, lb);
    EXPECT_GT(lf, 0.0);
    EXPECT_LE(lf * 5, lb);
    const auto [sf, sb] = lookup_costs("/mnt/many", &n);
    EXPECT_EQ(n, size_t(kManyNames));
    printf("ext2 lookup, %zu names of 22 bytes: %.2f directory blocks per lookup in order, %.2f in reverse\n", n,
           sf, sb);
    EXPECT_GT(sf, 0.0);
    EXPECT_LE(sf, 1.0 + 2.0 / 32);
    EXPECT_LT(sf, sb);
    ASSERT_EQ(e.unmount(), 0);
}

}  // namespace
