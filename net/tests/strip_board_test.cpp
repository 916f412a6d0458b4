// STRIP on the board: two units on two in-kernel terminal lines, the
// frames one sends carried to the other by the test, through the kernel's
// own soft interrupts, with the radio's probe answer and its texts.

#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "net/if_stripvar.h"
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

// Room for one captured frame with plenty to spare: the largest packet sent below is 1018 bytes.
// Bytes past this limit are dropped.
constexpr size_t kLineMax = 8192;

// A line whose driver keeps what it is given.
struct line {
    struct tty* tp;
    uint8_t out[kLineMax];
    // Bytes of out that are valid. Setting it to 0 starts a new capture; older bytes stay behind
    // it.
    size_t n;
};
line lines[2];

// The terminal's output routine. It empties the queue in pieces of up to 64 bytes, and goes on
// doing so when out is full, so a full capture never leaves output stuck in the queue. ttypull
// comes last, when the queue has been drained.
void keep_start(struct tty* tp) {
    line* l = static_cast<line*>(tp->drv_private);
    uint8_t buf[64];
    int got;
    while ((got = q_to_b(&tp->out_queue, buf, sizeof buf)) > 0) {
        for (int i = 0; i < got && l->n < kLineMax; i++) l->out[l->n++] = buf[i];
    }
    (void)ttypull(tp);
}

struct tty* make_line(line* l) {
    struct tty* tp = tty_alloc();
    tp->drv_private = l;
    tp->start_output = keep_start;
    ttychars(tp);
    // CLOCAL makes the line usable without carrier; otherwise stripoutput would refuse packets
    // with EHOSTUNREACH.
    tp->termios.c_cflag = CREAD | CLOCAL;
    tp->termios.out_speed = 115200;
    // The water marks depend on the output speed, so the speed is set first.
    ttsetwater(tp);
    tty_attach(tp);
    l->tp = tp;
    l->n = 0;
    return tp;
}

// Takes over the caller's reference to lp: on success it stays with the line and the old
// discipline's is released, on failure lp's is released and the old discipline is opened again. lp
// must not be null.
int set_discipline(struct tty* tp, struct linedisc* lp) {
    (void)(*tp->disc->ld_close)(tp, 0);
    struct linedisc* old = tp->disc;
    if (const int error = (*lp->ld_open)(tp->device, tp); error != 0) {
        (void)(*old->ld_open)(tp->device, tp);
        ttyldisc_release(lp);
        return error;
    }
    // The switch is made under the terminal lock, and the old discipline is released only
    // afterwards, so tp->disc never names one the line holds no reference to.
    mutex_spin_enter(&tty_lock);
    tp->disc = lp;
    mutex_spin_exit(&tty_lock);
    ttyldisc_release(old);
    return 0;
}

// Can be called repeatedly: a set ifioctl shows the interface layer is up, and a linked strip_disc
// shows the discipline is registered.
void strip_up() {
    socket_test_setup();
    ktest_terminals_up();
    if (ifioctl == nullptr) {
        ifinit1();
        ifinit();
    }
    // Made at start-up from the configuration's table.
    if (strip_disc.ld_link.le_prev == nullptr) stripattach(1);
}

void put16(uint8_t* p, unsigned v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }

// A UDP packet 203.0.113.1 -> 203.0.113.2 of `len` bytes: runs, zeros and
// carriage returns for the stuffing code.
struct mbuf* udp_packet(size_t len, uint16_t id) {
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    // The longer packets do not fit in a plain header mbuf, so a cluster is attached before the
    // data pointer is taken.
    m_clget(m, MBUF_WAIT);
    uint8_t* p = mtod(m, uint8_t*);
    memset(p, 0, len);
    p[0] = 0x45;
    put16(p + 2, unsigned(len));
    put16(p + 4, id);
    p[8] = 64;
    p[9] = 17;
    const uint8_t addrs[8] = {203, 0, 113, 1, 203, 0, 113, 2};
    memcpy(p + 12, addrs, 8);
    // Starts after 20 bytes of IPv4 and 8 of UDP header. Byte 28 is a carriage return, 29 is 3, 30
    // is zero, and 31 to 34 are a run of four 3s.
    for (size_t i = 28; i < len; i++) p[i] = uint8_t(i % 7 == 0 ? 0x0d : i % 5 == 0 ? 0 : i / 9);
    m->m_len = m->m_pkthdr.pktlen = int(len);
    return m;
}

// Dropping to priority 0 lets pending soft interrupts run before the old level is restored.
void settle() {
    const int s = spl0();
    splx(s);
}

bool has(const line& l, const char* text) {
    const size_t n = strlen(text);
    // The sum is compared, not l.n - n, which would wrap when the capture is shorter than the
    // text.
    for (size_t i = 0; i + n <= l.n; i++)
        if (memcmp(l.out + i, text, n) == 0) return true;
    return false;
}

}  // namespace

KTEST_AT(strip, frames_cross_two_units, KTEST_POINT_ROOT) {
    strip_up();
    KT_ASSERT_EQ(if_clone_create("strip0"), 0);
    KT_ASSERT_EQ(if_clone_create("strip1"), 0);
    struct ifnet* a = ifunit("strip0");
    struct ifnet* b = ifunit("strip1");
    KT_ASSERT_TRUE(a != nullptr && b != nullptr);
    struct tty* ta = make_line(&lines[0]);
    struct tty* tb = make_line(&lines[1]);
    KT_ASSERT_EQ(set_discipline(ta, ttyldisc_lookup("strip")), 0);
    KT_ASSERT_EQ(set_discipline(tb, ttyldisc_lookup("strip")), 0);
    KT_EXPECT_EQ(ta->out_queue.cl_size, 3300);
    // Each line starts with the modem reset.
    KT_EXPECT_EQ(lines[0].n, size_t(29));
    KT_EXPECT_TRUE(has(lines[0], "ate0q1dt**starmode\r"));
    struct strip_softc* sa = static_cast<struct strip_softc*>(a->if_softc);
    // Which unit an open picks depends on the order of the unit list, so the sender is found by
    // its terminal, not its name.
    struct ifnet* tx = sa->sc_ttyp == ta ? a : b;
    struct ifnet* rx = tx == a ? b : a;
    struct strip_softc* stx = static_cast<struct strip_softc*>(tx->if_softc);
    KT_EXPECT_EQ(stx->sc_radiostate, ST_DEAD);

    // The radio answers the probe.
    const char answer[] = "ERR_004\r";
    // The carriage return completes the text and has it parsed; the terminating zero is not sent.
    for (size_t k = 0; answer[k] != 0; k++) (void)stripinput(uint8_t(answer[k]), ta);
    KT_EXPECT_EQ(stx->sc_radiostate, ST_ALIVE);

    struct sockaddr_dl dst;
    memset(&dst, 0, sizeof dst);
    dst.sdl_len = sizeof dst;
    dst.sdl_family = AF_LINK;
    dst.sdl_alen = 4;
    // Written as hexadecimal digits in two halves, these give the "*1234-0506*" checked below.
    const uint8_t radio[4] = {0x12, 0x34, 0x05, 0x06};
    memcpy(dst.sdl_data, radio, 4);
    constexpr int kPackets = 12;
    for (int i = 0; i < kPackets; i++) {
        lines[0].n = 0;
        // From 28 bytes, headers alone, to 1018, within the interface's MTU of 1100.
        const size_t len = size_t(28 + 90 * i);
        KT_ASSERT_EQ(stripoutput(tx, udp_packet(len, uint16_t(i + 1)), reinterpret_cast<struct sockaddr*>(&dst), nullptr), 0);
        settle();
        // The frame header takes 15 bytes and the terminator one, so more than 16 means there is a
        // body.
        KT_ASSERT_TRUE(lines[0].n > 16);
        KT_EXPECT_EQ(memcmp(lines[0].out, "*1234-0506*SIP0", 15), 0);
        KT_EXPECT_EQ(lines[0].out[lines[0].n - 1], 0x0d);
        bool cr_inside = false;
        for (size_t k = 15; k + 1 < lines[0].n; k++) cr_inside |= lines[0].out[k] == 0x0d;
        KT_EXPECT_TRUE(!cr_inside);
        for (size_t k = 0; k < lines[0].n; k++) (void)stripinput(lines[0].out[k], tb);
        settle();
    }
    KT_EXPECT_EQ(tx->if_opackets, uint64_t(kPackets));
    KT_EXPECT_EQ(rx->if_ipackets, uint64_t(kPackets));
    KT_EXPECT_EQ(rx->if_ierrors, rx->if_iqdrops);  // only IPv4 refusing them, if it did

    // Both lines leave STRIP before the units are destroyed, because destroying a unit with a line
    // attached gives EBUSY.
    KT_EXPECT_EQ(set_discipline(tb, ttyldisc_lookup("termios")), 0);
    KT_EXPECT_EQ(tb->out_queue.cl_size, TTY_DEFAULT_QSIZE);
    KT_EXPECT_EQ(set_discipline(ta, ttyldisc_lookup("termios")), 0);
    KT_EXPECT_EQ(strip_disc.ld_refs, 0);
    KT_EXPECT_EQ(if_clone_destroy("strip0"), 0);
    KT_EXPECT_EQ(if_clone_destroy("strip1"), 0);
    tty_detach(ta);
    tty_free(ta);
    tty_detach(tb);
    tty_free(tb);
}
