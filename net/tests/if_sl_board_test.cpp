// SLIP on the board: two units on two in-kernel terminal lines, the bytes
// one sends carried to the other by the test, with header compression on
// both, through the kernel's own soft interrupts.

#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/if_slvar.h"
#include "net/ppp-comp.h"
#include "net/tests/socket_setup.h"
#include "kern/tests/tty_board_support.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/sockio.h"
#include "sys/spl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/tty.h"

namespace {

// Roomy for one packet at a time: the longest segment is 40 + 257 bytes, so even with every byte
// escaped to two it stays under 600.
constexpr size_t kLineMax = 8192;

// A line whose driver keeps what it is given.
struct line {
    struct tty* tp;
    uint8_t out[kLineMax];
    size_t n;
};
line lines[2];

void keep_start(struct tty* tp) {
    // The line is found through drv_private, so make_line sets that before anything can start
    // output.
    line* l = static_cast<line*>(tp->drv_private);
    uint8_t buf[64];
    int got;
    while ((got = q_to_b(&tp->out_queue, buf, sizeof buf)) > 0) {
        // Bytes past kLineMax are dropped, but the queue is still drained to empty, so a full
        // buffer can't stall the terminal.
        for (int i = 0; i < got && l->n < kLineMax; i++) l->out[l->n++] = buf[i];
    }
    (void)ttypull(tp);
}

struct tty* make_line(line* l) {
    struct tty* tp = tty_alloc();
    tp->drv_private = l;
    tp->start_output = keep_start;
    ttychars(tp);
    tp->termios.c_cflag = CREAD | CLOCAL;
    tp->termios.out_speed = 115200;
    ttsetwater(tp);
    tty_attach(tp);
    l->tp = tp;
    l->n = 0;
    return tp;
}

// Takes over the caller's reference on lp: on success tp keeps it and the old discipline's is
// released; on failure lp's is released and the old discipline is opened again. Either way
// tp->disc names an opened discipline, unless that reopening fails, whose result is ignored.
int set_discipline(struct tty* tp, struct linedisc* lp) {
    (void)(*tp->disc->ld_close)(tp, 0);
    struct linedisc* old = tp->disc;
    if (const int error = (*lp->ld_open)(tp->device, tp); error != 0) {
        (void)(*old->ld_open)(tp->device, tp);
        ttyldisc_release(lp);
        return error;
    }
    mutex_spin_enter(&tty_lock);
    tp->disc = lp;
    mutex_spin_exit(&tty_lock);
    ttyldisc_release(old);
    return 0;
}

void slip_up() {
    socket_test_setup();
    ktest_terminals_up();
    // A null ifioctl is taken to mean the interface layer isn't set up yet, so its initialisers
    // don't run a second time.
    if (ifioctl == nullptr) {
        ifinit1();
        ifinit();
    }
    // A null le_prev means slip_disc is on no list yet, which keeps a repeated call from attaching
    // it twice.
    if (slip_disc.ld_link.le_prev == nullptr) slattach(1);
}

void put16(uint8_t* p, unsigned v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
void put32(uint8_t* p, uint32_t v) { put16(p, v >> 16), put16(p + 2, v & 0xffff); }
// Internet checksum over big-endian 16-bit words, starting from `sum`. An odd last byte counts as
// the high half of a word, so a lone 0xdb adds 0xdb00. Carries are folded back in before the
// complement is returned.
uint16_t fold(const uint8_t* p, size_t n, uint32_t sum) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
    if (n & 1) sum += uint32_t(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

// A TCP segment 203.0.113.1:1234 -> 203.0.113.2:80 of `dlen` bytes of
// `fill` (0xc0 and 0xdb need escaping), both checksums true.
struct mbuf* tcp_segment(uint32_t seq, uint16_t id, size_t dlen, uint8_t fill) {
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    m_clget(m, MBUF_WAIT);
    uint8_t* p = mtod(m, uint8_t*);
    const size_t len = 40 + dlen;
    memset(p, 0, 40);
    p[0] = 0x45;
    put16(p + 2, unsigned(len));
    put16(p + 4, id);
    p[8] = 64;
    p[9] = 6;
    put32(p + 12, 0xcb007101);
    put32(p + 16, 0xcb007102);
    // The checksum field must still be zero while it is summed, which the memset above ensures;
    // the TCP one below relies on the same.
    put16(p + 10, fold(p, 20, 0));
    uint8_t* t = p + 20;
    put16(t, 1234);
    put16(t + 2, 80);
    put32(t + 4, seq);
    put32(t + 8, 77);
    t[12] = 0x50;
    t[13] = 0x18;
    put16(t + 14, 4096);
    memset(t + 20, fill, dlen);
    const uint8_t pseudo[12] = {0xcb, 0, 0x71, 1, 0xcb, 0, 0x71, 2, 0, 6, uint8_t((20 + dlen) >> 8), uint8_t(20 + dlen)};
    // fold returns a complement, so it is inverted again to get the pseudo-header's plain sum as
    // the seed. The mask drops the upper bits that ~ sets after promotion to int.
    put16(t + 16, fold(t, 20 + dlen, ~fold(pseudo, 12, 0) & 0xffff));
    m->m_len = m->m_pkthdr.pktlen = int(len);
    return m;
}

// Lets pending soft interrupts run: the clock is not running yet at this
// point of start-up, so nothing may sleep for time.
void settle() {
    // Dropping to level zero lets the pending soft interrupts in; splx then restores the caller's
    // level.
    const int s = spl0();
    splx(s);
}

}  // namespace

KTEST_AT(slip, compressed_tcp_crosses_two_units, KTEST_POINT_ROOT) {
    slip_up();
    KT_ASSERT_EQ(if_clone_create("sl0"), 0);
    KT_ASSERT_EQ(if_clone_create("sl1"), 0);
    struct ifnet* a = ifunit("sl0");
    struct ifnet* b = ifunit("sl1");
    KT_ASSERT_TRUE(a != nullptr && b != nullptr);
    struct tty* ta = make_line(&lines[0]);
    struct tty* tb = make_line(&lines[1]);
    KT_ASSERT_EQ(set_discipline(ta, ttyldisc_lookup("slip")), 0);
    KT_ASSERT_EQ(set_discipline(tb, ttyldisc_lookup("slip")), 0);
    KT_EXPECT_EQ(ta->out_queue.cl_size, 3802);
    struct sl_softc* sa = static_cast<struct sl_softc*>(a->if_softc);
    // The sender is whichever unit took ta, so the test doesn't depend on the order in which units
    // are handed out.
    struct ifnet* tx = sa->sc_ttyp == ta ? a : b;
    struct ifnet* rx = tx == a ? b : a;
    tx->if_flags |= SC_COMPRESS;
    rx->if_flags |= SC_COMPRESS;

    struct sockaddr dst;
    memset(&dst, 0, sizeof dst);
    dst.sa_len = 16;
    dst.sa_family = AF_INET;
    constexpr int kSegments = 20;
    uint32_t seq = 1;
    size_t compressed = 0;
    for (int i = 0; i < kSegments; i++) {
        const size_t dlen = size_t(10 + 13 * i);
        // Starting empty for each segment puts the packet's first byte at the front, where the
        // check below looks for it.
        lines[0].n = 0;
        KT_ASSERT_EQ(sloutput(tx, tcp_segment(seq, uint16_t(i + 1), dlen, i & 1 ? 0xc0 : 0xdb), &dst, nullptr), 0);
        // Sequence numbers follow on without gaps and the IP id steps by one, the steady flow that
        // header compression handles best.
        seq += uint32_t(dlen);
        settle();
        KT_ASSERT_TRUE(lines[0].n >= 2);
        // A frame may open with a FRAME_END, in which case the packet type is in the second byte.
        const uint8_t first = lines[0].out[0] == FRAME_END ? lines[0].out[1] : lines[0].out[0];
        // A compressed TCP header is marked by the top bit; a plain IPv4 header starts with 0x45,
        // which has it clear.
        if ((first & 0x80) != 0) compressed++;
        for (size_t k = 0; k < lines[0].n; k++) (void)slinput(lines[0].out[k], tb);
        settle();
    }
    KT_EXPECT_EQ(tx->if_opackets, uint64_t(kSegments));
    // The first segment has to carry its full header to set up the connection state, leaving 19 of
    // the 20 compressed.
    KT_EXPECT_EQ(compressed, size_t(kSegments - 1));
    struct ifpppstatsreq st;
    KT_ASSERT_EQ(slioctl(rx, SIOCGPPPSTATS, &st), 0);
    KT_EXPECT_EQ(st.stats.p.ppp_ipackets, uint32_t(kSegments));
    KT_EXPECT_EQ(st.stats.vj.vjs_uncompressedin, 1u);
    KT_EXPECT_EQ(st.stats.vj.vjs_compressedin, uint32_t(kSegments - 1));
    KT_EXPECT_EQ(st.stats.vj.vjs_errorin, 0u);
    KT_EXPECT_EQ(rx->if_ierrors, rx->if_iqdrops);  // only IPv4 refusing them, if it did

    KT_EXPECT_EQ(set_discipline(tb, ttyldisc_lookup("termios")), 0);
    KT_EXPECT_EQ(tb->out_queue.cl_size, TTY_DEFAULT_QSIZE);
    KT_EXPECT_EQ(set_discipline(ta, ttyldisc_lookup("termios")), 0);
    // Both lines have left slip by now, so a count other than zero would mean set_discipline
    // leaked or over-released a reference.
    KT_EXPECT_EQ(slip_disc.ld_refs, 0);
    KT_EXPECT_EQ(if_clone_destroy("sl0"), 0);
    KT_EXPECT_EQ(if_clone_destroy("sl1"), 0);
    tty_detach(ta);
    tty_free(ta);
    tty_detach(tb);
    tty_free(tb);
}
