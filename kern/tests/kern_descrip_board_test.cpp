// Descriptor tables across real processes: a forked child gets a copy of
// its parent's table (an event queue left out), and one forked to share
// the table sees and changes the parent's; each child's exit releases what
// it held and nothing more.

#include "kern/tests/kauth_test_support.h"
#include "kern/tests/ktest_cpu.h"
#include "kern/tests/user_launch.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/signalvar.h"
#include "sys/uidinfo.h"
#include "sys/wait.h"

namespace {

int closes;
int count_close(struct file*) {
    closes++;
    return 0;
}
const struct fileops test_ops = {fbadop_read, fbadop_write, fbadop_ioctl,     fnullop_fcntl,   fnullop_poll,
                                 fbadop_stat, count_close,  fnullop_kqfilter, fnullop_restart, nullptr};

// What the child saw of its table, for the parent to check after the wait.
struct child_view {
    struct filedesc* table;
    int refs;
    bool builtin_array;
    struct file* at[3];
    uint32_t refs_of_0;
    int opened;  // a descriptor the child opened, or -1
};
child_view seen;
int watched[3];  // the parent's test descriptors, which the child looks up
// The parent's table holders just before the fork and after the wait
// (process 0's threads hold it too).
int refs_before, refs_after;

int open_test_file(uint32_t type) {
    struct file* fp = nullptr;
    int fd = -1;
    if (fd_allocfile(&fp, &fd) != 0) return -1;
    fp->f_fileops = &test_ops;
    fp->f_filetype = type;
    fp->f_openflags = FREAD;
    fd_affix(curlwp->l_proc, fp, static_cast<unsigned>(fd));
    return fd;
}

void child_main(void*) {
    struct lwp* const l = curlwp;
    struct proc* const p = l->l_proc;
    seen.table = p->p_fd;
    seen.refs = p->p_fd->fd_refs;
    seen.builtin_array = p->p_fd->fd_slots == &p->p_fd->fd_builtin_array;
    for (int i = 0; i < 3; i++) {
        const auto d = static_cast<unsigned>(watched[i]);
        seen.at[i] = fd_getfile(d);
        if (seen.at[i] != nullptr) fd_putfile(d);
    }
    seen.refs_of_0 = seen.at[0] != nullptr ? seen.at[0]->f_refs : 0;
    seen.opened = open_test_file(FTYPE_PIPE);
    mutex_enter(p->p_lock);
    exit1(l, W_EXITCODE(0, 0));
}

// Forks a child running child_main with the fork flags, and reaps it.
int fork_and_wait(int flags) {
    ktest_cpu::fixture cpu;
    user_fork_ready();
    kauth_test::models_up();
    struct proc* const self = curlwp->l_proc;
    mutex_enter(self->p_lock);
    const int saved_flag = self->p_flag;
    self->p_flag &= ~(PK_NOCLDWAIT | PK_CLDSIGIGN);
    mutex_exit(self->p_lock);
    user_pid_one_ready();
    seen = {};
    refs_before = curlwp->l_fd->fd_refs;
    register_t rv[2] = {};
    int error = fork1(curlwp, flags, SIGCHLD_NUM, nullptr, 0, child_main, nullptr, rv, nullptr);
    if (error == 0) {
        int pid = static_cast<int>(rv[0]);
        int status = 0;
        error = do_sys_wait(&pid, &status, 0, nullptr);
    }
    refs_after = curlwp->l_fd->fd_refs;
    mutex_enter(self->p_lock);
    self->p_flag = (self->p_flag & ~(PK_NOCLDWAIT | PK_CLDSIGIGN)) | (saved_flag & (PK_NOCLDWAIT | PK_CLDSIGIGN));
    mutex_exit(self->p_lock);
    return error;
}

// The parent's test descriptors: a file, an event queue, a file.
struct three_open {
    int fd[3];
    three_open() {
        fd[0] = open_test_file(FTYPE_PIPE);
        fd[1] = open_test_file(FTYPE_KQUEUE);
        fd[2] = open_test_file(FTYPE_PIPE);
        for (int i = 0; i < 3; i++) watched[i] = fd[i];
    }
    ~three_open() {
        for (int d : fd) {
            if (d >= 0 && fd_getfile(static_cast<unsigned>(d)) != nullptr) (void)fd_close(static_cast<unsigned>(d));
        }
    }
    struct file* file(int i) {
        struct file* fp = fd_getfile(static_cast<unsigned>(fd[i]));
        if (fp != nullptr) fd_putfile(static_cast<unsigned>(fd[i]));
        return fp;
    }
};

}  // namespace

KTEST(descrip, fork_copies_the_table_without_the_queue) {
    three_open mine;
    KT_ASSERT_TRUE(mine.fd[0] >= 0 && mine.fd[1] > mine.fd[0] && mine.fd[2] > mine.fd[1]);
    struct filedesc* const parent = curlwp->l_fd;
    closes = 0;
    KT_ASSERT_EQ(fork_and_wait(0), 0);
    KT_EXPECT_TRUE(seen.table != nullptr && seen.table != parent);
    KT_EXPECT_EQ(seen.refs, 1);
    // A small table: the child keeps the built-in array.
    KT_EXPECT_TRUE(seen.builtin_array == (parent->fd_maxused < FD_BUILTIN_SLOTS));
    KT_EXPECT_TRUE(seen.at[0] == mine.file(0));
    KT_EXPECT_TRUE(seen.at[1] == nullptr);
    KT_EXPECT_TRUE(seen.at[2] == mine.file(2));
    KT_EXPECT_EQ(seen.refs_of_0, 2u);
    // The queue's number is free in the child: its own open took it, or a
    // lower one.
    KT_EXPECT_TRUE(seen.opened >= 0 && seen.opened <= mine.fd[1]);
    // The child's exit closed only its own file; the copies dropped their
    // references.
    KT_EXPECT_EQ(closes, 1);
    KT_EXPECT_EQ(mine.file(0)->f_refs, 1u);
    KT_EXPECT_EQ(mine.file(2)->f_refs, 1u);
    KT_EXPECT_EQ(refs_after, refs_before);
}

KTEST(descrip, a_shared_table_is_the_parents) {
    three_open mine;
    KT_ASSERT_TRUE(mine.fd[2] >= 0);
    struct filedesc* const parent = curlwp->l_fd;
    closes = 0;
    KT_ASSERT_EQ(fork_and_wait(FORK_SHAREFILES), 0);
    KT_EXPECT_TRUE(seen.table == parent);
    KT_EXPECT_EQ(seen.refs, refs_before + 1);
    KT_EXPECT_TRUE(seen.opened >= 0 && seen.opened != mine.fd[0] && seen.opened != mine.fd[1] &&
                   seen.opened != mine.fd[2]);
    KT_EXPECT_TRUE(seen.at[0] == mine.file(0) && seen.at[1] == mine.file(1));
    // The child's descriptor is the parent's now; its exit closed nothing.
    KT_EXPECT_EQ(closes, 0);
    KT_EXPECT_EQ(refs_after, refs_before);
    struct file* const fp = fd_getfile(static_cast<unsigned>(seen.opened));
    KT_EXPECT_TRUE(fp != nullptr);
    if (fp != nullptr) {
        KT_EXPECT_EQ(fp->f_refs, 1u);
        KT_EXPECT_EQ(fd_close(static_cast<unsigned>(seen.opened)), 0);
        KT_EXPECT_EQ(closes, 1);
    }
}
