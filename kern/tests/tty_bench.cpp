// Instruction cost of the terminal's two busy paths: one ordinary
// character received on a canonical line with echo (ttyinput, as a
// receive interrupt calls it), and 4 KiB of text written to a terminal
// whose other end reads it as it comes: a pseudo-terminal slave with a
// thread reading the master, and for the line discipline's own share a
// line in the kernel whose start routine reads each start's output at
// once.  tools/bench-kernel.sh profiles them.

#include "kern/tests/ktest_cpu.h"
#include "kern/tests/ktest_vm_setup.h"
#include "kern/tests/tty_board_support.h"
#include "lib/libkern/libkern.h"
#include "sys/conf.h"
#include "sys/file.h"
#include "sys/ktest.h"
#include "sys/kthread.h"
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

void setup() { ktest_terminals_up(); }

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

// ---- The same text to a pseudo-terminal slave, a thread of its own
// reading the master as the text comes: the write sleeps each time the
// queue fills, and the master's reads and the switches count in its
// figure.

namespace {

constexpr int kPty = 0;
constexpr size_t kMasterRead = 256;

volatile bool reader_stop;
volatile bool reader_done;
volatile bool reader_keep;  // the reader keeps what it reads (the checked write)
volatile size_t reader_total;

void master_reader(void* arg) {
    const dev_t mdev = *static_cast<const dev_t*>(arg);
    const struct cdevsw* const d = cdevsw_lookup(mdev);
    while (!reader_stop) {
        struct iovec iov = {scratch, kMasterRead};
        struct uio uio = {};
        uio.uio_iov = &iov;
        uio.uio_iovcnt = 1;
        uio.uio_resid = kMasterRead;
        uio.uio_rw = UIO_READ;
        uio_setup_sysspace(&uio);
        if ((*d->d_read)(mdev, &uio, 0) != 0) break;
        const size_t n = kMasterRead - uio.uio_resid;
        if (reader_keep) {
            const size_t k = n < sizeof drained - ndrained ? n : sizeof drained - ndrained;
            libkern::memcpy(drained + ndrained, scratch, k);
            ndrained += k;
        }
        reader_total = reader_total + n;
    }
    reader_done = true;
    kthread_exit(0);
}

int pty_write(dev_t sdev, const uint8_t* buf, size_t len) {
    struct iovec iov = {const_cast<uint8_t*>(buf), len};
    struct uio uio = {};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = len;
    uio.uio_rw = UIO_WRITE;
    uio_setup_sysspace(&uio);
    const int error = (*cdevsw_lookup(sdev)->d_write)(sdev, &uio, 0);
    return error != 0 ? error : static_cast<int>(uio.uio_resid);
}

}  // namespace

extern "C" __attribute__((noinline)) int bench_pty_write_4k(dev_t sdev) { return pty_write(sdev, text, kText); }

KTEST(bench, pty_write_4k) {
    setup();
    ktest_cpu::fixture cf;
    if (pt_softc == nullptr) ptyattach(0);
    for (size_t i = 0; i < kText; i++)
        text[i] = (i + 1) % kLine == 0 ? '\n' : static_cast<uint8_t>(' ' + i % kLine % 95);
    static dev_t mdev;
    mdev = pty_makedev('p', kPty);
    const dev_t sdev = pty_makedev('t', kPty);
    KT_ASSERT_EQ((*cdevsw_lookup(mdev)->d_open)(mdev, FREAD | FWRITE, 0, curlwp), 0);
    KT_ASSERT_EQ((*cdevsw_lookup(sdev)->d_open)(sdev, FREAD | FWRITE | FNONBLOCK, 0, curlwp), 0);
    reader_stop = false;
    reader_done = false;
    reader_keep = true;
    reader_total = 0;
    ndrained = 0;
    struct lwp* reader = nullptr;
    KT_ASSERT_EQ(kthread_create(lwp0.l_priority, KTHREAD_MPSAFE, nullptr, master_reader, &mdev, &reader, "ptcread"), 0);
    // The checked write: the text came out whole, each newline after a
    // return.
    KT_EXPECT_EQ(pty_write(sdev, text, kText), 0);
    for (int i = 0; i < 10000 && reader_total < sizeof drained; i++) yield();
    KT_ASSERT_EQ(reader_total, sizeof drained);
    int errors = 0;
    size_t at = 0;
    for (size_t i = 0; i < kText && errors == 0; i++) {
        if (text[i] == '\n' && drained[at++] != '\r') errors = 1;
        if (drained[at++] != text[i]) errors = 1;
    }
    KT_EXPECT_EQ(errors, 0);
    reader_keep = false;
    for (int round = 0; round < kWriteRounds; round++) errors |= bench_pty_write_4k(sdev);
    KT_EXPECT_EQ(errors, 0);
    for (int i = 0; i < 10000 && reader_total < (kWriteRounds + 1) * sizeof drained; i++) yield();
    KT_EXPECT_EQ(reader_total, (kWriteRounds + 1) * sizeof drained);
    reader_stop = true;
    const uint8_t nl = '\n';
    KT_EXPECT_EQ(pty_write(sdev, &nl, 1), 0);
    for (int i = 0; i < 10000 && !reader_done; i++) yield();
    KT_EXPECT_TRUE(reader_done);
    (void)(*cdevsw_lookup(sdev)->d_close)(sdev, FREAD | FWRITE, 0, curlwp);
    (void)(*cdevsw_lookup(mdev)->d_close)(mdev, FREAD | FWRITE, 0, curlwp);
}
