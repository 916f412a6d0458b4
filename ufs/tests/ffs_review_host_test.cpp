// Damaged images: the builder's images with superblock fields, group
// headers, inode block pointers and directory blocks spoiled from a
// seeded table, then mounted and walked (listing, lookup, reading every
// file and, on writable mounts, entering and removing a name and writing
// to files).  An image is outside input: whatever it holds, the outcome is
// an error, never a crash or a sanitizer report.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ffs/fs.h"
#include "ufs/tests/ffs_host_env.h"
#include "ufs/ufs/dinode.h"
#include "ufs/ufs/dir.h"
#include "ufs/ufs/inode.h"

namespace {

template <typename T>
T get(const std::vector<uint8_t>& img, size_t off) {
    T v;
    memcpy(&v, img.data() + off, sizeof v);
    return v;
}
template <typename T>
void put(std::vector<uint8_t>& img, size_t off, T v) {
    if (off + sizeof v <= img.size()) memcpy(img.data() + off, &v, sizeof v);
}

struct flavour {
    const char* name;
    size_t sbloc;
};
constexpr flavour kFlavours[] = {{"ufs2", 65536}, {"ufs1", 8192}, {"ufs1old", 8192}};
// Images full of directories, for the damage done to them.
constexpr flavour kDirImages[] = {{"ufsdir2", 65536}, {"ufsdir1old", 8192}};

// The superblock of an image as the kernel sees it after conversion, so
// that group and inode addresses can be computed.
struct layout {
    struct fs fs;
    bool ufs2 = false;
    size_t frag_bytes() const { return static_cast<size_t>(fs.fs_fsize); }
    size_t cg_off(uint32_t c) const { return static_cast<size_t>(cgtod(&fs, c)) * frag_bytes(); }
    size_t dinode_off(ino_t ino) const {
        return static_cast<size_t>(ino_to_fsba(&fs, ino)) * frag_bytes() + ino_to_fsbo(&fs, ino) * (ufs2 ? 256u : 128u);
    }
    size_t size_off(ino_t ino) const {
        return dinode_off(ino) + (ufs2 ? offsetof(struct ufs2_dinode, di_size) : offsetof(struct ufs1_dinode, di_size));
    }
    size_t blocks_off(ino_t ino) const {
        return dinode_off(ino) +
               (ufs2 ? offsetof(struct ufs2_dinode, di_blocks) : offsetof(struct ufs1_dinode, di_blocks));
    }
    // Byte offsets of an inode's direct and indirect pointers.
    size_t ptr_off(ino_t ino, int k) const {
        const size_t base =
            dinode_off(ino) + (ufs2 ? offsetof(struct ufs2_dinode, di_db) : offsetof(struct ufs1_dinode, di_db));
        return base + static_cast<size_t>(k) * (ufs2 ? 8u : 4u);
    }
    int64_t ptr(const std::vector<uint8_t>& img, ino_t ino, int k) const {
        return ufs2 ? get<int64_t>(img, ptr_off(ino, k)) : get<int32_t>(img, ptr_off(ino, k));
    }
    void set_ptr(std::vector<uint8_t>& img, ino_t ino, int k, int64_t v) const {
        if (ufs2) put<int64_t>(img, ptr_off(ino, k), v);
        else put<int32_t>(img, ptr_off(ino, k), static_cast<int32_t>(v));
    }
    uint16_t mode(const std::vector<uint8_t>& img, ino_t ino) const { return get<uint16_t>(img, dinode_off(ino)); }
};

bool read_layout(const std::vector<uint8_t>& img, size_t sbloc, layout* out) {
    if (img.size() < sbloc + sizeof(struct fs)) return false;
    memcpy(&out->fs, img.data() + sbloc, sizeof(struct fs));
    out->ufs2 = out->fs.fs_magic == FS_UFS2_MAGIC;
    if (fs_is_old_ufs1(&out->fs)) ffs_oldfscompat_read(&out->fs, nullptr, static_cast<int64_t>(sbloc));
    return ffs_sbvalidate(&out->fs) == 0;
}

// A small deterministic generator, so that a failing case can be named
// by its seed and replayed.
struct rng {
    uint64_t s;
    uint64_t next() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return s >> 33;
    }
    uint64_t below(uint64_t n) { return n == 0 ? 0 : next() % n; }
};

// Values that tend to break arithmetic: zero, ones, signs, edges of the
// widths, and near neighbours of the original.
int64_t nasty(rng& r, int64_t orig) {
    static constexpr int64_t table[] = {0, 1, -1, 2, 3, 7, 0x7fffffff, INT32_MIN, 0xffff, 0x10000, 511, 4097};
    switch (r.below(4)) {
        case 0: return table[r.below(sizeof table / sizeof table[0])];
        case 1: return orig + static_cast<int64_t>(r.below(5)) - 2;
        case 2: return orig * 2 + 1;
        default: return static_cast<int64_t>(r.next() ^ (r.next() << 31));
    }
}

// 32-bit superblock words and the 64-bit ones of the second half.
constexpr size_t kSb32[] = {8,  12,  16,  20,  24,  28,  44,  48,  52,  56,  60,  64,  72,  76,  80,  84,  88,  92,
                            96, 100, 104, 108, 112, 116, 120, 128, 132, 136, 140, 144, 148, 152, 156, 160, 164, 168,
                            172, 176, 180, 184, 188, 1112, 1312, 1316, 1320, 1324, 1328, 1332, 1356, 1360, 1364};
constexpr size_t kSb64[] = {1008, 1016, 1024, 1032, 1040, 1048, 1080, 1088, 1096, 1104, 1196, 1232, 1240};

enum class spoil { superblock, group, pointer, directory, inode, indirect, tunable };

// Superblock words that steer allocation without describing the layout:
// reserve, cluster and run lengths, optimisation, expected file sizes,
// the free and directory totals.
constexpr size_t kTunables32[] = {60, 88, 92, 128, 1196, 1200};
constexpr size_t kTunables64[] = {1008, 1016, 1024, 1032};

// Damages one thing of the image, chosen by r; what it did goes to what.
// For a writable mount only what the file system must catch itself is
// damaged: directories, pointers at or beyond the end, inode words other
// than the mode.  Maps and geometry that disagree with the inodes meet the
// allocator's deliberate panics there.
void damage(std::vector<uint8_t>& img, size_t sbloc, const layout& lo, rng& r, bool writable, std::string* what) {
    const ino_t ninodes = static_cast<ino_t>(lo.fs.fs_ncg) * lo.fs.fs_ipg;
    const ino_t used = ninodes < 40 ? ninodes : 40;  // the builder fills the first group from its start
    static constexpr spoil kWritable[] = {spoil::pointer, spoil::directory, spoil::inode, spoil::indirect,
                                          spoil::tunable};
    const bool pointers_out_of_range = writable;
    const spoil kind = writable ? kWritable[r.below(5)] : static_cast<spoil>(r.below(7));
    auto bad_pointer = [&](int64_t orig) -> int64_t {
        if (!pointers_out_of_range) return nasty(r, orig);
        static constexpr int64_t beyond[] = {0, 1, 2, 64, 1 << 20, 0x7fffffff};
        return r.below(2) ? -static_cast<int64_t>(1 + r.below(1000)) : lo.fs.fs_size + beyond[r.below(6)];
    };
    switch (kind) {
        case spoil::superblock: {
            if (r.below(3) != 0) {
                const size_t off = kSb32[r.below(sizeof kSb32 / sizeof kSb32[0])];
                const int64_t v = nasty(r, get<int32_t>(img, sbloc + off));
                put<int32_t>(img, sbloc + off, static_cast<int32_t>(v));
                *what += " sb32@" + std::to_string(off) + "=" + std::to_string(static_cast<int32_t>(v));
            } else {
                const size_t off = kSb64[r.below(sizeof kSb64 / sizeof kSb64[0])];
                const int64_t v = nasty(r, get<int64_t>(img, sbloc + off));
                put<int64_t>(img, sbloc + off, v);
                *what += " sb64@" + std::to_string(off) + "=" + std::to_string(v);
            }
            return;
        }
        case spoil::group: {
            const uint32_t c = static_cast<uint32_t>(r.below(static_cast<uint64_t>(lo.fs.fs_ncg)));
            const size_t off = (r.below(4) == 0 ? r.below(static_cast<uint64_t>(lo.fs.fs_cgsize)) : r.below(168)) & ~size_t{3};
            const int64_t v = nasty(r, get<int32_t>(img, lo.cg_off(c) + off));
            put<int32_t>(img, lo.cg_off(c) + off, static_cast<int32_t>(v));
            *what += " cg" + std::to_string(c) + "@" + std::to_string(off) + "=" + std::to_string(static_cast<int32_t>(v));
            return;
        }
        case spoil::pointer: {
            const ino_t ino = UFS_ROOTINO + r.below(used - UFS_ROOTINO);
            const int k = static_cast<int>(r.below(UFS_NDADDR + UFS_NIADDR));
            const int64_t v = bad_pointer(lo.ptr(img, ino, k));
            lo.set_ptr(img, ino, k, v);
            *what += " ino" + std::to_string(ino) + ".ptr" + std::to_string(k) + "=" + std::to_string(v);
            return;
        }
        case spoil::directory: {
            // Entry words at a random place of one of a directory's first blocks.
            for (int tries = 0; tries < 20; tries++) {
                const ino_t ino = UFS_ROOTINO + r.below(used - UFS_ROOTINO);
                if ((lo.mode(img, ino) & 0170000) != 0040000) continue;
                int64_t blk = lo.ptr(img, ino, static_cast<int>(r.below(3)));
                if (blk <= 0) blk = lo.ptr(img, ino, 0);
                if (blk <= 0 || blk >= lo.fs.fs_size) continue;
                const size_t base = static_cast<size_t>(blk) * lo.frag_bytes() +
                                    DIRBLKSIZ * r.below(static_cast<uint64_t>(lo.fs.fs_fsize) / DIRBLKSIZ);
                const size_t off = r.below(DIRBLKSIZ) & ~size_t{1};
                const uint16_t v = static_cast<uint16_t>(nasty(r, get<uint16_t>(img, base + off)));
                put<uint16_t>(img, base + off, v);
                *what += " dir" + std::to_string(ino) + "@" + std::to_string(off) + "=" + std::to_string(v);
                return;
            }
            return;
        }
        case spoil::indirect: {
            // A word of a single or double indirect block.
            for (int tries = 0; tries < 40; tries++) {
                const ino_t ino = UFS_ROOTINO + r.below(used - UFS_ROOTINO);
                const int level = static_cast<int>(r.below(2));
                const int64_t blk = lo.ptr(img, ino, UFS_NDADDR + level);
                if (blk <= 0 || blk >= lo.fs.fs_size) continue;
                const size_t width = lo.ufs2 ? 8 : 4;
                const size_t at = static_cast<size_t>(blk) * lo.frag_bytes() +
                                  r.below(static_cast<uint64_t>(lo.fs.fs_nindir) < 64 ? lo.fs.fs_nindir : 64) * width;
                const int64_t orig = lo.ufs2 ? get<int64_t>(img, at) : get<int32_t>(img, at);
                const int64_t v = bad_pointer(orig);
                if (lo.ufs2) put<int64_t>(img, at, v);
                else put<int32_t>(img, at, static_cast<int32_t>(v));
                *what += " ino" + std::to_string(ino) + ".ind" + std::to_string(level) + "@" +
                         std::to_string(at) + "=" + std::to_string(v);
                return;
            }
            return;
        }
        case spoil::tunable: {
            if (fs_is_old_ufs1(&lo.fs) || r.below(2) == 0) {
                const size_t off = kTunables32[r.below(sizeof kTunables32 / sizeof kTunables32[0])];
                const int64_t v = nasty(r, get<int32_t>(img, sbloc + off));
                put<int32_t>(img, sbloc + off, static_cast<int32_t>(v));
                *what += " sb32@" + std::to_string(off) + "=" + std::to_string(static_cast<int32_t>(v));
            } else {
                const size_t off = kTunables64[r.below(sizeof kTunables64 / sizeof kTunables64[0])];
                const int64_t v = nasty(r, get<int64_t>(img, sbloc + off));
                put<int64_t>(img, sbloc + off, v);
                *what += " sb64@" + std::to_string(off) + "=" + std::to_string(v);
            }
            return;
        }
        case spoil::inode: {
            // Mode, link count, size or block count of an inode.
            const ino_t ino = UFS_ROOTINO + r.below(used - UFS_ROOTINO);
            const int which = writable ? 1 + static_cast<int>(r.below(3)) : static_cast<int>(r.below(4));
            if (which < 2) {
                const size_t off = lo.dinode_off(ino) + 2 * static_cast<size_t>(which);
                const uint16_t v = static_cast<uint16_t>(nasty(r, get<uint16_t>(img, off)));
                put<uint16_t>(img, off, v);
                *what += " ino" + std::to_string(ino) + (which == 0 ? ".mode=" : ".nlink=") + std::to_string(v);
            } else if (which == 2) {
                const int64_t v = nasty(r, get<int64_t>(img, lo.size_off(ino)));
                put<int64_t>(img, lo.size_off(ino), v);
                *what += " ino" + std::to_string(ino) + ".size=" + std::to_string(v);
            } else if (lo.ufs2) {
                const int64_t v = nasty(r, get<int64_t>(img, lo.blocks_off(ino)));
                put<int64_t>(img, lo.blocks_off(ino), v);
                *what += " ino" + std::to_string(ino) + ".blocks=" + std::to_string(v);
            } else {
                const int32_t v = static_cast<int32_t>(nasty(r, get<int32_t>(img, lo.blocks_off(ino))));
                put<int32_t>(img, lo.blocks_off(ino), v);
                *what += " ino" + std::to_string(ino) + ".blocks=" + std::to_string(v);
            }
            return;
        }
    }
}

// The names a directory lists (".", ".." left out); its error otherwise.
int list(struct vnode* dvp, std::vector<std::string>* names) {
    std::vector<char> buf(2048);
    off_t off = 0;
    for (int rounds = 0; rounds < 64; rounds++) {
        struct iovec iov = {buf.data(), buf.size()};
        struct uio uio{};
        uio.uio_iov = &iov;
        uio.uio_iovcnt = 1;
        uio.uio_offset = off;
        uio.uio_resid = buf.size();
        uio.uio_rw = UIO_READ;
        uio_setup_sysspace(&uio);
        int eof = 0;
        vn_lock(dvp, LK_SHARED | LK_RETRY);
        const int error = VOP_READDIR(dvp, &uio, curlwp->l_cred, &eof, nullptr, nullptr);
        VOP_UNLOCK(dvp);
        if (error != 0) return error;
        const size_t got = buf.size() - uio.uio_resid;
        for (size_t at = 0; at + offsetof(struct dirent, d_name) <= got;) {
            struct dirent d;
            memcpy(&d, buf.data() + at, offsetof(struct dirent, d_name));
            if (d.d_reclen == 0 || at + d.d_reclen > got) break;
            const std::string name(buf.data() + at + offsetof(struct dirent, d_name),
                                   d.d_namlen < d.d_reclen ? d.d_namlen : 0);
            if (name != "." && name != ".." && !name.empty() && name.find('/') == std::string::npos)
                names->push_back(name);
            at += d.d_reclen;
        }
        if (eof || got == 0 || uio.uio_offset == off) break;
        off = uio.uio_offset;
    }
    return 0;
}

struct walker {
    ffs_test::env& e;
    bool writable;
    int nodes = 0;

    void file(const std::string& rel, struct vnode* vp) {
        // The direct blocks and the first indirect ones, then a few far
        // places (double indirect on the sparse files).
        char buf[8192];
        auto at = [&](off_t off) {
            size_t resid = 0;
            return vn_rdwr(UIO_READ, vp, buf, sizeof buf, off, UIO_SYSSPACE, 0, curlwp->l_cred, &resid, curlwp) == 0 &&
                   resid == 0;
        };
        for (off_t off = 0; off < 192 * 1024 && at(off); off += static_cast<off_t>(sizeof buf)) {
        }
        for (off_t off : {off_t{1} << 21, off_t{3} << 20, off_t{19} << 20}) (void)at(off);
        if (writable) {
            (void)e.write(rel, 0, "x");
            (void)e.write(rel, 70000, "tail");
            (void)e.write(rel, 2100000, "far");
        }
    }

    void dir(const std::string& rel, int depth) {
        struct vnode* dvp = nullptr;
        if ((rel.empty() ? e.lookup(".", &dvp) : e.lookup(rel, &dvp)) != 0) return;
        std::vector<std::string> names;
        const int error = dvp->v_type == VDIR ? list(dvp, &names) : ENOTDIR;
        vrele(dvp);
        if (error != 0) return;
        const std::string prefix = rel.empty() ? "" : rel + "/";
        if (writable) {
            const std::string fifo = std::string("/mnt/") + prefix + "zz-new";
            if (do_sys_mkfifoat(curlwp, AT_FDCWD, fifo.c_str(), 0644) == 0) (void)do_sys_unlink(fifo.c_str(), UIO_SYSSPACE);
        }
        for (const std::string& n : names) {
            if (++nodes > 150) return;
            struct vnode* vp = nullptr;
            if (e.lookup(prefix + n, &vp) != 0) continue;
            const enum vtype t = vp->v_type;
            if (t == VREG) file(prefix + n, vp);
            vrele(vp);
            if (t == VDIR && depth < 6) dir(prefix + n, depth + 1);
        }
    }
};

// Superblock words that later arithmetic divides by or multiplies with,
// or that select a branch, out of their range: the mount refuses them and
// writes nothing.
TEST(FfsDamagedImages, ArithmeticFieldsOutOfRangeAreRefused) {
    struct bad {
        const char* what;
        size_t off;
        int64_t value;
        int width;
    };
    const bad cases[] = {
        {"no blocks per group run (divisor of the block preference)", 92, 0, 4},
        {"negative blocks per group run", 92, -1, 4},
        {"data size beyond the file system", 1088, int64_t{1} << 62, 8},
        {"negative data size", 1088, -1, 8},
        {"free blocks beyond the file system", 1016, int64_t{1} << 62, 8},
        {"negative free fragments", 1032, INT64_MIN, 8},
        {"free inodes beyond the inode count", 1024, int64_t{1} << 40, 8},
        {"directories beyond the inode count", 1008, -7, 8},
        {"optimisation neither time nor space (a panic at the first fragment move)", 128, 2, 4},
        {"negative optimisation", 128, -1, 4},
        {"largest file size 0 (the root directory out of reach)", 1328, 0, 8},
        {"largest file size short of the direct blocks", 1328, 12 * 1024 - 1, 8},
    };
    for (const flavour& f : kFlavours) {
        std::vector<uint8_t> clean;
        const std::string path = ffs_test::image(f.name);
        if (path.empty() || !ffs_test::read_file(path, &clean)) GTEST_SKIP() << "image " << f.name << " not built";
        for (const bad& c : cases) {
            SCOPED_TRACE(std::string(f.name) + ": " + c.what);
            std::vector<uint8_t> img = clean;
            // Old UFS1 keeps its counters and size in 32-bit words elsewhere.
            if (fs_is_old_ufs1(reinterpret_cast<const struct fs*>(img.data() + f.sbloc)) && c.off >= 1008) continue;
            if (c.width == 4) put<int32_t>(img, f.sbloc + c.off, static_cast<int32_t>(c.value));
            else put<int64_t>(img, f.sbloc + c.off, c.value);
            ffs_test::env e;
            e.load_bytes(img);
            EXPECT_EQ(e.mount(), EINVAL);
            EXPECT_EQ(e.mp, nullptr);
            EXPECT_TRUE(e.disk() == img);
        }
        ffs_test::env e;
        e.load_bytes(clean);
        EXPECT_EQ(e.mount(), 0) << f.name;
        (void)ffs_test::console();
    }
}

// The inode number of a file of an image, found through a read-only mount.
ino_t inode_of(const std::vector<uint8_t>& img, const std::string& rel) {
    ffs_test::env e;
    e.load_bytes(img);
    if (e.mount(MNT_RDONLY) != 0) return 0;
    struct vnode* vp = nullptr;
    ino_t ino = 0;
    if (e.lookup(rel, &vp) == 0) {
        ino = VTOI(vp)->i_number;
        vrele(vp);
    }
    (void)e.unmount();
    return ino;
}

// A direct pointer that lies beyond the end its inode's size gives is
// damage: a write into that block fails with EIO, the maps untouched.
TEST(FfsDamagedImages, DirectBlockBeyondTheSizeGivesEio) {
    struct shrink {
        const char* file;
        uint64_t size;  // the damaged size
        off_t write_at;
    };
    const shrink cases[] = {
        {"etc/motd", 0, 0},             // a fragment with no size at all
        {"bin/block", 0, 10},           // a whole block, size 0
        {"bin/big", 8192, 8192 + 100},  // the size ends exactly where block 1 starts
        {"bin/big", 16384, 16384 + 5},  // ends where block 2 starts
    };
    for (const flavour& f : kFlavours) {
        std::vector<uint8_t> clean;
        const std::string path = ffs_test::image(f.name);
        if (path.empty() || !ffs_test::read_file(path, &clean)) GTEST_SKIP() << "image " << f.name << " not built";
        layout lo;
        ASSERT_TRUE(read_layout(clean, f.sbloc, &lo));
        for (const shrink& c : cases) {
            SCOPED_TRACE(std::string(f.name) + " " + c.file + " size " + std::to_string(c.size));
            if (static_cast<uint64_t>(c.size) % lo.fs.fs_bsize != 0) continue;
            const ino_t ino = inode_of(clean, c.file);
            ASSERT_NE(ino, 0u);
            std::vector<uint8_t> img = clean;
            put<uint64_t>(img, lo.size_off(ino), c.size);
            ffs_test::env e;
            e.load_bytes(img);
            ASSERT_EQ(e.mount(), 0);
            std::vector<uint8_t> groups;
            for (uint32_t g = 0; g < lo.fs.fs_ncg; g++)
                groups.insert(groups.end(), e.disk().begin() + lo.cg_off(g),
                              e.disk().begin() + lo.cg_off(g) + lo.fs.fs_cgsize);
            EXPECT_EQ(e.write(c.file, c.write_at, "abc"), EIO);
            EXPECT_EQ(e.sync(), 0);
            std::vector<uint8_t> after;
            for (uint32_t g = 0; g < lo.fs.fs_ncg; g++)
                after.insert(after.end(), e.disk().begin() + lo.cg_off(g), e.disk().begin() + lo.cg_off(g) + lo.fs.fs_cgsize);
            EXPECT_TRUE(after == groups) << "a group's maps changed";
            EXPECT_EQ(e.unmount(MNT_FORCE), 0);
            (void)ffs_test::console();
        }
    }
}

// Sizes from a damaged inode: up to the largest file a write works on one
// block's pages however far away the end of file is; beyond it the inode
// is damage and cannot be used (page arithmetic on it would overflow).
TEST(FfsDamagedImages, HugeSizesAreUsableUpToTheLargestFileOnly) {
    for (const flavour& f : kFlavours) {
        std::vector<uint8_t> clean;
        const std::string path = ffs_test::image(f.name);
        if (path.empty() || !ffs_test::read_file(path, &clean)) GTEST_SKIP() << "image " << f.name << " not built";
        layout lo;
        ASSERT_TRUE(read_layout(clean, f.sbloc, &lo));
        const ino_t ino = inode_of(clean, "bin/big");
        ASSERT_NE(ino, 0u);
        const struct {
            uint64_t size;
            int want;
        } cases[] = {
            {uint64_t{1} << 38, 0},
            {lo.fs.fs_maxfilesize, 0},
            {lo.fs.fs_maxfilesize + 1, EIO},
            {uint64_t{INT64_MAX}, EIO},
            {~uint64_t{0}, EIO},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(f.name) + " size " + std::to_string(c.size));
            std::vector<uint8_t> img = clean;
            put<uint64_t>(img, lo.size_off(ino), c.size);
            ffs_test::env e;
            e.load_bytes(img);
            ASSERT_EQ(e.mount(), 0);
            EXPECT_EQ(e.write("bin/big", 100, "abc"), c.want);
            std::string text;
            EXPECT_EQ(e.read("etc/motd", &text), 0) << "the rest of the file system stays usable";
            EXPECT_EQ(e.unmount(MNT_FORCE), 0);
            (void)ffs_test::console();
        }
    }
}

// The pointer before a hole is the preference for filling it; a damaged,
// negative one must not steer the group search outside the maps.
TEST(FfsDamagedImages, NegativeNeighbourPointerIsNoPreference) {
    for (const flavour& f : kFlavours) {
        std::vector<uint8_t> clean;
        const std::string path = ffs_test::image(f.name);
        if (path.empty() || !ffs_test::read_file(path, &clean)) GTEST_SKIP() << "image " << f.name << " not built";
        layout lo;
        ASSERT_TRUE(read_layout(clean, f.sbloc, &lo));
        // var/sparse/holey has a hole from 8192 to 48192.
        const ino_t ino = inode_of(clean, "var/sparse/holey");
        ASSERT_NE(ino, 0u);
        const int hole = 8192 / lo.fs.fs_bsize + (8192 % lo.fs.fs_bsize != 0);
        ASSERT_EQ(lo.ptr(clean, ino, hole), 0) << f.name;
        for (const int64_t bad : {int64_t{-1}, int64_t{-8}, int64_t{-100000}, -static_cast<int64_t>(lo.fs.fs_fpg) - 5}) {
            SCOPED_TRACE(std::string(f.name) + " pointer " + std::to_string(bad));
            std::vector<uint8_t> img = clean;
            lo.set_ptr(img, ino, hole - 1, bad);
            ffs_test::env e;
            e.load_bytes(img);
            ASSERT_EQ(e.mount(), 0);
            EXPECT_EQ(e.write("var/sparse/holey", static_cast<off_t>(hole) * lo.fs.fs_bsize, "fill"), 0);
            EXPECT_EQ(e.sync(), 0);
            EXPECT_EQ(e.unmount(MNT_FORCE), 0);
            const int64_t got = lo.ptr(e.disk(), ino, hole);
            EXPECT_GT(got, 0);
            EXPECT_LT(got, lo.fs.fs_size);
            (void)ffs_test::console();
        }
    }
}

// One damaged image mounted (read-only or read-write) and walked.
void run_case(const std::vector<uint8_t>& clean, size_t sbloc, const layout& lo, uint64_t seed, bool writable) {
    rng r{seed};
    std::vector<uint8_t> img = clean;
    std::string what;
    const int n = 1 + static_cast<int>(r.below(3));
    for (int i = 0; i < n; i++) damage(img, sbloc, lo, r, writable, &what);
    SCOPED_TRACE("seed " + std::to_string(seed) + (writable ? " rw:" : " ro:") + what);
    if (getenv("FFS_REVIEW_TRACE")) fprintf(stderr, "case seed %llu %s%s\n", (unsigned long long)seed, writable ? "rw" : "ro", what.c_str());
    ffs_test::env e;
    e.load_bytes(img);
    const int error = e.mount(writable ? 0 : MNT_RDONLY);
    if (getenv("FFS_REVIEW_TRACE")) fprintf(stderr, "  mount %d\n", error);
    if (error != 0) {
        EXPECT_EQ(e.mp, nullptr);
        return;
    }
    walker w{e, writable};
    w.dir("", 0);
    (void)e.unmount(MNT_FORCE);
    (void)ffs_test::console();
    // Whatever it met, a read-only mount wrote nothing.
    if (!writable) { EXPECT_TRUE(e.disk() == img); }
}

TEST(FfsDamagedImages, MountAndWalkGiveOnlyErrors) {
    std::vector<flavour> all(std::begin(kFlavours), std::end(kFlavours));
    all.insert(all.end(), std::begin(kDirImages), std::end(kDirImages));
    for (const flavour& f : all) {
        SCOPED_TRACE(f.name);
        std::vector<uint8_t> clean;
        const std::string path = ffs_test::image(f.name);
        if (path.empty() || !ffs_test::read_file(path, &clean)) GTEST_SKIP() << "image " << f.name << " not built";
        layout lo;
        ASSERT_TRUE(read_layout(clean, f.sbloc, &lo));
        // FFS_REVIEW_SEED=n replays the cases of that seed alone;
        // FFS_REVIEW_SEEDS=n runs n seeds instead of the usual 120.
        const char* only = getenv("FFS_REVIEW_SEED");
        const char* count = getenv("FFS_REVIEW_SEEDS");
        const uint64_t seeds = only != nullptr ? strtoull(only, nullptr, 0) : count != nullptr ? strtoull(count, nullptr, 0) : 120;
        for (uint64_t seed = 1; seed <= seeds; seed++) {
            if (only != nullptr && strtoull(only, nullptr, 0) != seed) continue;
            run_case(clean, f.sbloc, lo, seed * 7919 + f.sbloc, false);
            if (::testing::Test::HasFatalFailure()) return;
            run_case(clean, f.sbloc, lo, seed * 104729 + f.sbloc, true);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

}  // namespace
