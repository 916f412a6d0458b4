// Copy-up on the board through the file calls: a file larger than the
// copy buffer comes up whole with its mode, a truncating open makes an
// empty copy with the lower file's mode, and a copy-up that finds no room
// in the upper layer fails without leaving anything there, so the lower
// file stays the one seen.

#include "fs/tmpfs/tmpfs.h"
#include "fs/union/union.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "ufs/tests/ffs_board_support.h"

#include "arch/arm/tests/user_window.h"

namespace {

// The mount call reads its strings from a program: a page lent to user mode.
struct alignas(4096) user_page {
    char type[8];
    char path[32];
    char target[32];
};
user_page cpage;

struct mount* find_mount(const char* type, const char* path) {
    struct mount* found = nullptr;
    mutex_enter(&mountlist_lock);
    for (struct mount* m = mountlist.tqh_first; m != nullptr; m = m->mnt_list.tqe_next)
        if (strcmp(m->mnt_stat.f_mntonname, path) == 0 && strcmp(m->mnt_stat.f_fstypename, type) == 0) found = m;
    mutex_exit(&mountlist_lock);
    return found;
}

// A tmpfs of at most size_max bytes on path.
int mount_small_tmpfs(const char* path, int64_t size_max, struct mount** mpp) {
    ktest_user::user_window w(&cpage);
    strlcpy(cpage.type, "tmpfs", sizeof cpage.type);
    strlcpy(cpage.path, path, sizeof cpage.path);
    struct tmpfs_args args{};
    args.ta_version = TMPFS_ARGS_VERSION;
    args.ta_size_max = size_max;
    args.ta_root_mode = 0777;
    register_t retval = 0;
    const int error = do_sys_mount(curlwp, nullptr, cpage.type, cpage.path, 0, &args, UIO_SYSSPACE, sizeof args, &retval);
    *mpp = error == 0 ? find_mount("tmpfs", path) : nullptr;
    return error != 0 ? error : (*mpp != nullptr ? 0 : ENOENT);
}

// A union on path with target above it.
int mount_union_above(const char* target, const char* path, struct mount** mpp) {
    ktest_user::user_window w(&cpage);
    strlcpy(cpage.type, "union", sizeof cpage.type);
    strlcpy(cpage.path, path, sizeof cpage.path);
    strlcpy(cpage.target, target, sizeof cpage.target);
    struct union_args args{cpage.target, UNMNT_ABOVE};
    register_t retval = 0;
    const int error = do_sys_mount(curlwp, nullptr, cpage.type, cpage.path, 0, &args, UIO_SYSSPACE, sizeof args, &retval);
    *mpp = error == 0 ? find_mount("union", path) : nullptr;
    return error != 0 ? error : (*mpp != nullptr ? 0 : ENOENT);
}

void load_union() {
    if (vfs_getopsbyname("union") == nullptr) KT_ASSERT_EQ(modinfo_union.mi_modcmd(MODULE_CMD_INIT, nullptr), 0);
    else vfs_delref(vfs_getopsbyname("union"));
}

void make_dir(const char* path) {
    const int error = do_sys_mkdir(path, 0777, UIO_SYSSPACE);
    KT_ASSERT_TRUE(error == 0 || error == EEXIST);
}

int open_path(const char* path, int fmode, int cmode, struct vnode** vpp) {
    struct pathbuf* pb = pathbuf_create(path);
    struct namei_request nd{};
    nd.pathbuf = pb;
    nd.comp.cred = kauth_cred_get();
    const int error = vn_open(&nd, fmode, cmode);
    pathbuf_destroy(pb);
    *vpp = error == 0 ? nd.result_vp : nullptr;
    return error;
}

// Reads or writes len bytes at 0 of path, opened with fmode; 0 or the
// first error.  *done: bytes moved.
int transfer(const char* path, enum uio_rw rw, int fmode, char* buf, size_t len, size_t* done,
             int cmode = 0644) {
    struct vnode* vp = nullptr;
    int error = open_path(path, fmode, cmode, &vp);
    if (error != 0) return error;
    size_t resid = 0;
    error = vn_rdwr(rw, vp, buf, static_cast<int>(len), 0, UIO_SYSSPACE, IO_NODELOCKED, kauth_cred_get(), &resid,
                    curlwp);
    (void)VOP_UNLOCK(vp);
    const int cerror = vn_close(vp, fmode & (FREAD | FWRITE), kauth_cred_get());
    *done = len - resid;
    return error != 0 ? error : cerror;
}

int attr_of(const char* path, struct vattr* va) {
    struct vnode* vp = nullptr;
    int error = namei_simple_kernel(path, NSM_NOFOLLOW_NOEMULROOT, &vp);
    if (error != 0) return error;
    (void)vn_lock(vp, LK_SHARED | LK_RETRY);
    error = VOP_GETATTR(vp, va, kauth_cred_get());
    vput(vp);
    return error;
}

void fill(char* buf, size_t len, unsigned seed) {
    for (size_t i = 0; i < len; i++) buf[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
}

constexpr size_t kBig = 200000;  // three full copy buffers and a part

}  // namespace

KTEST_AT(union, copy_up_whole_empty_and_failed, KTEST_POINT_ROOT) {
    load_union();
    const char* const dirs[] = {"/cu_low", "/cu_up", "/cu_small"};
    for (const char* d : dirs) make_dir(d);
    auto* data = static_cast<char*>(kmem_alloc(kBig, KM_SLEEPOK));
    auto* back = static_cast<char*>(kmem_alloc(kBig + 1, KM_SLEEPOK));
    fill(data, kBig, 3);
    size_t done = 0;
    KT_ASSERT_EQ(transfer("/cu_low/big", UIO_WRITE, FWRITE | O_CREAT, data, kBig, &done, 0640), 0);
    KT_ASSERT_EQ(transfer("/cu_low/secret", UIO_WRITE, FWRITE | O_CREAT, data, 100, &done, 0600), 0);

    // Writing one byte brings the whole file up first.
    struct mount* mp = nullptr;
    KT_ASSERT_EQ(mount_union_above("/cu_up", "/cu_low", &mp), 0);
    char one = 'Z';
    KT_EXPECT_EQ(transfer("/cu_low/big", UIO_WRITE, FWRITE, &one, 1, &done), 0);
    // A truncating open copies no data but still the mode.
    KT_EXPECT_EQ(transfer("/cu_low/secret", UIO_WRITE, FWRITE | O_TRUNC, &one, 0, &done), 0);
    KT_EXPECT_EQ(ffs_board::unmount_ffs(mp), 0);

    struct vattr va;
    KT_ASSERT_EQ(attr_of("/cu_up/big", &va), 0);
    KT_EXPECT_EQ(va.va_size, kBig);
    KT_EXPECT_EQ(va.va_mode & 07777u, 0640u);
    KT_EXPECT_EQ(transfer("/cu_up/big", UIO_READ, FREAD, back, kBig + 1, &done), 0);
    KT_EXPECT_EQ(done, kBig);
    KT_EXPECT_EQ(back[0], 'Z');
    KT_EXPECT_EQ(memcmp(back + 1, data + 1, kBig - 1), 0);
    KT_ASSERT_EQ(attr_of("/cu_up/secret", &va), 0);
    KT_EXPECT_EQ(va.va_size, 0u);
    KT_EXPECT_EQ(va.va_mode & 07777u, 0600u);
    // The lower files did not change.
    KT_EXPECT_EQ(transfer("/cu_low/big", UIO_READ, FREAD, back, kBig + 1, &done), 0);
    KT_EXPECT_EQ(done, kBig);
    KT_EXPECT_EQ(memcmp(back, data, kBig), 0);

    // An upper layer of four pages has no room for the copy: the write
    // fails, nothing stays above, and the lower file is still seen whole.
    struct mount* small = nullptr;
    KT_ASSERT_EQ(mount_small_tmpfs("/cu_small", 4 * 4096, &small), 0);
    KT_ASSERT_EQ(mount_union_above("/cu_small", "/cu_low", &mp), 0);
    KT_EXPECT_EQ(transfer("/cu_low/big", UIO_WRITE, FWRITE, &one, 1, &done), ENOSPC);
    KT_EXPECT_EQ(transfer("/cu_low/big", UIO_READ, FREAD, back, kBig + 1, &done), 0);
    KT_EXPECT_EQ(done, kBig);
    KT_EXPECT_EQ(memcmp(back, data, kBig), 0);
    KT_EXPECT_EQ(ffs_board::unmount_ffs(mp), 0);
    KT_EXPECT_EQ(attr_of("/cu_small/big", &va), ENOENT);
    KT_EXPECT_EQ(ffs_board::unmount_ffs(small), 0);
    kmem_free(back, kBig + 1);
    kmem_free(data, kBig);
}
