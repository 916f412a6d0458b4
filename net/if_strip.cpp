// STRIP: the "strip" interfaces and the "strip" line discipline.  Output
// packets wait on the interface queues and the unit's soft interrupt
// sends them as "*nnnn-nnnn*SIP0" frames with byte-stuffed bodies ending
// in a carriage return; received lines are gathered into a cluster by
// stripinput, which tells packets from the modem's own texts, decodes the
// packets and hands them to the soft interrupt for IPv4.  The watchdog
// probes the radio and resets it when it stops answering.

#include "net/if_stripvar.h"

#include "lib/libkern/libkern.h"
#include "net/bpf.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "net/pktqueue.h"
#include "net/route.h"
#include "netinet/in.h"
#include "netinet/ip.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/intr.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sockio.h"
#include "sys/spl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/tty.h"

namespace {

struct strip_softc_head {
    struct strip_softc* lh_first;
} strip_softc_list;
using strip_list = ilist<&strip_softc::sc_iflist>;

constexpr char kResetString[] = "\r\rat\r\r\rate0q1dt**starmode\r**\r";
constexpr int kResetLen = sizeof kResetString - 1;
static_assert(kResetLen == 29, "the modem reset is 29 characters");
constexpr char kProbeString[] = "**";
constexpr int kProbeLen = 2;
constexpr int kRadioAddrLen = 4;

struct strip_softc* unit_of(struct tty* tp) { return static_cast<struct strip_softc*>(tp->disc_private); }

uint8_t* buffer_start(struct strip_softc* sc) { return sc->sc_ep - MCLBYTES; }

bool debugging(const struct strip_softc* sc) { return (sc->sc_if.if_flags & IFF_DEBUG) != 0; }

// ---- The byte-stuffing code.

uint8_t masked(int code) { return uint8_t(code ^ STUFF_MASK); }
int unmasked(uint8_t b) { return b ^ STUFF_MASK; }

// A 2048-byte work buffer, handed out BUFOFFSET bytes in.
uint8_t* work_buffer_alloc() {
    auto* p = static_cast<uint8_t*>(kmem_alloc(STRIP_BUFSIZE, KM_SLEEPOK));
    return p == nullptr ? nullptr : p + BUFOFFSET;
}
void work_buffer_free(uint8_t* p) {
    if (p != nullptr) kmem_free(p - BUFOFFSET, STRIP_BUFSIZE);
}

// ---- Radio texts and errors.

// The frame received so far as the log shows it: printable, at most 80
// bytes with the quotes and the NUL.
void RecvErr(const char* msg, struct strip_softc* sc) {
    char pkt[80];
    const uint8_t* p = sc->sc_pktstart;
    const uint8_t* const end = sc->sc_mp;
    int n = 0;
    pkt[n++] = '"';
    while (p < end && n < 76) {
        const uint8_t c = *p++;
        if (c == '\\') {
            pkt[n++] = '\\';
            pkt[n++] = '\\';
        } else if (c >= 0x20 && c <= 0x7e) {
            pkt[n++] = char(c);
        } else {
            snprintf(pkt + n, sizeof pkt - size_t(n), "\\%02x", c);
            n += 3;
        }
    }
    if (p == end) pkt[n++] = '"';
    pkt[n] = '\0';
    log(LOG_INFO, "%s: %13s : %s\n", sc->sc_if.if_xname, msg, pkt);
    sc->sc_if.if_ierrors++;
}

void strip_proberadio(struct strip_softc* sc, struct tty* tp);
void strip_resetradio(struct strip_softc* sc, struct tty* tp);

// An "ERR_" line; name is the radio's, or null.  len is what follows "ERR_".
void RecvErr_Message(struct strip_softc* sc, const char* name, const uint8_t* msg, int len) {
    const char* const ifname = sc->sc_if.if_xname;
    char code[4] = {};
    memcpy(code, msg, size_t(len < 3 ? len : 3));
    static const char kErr[] = "radio error message:";
    if (strcmp(code, "001") == 0) {
        RecvErr(kErr, sc);
        log(LOG_INFO, "%s: Radio %s is not in StarMode\n", ifname, name != nullptr ? name : "");
    } else if (strcmp(code, "002") == 0 || strcmp(code, "005") == 0 || strcmp(code, "006") == 0 ||
               strcmp(code, "009") == 0) {
        RecvErr(kErr, sc);
    } else if (strcmp(code, "003") == 0) {
        RecvErr(kErr, sc);
        log(LOG_INFO, "%s: Destination radio name is unknown\n", ifname);
    } else if (strcmp(code, "004") == 0) {
        if (debugging(sc)) log(LOG_DEBUG, "%s: radio responded to probe\n", ifname);
        if (sc->sc_radiostate == ST_DEAD) log(LOG_INFO, "%s: Radio back in starmode\n", ifname);
        sc->sc_radiostate = ST_ALIVE;
        sc->sc_statedeadline = time_second + ST_ALIVE_WAIT;
    } else if (strcmp(code, "007") == 0) {
        RecvErr(kErr, sc);
        kern::printf("%s: Error! Packet size too big for radio.", ifname);
        sc->sc_radiostate = ST_DEAD;
        sc->sc_statedeadline = time_second - 1;
    } else if (strcmp(code, "008") == 0) {
        RecvErr(kErr, sc);
        kern::printf("%s: Radio name contains illegal character\n", ifname);
    } else {
        log(LOG_INFO, "failed to parse ]%3s[\n", code);
        RecvErr("unparsed radio error message:", sc);
    }
}

// A received line (tty_lock held): the decoded packet's length, copied to
// sc_pktstart, or 0 for anything else.
int strip_newpacket(struct strip_softc* sc, uint8_t* start, uint8_t* end) {
    const int len = int(end - start);
    if (len == 0) return 0;
    if (len >= 2 && start[0] == 'O' && start[1] == 'K') {
        kern::printf("%s: Radio is back in AT command mode: will reset\n", sc->sc_if.if_xname);
        sc->sc_radiostate = ST_DEAD;
        sc->sc_statedeadline = time_second - 1;
        return 0;
    }
    if (start[0] != '*') {
        if (len >= 4 && memcmp(start, "ERR_", 4) == 0) {
            RecvErr_Message(sc, nullptr, start + 4, len - 4);
        } else {
            RecvErr("No initial *", sc);
            log(LOG_INFO, "(len = %d)\n", len);
        }
        return 0;
    }
    uint8_t* name = start + 1;
    uint8_t* star = name;
    while (star < end && *star != '*') star++;
    if (star == end) {
        RecvErr("No second *", sc);
        return 0;
    }
    uint8_t* body = star + 1;
    if (end - body < 4 || memcmp(body, STRIP_KEY, 4) != 0) {
        if (end - body >= 4 && memcmp(body, "ERR_", 4) == 0) {
            *star = '\0';
            RecvErr_Message(sc, reinterpret_cast<const char*>(name), body + 4, int(end - body) - 4);
        } else {
            RecvErr("No SRIP key", sc);
        }
        return 0;
    }
    body += 4;
    uint8_t* const dst = sc->sc_rxbuf;
    uint8_t* rest = UnStuffData(body, end, dst, 4);
    if (rest == nullptr) {
        RecvErr("Runt packet (hdr)", sc);
        return 0;
    }
    // The length is the sender's word: a packet the decode buffer or the
    // interface cannot hold is as bad as one cut short.
    const int plen = dst[2] << 8 | dst[3];
    if (plen <= 4 || plen > STRIP_MAXPKT || uint64_t(plen) > sc->sc_if.if_mtu ||
        UnStuffData(rest, end, dst + 4, plen - 4) == nullptr) {
        RecvErr("Short packet", sc);
        return 0;
    }
    memcpy(sc->sc_pktstart, dst, size_t(plen));
    return plen;
}

// ---- The radio state machine (tty_lock held).

void strip_resetradio(struct strip_softc* sc, struct tty* tp) {
    const int left = b_to_q(reinterpret_cast<const uint8_t*>(kResetString), kResetLen, &tp->out_queue);
    if (left != 0) {
        kern::printf("resetradio: %d chars didn't fit in tty queue\n", left);
        return;
    }
    sc->sc_if.if_obytes += kResetLen;
    sc->sc_radiostate = ST_DEAD;
    sc->sc_statedeadline = time_second + ST_RESET_WAIT;
    if (tp->start_output != nullptr) (*tp->start_output)(tp);
}

void strip_proberadio(struct strip_softc* sc, struct tty* tp) {
    const char* const ifname = sc->sc_if.if_xname;
    if (debugging(sc)) log(LOG_DEBUG, "%s: attempting to probe radio\n", ifname);
    const int left = b_to_q(reinterpret_cast<const uint8_t*>(kProbeString), kProbeLen, &tp->out_queue);
    if (left != 0) {
        log(LOG_INFO, "%s: incomplete probe, tty queue %d bytes overfull\n", ifname, left);
        return;
    }
    if (debugging(sc)) log(LOG_DEBUG, "%s:: sent probe  to radio\n", ifname);
    sc->sc_radiostate = ST_PROBE_SENT;
    sc->sc_statedeadline = time_second + ST_PROBE_WAIT;
}

// ---- Output.

// The body stuffed into the encode buffer, each mbuf freed once encoded:
// its length, or -1 when it does not fit.
int strip_stuffbody(struct strip_softc* sc, struct mbuf* m) {
    uint8_t* const buf = sc->sc_txbuf;
    struct strip_stuffer st;
    strip_stuff_begin(&st, buf, buf + STRIP_MAXPKT);
    while (m != nullptr) {
        if (m->m_len > 0) (void)strip_stuff(&st, mtod(m, const uint8_t*), m->m_len);
        m = m_free(m);
    }
    return strip_stuff_end(&st, buf);
}

// The encoded body onto the terminal's queue (tty_lock held).
void strip_sendbody(struct strip_softc* sc, struct tty* tp, int len) {
    struct ifnet* const ifp = &sc->sc_if;
    if (b_to_q(sc->sc_txbuf, len, &tp->out_queue) != 0) {
        if (debugging(sc)) log(LOG_DEBUG, "%s: tty output overflow\n", ifp->if_xname);
        return;
    }
    ifp->if_obytes += uint64_t(len);
}

// One frame onto the terminal's output queue (tty_lock held); m is
// consumed.  The body is encoded first: one larger than the encode buffer
// is dropped whole rather than sent as a header without it.
void strip_send(struct strip_softc* sc, struct tty* tp, struct mbuf* m) {
    struct ifnet* const ifp = &sc->sc_if;
    struct clist* const q = &tp->out_queue;
    uint8_t hdr[STRIP_HDRLEN];
    m_copydata(m, 0, STRIP_HDRLEN, hdr);
    m_adj(m, STRIP_HDRLEN);
    const int len = strip_stuffbody(sc, m);
    if (len < 0) {
        ifp->if_oerrors++;
        return;
    }
    const int left = b_to_q(hdr, STRIP_HDRLEN, q);
    if (left != 0) {
        // A part of a header would join the next frame: it goes too.
        for (int i = STRIP_HDRLEN - left; i > 0; i--) (void)unputc(q);
        if (debugging(sc)) log(LOG_DEBUG, "%s: outq overflow writing header\n", ifp->if_xname);
        return;
    }
    strip_sendbody(sc, tp, len);
    if (putc_locked(STRIP_TERMINATOR, q) != 0) {
        // The frame is cut: its last character gives way, so the modem
        // sees a bad frame rather than one joined to the next.
        (void)unputc(q);
        (void)putc_locked(STRIP_TERMINATOR, q);
        ifp->if_collisions++;
    } else {
        ifp->if_obytes++;
        ifp->if_opackets++;
    }
    if (sc->sc_radiostate == ST_ALIVE && time_second >= sc->sc_statedeadline) strip_proberadio(sc, tp);
}

// The next packet to send (network level), interactive ones first.
struct mbuf* next_output(struct strip_softc* sc) {
    spl_scope<splnet> s;
    struct mbuf* m = if_dequeue(&sc->sc_fastq);
    if (m != nullptr) {
        sc->sc_if.if_omcasts++;
        return m;
    }
    return if_snd_dequeue(&sc->sc_if);
}

void strip_output_packets(struct strip_softc* sc, struct tty* tp) {
    struct ifnet* const ifp = &sc->sc_if;
    for (;;) {
        {
            spin_guard g(&tty_lock);
            if (tp->out_queue.cl_size - tp->out_queue.cl_count <= STRIP_OUTQ_ROOM) return;
        }
        struct mbuf* m = next_output(sc);
        if (m == nullptr) return;
        // No header compression here: the receiver takes the length from
        // the IPv4 header, which a compressed packet does not carry.
        if (ifp->if_bpf != nullptr) {
            if (struct mbuf* copy = m_dup(m, 0, M_COPYALL, MBUF_NOWAIT); copy != nullptr) {
                uint8_t hdr[STRIP_HDRLEN];
                m_copydata(copy, 0, STRIP_HDRLEN, hdr);
                m_adj(copy, STRIP_HDRLEN);
                bpf_mtap_sl_out(ifp->if_bpf, hdr, copy);
            }
        }
        spin_guard g(&tty_lock);
        strip_send(sc, tp, m);
        if (tp->out_queue.cl_count != 0 && tp->start_output != nullptr) (*tp->start_output)(tp);
    }
}

// ---- Input.

// A decoded packet made ready for IPv4, or null (freed); hdr gets its
// first bytes for the capture.
struct mbuf* strip_unframe(struct strip_softc* sc, struct mbuf* m, uint8_t* hdr) {
    struct ifnet* const ifp = &sc->sc_if;
    uint8_t* start = mtod(m, uint8_t*);
    int len = m->m_len;
    if (ifp->if_bpf != nullptr) memcpy(hdr, start, size_t(len < STRIP_HDRLEN ? len : STRIP_HDRLEN));
    const uint8_t c = start[0];
    unsigned type;
    if ((c & 0xf0) == TYPE_IP) {
        type = TYPE_IP;
    } else if ((c & 0x80) != 0) {
        type = TYPE_COMPRESSED_TCP;
    } else if ((c & 0xf0) == TYPE_UNCOMPRESSED_TCP) {
        type = TYPE_UNCOMPRESSED_TCP;
        start[0] &= 0x4f;
    } else {
        type = c & 0xf0;
    }
    if (type != TYPE_IP) {
        if ((ifp->if_flags & SC_COMPRESS) != 0) {
            len = sl_uncompress_tcp(&start, len, type, &sc->sc_comp);
        } else if ((ifp->if_flags & SC_AUTOCOMP) != 0 && type == TYPE_UNCOMPRESSED_TCP && len > 39) {
            len = sl_uncompress_tcp(&start, len, type, &sc->sc_comp);
            if (len > 0) ifp->if_flags |= SC_COMPRESS;
        } else {
            len = 0;
        }
        if (len <= 0) {
            m_freem(m);
            return nullptr;
        }
    }
    m->m_data = reinterpret_cast<char*>(start);
    m->m_len = m->m_pkthdr.pktlen = len;
    return m;
}

void strip_input_packets(struct strip_softc* sc) {
    struct ifnet* const ifp = &sc->sc_if;
    for (;;) {
        struct mbuf* m;
        {
            spin_guard g(&tty_lock);
            m = if_dequeue(&sc->sc_inq);
        }
        if (m == nullptr) return;
        uint8_t hdr[STRIP_HDRLEN] = {};
        if ((m = strip_unframe(sc, m, hdr)) == nullptr) continue;
        if (ifp->if_bpf != nullptr) {
            bpf_mtap_sl_in(ifp->if_bpf, hdr, &m);
            if (m == nullptr) continue;
        }
        const int len = m->m_pkthdr.pktlen;
        static_assert(STRIP_SMALLPKT <= MHLEN, "a small packet fits a header mbuf");
        if (len < STRIP_SMALLPKT) {
            if (struct mbuf* n = m_gethdr(MBUF_NOWAIT, MT_DATA); n != nullptr) {
                m_copydata(m, 0, len, mtod(n, void*));
                n->m_len = n->m_pkthdr.pktlen = len;
                n->m_pkthdr.rcvif = m->m_pkthdr.rcvif;
                m_freem(m);
                m = n;
            }
        }
        ifp->if_ipackets++;
        spl_scope<splnet> s;
        if (ip_pktq == nullptr || !pktq_enqueue(ip_pktq, m, 0)) {
            ifp->if_ierrors++;
            ifp->if_iqdrops++;
            m_freem(m);
        }
    }
}

// A terminator (tty_lock held): a decoded packet goes to the soft
// interrupt in the receive cluster, and a fresh cluster takes its place.
void end_of_frame(struct strip_softc* sc) {
    struct ifnet* const ifp = &sc->sc_if;
    if ((sc->sc_flags & SC_ERROR) != 0) {
        sc->sc_flags &= ~SC_ERROR;
        log(LOG_INFO, "%s: sc error flag set. terminating packet\n", ifp->if_xname);
    } else if (const int len = strip_newpacket(sc, sc->sc_pktstart, sc->sc_mp); len > 1) {
        struct mbuf* n = m_gethdr(MBUF_NOWAIT, MT_DATA);
        if (n != nullptr) {
            m_clget(n, MBUF_NOWAIT);
            if ((n->m_flags & M_EXT) == 0) n = m_free(n);
        }
        if (n == nullptr) {
            ifp->if_ierrors++;
        } else {
            struct mbuf* m = sc->sc_mbuf;
            m->m_data = reinterpret_cast<char*>(sc->sc_pktstart);
            m->m_len = m->m_pkthdr.pktlen = len;
            m->m_pkthdr.rcvif = ifp;
            if_enqueue_tail(&sc->sc_inq, m);
            softint_schedule(sc->sc_si);
            sc->sc_mbuf = n;
            sc->sc_ep = reinterpret_cast<uint8_t*>(m_ext_of(n)->ext_buf) + MCLBYTES;
        }
    }
    sc->sc_mp = sc->sc_pktstart = buffer_start(sc) + BUFOFFSET;
}

// The terminal's output queue swapped for one of `size` characters under
// tty_lock, the allocation and the release outside it: clalloc may sleep.
int replace_out_queue(struct tty* tp, int size, int quote, bool only_if_smaller, int* old_size, int* old_quote) {
    struct clist fresh {};
    if (clalloc(&fresh, size, quote) != 0) return ENOMEM;
    struct clist old {};
    bool swapped = false;
    {
        spin_guard g(&tty_lock);
        if (!only_if_smaller || tp->out_queue.cl_size < STRIP_OUTQ_MIN) {
            if (old_size != nullptr) *old_size = tp->out_queue.cl_size;
            if (old_quote != nullptr) *old_quote = tp->out_queue.cl_quote != nullptr;
            old = tp->out_queue;
            tp->out_queue = fresh;  // the caller flushed the old one
            swapped = true;
        }
    }
    if (swapped)
        clfree(&old);
    else
        clfree(&fresh);
    return 0;
}

void release_buffers(struct strip_softc* sc) {
    work_buffer_free(sc->sc_rxbuf);
    work_buffer_free(sc->sc_txbuf);
    sc->sc_rxbuf = sc->sc_txbuf = nullptr;
}

}  // namespace

// ---- The byte-stuffing code.

void strip_stuff_begin(struct strip_stuffer* st, uint8_t* buf, uint8_t* end) {
    st->ss_out = buf;
    st->ss_end = end;
    st->ss_code = nullptr;
    st->ss_overflow = false;
}

bool strip_stuff(struct strip_stuffer* st, const uint8_t* src, int len) {
    if (st->ss_overflow) return false;
    enum { NONE, LITERAL, REPEAT, ZEROS } kind = NONE;
    int k = 0;
    uint8_t* code = st->ss_code;
    uint8_t* out = st->ss_out;
    uint8_t* const end = st->ss_end;
    if (code != nullptr) {
        const int c = unmasked(*code);
        k = c & STUFF_COUNT;
        switch (c & STUFF_KIND) {
        case STUFF_LITERAL: kind = LITERAL; break;
        case STUFF_REPEAT: kind = REPEAT; break;
        case STUFF_ZEROS: kind = ZEROS; break;
        default: kind = NONE; break;  // never left open
        }
    }
    static constexpr int kKindBits[] = {0, STUFF_LITERAL, STUFF_REPEAT, STUFF_ZEROS};
    int i = 0;
    while (i < len) {
        const uint8_t b = src[i];
        switch (kind) {
        case NONE:
            if (end - out < (b == 0 ? 1 : 2)) {
                st->ss_overflow = true;
                return false;
            }
            code = out++;
            k = 0;
            if (b == 0) {
                kind = ZEROS;
            } else {
                *out++ = masked(b);
                kind = REPEAT;
            }
            i++;
            break;
        case ZEROS:
            if (b == 0) {
                k++;
                i++;
            } else {
                *code = masked(STUFF_ZEROS + k);
                kind = NONE;
            }
            break;
        case REPEAT:
            if (b == unmasked(code[1])) {
                k++;
                i++;
                break;
            }
            if (k > 0) {
                *code = masked(STUFF_REPEAT + k);
                kind = NONE;
                break;
            }
            kind = LITERAL;  // one byte so far: it starts a literal
            [[fallthrough]];
        case LITERAL:
            if (b == 0) {
                *code = masked(STUFF_LITERAL_ZERO + k);
                kind = NONE;
            } else if (k >= 2 && unmasked(out[-1]) == b && unmasked(out[-2]) == b) {
                // The last two and this one are a run: the literal gives
                // them up to a repeat block whose code takes the first's place.
                *code = masked(k == 2 ? STUFF_REPEAT : STUFF_LITERAL + k - 2);
                code = out - 2;
                kind = REPEAT;
                k = 2;
            } else {
                if (out >= end) {
                    st->ss_overflow = true;
                    return false;
                }
                *out++ = masked(b);
                k++;
            }
            i++;
            break;
        }
        if (kind != NONE && k == STUFF_COUNT) {
            *code = masked(kKindBits[kind] + STUFF_COUNT);
            kind = NONE;
        }
    }
    if (kind != NONE) {
        *code = masked(kKindBits[kind] + k);
        st->ss_code = code;
    } else {
        st->ss_code = nullptr;
    }
    st->ss_out = out;
    return true;
}

int strip_stuff_end(struct strip_stuffer* st, const uint8_t* buf) {
    if (st->ss_overflow) return -1;
    return int(st->ss_out - buf);
}

uint8_t* UnStuffData(uint8_t* src, uint8_t* end, uint8_t* dst, int n) {
    if (src == nullptr || end == nullptr || dst == nullptr || n <= 0) return nullptr;
    uint8_t* const dend = dst + n;
    while (dst < dend && src < end) {
        const int code = unmasked(*src);
        const int kind = code & STUFF_KIND;
        int count = (code & STUFF_COUNT) + 1;
        switch (kind) {
        case STUFF_LITERAL:
        case STUFF_LITERAL_ZERO: {
            if (end - src <= count) return nullptr;  // the data bytes must all lie before the end
            uint8_t* p = src + 1;
            while (count > 0 && dst < dend) {
                *dst++ = uint8_t(unmasked(*p++));
                count--;
            }
            if (count > 0) {
                // Full: the last byte copied becomes the code of the rest.
                src = p - 1;
                if (kind == STUFF_LITERAL_ZERO)
                    *src = masked(STUFF_LITERAL_ZERO + count - 1);
                else
                    *src = masked(count >= 2 ? STUFF_LITERAL + count - 1 : STUFF_REPEAT);
                return src;
            }
            if (kind == STUFF_LITERAL_ZERO) {
                // The trailing zero, now or in the next call.
                src = p - 1;
                *src = masked(STUFF_ZEROS);
            } else {
                src = p;
            }
            break;
        }
        case STUFF_REPEAT: {
            if (end - src < 2) return nullptr;
            const uint8_t b = uint8_t(unmasked(src[1]));
            while (count > 0 && dst < dend) {
                *dst++ = b;
                count--;
            }
            if (count > 0) {
                *src = masked(STUFF_REPEAT + count - 1);
                return src;
            }
            src += 2;
            break;
        }
        default:  // zeros
            while (count > 0 && dst < dend) {
                *dst++ = 0;
                count--;
            }
            if (count > 0) {
                *src = masked(STUFF_ZEROS + count - 1);
                return src;
            }
            src++;
            break;
        }
    }
    return dst == dend ? src : nullptr;
}

// ---- Interfaces and the discipline.

struct if_clone strip_cloner = IF_CLONE_INITIALIZER("strip", strip_clone_create, strip_clone_destroy);

struct linedisc strip_disc = {
    "strip", {}, 0, 0, stripopen, stripclose, enodev<int, struct tty*, struct uio*, int>,
    enodev<int, struct tty*, struct uio*, int>, striptioctl, stripinput, stripstart, nullmodem, ttyerrpoll,
};

void stripattach(int) {
    if (ttyldisc_attach(&strip_disc) != 0) panic("stripattach");
    strip_list(strip_softc_list).init();
    if_clone_attach(&strip_cloner);
}

int strip_clone_create(struct if_clone* ifc, int unit) {
    auto* sc = static_cast<struct strip_softc*>(kmem_zalloc(sizeof(struct strip_softc), KM_SLEEPOK));
    struct ifnet* const ifp = &sc->sc_if;
    sc->sc_unit = unit;
    if_initname(ifp, ifc->ifc_name, unit);
    ifp->if_softc = sc;
    ifp->if_mtu = STRIP_MTU;
    ifp->if_flags = 0;
    ifp->if_type = IFT_SLIP;
    ifp->if_ioctl = stripioctl;
    ifp->if_output = stripoutput;
    ifp->if_watchdog = strip_watchdog;
    ifp->if_dlt = DLT_SLIP;
    // Radio addresses are four bytes: IPv4 routes name them as link-level
    // gateways of that length.
    ifp->if_addrlen = kRadioAddrLen;
    sc->sc_fastq.ifq_maxlen = STRIP_FASTQ_LEN;
    if_attach(ifp);
    if_alloc_sadl(ifp);
    bpf_attach(ifp, DLT_SLIP, SLIP_HDRLEN, &ifp->if_bpf);
    strip_list(strip_softc_list).insert_head(sc);
    return 0;
}

int strip_clone_destroy(struct ifnet* ifp) {
    auto* sc = static_cast<struct strip_softc*>(ifp->if_softc);
    {
        spin_guard g(&tty_lock);
        if (sc->sc_ttyp != nullptr) return EBUSY;
    }
    strip_list::remove(sc);
    bpf_detach(ifp);
    if_detach(ifp);
    // What an open that failed after making them left behind.
    m_freem(sc->sc_mbuf);
    release_buffers(sc);
    kmem_free(sc, sizeof(*sc));
    return 0;
}

int stripoutput(struct ifnet* ifp, struct mbuf* m, const struct sockaddr* dst, struct rtentry* rt) {
    auto* sc = static_cast<struct strip_softc*>(ifp->if_softc);
    struct tty* const tp = sc->sc_ttyp;
    if (tp == nullptr) {
        m_freem(m);
        return ENETDOWN;
    }
    if ((tp->state & TTY_CARRIER) == 0 && (tp->termios.c_cflag & CLOCAL) == 0) {
        m_freem(m);
        return EHOSTUNREACH;
    }
    const struct sockaddr_dl* sdl;
    switch (dst->sa_family) {
    case AF_INET: {
        if (rt == nullptr) {
            m_freem(m);
            return EHOSTUNREACH;
        }
        if (rt->rt_gwroute != nullptr) rt = rt->rt_gwroute;
        const struct sockaddr* gw = rt->rt_gateway;
        if (gw == nullptr || gw->sa_family != AF_LINK || satocsdl(gw)->sdl_alen != ifp->if_addrlen) {
            m_freem(m);
            return EHOSTUNREACH;
        }
        sdl = satocsdl(gw);
        break;
    }
    case AF_LINK:
        sdl = satocsdl(dst);
        break;
    default:
        kern::printf("%s: af %d not supported\n", ifp->if_xname, dst->sa_family);
        m_freem(m);
        ifp->if_noproto++;
        return EAFNOSUPPORT;
    }
    // Four address bytes, wholly inside the address record.
    if (sdl->sdl_alen < kRadioAddrLen || int(offsetof(struct sockaddr_dl, sdl_data)) + sdl->sdl_nlen + kRadioAddrLen >
                                             int(sdl->sdl_len)) {
        m_freem(m);
        return EHOSTUNREACH;
    }
    uint8_t addr[kRadioAddrLen];
    memcpy(addr, CLLADDR(sdl), sizeof addr);

    uint8_t ip[10] = {};
    const int have = m->m_pkthdr.pktlen;
    m_copydata(m, 0, have < int(sizeof ip) ? have : int(sizeof ip), ip);
    if ((ifp->if_flags & SC_NOICMP) != 0 && ip[9] == IPPROTO_ICMP) {
        m_freem(m);
        return ENETRESET;
    }
    struct ifq* const q = (ip[1] & IPTOS_LOWDELAY) != 0 ? &sc->sc_fastq : nullptr;

    if ((m = m_prepend_len(m, STRIP_HDRLEN, MBUF_NOWAIT)) == nullptr) return ENOBUFS;
    uint8_t* h = mtod(m, uint8_t*);
    *h++ = '*';
    for (int i = 0; i < kRadioAddrLen; i++) {
        if (i == 2) *h++ = '-';
        *h++ = uint8_t('0' + (addr[i] >> 4));
        *h++ = uint8_t('0' + (addr[i] & 0xf));
    }
    *h++ = '*';
    memcpy(h, STRIP_KEY, 4);
    {
        spl_scope<splnet> s;
        if (const int error = ifq_enqueue2(ifp, q, m); error != 0) return error;
    }
    spin_guard g(&tty_lock);
    if (sc->sc_ttyp != nullptr) (void)stripstart(sc->sc_ttyp);
    return 0;
}

void stripintr(void* arg) {
    auto* sc = static_cast<struct strip_softc*>(arg);
    mutex_enter(softnet_lock);
    struct tty* tp;
    {
        spin_guard g(&tty_lock);
        tp = sc->sc_ttyp;
    }
    if (tp != nullptr) strip_output_packets(sc, tp);
    strip_input_packets(sc);
    mutex_exit(softnet_lock);
}

int stripioctl(struct ifnet* ifp, u_long cmd, void* data) {
    auto* ifr = static_cast<struct ifreq*>(data);
    spl_scope<splnet> s;
    switch (cmd) {
    case SIOCINITIFADDR:
        if (static_cast<struct ifaddr*>(data)->ifa_addr->sa_family != AF_INET) return EAFNOSUPPORT;
        ifp->if_flags |= IFF_UP;
        return 0;
    case SIOCSIFDSTADDR:
        return static_cast<struct ifaddr*>(data)->ifa_addr->sa_family == AF_INET ? 0 : EAFNOSUPPORT;
    case SIOCADDMULTI:
    case SIOCDELMULTI:
        if (ifr == nullptr || ifr->ifr_addr.sa_family != AF_INET) return EAFNOSUPPORT;
        return 0;
    default: {
        // ENETRESET asks a driver with hardware to reprogram it; there is
        // none here, and the change is made.
        const int error = ifioctl_common(ifp, cmd, data);
        return error == ENETRESET ? 0 : error;
    }
    }
}

void strip_watchdog(struct ifnet* ifp) {
    auto* sc = static_cast<struct strip_softc*>(ifp->if_softc);
    spin_guard g(&tty_lock);
    struct tty* const tp = sc->sc_ttyp;
    if (tp == nullptr) return;
    if ((ifp->if_flags & IFF_UP) != 0 && time_second >= sc->sc_statedeadline) {
        switch (sc->sc_radiostate) {
        case ST_PROBE_SENT:
            log(LOG_INFO, "%s: no answer to probe, resetting radio\n", ifp->if_xname);
            strip_resetradio(sc, tp);
            ifp->if_oerrors++;
            break;
        case ST_DEAD:
            log(LOG_INFO, "%s: radio reset but not responding, Trying again\n", ifp->if_xname);
            strip_resetradio(sc, tp);
            ifp->if_oerrors++;
            break;
        case ST_ALIVE:
            strip_proberadio(sc, tp);
            if (tp->start_output != nullptr) (*tp->start_output)(tp);
            break;
        default:
            log(LOG_INFO, "%s: %s %d, resetting\n", ifp->if_xname, "radio-reset finite-state machine in invalid state",
                sc->sc_radiostate);
            strip_resetradio(sc, tp);
            sc->sc_radiostate = ST_DEAD;
            break;
        }
    }
    ifp->if_timer = STRIP_WATCHDOG;
}

int stripopen(dev_t, struct tty* tp) {
    if (const int error = kauth_authorize_network(kauth_cred_get(), KAUTH_NETWORK_INTERFACE_STRIP,
                                                  KAUTH_REQ_NETWORK_INTERFACE_STRIP_ADD, nullptr, nullptr, nullptr);
        error != 0)
        return error;
    if (tp->disc == &strip_disc) return 0;

    struct strip_softc* sc = nullptr;
    for (struct strip_softc* s : strip_list(strip_softc_list)) {
        if (s->sc_ttyp == nullptr) {
            sc = s;
            break;
        }
    }
    if (sc == nullptr) return ENXIO;
    sc->sc_si = softint_establish(SOFTINT_NET, stripintr, sc);
    if (sc->sc_si == nullptr) return ENOMEM;
    auto fail = [sc](int error) {
        softint_disestablish(sc->sc_si);
        sc->sc_si = nullptr;
        return error;
    };
    if (sc->sc_mbuf == nullptr) {
        struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
        if (m != nullptr) {
            m_clget(m, MBUF_WAIT);
            if ((m->m_flags & M_EXT) == 0) m = m_free(m);
        }
        if (m == nullptr) return fail(ENOBUFS);
        sc->sc_mbuf = m;
    }
    sc->sc_ep = reinterpret_cast<uint8_t*>(m_ext_of(sc->sc_mbuf)->ext_buf) + MCLBYTES;
    sc->sc_mp = sc->sc_pktstart = buffer_start(sc) + BUFOFFSET;
    if (sc->sc_rxbuf == nullptr && (sc->sc_rxbuf = work_buffer_alloc()) == nullptr) {
        kern::printf("%s: can't allocate input buffer\n", sc->sc_if.if_xname);
        sc->sc_if.if_flags &= ~IFF_UP;
        return fail(ENOBUFS);
    }
    if (sc->sc_txbuf == nullptr && (sc->sc_txbuf = work_buffer_alloc()) == nullptr) {
        kern::printf("%s: can't allocate buffer\n", sc->sc_if.if_xname);
        sc->sc_if.if_flags &= ~IFF_UP;
        return fail(ENOBUFS);
    }
    sc->sc_flags = 0;
    sl_compress_init(&sc->sc_comp);
    sc->sc_radiostate = ST_DEAD;
    sc->sc_statedeadline = time_second;
    sc->sc_if.if_baudrate = uint64_t(tp->termios.out_speed);
    {
        spin_guard g(&tty_lock);
        ttyflush(tp, FREAD | FWRITE);
    }
    // The queue is replaced before the unit is linked, so that no frame
    // can be queued on the storage being freed.
    sc->sc_oldbufsize = sc->sc_oldbufquot = 0;
    if (replace_out_queue(tp, STRIP_OUTQ_SIZE, 0, true, &sc->sc_oldbufsize, &sc->sc_oldbufquot) != 0)
        return fail(ENOMEM);
    {
        spin_guard g(&tty_lock);
        sc->sc_ttyp = tp;
        tp->disc_private = sc;
        strip_resetradio(sc, tp);
    }
    spl_scope<splnet> s;
    sc->sc_if.if_timer = STRIP_WATCHDOG;
    return 0;
}

int stripclose(struct tty* tp, int) {
    (void)ttywflush(tp);
    struct strip_softc* sc;
    struct linedisc* old = nullptr;
    {
        // Unlinked first, in one step: input stops reaching the unit and a
        // discipline change running meanwhile finds the default installed.
        // Of the terminal's state nothing goes: the open set none of it.
        spin_guard g(&tty_lock);
        sc = unit_of(tp);
        if (sc == nullptr) return 0;
        tp->disc_private = nullptr;
        old = tp->disc;
        tp->disc = ttyldisc_default();
    }
    ttyldisc_release(old);
    softint_disestablish(sc->sc_si);
    sc->sc_si = nullptr;
    {
        spl_scope<splnet> s;
        sc->sc_if.if_timer = 0;
        if_down(&sc->sc_if);
        if_purge_queue(&sc->sc_fastq);
    }
    struct mbuf* inbuf;
    struct mbuf* packets;
    {
        spin_guard g(&tty_lock);
        sc->sc_ttyp = nullptr;
        inbuf = sc->sc_mbuf;
        sc->sc_mbuf = nullptr;
        sc->sc_mp = sc->sc_ep = sc->sc_pktstart = nullptr;
        packets = sc->sc_inq.ifq_head;
        sc->sc_inq.ifq_head = sc->sc_inq.ifq_tail = nullptr;
        sc->sc_inq.ifq_len = 0;
    }
    m_freem(inbuf);
    m_freem_packets(packets);
    release_buffers(sc);
    if (sc->sc_oldbufsize != 0) {
        // Should memory be short, the large queue stays: the line still works.
        if (replace_out_queue(tp, sc->sc_oldbufsize, sc->sc_oldbufquot, false, nullptr, nullptr) == 0)
            sc->sc_oldbufsize = sc->sc_oldbufquot = 0;
    }
    return 0;
}

int striptioctl(struct tty* tp, unsigned long cmd, void* data, int, struct lwp*) {
    if (cmd != SLIOCGUNIT) return TTY_PASSTHROUGH;
    spin_guard g(&tty_lock);
    struct strip_softc* sc = unit_of(tp);
    if (sc == nullptr) return ENXIO;
    *static_cast<int*>(data) = sc->sc_unit;
    return 0;
}

int stripinput(int c, struct tty* tp) {
    spin_guard g(&tty_lock);
    tk_nin++;
    struct strip_softc* const sc = unit_of(tp);
    if (sc == nullptr || sc->sc_mbuf == nullptr) return 0;
    if ((c & int(TTY_ERRORMASK)) != 0 || ((tp->state & TTY_CARRIER) == 0 && (tp->termios.c_cflag & CLOCAL) == 0)) {
        sc->sc_flags |= SC_ERROR;
        return 0;
    }
    struct ifnet* const ifp = &sc->sc_if;
    ifp->if_ibytes++;
    c &= 0xff;
    if (c == STRIP_TERMINATOR || (c == '\n' && sc->sc_mp == sc->sc_pktstart)) {
        end_of_frame(sc);
        return 0;
    }
    if (sc->sc_mp < sc->sc_ep) {
        *sc->sc_mp++ = uint8_t(c);
        return 0;
    }
    // Overlong: the rest of the frame is dropped at its end.
    sc->sc_flags |= SC_ERROR;
    ifp->if_ierrors++;
    sc->sc_mp = sc->sc_pktstart = buffer_start(sc) + BUFOFFSET;
    return 0;
}

int stripstart(struct tty* tp) {
    KASSERT(mutex_owned(&tty_lock));
    if (tp->out_queue.cl_count != 0) {
        if (tp->start_output != nullptr) (*tp->start_output)(tp);
        if (tp->out_queue.cl_count > SLIP_HIWAT) return 0;
    }
    if (struct strip_softc* sc = unit_of(tp); sc != nullptr && sc->sc_si != nullptr) softint_schedule(sc->sc_si);
    return 0;
}
