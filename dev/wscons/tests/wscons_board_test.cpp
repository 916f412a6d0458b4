// The event queue and the font registry on the board: a reader sleeping at
// the raised level until a callout's inject on the running clock, whole records with the
// board's 32-bit sizes, and the built-in font converted in place in the
// kernel image's own (writable) storage, reached through major 86.

#include "dev/wscons/wseventvar.h"
#include "dev/wsfont/wsfont.h"
#include "dev/wsfont/wsfont_internal.h"
#include "kern/tests/running_clock.h"
#include "lib/libkern/libkern.h"
#include "sys/callout.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"

namespace {

// Exercises the event queue and the font registry by calling the kernel functions directly, with
// no user process. Both queue tests share board_ev: they initialise it, inject events, read them
// back through read_into and finish it before returning, so no state passes between them. The font
// test takes a glyph's bytes, locks the font in the opposite bit order, compares, then locks it in
// the first order, which leaves the table as it was.
struct wseventvar board_ev;
callout_t inject_ch;

void inject_two(void* arg) {
    struct wsevent e[2] = {{WSCONS_EVENT_KEY_DOWN, 30, {}}, {WSCONS_EVENT_KEY_UP, 30, {}}};
    (void)wsevent_inject(static_cast<struct wseventvar*>(arg), e, 2);
}

// Wraps buf in a one-segment kernel-space uio. The byte count comes from what the read left in
// uio_resid, so it is set on failure too: 48 asked with 16 left gives 32.
int read_into(void* buf, size_t len, int flags, size_t* moved) {
    struct iovec iov = {buf, len};
    struct uio uio{};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = len;
    uio.uio_rw = UIO_READ;
    uio_setup_sysspace(&uio);
    const int error = wsevent_read(&board_ev, &uio, flags);
    *moved = len - uio.uio_resid;
    return error;
}

}  // namespace

KTEST(wsevent_board, sleeping_reader_woken_by_a_callout) {
    running_clock clock;
    KT_ASSERT_TRUE(clock.ok());
    wsevent_init(&board_ev, curlwp->l_proc);
    KT_ASSERT_TRUE(board_ev.q != nullptr);
    unsigned char buf[48];
    size_t moved = 0;
    // An empty queue must refuse a non-blocking read, which shows that the later blocking read
    // really has to sleep.
    KT_EXPECT_EQ(read_into(buf, sizeof buf, IO_NDELAY, &moved), EWOULDBLOCK);
    callout_init(&inject_ch, 0);
    // Armed before the blocking read, since nothing else would wake it.
    callout_reset(&inject_ch, 2, inject_two, &board_ev);
    const int error = read_into(buf, sizeof buf, 0, &moved);
    // Halted before board_ev is finished, so the handler cannot run on a dead queue if the read
    // returned early.
    callout_halt(&inject_ch, nullptr);
    callout_destroy(&inject_ch);
    KT_EXPECT_EQ(error, 0);
    KT_EXPECT_EQ(moved, 32u);  // two version 0 records
    struct owsevent got[2];
    libkern::memcpy(got, buf, sizeof got);
    KT_EXPECT_EQ(got[0].type, static_cast<u_int>(WSCONS_EVENT_KEY_DOWN));
    KT_EXPECT_EQ(got[1].type, static_cast<u_int>(WSCONS_EVENT_KEY_UP));
    KT_EXPECT_EQ(got[1].value, 30);
    // Both events came from one inject call and so carry one timestamp.
    KT_EXPECT_EQ(got[0].time.tv_nsec, got[1].time.tv_nsec);
    wsevent_fini(&board_ev);
}

KTEST(wsevent_board, a_part_record_stays_queued) {
    wsevent_init(&board_ev, curlwp->l_proc);
    KT_ASSERT_EQ(wsevent_setversion(&board_ev, WSEVENT_VERSION), 0);
    struct wsevent e[3] = {{2, 1, {}}, {2, 2, {}}, {2, 3, {}}};
    KT_ASSERT_EQ(wsevent_inject(&board_ev, e, 3), 0);
    // Room for one and a half 24-byte records: the read must move 24 bytes and leave the other 12
    // unused.
    unsigned char buf[36];
    size_t moved = 0;
    KT_EXPECT_EQ(read_into(buf, sizeof buf, IO_NDELAY, &moved), 0);
    KT_EXPECT_EQ(moved, 24u);
    KT_EXPECT_EQ(wsevent_count(&board_ev), 2);
    KT_EXPECT_EQ(board_ev.q[board_ev.get].value, 2);
    wsevent_fini(&board_ev);
}

KTEST(wsfont_board, builtin_font_turns_in_place_and_back) {
    wsfont_init();
    KT_EXPECT_EQ(cdevsw_lookup(devsw_dev(86, 0)), &wsfont_cdevsw);
    unsigned char before[16];
    libkern::memcpy(before, &bold8x16_data[('A' - 1) * 16], sizeof before);
    const int r2l = wsfont_find("Boldface", 8, 16, 0, WSDISPLAY_FONTORDER_R2L, WSDISPLAY_FONTORDER_L2R,
                                WSFONT_FIND_BITMAP);
    KT_ASSERT_NE(r2l, WSFONT_NOFONT);
    struct wsdisplay_font* f = nullptr;
    KT_ASSERT_EQ(wsfont_lock(r2l, &f), 0);
    // The same descriptor, not a converted copy, so the table itself shows the turned bits.
    KT_EXPECT_TRUE(f == &bold8x16);
    const unsigned char* now = &bold8x16_data[('A' - 1) * 16];
    for (int i = 0; i < 16; i++) {
        // Mirrors the byte: bit b goes to bit 7 - b, so 0x60 becomes 0x06.
        int rev = 0;
        for (int b = 0; b < 8; b++)
            if (before[i] & (1 << b)) rev |= 0x80 >> b;
        KT_EXPECT_EQ(now[i], rev);
    }
    KT_EXPECT_EQ(wsfont_unlock(r2l), 0);
    const int l2r = wsfont_make_cookie(r2l, WSDISPLAY_FONTORDER_L2R, WSDISPLAY_FONTORDER_L2R);
    KT_ASSERT_EQ(wsfont_lock(l2r, &f), 0);
    KT_EXPECT_MEMEQ(now, before, sizeof before);
    KT_EXPECT_EQ(wsfont_unlock(l2r), 0);
}
