// The message buffer and the log device: adopting an area (kept or
// cleared), the ring dropping whole lines when full, reading it back,
// the readable count and the device's open rules.  Host and in-kernel;
// each test works on an area of its own and puts the buffer state back.

#include <stddef.h>
#include <stdint.h>

#include <machine/cpu.h>

#include "kern/subr_log_seam.h"
#include "lib/libkern/libkern.h"
#include "sys/ktest.h"
#include "sys/event.h"
#include "sys/msgbuf.h"
#include "sys/poll.h"
#include "sys/select.h"
#include "sys/systm.h"
#include "sys/uio.h"

namespace {

alignas(8) char area[8192];

// For its lifetime the buffer state is the test's, and put back after.
class WithMsgbuf {
public:
    WithMsgbuf()
        : p_(msgbufp), enabled_(msgbufenabled), mapped_(msgbufmapped), open_(log_open),
          pgid_(log_pgid), async_(log_async), tap_(prf_log_tap) {
        msgbufp = nullptr;
        msgbufenabled = msgbufmapped = 0;
        log_open = 0;
        log_pgid = 0;
        log_async = false;
        prf_log_tap = nullptr;
    }
    ~WithMsgbuf() {
        msgbufp = p_;
        msgbufenabled = enabled_;
        msgbufmapped = mapped_;
        log_open = open_;
        log_pgid = pgid_;
        log_async = async_;
        prf_log_tap = tap_;
    }
    WithMsgbuf(const WithMsgbuf&) = delete;
    WithMsgbuf& operator=(const WithMsgbuf&) = delete;

private:
    struct msgbuf* p_;
    int enabled_, mapped_, open_, pgid_;
    bool async_;
    void (*tap_)(int);
};

// The kernel's value; the host C library's header may have its own.

struct msgbuf* hdr() { return reinterpret_cast<struct msgbuf*>(area); }

// A cleared area of size bytes adopted as the buffer (an intact header
// left by an earlier test would be kept).
void fresh(size_t size) {
    libkern::memset(area, 0, sizeof area);
    initmsgbuf(area, size);
}

void put(const char* s) {
    while (*s != '\0') logputchar(static_cast<unsigned char>(*s++));
}

// Collects what logread_move hands on.
struct Sink {
    char buf[64];
    size_t n;
    int pieces;
    int fail_at;  // the piece that reports an error (0: none)
    const char* during;  // logged while the first piece is copied
};
int sink_move(const char* src, size_t n, void* arg) {
    Sink* s = static_cast<Sink*>(arg);
    if (++s->pieces == s->fail_at) return 14;  // EFAULT
    if (s->pieces == 1 && s->during != nullptr) put(s->during);
    for (size_t i = 0; i < n && s->n < sizeof s->buf; ++i) s->buf[s->n++] = src[i];
    return 0;
}

int readable() {
    int n = -1;
    KT_EXPECT_EQ(logioctl(0, FIONREAD, &n, 0, nullptr), 0);
    return n;
}

}  // namespace

KTEST(msgbuf, fresh_area) {
    WithMsgbuf w;
    libkern::memset(area, 0x5a, sizeof area);
    initmsgbuf(area, sizeof area);
    KT_EXPECT_EQ(msgbufp, hdr());
    KT_EXPECT_EQ(hdr()->msg_magic, MSG_MAGIC);
    KT_EXPECT_EQ(hdr()->msg_bufs, 8176);
    KT_EXPECT_EQ(hdr()->msg_bufx, 0);
    KT_EXPECT_EQ(hdr()->msg_bufr, 0);
    KT_EXPECT_EQ(area[sizeof area - 1], 0);  // the whole area cleared
    KT_EXPECT_EQ(msgbufenabled, 1);
    KT_EXPECT_EQ(msgbufmapped, 1);
}

KTEST(msgbuf, small_area_ignored) {
    WithMsgbuf w;
    initmsgbuf(area, 19);
    KT_EXPECT_EQ(msgbufp, static_cast<struct msgbuf*>(nullptr));
    KT_EXPECT_EQ(msgbufenabled, 0);
}

// A previous boot's header is kept when it is intact; any inconsistency
// clears the area.
KTEST(msgbuf, header_reuse_table) {
    struct Case {
        int32_t magic, bufx, bufr, bufs;
        bool kept;
    };
    const Case cases[] = {
        {MSG_MAGIC, 5, 2, 8176, true},
        {MSG_MAGIC, 8175, 0, 8176, true},
        {MSG_MAGIC, 5, 2, 8160, false},     // another size
        {MSG_MAGIC, 5, 8176, 8176, false},  // read index == size
        {MSG_MAGIC, 8176, 0, 8176, false},  // write index == size
        {MSG_MAGIC, -1, 0, 8176, false},
        {0x063062, 5, 2, 8176, false},
    };
    for (const Case& k : cases) {
        WithMsgbuf w;
        libkern::memset(area, 0, sizeof area);
        hdr()->msg_magic = k.magic;
        hdr()->msg_bufx = k.bufx;
        hdr()->msg_bufr = k.bufr;
        hdr()->msg_bufs = k.bufs;
        hdr()->msg_bufc[3] = 'q';
        initmsgbuf(area, sizeof area);
        KT_EXPECT_EQ(hdr()->msg_magic, MSG_MAGIC);
        KT_EXPECT_EQ(hdr()->msg_bufs, 8176);
        KT_EXPECT_EQ(hdr()->msg_bufx, k.kept ? k.bufx : 0);
        KT_EXPECT_EQ(hdr()->msg_bufr, k.kept ? k.bufr : 0);
        KT_EXPECT_EQ(hdr()->msg_bufc[3], k.kept ? 'q' : 0);
    }
}

// A 24-byte area: an 8-byte ring.  With "abc\n" and "def" in it (7
// bytes), the eighth character fills it and the whole first line goes.
KTEST(msgbuf, full_ring_drops_the_oldest_line) {
    WithMsgbuf w;
    fresh(MSGBUF_HDRSIZE + 8);
    put("abc\ndef");
    KT_EXPECT_EQ(hdr()->msg_bufr, 0);
    put("g");
    KT_EXPECT_EQ(hdr()->msg_bufx, 0);
    KT_EXPECT_EQ(hdr()->msg_bufr, 4);  // at the d
    KT_EXPECT_EQ(readable(), 4);       // "defg": wrapped count
    Sink s{};
    KT_ASSERT_EQ(logread_move(sizeof s.buf, LOG_IO_NDELAY, sink_move, &s), 0);
    KT_EXPECT_EQ(s.n, 4u);
    KT_EXPECT_MEMEQ(s.buf, "defg", 4);

    // A ring without any newline is emptied whole, and goes on working.
    put("0123456");
    put("7");
    KT_EXPECT_EQ(readable(), 0);
    KT_EXPECT_EQ(hdr()->msg_bufr, hdr()->msg_bufx);
    put("8");
    KT_EXPECT_EQ(readable(), 1);
}

KTEST(msgbuf, read_wraps_and_consumes) {
    WithMsgbuf w;
    fresh(MSGBUF_HDRSIZE + 8);
    put("abcdef");
    Sink s{};
    KT_ASSERT_EQ(logread_move(4, LOG_IO_NDELAY, sink_move, &s), 0);
    KT_EXPECT_MEMEQ(s.buf, "abcd", 4);
    put("ghi");  // the write index wraps: x = 1, r = 4
    KT_EXPECT_EQ(hdr()->msg_bufx, 1);
    KT_EXPECT_EQ(readable(), 1 - 4 + 8);
    s = Sink{};
    KT_ASSERT_EQ(logread_move(sizeof s.buf, 0, sink_move, &s), 0);
    KT_EXPECT_EQ(s.pieces, 2);  // to the end of the ring, then from its start
    KT_EXPECT_EQ(s.n, 5u);
    KT_EXPECT_MEMEQ(s.buf, "efghi", 5);
    KT_EXPECT_EQ(readable(), 0);
    // Empty and not to block.
    KT_EXPECT_EQ(logread_move(8, LOG_IO_NDELAY, sink_move, &s), EWOULDBLOCK);

    // A failed copy ends the read and consumes nothing of its piece.
    put("jklmnop");  // x = 0 after wrapping, r = 1
    KT_EXPECT_EQ(readable(), 7);
    s = Sink{};
    s.fail_at = 1;
    KT_EXPECT_EQ(logread_move(sizeof s.buf, 0, sink_move, &s), 14);
    KT_EXPECT_EQ(readable(), 7);
}

// The reader copies without the lock, so the ring may fill meanwhile and
// the writer move the read index past a dropped line.  Each case: the
// text in an 8-byte ring, the bytes asked for, what is logged during the
// copy, and what a second read then finds.
KTEST(msgbuf, ring_fills_during_a_read) {
    struct Case {
        const char* before;
        size_t resid;
        const char* during;
        const char* rest;
    };
    const Case cases[] = {
        {"abc\ndef", 2, "gh", "defgh"},  // dropped past what was read: d, e stay
        {"a\nbcdef", 7, "X", "X"},       // dropped within what was read
        {"abcdef", 3, nullptr, "def"},   // no writer: the plain case
    };
    for (const Case& k : cases) {
        WithMsgbuf w;
        fresh(MSGBUF_HDRSIZE + 8);
        put(k.before);
        Sink s{};
        s.during = k.during;
        KT_ASSERT_EQ(logread_move(k.resid, LOG_IO_NDELAY, sink_move, &s), 0);
        KT_EXPECT_EQ(s.n, k.resid);
        Sink t{};
        KT_ASSERT_EQ(logread_move(sizeof t.buf, LOG_IO_NDELAY, sink_move, &t), 0);
        t.buf[t.n] = '\0';
        KT_EXPECT_STREQ(t.buf, k.rest);
    }
}

KTEST(msgbuf, log_output_reaches_the_buffer) {
    WithMsgbuf w;
    fresh(sizeof area);
    log_open = 1;  // keeps the text off the console
    log(LOG_NOTICE, "disk %d\r\x7f!\n", 3);
    log_open = 0;
    Sink s{};
    KT_ASSERT_EQ(logread_move(sizeof s.buf, LOG_IO_NDELAY, sink_move, &s), 0);
    // The priority prefix; carriage return and DEL are never stored.
    KT_EXPECT_EQ(s.n, 11u);
    KT_EXPECT_MEMEQ(s.buf, "<5>disk 3!\n", 11);
}

KTEST(msgbuf, overwritten_header_stops_storing) {
    WithMsgbuf w;
    fresh(MSGBUF_HDRSIZE + 8);
    hdr()->msg_magic = 0;
    put("x");
    KT_EXPECT_EQ(msgbufenabled, 0);
    KT_EXPECT_EQ(hdr()->msg_bufc[0], 0);
    int index = -1;
    KT_EXPECT_FALSE(prf_msgbuf_write_index(&index));
}

KTEST(msgbuf, stray_index_with_good_magic_stays_inside) {
    WithMsgbuf w;
    fresh(MSGBUF_HDRSIZE + 8);
    area[MSGBUF_HDRSIZE + 8] = '#';  // just past the ring
    hdr()->msg_bufx = 8;
    hdr()->msg_bufr = 100;
    put("z");
    KT_EXPECT_EQ(area[MSGBUF_HDRSIZE + 8], '#');
    KT_EXPECT_EQ(hdr()->msg_bufc[0], 'z');
    KT_EXPECT_EQ(readable(), 1);
}

// The size field alone overwritten, magic intact: the ring it describes
// is not the area's, so the buffer is dropped as with a bad magic, and
// nothing lands past the area.
KTEST(msgbuf, stray_size_with_good_magic_stops_storing) {
    static const int32_t kBufs[] = {4096, 4, 0, -8};
    for (int32_t bufs : kBufs) {
        WithMsgbuf w;
        fresh(MSGBUF_HDRSIZE + 8);
        area[MSGBUF_HDRSIZE + 8] = '#';  // just past the ring
        put("abcdefg");
        hdr()->msg_bufs = bufs;
        hdr()->msg_bufx = 8;  // past the ring, inside the larger one
        put("z");
        KT_EXPECT_EQ(area[MSGBUF_HDRSIZE + 8], '#');
        KT_EXPECT_EQ(msgbufenabled, 0);
        int index = -1;
        KT_EXPECT_FALSE(prf_msgbuf_write_index(&index));
        KT_EXPECT_EQ(readable(), 0);
        Sink s{};
        KT_EXPECT_EQ(logread_move(sizeof s.buf, LOG_IO_NDELAY, sink_move, &s), ENXIO);
        KT_EXPECT_EQ(s.n, 0u);
        KT_EXPECT_EQ(logopen(0, 0, 0, nullptr), ENXIO);
        KT_EXPECT_EQ(log_open, 0);
    }
}

// A stray read index with the rest intact: the read starts again at the
// ring's start rather than outside it.
KTEST(msgbuf, stray_read_index_reads_inside) {
    WithMsgbuf w;
    fresh(MSGBUF_HDRSIZE + 8);
    put("abc");
    hdr()->msg_bufr = 100;
    Sink s{};
    KT_ASSERT_EQ(logread_move(sizeof s.buf, LOG_IO_NDELAY, sink_move, &s), 0);
    KT_EXPECT_EQ(s.n, 3u);
    KT_EXPECT_MEMEQ(s.buf, "abc", 3);
    KT_EXPECT_EQ(readable(), 0);
}

KTEST(msgbuf, open_rules) {
    WithMsgbuf w;
    // No buffer (or a broken one): ENXIO, and the device is not left open.
    KT_EXPECT_EQ(logopen(0, 0, 0, nullptr), ENXIO);
    KT_EXPECT_EQ(log_open, 0);
    initmsgbuf(area, sizeof area);
    hdr()->msg_magic = 1;
    KT_EXPECT_EQ(logopen(0, 0, 0, nullptr), ENXIO);
    KT_EXPECT_EQ(log_open, 0);
    KT_EXPECT_EQ(msgbufenabled, 0);

    initmsgbuf(area, sizeof area);
    KT_EXPECT_EQ(logopen(0, 0, 0, nullptr), 0);
    KT_EXPECT_EQ(log_open, 1);
    KT_EXPECT_EQ(logopen(0, 0, 0, nullptr), EBUSY);
    int on = 1;
    KT_EXPECT_EQ(logioctl(0, FIOASYNC, &on, 0, nullptr), 0);
    KT_EXPECT_TRUE(log_async);
    KT_EXPECT_EQ(logioctl(0, FIONBIO, &on, 0, nullptr), 0);
    KT_EXPECT_EQ(logioctl(0, 0x20007471, &on, 0, nullptr), EPASSTHROUGH);
    KT_EXPECT_EQ(logclose(0, 0, 0, nullptr), 0);
    KT_EXPECT_EQ(log_open, 0);
    KT_EXPECT_FALSE(log_async);
    KT_EXPECT_EQ(logopen(0, 0, 0, nullptr), 0);
    KT_EXPECT_EQ(logclose(0, 0, 0, nullptr), 0);
}

KTEST_TARGET(msgbuf, header_layout) {
    KT_EXPECT_EQ(sizeof(int32_t) * 4, static_cast<size_t>(MSGBUF_HDRSIZE));
    KT_EXPECT_EQ(offsetof(struct msgbuf, msg_bufc), static_cast<size_t>(16));
}

// The device's read: the text through a uio into the caller's buffer,
// consumed; an empty buffer does not block a non-blocking read.
KTEST(msgbuf, logread_through_uio) {
    WithMsgbuf w;
    fresh(MSGBUF_HDRSIZE + 8);
    char buf[16] = {};
    struct iovec iov = {buf, sizeof buf};
    struct uio uio = {&iov, 1, 0, sizeof buf, UIO_READ, nullptr};
    uio_setup_sysspace(&uio);
    KT_EXPECT_EQ(logread(0, &uio, LOG_IO_NDELAY), EWOULDBLOCK);
    KT_EXPECT_EQ(uio.uio_resid, sizeof buf);

    put("abcdef");
    KT_ASSERT_EQ(logread(0, &uio, LOG_IO_NDELAY), 0);
    put("ghi");  // wraps
    KT_ASSERT_EQ(logread(0, &uio, 0), 0);
    KT_EXPECT_EQ(uio.uio_resid, sizeof buf - 9);
    KT_EXPECT_MEMEQ(buf, "abcdefghi", 9);
    KT_EXPECT_EQ(readable(), 0);
}

// poll and the read event filter report text as it comes and goes, the
// filter's data being the readable count, wrapped or not.
KTEST(msgbuf, poll_and_read_filter) {
    WithMsgbuf w;
    fresh(MSGBUF_HDRSIZE + 8);
    struct lwp* l = curlwp;
    KT_EXPECT_EQ(logpoll(0, POLLIN | POLLRDNORM | POLLOUT, l), 0);

    struct knote kn{};
    kn.kn_kevent.filter = EVFILT_WRITE;
    KT_EXPECT_EQ(logkqfilter(0, &kn), EINVAL);
    struct knote* const first = log_selp.sel_klist.slh_first;
    kn.kn_kevent.filter = EVFILT_READ;
    KT_ASSERT_EQ(logkqfilter(0, &kn), 0);
    KT_EXPECT_EQ(kn.kn_fop, &logread_filtops);
    KT_EXPECT_EQ(log_selp.sel_klist.slh_first, &kn);
    KT_EXPECT_EQ(kn.kn_fop->f_event(&kn, 0), 0);

    put("abcd");
    KT_EXPECT_EQ(logpoll(0, POLLIN | POLLOUT, l), POLLIN);
    KT_EXPECT_EQ(logpoll(0, POLLRDNORM, l), POLLRDNORM);
    KT_EXPECT_EQ(logpoll(0, POLLOUT, l), 0);
    KT_EXPECT_EQ(kn.kn_fop->f_event(&kn, 0), 1);
    KT_EXPECT_EQ(kn.kn_kevent.data, 4);

    Sink s{};
    KT_ASSERT_EQ(logread_move(3, LOG_IO_NDELAY, sink_move, &s), 0);
    put("efgh");  // x wraps to 0, r = 3
    KT_EXPECT_EQ(kn.kn_fop->f_event(&kn, NOTE_SUBMIT), 1);
    KT_EXPECT_EQ(kn.kn_kevent.data, 5);

    s = Sink{};
    KT_ASSERT_EQ(logread_move(sizeof s.buf, LOG_IO_NDELAY, sink_move, &s), 0);
    KT_EXPECT_EQ(logpoll(0, POLLIN, l), 0);
    KT_EXPECT_EQ(kn.kn_fop->f_event(&kn, 0), 0);

    kn.kn_fop->f_detach(&kn);
    KT_EXPECT_EQ(log_selp.sel_klist.slh_first, first);
}
