// Instruction cost of the character-switch wrapper: cdev_poll around a
// driver routine that only returns, profiled by tools/bench-kernel.sh
// (cdev_poll against devsw_bench_poll; the difference is the wrapper's).

#include "sys/conf.h"
#include "sys/ktest.h"

extern "C" __attribute__((noinline)) int devsw_bench_poll(dev_t, int events, struct lwp*) { return events; }

namespace {

int no_open(dev_t, int, int, struct lwp*) { return 0; }
int no_rw(dev_t, struct uio*, int) { return 0; }
int no_ioctl(dev_t, unsigned long, void*, int, struct lwp*) { return 0; }
intptr_t no_mmap(dev_t, int64_t, int) { return -1; }
int no_discard(dev_t, int64_t, int64_t) { return 0; }

const struct cdevsw bench_cdevsw = {no_open,  no_open, no_rw,   no_rw,   no_ioctl,   nullptr,
                                    nullptr,  devsw_bench_poll, no_mmap, nullptr, no_discard, DEVSW_OTHER};

}  // namespace

KTEST(bench, devsw_cdev_poll) {
    int b = -1, c = -1;
    KT_ASSERT_EQ(devsw_attach("benchdev", nullptr, &b, &bench_cdevsw, &c), 0);
    const dev_t dev = (static_cast<dev_t>(c) << 8) | 1;
    int sum = 0;
    for (int i = 0; i < 100; i++) sum += cdev_poll(dev, 1, nullptr);
    KT_EXPECT_EQ(sum, 100);
    KT_EXPECT_EQ(devsw_detach(nullptr, &bench_cdevsw), 0);
}
