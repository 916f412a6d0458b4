// The MIDI device on the board over the test image's MIDI cable
// (dev/tests/midi_loop.cpp): what one end writes the other end reads, as
// messages (a note-on of velocity 0 read as a note-off, exclusive and
// real-time bytes through); after Active Sensing from a sender that then
// goes away, a blocked read ends with nothing within two periods; and the
// same from a user program (tests/user/midi_sense.c) through device nodes;
// and a note played by the sequencer on one end comes back to it as input
// from the other.

#include "dev/midivar.h"
#include "dev/sequencer.h"
#include "dev/sequencervar.h"
#include "dev/tests/midi_loop.h"
#include "kern/tests/kauth_test_support.h"
#include "kern/tests/running_clock.h"
#include "kern/tests/user_launch.h"
#include "lib/libkern/libkern.h"
#include "sys/clock_intr.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/lwp.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"

extern "C" const char user_midi_sense_elf[];
extern "C" const char user_midi_sense_elf_end[];

namespace {

using ktest_clock::running_clock;

int transfer(dev_t dev, uint8_t* buf, size_t n, enum uio_rw rw, int ioflag, size_t* done) {
    struct iovec iov = {buf, n};
    struct uio uio {};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = n;
    uio.uio_rw = rw;
    uio_setup_sysspace(&uio);
    const int error = rw == UIO_READ ? midiread(dev, &uio, ioflag) : midiwrite(dev, &uio, ioflag);
    *done = n - uio.uio_resid;
    return error;
}

// Reads without blocking until `want` bytes came or a second passed.
size_t read_for(dev_t dev, uint8_t* buf, size_t want) {
    size_t got = 0;
    for (int t = 0; t < 100 && got < want; t++) {
        size_t n = 0;
        (void)transfer(dev, buf + got, want - got, UIO_READ, IO_NDELAY, &n);
        got += n;
        if (got < want) kpause("midilp", false, 1, nullptr);
    }
    return got;
}

bool cable(dev_t* a, dev_t* b) {
    int u0, u1;
    midi_loop_attach(&u0, &u1);
    if (u0 < 0 || u1 < 0) return false;
    *a = devsw_dev(57, static_cast<uint32_t>(u0));
    *b = devsw_dev(57, static_cast<uint32_t>(u1));
    return true;
}

}  // namespace

KTEST_AT(midi_loop, input_comes_back, KTEST_POINT_ROOT) {
    running_clock clock;
    dev_t a, b;
    KT_ASSERT_TRUE(cable(&a, &b));
    KT_ASSERT_EQ(midiopen(a, FWRITE, 0, curlwp), 0);
    KT_ASSERT_EQ(midiopen(b, FREAD, 0, curlwp), 0);
    uint8_t out[] = {0x90, 0x3c, 0x40, 0x3c, 0x00, 0xf8, 0xf0, 0x01, 0x02, 0x03, 0xf7, 0xc0, 0x05, 0x06};
    size_t n = 0;
    KT_EXPECT_EQ(transfer(a, out, sizeof out, UIO_WRITE, 0, &n), 0);
    KT_EXPECT_EQ(n, sizeof out);
    const uint8_t want[] = {0x90, 0x3c, 0x40, 0x80, 0x3c, 0x40, 0xf8, 0xf0, 0x01, 0x02, 0x03, 0xf7, 0xc0, 0x05, 0xc0, 0x06};
    uint8_t in[32] = {};
    KT_EXPECT_EQ(read_for(b, in, sizeof want), sizeof want);
    KT_EXPECT_MEMEQ(in, want, sizeof want);
    int queued = -1;
    KT_EXPECT_EQ(midiioctl(b, FIONREAD, &queued, 0, curlwp), 0);
    KT_EXPECT_EQ(queued, 0);
    KT_EXPECT_EQ(midiclose(a, FWRITE, 0, curlwp), 0);
    KT_EXPECT_EQ(midiclose(b, FREAD, 0, curlwp), 0);
}

KTEST_AT(midi_loop, sensing_silence_ends_a_read, KTEST_POINT_ROOT) {
    running_clock clock;
    dev_t a, b;
    KT_ASSERT_TRUE(cable(&a, &b));
    KT_ASSERT_EQ(midiopen(a, FWRITE, 0, curlwp), 0);
    KT_ASSERT_EQ(midiopen(b, FREAD, 0, curlwp), 0);
    uint8_t out[] = {0xfe, 0xb0, 0x07, 0x64};
    size_t n = 0;
    KT_EXPECT_EQ(transfer(a, out, sizeof out, UIO_WRITE, 0, &n), 0);
    uint8_t in[8] = {};
    KT_EXPECT_EQ(read_for(b, in, 3), 3u);
    KT_EXPECT_EQ(in[0], 0xb0);
    // The sender's own sensing keeps the port alive while it is open.
    kpause("midilp", false, ms_to_ticks(900), nullptr);
    KT_EXPECT_EQ(transfer(b, in, sizeof in, UIO_READ, IO_NDELAY, &n), EWOULDBLOCK);
    // A last message, read at once, then the sender goes away before its
    // sensing is due again: the message is the last input.
    uint8_t last[] = {0xc0, 0x01};
    KT_EXPECT_EQ(transfer(a, last, sizeof last, UIO_WRITE, 0, &n), 0);
    KT_EXPECT_EQ(read_for(b, in, 2), 2u);
    KT_EXPECT_EQ(midiclose(a, FWRITE, 0, curlwp), 0);
    const int start = hardclock_ticks;
    KT_EXPECT_EQ(transfer(b, in, sizeof in, UIO_READ, 0, &n), 0);
    const int waited = hardclock_ticks - start;
    KT_EXPECT_EQ(n, 0u);
    printf("# silence ended the read after %d ticks\n", waited);
    KT_EXPECT_GE(waited, ms_to_ticks(MIDI_RCV_ASENSE_MS) - 3);
    KT_EXPECT_LE(waited, ms_to_ticks(2 * MIDI_RCV_ASENSE_MS) + 3);
    KT_EXPECT_EQ(midiclose(b, FREAD, 0, curlwp), 0);
}

KTEST_AT(midi_loop, user_program_reads_the_end, KTEST_POINT_ROOT) {
    dev_t a, b;
    KT_ASSERT_TRUE(cable(&a, &b));
    user_dev_nodes();
    {
        kauth_test::acting_as root(kauth_test::kRoot);
        const dev_t nodes[2] = {a, b};
        const char* const paths[2] = {"/dev/midilp0", "/dev/midilp1"};
        for (int i = 0; i < 2; i++) {
            register_t rv[2];
            const int e = do_sys_mknod(curlwp, paths[i], 0x2000 | 0600, nodes[i], rv, UIO_SYSSPACE);
            if (e == EEXIST) continue;
            KT_ASSERT_EQ(e, 0);
        }
    }
    static const char* const argv[] = {"midi_sense", "/dev/midilp0", "/dev/midilp1", nullptr};
    static const char* const envp[] = {nullptr};
    struct user_result r;
    KT_EXPECT_EQ(user_launch_as(user_midi_sense_elf, (size_t)(user_midi_sense_elf_end - user_midi_sense_elf), argv,
                                envp, 0, &r),
                 0);
    KT_EXPECT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_EQ(r.nenosys, 0);
}

KTEST_AT(midi_loop, sequencer_hears_the_other_end, KTEST_POINT_ROOT) {
    running_clock clock;
    dev_t a, b;
    KT_ASSERT_TRUE(cable(&a, &b));
    static bool seq_ready;
    if (!seq_ready) sequencerattach(1);
    seq_ready = true;
    const dev_t seq = devsw_dev(58, 0);
    KT_ASSERT_EQ(sequencer_cdevsw.d_open(seq, FREAD | FWRITE, 0, curlwp), 0);
    // Port 0 is the cable's first end: a note-on, channel 2.
    uint8_t ev[8] = {SEQ_CMD_CHN_VOICE, 0, 0x90, 2, 60, 100, 0, 0};
    struct iovec iov = {ev, sizeof ev};
    struct uio uio {};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = sizeof ev;
    uio.uio_rw = UIO_WRITE;
    uio_setup_sysspace(&uio);
    KT_EXPECT_EQ(sequencer_cdevsw.d_write(seq, &uio, 0), 0);
    // Back as a voice record from the other end's unit, after a time stamp.
    uint8_t in[8] = {};
    bool heard = false;
    for (int t = 0; t < 200 && !heard; t++) {
        struct iovec riov = {in, sizeof in};
        struct uio ruio {};
        ruio.uio_iov = &riov;
        ruio.uio_iovcnt = 1;
        ruio.uio_resid = sizeof in;
        ruio.uio_rw = UIO_READ;
        uio_setup_sysspace(&ruio);
        const int e = sequencer_cdevsw.d_read(seq, &ruio, IO_NDELAY);
        if (e == EWOULDBLOCK) {
            kpause("midilp", false, 1, nullptr);
            continue;
        }
        KT_ASSERT_EQ(e, 0);
        heard = in[0] == SEQ_CMD_CHN_VOICE;
    }
    KT_EXPECT_TRUE(heard);
    KT_EXPECT_EQ(in[1], static_cast<uint8_t>(devsw_minor(b) & 0x7f));
    KT_EXPECT_EQ(in[2], 0x90);
    KT_EXPECT_EQ(in[3], 2);
    KT_EXPECT_EQ(in[4], 60);
    KT_EXPECT_EQ(in[5], 100);
    KT_EXPECT_EQ(sequencer_cdevsw.d_close(seq, FREAD | FWRITE, 0, curlwp), 0);
    // The ports are free again.
    KT_EXPECT_EQ(midiopen(b, FREAD, 0, curlwp), 0);
    KT_EXPECT_EQ(midiclose(b, FREAD, 0, curlwp), 0);
}
