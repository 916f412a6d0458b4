// ext2 lookups on the board: an ext2 image on wd0 (the directory test
// image, 1 KiB blocks) mounted read-only on a tmpfs directory, every name
// of its 1000-entry directories looked up in the order of the entries and
// then in reverse, the name cache emptied before each lookup (the files'
// vnodes are held by a pass before).  Each
// bench_ function is one lookup; tools/bench-kernel.sh boots this case with
// "ext2_bench" on the command line and profiles them.

#include <stdint.h>

#include "dev/ata/wdvar.h"
#include "fs/ext2fs/ext2fs_extern.h"
#include "kern/tests/running_clock.h"
#include "lib/libkern/libkern.h"
#include "sys/dirent.h"
#include "sys/disklabel.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "ufs/tests/ffs_board_support.h"

namespace {

constexpr int kNames = 1000;
constexpr size_t kNameMax = 256;
const char kDevPath[] = "/wd0d";
const char kMountPoint[] = "/ext2bench";

int load_ext2() {
    const int error = ffs_board::load_ffs();
    if (error != 0) return error;
    if (vfs_getopsbyname("ext2fs") == nullptr) return ext2fs_modcmd(MODULE_CMD_INIT, nullptr);
    return 0;
}

// The names of dvp's entries in use, "." and ".." left out, in the order
// of the entries; their count.
int read_names(struct vnode* dvp, char (*names)[kNameMax], int max) {
    constexpr size_t kBuf = 4096;
    auto* buf = static_cast<char*>(kmem_alloc(kBuf, KM_SLEEPOK));
    int n = 0;
    int eof = 0;
    off_t off = 0;
    while (!eof && n >= 0) {
        struct iovec iov = {buf, kBuf};
        struct uio uio = {};
        uio.uio_iov = &iov;
        uio.uio_iovcnt = 1;
        uio.uio_offset = off;
        uio.uio_resid = kBuf;
        uio.uio_rw = UIO_READ;
        uio_setup_sysspace(&uio);
        (void)vn_lock(dvp, LK_SHARED | LK_RETRY);
        const int error = VOP_READDIR(dvp, &uio, kauth_cred_get(), &eof, nullptr, nullptr);
        (void)VOP_UNLOCK(dvp);
        if (error != 0 || uio.uio_resid == kBuf) break;
        off = uio.uio_offset;
        for (size_t p = 0; p < kBuf - uio.uio_resid;) {
            const auto* d = reinterpret_cast<const struct dirent*>(buf + p);
            p += d->d_reclen;
            if (d->d_fileno == 0 || (d->d_name[0] == '.' && (d->d_namlen == 1 || d->d_namlen == 2))) continue;
            if (n == max) {
                n = -1;
                break;
            }
            memcpy(names[n], d->d_name, d->d_namlen);
            names[n][d->d_namlen] = '\0';
            n++;
        }
    }
    kmem_free(buf, kBuf);
    return n;
}

// One lookup of name in dvp; the vnode found is kept in *keep, or
// released without keep.
int lookup_one(struct vnode* dvp, const char* name, struct vnode** keep = nullptr) {
    struct componentname cn{};
    cn.op = NL_OP_LOOKUP;
    cn.flags = NL_LAST;
    cn.cred = kauth_cred_get();
    cn.name = name;
    cn.namelen = strlen(name);
    struct vnode* vp = nullptr;
    const int error = VOP_LOOKUP(dvp, &vp, &cn);
    if (keep != nullptr)
        *keep = vp;
    else if (vp != nullptr)
        vrele(vp);
    return error;
}

}  // namespace

// One lookup of a name after the one before it in the directory, and one
// of a name before it, in each of the two directories: the same call,
// apart so that each has its profile.
#define EXT2_BENCH_LOOKUP(fn)                                                               \
    extern "C" __attribute__((noinline)) int fn(struct vnode* dvp, const char* name) {      \
        const int error = lookup_one(dvp, name);                                            \
        __asm__ volatile("" ::: "memory");                                                  \
        return error;                                                                       \
    }
EXT2_BENCH_LOOKUP(bench_ext2_lookup_long_in_order)
EXT2_BENCH_LOOKUP(bench_ext2_lookup_long_in_reverse)
EXT2_BENCH_LOOKUP(bench_ext2_lookup_short_in_order)
EXT2_BENCH_LOOKUP(bench_ext2_lookup_short_in_reverse)

namespace {

using lookup_fn = int (*)(struct vnode*, const char*);

// Every name of the directory at path, in order, then in reverse.
void lookups(const char* path, lookup_fn in_order, lookup_fn in_reverse) {
    struct vnode* dvp = nullptr;
    KT_ASSERT_EQ(namei_simple_kernel(path, NSM_NOFOLLOW_NOEMULROOT, &dvp), 0);
    auto* names = static_cast<char(*)[kNameMax]>(kmem_alloc(kNames * kNameMax, KM_SLEEPOK));
    const int n = read_names(dvp, names, kNames);
    KT_EXPECT_EQ(n, kNames);
    int errors = 0;
    (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
    // The files' vnodes are held for both passes, so that each lookup
    // finds its vnode in the cache and the search is what differs.
    auto* held = static_cast<struct vnode**>(kmem_zalloc(sizeof(struct vnode*) * kNames, KM_SLEEPOK));
    for (int i = 0; i < n; i++) errors |= lookup_one(dvp, names[i], &held[i]);
    for (int i = 0; i < n; i++) {
        cache_purge1(dvp, nullptr, 0, PURGE_CHILDREN);
        errors |= in_order(dvp, names[i]);
    }
    for (int i = n - 1; i >= 0; i--) {
        cache_purge1(dvp, nullptr, 0, PURGE_CHILDREN);
        errors |= in_reverse(dvp, names[i]);
    }
    (void)VOP_UNLOCK(dvp);
    KT_EXPECT_EQ(errors, 0);
    for (int i = 0; i < n; i++)
        if (held[i] != nullptr) vrele(held[i]);
    kmem_free(held, sizeof(struct vnode*) * kNames);
    kmem_free(names, kNames * kNameMax);
    vrele(dvp);
}

}  // namespace

KTEST_AT(ext2_bench, lookup_in_order_and_in_reverse, KTEST_POINT_ROOT) {
    if (!ffs_board::boot_word("ext2_bench")) return;
    ktest_clock::running_clock clock;
    KT_ASSERT_TRUE(ffs_board::configure({}) && ffs_board::wd_unit(0) != nullptr);
    KT_ASSERT_EQ(load_ext2(), 0);
    ffs_board::make_node(kDevPath + 1, VBLK, wd_makedev(16, 0, RAW_PART));
    ffs_board::make_node(kMountPoint + 1, VDIR, 0);
    struct mount* mp = nullptr;
    KT_ASSERT_EQ(ffs_board::mount_fs("ext2fs", kDevPath, kMountPoint, MNT_RDONLY, &mp), 0);
    // Names of 100 bytes, nine entries a 1 KiB block; names of 22 bytes,
    // 32 a block.
    lookups("/ext2bench/long", bench_ext2_lookup_long_in_order, bench_ext2_lookup_long_in_reverse);
    lookups("/ext2bench/many", bench_ext2_lookup_short_in_order, bench_ext2_lookup_short_in_reverse);
    KT_EXPECT_EQ(ffs_board::unmount_ffs(mp), 0);
}
