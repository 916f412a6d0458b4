// Console output given to a pseudo-terminal: kernel messages reach its
// master, a read of /dev/console unit 0 gets nothing, unit 1 still reaches
// the console device, and closing the terminal gives the output back.
//
// The console here is a record of the test's own whose device is the
// slave of a second pair (its master open, so the slave has carrier), and
// whose character output is kept in a buffer; cn_tab, constty and
// cn_devvp are restored afterwards.  No check is made while the output is
// redirected: a failure message would go to the terminal too.

#include "kern/tests/ktest_cpu.h"
#include "kern/tests/ktest_vm_setup.h"
#include "kern/tests/kuio.h"
#include "kern/tests/user_launch.h"
#include "lib/libkern/libkern.h"
#include "sys/conf.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "kern/tests/tty_board_support.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/lwp.h"
#include "sys/stat.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/systm.h"
#include "sys/ttycom.h"
#include "sys/tty.h"
#include "sys/uio.h"
#include "sys/vnode.h"

namespace {

constexpr uint32_t kConsMajor = 2;
// Pairs far from those the multiplexer hands out first.
constexpr int kRedirectPair = 14;
constexpr int kConsolePair = 15;


// What the test console's device was given, by cn_putc.
char cons_out[256];
size_t ncons_out;

void test_putc(dev_t, int c) {
    if (ncons_out < sizeof cons_out) cons_out[ncons_out++] = static_cast<char>(c);
}
int test_getc(dev_t) { return -1; }

struct consdev test_cons = {
    .cn_probe = nullptr,
    .cn_init = nullptr,
    .cn_getc = test_getc,
    .cn_putc = test_putc,
    .cn_pollc = nullcnpollc,
    .cn_bell = nullptr,
    .cn_halt = nullptr,
    .cn_flush = nullptr,
    .cn_dev = NODEV,
    .cn_pri = CN_NORMAL,
};

// A non-blocking read of a device: the error and the bytes in *n.
int read_dev(dev_t dev, char* buf, size_t len, size_t* n, int (*rd)(dev_t, struct uio*, int) = cdev_read) {
    kuio k(buf, len, UIO_READ);
    const int error = rd(dev, &k.uio, IO_NDELAY);
    *n = len - k.uio.uio_resid;
    return error;
}

int write_dev(dev_t dev, const char* s, int (*wr)(dev_t, struct uio*, int) = cdev_write) {
    kuio k(const_cast<char*>(s), strlen(s), UIO_WRITE);
    return wr(dev, &k.uio, 0);
}

bool same(const char* buf, size_t n, const char* text) { return n == strlen(text) && memcmp(buf, text, n) == 0; }

// The text as one terminal line: the kernel's carriage return before the
// newline and the line's own output mapping may both add one.
bool line_of(const char* buf, size_t n, const char* text) {
    const size_t len = strlen(text);
    if (n <= len || memcmp(buf, text, len) != 0 || buf[n - 1] != '\n') return false;
    for (size_t i = len; i + 1 < n; i++)
        if (buf[i] != '\r') return false;
    return true;
}

// made: whether the node is this test's, to be removed afterwards.
int setup(bool* made) {
    ktest_terminals_up(true);
    user_fork_ready();
    int error = do_sys_mkdir("/dev", 0755, UIO_SYSSPACE);
    if (error != 0 && error != EEXIST) return error;
    register_t rv[2] = {};
    // The redirection request looks the node up and checks read access.
    error = do_sys_mknod(curlwp, "/dev/console", S_IFCHR | 0600, devsw_dev(kConsMajor, 0), rv, UIO_SYSSPACE);
    *made = error == 0;
    return error == EEXIST ? 0 : error;
}

}  // namespace

KTEST_AT(cons_redirect, kernel_messages_follow_the_pty_until_it_closes, KTEST_POINT_ROOT) {
    bool made = false;
    KT_ASSERT_EQ(setup(&made), 0);
    struct lwp* const l = curlwp;
    const dev_t ptc = pty_makedev('p', kRedirectPair);
    const dev_t pts = pty_makedev('t', kRedirectPair);
    const dev_t cons_ptc = pty_makedev('p', kConsolePair);
    const dev_t cons_pts = pty_makedev('t', kConsolePair);
    const dev_t unit0 = devsw_dev(kConsMajor, 0);
    const dev_t unit1 = devsw_dev(kConsMajor, 1);
    const int rw = FREAD | FWRITE;

    KT_ASSERT_EQ(cdev_open(cons_ptc, rw, S_IFCHR, l), 0);
    KT_ASSERT_EQ(cdev_open(ptc, rw, S_IFCHR, l), 0);
    KT_ASSERT_EQ(cdev_open(pts, rw, S_IFCHR, l), 0);

    struct consdev* const saved_tab = cn_tab;
    struct tty* const saved_constty = constty;
    struct vnode* const saved_devvp[2] = {cn_devvp[0], cn_devvp[1]};
    test_cons.cn_dev = cons_pts;
    ncons_out = 0;
    cn_tab = &test_cons;
    constty = nullptr;
    cn_devvp[0] = cn_devvp[1] = nullptr;

    const int open0 = cnopen(unit0, rw, S_IFCHR, l);
    const int open1 = cnopen(unit1, rw, S_IFCHR, l);
    int on = 1;
    const int redirect = cdev_ioctl(pts, TIOCCONS, &on, FWRITE, l);
    const bool redirected = constty == cdev_tty(pts);

    printf("to the pty\n");
    char msg[64];
    size_t nmsg = 0;
    const int msg_error = read_dev(ptc, msg, sizeof msg, &nmsg);
    const size_t cons_during = ncons_out;

    char r0[16];
    size_t n0 = 99;
    const int read0 = read_dev(unit0, r0, sizeof r0, &n0, cnread);

    // Unit 1 is never redirected: its read and write reach the console's
    // device, the other pair's slave.
    const int typed = write_dev(cons_ptc, "hi\n");
    char r1[16];
    size_t n1 = 0;
    const int read1 = read_dev(unit1, r1, sizeof r1, &n1, cnread);
    const int write1 = write_dev(unit1, "u1\n", cnwrite);
    char echo[64];
    size_t necho = 0;
    const int echo_error = read_dev(cons_ptc, echo, sizeof echo, &necho);

    // Unit 0's writes go where the kernel's messages go.
    const int write0 = write_dev(unit0, "w0\n", cnwrite);
    char w0[16];
    size_t nw0 = 0;
    const int w0_error = read_dev(ptc, w0, sizeof w0, &nw0);

    const int closed = cdev_close(pts, rw, S_IFCHR, l);
    struct tty* const after_close = constty;
    printf("back\n");

    const int close0 = cnclose(unit0, rw, S_IFCHR, l);
    const int close1 = cnclose(unit1, rw, S_IFCHR, l);
    cn_tab = saved_tab;
    constty = saved_constty;
    cn_devvp[0] = saved_devvp[0];
    cn_devvp[1] = saved_devvp[1];
    (void)cdev_close(ptc, rw, S_IFCHR, l);
    (void)cdev_close(cons_ptc, rw, S_IFCHR, l);
    if (made) KT_EXPECT_EQ(do_sys_unlink("/dev/console", UIO_SYSSPACE), 0);

    KT_EXPECT_EQ(open0, 0);
    KT_EXPECT_EQ(open1, 0);
    KT_EXPECT_EQ(redirect, 0);
    KT_EXPECT_TRUE(redirected);
    KT_EXPECT_EQ(msg_error, 0);
    KT_EXPECT_TRUE(line_of(msg, nmsg, "to the pty"));
    KT_EXPECT_EQ(cons_during, static_cast<size_t>(0));
    KT_EXPECT_EQ(read0, 0);
    KT_EXPECT_EQ(n0, static_cast<size_t>(0));
    KT_EXPECT_EQ(typed, 0);
    KT_EXPECT_EQ(read1, 0);
    KT_EXPECT_TRUE(same(r1, n1, "hi\n"));
    KT_EXPECT_EQ(write1, 0);
    KT_EXPECT_EQ(echo_error, 0);
    KT_EXPECT_TRUE(same(echo, necho, "hi\r\nu1\r\n"));
    KT_EXPECT_EQ(write0, 0);
    KT_EXPECT_EQ(w0_error, 0);
    KT_EXPECT_TRUE(same(w0, nw0, "w0\r\n"));
    KT_EXPECT_EQ(closed, 0);
    KT_EXPECT_EQ(after_close, static_cast<struct tty*>(nullptr));
    KT_EXPECT_TRUE(same(cons_out, ncons_out, "back\r\n"));
    KT_EXPECT_EQ(close0, 0);
    KT_EXPECT_EQ(close1, 0);
}
