/*
 * Readies the kernel's devices, caches and helper threads for a wd disk, then offers node
 * creation, mounting, unmounting and whole-file I/O on it. configure() has to return true before a
 * disk is mounted, as the mount relies on the drives and queues it sets up. Each mount helper ends
 * in mount_with(), which issues the mount call and then looks the result up in the global mount
 * list. They share one static page for their strings, so two mounts must not run at once.
 */
#include "ufs/tests/ffs_board_support.h"

#include <machine/bootconfig.h>
#include <machine/intr.h>

#include "arch/arm/tests/user_window.h"
#include "dev/ata/wdvar.h"
#include "fs/tmpfs/tests/tmpfs_test_nodes.h"
#include "kern/kern_rnd_internal.h"
#include "kern/tests/ktest_cpu.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/buf.h"
#include "sys/device.h"
#include "sys/dkwedge.h"
#include "sys/errno.h"
#include "sys/fstrans.h"
#include "sys/iostat.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "sys/namei.h"
#include "sys/pserialize.h"
#include "sys/rnd.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/workqueue.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ufs/ufs_mountargs.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pager.h"
#include "uvm/uvm_readahead.h"

namespace ffs_board {

namespace {

// The mount call's strings come from a program: a page lent to user mode.
struct alignas(4096) user_page {
    // Longer strings are cut by strlcpy: a type keeps 7 characters, a path or device path 31.
    char type[8];
    char path[32];
    char fspec[32];
};
// The alignment pads the 72 bytes of fields to a full 4096, so no other kernel data sits on the
// page that gets lent.
user_page upage;

bool drives_ready(int ndrives) {
    if (config_pending > 0) return false;
    for (int n = 0; n < ndrives; n++) {
        struct wd_softc* sc = wd_unit(n);
        // An attached drive whose capacity is still zero counts as not ready.
        if (sc == nullptr || sc->sc_capacity == 0) return false;
    }
    return true;
}

}  // namespace

bool boot_word(const char* w) {
    int on = 0;
    return get_bootconf_option(boot_args, w, BOOTOPT_TYPE_BOOLEAN, &on) && on;
}

bool configure(const setup& s) {
    ktest_cpu::fixture f;
    prop_test_init();
    iostat_init();
    sysctl_basenode_init();
    bufinit();
    bufinit2();
    dkwedge_init();
    if (rnd_process == nullptr) rnd_init_softint();
    lwpinit_specificdata();
    if (s.serialize) {
        // Static, so repeated configure() calls initialize passive serialization once at most.
        static bool psz_up;  // main's step, which the tests run before
        if (!psz_up) pserialize_init();
        psz_up = true;
    }
    fstrans_init();
    uvm_ra_init();
    if (uvm.aiodone_queue == nullptr) {
        struct workqueue* wq = nullptr;
        if (workqueue_create(&wq, "aiodoned", uvm_aiodone_worker, nullptr, 125, SPL_NONE, WQ_MPSAFE) != 0)
            return false;
        // Stored only after creation succeeded; a failure leaves the pointer null and a later call
        // tries again.
        uvm.aiodone_queue = wq;
    }
    config_init();
    SetCPSR(I32_bit, 0);
    cpu_configure();
    if (s.attach != nullptr) s.attach();
    // Sleeping one tick per round lets other threads finish attaching; at 100 ticks a second the
    // limit is about ten seconds.
    for (int i = 0; i < 1000; i++) {
        if (drives_ready(s.ndrives)) return true;
        kpause("ffsdwait", false, 1, nullptr);
    }
    return false;
}

struct wd_softc* wd_unit(int unit) {
    static const char* const names[] = {"wd0", "wd1", "wd2", "wd3"};
    // With four names, units 0 to 3 exist here; asking configure() for five drives would use up
    // the whole wait and return false.
    if (unit < 0 || unit >= static_cast<int>(sizeof names / sizeof names[0])) return nullptr;
    device_t d = device_find_by_xname(names[unit]);
    return d != nullptr ? static_cast<struct wd_softc*>(device_private(d)) : nullptr;
}

int load_ffs() {
    if (vfs_getopsbyname("ffs") == nullptr) return ffs_modcmd(MODULE_CMD_INIT, nullptr);
    // The successful lookup took a reference, which is given back because only presence mattered.
    vfs_delref(&ffs_vfsops);
    return 0;
}

int make_node_error(const char* name, enum vtype type, dev_t rdev) {
    struct componentname cn{};
    cn.op = NL_OP_CREATE;
    cn.flags = NL_LAST;
    cn.cred = kauth_cred_get();
    cn.name = name;
    cn.namelen = strlen(name);
    struct vattr va;
    // Marks every attribute as unset, so that only those assigned below are requested.
    vattr_null(&va);
    va.va_type = type;
    va.va_mode = type == VDIR ? 0755 : 0600;
    if (type == VBLK) va.va_rdev = rdev;
    struct vnode* vp = nullptr;
    (void)vn_lock(rootvnode, LK_EXCLUSIVE | LK_RETRY);
    const int error = type == VDIR ? VOP_MKDIR(rootvnode, &vp, &cn, &va) : VOP_MKNOD(rootvnode, &vp, &cn, &va);
    (void)VOP_UNLOCK(rootvnode);
    // The directory entry keeps the node; only the reference returned by the create call is
    // dropped.
    if (error == 0) vrele(vp);
    return error;
}

void make_node(const char* name, enum vtype type, dev_t rdev) {
    KT_ASSERT_EQ(make_node_error(name, type, rdev), 0);
}

int mount_ffs(const char* fspec, const char* path, int flags, struct mount** mpp) {
    return mount_fs("ffs", fspec, path, flags, mpp);
}

int mount_fs(const char* type, const char* fspec, const char* path, int flags, struct mount** mpp) {
    struct ufs_args args{};
    return mount_with(type, fspec, path, flags, &args, sizeof args, mpp);
}

int mount_with(const char* type, const char* fspec, const char* path, int flags, void* args, size_t len,
               struct mount** mpp) {
    *mpp = nullptr;
    {
        ktest_user::user_window w(&upage);
        strlcpy(upage.type, type, sizeof upage.type);
        strlcpy(upage.path, path, sizeof upage.path);
        strlcpy(upage.fspec, fspec, sizeof upage.fspec);
        // Every record starts with the device path.
        char* spec = upage.fspec;
        // Copied as raw bytes since the record's type is unknown here; len must cover at least one
        // pointer.
        memcpy(args, &spec, sizeof spec);
        register_t retval = 0;
        // UIO_SYSSPACE covers the record alone: the type, the path and the device path it points
        // to are read from the lent page.
        const int error =
            do_sys_mount(curlwp, nullptr, upage.type, upage.path, flags, args, UIO_SYSSPACE, len, &retval);
        if (error != 0) return error;
    }
    mutex_enter(&mountlist_lock);
    // There is no break, so of several mounts on one path the last in the list wins. No reference
    // is taken for the caller.
    for (struct mount* m = mountlist.tqh_first; m != nullptr; m = m->mnt_list.tqe_next)
        if (strcmp(m->mnt_stat.f_mntonname, path) == 0) *mpp = m;
    mutex_exit(&mountlist_lock);
    return *mpp != nullptr ? 0 : ENOENT;
}

int unmount_ffs(struct mount* mp) {
    // dounmount() consumes a reference when it succeeds; when it fails, vfs_destroy() drops the
    // one added here.
    atomic_inc_uint(reinterpret_cast<volatile unsigned*>(&mp->mnt_refcnt));
    const int error = dounmount(mp, 0, curlwp);
    if (error != 0) vfs_destroy(mp);
    return error;
}

io_counts io_sample(const struct iostat_entry* st) {
    return {st->io_reads, st->io_bytes_read, st->io_writes, st->io_bytes_written};
}

io_counts io_since(const io_counts& before, const io_counts& after) {
    return {after.rxfer - before.rxfer, after.rbytes - before.rbytes, after.wxfer - before.wxfer,
            after.wbytes - before.wbytes};
}

void io_show(const char* tag, const char* what, const io_counts& c) {
    kern::printf("# %s: %s: %llu read transfers (%llu bytes), %llu write transfers (%llu bytes)\n", tag, what,
                 static_cast<unsigned long long>(c.rxfer), static_cast<unsigned long long>(c.rbytes),
                 static_cast<unsigned long long>(c.wxfer), static_cast<unsigned long long>(c.wbytes));
}

int write_and_fsync(struct vnode* vp, const unsigned char* buf, int len, int chunk) {
    int error = 0;
    // Each call moves a full chunk, so len must be a multiple of it: 8192 by 4096 gives offsets 0
    // and 4096. vn_rdwr() locks vp itself, so vp must arrive unlocked.
    for (int off = 0; off < len && error == 0; off += chunk)
        error = vn_rdwr(UIO_WRITE, vp, const_cast<unsigned char*>(buf) + off, chunk, off, UIO_SYSSPACE, 0,
                        kauth_cred_get(), nullptr, curlwp);
    if (error != 0) return error;
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    error = VOP_FSYNC(vp, kauth_cred_get(), FSYNC_WAIT, 0, 0);
    (void)VOP_UNLOCK(vp);
    return error;
}

int read_whole(struct vnode* vp, unsigned char* buf, int len, int chunk) {
    int error = 0;
    for (int off = 0; off < len && error == 0; off += chunk) {
        size_t resid = 0;
        error = vn_rdwr(UIO_READ, vp, buf + off, chunk, off, UIO_SYSSPACE, 0, kauth_cred_get(), &resid, curlwp);
        // If 1000 bytes remain for a 4096-byte call, resid is 3096 and the read fails.
        if (error == 0 && resid != 0) error = EIO;
    }
    return error;
}

struct vnode* create_in_root(struct mount* mp, const char* name) {
    struct vnode* root = nullptr;
    if (VFS_ROOT(mp, &root) != 0) return nullptr;
    (void)VOP_UNLOCK(root);
    // The root stays referenced, though unlocked, until the file is made.
    struct vnode* vp = tmpfs_test::make(root, name, VREG);
    vrele(root);
    return vp;
}

void fill_pattern(unsigned char* buf, uint32_t len) {
    // i * 13 repeats every 256 bytes, so the block number i >> 12 is what tells blocks apart: byte
    // 0 is 0, byte 4096 is 1. The sequence starts over after 256 blocks, or 1 MiB.
    for (uint32_t i = 0; i < len; i++) buf[i] = static_cast<unsigned char>(i * 13 + (i >> 12));
}

}  // namespace ffs_board
