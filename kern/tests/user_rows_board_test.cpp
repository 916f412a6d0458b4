// The rows programs (tests/user/rows_*.c): every embedded one, or the one
// the boot argument "rows=NAME" names, run as a process of its own on the
// tmpfs root (as the ordinary test user, then for its privileged rows as
// the superuser), each in a scratch directory of its own ("/rows-NAME", open
// to everyone, as the native run's is to its user), with the core dumper
// installed as its module's start would, the message-queue and semaphore
// modules started, and the socket layer with its domains set up, lo0 up
// with 127.0.0.1/8 (an ordinary user cannot configure it).
// tools/rows-compare.py reads their row lines off the console.
//
// With "userfs=puffs" the scratch directories are made in the mount of
// the memory puffs server (tests/user/puffs, on /puffs), with
// "userfs=pass" in the same server's mount keeping its files' data on the
// fast file system of wd0 (mounted on /ffs), with "userfs=old" in the
// mount of the same server speaking the old message layout, with
// "userfs=noname", "nocache", "allops", "wthrough", "ondemand", "fullpath",
// "ttl", "dotdot" or "nometa" under one mount flag each; with "userfs=ffs"
// on the fast file system of wd0 itself (mounted on /ffs, unmounted
// after the rows); with "userfs=coda"
// in the
// mount of the test cache manager
// (tests/user/coda_venus.c, on /coda), whose containers live on the fast
// file system of wd0 (mounted on /ffs).  Either server is ended after the
// rows (an unmount, or SIGTERM to the cache manager) and prints what it
// served and wrote.
//
// With "layer=null" or "layer=umap" the scratch directories are made in a
// null mount, or a umap mount mapping the test user, the superuser and
// their groups each to itself, of the tmpfs directory /layer-low on
// /layer; the mount must come off cleanly afterwards, with each program's
// directory left below it.  With "layer=union" /layer-low, holding an
// empty directory per program, is the lower layer of a union mount on
// /layer (mode below: /layer is the upper layer); afterwards each
// program's directory is in /layer, a shadow of the lower one, and the
// lower ones are as they were.  "layer=union-ffs" is the same with the fast
// file system of wd0 mounted on /layer as the upper layer, unmounted after
// the rows so that the host can read what the union left on it;
// "layer=union-above" the same in mode above: /layer, holding the
// programs' directories, is the lower layer and /layer-up the upper one.

#include <machine/bootconfig.h>

#include "kern/tests/kauth_test_support.h"
#include "kern/tests/mqsem_board_support.h"
#include "kern/tests/running_clock.h"
#include "kern/tests/tty_board_support.h"
#include "kern/tests/user_launch.h"
#include "lib/libkern/libkern.h"
#include "net/tests/socket_setup.h"
#include "netinet/tests/inet_loopback_setup.h"
#include "sys/core.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/signalvar.h"
#include "sys/systm.h"
#include "sys/tty.h"
#include "ufs/tests/ffs_board_support.h"
#include "dev/vndvar.h"
#include "sys/stat.h"
#include "sys/module.h"
#include "fs/layerfs/tests/union_board_support.h"
#include "sys/namei.h"
#include "sys/syscallargs_vfs2.h"
#include "dev/ata/wdvar.h"
#include "dev/rnd.h"
#include "sys/disklabel.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/proc.h"

struct user_rows_image {
    const char* name;
    const char* start;
    const char* end;
};
extern "C" const struct user_rows_image user_rows_images[];
extern "C" const unsigned user_rows_count;
extern const modinfo_t modinfo_putter, modinfo_puffs, modinfo_vcoda, modinfo_coda, modinfo_null, modinfo_umap,
    modinfo_union;
// The pseudo-device attach of putter, when the kernel has it.
void putterattach(int count) __attribute__((weak));
extern "C" const char user_puffs_serve_elf[];
extern "C" const char user_puffs_serve_elf_end[];
extern "C" const char user_coda_venus_elf[];
extern "C" const char user_coda_venus_elf_end[];
extern "C" const char user_puffs_cases_elf[];
extern "C" const char user_puffs_cases_elf_end[];
extern "C" const char user_coda_cases_elf[];
extern "C" const char user_coda_cases_elf_end[];



// The pty rows over ptyfs slaves (fs/ptyfs/tests/ptyfs_board_test.cpp),
// asked for by the boot word "ptyfs".
bool ptyfs_rows_up() __attribute__((weak));
bool ptyfs_rows_down() __attribute__((weak));

namespace {

int kernel_cred_cb(kauth_cred_t cred, kauth_action_t, void*, void*, void*, void*, void*) {
    return cred != nullptr && cred == lwp0.l_cred ? KA_ALLOW : KA_DEFER;
}

// Where the background server leaves its process id for the stopper.
constexpr const char* kPidFile = "/userfs.pid";

// The transport's and the file system's modules as start-up's steps 47 and
// 88 leave them (the test image runs its tests before those steps).
bool modules_up(bool coda) {
    struct vfsops* ops = vfs_getopsbyname(coda ? "coda" : "puffs");
    if (ops != nullptr) {
        vfs_delref(ops);
        return true;
    }
    const modinfo_t& dev = coda ? modinfo_vcoda : modinfo_putter;
    const modinfo_t& fs = coda ? modinfo_coda : modinfo_puffs;
    if (!coda && putterattach != nullptr) putterattach(1);
    if (dev.mi_modcmd(MODULE_CMD_INIT, nullptr) != 0 || fs.mi_modcmd(MODULE_CMD_INIT, nullptr) != 0) return false;
    ops = vfs_getopsbyname(coda ? "coda" : "puffs");
    if (ops != nullptr) vfs_delref(ops);
    return ops != nullptr;
}

// What start-up makes after the root point that file data through the
// page cache needs (the buffer cache, the page write-back queue, read-ahead,
// the device tree), once per boot; with drives, they must answer.
bool io_up(int drives) {
    static int done = -1;
    if (done >= 0) return done != 0;
    ktest_clock::running_clock clock;  // the drives' waits
    ffs_board::setup su;
    su.ndrives = drives;
    done = ffs_board::configure(su) ? 1 : 0;
    return done != 0;
}

// The fast file system of wd0 on /ffs, for the servers that keep files there.
bool ffs_up() {
    if (!io_up(1)) return false;
    ktest_clock::running_clock clock;
    struct mount* mp = nullptr;
    if (ffs_board::load_ffs() != 0) return false;
    if (ffs_board::make_node_error("wd0d", VBLK, wd_makedev(16, 0, RAW_PART)) != 0) return false;
    ffs_board::make_node("ffs", VDIR, 0);
    return ffs_board::mount_ffs("/wd0d", "/ffs", 0, &mp) == 0;
}

}  // namespace

extern "C" const modinfo_t modinfo_msdos, modinfo_mfs;

// The mount rows' disks ("mountfs"): wd0 and wd1 as the run gives them,
// one vnode disk, their nodes in the root (wd0d, wd1d, vnd0d, rvnd0d) and
// the file systems the rows mount, once per boot.  The older convention's
// runner (user_rows32.run) sets up the same.
bool mount_rows_up() {
    static int done = -1;
    if (done >= 0) return done != 0;
    done = 0;
    ktest_clock::running_clock clock;
    ffs_board::setup su;
    su.ndrives = 2;
    su.attach = [] { vndattach(1); };
    if (!ffs_board::configure(su) || ffs_board::load_ffs() != 0) return false;
    const struct {
        const char* name;
        const modinfo_t* mi;
    } fs[] = {{"msdos", &modinfo_msdos}, {"mfs", &modinfo_mfs}};
    for (const auto& f : fs) {
        struct vfsops* const ops = vfs_getopsbyname(f.name);
        if (ops != nullptr)
            vfs_delref(ops);
        else if (f.mi->mi_modcmd(MODULE_CMD_INIT, nullptr) != 0)
            return false;
    }
    constexpr uint32_t kVndMajor = 19;
    if (ffs_board::make_node_error("wd0d", VBLK, wd_makedev(16, 0, RAW_PART)) != 0 ||
        ffs_board::make_node_error("wd1d", VBLK, wd_makedev(16, 1, RAW_PART)) != 0 ||
        ffs_board::make_node_error("vnd0d", VBLK, disk_makedev(kVndMajor, 0, RAW_PART)) != 0)
        return false;
    register_t rv[2];
    if (do_sys_mknod(curlwp, "/rvnd0d", S_IFCHR | 0600, disk_makedev(kVndMajor, 0, RAW_PART), rv, UIO_SYSSPACE) != 0)
        return false;
    done = 1;
    return true;
}

namespace {

// The server "userfs=" names, mounted in the background: the directory
// the rows run under ("" when none is asked for), or null when it failed
// to start.  puffs: the memory server on /puffs; pass: the same keeping its
// files' data on /ffs; coda: the test cache manager on /coda, containers on
// /ffs.  Each boot's files go in a directory named by its rows program.
// The memory server's variants by mount flag ("userfs=NAME"): the rows run
// under each.
struct puffs_variant {
    const char* name;
    const char* flags;  // -f, hexadecimal
    const char* ttl;    // -t seconds, or null
};
constexpr puffs_variant kPuffsVariants[] = {
    {"puffs", "0x0", nullptr},         {"noname", "0x1", nullptr},   {"nocache", "0x2", nullptr},
    {"allops", "0x4", nullptr},        {"wthrough", "0x8", nullptr}, {"ondemand", "0x10", nullptr},
    {"fullpath", "0x20", nullptr},     {"ttl", "0x80", "1"},         {"dotdot", "0x100", nullptr},
    {"nometa", "0x200", nullptr},
};

const puffs_variant* variant_of(const char* want) {
    for (const auto& v : kPuffsVariants) {
        const size_t n = strlen(v.name);
        if (strncmp(want, v.name, n) == 0 && (want[n] == '\0' || want[n] == ' ')) return &v;
    }
    return nullptr;
}

const char* server_up() {
    char* want = nullptr;
    if (!get_bootconf_option(boot_args, "userfs", BOOTOPT_TYPE_STRING, &want)) return "";
    // The fast file system itself: no server, the rows straight on /ffs.
    if (strncmp(want, "ffs", 3) == 0 && (want[3] == '\0' || want[3] == ' ')) return ffs_up() ? "/ffs" : nullptr;
    const bool coda = strncmp(want, "coda", 4) == 0, pass = strncmp(want, "pass", 4) == 0;
    const bool old = strncmp(want, "old", 3) == 0;
    const puffs_variant* v = variant_of(want);
    if (!coda && !pass && !old && v == nullptr) return nullptr;
    static char files[64];
    char* rows = nullptr;
    size_t n = 0;
    if (get_bootconf_option(boot_args, "rows", BOOTOPT_TYPE_STRING, &rows))
        while (n < 32 && rows[n] != '\0' && rows[n] != ' ') n++;
    snprintf(files, sizeof files, "/ffs/%s-%.*s", coda ? "venus" : "pass", static_cast<int>(n),
             n != 0 ? rows : "all");
    if (!modules_up(coda) || ((coda || pass) ? !ffs_up() : !io_up(0))) return nullptr;
    const char* puffs_argv[] = {"puffs_serve", "-b", "-P", kPidFile, "-q", "rows", "-f", "0x0",
                                "-t",          "0",  "mem", "/puffs",  nullptr};
    if (v != nullptr) {
        puffs_argv[7] = v->flags;
        if (v->ttl != nullptr) puffs_argv[9] = v->ttl;
    }
    const char* const old_argv[] = {"puffs_serve", "-b", "-P", kPidFile, "-o", "-q", "rows", "mem", "/puffs", nullptr};
    const char* const pass_argv[] = {"puffs_serve", "-b", "-P", kPidFile, "-q", "rows", "-p", files,
                                     "mem",         "/puffs", nullptr};
    const char* const coda_argv[] = {"coda_venus", "-b", "-P", kPidFile, "-q", "rows", "-c", files, "/coda", nullptr};
    static const char* const envp[] = {nullptr};
    struct user_result r;
    const char* const* argv = coda ? coda_argv : pass ? pass_argv : old ? old_argv : puffs_argv;
    const char* start = coda ? user_coda_venus_elf : user_puffs_serve_elf;
    const char* end = coda ? user_coda_venus_elf_end : user_puffs_serve_elf_end;
    if (user_launch_as(start, static_cast<size_t>(end - start), argv, envp, 0, &r) != 0) return nullptr;
    if (!r.reported || r.failures != 0) return nullptr;
    return coda ? "/coda" : "/puffs";
}

struct mount* mount_on(const char* path) {
    struct mount* found = nullptr;
    mutex_enter(&mountlist_lock);
    for (struct mount* m = mountlist.tqh_first; m != nullptr; m = m->mnt_list.tqe_next)
        if (strcmp(m->mnt_stat.f_mntonname, path) == 0) found = m;
    mutex_exit(&mountlist_lock);
    return found;
}

// Ends the server: the puffs mount unmounted (the server sees the request
// and exits), the cache manager signalled (its close unmounts the Coda
// mount); then the fast file system unmounted, so that its disk holds the
// containers for the host's readers.
// Ends the server through a program of the test's (puffs_serve's "stop"):
// an unmount of the puffs mount, or SIGTERM to the cache manager (whose
// close unmounts the Coda mount); the stopper waits for the server to exit,
// so that the server's last lines, printed while a launched program runs,
// reach the console.  Then the fast file system is unmounted, so that its
// disk holds the server's files for the host's readers.
void server_down(const char* dir) {
    const bool coda = strcmp(dir, "/coda") == 0;
    const char* const argv[] = {"puffs_serve", "stop", coda ? "signal" : "unmount", kPidFile, dir, nullptr};
    static const char* const envp[] = {nullptr};
    struct user_result r;
    KT_EXPECT_EQ(user_launch_as(user_puffs_serve_elf, static_cast<size_t>(user_puffs_serve_elf_end - user_puffs_serve_elf),
                                argv, envp, 0, &r),
                 0);
    KT_EXPECT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_TRUE(mount_on(dir) == nullptr);
    ktest_clock::running_clock clock;
    struct mount* ffs = mount_on("/ffs");
    if (ffs != nullptr) KT_EXPECT_EQ(ffs_board::unmount_ffs(ffs), 0);
}

constexpr const char* kLayerLow = "/layer-low";
constexpr const char* kLayerOn = "/layer";
constexpr const char* kLayerUp = "/layer-up";
// A union's layers: below, /layer-low under /layer; above, /layer under
// /layer-up.
const char* union_lower = kLayerLow;
const char* union_upper = kLayerOn;
// Union: the lower directories' change times before the rows, one per
// program.
constexpr unsigned kLayerPrograms = 32;
struct vattr_timespec lower_ctimes[kLayerPrograms];

int lower_dir(unsigned i, bool make, struct vattr_timespec* ctime) {
    char dir[64];
    snprintf(dir, sizeof dir, "%s/rows-%s", union_lower, user_rows_images[i].name);
    if (make) {
        const int error = do_sys_mkdir(dir, 0777, UIO_SYSSPACE);
        if (error != 0 && error != EEXIST) return error;
    }
    struct vnode* vp = nullptr;
    int error = namei_simple_kernel(dir, NSM_NOFOLLOW_NOEMULROOT, &vp);
    if (error != 0) return error;
    struct vattr va;
    (void)vn_lock(vp, LK_SHARED | LK_RETRY);
    error = VOP_GETATTR(vp, &va, kauth_cred_get());
    (void)VOP_UNLOCK(vp);
    if (error == 0 && vp->v_tag != VT_TMPFS) error = EXDEV;
    vrele(vp);
    if (error == 0) *ctime = va.va_ctime;
    return error;
}

int union_up(bool above) {
    if (above) {
        union_lower = kLayerOn;
        union_upper = kLayerUp;
        const int error = do_sys_mkdir(kLayerUp, 0777, UIO_SYSSPACE);
        if (error != 0 && error != EEXIST) return error;
    }
    if (layer_board::load("union", modinfo_union) != 0) return ENXIO;
    if (user_rows_count > kLayerPrograms) return E2BIG;
    for (unsigned i = 0; i < user_rows_count; i++) {
        const int error = lower_dir(i, true, &lower_ctimes[i]);
        if (error != 0) return error;
    }
    struct mount* mp = nullptr;
    return layer_board::mount_union(above ? kLayerUp : kLayerLow, kLayerOn, above ? UNMNT_ABOVE : UNMNT_BELOW, 0, &mp);
}

// The layer "layer=" names, mounted: "/layer", "" when none is asked for,
// null when the mount failed.
const char* layer_up() {
    char* want = nullptr;
    if (!get_bootconf_option(boot_args, "layer", BOOTOPT_TYPE_STRING, &want)) return "";
    const bool umap = strncmp(want, "umap", 4) == 0, onion = strncmp(want, "union", 5) == 0;
    const bool on_ffs = strncmp(want, "union-ffs", 9) == 0, above = strncmp(want, "union-above", 11) == 0;
    if (!umap && !onion && strncmp(want, "null", 4) != 0) return nullptr;
    static const char* const dirs[] = {kLayerLow, kLayerOn};
    for (const char* dir : dirs) {
        const int error = do_sys_mkdir(dir, 0777, UIO_SYSSPACE);
        if (error != 0 && error != EEXIST) return nullptr;
    }
    if (on_ffs) {
        struct mount* ffs = nullptr;
        if (!io_up(1) || ffs_board::load_ffs() != 0) return nullptr;
        ktest_clock::running_clock clock;
        if (ffs_board::make_node_error("wd0d", VBLK, wd_makedev(16, 0, RAW_PART)) != 0) return nullptr;
        if (ffs_board::mount_ffs("/wd0d", kLayerOn, 0, &ffs) != 0) return nullptr;
    }
    if (onion) {
        if (union_up(above) != 0) return nullptr;
        printf("rows in a union mount of %s below %s on %s%s\n", union_lower, union_upper, kLayerOn,
               on_ffs ? " (the ffs of wd0)" : "");
        return kLayerOn;
    }
    if (layer_board::load(umap ? "umap" : "null", umap ? modinfo_umap : modinfo_null) != 0) return nullptr;
    static const uint32_t ids[2][2] = {{kauth_test::kRoot, kauth_test::kRoot}, {kauth_test::kUser, kauth_test::kUser}};
    layer_board::id_maps maps;
    if (umap) maps = {ids, 2, ids, 2};
    struct mount* mp = nullptr;
    if (layer_board::mount_layer(umap ? "umap" : "null", kLayerLow, kLayerOn, 0, &mp, maps) != 0) return nullptr;
    printf("rows in a %s mount of %s on %s\n", mp->mnt_stat.f_fstypename, kLayerLow, kLayerOn);
    return kLayerOn;
}

// What each program wrote through the layer is below it (through a union:
// above it, the lower directories as they were), and nothing the rows left
// holds the mount.
void layer_down(const char* const* names, unsigned n) {
    struct mount* mp = mount_on(kLayerOn);
    KT_ASSERT_TRUE(mp != nullptr);
    const bool onion = strcmp(mp->mnt_stat.f_fstypename, "union") == 0;
    KT_EXPECT_EQ(ffs_board::unmount_ffs(mp), 0);
    struct mount* const upper_ffs = onion ? mount_on(kLayerOn) : nullptr;
    for (unsigned i = 0; onion && i < user_rows_count; i++) {
        struct vattr_timespec now{};
        KT_EXPECT_EQ(lower_dir(i, false, &now), 0);
        KT_EXPECT_TRUE(now.tv_sec == lower_ctimes[i].tv_sec && now.tv_nsec == lower_ctimes[i].tv_nsec);
    }
    for (unsigned i = 0; i < n; i++) {
        char dir[64];
        snprintf(dir, sizeof dir, "%s/rows-%s", onion ? union_upper : kLayerLow, names[i]);
        struct vnode* vp = nullptr;
        KT_EXPECT_EQ(namei_simple_kernel(dir, NSM_NOFOLLOW_NOEMULROOT, &vp), 0);
        if (vp == nullptr) continue;
        KT_EXPECT_EQ(vp->v_type, VDIR);
        KT_EXPECT_EQ(vp->v_tag, upper_ffs != nullptr ? VT_UFS : VT_TMPFS);
        vrele(vp);
    }
    if (upper_ffs != nullptr) {
        ktest_clock::running_clock clock;
        KT_EXPECT_EQ(ffs_board::unmount_ffs(upper_ffs), 0);
    }
}

}  // namespace

KTEST_AT(user_rows, run, KTEST_POINT_ROOT) {
    char* want = nullptr;
    const bool one = get_bootconf_option(boot_args, "rows", BOOTOPT_TYPE_STRING, &want);
    size_t wantlen = 0;  // the value runs to the next blank
    while (one && want[wantlen] != '\0' && want[wantlen] != ' ') wantlen++;
    unsigned ran = 0;
    int (*const saved_dumper)(struct lwp*, const char*) = coredump_vec;
    coredump_vec = coredump;
    mqsem_modules_up();
    ktest_terminals_up(true);
    socket_test_setup();
    KT_ASSERT_EQ(inet_loopback_up(), 0);
    // The random device, whose node the rows open for its source list.
    if (!rnd_attached()) rndattach(1);
    // A pair request gives the slave node to its caller with the kernel's
    // own credential, which the test image's model lets change an owner
    // only through a vnode listener: that credential is allowed, whichever
    // program asks and whoever runs it.
    const kauth_listener_t kernel_nodes = kauth_listen_scope(KAUTH_SCOPE_VNODE, kernel_cred_cb, nullptr);
    KT_ASSERT_TRUE(kernel_nodes != nullptr);
    const char* under = server_up();
    KT_ASSERT_TRUE(under != nullptr);
    const bool mountfs = ffs_board::boot_word("mountfs");
    if (mountfs) KT_ASSERT_TRUE(mount_rows_up());
    const bool ptyfs = ffs_board::boot_word("ptyfs");
    if (ptyfs) KT_ASSERT_TRUE(ptyfs_rows_up != nullptr && ptyfs_rows_up());
    const bool layered = *under == '\0';
    if (layered) under = layer_up();
    KT_ASSERT_TRUE(under != nullptr);
    const char* names[kLayerPrograms];
    unsigned nnames = 0;
    for (unsigned i = 0; i < user_rows_count; i++) {
        const struct user_rows_image& im = user_rows_images[i];
        if (one && (strlen(im.name) != wantlen || strncmp(im.name, want, wantlen) != 0)) continue;
        // The mount rows need their disks, which only their own runs give
        // (rows.mount, rows32.mount); a run that names them without fails.
        if (!one && !mountfs && strcmp(im.name, "mount") == 0) {
            printf("rows program mount: left to the runs with its disks\n");
            continue;
        }
        const char* const argv[] = {im.name, nullptr};
        static const char* const envp[] = {nullptr};
        struct user_result r;
        printf("rows program %s\n", im.name);
        char dir[64];
        snprintf(dir, sizeof dir, "%s/rows-%s", under, im.name);
        struct vnode* const saved = user_scratch_enter(dir);
        KT_ASSERT_TRUE(saved != nullptr);
        KT_EXPECT_EQ(user_launch(im.start, (size_t)(im.end - im.start), argv, envp, &r), 0);
        KT_EXPECT_TRUE(r.reported);
        KT_EXPECT_EQ(r.failures, 0);
        // Then the privileged rows, as the superuser.
        const char* const priv_argv[] = {im.name, "priv", nullptr};
        struct user_result pr;
        // The level only goes up for a program: a program's rows may raise
        // it, and the next program starts where this one did.
        const int saved_level = securelevel;
        KT_EXPECT_EQ(user_launch_as(im.start, (size_t)(im.end - im.start), priv_argv, envp, 0, &pr), 0);
        securelevel = saved_level;
        user_scratch_leave(saved);
        KT_EXPECT_TRUE(pr.reported);
        KT_EXPECT_EQ(pr.failures, 0);
        if (nnames < kLayerPrograms) names[nnames++] = im.name;
        ran++;
    }
    if (ptyfs) KT_EXPECT_TRUE(ptyfs_rows_down());
    if (layered && *under != '\0') layer_down(names, nnames);
    else if (strcmp(under, "/ffs") == 0) {
        // Unmounted, so that the disk holds what the rows left for the host.
        ktest_clock::running_clock clock;
        struct mount* ffs = mount_on("/ffs");
        KT_EXPECT_TRUE(ffs != nullptr && ffs_board::unmount_ffs(ffs) == 0);
    } else if (*under != '\0') server_down(under);
    kauth_unlisten_scope(kernel_nodes);
    coredump_vec = saved_dumper;
    KT_EXPECT_GT(ran, 0u);
}

// The puffs cases with misbehaving servers (tests/user/puffs/puffs_cases.c),
// asked for by the boot word "userfs_cases" (with "userfs_dying", only the
// cases of a server killed under waiters and of a hostile server): the
// servers are started from /puffs-serve.
KTEST_AT(user_rows, puffs_cases, KTEST_POINT_ROOT) {
    if (!ffs_board::boot_word("userfs_cases")) return;
    const bool dying = ffs_board::boot_word("userfs_dying");
    KT_ASSERT_TRUE(modules_up(false));
    KT_ASSERT_TRUE(io_up(0));
    KT_ASSERT_EQ(user_write_program("/puffs-serve", user_puffs_serve_elf, user_puffs_serve_elf_end), 0);
    const char* const argv[] = {"puffs_cases", dying ? "dying" : nullptr, nullptr};
    static const char* const envp[] = {nullptr};
    struct user_result r;
    KT_ASSERT_EQ(user_launch_as(user_puffs_cases_elf, static_cast<size_t>(user_puffs_cases_elf_end - user_puffs_cases_elf),
                                argv, envp, 0, &r),
                 0);
    KT_EXPECT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
}

// The Coda cases with the test cache manager (tests/user/coda_cases.c),
// asked for by the boot word "userfs_codacases" (with "userfs_codafuzz",
// only the workload against a venus answering with seeded mutations):
// venus is started from /coda-venus, its containers on the fast file
// system of wd0.
KTEST_AT(user_rows, coda_cases, KTEST_POINT_ROOT) {
    if (!ffs_board::boot_word("userfs_codacases")) return;
    const bool fuzz = ffs_board::boot_word("userfs_codafuzz");
    KT_ASSERT_TRUE(modules_up(true));
    KT_ASSERT_TRUE(ffs_up());
    KT_ASSERT_EQ(user_write_program("/coda-venus", user_coda_venus_elf, user_coda_venus_elf_end), 0);
    const char* const all[] = {"coda_cases", nullptr};
    const char* const fuzzing[] = {"coda_cases", "fuzz", "94", nullptr};
    const char* const* argv = fuzz ? fuzzing : all;
    static const char* const envp[] = {nullptr};
    struct user_result r;
    KT_ASSERT_EQ(user_launch_as(user_coda_cases_elf, static_cast<size_t>(user_coda_cases_elf_end - user_coda_cases_elf),
                                argv, envp, 0, &r),
                 0);
    KT_EXPECT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    ktest_clock::running_clock clock;
    struct mount* ffs = mount_on("/ffs");
    if (ffs != nullptr) KT_EXPECT_EQ(ffs_board::unmount_ffs(ffs), 0);
}
