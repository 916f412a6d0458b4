/*
 * Brings up enough of a kernel inside a test process (pages, buffers, vnodes, credentials, a tmpfs
 * root) for FFS to mount a ramdisk and serve ordinary file calls. Constructing an env for unit 0
 * builds that shared machinery, and destroying it takes it down, so an env for another unit has to
 * live inside the lifetime of a unit 0 env. A test then loads image bytes into its ramdisk, mounts
 * them and works through paths below the mount point. The mount pointer set by mounting and
 * cleared by unmounting links these calls, while the checker reads the ramdisk bytes directly.
 */
#include "ufs/tests/ffs_host_env.h"

#include <stdio.h>
#include <string.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include <machine/atomic.h>
#include <machine/cpu.h>

#include "fs/tmpfs/tmpfs.h"
#include "kern/kern_module_standin.h"
#include "kern/kern_proc_internal.h"
#include "kern/kern_rnd_internal.h"
#include "kern/tests/kauth_test_support.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/cprng.h"
#include "sys/early_cons.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/fstrans.h"
#include "sys/kcpuset.h"
#include "sys/pserialize.h"
#include "sys/xcall.h"
#include "sys/module.h"
#include "sys/namei.h"
#include "sys/percpu.h"
#include "sys/rnd.h"
#include "sys/sysctl.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_kthread.h"
#include "tests/host/host_threads.h"
#include "tests/host/host_uvm.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_mountargs.h"
#include "ufs/ufs/ufsmount.h"
#include "ufs/ffs/fs.h"
#include "uvm/uvm_aobj.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_readahead.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_pager.h"
#include "sys/workqueue.h"
#include "vfs/miscfs/specfs/specdev.h"
#include "vfs/tests/namecache_test_support.h"
#include "vfs/vfs_internal.h"

int do_sys_mount(struct lwp* l, struct vfsops* vfsops, const char* type, const char* path, int flags, void* data,
                 enum uio_seg data_seg, size_t data_len, register_t* retval);

namespace ffs_test {

namespace {

kauth_cred_t root_cred;
// Created by env_up and destroyed with the unit 0 env; uvm.aiodone_queue points at the same queue.
struct workqueue* aiodone_wq;
// Indexed by unit. The leading slash is needed for mounting, and root_up skips it when it makes
// the node.
const char* const kDevPath[ramdisk::kUnits] = {"/ramdisk0", "/ramdisk1"};

// The name is borrowed, not copied, so the caller's string must outlive the returned component.
struct componentname component(const char* name, kauth_cred_t cred) {
    struct componentname cn{};
    cn.op = NL_OP_CREATE;
    cn.flags = NL_LAST;
    cn.cred = cred;
    cn.name = name;
    cn.namelen = strlen(name);
    return cn;
}

// Makes a directory or device node in dvp, which root_up hands over locked. The new vnode's
// reference is dropped at once, since later code finds the node by path.
void make_node(struct vnode* dvp, const char* name, enum vtype type, dev_t rdev) {
    struct componentname cn = component(name, curlwp->l_cred);
    struct vattr va;
    vattr_null(&va);
    va.va_type = type;
    va.va_mode = type == VDIR ? 0755 : 0600;
    // Only a block device carries a device number; for other types VNOVAL marks the attribute as
    // not set.
    va.va_rdev = type == VBLK ? rdev : static_cast<uint64_t>(VNOVAL);
    struct vnode* vp = nullptr;
    const int error = type == VDIR ? VOP_MKDIR(dvp, &vp, &cn, &va) : VOP_MKNOD(dvp, &vp, &cn, &va);
    if (error != 0) panic("ffs_host_env: cannot make %s: %d", name, error);
    vrele(vp);
}

void root_up() {
    if (vfs_getopsbyname("tmpfs") == nullptr) {
        if (vfs_attach(&tmpfs_vfsops) != 0) panic("ffs_host_env: tmpfs does not attach");
    } else {
        // A successful vfs_getopsbyname takes a reference on the operations. Giving it back keeps
        // the count from growing with each environment.
        vfs_delref(&tmpfs_vfsops);
    }
    struct tmpfs_args args{};
    args.ta_version = TMPFS_ARGS_VERSION;
    args.ta_root_mode = 0755;
    size_t len = sizeof args;
    struct mount* mp = vfs_mountalloc(&tmpfs_vfsops, nullptr);
    // The tmpfs is mounted by calling its operation directly, because no root exists yet in which
    // a mount path could be looked up.
    if (mp->mnt_op->vfs_mount(mp, nullptr, &args, &len) != 0) panic("ffs_host_env: no tmpfs root");
    mp->mnt_flag |= MNT_ROOTFS;
    mountlist_append(mp);
    vfs_unbusy(mp, false, nullptr);
    struct vnode* vp = nullptr;
    if (mp->mnt_op->vfs_root(mp, &vp) != 0) panic("ffs_host_env: no root directory");
    make_node(vp, "mnt", VDIR, 0);
    make_node(vp, "mnt1", VDIR, 0);
    // The + 1 steps over the slash: "/ramdisk0" becomes the name "ramdisk0" in the root directory.
    for (int u = 0; u < ramdisk::kUnits; u++) make_node(vp, kDevPath[u] + 1, VBLK, ramdisk::bdev(u));
    // A block device no driver serves.
    make_node(vp, "nodev", VBLK, static_cast<dev_t>(250) << 8);
    (void)VOP_UNLOCK(vp);
    // rootvnode keeps the reference that vfs_root returned, so the current directory below needs
    // one of its own.
    rootvnode = vp;
    struct cwdinfo* cwdi = curlwp->l_proc->p_cwdi;
    vref(vp);
    cwdi->cwd_dir = vp;
}

}  // namespace

// Every test of a program starts from a reset machine (CPU record,
// threads, soft interrupts: tests/host/host_machine.cpp), so what lives
// in those is made again for each environment; the rest once.
void env_up() {
    // Guards the tables that outlive a single environment; setting them up again would discard or
    // duplicate state still in use.
    static bool once;
    if (!once) {
        once = true;
        if (!kc_initialised) kcpuset_sysinit();
        pserialize_init();
        lwpinit_specificdata();
        if (percpu_offset_arena == nullptr) percpu_init();
        if (pid_table == nullptr) pid_table_setup(nullptr);
        devsw_init();
        bufinit();
        kauth_test::models_up();
        spec_init();
        ramdisk::attach();
    }
    rnd_reset_for_test();
    rnd_init();
    if (curcpu()->ci_data.cpu_percpu == nullptr) percpu_init_cpu(curcpu());
    if (kern_cprng == nullptr) kern_cprng = cprng_strong_create("kernel", 5, CPRNG_INIT_ANY | CPRNG_REKEY_ANY);
    host::softints_enable(true);
    xc_init_cpu(curcpu());
    if (cprng_fast_percpu == nullptr) cprng_fast_init();
    host::uvm_reset();
    host::uvm_pmap_standin(true);
    pager_windows_up();
    // Wipes the whole structure, including aiodone_queue, so the queue can be installed only after
    // this point.
    uvm = {};
    uvmexp = {};
    memset(vm_physmem, 0, sizeof vm_physmem);
    vm_nphysseg = 0;
    virtual_space_start = virtual_space_end = 0;
    uvm_maxkaddr = 0;
    uvm_setpagesize();
    vaddr_t kvm_start = 0, kvm_end = 0;
    // The arguments are page frame numbers with an exclusive end: 0x1800 - 0x1000 = 0x800, which
    // is 2048.
    uvm_page_physload(0x1000, 0x1800, 0x1000, 0x1800, 0);  // 2048 pages
    uvm_page_init(&kvm_start, &kvm_end);
    emergva = 0;
    emerg_ncolors = 0;
    emerginuse = false;
    if (uvm_map_entry_cache == nullptr) uvm_map_init_caches();
    pager_init();
    host::kmappings.clear();
    uao_init();
    static bool ra_once;
    if (!ra_once) {
        ra_once = true;
        uvm_ra_init();
    }
    sysctl_basenode_init();
    vntblinit();
    static bool trans_once;
    if (!trans_once) {
        trans_once = true;
        fstrans_init();
    }
    vfs_opv_init(vfs_special_vnodeopv_descs);
    vfs_test::lookup_up();
    bufinit2();
    if (workqueue_create(&aiodone_wq, "aiodoned", uvm_aiodone_worker, nullptr, 125, SPL_NONE, WQ_MPSAFE) != 0)
        panic("ffs_host_env: no aiodoned queue");
    uvm.aiodone_queue = aiodone_wq;
    host::run_ready();
    // Kernel messages go to the captured console (console()).
    v_putc = early_putchar;
    // The root credential is made once and reused by later environments. It must be in curlwp
    // before root_up, because make_node passes curlwp->l_cred to the node operations.
    if (root_cred == nullptr) root_cred = kauth_test::cred_of(kauth_test::kRoot);
    kauth_test::models_up();
    curlwp->l_cred = root_cred;
    root_up();
    static bool ffs_once;
    if (!ffs_once) {
        ffs_once = true;
        if (modinfo_ffs.mi_modcmd(MODULE_CMD_INIT, nullptr) != 0) panic("ffs_host_env: ffs does not attach");
    }
}

// Gives the path of a built image, or an empty string when it is unreadable or no image directory
// was configured. Tests skip on the empty string, and load turns it into ENOENT.
std::string image(const std::string& flavour) {
#ifdef FFS_IMAGE_DIR
    const std::string path = std::string(FFS_IMAGE_DIR) + "/" + flavour + ".img";
    return access(path.c_str(), R_OK) == 0 ? path : std::string();
#else
    (void)flavour;
    return std::string();
#endif
}

// Replaces the contents of out; if the file cannot be opened, out is left as it was.
bool read_file(const std::string& path, std::vector<uint8_t>* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Truncates an existing file, which check depends on because mkstemp has already created the
// target.
bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

std::string console() { return host::console_take(); }

// Clears whatever an earlier test left on this ramdisk: contents, transfer log and injected
// failures. Console text gathered so far, including that of env_up, is discarded so a test sees
// just its own messages.
env::env(int unit) : unit_(unit) {
    if (unit_ == 0) env_up();
    ramdisk::units[unit_].data.clear();
    ramdisk::units[unit_].log.clear();
    ramdisk::units[unit_].logging = false;
    ramdisk::units[unit_].fail_read_at = ramdisk::units[unit_].fail_write_at = 0;
    ramdisk::units[unit_].fail_cache_syncs = 0;
    ramdisk::units[unit_].wedge_ptype.clear();
    (void)console();
}

// The forced unmount comes first because it still needs the buffers, pages and work queue that are
// torn down below.
env::~env() {
    if (mp != nullptr) (void)unmount(MNT_FORCE);
    if (unit_ == 0) {
        percpu_free(cprng_fast_percpu, sizeof(cprng_fast_cpu));
        // env_up creates the per-CPU state and the generator again only if these pointers are
        // null, so each is cleared after being freed.
        cprng_fast_percpu = nullptr;
        cprng_strong_destroy(kern_cprng);
        kern_cprng = nullptr;
        host::uvm_reset();
        host::uvm_pmap_standin(false);
        pager_down();
        workqueue_destroy(aiodone_wq);
        aiodone_wq = nullptr;
        uvm.aiodone_queue = nullptr;
        host::softints_reset();
        rnd_reset_for_test();
    }
}

// An empty path and an unreadable file both give ENOENT, and the ramdisk then keeps its old
// contents.
int env::load(const std::string& path) {
    std::vector<uint8_t> bytes;
    if (path.empty() || !read_file(path, &bytes)) return ENOENT;
    load_bytes(bytes);
    return 0;
}

void env::load_bytes(const std::vector<uint8_t>& bytes) { ramdisk::load(unit_, bytes); }

const char* env::device_path() const { return kDevPath[unit_]; }
dev_t env::devno() const { return ramdisk::bdev(unit_); }

static const char* mount_point(int unit) { return unit == 0 ? "/mnt" : "/mnt1"; }

int env::mount(int flags) {
    struct ufs_args args{};
    args.fspec = const_cast<char*>(device_path());
    register_t retval = 0;
    const int error = do_sys_mount(curlwp, nullptr, fstype_, mount_point(unit_), flags, &args, UIO_SYSSPACE,
                                   sizeof args, &retval);
    if (error != 0) return error;
    // The newest mount on the mount point (looking it up would read the
    // root inode, which a test may make fail).
    mutex_enter(&mountlist_lock);
    // There is no break, so the last match wins. New mounts are appended to the list, hence the
    // last match is the newest.
    for (struct mount* m = mountlist.tqh_first; m != nullptr; m = m->mnt_list.tqe_next)
        if (strcmp(m->mnt_stat.f_mntonname, mount_point(unit_)) == 0) mp = m;
    mutex_exit(&mountlist_lock);
    if (mp == nullptr) panic("ffs_host_env: mount point lost");
    return 0;
}

// Changes the flags of the existing mount. Without a device the fspec is null, so the request
// names no device at all.
int env::update(int flags, bool with_device) {
    if (mp == nullptr) return ENOENT;
    struct ufs_args args{};
    args.fspec = with_device ? const_cast<char*>(device_path()) : nullptr;
    register_t retval = 0;
    return do_sys_mount(curlwp, nullptr, nullptr, mount_point(unit_), flags | MNT_UPDATE, &args, UIO_SYSSPACE,
                        sizeof args, &retval);
}

int env::unmount(int flags) {
    if (mp == nullptr) return ENOENT;
    // The extra reference covers the dounmount call. On failure the mount lives on, so the
    // reference is dropped again and mp stays set, which lets the caller retry.
    atomic_inc_uint(reinterpret_cast<volatile unsigned*>(&mp->mnt_refcnt));
    const int error = dounmount(mp, flags, curlwp);
    if (error != 0) {
        vfs_destroy(mp);
        return error;
    }
    mp = nullptr;
    return 0;
}

// The vnode comes back locked and referenced; the caller must unlock and release it.
struct vnode* env::root() {
    struct vnode* vp = nullptr;
    if (mp == nullptr || VFS_ROOT(mp, &vp) != 0) return nullptr;
    return vp;
}

// A symbolic link as last component is returned itself, not followed. On success the vnode is
// referenced but unlocked, and the caller owes a vrele.
int env::lookup(const std::string& rel, struct vnode** vpp) {
    const std::string path = std::string(mount_point(unit_)) + "/" + rel;
    return namei_simple_kernel(path.c_str(), NSM_NOFOLLOW_NOEMULROOT, vpp);
}

// Reads in 4096-byte steps until one comes up short. For 5000 bytes the second read leaves 3192 of
// the buffer unused, appends 904 and stops; a file of exactly 8192 bytes takes a third read that
// appends nothing. After an error, out holds what was read before it.
int env::read(const std::string& rel, std::string* out) {
    struct vnode* vp = nullptr;
    int error = lookup(rel, &vp);
    if (error != 0) return error;
    out->clear();
    char buf[4096];
    for (off_t off = 0;; off += static_cast<off_t>(sizeof buf)) {
        size_t resid = 0;
        error = vn_rdwr(UIO_READ, vp, buf, sizeof buf, off, UIO_SYSSPACE, 0, curlwp->l_cred, &resid, curlwp);
        if (error != 0) break;
        out->append(buf, sizeof buf - resid);
        if (resid != 0) break;
    }
    vrele(vp);
    return error;
}

// The file must already exist. With a null residual pointer, vn_rdwr reports a short write as EIO
// instead of leaving it unnoticed.
int env::write(const std::string& rel, off_t off, const std::string& data) {
    struct vnode* vp = nullptr;
    int error = lookup(rel, &vp);
    if (error != 0) return error;
    error = vn_rdwr(UIO_WRITE, vp, const_cast<char*>(data.data()), static_cast<int>(data.size()), off, UIO_SYSSPACE,
                    0, curlwp->l_cred, nullptr, curlwp);
    vrele(vp);
    return error;
}

// Creates the file, or empties an existing one, then writes data from offset 0. vn_open returns
// the vnode locked, which is why the write passes IO_NODELOCKED and the unlock comes before
// vn_close.
int env::create(const std::string& rel, const std::string& data, uint32_t mode) {
    const std::string path = std::string(mount_point(unit_)) + "/" + rel;
    struct pathbuf* pb = pathbuf_create(path.c_str());
    if (pb == nullptr) return ENOMEM;
    struct namei_request nd{};
    nd.pathbuf = pb;
    nd.comp.cred = curlwp->l_cred;
    int error = vn_open(&nd, FREAD | FWRITE | O_CREAT | O_TRUNC, static_cast<int>(mode));
    pathbuf_destroy(pb);
    if (error != 0) return error;
    struct vnode* vp = nd.result_vp;
    if (!data.empty())
        error = vn_rdwr(UIO_WRITE, vp, const_cast<char*>(data.data()), static_cast<int>(data.size()), 0,
                        UIO_SYSSPACE, IO_NODELOCKED | IO_UNIT, curlwp->l_cred, nullptr, curlwp);
    (void)VOP_UNLOCK(vp);
    // The flags repeat those of the open so that vn_close undoes the write count taken there.
    const int cerror = vn_close(vp, FREAD | FWRITE, curlwp->l_cred);
    // A write error takes precedence over a close error, being the earlier cause.
    return error != 0 ? error : cerror;
}

int env::mount_image(const std::string& flavour, int flags) {
    const int error = load(image(flavour));
    return error != 0 ? error : mount(flags);
}

// Needs a mounted file system: mp is passed on untested, unlike in ump and fs.
int env::sync(int waitfor) { return VFS_SYNC(mp, waitfor, curlwp->l_cred); }
int env::statvfs(struct statvfs* sb) { return VFS_STATVFS(mp, sb); }

struct ufs_mount_state* env::ump() const { return mp == nullptr ? nullptr : VFSTOUFS(mp); }
struct fs* env::fs() const { return mp == nullptr ? nullptr : VFSTOUFS(mp)->ms_fs; }

// Returns the checker's exit status, or -1 when it could not be run. A caller testing for > 0
// therefore treats a missing checker as no finding.
int env::check() {
    check_output.clear();
#if defined(FFS_CHECKER) && defined(PYTHON3)
    if (access(PYTHON3, X_OK) != 0 || access(FFS_CHECKER, R_OK) != 0) return -1;
    char tmpl[] = "/tmp/ffs-check-XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0) return -1;
    close(fd);
    // Copies the ramdisk's bytes, so changes still held in kernel buffers are not seen; unmount or
    // sync first to have them checked.
    if (!write_file(tmpl, ramdisk::units[unit_].data)) {
        unlink(tmpl);
        return -1;
    }
    // Error output is merged in, so a checker that crashes leaves its message in check_output.
    const std::string cmd = std::string(PYTHON3) + " " + FFS_CHECKER + " " + tmpl + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        unlink(tmpl);
        return -1;
    }
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) check_output.append(buf, n);
    // pclose waits for the checker to finish, so the image is removed only once nothing reads it.
    const int status = pclose(p);
    unlink(tmpl);
    // A checker ended by a signal has no exit status and is reported as 128, which still counts as
    // a failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
#else
    return -1;
#endif
}

}  // namespace ffs_test
