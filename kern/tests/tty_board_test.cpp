// The terminal base on the board: tty_lock and the queues at the terminal
// level, a write through a loopback line, and a terminal signal delivered
// by the real soft interrupt.

#include <machine/cpu.h>
#include <machine/intr.h>

#include "kern/tests/ktest_cpu.h"
#include "kern/tests/tty_board_support.h"
#include "kern/tests/ktest_vm_setup.h"
#include "lib/libkern/libkern.h"
#include "sys/ktest.h"
#include "sys/ktest_ktap.h"
#include "sys/ktest_points.h"
#include "sys/proc.h"
#include "sys/spl.h"
#include "sys/systm.h"
#include "sys/tty.h"
#include "sys/uio.h"

namespace {

void tty_setup() { ktest_terminals_up(); }

char drained[64];
size_t ndrained;

// The queue is emptied in pieces of up to 16 bytes, but a byte is kept only while ndrained + 1 is
// below 64. At most 63 characters are stored, so a cleared buffer stays a terminated string.
// ttypull runs last, on the emptied queue.
void record_start(struct tty* tp) {
    uint8_t buf[16];
    int n;
    while ((n = q_to_b(&tp->out_queue, buf, sizeof buf)) > 0) {
        for (int i = 0; i < n && ndrained + 1 < sizeof drained; i++) drained[ndrained++] = static_cast<char>(buf[i]);
    }
    (void)ttypull(tp);
}

// The output speed must be set before ttsetwater, which derives the water marks from it. CLOCAL
// lets the line open and write without a carrier.
struct tty* loopback() {
    struct tty* tp = tty_alloc();
    tp->start_output = record_start;
    ttychars(tp);
    tp->termios.c_cflag = CREAD | CLOCAL;
    tp->termios.out_speed = 9600;
    ttsetwater(tp);
    tty_attach(tp);
    return tp;
}

void release(struct tty* tp) {
    tty_detach(tp);
    tty_free(tp);
}

}  // namespace

KTEST(tty, lock_and_queues_keep_the_terminal_level) {
    tty_setup();
    // The level is dropped first so that leaving tty_lock can be seen to return to SPL_NONE; splx
    // puts the caller's level back at the end.
    const int s = spl0();
    mutex_enter(&tty_lock);
    KT_EXPECT_GE(curcpu()->ci_cpl, SPL_VM);
    mutex_exit(&tty_lock);
    KT_EXPECT_EQ(curcpu()->ci_cpl, SPL_NONE);

    struct clist q = {};
    KT_ASSERT_EQ(clalloc(&q, 32, 1), 0);
    const uint8_t text[] = "queue";
    KT_EXPECT_EQ(b_to_q(text, 5, &q), 0);
    KT_EXPECT_EQ(curcpu()->ci_cpl, SPL_NONE);
    KT_EXPECT_EQ(putc('!' | CHAR_QUOTED, &q), 0);
    KT_EXPECT_EQ(unputc(&q), '!' | CHAR_QUOTED);
    // The quoted '!' was taken back off the tail, so just the five letters of "queue" remain.
    KT_EXPECT_EQ(ndqb(&q, 0), 5);
    KT_EXPECT_EQ(getc(&q), 'q');
    // getc took 'q' and this drops 'u', so the read of up to eight bytes finds three, "eue".
    ndflush(&q, 1);
    uint8_t out[8] = {};
    KT_EXPECT_EQ(q_to_b(&q, out, 8), 3);
    KT_EXPECT_MEMEQ(out, "eue", 3);
    KT_EXPECT_EQ(curcpu()->ci_cpl, SPL_NONE);
    clfree(&q);
    splx(s);
}

KTEST(tty, write_through_a_loopback_line) {
    tty_setup();
    const int s = spl0();
    struct tty* tp = loopback();
    KT_ASSERT_EQ(ttyopen(tp, 0, 0), 0);
    KT_ASSERT_EQ(ttyldisc_open(tp, NODEV), 0);
    tp->termios.c_oflag = OPOST | ONLCR | OTABEXPAND;
    ndrained = 0;
    libkern::memset(drained, 0, sizeof drained);
    // 'a' moves to column 1, the tab becomes seven spaces up to column 8, and the newline goes out
    // as a return and a newline, which puts the column back to 0.
    char text[] = "a\tb\n";
    struct iovec iov = {text, 4};
    struct uio uio = {};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = 4;
    uio.uio_rw = UIO_WRITE;
    // The text lies in kernel memory, so the copy must not treat it as a user address.
    uio_setup_sysspace(&uio);
    KT_EXPECT_EQ(ttyldisc_write(tp, &uio, 0), 0);
    KT_EXPECT_EQ(uio.uio_resid, 0u);
    KT_EXPECT_STREQ(drained, "a       b\r\n");
    KT_EXPECT_EQ(tp->column, 0);
    KT_EXPECT_EQ(ttyldisc_close(tp, 0), 0);
    KT_EXPECT_EQ(ttyclose(tp), 0);
    release(tp);
    splx(s);
}

// A signal queued under tty_lock goes out from the soft-clock interrupt
// once the level drops; a group without members receives nothing, and the
// terminal leaves the queue.
KTEST(tty, signal_leaves_through_the_soft_interrupt) {
    tty_setup();
    const int s = spl0();
    struct tty* tp = loopback();
    static struct pgrp empty;
    tp->fg_group = &empty;
    mutex_enter(&tty_lock);
    ttysig(tp, TTYSIG_PG1, SIGINT);
    // The same signal is already pending, so the count stays at 1.
    ttysig(tp, TTYSIG_PG1, SIGINT);
    KT_EXPECT_EQ(tp->pending_count, 1);
    mutex_exit(&tty_lock);
    // Each pass sleeps one tick so that the soft interrupt can run; the bound of ten ends the test
    // with a failure, not a hang, if the signal never leaves.
    for (int i = 0; i < 10 && tp->pending_count != 0; i++) (void)kpause("ttysig", false, 1, nullptr);
    KT_EXPECT_EQ(tp->pending_count, 0);
    tp->fg_group = nullptr;
    release(tp);
    splx(s);
}

KTEST(tty, built_in_disciplines) {
    tty_setup();
    KT_EXPECT_EQ(ttyldisc_lookup("termios"), &termios_disc);
    KT_EXPECT_EQ(ttyldisc_lookup_bynum(2), &ntty_disc);
    KT_EXPECT_EQ(ttyldisc_lookup("slip"), static_cast<struct linedisc*>(nullptr));
}
