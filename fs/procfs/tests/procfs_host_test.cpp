// The process file system on the host: mounts and their arguments, file
// numbers, lookups and listings per directory kind, attributes and link
// texts, attribute changes, the listener, opens of mem, and revocation at
// a set-id exec, over processes put in the host's process table.

#include <gtest/gtest.h>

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
#include "vfs/vfs_internal.h"

namespace {

// A process of one thread owned by cred.
struct tproc {
    struct proc p = {};
    struct lwp l = {};
    struct pstats stats = {};
    struct plimit limit = {};
    kmutex_t lock, tlock;
    std::optional<proc_test::pid_slot> slot;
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
        p.p_emul = curlwp->l_proc->p_emul;
        limit.pl_rlimit[RLIMIT_NOFILE].rlim_cur = 64;
        p.p_nlwps = 1;
        strcpy(p.p_comm, "procfstest");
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
int hide_cb(kauth_cred_t cred, kauth_action_t action, void*, void* arg0, void*, void*, void*) {
    if (action != KAUTH_PROCESS_CANSEE) return KA_DEFER;
    if (static_cast<struct proc*>(arg0)->p_pid == hidden_pid && kauth_cred_geteuid(cred) != 0) return KA_DENY;
    return KA_DEFER;
}

struct entry {
    std::string name;
    uint64_t fileno;
    uint8_t type;
    off_t offset_after;
    int64_t cookie;
};

class procfs_env : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (curcpu()->ci_curlwp == nullptr) curcpu()->ci_curlwp = &lwp0;
        kauth_test::models_up();
        procfs_listener_attach();
        hide_ = kauth_listen_scope(KAUTH_SCOPE_PROCESS, hide_cb, nullptr);
        // The process scope's own rules (everyone sees entries), as start-up
        // registers them.
        procs_listener_ = kauth_listen_scope(KAUTH_SCOPE_PROCESS, proc_listener_cb, nullptr);
    }
    static void TearDownTestSuite() {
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
        if (vfs_getopsbyname("procfs") == nullptr) ASSERT_EQ(vfs_attach(&procfs_vfsops), 0);
        else vfs_delref(&procfs_vfsops);
        rw_init(&cwdi_.dirs_lock);
        cwdi_.share_count = 1;
        user_ = kauth_test::cred_of(kauth_test::kUser);
        root_ = kauth_test::cred_of(kauth_test::kRoot);
        saved_all_ = allproc_head;
        allproc_head = nullptr;
        me_ = curlwp;
        saved_cred_ = me_->l_cred;
        saved_proc_ = me_->l_proc;
        self_ = make(4242, user_);
        me_->l_proc = self_;
        me_->l_cred = user_;
    }
    void TearDown() override {
        for (struct proc* p : tables_) {
            me_->l_proc = p;
            me_->l_fd = p->p_fd;
            fd_free();
        }
        for (struct vnode* vp : held_) vrele(vp);
        for (struct mount* m : mounts_) {
            EXPECT_EQ(m->mnt_op->vfs_unmount(m, MNT_FORCE), 0);
            vfs_destroy(m);
        }
        me_->l_cred = saved_cred_;
        me_->l_proc = saved_proc_;
        allproc_head = saved_all_;
        procs_.clear();
        kauth_cred_free(user_);
        kauth_cred_free(root_);
        rw_destroy(&cwdi_.dirs_lock);
        hidden_pid = -1;
        vfs_opv_free(vfs_special_vnodeopv_descs);
    }

    struct proc* make(pid_t_k pid, kauth_cred_t cred) {
        procs_.push_back(std::make_unique<tproc>(pid, cred, &cwdi_));
        struct proc* p = &procs_.back()->p;
        struct proc** head = &allproc_head;
        while (*head != nullptr) head = &(*head)->p_list.le_next;
        *head = p;
        p->p_list.le_prev = head;
        return p;
    }
    // Gives p a descriptor table holding each (fd, type, object); other
    // slots below the highest stay closed.  The table goes at TearDown.
    void give_files(struct proc* p, std::vector<std::tuple<int, uint32_t, void*>> files) {
        if (file_cache == nullptr) fd_sys_init();
        p->p_fd = fd_init(nullptr);
        me_->l_proc = p;
        me_->l_fd = p->p_fd;
        for (const auto& [want, type, obj] : files) {
            struct file* fp = nullptr;
            int fd = -1;
            ASSERT_EQ(fd_allocfile(&fp, &fd), 0);
            int at = want;
            if (fd != want) {
                ASSERT_EQ(fd_alloc(p, want, &at), 0);
            }
            ASSERT_EQ(at, want);
            fp->f_fileops = &f_ops;
            fp->f_object = obj;
            fp->f_filetype = type;
            fp->f_openflags = FREAD;
            fd_affix(p, fp, static_cast<unsigned>(want));
            if (fd != want) fd_abort(p, nullptr, static_cast<unsigned>(fd));
        }
        me_->l_proc = self_;
        me_->l_fd = nullptr;
        tables_.push_back(p);
    }
    void unlist(struct proc* p) {
        *p->p_list.le_prev = p->p_list.le_next;
        if (p->p_list.le_next != nullptr) p->p_list.le_next->p_list.le_prev = p->p_list.le_prev;
        p->p_stat = SDEAD;
    }

    int mount(const void* args, size_t len, struct mount** out, int flags = 0) {
        struct mount* m = vfs_mountalloc(&procfs_vfsops, nullptr);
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
        if (vp != nullptr) (void)VOP_UNLOCK(vp);
        return vp;
    }
    int lookup(struct vnode* dvp, const std::string& name, struct vnode** vpp, uint32_t op = NL_OP_LOOKUP) {
        struct componentname n{};
        n.op = op;
        n.flags = NL_LAST | (name == ".." ? NL_DOTDOT : 0);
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
        vref(dvp);
        for (const std::string& n : names) {
            struct vnode* next = nullptr;
            const int error = lookup(dvp, n, &next);
            vrele(dvp);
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
        const size_t got = bytes - uio.uio_resid;
        EXPECT_EQ(got % 32, 0u);
        EXPECT_EQ(static_cast<size_t>(ncookies), got / 32);
        for (size_t i = 0; i * 32 < got; i++) {
            const auto* d = reinterpret_cast<const struct dirent*>(buf.data() + i * 32);
            EXPECT_EQ(d->d_reclen, 32);
            out->push_back({std::string(d->d_name, d->d_namlen), d->d_fileno, d->d_type, uio.uio_offset,
                            i < static_cast<size_t>(ncookies) ? cookies[i] : -1});
        }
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

    static inline kauth_listener_t hide_;
    static inline kauth_listener_t procs_listener_;
    struct cwdinfo cwdi_ = {};
    kauth_cred_t user_ = nullptr;
    kauth_cred_t root_ = nullptr;
    std::vector<std::unique_ptr<tproc>> procs_;
    std::vector<struct mount*> mounts_;
    std::vector<struct proc*> tables_;
    std::vector<struct vnode*> held_;
    struct proc* saved_all_ = nullptr;
    struct lwp* me_ = nullptr;
    kauth_cred_t saved_cred_ = nullptr;
    struct proc* saved_proc_ = nullptr;
    struct proc* self_ = nullptr;
};

TEST_F(procfs_env, MountArgumentsShortRecordsMeanNoFlagsOtherVersionsAndUpdatesAreRefused) {
    struct mount* m = nullptr;
    const struct procfs_args linux_v1 = {1, PROCFSMNT_LINUXCOMPAT};
    EXPECT_EQ(mount(nullptr, 8, &m), EINVAL);
    const struct procfs_args v2 = {2, 0};
    EXPECT_EQ(mount(&v2, sizeof v2, &m), EINVAL);
    // Four bytes carry only the version: flags 0, the Linux files stay away.
    ASSERT_EQ(mount(&linux_v1, 4, &m), 0);
    struct procfs_args got = {};
    size_t len = sizeof got;
    m->mnt_flag |= MNT_GETARGS;
    EXPECT_EQ(m->mnt_op->vfs_mount(m, "/proc", &got, &len), 0);
    EXPECT_EQ(got.version, 1);
    EXPECT_EQ(got.flags, 0);
    EXPECT_EQ(len, 8u);
    len = 7;
    EXPECT_EQ(m->mnt_op->vfs_mount(m, "/proc", &got, &len), EINVAL);
    m->mnt_flag &= ~MNT_GETARGS;
    struct vnode* root = root_of(m);
    struct vnode* vp = nullptr;
    EXPECT_EQ(lookup(root, "meminfo", &vp), ENOENT);
    m->mnt_flag |= MNT_UPDATE;
    len = sizeof linux_v1;
    EXPECT_EQ(m->mnt_op->vfs_mount(m, "/proc", const_cast<procfs_args*>(&linux_v1), &len), EOPNOTSUPP);
    m->mnt_flag &= ~MNT_UPDATE;
    vrele(root);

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
    EXPECT_EQ(es[1].fileno, 2u);
    EXPECT_EQ(es[2].name, "curproc");
    EXPECT_EQ(es[2].fileno, 3u);
    EXPECT_EQ(es[2].type, DT_LNK);
    EXPECT_EQ(es[3].name, "self");
    EXPECT_EQ(es[3].fileno, 4u);
    bool seen7 = false;
    for (const entry& e : es)
        if (e.name == "7") {
            seen7 = true;
            EXPECT_EQ(e.fileno, 259u);
            EXPECT_EQ(e.type, DT_DIR);
        }
    EXPECT_TRUE(seen7);
    vrele(root);
}

TEST_F(procfs_env, DescriptorDirectoryListsOpenSlotsAndLooksUpNodesOrTheFilesThemselves) {
    struct mount* m = mount_flags(0);
    struct vnode* root = root_of(m);
    struct vnode* status = walk(root, {"4242", "status"});  // a regular vnode to hold open
    ASSERT_NE(status, nullptr);
    struct proc* p7 = make(7, user_);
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
    for (size_t i = 0; i < es.size(); i++) EXPECT_EQ(es[i].cookie, cookies[i]) << es[i].name;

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
            EXPECT_EQ(vp, status) << r.name;
        } else {
            ASSERT_EQ(vp->v_tag, VT_PROCFS) << r.name;
            EXPECT_EQ(vp->v_type, r.type) << r.name;
            ASSERT_EQ(getattr(vp, &va), 0) << r.name;
            EXPECT_EQ(va.va_fileid, PROCFS_FILENO(7, PFSfd, atoi(r.name))) << r.name;
            std::string text;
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
    EXPECT_EQ(lookup(fd8, "0", &vp), EACCES);
    me_->l_cred = root_;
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

}  // namespace
