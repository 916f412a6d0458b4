// SLIP: the "sl" interfaces and the "slip" line discipline.  Output
// packets wait on the interface queues and the unit's soft interrupt
// frames them into the terminal's output queue; received characters are
// gathered into a cluster by slinput and complete frames handed to the
// soft interrupt, which undoes header compression and feeds IPv4.

#include "net/if_slvar.h"

#include "lib/libkern/libkern.h"
#include "net/bpf.h"
#include "net/if.h"
#include "net/pktqueue.h"
#include "net/ppp-comp.h"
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

struct sl_softc_head {
    struct sl_softc* lh_first;
} sl_softc_list;
using sl_list = ilist<&sl_softc::sc_iflist>;

constexpr int kChdrLen = SLIP_HDRLEN - 1;  // the capture header after its direction byte
constexpr short kSlFlags = static_cast<short>(IFF_POINTOPOINT | IFF_MULTICAST | SC_AUTOCOMP);

struct sl_softc* unit_of(struct tty* tp) { return static_cast<struct sl_softc*>(tp->disc_private); }

uint8_t* buffer_start(struct sl_softc* sc) { return sc->sc_ep - MCLBYTES; }

// Bytes of the chain, whatever its packet header says (compression moves
// only the first mbuf's data).
int chain_len(const struct mbuf* m) {
    int n = 0;
    for (; m != nullptr; m = m->m_next) n += m->m_len;
    return n;
}

bool more_than_a_second_since(const struct bintime& then) {
    struct bintime now;
    getbinuptime(&now);
    bintime_sub(&now, &then);
    return now.sec > 1 || (now.sec == 1 && now.frac != 0);
}

// A 3802-character queue, or the old size back, swapped in under tty_lock
// with the allocation and the release outside it: clalloc may sleep.
int replace_out_queue(struct tty* tp, int size, int quote, bool only_if_smaller, int* old_size, int* old_quote) {
    struct clist fresh {};
    if (clalloc(&fresh, size, quote) != 0) return ENOMEM;
    struct clist old {};
    bool swapped = false;
    {
        spin_guard g(&tty_lock);
        if (!only_if_smaller || tp->out_queue.cl_size < size) {
            if (old_size != nullptr) *old_size = tp->out_queue.cl_size;
            if (old_quote != nullptr) *old_quote = tp->out_queue.cl_quote != nullptr;
            old = tp->out_queue;
            // Only an empty queue is replaced: the caller flushed it.
            tp->out_queue = fresh;
            swapped = true;
        }
    }
    if (swapped)
        clfree(&old);
    else
        clfree(&fresh);
    return 0;
}

// Takes the unit off the terminal and puts the default discipline back,
// in one step under tty_lock: one closer alone goes on (the discipline's
// close or the abort's thread), input stops reaching the unit at once, and
// a discipline change running meanwhile finds the default installed.
// Returns the discipline record whose reference the caller drops, or null
// when the terminal had no unit.
//
// Of the terminal's state only what slopen added goes: the rest (open,
// carrier, the driver's output bits) is the terminal's, and the next
// discipline, which may open without setting any of it, needs it as it is.
struct linedisc* claim_line(struct tty* tp, struct sl_softc* sc) {
    KASSERT(mutex_owned(&tty_lock));
    if (sc == nullptr || unit_of(tp) != sc) return nullptr;
    tp->disc_private = nullptr;
    // An abort still queued was this line's: it must not close the next.
    sc->sc_abortpending &= ~SL_ABORT_WANTED;
    struct linedisc* old = tp->disc;
    tp->disc = ttyldisc_default();
    if (sc->sc_setexcl) tp->state &= ~TTY_EXCL;
    sc->sc_setexcl = false;
    return old;
}

// The rest of the close, common to the discipline's close and the abort,
// once the caller claimed the line.
void sl_detach_unit(struct tty* tp, struct sl_softc* sc, struct linedisc* old) {
    ttyldisc_release(old);
    softint_disestablish(sc->sc_si);
    sc->sc_si = nullptr;
    {
        spl_scope<splnet> s;
        if_down(&sc->sc_if);
        if_purge_queue(&sc->sc_fastq);
    }
    struct mbuf* inbuf;
    struct mbuf* frames;
    {
        spin_guard g(&tty_lock);
        sc->sc_ttyp = nullptr;
        inbuf = sc->sc_mbuf;
        sc->sc_mbuf = nullptr;
        sc->sc_mp = sc->sc_ep = sc->sc_pktstart = nullptr;
        frames = sc->sc_inq.ifq_head;
        sc->sc_inq.ifq_head = sc->sc_inq.ifq_tail = nullptr;
        sc->sc_inq.ifq_len = 0;
    }
    m_freem(inbuf);
    m_freem_packets(frames);
    if (sc->sc_oldbufsize != 0) {
        // Should memory be short, the large queue stays: the line still works.
        if (replace_out_queue(tp, sc->sc_oldbufsize, sc->sc_oldbufquot, false, nullptr, nullptr) == 0)
            sc->sc_oldbufsize = sc->sc_oldbufquot = 0;
    }
}

// The abort sequence's close, on the unit's work thread.  The line may
// have been given up or handed to another discipline since the sequence
// came in; then there is nothing to do.  An aborted line is flushed, not
// drained: its output may never leave.
void sl_abort_work(struct work*, void* arg) {
    auto* sc = static_cast<struct sl_softc*>(arg);
    struct tty* tp;
    struct linedisc* old;
    {
        spin_guard g(&tty_lock);
        const bool wanted = (sc->sc_abortpending & SL_ABORT_WANTED) != 0;
        sc->sc_abortpending = 0;
        tp = sc->sc_ttyp;
        if (!wanted || tp == nullptr || tp->disc != &slip_disc || (old = claim_line(tp, sc)) == nullptr) return;
        ttyflush(tp, FREAD | FWRITE);
    }
    sl_detach_unit(tp, sc, old);
}

// One packet framed onto the terminal's output queue (tty_lock held).
void frame_packet(struct sl_softc* sc, struct tty* tp, struct mbuf* m) {
    struct clist* q = &tp->out_queue;
    struct ifnet* ifp = &sc->sc_if;
    if (q->cl_count == 0) {
        // Noise on an idle line then ends as a bad frame of its own.
        if (putc_locked(FRAME_END, q) == 0) ifp->if_obytes++;
    }
    bool full = false;
    for (struct mbuf* n = m; n != nullptr && !full; n = n->m_next) {
        const uint8_t* bp = mtod(n, const uint8_t*);
        const uint8_t* const end = bp + n->m_len;
        while (bp < end) {
            const uint8_t* run = bp;
            while (run < end && *run != FRAME_END && *run != FRAME_ESCAPE) run++;
            if (run > bp) {
                const int want = int(run - bp);
                const int left = b_to_q(bp, want, q);
                ifp->if_obytes += uint64_t(want - left);
                if (left != 0) {
                    full = true;
                    break;
                }
                bp = run;
            }
            if (bp == end) break;
            if (putc_locked(FRAME_ESCAPE, q) != 0) {
                full = true;
                break;
            }
            if (putc_locked(*bp == FRAME_END ? TRANS_FRAME_END : TRANS_FRAME_ESCAPE, q) != 0) {
                (void)unputc(q);
                full = true;
                break;
            }
            ifp->if_obytes += 2;
            bp++;
        }
    }
    if (putc_locked(FRAME_END, q) != 0) {
        // The frame is cut: its last character gives way, so the peer sees
        // a bad frame rather than one joined to the next.
        (void)unputc(q);
        (void)putc_locked(FRAME_END, q);
        ifp->if_collisions++;
    } else {
        ifp->if_obytes++;
        ifp->if_opackets++;
    }
}

// The next packet to send (network level), interactive ones first.
struct mbuf* next_output(struct sl_softc* sc) {
    spl_scope<splnet> s;
    struct mbuf* m = if_dequeue(&sc->sc_fastq);
    if (m != nullptr) {
        sc->sc_if.if_omcasts++;
        return m;
    }
    return if_snd_dequeue(&sc->sc_if);
}

void sl_output_packets(struct sl_softc* sc, struct tty* tp) {
    struct ifnet* const ifp = &sc->sc_if;
    for (;;) {
        {
            spin_guard g(&tty_lock);
            const int room = tp->out_queue.cl_size - tp->out_queue.cl_count;
            if (room < 2 * int(ifp->if_mtu) + 2) return;
        }
        struct mbuf* m = next_output(sc);
        if (m == nullptr) return;

        struct mbuf* copy = nullptr;
        if (ifp->if_bpf != nullptr) copy = m_dup(m, 0, M_COPYALL, MBUF_NOWAIT);

        if (m->m_len < int(sizeof(struct ip)) && (m = m_pullup(m, sizeof(struct ip))) == nullptr) {
            ifp->if_oerrors++;
            m_freem(copy);
            continue;
        }
        uint8_t* const ip = mtod(m, uint8_t*);
        if (ip[9] == IPPROTO_TCP && (ifp->if_flags & SC_COMPRESS) != 0) {
            const unsigned type = sl_compress_tcp(m, reinterpret_cast<struct ip*>(ip), &sc->sc_comp, 1);
            *mtod(m, uint8_t*) |= uint8_t(type);
        }
        if (copy != nullptr) {
            uint8_t chdr[kChdrLen] = {};
            const int hl = chain_len(m);
            m_copydata(m, 0, hl < kChdrLen ? hl : kChdrLen, chdr);
            bpf_mtap_sl_out(ifp->if_bpf, chdr, copy);
        }
        getbinuptime(&sc->sc_lastpacket);
        {
            spin_guard g(&tty_lock);
            frame_packet(sc, tp, m);
            if (tp->start_output != nullptr) (*tp->start_output)(tp);
        }
        m_freem(m);
    }
}

// A received frame back to the packet it stands for, or null (freed).
struct mbuf* sl_unframe(struct sl_softc* sc, struct mbuf* m, uint8_t* chdr) {
    struct ifnet* const ifp = &sc->sc_if;
    uint8_t* start = mtod(m, uint8_t*);
    int len = m->m_len;
    if (ifp->if_bpf != nullptr) memcpy(chdr, start, size_t(len < kChdrLen ? len : kChdrLen));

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
        type = c & 0xf0;  // one the decompressor refuses, setting its toss state
    }
    if (type != TYPE_IP) {
        if ((ifp->if_flags & SC_COMPRESS) != 0) {
            len = sl_uncompress_tcp(&start, len, type, &sc->sc_comp);
            if (len <= 0) {
                m_freem(m);
                return nullptr;
            }
        } else if ((ifp->if_flags & SC_AUTOCOMP) != 0 && type == TYPE_UNCOMPRESSED_TCP && len >= 40) {
            len = sl_uncompress_tcp(&start, len, type, &sc->sc_comp);
            if (len <= 0) {
                m_freem(m);
                return nullptr;
            }
            ifp->if_flags |= SC_COMPRESS;
        } else {
            m_freem(m);
            return nullptr;
        }
    }
    m->m_data = reinterpret_cast<char*>(start);
    m->m_len = m->m_pkthdr.pktlen = len;
    return m;
}

void sl_input_packets(struct sl_softc* sc) {
    struct ifnet* const ifp = &sc->sc_if;
    for (;;) {
        struct mbuf* m;
        {
            spin_guard g(&tty_lock);
            m = if_dequeue(&sc->sc_inq);
        }
        if (m == nullptr) return;
        uint8_t chdr[kChdrLen] = {};
        if ((m = sl_unframe(sc, m, chdr)) == nullptr) continue;
        if (ifp->if_bpf != nullptr) {
            bpf_mtap_sl_in(ifp->if_bpf, chdr, &m);
            if (m == nullptr) continue;
        }
        const int len = m->m_pkthdr.pktlen;
        if (len < MHLEN) {
            // A small packet gives its cluster back at once.
            if (struct mbuf* n = m_gethdr(MBUF_NOWAIT, MT_DATA); n != nullptr) {
                m_copydata(m, 0, len, mtod(n, void*));
                n->m_len = n->m_pkthdr.pktlen = len;
                n->m_pkthdr.rcvif = m->m_pkthdr.rcvif;
                m_freem(m);
                m = n;
            }
        }
        ifp->if_ipackets++;
        getbinuptime(&sc->sc_lastpacket);
        spl_scope<splnet> s;
        if (ip_pktq == nullptr || !pktq_enqueue(ip_pktq, m, 0)) {
            ifp->if_ierrors++;
            ifp->if_iqdrops++;
            m_freem(m);
        }
    }
}

// The abort sequence, for one character of a debug line (tty_lock held):
// whether the line is to be closed.
bool abort_sequence(struct sl_softc* sc, int c) {
    const time_t now = time_uptime;
    bool close = false;
    if (c == ABT_ESC) {
        if (sc->sc_abortcount != 0 && now >= sc->sc_starttime + ABT_WINDOW) sc->sc_abortcount = 0;
        if (now >= sc->sc_lasttime + ABT_IDLE) {
            if (++sc->sc_abortcount == 1) sc->sc_starttime = now;
            if (sc->sc_abortcount >= ABT_COUNT) close = true;
        }
    } else {
        sc->sc_abortcount = 0;
    }
    sc->sc_lasttime = now;
    return close;
}

// FRAME_END (tty_lock held): the frame so far goes to the soft interrupt
// in its cluster when it is whole, and a fresh cluster takes its place.
void end_of_frame(struct sl_softc* sc) {
    struct ifnet* const ifp = &sc->sc_if;
    const int len = int(sc->sc_mp - sc->sc_pktstart);
    if ((sc->sc_flags & SC_ERROR) != 0) {
        sc->sc_flags &= ~SC_ERROR;
    } else if (len >= 3) {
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
    sc->sc_escape = 0;
}

}  // namespace

struct if_clone sl_cloner = IF_CLONE_INITIALIZER("sl", sl_clone_create, sl_clone_destroy);

struct linedisc slip_disc = {
    "slip",  {},         0,       0,       slopen,    slclose,    enodev<int, struct tty*, struct uio*, int>,
    enodev<int, struct tty*, struct uio*, int>, sltioctl, slinput, slstart, nullmodem, ttyerrpoll,
};

void slattach(int) {
    if (ttyldisc_attach(&slip_disc) != 0) panic("slattach");
    sl_list(sl_softc_list).init();
    if_clone_attach(&sl_cloner);
}

int sl_clone_create(struct if_clone* ifc, int unit) {
    auto* sc = static_cast<struct sl_softc*>(kmem_zalloc(sizeof(struct sl_softc), KM_SLEEPOK));
    struct ifnet* const ifp = &sc->sc_if;
    sc->sc_unit = unit;
    if_initname(ifp, ifc->ifc_name, unit);
    ifp->if_softc = sc;
    ifp->if_mtu = SLMTU;
    ifp->if_flags = kSlFlags;
    ifp->if_type = IFT_SLIP;
    ifp->if_ioctl = slioctl;
    ifp->if_output = sloutput;
    ifp->if_dlt = DLT_SLIP;
    sc->sc_fastq.ifq_maxlen = SLIP_FASTQ_LEN;
    if_attach(ifp);
    if_alloc_sadl(ifp);
    bpf_attach(ifp, DLT_SLIP, SLIP_HDRLEN, &ifp->if_bpf);
    sl_list(sl_softc_list).insert_head(sc);
    return 0;
}

int sl_clone_destroy(struct ifnet* ifp) {
    auto* sc = static_cast<struct sl_softc*>(ifp->if_softc);
    {
        spin_guard g(&tty_lock);
        if (sc->sc_ttyp != nullptr) return EBUSY;
    }
    sl_list::remove(sc);
    bpf_detach(ifp);
    if_detach(ifp);
    // Waits for an abort queued before the line went another way.
    if (sc->sc_abortwq != nullptr) workqueue_destroy(sc->sc_abortwq);
    kmem_free(sc, sizeof(*sc));
    return 0;
}

int sloutput(struct ifnet* ifp, struct mbuf* m, const struct sockaddr* dst, struct rtentry*) {
    auto* sc = static_cast<struct sl_softc*>(ifp->if_softc);
    if (dst->sa_family != AF_INET) {
        kern::printf("%s: af%d not supported\n", ifp->if_xname, dst->sa_family);
        m_freem(m);
        ifp->if_noproto++;
        return EAFNOSUPPORT;
    }
    struct tty* tp = sc->sc_ttyp;
    if (tp == nullptr) {
        m_freem(m);
        return ENETDOWN;
    }
    if ((tp->state & TTY_CARRIER) == 0 && (tp->termios.c_cflag & CLOCAL) == 0) {
        m_freem(m);
        kern::printf("%s: no carrier and not local\n", ifp->if_xname);
        return EHOSTUNREACH;
    }
    uint8_t hdr[sizeof(struct ip)] = {};
    const int have = m->m_pkthdr.pktlen;
    m_copydata(m, 0, have < int(sizeof hdr) ? have : int(sizeof hdr), hdr);
    if ((ifp->if_flags & SC_NOICMP) != 0 && hdr[9] == IPPROTO_ICMP) {
        m_freem(m);
        return ENETRESET;
    }
    {
        spin_guard g(&tty_lock);
        if (sc->sc_oqlen != 0 && sc->sc_oqlen == tp->out_queue.cl_count && more_than_a_second_since(sc->sc_lastpacket)) {
            sc->sc_otimeout++;
            (void)slstart(tp);
        }
    }
    {
        spl_scope<splnet> s;
        struct ifq* q = (hdr[1] & IPTOS_LOWDELAY) != 0 ? &sc->sc_fastq : nullptr;
        if (const int error = ifq_enqueue2(ifp, q, m); error != 0) return error;
        getbinuptime(&sc->sc_lastpacket);
    }
    spin_guard g(&tty_lock);
    sc->sc_oqlen = tp->out_queue.cl_count;
    if (sc->sc_oqlen == 0) (void)slstart(tp);
    return 0;
}

void slintr(void* arg) {
    auto* sc = static_cast<struct sl_softc*>(arg);
    mutex_enter(softnet_lock);
    struct tty* tp;
    {
        spin_guard g(&tty_lock);
        tp = sc->sc_ttyp;
    }
    if (tp != nullptr) sl_output_packets(sc, tp);
    sl_input_packets(sc);
    mutex_exit(softnet_lock);
}

int slioctl(struct ifnet* ifp, u_long cmd, void* data) {
    auto* sc = static_cast<struct sl_softc*>(ifp->if_softc);
    auto* ifr = static_cast<struct ifreq*>(data);
    spl_scope<splnet> s;
    switch (cmd) {
    case SIOCINITIFADDR:
        if (static_cast<struct ifaddr*>(data)->ifa_addr->sa_family != AF_INET) return EAFNOSUPPORT;
        ifp->if_flags |= IFF_UP;
        return 0;
    case SIOCSIFDSTADDR:
        return static_cast<struct ifaddr*>(data)->ifa_addr->sa_family == AF_INET ? 0 : EAFNOSUPPORT;
    case SIOCSIFMTU:
        if (ifr->ifr_mtu < 3 || ifr->ifr_mtu > SLMAX) return EINVAL;
        [[fallthrough]];
    case SIOCGIFMTU: {
        const int error = ifioctl_common(ifp, cmd, data);
        return error == ENETRESET ? 0 : error;
    }
    case SIOCADDMULTI:
    case SIOCDELMULTI:
        if (ifr == nullptr || ifr->ifr_addr.sa_family != AF_INET) return EAFNOSUPPORT;
        return 0;
    case SIOCGPPPSTATS: {
        struct ppp_stats* st = &static_cast<struct ifpppstatsreq*>(data)->stats;
        memset(st, 0, sizeof *st);
        st->p.ppp_ibytes = uint32_t(ifp->if_ibytes);
        st->p.ppp_ipackets = uint32_t(ifp->if_ipackets);
        st->p.ppp_ierrors = uint32_t(ifp->if_ierrors);
        st->p.ppp_obytes = uint32_t(ifp->if_obytes);
        st->p.ppp_opackets = uint32_t(ifp->if_opackets);
        st->p.ppp_oerrors = uint32_t(ifp->if_oerrors);
        const struct slcompress& c = sc->sc_comp;
        st->vj = {c.sls_packets,        c.sls_compressed,    c.sls_searches, c.sls_misses,
                  c.sls_uncompressedin, c.sls_compressedin, c.sls_errorin,  c.sls_tossed};
        return 0;
    }
    case SIOCGPPPCSTATS:
        memset(&static_cast<struct ifpppcstatsreq*>(data)->stats, 0, sizeof(struct ppp_comp_stats));
        return 0;
    default:
        return ifioctl_common(ifp, cmd, data);
    }
}

int slopen(dev_t, struct tty* tp) {
    if (const int error = kauth_authorize_network(kauth_cred_get(), KAUTH_NETWORK_INTERFACE_SLIP,
                                                  KAUTH_REQ_NETWORK_INTERFACE_SLIP_ADD, nullptr, nullptr, nullptr);
        error != 0)
        return error;
    if (tp->disc == &slip_disc) return 0;

    struct sl_softc* sc = nullptr;
    for (struct sl_softc* s : sl_list(sl_softc_list)) {
        if (s->sc_ttyp == nullptr) {
            sc = s;
            break;
        }
    }
    if (sc == nullptr) return ENXIO;
    if (sc->sc_abortwq == nullptr &&
        workqueue_create(&sc->sc_abortwq, "slabort", sl_abort_work, sc, PRI_NONE, SPL_TTY, WQ_MPSAFE) != 0)
        return ENOMEM;
    sc->sc_si = softint_establish(SOFTINT_NET, slintr, sc);
    if (sc->sc_si == nullptr) return ENOMEM;
    if (sc->sc_mbuf == nullptr) {
        struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
        if (m != nullptr) {
            m_clget(m, MBUF_WAIT);
            if ((m->m_flags & M_EXT) == 0) m = m_free(m);
        }
        if (m == nullptr) {
            softint_disestablish(sc->sc_si);
            sc->sc_si = nullptr;
            return ENOMEM;
        }
        sc->sc_mbuf = m;
    }
    sc->sc_ep = reinterpret_cast<uint8_t*>(m_ext_of(sc->sc_mbuf)->ext_buf) + MCLBYTES;
    sc->sc_mp = sc->sc_pktstart = buffer_start(sc) + BUFOFFSET;
    sc->sc_flags = 0;
    sc->sc_escape = 0;
    sc->sc_abortcount = 0;
    sl_compress_init(&sc->sc_comp);
    sc->sc_if.if_baudrate = uint64_t(tp->termios.out_speed);
    {
        spin_guard g(&tty_lock);
        tp->state |= TTY_OPEN;
        ttyflush(tp, FREAD | FWRITE);
    }
    // The queue is enlarged before the unit is linked, so that no frame
    // can be queued on the storage being replaced.
    sc->sc_oldbufsize = sc->sc_oldbufquot = 0;
    if (replace_out_queue(tp, SLIP_OUTQ_MIN, 0, true, &sc->sc_oldbufsize, &sc->sc_oldbufquot) != 0) {
        softint_disestablish(sc->sc_si);
        sc->sc_si = nullptr;
        return ENOMEM;
    }
    spin_guard g(&tty_lock);
    sc->sc_ttyp = tp;
    tp->disc_private = sc;
    // Exclusive while it carries the interface; one the user made
    // exclusive stays so after the close.
    sc->sc_setexcl = (tp->state & TTY_EXCL) == 0;
    tp->state |= TTY_EXCL;
    return 0;
}

int slclose(struct tty* tp, int) {
    (void)ttywflush(tp);
    struct sl_softc* sc;
    struct linedisc* old;
    {
        spin_guard g(&tty_lock);
        sc = unit_of(tp);
        old = claim_line(tp, sc);
    }
    if (old != nullptr) sl_detach_unit(tp, sc, old);
    return 0;
}

int sltioctl(struct tty* tp, unsigned long cmd, void* data, int, struct lwp*) {
    if (cmd != SLIOCGUNIT) return TTY_PASSTHROUGH;
    spin_guard g(&tty_lock);
    struct sl_softc* sc = unit_of(tp);
    if (sc == nullptr) return ENXIO;
    *static_cast<int*>(data) = sc->sc_unit;
    return 0;
}

int slinput(int c, struct tty* tp) {
    spin_guard g(&tty_lock);
    tk_nin++;
    struct sl_softc* const sc = unit_of(tp);
    if (sc == nullptr || sc->sc_mbuf == nullptr) return 0;
    if ((c & int(TTY_ERRORMASK)) != 0 || ((tp->state & TTY_CARRIER) == 0 && (tp->termios.c_cflag & CLOCAL) == 0)) {
        sc->sc_flags |= SC_ERROR;
        return 0;
    }
    c &= 0xff;
    struct ifnet* const ifp = &sc->sc_if;
    ifp->if_ibytes++;
    if ((ifp->if_flags & IFF_DEBUG) != 0 && abort_sequence(sc, c)) {
        // Closing sleeps: it runs on the unit's thread, never here.
        sc->sc_abortcount = 0;
        const bool queued = (sc->sc_abortpending & SL_ABORT_QUEUED) != 0;
        sc->sc_abortpending = SL_ABORT_QUEUED | SL_ABORT_WANTED;
        if (!queued) workqueue_enqueue(sc->sc_abortwq, &sc->sc_abortwk, nullptr);
        return 0;
    }
    switch (c) {
    case TRANS_FRAME_ESCAPE:
        if (sc->sc_escape) c = FRAME_ESCAPE;
        break;
    case TRANS_FRAME_END:
        if (sc->sc_escape) c = FRAME_END;
        break;
    case FRAME_ESCAPE:
        sc->sc_escape = 1;
        return 0;
    case FRAME_END:
        end_of_frame(sc);
        return 0;
    default:
        break;
    }
    if (sc->sc_mp < sc->sc_ep) {
        *sc->sc_mp++ = uint8_t(c);
        sc->sc_escape = 0;
        return 0;
    }
    // Overlong: the rest of the frame is dropped at its end.
    sc->sc_flags |= SC_ERROR;
    ifp->if_ierrors++;
    sc->sc_mp = sc->sc_pktstart = buffer_start(sc) + BUFOFFSET;
    sc->sc_escape = 0;
    return 0;
}

int slstart(struct tty* tp) {
    KASSERT(mutex_owned(&tty_lock));
    if (tp->out_queue.cl_count != 0) {
        if (tp->start_output != nullptr) (*tp->start_output)(tp);
        if (tp->out_queue.cl_count > SLIP_HIWAT) return 0;
    }
    if (struct sl_softc* sc = unit_of(tp); sc != nullptr && sc->sc_si != nullptr) softint_schedule(sc->sc_si);
    return 0;
}
