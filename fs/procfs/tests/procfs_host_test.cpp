// The process file system on the host: mounts and their arguments, file
// numbers, lookups and listings per directory kind, attributes and link
// texts, attribute changes, the listener, opens of mem, and revocation at
// a set-id exec, over processes put in the host's process table.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <machine/cpu.h>
#include <string.h>

#include "fs/procfs/procfs.h"
#include "kern/tests/kauth_test_support.h"
#include "kern/tests/proc_test_support.h"
#include "kern/tests/sysctl_test_support.h"
#include "kern/kern_module_standin.h"
#include "sys/module.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kmem.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/rwlock.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "tests/host/host_threads.h"
#include "vfs/tests/namecache_test_support.h"
#include "vfs/tests/vfs_module_test_support.h"
#include "vfs/vfs_internal.h"

namespace {

// A process of one thread owned by cred.
struct tproc {
    // The members point at one another (p at lock, stats and limit, l at p and tlock), so a tproc
    // must not be moved or copied once it is built. The fixture keeps each one behind a unique_ptr
    // for that reason.
    struct proc p = {};
    struct lwp l = {};
    struct pstats stats = {};
    struct plimit limit = {};
    kmutex_t lock, tlock;
    // Optional because it is filled by the last step of the constructor, when p already carries
    // its pid. As the last member it is destroyed first, but only after the destructor body has
    // run.
    std::optional<proc_test::pid_slot> slot;
    // Fills in only the fields these tests need. The process and its thread each take their own
    // hold on cred, so the caller keeps the reference it came with; cwdi is borrowed and must
    // outlive the process.
    tproc(pid_t_k pid, kauth_cred_t cred, struct cwdinfo* cwdi) {
        mutex_init(&lock, MUTEX_DEFAULT, SPL_NONE);
        mutex_init(&tlock, MUTEX_SPIN, SPL_SCHED);
        mutex_init(&p.p_stmutex, MUTEX_SPIN, SPL_HIGH);
        rw_init(&p.p_reflock);
        p.p_lock = &lock;
        p.p_pid = pid;
        p.p_stat = SACTIVE;
        p.p_cred = cred;
        kauth_cred_hold(cred);
        p.p_stats = &stats;
        p.p_cwdi = cwdi;
        p.p_limit = &limit;
        // The emulation comes from whichever process is current at this moment. Processes made
        // after SetUp therefore take it from self_, which took it from the host's own process.
        p.p_emul = curlwp->l_proc->p_emul;
        limit.pl_rlimit[RLIMIT_NOFILE].rlim_cur = 64;
        p.p_nlwps = 1;
        strcpy(p.p_comm, "procfstest");
        // Seconds and microseconds: the attribute test expects this start as a birth time of 1000
        // s and 250 * 1000 = 250000 ns.
        stats.p_start = {1000, 250};
        l.l_proc = &p;
        l.l_mutex = &tlock;
        l.l_cpu = curcpu();
        l.l_stat = LSSLEEP;
        l.l_cred = cred;
        kauth_cred_hold(cred);
        p.p_lwps = &l;
        slot.emplace(&p);
    }
    // Gives back the two credential holds of the constructor, one for the thread and one for the
    // process. Nothing here unlinks the process, so the list head must already have been put back.
    ~tproc() {
        kauth_cred_free(l.l_cred);
        kauth_cred_free(p.p_cred);
        rw_destroy(&p.p_reflock);
    }
};

// Files of the tests' descriptor tables: nothing to read, nothing to
// close (the vnodes behind them are the tests' references).
int f_read(struct file*, off_t*, struct uio*, kauth_cred_t, int) { return 0; }
int f_close(struct file*) { return 0; }
const struct fileops f_ops = {f_read,      fbadop_write, fbadop_ioctl,     fnullop_fcntl, fnullop_poll,
                              fbadop_stat, f_close,      fnullop_kqfilter, nullptr,       nullptr};

// Hides one process from every caller but root.
pid_t_k hidden_pid = -1;
// Denies only when the target is hidden_pid and the caller's effective uid is not 0, and defers
// otherwise so that the other listeners decide. A hidden_pid of -1 matches no process made here,
// which turns the hiding off.
int hide_cb(kauth_cred_t cred, kauth_action_t action, void*, void* arg0, void*, void*, void*) {
    if (action != KAUTH_PROCESS_CANSEE) return KA_DEFER;
    if (static_cast<struct proc*>(arg0)->p_pid == hidden_pid && kauth_cred_geteuid(cred) != 0) return KA_DENY;
    return KA_DEFER;
}

struct entry {
    std::string name;
    uint64_t fileno;
    uint8_t type;
    // The uio offset after the whole call, so every entry of one listing call carries the same
    // value. The cookie is the one that belongs to the single entry.
    off_t offset_after;
    int64_t cookie;
};

// Each test runs as the host's current thread, borrowed and dressed up as process 4242 of an
// ordinary user, over a process list that holds only what make() put there. The helpers register
// mounts, descriptor tables and kept vnodes in vectors, and TearDown takes them apart in the order
// their references demand.
class procfs_env : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The credential and vnode code works on the current thread, so the host CPU gets lwp0
        // when no thread is set on it yet.
        if (curcpu()->ci_curlwp == nullptr) curcpu()->ci_curlwp = &lwp0;
        kauth_test::models_up();
        procfs_listener_attach();
        // Registered once for the whole suite; the tests switch it by setting hidden_pid and do
        // not register listeners of their own.
        hide_ = kauth_listen_scope(KAUTH_SCOPE_PROCESS, hide_cb, nullptr);
        // The process scope's own rules (everyone sees entries), as start-up
        // registers them.
        procs_listener_ = kauth_listen_scope(KAUTH_SCOPE_PROCESS, proc_listener_cb, nullptr);
    }
    static void TearDownTestSuite() {
        // Listeners go in the reverse of the order they came, and the models they were stacked on
        // go last.
        kauth_unlisten_scope(procs_listener_);
        kauth_unlisten_scope(hide_);
        procfs_listener_detach();
        kauth_test::models_down();
    }

    void SetUp() override {
        vntblinit();
        vfs_opv_init(vfs_special_vnodeopv_descs);
        vfs_test::lookup_up();
        host::run_ready();
        // The type stays attached from one test to the next. When the lookup finds it, the lookup
        // has also taken a reference, and the else branch drops that again since only the answer
        // was wanted.
        if (vfs_getopsbyname("procfs") == nullptr) ASSERT_EQ(vfs_attach(&procfs_vfsops), 0);
        else vfs_delref(&procfs_vfsops);
        // This one record serves all processes made here. Its root directory stays null, which
        // means no chroot, and the lock must be ready before make() hands the record out.
        rw_init(&cwdi_.dirs_lock);
        cwdi_.share_count = 1;
        user_ = kauth_test::cred_of(kauth_test::kUser);
        root_ = kauth_test::cred_of(kauth_test::kRoot);
        // The host's own processes are set aside, so that listings hold exactly the processes a
        // test makes and the expected names can be written out in full.
        saved_all_ = allproc_head;
        allproc_head = nullptr;
        me_ = curlwp;
        saved_cred_ = me_->l_cred;
        saved_proc_ = me_->l_proc;
        // proc0 stands for the root-level files.
        saved_proc0_cred_ = proc0.p_cred;
        proc0.p_cred = root_;
        // Must follow the emptying of the list, since make() appends to it: 4242 thereby comes
        // first among the processes in every root listing.
        self_ = make(4242, user_);
        // From here on the current thread acts for self_. The thread embedded in that tproc is a
        // separate record and is not the one that runs.
        me_->l_proc = self_;
        me_->l_cred = user_;
    }
    // The order matters: descriptor tables go first because their files name vnodes, then the kept
    // vnodes, then the mounts. Only after that are the thread and the process list restored and
    // the processes freed.
    void TearDown() override {
        for (struct proc* p : tables_) {
            // fd_free takes no argument and works on the current thread's table, so each owner is
            // made current in turn.
            me_->l_proc = p;
            me_->l_fd = p->p_fd;
            fd_free();
        }
        for (struct vnode* vp : held_) vrele(vp);
        for (struct mount* m : mounts_) {
            // Forced, so that a vnode reference left over from a failed assertion does not keep
            // the mount busy and spoil the tests that follow.
            EXPECT_EQ(m->mnt_op->vfs_unmount(m, MNT_FORCE), 0);
            vfs_destroy(m);
        }
        me_->l_cred = saved_cred_;
        me_->l_proc = saved_proc_;
        proc0.p_cred = saved_proc0_cred_;
        allproc_head = saved_all_;
        // Safe to run only now: the current thread points at its old process again and the list
        // head no longer leads to these records.
        procs_.clear();
        kauth_cred_free(user_);
        kauth_cred_free(root_);
        rw_destroy(&cwdi_.dirs_lock);
        // Hiding is a global and would leak into the next test if a test ended early with a pid
        // still hidden.
        hidden_pid = -1;
        vfs_opv_free(vfs_special_vnodeopv_descs);
    }

    // Appends the new process to the tail of the list, so a root listing shows processes in the
    // order they were made, not by pid: 4242 comes before 7. The fixture owns the record; callers
    // get a borrowed pointer that is good until TearDown.
    struct proc* make(pid_t_k pid, kauth_cred_t cred) {
        procs_.push_back(std::make_unique<tproc>(pid, cred, &cwdi_));
        struct proc* p = &procs_.back()->p;
        // Walks the links and not the records, so an empty list needs no special case: head ends
        // up as the address of the pointer that must name p, which is also what le_prev has to
        // hold.
        struct proc** head = &allproc_head;
        while (*head != nullptr) head = &(*head)->p_list.le_next;
        *head = p;
        p->p_list.le_prev = head;
        return p;
    }
    // Gives p a descriptor table holding each (fd, type, object); other
    // slots below the highest stay closed.  The table goes at TearDown.
    void give_files(struct proc* p, std::vector<std::tuple<int, uint32_t, void*>> files) {
        // The file cache is set up by whichever test needs a descriptor table first; later calls
        // must not set it up twice.
        if (file_cache == nullptr) fd_sys_init();
        p->p_fd = fd_init(nullptr);
        // fd_allocfile hands out slots of the current thread's table, so p has to be current while
        // its table is filled.
        me_->l_proc = p;
        me_->l_fd = p->p_fd;
        for (const auto& [want, type, obj] : files) {
            struct file* fp = nullptr;
            int fd = -1;
            // This gives the lowest free slot, which need not be the wanted one. With 0 and 2
            // taken and 3 wanted, fd comes back as 1.
            ASSERT_EQ(fd_allocfile(&fp, &fd), 0);
            int at = want;
            if (fd != want) {
                // Reserves the wanted slot as well. The search starts at want and may settle
                // higher when that slot is taken, which the check on at below catches: each
                // descriptor may appear only once in files.
                ASSERT_EQ(fd_alloc(p, want, &at), 0);
            }
            ASSERT_EQ(at, want);
            fp->f_fileops = &f_ops;
            // The object is stored without a reference of its own. The test has to keep the vnode
            // alive until the table is gone, which is what held_ is for.
            fp->f_object = obj;
            fp->f_filetype = type;
            fp->f_openflags = FREAD;
            fd_affix(p, fp, static_cast<unsigned>(want));
            // Gives back the slot that fd_allocfile reserved but that is not used. In the example
            // slot 1 becomes free again, so it reads as closed in the listing.
            if (fd != want) fd_abort(p, nullptr, static_cast<unsigned>(fd));
        }
        me_->l_proc = self_;
        me_->l_fd = nullptr;
        // Noted only once the table is complete. An assertion failing above returns from this
        // helper before the process is recorded for TearDown.
        tables_.push_back(p);
    }
    // Takes p off the process list and marks it dead, as if it had exited. The record itself stays
    // in procs_, and its own links are left as they were, so a test that puts it back must set
    // them again.
    void unlist(struct proc* p) {
        *p->p_list.le_prev = p->p_list.le_next;
        // The successor's back link has to name the pointer that now leads to it; a later unlist
        // of that successor would otherwise write through the removed record.
        if (p->p_list.le_next != nullptr) p->p_list.le_next->p_list.le_prev = p->p_list.le_prev;
        p->p_stat = SDEAD;
    }

    // Runs the type's mount operation on a fresh mount. The length is a copy, so what the
    // operation writes to it does not reach the caller. On failure the mount is destroyed and *out
    // is left alone; on success TearDown unmounts it.
    int mount(const void* args, size_t len, struct mount** out, int flags = 0) {
        // The mount holds a reference on its type, which vfs_destroy drops.
        struct vfsops* ops = vfs_getopsbyname("procfs");
        EXPECT_EQ(ops, &procfs_vfsops);
        struct mount* m = vfs_mountalloc(ops, nullptr);
        // Drops the busy hold that a newly allocated mount comes with, so the unmounts later on do
        // not wait for it.
        vfs_unbusy(m, false, nullptr);
        m->mnt_flag |= flags;
        const int error = m->mnt_op->vfs_mount(m, "/proc", const_cast<void*>(args), &len);
        if (error != 0) {
            vfs_destroy(m);
            return error;
        }
        mounts_.push_back(m);
        *out = m;
        return 0;
    }
    struct mount* mount_flags(int flags) {
        const struct procfs_args a = {PROCFS_ARGSVERSION, flags};
        struct mount* m = nullptr;
        EXPECT_EQ(mount(&a, sizeof a, &m), 0);
        return m;
    }
    struct vnode* root_of(struct mount* m) {  // referenced, unlocked
        struct vnode* vp = nullptr;
        EXPECT_EQ(m->mnt_op->vfs_root(m, &vp), 0);
        // vfs_root gives the vnode back locked. The helpers below lock for themselves, so the lock
        // is dropped here and only the reference is kept.
        if (vp != nullptr) (void)VOP_UNLOCK(vp);
        return vp;
    }
    // Does one VOP_LOOKUP under the directory's lock with the current thread's credential. A vnode
    // found comes back with a reference the caller must vrele, and unlocked, so the other helpers
    // may lock it at once.
    int lookup(struct vnode* dvp, const std::string& name, struct vnode** vpp, uint32_t op = NL_OP_LOOKUP,
               bool last = true) {
        struct componentname n{};
        n.op = op;
        // NL_LAST marks the final component of a path. The refusal to create or remove names
        // depends on it, so tests pass last = false to ask for a name in the middle of a path.
        n.flags = (last ? NL_LAST : 0) | (name == ".." ? NL_DOTDOT : 0);
        n.cred = me_->l_cred;
        n.name = name.c_str();
        n.namelen = name.size();
        (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
        const int error = VOP_LOOKUP(dvp, vpp, &n);
        (void)VOP_UNLOCK(dvp);
        return error;
    }
    // The vnode at a path of names below dvp; null on failure.
    struct vnode* walk(struct vnode* dvp, std::vector<std::string> names) {
        // The extra reference lets the loop release each directory as it leaves it, while the
        // caller's own reference to the start survives. With no names at all the result is dvp
        // itself, with one more reference to drop.
        vref(dvp);
        for (const std::string& n : names) {
            struct vnode* next = nullptr;
            const int error = lookup(dvp, n, &next);
            vrele(dvp);
            // The directory just left was released above, so a failure at any depth leaves no
            // reference behind.
            if (error != 0) return nullptr;
            dvp = next;
        }
        return dvp;
    }
    int getattr(struct vnode* vp, struct vattr* va) {
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        const int error = VOP_GETATTR(vp, va, me_->l_cred);
        (void)VOP_UNLOCK(vp);
        return error;
    }
    // Reads the link into a kernel-space buffer. The text carries no terminator that could be
    // relied on, so its length is taken from the space used up, 256 less the remaining count.
    int readlink(struct vnode* vp, std::string* out) {
        char buf[256] = {};
        struct iovec iov = {buf, sizeof buf};
        struct uio uio = {};
        uio.uio_iov = &iov;
        uio.uio_iovcnt = 1;
        uio.uio_resid = sizeof buf;
        uio.uio_rw = UIO_READ;
        uio_setup_sysspace(&uio);
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        const int error = VOP_READLINK(vp, &uio, me_->l_cred);
        (void)VOP_UNLOCK(vp);
        *out = std::string(buf, sizeof buf - uio.uio_resid);
        return error;
    }
    // One listing call of bytes at offset: the entries, and the error.
    int list(struct vnode* vp, off_t offset, size_t bytes, std::vector<entry>* out, off_t* next = nullptr) {
        std::vector<char> buf(bytes);
        struct iovec iov = {buf.data(), bytes};
        struct uio uio = {};
        uio.uio_iov = &iov;
        uio.uio_iovcnt = 1;
        uio.uio_offset = offset;
        uio.uio_resid = bytes;
        uio.uio_rw = UIO_READ;
        uio_setup_sysspace(&uio);
        int64_t* cookies = nullptr;
        int ncookies = 0;
        int eof = 0;
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        const int error = VOP_READDIR(vp, &uio, me_->l_cred, &eof, &cookies, &ncookies);
        (void)VOP_UNLOCK(vp);
        // What was used of the buffer tells the number of entries: a call given 4096 bytes that
        // leaves 3904 has returned 192 bytes, which is 6 records.
        const size_t got = bytes - uio.uio_resid;
        EXPECT_EQ(got % 32, 0u);
        EXPECT_EQ(static_cast<size_t>(ncookies), got / 32);
        for (size_t i = 0; i * 32 < got; i++) {
            const auto* d = reinterpret_cast<const struct dirent*>(buf.data() + i * 32);
            EXPECT_EQ(d->d_reclen, 32);
            // The name is cut by d_namlen, without looking for a terminator. A missing cookie is
            // stored as -1, which no test expects, so it shows up in a comparison.
            out->push_back({std::string(d->d_name, d->d_namlen), d->d_fileno, d->d_type, uio.uio_offset,
                            i < static_cast<size_t>(ncookies) ? cookies[i] : -1});
        }
        // The cookies were allocated for the caller, who must free them, and kmem_free needs the
        // size again: eight bytes for each cookie counted.
        if (cookies != nullptr) kmem_free(cookies, static_cast<size_t>(ncookies) * sizeof(int64_t));
        if (next != nullptr) *next = uio.uio_offset;
        return error;
    }
    std::vector<std::string> names(struct vnode* vp) {
        std::vector<entry> es;
        EXPECT_EQ(list(vp, 0, 4096, &es), 0);
        std::vector<std::string> out;
        for (const entry& e : es) out.push_back(e.name);
        return out;
    }

    // Static because the listeners live as long as the suite, while gtest builds a new fixture
    // object for each test.
    static inline kauth_listener_t hide_;
    static inline kauth_listener_t procs_listener_;
    struct cwdinfo cwdi_ = {};
    kauth_cred_t user_ = nullptr;
    kauth_cred_t root_ = nullptr;
    // Pointers keep each tproc at a fixed address when the vector grows; the process list and the
    // current thread point into them.
    std::vector<std::unique_ptr<tproc>> procs_;
    std::vector<struct mount*> mounts_;
    // Processes with a descriptor table, for TearDown to free.
    std::vector<struct proc*> tables_;
    // Vnodes that files in those tables still name. They are released after the tables and before
    // the mounts.
    std::vector<struct vnode*> held_;
    struct proc* saved_all_ = nullptr;
    struct lwp* me_ = nullptr;
    kauth_cred_t saved_cred_ = nullptr;
    struct proc* saved_proc_ = nullptr;
    struct proc* self_ = nullptr;
    kauth_cred_t saved_proc0_cred_ = nullptr;
};

TEST_F(procfs_env, MountArgumentsShortRecordsMeanNoFlagsOtherVersionsAndUpdatesAreRefused) {
    struct mount* m = nullptr;
    const struct procfs_args linux_v1 = {1, PROCFSMNT_LINUXCOMPAT};
    // A missing record is refused even though the length given would be enough for one.
    EXPECT_EQ(mount(nullptr, 8, &m), EINVAL);
    const struct procfs_args v2 = {2, 0};
    EXPECT_EQ(mount(&v2, sizeof v2, &m), EINVAL);
    // Four bytes carry only the version: flags 0, the Linux files stay away.
    ASSERT_EQ(mount(&linux_v1, 4, &m), 0);
    struct procfs_args got = {};
    size_t len = sizeof got;
    // With this flag the same operation reports the mount's arguments and mounts nothing: it fills
    // got and sets len to the 8 bytes of the two integers.
    m->mnt_flag |= MNT_GETARGS;
    EXPECT_EQ(m->mnt_op->vfs_mount(m, "/proc", &got, &len), 0);
    EXPECT_EQ(got.version, 1);
    EXPECT_EQ(got.flags, 0);
    EXPECT_EQ(len, 8u);
    // A query needs room for the whole record, unlike a mount, which accepted four bytes above.
    len = 7;
    EXPECT_EQ(m->mnt_op->vfs_mount(m, "/proc", &got, &len), EINVAL);
    m->mnt_flag &= ~MNT_GETARGS;
    struct vnode* root = root_of(m);
    struct vnode* vp = nullptr;
    // The caller's record did hold the Linux flag, but beyond the four bytes given. That meminfo
    // is missing shows the flag was not read from there.
    EXPECT_EQ(lookup(root, "meminfo", &vp), ENOENT);
    m->mnt_flag |= MNT_UPDATE;
    len = sizeof linux_v1;
    EXPECT_EQ(m->mnt_op->vfs_mount(m, "/proc", const_cast<procfs_args*>(&linux_v1), &len), EOPNOTSUPP);
    m->mnt_flag &= ~MNT_UPDATE;
    vrele(root);

    // The same flag in a record of full length does bring the Linux files, so the missing name
    // above was due to the short length alone.
    struct mount* lm = mount_flags(PROCFSMNT_LINUXCOMPAT);
    root = root_of(lm);
    ASSERT_EQ(lookup(root, "meminfo", &vp), 0);
    vrele(vp);
    vrele(root);
}

TEST_F(procfs_env, FileNumbersOfRootLinksProcessDirectoryAndDescriptor) {
    make(7, user_);
    struct mount* m = mount_flags(0);
    struct vnode* root = root_of(m);
    struct vattr va;
    ASSERT_EQ(getattr(root, &va), 0);
    EXPECT_EQ(va.va_fileid, 2u);
    EXPECT_EQ(va.va_type, VDIR);
    EXPECT_EQ(va.va_mode, 0555u);
    // The fixed entries have small numbers of their own, and a process directory has pid * 32 +
    // 35: for pid 7 that is 224 + 35 = 259.
    const std::vector<std::pair<std::string, uint64_t>> rows = {{"curproc", 3}, {"self", 4}, {"7", 259}};
    for (const auto& [name, fileno] : rows) {
        struct vnode* vp = walk(root, {name});
        ASSERT_NE(vp, nullptr) << name;
        ASSERT_EQ(getattr(vp, &va), 0) << name;
        EXPECT_EQ(va.va_fileid, fileno) << name;
        vrele(vp);
    }
    std::vector<entry> es;
    ASSERT_EQ(list(root, 0, 4096, &es), 0);
    ASSERT_GE(es.size(), 4u);
    EXPECT_EQ(es[0].name, ".");
    EXPECT_EQ(es[1].name, "..");
    EXPECT_EQ(es[0].fileno, 2u);
    // The root has no parent within this file system, so its \"..\" carries the root's own number.
    EXPECT_EQ(es[1].fileno, 2u);
    EXPECT_EQ(es[2].name, "curproc");
    EXPECT_EQ(es[2].fileno, 3u);
    EXPECT_EQ(es[2].type, DT_LNK);
    EXPECT_EQ(es[3].name, "self");
    EXPECT_EQ(es[3].fileno, 4u);
    // Without the Linux flag: the fixed four and the processes, nothing else.
    std::vector<std::string> got;
    for (const entry& e : es) got.push_back(e.name);
    // The processes stand in the order they were made, 4242 by SetUp and 7 by this test.
    EXPECT_EQ(got, (std::vector<std::string>{".", "..", "curproc", "self", "4242", "7"}));
    ASSERT_EQ(es.size(), 6u);
    EXPECT_EQ(es[5].fileno, 259u);
    EXPECT_EQ(es[5].type, DT_DIR);
    vrele(root);
}

TEST_F(procfs_env, DescriptorDirectoryListsOpenSlotsAndLooksUpNodesOrTheFilesThemselves) {
    struct mount* m = mount_flags(0);
    struct vnode* root = root_of(m);
    struct vnode* status = walk(root, {"4242", "status"});  // a regular vnode to hold open
    ASSERT_NE(status, nullptr);
    struct proc* p7 = make(7, user_);
    // Slots 1 and 4 are left closed on purpose. The four open ones cover a pipe, a kqueue, a
    // regular vnode and a directory vnode, each of which the lookup treats in its own way.
    give_files(p7, {{0, FTYPE_PIPE, nullptr}, {2, FTYPE_KQUEUE, nullptr}, {3, FTYPE_VNODE, status},
                    {5, FTYPE_VNODE, root}});
    struct vnode* fd = walk(root, {"7", "fd"});
    ASSERT_NE(fd, nullptr);
    struct vattr va;
    ASSERT_EQ(getattr(fd, &va), 0);
    EXPECT_EQ(va.va_type, VDIR);
    EXPECT_EQ(va.va_mode, 0500u);
    EXPECT_EQ(va.va_nlink, 2u);

    std::vector<entry> es;
    ASSERT_EQ(list(fd, 0, 4096, &es), 0);
    std::vector<std::string> got;
    for (const entry& e : es) got.push_back(e.name);
    EXPECT_EQ(got, (std::vector<std::string>{".", "..", "0", "2", "3", "5"}));
    ASSERT_EQ(es.size(), 6u);
    EXPECT_EQ(es[0].fileno, 259u);  // the process directory
    EXPECT_EQ(es[1].fileno, 2u);    // the root
    EXPECT_EQ(es[5].fileno, 524467u);
    EXPECT_EQ(es[5].type, 1u);
    // Closed slots 1 and 4 use up offsets 3 and 6: the cookies say so.
    const std::vector<int64_t> cookies = {1, 2, 3, 5, 6, 8};
    // A descriptor n sits at offset n + 2, after the two dot entries, and its cookie names the
    // offset behind it, n + 3: descriptor 0 gives 3, 2 gives 5, 3 gives 6 and 5 gives 8. A listing
    // resumed from a cookie thus does not shift when a lower slot opens or closes.
    for (size_t i = 0; i < es.size(); i++) EXPECT_EQ(es[i].cookie, cookies[i]) << es[i].name;

    // One row per kind of answer: a directory or a kqueue becomes a link node, a pipe a fifo node,
    // and a regular vnode is handed out as it is. Closed slots, slots beyond the table's files and
    // names that are no number are all ENOENT.
    struct {
        const char* name;
        int error;
        enum vtype type;  // of a descriptor node, VNON: the file's own vnode
        const char* link;
    } rows[] = {
        {"5", 0, VLNK, "/"}, {"2", 0, VLNK, "[kqueue]"}, {"0", 0, VFIFO, nullptr}, {"3", 0, VNON, nullptr},
        {"1", ENOENT, VNON, nullptr}, {"9", ENOENT, VNON, nullptr}, {"x", ENOENT, VNON, nullptr},
    };
    for (const auto& r : rows) {
        struct vnode* vp = nullptr;
        ASSERT_EQ(lookup(fd, r.name, &vp), r.error) << r.name;
        if (r.error != 0) continue;
        if (r.type == VNON) {
            // Descriptor 3 leads to the very vnode the process holds open, with a new reference,
            // and no procfs node is made for the slot.
            EXPECT_EQ(vp, status) << r.name;
        } else {
            ASSERT_EQ(vp->v_tag, VT_PROCFS) << r.name;
            EXPECT_EQ(vp->v_type, r.type) << r.name;
            ASSERT_EQ(getattr(vp, &va), 0) << r.name;
            // The descriptor is part of the node's identity, so two slots of one process never
            // share a file number.
            EXPECT_EQ(va.va_fileid, PROCFS_FILENO(7, PFSfd, atoi(r.name))) << r.name;
            std::string text;
            // Only link nodes have a text; for the pipe's fifo node reading the link must fail
            // with EINVAL.
            EXPECT_EQ(readlink(vp, &text), r.link != nullptr ? 0 : EINVAL) << r.name;
            if (r.link != nullptr) {
                EXPECT_EQ(text, r.link) << r.name;
            }
        }
        vrele(vp);
    }
    struct vnode* up = nullptr;
    ASSERT_EQ(lookup(fd, "..", &up), 0);
    ASSERT_EQ(getattr(up, &va), 0);
    EXPECT_EQ(va.va_fileid, 259u);
    vrele(up);

    // Another user's descriptor directory keeps its 0500 owner-only mode.
    me_->l_cred = root_;
    struct proc* theirs = make(8, root_);
    give_files(theirs, {{0, FTYPE_VNODE, status}});
    me_->l_cred = user_;
    struct vnode* fd8 = walk(root, {"8", "fd"});
    ASSERT_NE(fd8, nullptr);
    struct vnode* vp = nullptr;
    // Reaching the directory worked for the ordinary user; the refusal comes from the search
    // inside it, as mode 0500 gives nothing to anyone but the owner, here root.
    EXPECT_EQ(lookup(fd8, "0", &vp), EACCES);
    me_->l_cred = root_;
    // The same search by root passes the mode check and reaches the file's vnode, so the refusal
    // before was one of permission and not a missing slot.
    ASSERT_EQ(lookup(fd8, "0", &vp), 0);
    EXPECT_EQ(vp, status);
    vrele(vp);
    me_->l_cred = user_;
    vrele(fd8);
    vrele(fd);
    // The tables' files still name these vnodes until TearDown.
    held_.push_back(status);
    held_.push_back(root);
}

TEST_F(procfs_env, LookupAnswersPerDirectoryKind) {
    struct mount* m = mount_flags(PROCFSMNT_LINUXCOMPAT);
    struct mount* plain = mount_flags(0);
    struct proc* p7 = make(7, user_);
    make(70, user_);  // without an executable
    struct vnode* proot = root_of(m);
    struct vnode* text = walk(proot, {"4242", "status"});
    // Any vnode can play the executable here. The process borrows the reference held in text,
    // which is why the pointer is cleared before that reference is dropped at the end.
    p7->p_textvp = text;
    // Each row is looked up from a fresh walk to dir, an empty dir meaning the root. The rows pair
    // the two mounts to show which names depend on the Linux flag, and the processes 7 and 70 to
    // show which depend on an executable. The longest number does not fit in 32 bits and must not
    // wrap round to some other pid.
    struct {
        struct mount* mnt;
        std::vector<std::string> dir;
        const char* name;
        uint32_t op;
        int error;
        uint32_t kind;  // of the node found
    } rows[] = {
        {m, {}, ".", NL_OP_LOOKUP, 0, PFSroot},
        {m, {}, "..", NL_OP_LOOKUP, EIO, 0},
        {m, {}, "7", NL_OP_LOOKUP, 0, PFSproc},
        {m, {}, "12a", NL_OP_LOOKUP, ENOENT, 0},
        {m, {}, "99999", NL_OP_LOOKUP, ENOENT, 0},
        {m, {}, "99999999999", NL_OP_LOOKUP, ENOENT, 0},
        {m, {}, "7", NL_OP_DELETE, EROFS, 0},
        {m, {}, "7", NL_OP_RENAME, EROFS, 0},
        {m, {}, "newname", NL_OP_CREATE, EROFS, 0},
        {m, {}, "curproc", NL_OP_LOOKUP, 0, PFScurproc},
        {m, {}, "self", NL_OP_LOOKUP, 0, PFSself},
        {m, {}, "stat", NL_OP_LOOKUP, 0, PFScpustat},
        {plain, {}, "stat", NL_OP_LOOKUP, ENOENT, 0},
        {m, {"7"}, "..", NL_OP_LOOKUP, 0, PFSroot},
        {m, {"7"}, "mem", NL_OP_LOOKUP, 0, PFSmem},
        {m, {"7"}, "stat", NL_OP_LOOKUP, 0, PFSstat},
        {m, {"7"}, "exe", NL_OP_LOOKUP, 0, PFSexe},
        {plain, {"7"}, "stat", NL_OP_LOOKUP, ENOENT, 0},
        {plain, {"7"}, "task", NL_OP_LOOKUP, ENOENT, 0},
        {m, {"70"}, "file", NL_OP_LOOKUP, ENOENT, 0},
        {m, {"70"}, "exe", NL_OP_LOOKUP, ENOENT, 0},
        {m, {"70"}, "stat", NL_OP_LOOKUP, ENOENT, 0},
        {m, {"70"}, "statm", NL_OP_LOOKUP, ENOENT, 0},
        {m, {"7"}, "nonesuch", NL_OP_LOOKUP, ENOENT, 0},
        {m, {"7"}, "nonesuch", NL_OP_CREATE, EROFS, 0},
        {m, {"7"}, "root", NL_OP_LOOKUP, 0, PFSchroot},
        {m, {"7", "task"}, "7", NL_OP_LOOKUP, 0, PFStask},
        {m, {"7", "task"}, "8", NL_OP_LOOKUP, ENOENT, 0},
        {m, {"7", "task"}, "..", NL_OP_LOOKUP, 0, PFSproc},
        {m, {"7", "status"}, "x", NL_OP_LOOKUP, ENOTDIR, 0},
    };
    for (const auto& r : rows) {
        struct vnode* root = root_of(r.mnt);
        struct vnode* dvp = walk(root, r.dir);
        ASSERT_NE(dvp, nullptr) << r.name;
        // Starts as a pointer that is neither null nor valid, so that the check in the failing
        // rows proves the lookup itself wrote null.
        struct vnode* vp = reinterpret_cast<struct vnode*>(1);
        EXPECT_EQ(lookup(dvp, r.name, &vp, r.op), r.error) << r.name << " op " << r.op;
        if (r.error == 0) {
            ASSERT_NE(vp, nullptr);
            // The node's kind can be read directly because no row finds a foreign vnode; \"file\",
            // which would, is tested on its own below.
            EXPECT_EQ(VTOPFS(vp)->pfs_type, r.kind) << r.name;
            vrele(vp);
        } else {
            EXPECT_EQ(vp, nullptr) << r.name;
        }
        vrele(dvp);
        vrele(root);
    }

    // On the way to a name to be made, a missing directory is missing.
    struct vnode* none = nullptr;
    // When the missing name is not the last component, nothing is to be created there, so the
    // answer is ENOENT where the same name in last place gives EROFS.
    EXPECT_EQ(lookup(proot, "99999", &none, NL_OP_CREATE, false), ENOENT);
    struct vnode* d7 = walk(proot, {"7"});
    EXPECT_EQ(lookup(d7, "nonesuch", &none, NL_OP_CREATE, false), ENOENT);
    vrele(d7);

    // "file" is the executable's own vnode, not a node of ours.
    struct vnode* vp = walk(proot, {"7", "file"});
    EXPECT_EQ(vp, text);
    if (vp != nullptr) vrele(vp);
    p7->p_textvp = nullptr;
    vrele(text);
    vrele(proot);
}

TEST_F(procfs_env, ProcessDirectoryListsOnlyTheEntriesThatExistForItsThread) {
    struct mount* m = mount_flags(0);
    struct vnode* root = root_of(m);
    struct proc* k = make(9, root_);
    // Both the process and its thread are marked as the system's own. procs_.back() is the record
    // of k, since make() has just appended it.
    k->p_flag |= PK_SYSTEM;
    procs_.back()->l.l_flag |= LW_SYSTEM;
    struct vnode* kd = walk(root, {"9"});
    ASSERT_NE(kd, nullptr);
    // A system process has no user registers, no address map and no executable, so file, regs,
    // fpregs, map and maps are absent. stat, exe, statm and task are absent as well, because this
    // mount lacks the Linux flag.
    EXPECT_EQ(names(kd), (std::vector<std::string>{".", "..", "fd", "mem", "ctl", "status", "note", "notepg",
                                                   "cmdline", "cwd", "root", "emul"}));
    // A user process with an executable, on a mount with the Linux files.
    struct mount* lm = mount_flags(PROCFSMNT_LINUXCOMPAT);
    struct vnode* lroot = root_of(lm);
    struct vnode* text = walk(root, {"4242", "status"});
    // Borrowed from text, like every executable in these tests, and cleared before the reference
    // goes. Without it file, exe, stat and statm would drop out of the list below.
    self_->p_textvp = text;
    struct vnode* ud = walk(lroot, {"4242"});
    ASSERT_NE(ud, nullptr);
    std::vector<entry> es;
    ASSERT_EQ(list(ud, 0, 4096, &es), 0);
    std::vector<std::string> got;
    for (const entry& e : es) got.push_back(e.name);
    EXPECT_EQ(got, (std::vector<std::string>{".", "..", "fd", "file", "mem", "regs", "fpregs", "ctl", "stat",
                                             "status", "note", "notepg", "map", "maps", "cmdline", "exe", "cwd",
                                             "root", "emul", "statm", "task"}));
    // Checked before the fixed indexes below are used: the two dot entries and 19 names, so the
    // last index is 20.
    ASSERT_EQ(es.size(), 21u);
    EXPECT_EQ(es[0].fileno, PROCFS_FILENO(4242, PFSproc, -1));
    EXPECT_EQ(es[1].fileno, 2u);
    EXPECT_EQ(es[18].type, DT_LNK);  // emul
    EXPECT_EQ(es[20].type, DT_DIR);
    // Past the table: nothing, and no error.
    es.clear();
    // The offset equals the number of entries, which is where a reader that has seen them all
    // arrives. This empty answer is how it learns that the listing has ended.
    EXPECT_EQ(list(ud, 21, 4096, &es), 0);
    EXPECT_TRUE(es.empty());
    // Offsets count entries: from 12 the listing goes on at "map".
    es.clear();
    // Room for 64 / 32 = 2 records. Index 12 of the list above is \"map\", and its cookie 13 is
    // the offset of the entry after it.
    ASSERT_EQ(list(ud, 12, 64, &es), 0);
    ASSERT_EQ(es.size(), 2u);
    EXPECT_EQ(es[0].name, "map");
    EXPECT_EQ(es[0].cookie, 13);
    EXPECT_EQ(es[1].cookie, 14);
    // The task directory: ".", ".." and the one entry, which reads "..".
    struct vnode* task = walk(lroot, {"4242", "task"});
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(names(task), (std::vector<std::string>{".", "..", "4242"}));
    struct vnode* te = walk(task, {"4242"});
    ASSERT_NE(te, nullptr);
    std::string link;
    EXPECT_EQ(readlink(te, &link), 0);
    EXPECT_EQ(link, "..");
    struct vattr va;
    ASSERT_EQ(getattr(te, &va), 0);
    EXPECT_EQ(va.va_type, VLNK);
    // The size of a link is the length of its text, two characters for \"..\".
    EXPECT_EQ(va.va_size, 2u);
    // The upper part is the pid plus one, 4242 + 1 = 4243, shifted by 16 bits; the lower part is
    // 30.
    EXPECT_EQ(va.va_fileid, 30u | (4243u << 16));
    vrele(te);
    vrele(task);
    self_->p_textvp = nullptr;
    vrele(text);
    vrele(ud);
    vrele(lroot);
    vrele(kd);
    vrele(root);
}

// A listing read 32 bytes at a time, resumed at each returned offset,
// gives what one large read gives, for a root (visible), for an ordinary
// user (one process hidden, between two visible ones) and with the Linux
// files following the processes.
// A process the listing hides is not found by name either, so its files
// cannot be opened past the curtain.
TEST_F(procfs_env, AHiddenProcessIsNotFoundByName) {
    make(12, root_);
    // The process belongs to root and stays on the process list; only the listener's answer
    // differs between the two callers.
    hidden_pid = 12;
    struct mount* m = mount_flags(0);
    struct vnode* root = root_of(m);
    const struct {
        kauth_cred_t who;
        int error;
    } rows[] = {{root_, 0}, {user_, ENOENT}};
    for (const auto& r : rows) {
        me_->l_cred = r.who;
        struct vnode* vp = nullptr;
        EXPECT_EQ(lookup(root, "12", &vp), r.error);
        if (vp != nullptr) vrele(vp);
        // The walk stops at \"12\" already, so a path to a file below meets the same refusal as
        // the directory itself.
        struct vnode* st = walk(root, {"12", "status"});
        EXPECT_EQ(st != nullptr, r.error == 0);
        if (st != nullptr) vrele(st);
    }
    vrele(root);
}

TEST_F(procfs_env, RootListingResumesOneEntryPerCallWithHiddenProcessesCountedAlike) {
    make(11, user_);
    make(12, root_);
    make(13, user_);
    // Hidden in the middle of the list, so a listing that gave the skipped process no offset, or
    // counted it only in some calls, would repeat or lose an entry after it.
    hidden_pid = 12;
    struct mount* m = mount_flags(PROCFSMNT_LINUXCOMPAT);
    struct vnode* root = root_of(m);
    for (kauth_cred_t who : {root_, user_}) {
        me_->l_cred = who;
        std::vector<entry> whole;
        ASSERT_EQ(list(root, 0, 8192, &whole), 0);
        std::vector<entry> steps;
        off_t off = 0;
        // The loop ends at the first empty answer. The bound only stops a listing whose offset
        // fails to advance; root's complete listing has 16 entries, well below 64.
        for (int guard = 0; guard < 64; guard++) {
            std::vector<entry> one;
            off_t next = 0;
            ASSERT_EQ(list(root, off, 32, &one, &next), 0);
            if (one.empty()) break;
            ASSERT_EQ(one.size(), 1u);
            // With a single entry per call, its cookie and the returned offset must name the same
            // place, whichever of the two a reader resumes from.
            EXPECT_EQ(one[0].cookie, next) << one[0].name;
            steps.push_back(one[0]);
            off = next;
        }
        std::vector<std::string> a, b;
        for (const entry& e : whole) a.push_back(e.name);
        for (const entry& e : steps) b.push_back(e.name);
        EXPECT_EQ(a, b);
        const bool sees12 = std::find(a.begin(), a.end(), "12") != a.end();
        EXPECT_EQ(sees12, who == root_);
        std::vector<std::string> want = {".", "..", "curproc", "self", "4242", "11"};
        // Inserted before \"13\" because the expected order is the order in which the processes
        // were made.
        if (who == root_) want.push_back("12");
        for (const char* n : {"13", "meminfo", "cpuinfo", "uptime", "mounts", "devices", "stat", "loadavg",
                              "version"})
            want.push_back(n);
        EXPECT_EQ(a, want);
        for (const entry& e : whole) {
            if (e.name == "13") {
                // For pid 13 this is 416 + 35 = 451. Hiding process 12 must not change it, so it
                // is checked for both callers.
                EXPECT_EQ(e.fileno, 13u * 32 + 35);
            } else if (e.name == "meminfo") {
                EXPECT_EQ(e.fileno, PFSmeminfo + 32u);
            }
        }
    }
    me_->l_cred = user_;
    vrele(root);
}

TEST_F(procfs_env, ShortBuffersNegativeOffsetsAndFilesAreRefusedByTheListing) {
    struct mount* m = mount_flags(0);
    struct vnode* root = root_of(m);
    std::vector<entry> es;
    // One byte less than a single record: an empty success would look like the end of the listing,
    // so the call has to fail.
    EXPECT_EQ(list(root, 0, 31, &es), EINVAL);
    EXPECT_EQ(list(root, -1, 64, &es), EINVAL);
    struct vnode* st = walk(root, {"4242", "status"});
    ASSERT_NE(st, nullptr);
    // A valid offset and a large enough buffer, so the refusal can only come from the node not
    // being a directory.
    EXPECT_EQ(list(st, 0, 64, &es), ENOTDIR);
    EXPECT_TRUE(es.empty());
    vrele(st);
    vrele(root);
}

TEST_F(procfs_env, AttributesAndLinkTextsByKind) {
    struct mount* m = mount_flags(PROCFSMNT_LINUXCOMPAT);
    struct vnode* root = root_of(m);
    struct proc* s = make(77, user_);
    struct vattr va;
    std::string text;

    struct vnode* self = walk(root, {"self"});
    ASSERT_NE(self, nullptr);
    ASSERT_EQ(readlink(self, &text), 0);
    EXPECT_EQ(text, "curproc");
    ASSERT_EQ(getattr(self, &va), 0);
    EXPECT_EQ(va.va_size, 4u);  // "4242", the caller's pid, not "curproc"
    EXPECT_EQ(va.va_type, VLNK);
    struct vnode* cur = walk(root, {"curproc"});
    ASSERT_EQ(readlink(cur, &text), 0);
    // The text of curproc follows the caller: self_ is current, so it reads 4242.
    EXPECT_EQ(text, "4242");
    vrele(cur);
    vrele(self);

    // Mode, size and block size for one node of each sort. Sizes are zero for nodes whose content
    // has no fixed length, while the register files report the size of their record and emul the
    // length of the emulation's name.
    struct {
        const char* name;
        uint32_t mode;
        uint64_t size;
        uint32_t blocksize;
    } rows[] = {
        {"mem", 0600, 0, 4096}, {"regs", 0600, 68, 4096},    {"fpregs", 0600, 280, 4096}, {"ctl", 0200, 0, 4096},
        {"map", 0400, 0, 16384}, {"maps", 0400, 0, 16384},   {"status", 0444, 0, 4096},   {"note", 0200, 0, 4096},
        {"emul", 0444, strlen(curlwp->l_proc->p_emul != nullptr ? s->p_emul->e_name : ""), 4096},
    };
    for (const auto& r : rows) {
        struct vnode* vp = walk(root, {"77", r.name});
        ASSERT_NE(vp, nullptr) << r.name;
        ASSERT_EQ(getattr(vp, &va), 0) << r.name;
        EXPECT_EQ(va.va_mode, r.mode) << r.name;
        EXPECT_EQ(va.va_size, r.size) << r.name;
        EXPECT_EQ(va.va_blocksize, static_cast<int32_t>(r.blocksize)) << r.name;
        // The nodes belong to the user of the process they describe, whoever made the mount.
        EXPECT_EQ(va.va_uid, kauth_test::kUser) << r.name;
        EXPECT_EQ(va.va_nlink, 1u) << r.name;
        EXPECT_EQ(va.va_birthtime.tv_sec, 1000) << r.name;
        EXPECT_EQ(va.va_birthtime.tv_nsec, 250000) << r.name;
        vrele(vp);
    }
    // A set-id process's memory and registers lose the owner's bits.
    s->p_flag |= PK_SUGID;
    for (const char* n : {"mem", "regs", "fpregs"}) {
        struct vnode* vp = walk(root, {"77", n});
        ASSERT_EQ(getattr(vp, &va), 0) << n;
        EXPECT_EQ(va.va_mode, 0u) << n;
        vrele(vp);
    }
    s->p_flag &= ~PK_SUGID;
    // A process with no directories: its links read "/".
    for (const char* n : {"cwd", "root"}) {
        struct vnode* vp = walk(root, {"77", n});
        ASSERT_EQ(readlink(vp, &text), 0) << n;
        EXPECT_EQ(text, "/") << n;
        ASSERT_EQ(getattr(vp, &va), 0) << n;
        EXPECT_EQ(va.va_size, 1u) << n;
        // These links belong to uid 0 and not to the user of the process, unlike the files checked
        // above.
        EXPECT_EQ(va.va_uid, 0u) << n;
        vrele(vp);
    }
    struct vnode* ver = walk(root, {"version"});
    // A file at the root has no process of its own; its owner comes from proc0, to which SetUp
    // gave root's credential.
    ASSERT_EQ(getattr(ver, &va), 0);
    EXPECT_EQ(va.va_uid, 0u);
    EXPECT_EQ(va.va_mode, 0444u);
    vrele(ver);

    // Hidden or gone: the node stays, its attributes are ENOENT.
    struct vnode* st = walk(root, {"77", "status"});
    ASSERT_NE(st, nullptr);
    hidden_pid = 77;
    // The reference to st was taken while the process was visible, and that does not help:
    // visibility is asked again for each request.
    EXPECT_EQ(getattr(st, &va), ENOENT);
    hidden_pid = -1;
    unlist(s);
    EXPECT_EQ(getattr(st, &va), ENOENT);
    // The status node is not a link, so this is EINVAL whether or not its process is still there.
    EXPECT_EQ(readlink(st, &text), EINVAL);
    vrele(st);
    vrele(root);
}

// Owner, group, mode and flags stay the process's; a size or time change
// is accepted and changes nothing.
TEST_F(procfs_env, SetattrRefusesOwnershipModeAndFlagsButAcceptsTruncationAndTimes) {
    struct mount* m = mount_flags(0);
    struct vnode* root = root_of(m);
    struct vnode* ctl = walk(root, {"4242", "ctl"});
    ASSERT_NE(ctl, nullptr);
    // Each row changes one attribute through a plain function, which a lambda without captures
    // converts to.
    struct {
        const char* what;
        void (*set)(struct vattr*);
        int error;
    } rows[] = {
        {"uid", [](struct vattr* va) { va->va_uid = 0; }, EOPNOTSUPP},
        {"gid", [](struct vattr* va) { va->va_gid = 0; }, EOPNOTSUPP},
        {"mode", [](struct vattr* va) { va->va_mode = 0777; }, EOPNOTSUPP},
        {"flags", [](struct vattr* va) { va->va_flags = 0; }, EOPNOTSUPP},
        {"size 0", [](struct vattr* va) { va->va_size = 0; }, 0},
        {"size 100", [](struct vattr* va) { va->va_size = 100; }, 0},
        {"times", [](struct vattr* va) { va->va_mtime = va->va_atime = {5, 0}; }, 0},
    };
    for (const auto& r : rows) {
        struct vattr va;
        // Marks every attribute as not given. The row then sets one of them, so an error can only
        // be about that one.
        vattr_null(&va);
        r.set(&va);
        (void)vn_lock(ctl, LK_EXCLUSIVE | LK_RETRY);
        EXPECT_EQ(VOP_SETATTR(ctl, &va, me_->l_cred), r.error) << r.what;
        (void)VOP_UNLOCK(ctl);
        ASSERT_EQ(getattr(ctl, &va), 0);
        // Also after the row that asks for size 100: the request succeeds, as a shell's truncating
        // redirection needs, but the file stays at size 0 and mode 0200.
        EXPECT_EQ(va.va_size, 0u) << r.what;
        EXPECT_EQ(va.va_mode, 0200u) << r.what;
        EXPECT_EQ(va.va_uid, kauth_test::kUser) << r.what;
    }
    vrele(ctl);
    vrele(root);
}

TEST_F(procfs_env, ListenerLeavesCtlAttachToTheModelsAndMemoryToItsOwnUser) {
    struct proc* mine = make(31, user_);
    kauth_cred_t other = kauth_test::cred_of(2000);
    // Calls are made as the owner, a stranger and root. Memory and registers are allowed only to
    // the process's own user and only while it is not set-id; even root is deferred, which leaves
    // the decision to the security models. The control request on ctl is deferred for everyone
    // asked here, while plain writing to it is allowed.
    struct {
        enum pfstype kind;
        intptr_t req;
        kauth_cred_t caller;
        bool sugid;
        int result;
    } rows[] = {
        {PFSmem, KAUTH_REQ_PROCESS_PROCFS_READ, user_, false, KAUTH_RESULT_ALLOW},
        {PFSmem, KAUTH_REQ_PROCESS_PROCFS_RW, user_, false, KAUTH_RESULT_ALLOW},
        {PFSregs, KAUTH_REQ_PROCESS_PROCFS_WRITE, user_, false, KAUTH_RESULT_ALLOW},
        {PFSfpregs, KAUTH_REQ_PROCESS_PROCFS_READ, user_, true, KAUTH_RESULT_DEFER},
        {PFSmem, KAUTH_REQ_PROCESS_PROCFS_READ, other, false, KAUTH_RESULT_DEFER},
        {PFSmem, KAUTH_REQ_PROCESS_PROCFS_READ, root_, false, KAUTH_RESULT_DEFER},
        {PFSstatus, KAUTH_REQ_PROCESS_PROCFS_READ, other, true, KAUTH_RESULT_ALLOW},
        {PFSctl, KAUTH_REQ_PROCESS_PROCFS_WRITE, other, false, KAUTH_RESULT_ALLOW},
        {PFSctl, KAUTH_REQ_PROCESS_PROCFS_CTL, user_, false, KAUTH_RESULT_DEFER},
        {PFSctl, KAUTH_REQ_PROCESS_PROCFS_CTL, root_, false, KAUTH_RESULT_DEFER},
    };
    for (const auto& r : rows) {
        struct procfs_node node = {};
        // The key is all that is set in the node: the kind, the pid 31 and -1 for no descriptor.
        node.pfs_key = {r.kind, 31, -1};
        mine->p_flag = r.sugid ? PK_SUGID : 0;
        // The callback is called directly, so the result is this listener's own word and not the
        // combined answer of all the listeners of the scope.
        EXPECT_EQ(procfs_listener_cb(r.caller, KAUTH_PROCESS_PROCFS, nullptr, mine, &node,
                                     reinterpret_cast<void*>(r.req), nullptr),
                  r.result)
            << r.kind << " req " << r.req;
    }
    struct procfs_node node = {};
    node.pfs_key = {PFSstatus, 31, -1};
    // Actions other than the procfs one are none of this listener's business, even for the owner
    // and a node anyone may read.
    EXPECT_EQ(procfs_listener_cb(user_, KAUTH_PROCESS_SIGNAL, nullptr, mine, &node, nullptr, nullptr),
              KAUTH_RESULT_DEFER);
    kauth_cred_free(other);
}

TEST_F(procfs_env, MemOpensForWritingExcludeEachOtherAndOtherUsersAreRefused) {
    struct mount* m = mount_flags(0);
    struct vnode* root = root_of(m);
    struct vnode* mem = walk(root, {"4242", "mem"});
    ASSERT_NE(mem, nullptr);
    // Opens and closes run under the exclusive vnode lock. The mode given to close must repeat the
    // one given to open, as it tells which kind of writer is leaving.
    auto open = [&](int mode) {
        (void)vn_lock(mem, LK_EXCLUSIVE | LK_RETRY);
        const int error = VOP_OPEN(mem, mode, me_->l_cred);
        (void)VOP_UNLOCK(mem);
        return error;
    };
    auto close = [&](int mode) {
        (void)vn_lock(mem, LK_EXCLUSIVE | LK_RETRY);
        EXPECT_EQ(VOP_CLOSE(mem, mode, me_->l_cred), 0);
        (void)VOP_UNLOCK(mem);
    };
    ASSERT_EQ(open(FREAD | FWRITE), 0);
    // An exclusive writer cannot join a writer that is already there, while the plain reader on
    // the next line can.
    EXPECT_EQ(open(FREAD | FWRITE | O_EXCL), EBUSY);
    EXPECT_EQ(open(FREAD), 0);
    close(FREAD);
    close(FREAD | FWRITE);
    ASSERT_EQ(open(FREAD | FWRITE | O_EXCL), 0);
    // The other direction: while the exclusive writer is in, a plain writer is kept out too.
    EXPECT_EQ(open(FREAD | FWRITE), EBUSY);
    close(FREAD | FWRITE | O_EXCL);
    // Succeeds only if the exclusive close just before really cleared the exclusion.
    EXPECT_EQ(open(FREAD | FWRITE), 0);
    close(FREAD | FWRITE);
    // A plain writer gone, an exclusive writer may come.
    EXPECT_EQ(open(FREAD | FWRITE | O_EXCL), 0);
    close(FREAD | FWRITE | O_EXCL);
    vrele(mem);

    // Another user's memory: denied for the ordinary user (no model
    // allows it here); its status stays readable.
    make(32, root_);
    struct vnode* theirs = walk(root, {"32", "mem"});
    ASSERT_NE(theirs, nullptr);
    (void)vn_lock(theirs, LK_EXCLUSIVE | LK_RETRY);
    // Looking the node up was allowed; the refusal comes at the open. Nothing was opened, so there
    // is no close to match it.
    EXPECT_EQ(VOP_OPEN(theirs, FREAD, me_->l_cred), EPERM);
    (void)VOP_UNLOCK(theirs);
    vrele(theirs);
    struct vnode* st = walk(root, {"32", "status"});
    (void)vn_lock(st, LK_EXCLUSIVE | LK_RETRY);
    EXPECT_EQ(VOP_OPEN(st, FREAD, me_->l_cred), 0);
    (void)VOP_UNLOCK(st);
    vrele(st);
    vrele(root);
}

TEST_F(procfs_env, SetIdExecRevokesTheProcessesNodesOnlyWhenSetId) {
    struct mount* m = mount_flags(0);
    struct vnode* root = root_of(m);
    struct proc* p = make(51, user_);
    struct vnode* st = walk(root, {"51", "status"});
    struct vnode* other = walk(root, {"4242", "status"});
    ASSERT_NE(st, nullptr);
    // Without the set-id flag the call must leave the nodes alone, since an ordinary exec gives
    // nobody new rights.
    procfs_revoke_vnodes(p, m);
    EXPECT_EQ(st->v_tag, VT_PROCFS);
    p->p_flag |= PK_SUGID;
    procfs_revoke_vnodes(p, m);
    // A revoked vnode is moved to another operations vector, so a descriptor opened before the
    // exec no longer reaches the process. The memory stays valid while the reference is held,
    // hence the ordinary vrele below.
    EXPECT_NE(st->v_op, procfs_vnodeop_p);
    // Revocation goes by process: the node of 4242 on the same mount keeps working.
    EXPECT_EQ(other->v_op, procfs_vnodeop_p);
    vrele(st);
    vrele(other);
    vrele(root);
}

TEST_F(procfs_env, PathconfAndStatistics) {
    struct mount* m = mount_flags(0);
    struct vnode* root = root_of(m);
    // A negative value marks a name that must be refused with EINVAL; for those rows the returned
    // number is not looked at.
    const std::pair<int, long> rows[] = {{_PC_LINK_MAX, 32767}, {_PC_MAX_CANON, 255}, {_PC_MAX_INPUT, 255},
                                         {_PC_PIPE_BUF, 512},    {_PC_CHOWN_RESTRICTED, 1}, {_PC_VDISABLE, 255},
                                         {_PC_SYNC_IO, 1},       {4, -1} /* the name-length limit */, {100, -1}};
    for (const auto& [name, want] : rows) {
        register_t v = 0;
        EXPECT_EQ(VOP_PATHCONF(root, name, &v), want < 0 ? EINVAL : 0) << name;
        if (want >= 0) {
            EXPECT_EQ(v, want) << name;
        }
    }
    struct statvfs sb = {};
    ASSERT_EQ(m->mnt_op->vfs_statvfs(m, &sb), 0);
    EXPECT_EQ(sb.f_bsize, 4096u);
    EXPECT_EQ(sb.f_blocks, 1u);
    // The file counts stand for process slots: the total is the limit on processes, and the free
    // ones are that limit less the number in use.
    EXPECT_EQ(sb.f_files, static_cast<uint64_t>(maxproc));
    EXPECT_EQ(sb.f_ffree, static_cast<uint64_t>(maxproc) - nprocs);
    vrele(root);
}

TEST_F(procfs_env, ModuleAttachesTheTypeAndVfsProcfsAndTakesThemAwayAgain) {
    vfs_test::expect_module_cycle(modinfo_procfs, procfs_vfsops, 8, 12);
    // The cycle leaves the type detached. Attaching it again restores the state the other tests
    // leave behind, and succeeds only because the module really took it away.
    ASSERT_EQ(vfs_attach(&procfs_vfsops), 0);
}

// A chrooted caller may not reach the memory or registers of a process
// whose root is outside its own (here: the system root).
TEST_F(procfs_env, ChrootedCallersAreRefusedMemoryAndRegistersOfProcessesOutside) {
    struct mount* m = mount_flags(0);
    struct vnode* root = root_of(m);
    make(61, user_);
    // All three nodes are looked up before the caller is jailed, so the results below concern the
    // opens alone.
    struct vnode* vps[3] = {walk(root, {"61", "mem"}), walk(root, {"61", "regs"}), walk(root, {"61", "status"})};
    for (struct vnode* vp : vps) ASSERT_NE(vp, nullptr);
    struct cwdinfo jail = {};
    rw_init(&jail.dirs_lock);
    jail.root_dir = root;  // any directory: the caller is chrooted
    jail.share_count = 1;
    // Only the caller gets a root directory of its own. Process 61 still uses the shared record,
    // whose root is null, and so lies outside the jail although both have the same user.
    self_->p_cwdi = &jail;
    const int want[3] = {EPERM, EPERM, 0};
    for (int i = 0; i < 3; i++) {
        (void)vn_lock(vps[i], LK_EXCLUSIVE | LK_RETRY);
        EXPECT_EQ(VOP_OPEN(vps[i], FREAD, me_->l_cred), want[i]) << i;
        (void)VOP_UNLOCK(vps[i]);
    }
    // Back to the shared record before jail goes out of scope. The open that follows repeats the
    // refused one and succeeds, so the chroot was the only reason for the refusal.
    self_->p_cwdi = &cwdi_;
    (void)vn_lock(vps[0], LK_EXCLUSIVE | LK_RETRY);
    EXPECT_EQ(VOP_OPEN(vps[0], FREAD, me_->l_cred), 0);
    (void)VOP_UNLOCK(vps[0]);
    rw_destroy(&jail.dirs_lock);
    for (struct vnode* vp : vps) vrele(vp);
    vrele(root);
}

// A node outlives its process and answers for it no more; a process that
// takes the pid again finds the same node, the key being only kind, pid
// and descriptor.
TEST_F(procfs_env, NodesOutliveTheirProcessAndServeTheNextHolderOfThePid) {
    struct mount* m = mount_flags(0);
    struct vnode* root = root_of(m);
    struct proc* p = make(62, user_);
    struct vnode* st = walk(root, {"62", "status"});
    ASSERT_NE(st, nullptr);
    unlist(p);
    struct vattr va;
    // The held reference keeps the vnode but not the process: the pid is looked up anew and is no
    // longer on the list.
    EXPECT_EQ(getattr(st, &va), ENOENT);
    struct vnode* vp = nullptr;
    EXPECT_EQ(lookup(root, "62", &vp), ENOENT);
    struct vnode* self = walk(root, {"self"});  // the caller's own links still answer
    ASSERT_NE(self, nullptr);
    std::string text;
    EXPECT_EQ(readlink(self, &text), 0);
    vrele(self);
    // The pid comes back (the same record stands for the new process).
    p->p_stat = SACTIVE;
    struct proc** head = &allproc_head;
    while (*head != nullptr) head = &(*head)->p_list.le_next;
    *head = p;
    p->p_list.le_prev = head;
    // unlist left the old link in the record. As the new tail it must end the list, or a walk
    // would run on to whatever followed it before.
    p->p_list.le_next = nullptr;
    struct vnode* again = walk(root, {"62", "status"});
    // The same pointer comes back because the reference in st has kept the node alive, and the key
    // for the new holder of pid 62 is equal to the old one.
    EXPECT_EQ(again, st);
    ASSERT_EQ(getattr(st, &va), 0);
    EXPECT_EQ(va.va_fileid, PROCFS_FILENO(62, PFSstatus, -1));
    if (again != nullptr) vrele(again);
    vrele(st);
    vrele(root);
}

TEST_F(procfs_env, UnmountWaitsForOpenNodesUnlessForced) {
    const struct procfs_args a = {PROCFS_ARGSVERSION, 0};
    struct mount* m = nullptr;
    ASSERT_EQ(mount(&a, sizeof a, &m), 0);
    // This test unmounts and destroys the mount itself; if it stayed in the vector, TearDown would
    // do both a second time.
    mounts_.clear();  // unmounted here
    struct vnode* root = root_of(m);
    struct vnode* st = walk(root, {"4242", "status"});
    // Leaves st as the one vnode the test still holds, so the refusal below is due to that node
    // and not to the root.
    vrele(root);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(m->mnt_op->vfs_unmount(m, 0), EBUSY);
    // A refused unmount must leave the mount usable, with its private data in place.
    EXPECT_NE(m->mnt_data, nullptr);
    ASSERT_EQ(m->mnt_op->vfs_unmount(m, MNT_FORCE), 0);
    EXPECT_EQ(m->mnt_data, nullptr);
    EXPECT_NE(st->v_op, procfs_vnodeop_p);  // revoked with the mount
    // The forced unmount does not take the caller's reference away. It is dropped here, before the
    // mount itself is destroyed.
    vrele(st);
    vfs_destroy(m);
}

}  // namespace
