// PPP on a terminal line: the "ppp" line discipline.  Frames the unit's
// output in asynchronous HDLC-like framing (RFC 1662: flag 0x7e, escape
// 0x7d with bit 0x20 inverted, FCS-16) onto the output queue, turns
// received characters back into frames for the unit, serves the daemon's
// reads, writes and the escape-map ioctls, and hands whole frames to a
// terminal driver that frames them itself (SC_SYNC).
//
// Levels: the receive state (sc_m, sc_mc, sc_mp, sc_ilen, sc_fcs) belongs
// to the receive path, which the terminal calls at its interrupt level or
// a soft level below; whoever else touches it (open, the receive-unit
// ioctl, relinquish) raises to the terminal level first.  The receive
// path changes its bits of sc_flags (SC_FLUSH, SC_ESCAPED, SC_PKTLOST,
// SC_RCV_*) in place (rcv_set).  The output state (sc_outm, sc_outfcs,
// SC_TIMEOUT) is under tty_lock.  On this machine the terminal and network
// levels are one, so the network-level sections of the unit agree.

#include "net/ppp_tty.h"

#include <machine/intr.h>

#include "lib/libkern/libkern.h"
#include "net/bpf.h"
#include "net/if_ppp.h"
#include "net/if_pppvar.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/spl.h"
#include "sys/systm.h"
#include "sys/tty.h"
#include "sys/uio.h"
#include "sys/vnode.h"

namespace {

constexpr unsigned kDltPpp = 50;        // capture link type while a line is attached
constexpr unsigned kDltNull = 0;
constexpr int kMaxRcvFramePullup = 200;  // bytes made contiguous of a driver's frame
constexpr int kFrameOverhead = PPP_HDRLEN + PPP_FCSLEN;

// RFC 1662's table for the polynomial x^16 + x^12 + x^5 + 1 (reversed 0x8408).
// Words rather than halfwords: the board loads a word with a scaled index
// in one instruction.
struct fcs_table {
    uint32_t v[256];
    constexpr uint32_t operator[](unsigned i) const { return v[i]; }
};
consteval fcs_table make_fcstab() {
    fcs_table t{};
    for (unsigned b = 0; b < 256; b++) {
        unsigned v = b;
        for (int i = 0; i < 8; i++) v = (v & 1) != 0 ? (v >> 1) ^ 0x8408 : v >> 1;
        t.v[b] = v;
    }
    return t;
}
constexpr fcs_table fcstab = make_fcstab();
static_assert(fcstab[1] == 0x1189 && fcstab[0x80] == 0x8408 && fcstab[255] == 0x0f78, "RFC 1662 fcstab");

// Bit n set when n has an odd number of one bits.
struct parity_table {
    uint32_t v[8];
    constexpr uint32_t operator[](unsigned i) const { return v[i]; }
};
consteval parity_table make_paritytab() {
    parity_table t{};
    for (unsigned n = 0; n < 256; n++)
        if (__builtin_popcount(n) & 1) t.v[n >> 5] |= 1u << (n & 31);
    return t;
}
constexpr parity_table paritytab = make_paritytab();
static_assert(paritytab[0] == 0x96696996u, "parity of 0x00-0x1f");

static_assert(SC_RCV_B7_1 == SC_RCV_B7_0 << 1 && SC_RCV_ODDP == SC_RCV_EVNP << 1, "kind bits by shifting");

// fcs is below 0x10000 and stays so.
inline uint32_t fcs_step(uint32_t fcs, uint8_t c) { return (fcs >> 8) ^ fcstab[(fcs ^ c) & 0xff]; }

inline bool escape_p(const uint32_t* map, uint8_t c) { return (map[c >> 5] & (1u << (c & 31))) != 0; }

inline struct ppp_softc* unit_of(struct tty* tp) { return static_cast<struct ppp_softc*>(tp->disc_private); }

// The input mbufs are packet-header mbufs, with a cluster when one was to
// be had (pppgetm).
inline char* area_start(struct mbuf* m) {
    if ((m->m_flags & M_EXT) != 0) return m_ext_of(m)->ext_buf;
    return (m->m_flags & M_PKTHDR) != 0 ? m->m_pktdat : m->m_dat;
}
inline int area_size(const struct mbuf* m) {
    if ((m->m_flags & M_EXT) != 0) return static_cast<int>(m_ext_of(m)->ext_size);
    return (m->m_flags & M_PKTHDR) != 0 ? MHLEN : MLEN;
}

int chain_length(const struct mbuf* m) {
    int len = 0;
    for (; m != nullptr; m = m->m_next) len += m->m_len;
    return len;
}

bool debug(const struct ppp_softc* sc) { return (sc->sc_flags & SC_DEBUG) != 0; }
const char* name(const struct ppp_softc* sc) { return sc->sc_if.if_xname; }

// One receive error: counted once per bad frame.
void count_ierror(struct ppp_softc* sc) {
    sc->sc_if.if_ierrors++;
    sc->sc_stats.ppp_ierrors++;
}

// The bytes as two lowercase hexadecimal digits and a blank each, one
// line; those whose bit is set in hidden show as "xx".
void pppdumpb(const uint8_t* b, int n, uint64_t hidden) {
    char line[3 * PPP_RAWIN_SIZE + 1];
    static constexpr char digits[] = "0123456789abcdef";
    char* p = line;
    for (int i = 0; i < n && i < PPP_RAWIN_SIZE; i++) {
        const bool hide = (hidden >> i & 1) != 0;
        *p++ = hide ? 'x' : digits[b[i] >> 4];
        *p++ = hide ? 'x' : digits[b[i] & 15];
        *p++ = ' ';
    }
    *p = '\0';
    kern::printf("%s\n", line);
}

// A full or flushed raw record: printed when the daemon asked for
// raw-input logs, and started again.
// Marks the record's positions of the PAP request still arriving as
// hidden, up to the fill position.
void rawin_hide_upto_start(struct ppp_softc* sc) {
    for (unsigned i = sc->sc_rawin_hide; i < sc->sc_rawin_start && i < PPP_RAWIN_SIZE; i++)
        sc->sc_rawin_hidden |= uint64_t{1} << i;
}

// A PAP request ended at its flag.
void rawin_hide_end(struct ppp_softc* sc) {
    if (sc->sc_rawin_hide >= PPP_RAWIN_SIZE) return;
    rawin_hide_upto_start(sc);
    sc->sc_rawin_hide = PPP_RAWIN_SIZE;
}

void ppplog_wrap(struct ppp_softc* sc, bool flush) {
    const bool open = sc->sc_rawin_hide < PPP_RAWIN_SIZE;
    if (open) rawin_hide_upto_start(sc);
    if ((sc->sc_flags & (SC_LOG_RAWIN | SC_LOG_FLUSH)) != 0) {
        kern::printf("%s input: ", name(sc));
        pppdumpb(sc->sc_rawin.buf, sc->sc_rawin_start, sc->sc_rawin_hidden);
    }
    sc->sc_rawin_hidden = 0;
    if (flush) sc->sc_rawin.count = 0;
    // A request still arriving goes on into the next record.
    if (open) sc->sc_rawin_hide = 0;
    sc->sc_rawin_start = 0;
}

// The receive path's fast stores leave the raw record's count behind its
// position: the count is at least the position until a flush.
inline void rawin_catch_up(struct ppp_softc* sc) {
    if (sc->sc_rawin.count < sc->sc_rawin_start) sc->sc_rawin.count = sc->sc_rawin_start;
}

// Stores c (>= 0) in the raw record, or flushes it (c = -1).  Every
// received character passes here, so the store is inline.
inline void ppplogchar(struct ppp_softc* sc, int c) {
    if (c >= 0) {
        rawin_catch_up(sc);
        const unsigned pos = sc->sc_rawin_start;
        sc->sc_rawin.buf[pos] = static_cast<uint8_t>(c);
        if (sc->sc_rawin.count < PPP_RAWIN_SIZE) sc->sc_rawin.count++;
        if (__builtin_expect(pos + 1 >= PPP_RAWIN_SIZE, 0)) {
            sc->sc_rawin_start = PPP_RAWIN_SIZE;
            ppplog_wrap(sc, false);
        } else {
            sc->sc_rawin_start = static_cast<uint8_t>(pos + 1);
        }
    } else if (sc->sc_rawin_start > 0) {
        ppplog_wrap(sc, true);
    }
}

// Flag changes of the receive path.  Every other writer of sc_flags runs
// at a lower base level and makes its change at the highest level (the
// unit) or under tty_lock (the output path), so neither can the receive
// path break into their changes nor they into its: it needs no raise.
inline void rcv_set(struct ppp_softc* sc, uint32_t bits) { sc->sc_flags |= bits; }
inline void rcv_clear(struct ppp_softc* sc, uint32_t bits) { sc->sc_flags &= ~bits; }

// Whether the chain is a PAP Authenticate-Request (PPP header first): its
// name and secret are never printed.
bool pap_request(struct mbuf* m) {
    uint8_t h[5];
    if (chain_length(m) < 5) return false;
    m_copydata(m, 0, 5, h);
    return h[2] == 0xc0 && h[3] == 0x23 && h[4] == 1;
}

// 16 bytes of the chain a line, in hexadecimal and as characters.  The
// request data of a PAP Authenticate-Request shows as "xx".
void pppdumpframe(struct ppp_softc* sc, struct mbuf* m, int transmit) {
    constexpr int kPapShown = PPP_HDRLEN + 4;  // PPP header, code, id, length
    const bool redact = pap_request(m);
    int off = 0;
    const uint8_t* p = m != nullptr ? mtod(m, const uint8_t*) : nullptr;
    int left = m != nullptr ? m->m_len : 0;
    for (;;) {
        uint8_t b[16];
        int n = 0;
        while (n < 16 && m != nullptr) {
            if (left == 0) {
                m = m->m_next;
                if (m != nullptr) {
                    p = mtod(m, const uint8_t*);
                    left = m->m_len;
                }
                continue;
            }
            b[n++] = *p++;
            left--;
        }
        if (n == 0) return;
        char line[16 * 3 + 16 + 1];
        char* q = line;
        for (int i = 0; i < 16; i++) {
            if (i >= n) {
                q += kern::snprintf(q, 4, "   ");
            } else if (redact && off + i >= kPapShown) {
                q += kern::snprintf(q, 4, "xx ");
            } else {
                q += kern::snprintf(q, 4, "%02x ", b[i]);
            }
        }
        for (int i = 0; i < n; i++) {
            const bool hide = redact && off + i >= kPapShown;
            *q++ = !hide && b[i] >= 0x20 && b[i] <= 0x7e ? static_cast<char>(b[i]) : '.';
        }
        *q = '\0';
        kern::printf("%s %s:%s\n", name(sc), transmit != 0 ? "output" : "input ", line);
        off += n;
        if (n < 16) return;
    }
}

// Keeps the spare input chain long enough for sc_mru + 6 bytes.  Called at
// the terminal level; never sleeps, and a shortage is reported by the
// input path when it runs out.
void pppgetm(struct ppp_softc* sc) {
    int len = sc->sc_mru + kFrameOverhead;
    struct mbuf** mp = &sc->sc_m;
    while (len > 0) {
        struct mbuf* m = *mp;
        if (m == nullptr) {
            m = m_gethdr(MBUF_NOWAIT, MT_DATA);
            if (m == nullptr) return;
            m_clget(m, MBUF_NOWAIT);
            *mp = m;
        }
        len -= area_size(m);
        mp = &m->m_next;
    }
}

// Starts filling m from the start of its storage.
inline void input_mbuf_reset(struct ppp_softc* sc, struct mbuf* m) {
    m->m_data = area_start(m);
    m->m_len = 0;
    sc->sc_mc = m;
    sc->sc_mp = mtod(m, uint8_t*);
}

// Brings sc_ilen, the current mbuf's length and the FCS up to the
// characters the fast path stored, and stops it until input_data arms it
// again.  The FCS over a run of them is cheaper here, in one loop.
inline void input_sync(struct ppp_softc* sc) {
    if (sc->sc_mlim == nullptr) return;
    const int n = static_cast<int>(sc->sc_mp - sc->sc_msync);
    sc->sc_ilen = static_cast<uint16_t>(sc->sc_ilen + n);
    sc->sc_mc->m_len += n;
    sc->sc_fcs = pppfcs(sc->sc_fcs, sc->sc_msync, n);
    sc->sc_mlim = nullptr;
}

// A flag ended a frame of ilen bytes (FCS included).
void frame_end(struct ppp_softc* sc, unsigned ilen) {
    rawin_catch_up(sc);
    if ((sc->sc_flags & SC_LOG_RAWIN) != 0 && sc->sc_rawin.count > 0) ppplogchar(sc, -1);
    if ((sc->sc_flags & (SC_FLUSH | SC_ESCAPED)) != 0 || (ilen > 0 && sc->sc_fcs != PPP_GOODFCS)) {
        rcv_set(sc, SC_PKTLOST);
        if ((sc->sc_flags & (SC_FLUSH | SC_ESCAPED)) == 0) {
            if (debug(sc)) kern::printf("%s: bad fcs %x\n", name(sc), sc->sc_fcs);
            count_ierror(sc);
        } else {
            rcv_clear(sc, SC_FLUSH | SC_ESCAPED);
        }
        return;
    }
    if (ilen == 0) return;
    if (ilen < static_cast<unsigned>(kFrameOverhead)) {
        if (debug(sc)) kern::printf("%s: too short (%d)\n", name(sc), static_cast<int>(ilen));
        count_ierror(sc);
        rcv_set(sc, SC_PKTLOST);
        return;
    }
    // Take the FCS off the end, stepping back over an mbuf it emptied.
    struct mbuf* mc = sc->sc_mc;
    int trim = PPP_FCSLEN;
    while (mc->m_len <= trim) {
        trim -= mc->m_len;
        mc->m_len = 0;
        struct mbuf* prev = sc->sc_m;
        while (prev->m_next != mc) prev = prev->m_next;
        mc = prev;
        if (trim == 0) break;
    }
    mc->m_len -= trim;
    struct mbuf* m = sc->sc_m;
    sc->sc_m = mc->m_next;
    mc->m_next = nullptr;
    // Every spare mbuf is a packet-header one, so that any can head a frame.
    for (struct mbuf* n = m->m_next; n != nullptr; n = n->m_next) n->m_flags &= ~M_PKTHDR;
    m->m_pkthdr.pktlen = static_cast<int>(ilen) - PPP_FCSLEN;
    m->m_pkthdr.rcvif = &sc->sc_if;
    ppppktin(sc, m, (sc->sc_flags & SC_PKTLOST) != 0 ? 1 : 0);
    rcv_clear(sc, SC_PKTLOST);
    pppgetm(sc);
}

// Discards up to the next flag, counting the frame once.
void input_flush(struct ppp_softc* sc) {
    input_sync(sc);
    if ((sc->sc_flags & SC_FLUSH) == 0) {
        count_ierror(sc);
        rcv_set(sc, SC_FLUSH);
    }
}

// The first character of a frame: false when the frame is refused.
bool frame_start(struct ppp_softc* sc, int c) {
    if (sc->sc_m == nullptr) {
        pppgetm(sc);
        if (sc->sc_m == nullptr) {
            if (debug(sc)) kern::printf("%s: no input mbufs!\n", name(sc));
            return false;
        }
    }
    input_mbuf_reset(sc, sc->sc_m);
    sc->sc_fcs = PPP_INITFCS;
    if (c != PPP_ALLSTATIONS) {
        if ((sc->sc_flags & SC_REJ_COMP_AC) != 0) {
            if (debug(sc)) kern::printf("%s: garbage received: 0x%x (need 0xFF)\n", name(sc), c);
            return false;
        }
        // Address and control were left out; they do not enter the FCS.
        *sc->sc_mp++ = PPP_ALLSTATIONS;
        *sc->sc_mp++ = PPP_UI;
        sc->sc_mc->m_len += 2;
        sc->sc_ilen += 2;
    }
    return true;
}

// The header's positions 1 to 3: false when the frame is refused.
bool header_byte(struct ppp_softc* sc, int c) {
    if (sc->sc_ilen == 1 && c != PPP_UI) {
        if (debug(sc)) kern::printf("%s: missing UI (0x3), got 0x%x\n", name(sc), c);
        return false;
    }
    if (sc->sc_ilen == 2 && (c & 1) != 0) {
        // A one-byte protocol field: its high byte was left out.
        *sc->sc_mp++ = 0;
        sc->sc_mc->m_len++;
        sc->sc_ilen++;
    }
    if (sc->sc_ilen == 3 && (c & 1) == 0) {
        if (debug(sc)) kern::printf("%s: bad protocol %x\n", name(sc), (sc->sc_mp[-1] << 8) + c);
        return false;
    }
    // A PAP request's name and secret follow: kept out of raw-input logs
    // from the next character on.
    if (sc->sc_ilen == 3 && sc->sc_mp[-1] == 0xc0 && c == 0x23) sc->sc_rawin_hide = sc->sc_rawin_start;
    return true;
}

// The next spare mbuf once the current one is full: false when none.
bool input_next_mbuf(struct ppp_softc* sc) {
    struct mbuf* m = sc->sc_mc;
    if (m->m_next == nullptr) {
        pppgetm(sc);
        if (m->m_next == nullptr) {
            if (debug(sc)) kern::printf("%s: too few input mbufs!\n", name(sc));
            return false;
        }
    }
    input_mbuf_reset(sc, m->m_next);
    return true;
}

// Output of a synchronous line: whole frames to the driver's ioctl entry.
void sync_start(struct ppp_softc* sc, struct tty* tp) {
    for (;;) {
        struct mbuf* m = sc->sc_outm;
        if (m == nullptr) {
            m = ppp_dequeue(sc);
            if (m == nullptr) return;
            if (debug(sc)) pppdumpframe(sc, m, 1);
        }
        const int len = chain_length(m);
        const struct cdevsw* cdev = cdevsw_lookup(tp->device);
        if (cdev == nullptr || cdev->d_ioctl == nullptr ||
            (*cdev->d_ioctl)(tp->device, TIOCXMTFRAME, &m, 0, curlwp) != 0) {
            sc->sc_outm = m;  // tried again at the next start
            return;
        }
        sc->sc_outm = nullptr;
        sc->sc_stats.ppp_obytes += static_cast<uint32_t>(len);
    }
}

// Puts the complemented FCS (low byte first, escaped as the map says) and
// the closing flag on q: all of them, or none.
bool put_trailer(struct ppp_softc* sc, struct clist* q) {
    const uint16_t fcs = static_cast<uint16_t>(~sc->sc_outfcs);
    uint8_t t[5];
    int n = 0;
    const uint8_t fcs_bytes[2] = {static_cast<uint8_t>(fcs & 0xff), static_cast<uint8_t>(fcs >> 8)};
    for (uint8_t b : fcs_bytes) {
        if (escape_p(sc->sc_asyncmap, b)) {
            t[n++] = PPP_ESCAPE;
            t[n++] = b ^ PPP_TRANS;
        } else {
            t[n++] = b;
        }
    }
    t[n++] = PPP_FLAG;
    for (int i = 0; i < n; i++) {
        if (putc_locked(t[i], q) != 0) {
            while (i-- > 0) (void)unputc(q);
            return false;
        }
    }
    sc->sc_stats.ppp_obytes += static_cast<uint32_t>(n);
    return true;
}

// The same for a queue with quote bits, through putc.
bool put_mbuf_quoted(struct ppp_softc* sc, struct mbuf* m, struct clist* q) {
    const uint8_t* p = mtod(m, const uint8_t*);
    const uint8_t* const end = p + m->m_len;
    uint32_t fcs = sc->sc_outfcs;
    bool fits = true;
    for (; p < end; p++) {
        if (escape_p(sc->sc_asyncmap, *p)) {
            if (putc(PPP_ESCAPE, q) != 0) {
                fits = false;
                break;
            }
            if (putc(*p ^ PPP_TRANS, q) != 0) {
                (void)unputc(q);
                fits = false;
                break;
            }
            sc->sc_stats.ppp_obytes += 2;
        } else {
            if (putc(*p, q) != 0) {
                fits = false;
                break;
            }
            sc->sc_stats.ppp_obytes++;
        }
        fcs = fcs_step(fcs, *p);
    }
    sc->sc_outfcs = static_cast<uint16_t>(fcs);
    m->m_len = static_cast<int>(end - p);
    m->m_data = const_cast<char*>(reinterpret_cast<const char*>(p));
    return fits;
}

// Sends what it can of mbuf m from its data pointer on, escaped, straight
// into the output queue, continuing the frame's FCS over the bytes sent;
// the sent part is trimmed off the front.  False when the queue filled
// first.  An escape pair is never split: one that does not fit stops the
// frame before its byte.
bool put_mbuf(struct ppp_softc* sc, struct mbuf* m, struct clist* q) {
    if (q->cl_quote != nullptr) return put_mbuf_quoted(sc, m, q);
    const uint32_t* const map = sc->sc_asyncmap;
    const uint8_t* p = mtod(m, const uint8_t*);
    const uint8_t* const end = p + m->m_len;
    uint32_t fcs = sc->sc_outfcs;
    uint32_t sent = 0;
    bool fits = true;
    while (p < end) {
        int span = 0;
        uint8_t* const t0 = clist_tail_span(q, &span);
        if (span == 0) {
            fits = false;
            break;
        }
        uint8_t* t = t0;
        uint8_t* const tend = t0 + span;
        while (p < end && t < tend) {
            const uint8_t b = *p;
            if (escape_p(map, b)) {
                if (tend - t < 2) break;
                t[0] = PPP_ESCAPE;
                t[1] = b ^ PPP_TRANS;
                t += 2;
            } else {
                *t++ = b;
            }
            fcs = fcs_step(fcs, b);
            p++;
        }
        const int n = static_cast<int>(t - t0);
        clist_commit(q, n);
        sent += static_cast<uint32_t>(n);
        if (p < end && t < tend) {
            // A pair across the ring's end, when the queue has room for it.
            if (q->cl_size - q->cl_count < 2) {
                fits = false;
                break;
            }
            (void)putc_locked(PPP_ESCAPE, q);
            (void)putc_locked(*p ^ PPP_TRANS, q);
            sent += 2;
            fcs = fcs_step(fcs, *p);
            p++;
        }
    }
    sc->sc_stats.ppp_obytes += sent;
    sc->sc_outfcs = static_cast<uint16_t>(fcs);
    m->m_len = static_cast<int>(end - p);
    m->m_data = const_cast<char*>(reinterpret_cast<const char*>(p));
    return fits;
}

// A synchronous driver delivered a frame (no FCS, header possibly
// compressed).  Terminal level.
void ppp_rcvframe(struct ppp_softc* sc, struct mbuf* m) {
    int len = chain_length(m);
    if (len == 0) {
        m_freem(m);
        return;
    }
    // Shorter than a header cannot be rebuilt: reading four bytes of it
    // would run past the chain.
    if (len < PPP_HDRLEN) {
        if (debug(sc)) kern::printf("%s: too short (%d)\n", name(sc), len);
        m_freem(m);
        return;
    }
    uint8_t h[PPP_HDRLEN];
    m_copydata(m, 0, PPP_HDRLEN, h);
    if (h[0] != PPP_ALLSTATIONS) {
        if ((sc->sc_flags & SC_REJ_COMP_AC) != 0) {
            if (debug(sc)) kern::printf("%s: garbage received: 0x%x (need 0xFF)\n", name(sc), h[0]);
            m_freem(m);
            return;
        }
        m = m_prepend_len(m, 2, MBUF_NOWAIT);
        if (m == nullptr) return;
        h[3] = h[1];
        h[2] = h[0];
        h[0] = PPP_ALLSTATIONS;
        h[1] = PPP_UI;
        len += 2;
    }
    if ((h[2] & 1) != 0) {
        m = m_prepend_len(m, 1, MBUF_NOWAIT);
        if (m == nullptr) return;
        h[3] = h[2];
        h[2] = 0;
        len += 1;
    }
    if ((h[3] & 1) == 0) {
        if (debug(sc)) kern::printf("%s: bad protocol %x\n", name(sc), (h[2] << 8) + h[3]);
        m_freem(m);
        return;
    }
    if (len > sc->sc_mru + PPP_HDRLEN) {
        if (debug(sc)) kern::printf("%s: packet too big\n", name(sc));
        m_freem(m);
        return;
    }
    m_copyback(m, 0, PPP_HDRLEN, h);
    m = m_pullup(m, len < kMaxRcvFramePullup ? len : kMaxRcvFramePullup);
    if (m == nullptr) return;
    m->m_pkthdr.pktlen = len;
    sc->sc_stats.ppp_ibytes += static_cast<uint32_t>(len);
    if ((sc->sc_flags & SC_LOG_RAWIN) != 0) pppdumpframe(sc, m, 0);
    ppppktin(sc, m, 0);
}

// Whether the daemon may set the line's maps.
int authorize_set(struct tty* tp, struct lwp* l) {
    return kauth_authorize_device_tty(l != nullptr ? l->l_cred : kauth_cred_get(), KAUTH_DEVICE_TTY2, tp);
}

int32_t caller_pid() {
    struct lwp* l = curlwp;
    return l != nullptr && l->l_proc != nullptr ? static_cast<int32_t>(l->l_proc->p_pid) : 0;
}

// The character's kind, noted until all four kinds have been seen.
void note_kind(struct ppp_softc* sc, int c) {
    const uint32_t parity = (paritytab[static_cast<unsigned>(c) >> 5] >> (c & 31)) & 1;
    rcv_set(sc, (SC_RCV_B7_0 << (c >> 7)) | (SC_RCV_EVNP << parity));
}

// A character with a framing error or overrun: the frame is lost.
__attribute__((noinline)) int input_bad_char(struct ppp_softc* sc, int c) {
    if (debug(sc)) kern::printf("%s: bad char %x\n", name(sc), c);
    input_flush(sc);
    return 0;
}

int input_data(struct ppp_softc* sc, int c);

// One received character (logged and counted already), by the steps.
__attribute__((noinline)) int input_char(struct ppp_softc* sc, int c) {
    input_sync(sc);
    if (c == PPP_FLAG) {
        rawin_hide_end(sc);
        const unsigned ilen = sc->sc_ilen;
        sc->sc_ilen = 0;
        frame_end(sc, ilen);
        return 0;
    }
    // Flushed characters are in the raw record already.
    if ((sc->sc_flags & SC_FLUSH) != 0) return 0;
    if (c < 0x20 && (sc->sc_rasyncmap & (1u << c)) != 0) return 0;  // inserted by the line
    if ((sc->sc_flags & SC_ESCAPED) != 0) {
        rcv_clear(sc, SC_ESCAPED);
        c ^= PPP_TRANS;
    } else if (c == PPP_ESCAPE) {
        rcv_set(sc, SC_ESCAPED);
        return 0;
    }
    return input_data(sc, c);
}

// A data character (unescaped): the frame's start and header, the limit
// and the next mbuf, then the store.
__attribute__((noinline)) int input_data(struct ppp_softc* sc, int c) {
    input_sync(sc);
    if (sc->sc_ilen < PPP_HDRLEN) {
        if ((sc->sc_ilen == 0 && !frame_start(sc, c)) || !header_byte(sc, c)) {
            input_flush(sc);
            return 0;
        }
    }
    const unsigned ilen = sc->sc_ilen + 1u;  // at most sc_mru + 7: no wrap
    sc->sc_ilen = static_cast<uint16_t>(ilen);
    if (ilen > sc->sc_mru + static_cast<unsigned>(kFrameOverhead)) {
        if (debug(sc)) kern::printf("%s: packet too big\n", name(sc));
        input_flush(sc);
        return 0;
    }
    struct mbuf* m = sc->sc_mc;
    if (m->m_len >= ((m->m_flags & M_EXT) != 0 ? MCLBYTES : MHLEN)) {
        if (!input_next_mbuf(sc)) {
            input_flush(sc);
            return 0;
        }
        m = sc->sc_mc;
    }
    m->m_len++;
    *sc->sc_mp++ = static_cast<uint8_t>(c);
    sc->sc_fcs = static_cast<uint16_t>(fcs_step(sc->sc_fcs, static_cast<uint8_t>(c)));
    // Past the header, the body's next characters go straight in while
    // both the frame's limit and this mbuf have room.
    if (ilen >= PPP_HDRLEN) {
        const int frame_room = sc->sc_mru + kFrameOverhead - static_cast<int>(ilen);
        const int mbuf_room = ((m->m_flags & M_EXT) != 0 ? MCLBYTES : MHLEN) - m->m_len;
        const int room = frame_room < mbuf_room ? frame_room : mbuf_room;
        if (room > 0) {
            sc->sc_msync = sc->sc_mp;
            sc->sc_mlim = sc->sc_mp + room;
        }
    }
    return 0;
}

// A body character: straight into the mbuf while the fast path is armed,
// else by the steps (the header, the frame's limit, a full mbuf).
inline int input_body(struct ppp_softc* sc, int c) {
    uint8_t* const mp = sc->sc_mp;
    if (__builtin_expect(reinterpret_cast<uintptr_t>(mp) >= reinterpret_cast<uintptr_t>(sc->sc_mlim), 0))
        return input_data(sc, c);
    *mp = static_cast<uint8_t>(c);
    sc->sc_mp = mp + 1;  // its FCS step waits for input_sync
    return 0;
}

// The character after an escape, on the receive path's fast steps.
__attribute__((noinline)) int input_escaped(struct ppp_softc* sc, int c) {
    rcv_clear(sc, SC_ESCAPED);
    return input_body(sc, c ^ PPP_TRANS);
}

// The kinds not all seen yet, a flushed frame or the raw record about to
// wrap: every step after the flow-control test, out of line.
__attribute__((noinline)) int input_logged(struct ppp_softc* sc, int c) {
    constexpr uint32_t kKinds = SC_RCV_B7_0 | SC_RCV_B7_1 | SC_RCV_EVNP | SC_RCV_ODDP;
    if ((sc->sc_flags & kKinds) != kKinds) note_kind(sc, c);
    ppplogchar(sc, c);
    return input_char(sc, c);
}

// A line with software flow control: a start or stop character is the
// terminal's.
__attribute__((noinline)) int input_xonxoff(struct ppp_softc* sc, int c, struct tty* tp) {
    if (tty_try_xonxoff(tp, static_cast<unsigned char>(c)) == 0) return 0;
    return input_logged(sc, c);
}

}  // namespace

extern "C" {

struct linedisc ppp_disc = {
    "ppp", {}, 0, 0, pppopen, pppclose, pppread, pppwrite, ppptioctl, pppinput, pppstart, ttymodem, ttpoll,
};

// Without a section anchor the table is indexed in the load itself.
__attribute__((optimize("no-section-anchors"))) uint16_t pppfcs(uint16_t fcs16, const uint8_t* cp, int len) {
    uint32_t fcs = fcs16;
    for (; len >= 4; len -= 4, cp += 4) {
        fcs = fcs_step(fcs, cp[0]);
        fcs = fcs_step(fcs, cp[1]);
        fcs = fcs_step(fcs, cp[2]);
        fcs = fcs_step(fcs, cp[3]);
    }
    while (len-- > 0) fcs = fcs_step(fcs, *cp++);
    return static_cast<uint16_t>(fcs);
}

int pppopen(dev_t, struct tty* tp) {
    if (const int error = kauth_authorize_network(kauth_cred_get(), KAUTH_NETWORK_INTERFACE_PPP,
                                                  KAUTH_REQ_NETWORK_INTERFACE_PPP_ADD, nullptr, nullptr, nullptr);
        error != 0)
        return error;
    {
        splnet_scope s;
        const struct ppp_softc* sc = unit_of(tp);
        if (tp->disc == &ppp_disc && sc != nullptr && sc->sc_devp == tp) return 0;
    }
    // Below the network level: making a unit makes an interface, which may
    // sleep.
    struct ppp_softc* sc = pppalloc(caller_pid());
    if (sc == nullptr) return ENXIO;
    splnet_scope s;
    // A unit handed over from another line: that line lets go first.
    if (sc->sc_relinq != nullptr) (*sc->sc_relinq)(sc);
    bpf_change_type(&sc->sc_if, kDltPpp, PPP_HDRLEN);
    sc->sc_ilen = 0;
    sc->sc_m = nullptr;
    sc->sc_mc = nullptr;
    sc->sc_mp = nullptr;
    sc->sc_mlim = nullptr;
    sc->sc_rawin_hide = PPP_RAWIN_SIZE;
    sc->sc_rawin_hidden = 0;
    libkern::memset(sc->sc_asyncmap, 0, sizeof sc->sc_asyncmap);
    sc->sc_asyncmap[0] = 0xffffffffu;  // 0x00-0x1f
    sc->sc_asyncmap[3] = 0x60000000u;  // 0x7d, 0x7e
    sc->sc_rasyncmap = 0;
    sc->sc_outm = nullptr;
    sc->sc_start = pppasyncstart;
    sc->sc_ctlp = pppasyncctlp;
    sc->sc_relinq = pppasyncrelinq;
    sc->sc_devp = tp;
    pppgetm(sc);
    sc->sc_if.if_flags |= IFF_RUNNING;
    sc->sc_if.if_baudrate = static_cast<uint64_t>(tp->termios.out_speed);
    tp->disc_private = sc;
    spin_guard g(&tty_lock);
    ttyflush(tp, FREAD | FWRITE);
    return 0;
}

int pppclose(struct tty* tp, int) {
    struct ppp_softc* sc = nullptr;
    {
        splnet_scope s;
        {
            spin_guard g(&tty_lock);
            ttyflush(tp, FREAD | FWRITE);
        }
        // The terminal's reference to this discipline goes with it.
        ttyldisc_release(tp->disc);
        {
            spin_guard g(&tty_lock);
            tp->disc = ttyldisc_default();
        }
        struct ppp_softc* unit = unit_of(tp);
        tp->disc_private = nullptr;
        if (unit != nullptr && unit->sc_devp == tp) {
            pppasyncrelinq(unit);
            sc = unit;
        }
    }
    // Below the network level: destroying the interface may sleep.  The
    // terminal no longer reaches the unit.
    if (sc != nullptr) pppdealloc(sc);
    return 0;
}

void pppasyncrelinq(struct ppp_softc* sc) {
    bpf_change_type(&sc->sc_if, kDltNull, 0);
    splnet_scope s;
    if (sc->sc_outm != nullptr) {
        m_freem(sc->sc_outm);
        sc->sc_outm = nullptr;
    }
    if (sc->sc_m != nullptr) {
        m_freem(sc->sc_m);
        sc->sc_m = nullptr;
        sc->sc_mc = nullptr;
        sc->sc_mp = nullptr;
        sc->sc_mlim = nullptr;
    }
    if ((sc->sc_flags & SC_TIMEOUT) != 0) {
        (void)callout_stop(&sc->sc_timo_ch);
        sc->sc_flags &= ~SC_TIMEOUT;
    }
}

int pppread(struct tty* tp, struct uio* uio, int flag) {
    struct mbuf* m0 = nullptr;
    {
        spin_guard g(&tty_lock);
        for (;;) {
            struct ppp_softc* sc = unit_of(tp);
            if (sc == nullptr || tp != sc->sc_devp || tp->disc != &ppp_disc) return 0;
            if (!IF_IS_EMPTY(&sc->sc_inq)) {
                // One marker character stands for each queued packet.
                (void)getc(&tp->can_queue);
                splnet_scope s;
                m0 = if_dequeue(&sc->sc_inq);
                break;
            }
            if ((tp->state & TTY_CARRIER) == 0 && (tp->termios.c_cflag & CLOCAL) == 0 &&
                (tp->state & TTY_OPEN) != 0)
                return 0;
            if ((tp->state & TTY_ASYNC) != 0 || (flag & IO_NDELAY) != 0) return EWOULDBLOCK;
            const int error = ttysleep(tp, &tp->raw_cv, true, 0);
            if (error == TTY_RESTART) continue;  // closed meanwhile: looked at again
            if (error != 0) return error;
        }
    }
    int error = 0;
    for (struct mbuf* m = m0; m != nullptr && uio->uio_resid > 0 && error == 0; m = m->m_next) {
        const size_t n = static_cast<size_t>(m->m_len) < uio->uio_resid ? static_cast<size_t>(m->m_len) : uio->uio_resid;
        error = uiomove(mtod(m, void*), n, uio);
    }
    m_freem(m0);
    return error;
}

int pppwrite(struct tty* tp, struct uio* uio, int) {
    if ((tp->state & TTY_CARRIER) == 0 && (tp->termios.c_cflag & CLOCAL) == 0) return 0;
    if (tp->disc != &ppp_disc) return EINVAL;
    struct ppp_softc* sc = unit_of(tp);
    if (sc == nullptr || tp != sc->sc_devp) return EIO;
    if (uio->uio_resid < PPP_HDRLEN || uio->uio_resid > sc->sc_if.if_mtu + PPP_HDRLEN) return EMSGSIZE;
    const int total = static_cast<int>(uio->uio_resid);
    struct mbuf* m0 = m_gethdr(MBUF_WAIT, MT_DATA);
    if (m0 == nullptr) return ENOBUFS;
    m0->m_pkthdr.pktlen = total;
    m0->m_pkthdr.rcvif = nullptr;
    if (total >= 1024) {
        m_clget(m0, MBUF_WAIT);
        if ((m0->m_flags & M_EXT) == 0) {
            m_freem(m0);
            return ENOBUFS;
        }
    }
    struct mbuf* m = m0;
    for (;;) {
        const int room = area_size(m);
        const int n = static_cast<int>(uio->uio_resid) < room ? static_cast<int>(uio->uio_resid) : room;
        if (const int error = uiomove(mtod(m, void*), static_cast<size_t>(n), uio); error != 0) {
            m_freem(m0);
            return error;
        }
        m->m_len = n;
        if (uio->uio_resid == 0) break;
        struct mbuf* next = m_get(MBUF_WAIT, MT_DATA);
        if (next == nullptr) {
            m_freem(m0);
            return ENOBUFS;
        }
        m->m_next = next;
        m = next;
    }
    struct sockaddr dst;
    libkern::memset(&dst, 0, sizeof dst);
    dst.sa_family = AF_UNSPEC;
    m_copydata(m0, 0, PPP_HDRLEN, dst.sa_data);
    m_adj(m0, PPP_HDRLEN);
    return (*sc->sc_if.if_output)(&sc->sc_if, m0, &dst, nullptr);
}

int ppptioctl(struct tty* tp, unsigned long cmd, void* data, int flag, struct lwp* l) {
    struct ppp_softc* sc = unit_of(tp);
    if (sc == nullptr || tp != sc->sc_devp) return EPASSTHROUGH;
    switch (cmd) {
    case TIOCRCVFRAME: {
        spltty_scope s;
        ppp_rcvframe(sc, *static_cast<struct mbuf**>(data));
        return 0;
    }
    case PPPIOCSASYNCMAP:
        if (const int error = authorize_set(tp, l); error != 0) return error;
        sc->sc_asyncmap[0] = *static_cast<const uint32_t*>(data);
        return 0;
    case PPPIOCGASYNCMAP:
        *static_cast<uint32_t*>(data) = sc->sc_asyncmap[0];
        return 0;
    case PPPIOCSRASYNCMAP:
        if (const int error = authorize_set(tp, l); error != 0) return error;
        sc->sc_rasyncmap = *static_cast<const uint32_t*>(data);
        return 0;
    case PPPIOCGRASYNCMAP:
        *static_cast<uint32_t*>(data) = sc->sc_rasyncmap;
        return 0;
    case PPPIOCSXASYNCMAP: {
        if (const int error = authorize_set(tp, l); error != 0) return error;
        splnet_scope s;
        libkern::memcpy(sc->sc_asyncmap, data, sizeof sc->sc_asyncmap);
        sc->sc_asyncmap[1] = 0;             // 0x20-0x3f always plain
        sc->sc_asyncmap[2] &= ~0x40000000u;  // 0x5e plain
        sc->sc_asyncmap[3] |= 0x60000000u;   // 0x7d, 0x7e always escaped
        return 0;
    }
    case PPPIOCGXASYNCMAP:
        libkern::memcpy(data, sc->sc_asyncmap, sizeof sc->sc_asyncmap);
        return 0;
    default: {
        const int error = pppioctl(sc, cmd, data, flag, l);
        if (error == 0 && cmd == PPPIOCSMRU) {
            spltty_scope s;
            input_sync(sc);  // the fast path's limit came from the old MRU
            pppgetm(sc);
        }
        return error;
    }
    }
}

int pppstart(struct tty* tp) {
    struct ppp_softc* sc = unit_of(tp);
    if (tp->start_output != nullptr) (*tp->start_output)(tp);
    if (tp->out_queue.cl_count >= PPP_LOWAT && (sc == nullptr || (sc->sc_flags & SC_TIMEOUT) != 0)) return 0;
    if (!((tp->state & TTY_CARRIER) != 0 || (tp->termios.c_cflag & CLOCAL) != 0)) return 0;
    if (sc != nullptr && tp == sc->sc_devp) ppp_restart(sc);
    return 0;
}

void pppasyncstart(struct ppp_softc* sc) {
    auto* tp = static_cast<struct tty*>(sc->sc_devp);
    if ((sc->sc_flags & SC_SYNC) != 0) {
        sync_start(sc, tp);
        return;
    }
    struct clist* q = &tp->out_queue;
    spin_guard g(&tty_lock);
    bool idle = false;
    while (q->cl_count < PPP_HIWAT) {
        struct mbuf* m = sc->sc_outm;
        if (m == nullptr) {
            m = ppp_dequeue(sc);
            if (m == nullptr) {
                idle = true;
                break;
            }
            // The previous frame's closing flag opens this one, unless
            // the line went idle meanwhile.
            if (q->cl_count == 0 && putc_locked(PPP_FLAG, q) == 0) sc->sc_stats.ppp_obytes++;
            sc->sc_outm = m;
            sc->sc_outfcs = PPP_INITFCS;
        }
        if (!put_mbuf(sc, m, q)) break;
        if (m->m_next == nullptr) {
            // Retried whole, from an empty last mbuf, until it fits.
            if (!put_trailer(sc, q)) break;
            sc->sc_outm = nullptr;
            m_free(m);
            continue;
        }
        sc->sc_outm = m = m_free(m);
    }
    pppstart(tp);
    // Keeps output moving on terminals that do not call the start routine
    // when their queue drains.
    if (!idle && (sc->sc_flags & SC_TIMEOUT) == 0) {
        callout_reset(&sc->sc_timo_ch, 1, ppp_timeout, sc);
        sc->sc_flags |= SC_TIMEOUT;
    }
}

void pppasyncctlp(struct ppp_softc* sc) {
    auto* tp = static_cast<struct tty*>(sc->sc_devp);
    spin_guard g(&tty_lock);
    (void)putc_locked(0, &tp->can_queue);
    ttwakeup(tp);
}

void ppp_timeout(void* arg) {
    auto* sc = static_cast<struct ppp_softc*>(arg);
    spin_guard g(&tty_lock);
    sc->sc_flags &= ~SC_TIMEOUT;
    (void)pppstart(static_cast<struct tty*>(sc->sc_devp));
}

// Runs once per received character and makes no call of its own (every
// slower step is a tail call): a frame would only cost it.
__attribute__((optimize("omit-frame-pointer"))) int pppinput(int c, struct tty* tp) {
    struct ppp_softc* sc = unit_of(tp);
    if (sc == nullptr || tp != sc->sc_devp) return 0;
    tk_nin++;
    sc->sc_stats.ppp_ibytes++;
    // Every exit below is a return or a tail call: no frame of its own.
    if (__builtin_expect((c & TTY_FE) != 0, 0)) return input_bad_char(sc, c);
    c &= 0xff;
    // tty_try_xonxoff's own first test, kept here: most PPP lines have no
    // software flow control.
    if (__builtin_expect((tp->termios.c_iflag & IXON) != 0, 0)) return input_xonxoff(sc, c, tp);
    const uint32_t flags = sc->sc_flags;
    constexpr uint32_t kKinds = SC_RCV_B7_0 | SC_RCV_B7_1 | SC_RCV_EVNP | SC_RCV_ODDP;
    const unsigned pos = sc->sc_rawin_start;
    // A kind not seen yet, a flushed frame or a full raw record: every
    // step, out of line (one test for the first two).
    if (__builtin_expect((flags & (kKinds | SC_FLUSH)) != kKinds || pos + 1 >= PPP_RAWIN_SIZE, 0))
        return input_logged(sc, c);
    sc->sc_rawin.buf[pos] = static_cast<uint8_t>(c);
    sc->sc_rawin_start = static_cast<uint8_t>(pos + 1);  // the count catches up later
    // The characters of a frame's body, escapes included, straight
    // through; flags, control characters, the header, a full mbuf and the
    // limit by the steps.
    if (__builtin_expect(c < 0x20 || c == PPP_FLAG, 0)) return input_char(sc, c);
    // Out of line, so that the compiler does not fold the escaped case
    // into every character's path.
    if (__builtin_expect((flags & SC_ESCAPED) != 0, 0)) return input_escaped(sc, c);
    if (__builtin_expect(c == PPP_ESCAPE, 0)) {
        sc->sc_flags = flags | SC_ESCAPED;
        return 0;
    }
    return input_body(sc, c);
}

}  // extern "C"
