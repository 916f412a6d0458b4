// Instruction cost of the terminal's two busy paths: one ordinary
// character received on a canonical line with echo (ttyinput, as a
// receive interrupt calls it), and 4 KiB of text written to a line whose
// other end drains each start's output at once (ttwrite).  Both lines
// live in the kernel; tools/bench-kernel.sh profiles ttyinput, the
// write and the drain inside it.

#include "kern/tests/ktest_cpu.h"
#include "kern/tests/ktest_vm_setup.h"
#include "lib/libkern/libkern.h"
#include "sys/file.h"
#include "sys/ktest.h"
#include "sys/spl.h"
#include "sys/tty.h"
#include "sys/uio.h"

namespace {

constexpr int kInputBatch = 64;  // characters between flushes, a short line
constexpr int kInputRounds = 32;
constexpr size_t kText = 4096;
constexpr int kLine = 64;        // a newline ends every 64 bytes of text
constexpr int kWriteRounds = 16;

alignas(64) uint8_t text[kText];
alignas(64) uint8_t scratch[256];                    // the other end's read buffer
alignas(64) uint8_t drained[kText + kText / kLine];  // with ONLCR's returns
size_t ndrained;

void setup() {
    ktest_early_setup();
    ktest_cpu::bring_up();
    if (termios_disc.ld_link.le_prev != nullptr) return;
    tty_init();
    ttyldisc_init();
}

// A transmitter still busy with an earlier character: the start leaves
// the queue alone.
void busy_start(struct tty*) {}

}  // namespace

extern "C" {

// The other end of the write line, reading all there is at each start
// into its buffer, as a reader's call would.
__attribute__((noinline)) void bench_tty_drain(struct tty* tp) {
    while (q_to_b(&tp->out_queue, scratch, sizeof scratch) > 0) {
    }
    (void)ttypull(tp);
}

// The same, keeping what it reads, for the checked write.
static void drain_kept(struct tty* tp) {
    int n;
    while ((n = q_to_b(&tp->out_queue, scratch, sizeof scratch)) > 0) {
        const size_t k = static_cast<size_t>(n) < sizeof drained - ndrained ? static_cast<size_t>(n)
                                                                            : sizeof drained - ndrained;
        libkern::memcpy(drained + ndrained, scratch, k);
        ndrained += k;
    }
    (void)ttypull(tp);
}

static int write_text(struct tty* tp) {
    struct iovec iov = {text, kText};
    struct uio uio = {};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = kText;
    uio.uio_rw = UIO_WRITE;
    uio_setup_sysspace(&uio);
    const int error = ttwrite(tp, &uio, 0);
    return error != 0 ? error : static_cast<int>(uio.uio_resid);
}

__attribute__((noinline)) int bench_tty_write_4k(struct tty* tp) { return write_text(tp); }

}  // extern "C"

namespace {

struct tty* open_line(void (*start)(struct tty*)) {
    struct tty* tp = tty_alloc();
    tp->start_output = start;
    ttychars(tp);
    tp->termios.c_iflag = BRKINT | ICRNL | IXON | IXANY | IBELFULL;
    tp->termios.c_oflag = OPOST | ONLCR | OTABEXPAND;
    tp->termios.c_cflag = CREAD | CLOCAL;
    tp->termios.c_lflag = ECHOKILLERASE | ECHOE | ECHO | ECHOCARET | ISIG | ICANON | IEXTEN;
    tp->termios.out_speed = 38400;
    ttsetwater(tp);
    tty_attach(tp);
    if (ttyopen(tp, 0, 0) != 0 || ttyldisc_open(tp, NODEV) != 0) {
        tty_detach(tp);
        tty_free(tp);
        return nullptr;
    }
    return tp;
}

void close_line(struct tty* tp) {
    (void)ttyldisc_close(tp, FREAD | FWRITE);
    (void)ttyclose(tp);
    tty_detach(tp);
    tty_free(tp);
}

}  // namespace

KTEST(bench, tty_input_canonical_echo) {
    setup();
    const int s = spl0();
    struct tty* tp = open_line(busy_start);
    KT_ASSERT_NE(tp, static_cast<struct tty*>(nullptr));
    for (int round = 0; round < kInputRounds; round++) {
        const int rx = splvm();  // as a receive interrupt would
        for (int i = 0; i < kInputBatch; i++) (void)ttyinput('a' + i % 26, tp);
        splx(rx);
        // Each character was filed and echoed, none became a line.
        KT_EXPECT_EQ(tp->raw_queue.cl_count, kInputBatch);
        KT_EXPECT_EQ(tp->out_queue.cl_count, kInputBatch);
        KT_EXPECT_EQ(tp->can_queue.cl_count, 0);
        mutex_enter(&tty_lock);
        ttyflush(tp, FREAD | FWRITE);
        tp->column = 0;
        mutex_exit(&tty_lock);
    }
    close_line(tp);
    splx(s);
}

KTEST(bench, tty_write_4k) {
    setup();
    for (size_t i = 0; i < kText; i++)
        text[i] = (i + 1) % kLine == 0 ? '\n' : static_cast<uint8_t>(' ' + i % kLine % 95);
    const int s = spl0();
    struct tty* tp = open_line(bench_tty_drain);
    KT_ASSERT_NE(tp, static_cast<struct tty*>(nullptr));
    int errors = 0;
    for (int round = 0; round < kWriteRounds; round++) errors |= bench_tty_write_4k(tp);
    KT_EXPECT_EQ(errors, 0);
    ndrained = 0;
    tp->start_output = drain_kept;
    KT_EXPECT_EQ(write_text(tp), 0);
    // The text came out whole, each newline after a return.
    KT_ASSERT_EQ(ndrained, sizeof drained);
    size_t at = 0;
    for (size_t i = 0; i < kText && errors == 0; i++) {
        if (text[i] == '\n' && drained[at++] != '\r') errors = 1;
        if (drained[at++] != text[i]) errors = 1;
    }
    KT_EXPECT_EQ(errors, 0);
    close_line(tp);
    splx(s);
}
