// Instruction cost of a descriptor lookup and its release on a table that
// only its own LWP reaches (a single-threaded process's), profiled by
// tools/bench-kernel.sh.

#include "kern/tests/ktest_thread.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"

namespace {

int bench_close(struct file*) { return 0; }
const struct fileops bench_ops = {fbadop_read, fbadop_write, fbadop_ioctl,     fnullop_fcntl,   fnullop_poll,
                                  fbadop_stat, bench_close,  fnullop_kqfilter, fnullop_restart, nullptr};

}  // namespace

extern "C" __attribute__((noinline)) struct file* bench_fd_getfile_putfile(unsigned fd) {
    struct file* fp = fd_getfile(fd);
    fd_putfile(fd);
    return fp;
}

// Every round finds the file and leaves no use behind.
KTEST(bench, fd_getfile_putfile) {
    ktest_fresh_thread t;
    struct plimit lim = {};
    for (struct rlimit& r : lim.pl_rlimit) r.rlim_cur = r.rlim_max = RLIM_INFINITY;
    struct proc p = {};
    p.p_limit = &lim;
    p.p_nlwps = 1;
    p.p_fd = fd_init(nullptr);
    t.lwp()->l_proc = &p;
    t.lwp()->l_fd = p.p_fd;
    struct file* fp = nullptr;
    int fd = -1;
    KT_ASSERT_EQ(fd_allocfile(&fp, &fd), 0);
    fp->f_fileops = &bench_ops;
    fd_affix(&p, fp, static_cast<unsigned>(fd));
    bool found = true;
    for (int i = 0; i < 1000; i++) found &= bench_fd_getfile_putfile(static_cast<unsigned>(fd)) == fp;
    KT_EXPECT_TRUE(found);
    KT_EXPECT_EQ(p.p_fd->fd_slots->sa_slot[fd]->fdf_users, 0u);
    fd_free();
}
