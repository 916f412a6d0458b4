// Terminal input on the board: characters received at the terminal level
// edited into a line and read back, and a VTIME read timed by the real
// clock.

#include <machine/cpu.h>
#include <machine/intr.h>

#include "kern/tests/ktest_cpu.h"
#include "kern/tests/ktest_vm_setup.h"
#include "kern/tests/running_clock.h"
#include "lib/libkern/libkern.h"
#include "sys/clock_intr.h"
#include "kern/tests/tty_board_support.h"
#include "sys/ktest.h"
#include "sys/ktest_ktap.h"
#include "sys/ktest_points.h"
#include "sys/spl.h"
#include "sys/tty.h"
#include "sys/uio.h"
#include "sys/vnode.h"

namespace {

void tty_setup() { ktest_terminals_up(); }

// Holds at most 63 characters: record_start stops storing one short of the end, and the zeros set
// by open_line keep the text terminated for the string comparison.
char echoed[64];
size_t nechoed;

// Output hook of the line. It empties out_queue in pieces of up to 16 bytes; characters beyond the
// room in echoed are still taken off the queue, just not recorded.
void record_start(struct tty* tp) {
    uint8_t buf[16];
    int n;
    while ((n = q_to_b(&tp->out_queue, buf, sizeof buf)) > 0) {
        for (int i = 0; i < n && nechoed + 1 < sizeof echoed; i++) echoed[nechoed++] = static_cast<char>(buf[i]);
    }
    (void)ttypull(tp);
}

struct tty* open_line() {
    struct tty* tp = tty_alloc();
    tp->start_output = record_start;
    ttychars(tp);
    tp->termios.c_iflag = BRKINT | ICRNL | IXON | IXANY | IBELFULL;
    tp->termios.c_oflag = OPOST | ONLCR | OTABEXPAND;
    tp->termios.c_cflag = CREAD | CLOCAL;
    tp->termios.c_lflag = ECHOKILLERASE | ECHOE | ECHO | ECHOCARET | ISIG | ICANON | IEXTEN;
    tp->termios.out_speed = 9600;
    ttsetwater(tp);
    tty_attach(tp);
    nechoed = 0;
    libkern::memset(echoed, 0, sizeof echoed);
    if (ttyopen(tp, 0, 0) != 0 || ttyldisc_open(tp, NODEV) != 0) return nullptr;
    return tp;
}

// Undoes open_line in reverse: the line discipline goes first, and the memory is freed after the
// tty is detached.
void close_line(struct tty* tp) {
    (void)ttyldisc_close(tp, 0x4);
    (void)ttyclose(tp);
    tty_detach(tp);
    tty_free(tp);
}

// The count comes from what the read left over: with len 16 and 13 remaining, *n is 3. It is set
// on failure as well.
int read_line(struct tty* tp, char* buf, size_t len, int flag, size_t* n) {
    struct iovec iov = {buf, len};
    struct uio uio = {};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = len;
    uio.uio_rw = UIO_READ;
    uio_setup_sysspace(&uio);
    const int error = ttyldisc_read(tp, &uio, flag);
    *n = len - uio.uio_resid;
    return error;
}

}  // namespace

KTEST(tty_input, received_line_is_edited_and_read) {
    tty_setup();
    const int s = spl0();
    struct tty* tp = open_line();
    KT_ASSERT_NE(tp, static_cast<struct tty*>(nullptr));
    // The literal is split because a hex escape would otherwise take the c as a further digit. DEL
    // removes b and ICRNL turns the return into a newline, leaving "ac\n".
    const char typed[] = "ab\x7f" "c\r";
    const int rx = splvm();  // as a receive interrupt would
    // Stops before the literal's terminating NUL, so five characters are received.
    for (size_t i = 0; i + 1 < sizeof typed; i++) (void)ttyldisc_rint(static_cast<uint8_t>(typed[i]), tp);
    splx(rx);
    KT_EXPECT_EQ(curcpu()->ci_cpl, SPL_NONE);
    KT_EXPECT_STREQ(echoed, "ab\b \bc\r\n");
    char buf[16] = {};
    size_t n = 0;
    KT_EXPECT_EQ(read_line(tp, buf, sizeof buf, 0, &n), 0);
    KT_EXPECT_EQ(n, 3u);
    KT_EXPECT_MEMEQ(buf, "ac\n", 3);
    // The one line has been consumed, so a read that may not wait reports EWOULDBLOCK.
    KT_EXPECT_EQ(read_line(tp, buf, sizeof buf, IO_NDELAY, &n), EWOULDBLOCK);
    KT_EXPECT_EQ(curcpu()->ci_cpl, SPL_NONE);
    close_line(tp);
    splx(s);
}

KTEST(tty_input, time_limited_read_ends_after_silence) {
    tty_setup();
    running_clock clock;  // the timeout and the time counter need the hard clock
    KT_ASSERT_TRUE(clock.ok());
    const int s = spl0();
    struct tty* tp = open_line();
    KT_ASSERT_NE(tp, static_cast<struct tty*>(nullptr));
    // Without ICANON the read follows VMIN and VTIME instead of waiting for a line.
    tp->termios.c_lflag = 0;
    tp->termios.c_cc[VMIN] = 0;
    tp->termios.c_cc[VTIME] = 2;  // 0.2 s
    const int start = hardclock_ticks;
    char buf[4];
    // A value the read cannot leave behind, so the zero checked below must have been stored by
    // read_line.
    size_t n = 99;
    KT_EXPECT_EQ(read_line(tp, buf, sizeof buf, 0, &n), 0);
    KT_EXPECT_EQ(n, 0u);
    const int waited = hardclock_ticks - start;
    // VTIME counts tenths of a second, so 2 means hz / 5 ticks. At hz 100 that is 20, and 19 to 22
    // are accepted because the clock runs on its own.
    KT_EXPECT_GE(waited, hz / 5 - 1);
    KT_EXPECT_LE(waited, hz / 5 + 2);
    close_line(tp);
    splx(s);
}
