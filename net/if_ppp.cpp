// PPP network interfaces "pppN": the device-independent half of
// asynchronous PPP.  Packets from the stacks get their PPP header here and
// wait on the unit's queues until the line half asks ppp_dequeue for the
// next frame, which then gets VJ header compression, packet compression
// and address/control and protocol field compression.  Frames the line
// half receives come back through ppppktin to the unit's soft interrupt,
// which undoes the compressions and delivers IP and IPv6 to their packet
// queues and everything else to the daemon (sc_inq).  The daemon runs LCP,
// IPCP, IPv6CP and CCP itself; CCP frames are watched in both directions
// to start and stop the compressors it selected.  Also the registry of
// packet compressors that the compressor modules fill.
//
// Locking: ppp_list_lock guards ppp_softc_list and the sc_xfer lookups;
// ppp_compressors_mtx the registry and its reference counts.  A unit's
// queues are touched at network level, its flag bits that the line's
// interrupt code also changes at the highest level, its compressor states
// at soft-network level (the soft interrupt's), and the soft interrupt
// runs under softnet_lock.

#include "net/if_pppvar.h"

#include <machine/intr.h>

#include "lib/libkern/libkern.h"
#include "net/bpf.h"
#include "net/if.h"
#include "net/pktqueue.h"
#include "net/slcompress.h"
#include "netinet/in.h"
#include "netinet/ip.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/hook.h"
#include "sys/ilist.h"
#include "sys/intr.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/once.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sockio.h"
#include "sys/spl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/tty.h"

// Moves frames between the stacks, the daemon and the line half, with one soft interrupt, pppintr,
// driving both directions. pppoutput and ppppktin leave work on queues; pppintr calls sc_start
// while SC_TBUSY is clear and then drains sc_rawq through ppp_inproc. The line half gets its unit
// from pppalloc and gives it up through pppdealloc. Compression is set up in steps: set_compressor
// allocates a state, ppp_ccp starts it when the matching Configure-Ack goes by, and ppp_ccp_closed
// frees it. sc_flags ties these paths together.
struct if_clone ppp_cloner = IF_CLONE_INITIALIZER("ppp", ppp_clone_create, ppp_clone_destroy);

kmutex_t ppp_list_lock;
struct ppp_softc* ppp_softc_list;  // sorted by unit
kmutex_t ppp_compressors_mtx;
struct compressor* ppp_compressors;

// Maps a CCP option number to the module expected to register a record for it. The scan in
// lookup_or_load ends at the null module name, so that row must stay last.
const struct ppp_known_compressor ppp_known_compressors[] = {
    {CCP_OPT_DEFLATE, "ppp_deflate"},
    {CCP_OPT_DEFLATE_DRAFT, "ppp_deflate"},
    {CCP_OPT_BSD_COMPRESS, "ppp_bsdcomp"},
    {CCP_OPT_MPPE, "ppp_mppe"},  // no such module: fails like an unknown number
    {0, nullptr},
};

namespace {

using unit_list = ilist<&ppp_softc::sc_iflist>;
using compressor_list = ilist<&compressor::comp_list>;
using held_queue = isimpleq<&mbuf::m_nextpkt>;

// Lets whoever comes first initialise the registry mutex, since a compressor module may register
// before pppattach has run. ppp_compressor_rele needs no such step: its caller holds a reference
// that came from ppp_get_compressor, which has already done it.
once_t ppp_compressor_mtx_init = {ONCE_VIRGIN, 0};

int ppp_compressor_init() {
    mutex_init(&ppp_compressors_mtx, MUTEX_DEFAULT, SPL_NONE);
    return 0;
}

// Flag bits the line's interrupt code also writes change at the highest
// level.
void set_flags(struct ppp_softc* sc, uint32_t set, uint32_t clear) {
    // sc_flags is one word that is read, masked and written back; an interrupt between the read
    // and the write would have its own change overwritten. The clear is applied first, so a bit
    // named in both arguments ends up set.
    splhigh_scope s;
    sc->sc_flags = (sc->sc_flags & ~clear) | set;
}

// Adds up the data really present, mbuf by mbuf, so the result holds even where pktlen is out of
// date or the chain has no packet header. A null chain gives 0.
int chain_length(const struct mbuf* m) {
    int len = 0;
    for (; m != nullptr; m = m->m_next) len += m->m_len;
    return len;
}

// Trims n header bytes off the front of the first mbuf, which holds them.
void trim_front(struct mbuf* m, int n) {
    m->m_data += n;
    m->m_len -= n;
    if (m->m_flags & M_PKTHDR) m->m_pkthdr.pktlen -= n;
}

bool filter_passes(const struct ppp_filter& f, struct mbuf* m, int len) {
    // A buffer length of 0 tells bpf_filter that the pointer is an mbuf chain rather than flat
    // memory; len is the length of the whole packet. A result of 0 means the filter rejects it.
    return bpf_filter(f.bf_insns, reinterpret_cast<const uint8_t*>(m), static_cast<uint32_t>(len), 0) != 0;
}

void filter_free(struct ppp_filter* f) {
    kern_free(f->bf_insns);
    f->bf_insns = nullptr;
    f->bf_len = 0;
}

// The index of a network protocol's mode, or -1.
int np_index(int protocol) {
    switch (protocol) {
    case PPP_IP:
        return PPP_NP_IP;
    case PPP_IPV6:
        return PPP_NP_IPV6;
    default:
        return -1;
    }
}

// ---- Compressor registry.

// The record registered for option number ci, or null; the registry lock
// is held.
struct compressor* find_compressor(int ci) {
    for (struct compressor* cp : compressor_list(ppp_compressors))
        if ((cp->compress_proto & 0xff) == (ci & 0xff)) return cp;
    return nullptr;
}

// Finds ci's record, autoloading the module that provides it; a reference
// is held on the result.
struct compressor* lookup_or_load(uint8_t ci) {
    struct compressor* cp = ppp_get_compressor(ci);
    if (cp != nullptr) return cp;
    // Looks again under the configuration lock, because another thread may have loaded the module
    // since the first try. The registry mutex is not held across the autoload: a module that
    // registers from there takes that mutex itself.
    kernconfig_lock();
    cp = ppp_get_compressor(ci);
    if (cp == nullptr) {
        for (const struct ppp_known_compressor* k = ppp_known_compressors; k->module != nullptr; k++) {
            if (k->code != ci) continue;
            (void)module_autoload(k->module, MODULE_CLASS_MISC);
            // The autoload's own result is ignored. This lookup decides whether a record has
            // turned up, and it takes the reference that the caller will own.
            cp = ppp_get_compressor(ci);
            break;
        }
    }
    kernconfig_unlock();
    return cp;
}

// ---- Unit creation and teardown.

// Links sc into the sorted list at its unit, or the lowest free one for
// -1; false when the unit is taken.  The list lock is held.
bool link_unit(struct ppp_softc* sc, int unit) {
    // With units 0, 1 and 3 linked and -1 requested, unit steps from 0 to 2 as the walk passes the
    // first two; at 3 the gap is found and sc goes in front of it as unit 2. The walk depends on
    // the list being sorted.
    unit_list units(ppp_softc_list);
    struct ppp_softc* last = nullptr;
    if (unit < 0) unit = 0;
    for (struct ppp_softc* x : units) {
        if (x->sc_unit == unit) {
            // sc_unit still holds the original request here, while the local unit may have moved
            // on. That is why ppp_create stores the request in sc before calling.
            if (sc->sc_unit >= 0) return false;
            unit++;  // looking for a free number: try the next
        } else if (x->sc_unit > unit) {
            sc->sc_unit = unit;
            unit_list::insert_before(x, sc);
            return true;
        }
        last = x;
    }
    // The walk found no larger unit, so sc becomes the last element, or the only one when the list
    // was empty.
    sc->sc_unit = unit;
    if (last == nullptr)
        units.insert_head(sc);
    else
        unit_list::insert_after(last, sc);
    return true;
}

struct ppp_softc* ppp_create(const char* name, int unit) {
    auto* sc = static_cast<struct ppp_softc*>(kern_malloc(sizeof(struct ppp_softc), M_ZEROFILL));
    sc->sc_unit = unit;  // -1: any free number
    bool linked;
    {
        mutex_guard g(&ppp_list_lock);
        // Linking settles the unit number, which the interface name below needs, and reserves it
        // under the lock, so two creators cannot end up with the same one.
        linked = link_unit(sc, unit);
    }
    if (!linked) {
        kern_free(sc);
        return nullptr;
    }
    struct ifnet* ifp = &sc->sc_if;
    if_initname(ifp, name, sc->sc_unit);
    callout_init(&sc->sc_timo_ch, 0);
    ifp->if_softc = sc;
    ifp->if_flags = IFF_POINTOPOINT | IFF_MULTICAST;
    ifp->if_type = IFT_PPP;
    ifp->if_hdrlen = PPP_HDRLEN;
    ifp->if_mtu = PPP_MTU;
    ifp->if_dlt = DLT_NULL;
    ifp->if_output = pppoutput;
    ifp->if_ioctl = pppsioctl;
    ifp->if_snd.ifq_maxlen = PPP_IFQMAXLEN;
    sc->sc_inq.ifq_maxlen = PPP_IFQMAXLEN;
    sc->sc_fastq.ifq_maxlen = PPP_IFQMAXLEN;
    sc->sc_rawq.ifq_maxlen = PPP_IFQMAXLEN;
    sc->sc_maxfastq = PPP_MAXFASTQ;
    held_queue(sc->sc_npqueue, sc->sc_npqtail).init();
    if_attach(ifp);
    if_alloc_sadl(ifp);
    bpf_attach(ifp, DLT_NULL, 0, &ifp->if_bpf);
    return sc;
}

void free_held(struct ppp_softc* sc) {
    held_queue q(sc->sc_npqueue, sc->sc_npqtail);
    while (struct mbuf* m = q.remove_head()) m_freem(m);
}

// A network protocol's mode left NPMODE_QUEUE: held packets of protocols
// now passing go to their queues in order, dropped ones are freed, the
// rest stay.  At network level.
void ppp_requeue(struct ppp_softc* sc) {
    struct ifnet* ifp = &sc->sc_if;
    // The whole queue is emptied into either its destination or a local list, and the kept packets
    // are put back afterwards. Putting them straight back on the queue would make the loop meet
    // them again and never end.
    held_queue q(sc->sc_npqueue, sc->sc_npqtail);
    struct mbuf* kept = nullptr;
    struct mbuf** kept_tail = &kept;
    held_queue keep(kept, kept_tail);
    while (struct mbuf* m = q.remove_head()) {
        const int i = np_index(PPP_PROTOCOL(mtod(m, uint8_t*)));
        // Held packets already carry their PPP header, so the protocol is read back from it. One
        // without a mode slot counts as passing; its index of -1 must not reach sc_npmode.
        switch (i < 0 ? NPMODE_PASS : sc->sc_npmode[i]) {
        case NPMODE_PASS: {
            // A null queue stands for the interface's ordinary send queue, if_snd. The priority
            // mark was set in output_header before the packet was held, so it still picks the
            // right queue.
            struct ifq* ifq = (m->m_flags & M_HIGHPRI) ? &sc->sc_fastq : nullptr;
            // A full queue frees the packet and counts if_oerrors.
            if (ifq_enqueue2(ifp, ifq, m) != 0) sc->sc_stats.ppp_oerrors++;
            break;
        }
        case NPMODE_DROP:
        case NPMODE_ERROR:
            m_freem(m);
            break;
        case NPMODE_QUEUE:
            keep.insert_tail(m);
            break;
        }
    }
    while (struct mbuf* m = keep.remove_head()) q.insert_tail(m);
}

// ---- Output.

// The 4-byte header for dst, the packet's mode and its priority mark;
// EAFNOSUPPORT for a family PPP does not carry.
int output_header(struct ppp_softc* sc, struct mbuf* m, const struct sockaddr* dst, uint8_t hdr[PPP_HDRLEN],
                  enum NPmode* mode) {
    int protocol;
    hdr[0] = PPP_ALLSTATIONS;
    hdr[1] = PPP_UI;
    switch (dst->sa_family) {
    case AF_INET: {
        protocol = PPP_IP;
        *mode = sc->sc_npmode[PPP_NP_IP];
        uint8_t tos = 0;
        // Byte 1 of an IPv4 header is the type of service, and its low-delay bit sends the packet
        // to sc_fastq. The length test keeps the copy within the packet; a shorter one leaves tos
        // at 0 and the packet unmarked.
        if (m->m_pkthdr.pktlen >= 2) m_copydata(m, 1, 1, &tos);
        if (tos & IPTOS_LOWDELAY) m->m_flags |= M_HIGHPRI;
        break;
    }
    case AF_INET6:
        protocol = PPP_IPV6;
        *mode = sc->sc_npmode[PPP_NP_IPV6];
        break;
    case AF_UNSPEC: {
        // A frame the daemon wrote: its header travels in the address.
        const auto* d = reinterpret_cast<const uint8_t*>(dst->sa_data);
        // sa_data holds address, control and then the protocol, high byte first: ff 03 c0 21 gives
        // protocol 0xc021. Such frames pass whatever the protocol modes say, so the daemon can
        // negotiate while IP and IPv6 are still refused.
        hdr[0] = d[0];
        hdr[1] = d[1];
        protocol = (d[2] << 8) | d[3];
        *mode = NPMODE_PASS;
        break;
    }
    default:
        kern::printf("%s: af%d not supported\n", sc->sc_if.if_xname, dst->sa_family);
        return EAFNOSUPPORT;
    }
    hdr[2] = static_cast<uint8_t>(protocol >> 8);
    hdr[3] = static_cast<uint8_t>(protocol);
    return 0;
}

// ---- The output dequeue's steps.

// At most sc_maxfastq interactive packets in a row while bulk waits.
struct mbuf* take_next(struct ppp_softc* sc) {
    splnet_scope s;
    struct mbuf* m;
    // With a limit of 3 and both queues full, three fast packets raise sc_nfastq to 3; the next
    // call sets it back to 0 and sends one bulk packet. If no bulk packet is waiting then, a fast
    // one goes instead and starts the new count at 1.
    if (sc->sc_nfastq < sc->sc_maxfastq) {
        m = if_dequeue(&sc->sc_fastq);
        if (m != nullptr)
            sc->sc_nfastq++;
        else
            m = if_snd_dequeue(&sc->sc_if);
    } else {
        sc->sc_nfastq = 0;
        m = if_snd_dequeue(&sc->sc_if);
        if (m == nullptr) {
            m = if_dequeue(&sc->sc_fastq);
            if (m != nullptr) sc->sc_nfastq++;
        }
    }
    return m;
}

// VJ compression of an outgoing IP frame; returns its new protocol.
int vj_compress(struct ppp_softc* sc, struct mbuf* m) {
    struct mbuf* mp = m;
    uint8_t* ip = mtod(m, uint8_t*) + PPP_HDRLEN;
    // The PPP header may sit alone in the first mbuf, in which case the IP header begins the next
    // one. mp names the mbuf that holds the IP header, and a chain with nothing after the PPP
    // header is left as it is.
    if (m->m_len <= PPP_HDRLEN) {
        mp = m->m_next;
        if (mp == nullptr) return PPP_IP;
        ip = mtod(mp, uint8_t*);
    }
    const int avail = mp->m_len - static_cast<int>(ip - mtod(mp, uint8_t*));
    // The header is read in place, so a minimal IP header of 20 bytes must lie in this one mbuf;
    // ip[9] is its protocol field. Whatever fails the test is sent as ordinary IP.
    if (avail < 20 || ip[9] != IPPROTO_TCP) return PPP_IP;
    // The last argument lets the compressor leave out the connection number when it repeats the
    // previous one; SC_NO_TCP_CCID forbids that.
    const unsigned type = sl_compress_tcp(mp, reinterpret_cast<struct ip*>(ip), sc->sc_comp,
                                          !(sc->sc_flags & SC_NO_TCP_CCID));
    uint8_t* cp = mtod(m, uint8_t*);
    switch (type) {
    case TYPE_UNCOMPRESSED_TCP:
        cp[3] = PPP_VJC_UNCOMP;
        return PPP_VJC_UNCOMP;
    case TYPE_COMPRESSED_TCP:
        // The compressor moved the data start past the old headers; the PPP
        // header goes back in front of the compressed one.
        if (mp == m) {
            const uint8_t address = cp[0], control = cp[1];
            m->m_data -= PPP_HDRLEN;
            m->m_len += PPP_HDRLEN;
            cp = mtod(m, uint8_t*);
            cp[0] = address;
            cp[1] = control;
        }
        cp[2] = 0;
        cp[3] = PPP_VJC_COMP;
        if (m->m_flags & M_PKTHDR) m->m_pkthdr.pktlen = chain_length(m);
        return PPP_VJC_COMP;
    default:
        return PPP_IP;
    }
}

// Packet compression; the frame to send (compressed only once CCP is up).
struct mbuf* packet_compress(struct ppp_softc* sc, struct mbuf* m, int* protocol) {
    struct mbuf* mcomp = nullptr;
    const int len = chain_length(m);
    (void)sc->sc_xcomp->compress(sc->sc_xc_state, &mcomp, m, len, static_cast<int>(sc->sc_if.if_mtu) + PPP_HDRLEN);
    // A null mcomp means the compressor produced no frame to send in place of m, so the original
    // goes out unchanged.
    if (mcomp == nullptr) return m;
    // The compressor has seen the frame in either case; this flag only decides which copy is sent.
    // Exactly one of m and mcomp is freed here, and the other is returned for the caller to send.
    if (sc->sc_flags & SC_CCP_UP) {
        m_freem(m);
        *protocol = mtod(mcomp, uint8_t*)[3];
        return mcomp;
    }
    m_freem(mcomp);
    return m;
}

// ---- Receive processing.

// A VJ-compressed frame rebuilt as an IP frame, its total length in *ilen;
// null when it is bad (m is then still the caller's to free).
struct mbuf* vj_uncompress_comp(struct ppp_softc* sc, struct mbuf* m, int* ilen) {
    // Covers both a daemon that has refused VJ compression and a unit whose VJ state could not be
    // allocated in pppalloc.
    if ((sc->sc_flags & SC_REJ_COMP_TCP) || sc->sc_comp == nullptr) return nullptr;
    uint8_t* cp = mtod(m, uint8_t*);
    uint8_t* iphdr;
    unsigned hlen;
    // xlen is the number of VJ header bytes consumed, and hlen the size of the rebuilt IP and TCP
    // header at iphdr. That header lives in the decompressor's own state, so it has to be copied
    // out. With 5 bytes consumed and 40 rebuilt, *ilen grows by 35.
    const int xlen = sl_uncompress_tcp_core(cp + PPP_HDRLEN, m->m_len - PPP_HDRLEN, *ilen - PPP_HDRLEN,
                                            TYPE_COMPRESSED_TCP, sc->sc_comp, &iphdr, &hlen);
    if (xlen <= 0) {
        if (sc->sc_flags & SC_DEBUG)
            kern::printf("%s: VJ uncompress failed on type comp\n", sc->sc_if.if_xname);
        return nullptr;
    }
    struct mbuf* mp = m_gethdr(MBUF_NOWAIT, MT_DATA);
    if (mp == nullptr) return nullptr;
    const int need = static_cast<int>(hlen) + PPP_HDRLEN;
    // IP and TCP headers with full options reach 120 bytes, which may not fit a plain header mbuf.
    // Failure to get a cluster shows as too little trailing space, which is what the next test
    // looks at.
    if (need > MHLEN) {
        m_clget(mp, MBUF_NOWAIT);
        if (M_TRAILINGSPACE(mp) < need) {
            m_freem(mp);
            return nullptr;
        }
    }
    uint8_t* np = mtod(mp, uint8_t*);
    np[0] = cp[0];
    np[1] = cp[1];
    np[2] = 0;
    np[3] = PPP_IP;
    memcpy(np + PPP_HDRLEN, iphdr, hlen);
    mp->m_len = need;
    mp->m_pkthdr = m->m_pkthdr;  // the packet header moves to the new head
    // The structure copy left both mbufs pointing at one tag list. Only the new head may own it,
    // or freeing the old mbuf would release tags still in use.
    m->m_pkthdr.tags = nullptr;

    // Off the old first mbuf go the PPP and VJ headers; what remains
    // joins the new one when it fits.
    m->m_data += PPP_HDRLEN + xlen;
    m->m_len -= PPP_HDRLEN + xlen;
    m->m_flags &= ~M_PKTHDR;
    if (m->m_len <= M_TRAILINGSPACE(mp)) {
        memcpy(mtod(mp, uint8_t*) + mp->m_len, mtod(m, uint8_t*), static_cast<size_t>(m->m_len));
        mp->m_len += m->m_len;
        mp->m_next = m_free(m);
    } else {
        mp->m_next = m;
    }
    *ilen += static_cast<int>(hlen) - xlen;
    return mp;
}

bool vj_uncompress_uncomp(struct ppp_softc* sc, struct mbuf* m, int ilen) {
    if ((sc->sc_flags & SC_REJ_COMP_TCP) || sc->sc_comp == nullptr) return false;
    uint8_t* cp = mtod(m, uint8_t*);
    uint8_t* iphdr;
    unsigned hlen;
    // This frame type carries a full IP packet with the connection number in its protocol field.
    // The call records the headers for later compressed frames and restores the field in place, so
    // the length stays the same and just the PPP protocol byte needs changing.
    if (sl_uncompress_tcp_core(cp + PPP_HDRLEN, m->m_len - PPP_HDRLEN, ilen - PPP_HDRLEN, TYPE_UNCOMPRESSED_TCP,
                               sc->sc_comp, &iphdr, &hlen) < 0) {
        if (sc->sc_flags & SC_DEBUG)
            kern::printf("%s: VJ uncompress failed on type uncomp\n", sc->sc_if.if_xname);
        return false;
    }
    cp[3] = PPP_IP;
    return true;
}

// A packet compressed by the peer: decompressed when the decompressor runs
// and is in sync; else fed to the history.  Returns the frame to go on
// with, or null when nothing is left to deliver.
struct mbuf* rx_decompress(struct ppp_softc* sc, struct mbuf* m, int* proto) {
    const bool running = sc->sc_rc_state != nullptr && (sc->sc_flags & SC_DECOMP_RUN);
    // Once an error flag is set, compressed frames are no longer decompressed; they take the path
    // below and reach the daemon as they came. ppp_ccp clears SC_DC_ERROR on a reset
    // acknowledgement, and both error flags when decompression is started anew.
    if (*proto == PPP_COMP && running && !(sc->sc_flags & (SC_DC_ERROR | SC_DC_FERROR))) {
        struct mbuf* dmp = nullptr;
        const int rv = sc->sc_rcomp->decompress(sc->sc_rc_state, m, &dmp);
        if (rv == DECOMP_OK) {
            m_freem(m);
            // Success does not promise a frame. With null returned, ppp_inproc stops without
            // counting an error.
            if (dmp == nullptr) return nullptr;
            *proto = PPP_PROTOCOL(mtod(dmp, uint8_t*));
            return dmp;
        }
        // The daemon sees the compressed frame and asks for a reset.
        if (sc->sc_flags & SC_DEBUG) kern::printf("%s: decompress failed %d\n", sc->sc_if.if_xname, rv);
        // The packet inside is lost to the VJ decompressor, whose headers are coded as differences
        // from earlier ones, so its state is marked for reset as well.
        set_flags(sc, SC_VJ_RESET | (rv == DECOMP_ERROR ? SC_DC_ERROR : SC_DC_FERROR), 0);
        return m;
    }
    if (running) sc->sc_rcomp->incomp(sc->sc_rc_state, m);
    if (*proto == PPP_CCP) ppp_ccp(sc, m, 1);
    return m;
}

// Queues a processed frame for its reader; false when it was refused (the
// caller counts it bad).
bool deliver(struct ppp_softc* sc, struct mbuf* m, int proto, int ilen) {
    struct ifnet* ifp = &sc->sc_if;
    pktqueue_t* pktq = nullptr;
    const int i = np_index(proto);
    if (i >= 0) {
        if (!(ifp->if_flags & IFF_UP) || sc->sc_npmode[i] != NPMODE_PASS) {
            m_freem(m);  // the protocol is down: not an error
            return true;
        }
        // The stacks expect a bare IP packet, so the PPP header comes off here. Frames for the
        // daemon keep theirs, since it needs the protocol number.
        m_adj(m, PPP_HDRLEN);
        pktq = i == PPP_NP_IP ? ip_pktq : ip6_pktq;
    }
    splnet_scope s;
    if (i >= 0) {
        // On a false return m has not been freed and is still the caller's. On true it is either
        // queued or already gone, so ppp_inproc must not touch it again.
        if (pktq == nullptr || !pktq_enqueue(pktq, m, 0)) {
            ifp->if_iqdrops++;
            return false;
        }
    } else {
        if (IF_QFULL(&sc->sc_inq)) {
            IF_DROP(&sc->sc_inq);
            if (sc->sc_flags & SC_DEBUG) kern::printf("%s: input queue full\n", ifp->if_xname);
            ifp->if_iqdrops++;
            return false;
        }
        if_enqueue_tail(&sc->sc_inq, m);
        // The notification comes after the enqueue, so a reader that it wakes finds the frame
        // already on sc_inq.
        if (sc->sc_ctlp != nullptr) (*sc->sc_ctlp)(sc);
    }
    ifp->if_ipackets++;
    ifp->if_ibytes += static_cast<uint64_t>(ilen);
    return true;
}

void bad_frame(struct ppp_softc* sc, struct mbuf* m) {
    m_freem(m);
    sc->sc_if.if_ierrors++;
    sc->sc_stats.ppp_ierrors++;
}

// One received frame, from the soft interrupt.
void ppp_inproc(struct ppp_softc* sc, struct mbuf* m) {
    struct ifnet* ifp = &sc->sc_if;
    sc->sc_stats.ppp_ipackets++;
    if (sc->sc_flags & SC_LOG_INPKT) {
        kern::printf("%s: got %d bytes\n", ifp->if_xname, chain_length(m));
        pppdumpm(m);
    }
    int proto = PPP_PROTOCOL(mtod(m, uint8_t*));
    // ppppktin sets this mark on a frame that follows lost input. It becomes SC_VJ_RESET before
    // any decompression, so the reset takes effect before this frame's own VJ header is read, and
    // the bit does not travel on into the stacks.
    if (m->m_flags & M_ERRMARK) {
        m->m_flags &= ~M_ERRMARK;
        set_flags(sc, SC_VJ_RESET, 0);
    }
    m = rx_decompress(sc, m, &proto);
    if (m == nullptr) return;

    // Recounted because rx_decompress may have handed back a different chain. vj_uncompress_comp
    // adjusts the value in place when it swaps a short header for a full one.
    int ilen = chain_length(m);
    if (sc->sc_flags & SC_VJ_RESET) {
        // Lost input: the VJ decompressor tosses until a connection is named.
        uint8_t* none = nullptr;
        if (sc->sc_comp != nullptr) (void)sl_uncompress_tcp(&none, 0, TYPE_ERROR, sc->sc_comp);
        set_flags(sc, 0, SC_VJ_RESET);
    }
    if (proto == PPP_VJC_COMP) {
        struct mbuf* mp = vj_uncompress_comp(sc, m, &ilen);
        if (mp == nullptr) return bad_frame(sc, m);
        m = mp;
        proto = PPP_IP;
    } else if (proto == PPP_VJC_UNCOMP) {
        if (!vj_uncompress_uncomp(sc, m, ilen)) return bad_frame(sc, m);
        proto = PPP_IP;
    }

    // A small frame in a cluster moves to a plain header mbuf.
    if (ilen <= MHLEN && (m->m_flags & M_EXT)) {
        // Without a free mbuf the frame just stays in its cluster. The new header mbuf starts
        // blank, which is why the packet length and receiving interface are filled in after this
        // step.
        if (struct mbuf* mp = m_gethdr(MBUF_NOWAIT, MT_DATA)) {
            m_copydata(m, 0, ilen, mtod(mp, void*));
            mp->m_len = ilen;
            m_freem(m);
            m = mp;
        }
    }
    if (!(m->m_flags & M_PKTHDR)) panic("ppp_inproc: frame without a packet header");
    m->m_pkthdr.pktlen = ilen;
    m->m_pkthdr.rcvif = ifp;

    // Protocol numbers from 0x8000 up are control traffic, such as 0xc021 for LCP. They skip the
    // filters and do not count as activity, so link upkeep alone does not reset the idle time; IP
    // at 0x0021 does go through both.
    if ((proto & 0x8000) == 0) {
        if (sc->sc_pass_filt_in.bf_insns != nullptr && !filter_passes(sc->sc_pass_filt_in, m, ilen)) {
            m_freem(m);
            return;
        }
        // Without an active filter, each data packet that got this far counts as activity.
        if (sc->sc_active_filt_in.bf_insns == nullptr || filter_passes(sc->sc_active_filt_in, m, ilen))
            sc->sc_last_recv = time_uptime;
    }
    if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
    if (!deliver(sc, m, proto, ilen)) bad_frame(sc, m);
}

// ---- Ioctl helpers.

int set_filter(struct ppp_filter* f, const struct bpf_filter_program* up) {
    const uint32_t n = up->bf_len;
    // The bound also keeps the size computed below small. A length of 0 is valid: it installs no
    // code, which removes the filter.
    if (n > PPP_FILTER_MAXINSNS) return EINVAL;
    struct bpf_instruction* code = nullptr;
    if (n > 0) {
        const size_t size = n * sizeof(struct bpf_instruction);
        code = static_cast<struct bpf_instruction*>(kern_malloc(size, 0));
        const int error = copyin(reinterpret_cast<const void*>(static_cast<uintptr_t>(up->bf_insns)), code, size);
        if (error != 0) {
            kern_free(code);
            return error;
        }
        if (!bpf_validate(code, static_cast<int>(n))) {
            kern_free(code);
            return EINVAL;
        }
    }
    struct bpf_instruction* old;
    {
        // The program has been copied in and validated by now, so any failure leaves the old
        // filter running. Pointer and length change together at network level, and the old code is
        // freed only after the swap.
        splnet_scope s;
        old = f->bf_insns;
        f->bf_len = n;
        f->bf_insns = code;
    }
    kern_free(old);
    return 0;
}

int set_compressor(struct ppp_softc* sc, const struct ppp_option_data* odp) {
    uint8_t opt[CCP_MAX_OPTION_LENGTH] = {};
    uint32_t nb = odp->length;
    if (nb > sizeof opt) nb = sizeof opt;
    int error = copyin(reinterpret_cast<const void*>(static_cast<uintptr_t>(odp->ptr)), opt, nb);
    if (error != 0) return error;
    // Byte 0 of the option is its number and byte 1 its length. opt was zeroed, so a user buffer
    // shorter than two bytes reads as length 0 and is refused here.
    if (opt[1] < CCP_OPT_MINLEN) return EINVAL;
    struct compressor* cp = lookup_or_load(opt[0]);
    if (cp == nullptr) {
        if (sc->sc_flags & SC_DEBUG)
            kern::printf("%s: no compressor for [%x %x %x], %x\n", sc->sc_if.if_xname, opt[0], opt[1], opt[2], static_cast<unsigned>(nb));
        return EINVAL;
    }
    const int len = static_cast<int>(nb);
    // Keeps the soft interrupt from using a state while it is freed and replaced. The lookup above
    // comes before this because loading a module can sleep.
    splsoftnet_scope s;
    if (odp->transmit) {
        if (sc->sc_xc_state != nullptr) {
            sc->sc_xcomp->comp_free(sc->sc_xc_state);
            // Correct even when the old and new records are the same one: the lookup took a
            // separate reference for the new use, so the count cannot drop to 0 in between.
            ppp_compressor_rele(sc->sc_xcomp);
        }
        sc->sc_xcomp = cp;
        sc->sc_xc_state = cp->comp_alloc(opt, len);
        if (sc->sc_xc_state == nullptr) {
            if (sc->sc_flags & SC_DEBUG) kern::printf("%s: comp_alloc failed\n", sc->sc_if.if_xname);
            ppp_compressor_rele(cp);
            sc->sc_xcomp = nullptr;
            error = ENOBUFS;
        }
        // A fresh state must not be used yet. The flag returns only when ppp_ccp sees the
        // acknowledgement and the compressor's init call accepts the options.
        set_flags(sc, 0, SC_COMP_RUN);
    } else {
        if (sc->sc_rc_state != nullptr) {
            sc->sc_rcomp->decomp_free(sc->sc_rc_state);
            ppp_compressor_rele(sc->sc_rcomp);
        }
        sc->sc_rcomp = cp;
        sc->sc_rc_state = cp->decomp_alloc(opt, len);
        if (sc->sc_rc_state == nullptr) {
            if (sc->sc_flags & SC_DEBUG) kern::printf("%s: decomp_alloc failed\n", sc->sc_if.if_xname);
            ppp_compressor_rele(cp);
            sc->sc_rcomp = nullptr;
            error = ENOBUFS;
        }
        set_flags(sc, 0, SC_DECOMP_RUN);
    }
    return error;
}

int npmode_ioctl(struct ppp_softc* sc, u_long cmd, struct npioctl* npi) {
    const int i = np_index(npi->protocol);
    if (i < 0) return EINVAL;
    if (cmd == PPPIOCGNPMODE) {
        npi->mode = sc->sc_npmode[i];
        return 0;
    }
    // Only the four modes: any other value would be no mode at all.
    if (npi->mode < NPMODE_PASS || npi->mode > NPMODE_QUEUE) return EINVAL;
    const auto mode = static_cast<enum NPmode>(npi->mode);
    if (mode == sc->sc_npmode[i]) return 0;
    splnet_scope s;
    sc->sc_npmode[i] = mode;
    // ppp_requeue checks the mode of every held packet, so releasing IP leaves IPv6 packets
    // waiting if that protocol is still in NPMODE_QUEUE. The restart then gets the released
    // packets moving.
    if (mode != NPMODE_QUEUE) {
        ppp_requeue(sc);
        ppp_restart(sc);
    }
    return 0;
}

void get_rawin(const struct ppp_softc* sc, struct ppp_rawin* rwin) {
    const unsigned start = sc->sc_rawin_start;
    if (start > PPP_RAWIN_SIZE) panic("pppioctl: raw-input position %u", start);
    memset(rwin, 0, sizeof *rwin);
    // The buffer is a ring, and start is where the next byte goes and thus where the oldest one
    // lies. For a ring of 64 with start at 10, bytes 10 to 63 are copied first and 0 to 9 after
    // them, so the reader sees arrival order. A start equal to the size makes tail 0 and is still
    // in range.
    const unsigned tail = PPP_RAWIN_SIZE - start;
    memcpy(rwin->buf, sc->sc_rawin.buf + start, tail);
    memcpy(rwin->buf + tail, sc->sc_rawin.buf, start);
    // The receive path lets the count fall behind the position.
    rwin->count = sc->sc_rawin.count > start ? sc->sc_rawin.count : static_cast<uint8_t>(start);
}

// The request a command needs authorised, or -1 for none.  The filter
// commands decide what traffic passes and what keeps the link up, so they
// need the same privilege as the flags.
int ioctl_request(u_long cmd) {
    switch (cmd) {
    case PPPIOCSFLAGS:
    case PPPIOCSMRU:
    case PPPIOCSMAXCID:
    case PPPIOCSCOMPRESS:
    case PPPIOCSNPMODE:
    case PPPIOCSOACTIVE:
    case PPPIOCSIACTIVE:
    case PPPIOCSOPASS:
    case PPPIOCSIPASS:
        return KAUTH_REQ_NETWORK_INTERFACE_SETPRIV;
    case PPPIOCXFERUNIT:
        return KAUTH_REQ_NETWORK_INTERFACE_GETPRIV;
    default:
        return -1;
    }
}

int set_flags_ioctl(struct ppp_softc* sc, int value) {
    const uint32_t flags = static_cast<uint32_t>(value) & SC_MASK;
    splsoftnet_scope s;
    // Closing CCP frees both compressor states. The level taken above holds off the soft interrupt
    // until the states and the flags agree again.
    if ((sc->sc_flags & SC_CCP_OPEN) && !(flags & SC_CCP_OPEN)) ppp_ccp_closed(sc);
    splhigh_scope h;
    // Bits in SC_KERN_MASK keep the kernel's value whatever the daemon passed, and SC_MASK has
    // already limited which bits it can set.
    sc->sc_flags = (sc->sc_flags & SC_KERN_MASK) | flags;
    return 0;
}

int set_maxcid(struct ppp_softc* sc, int value) {
    // The slot table has 16 entries: -1 re-initialises, 0..15 is the
    // highest slot number, anything else would index beyond the table.
    if (value < -1 || value >= MAX_STATES) return EINVAL;
    // A unit without VJ state has nothing to set up, and the request still succeeds.
    if (sc->sc_comp != nullptr) {
        splsoftnet_scope s;
        sl_compress_setup(sc->sc_comp, value);
    }
    return 0;
}

}  // namespace

// ---- Registry.

int ppp_register_compressor(struct compressor* pc, int ncomp) {
    (void)RUN_ONCE(&ppp_compressor_mtx_init, ppp_compressor_init);
    mutex_guard g(&ppp_compressors_mtx);
    // Every record is checked before the first is inserted, so a conflict leaves the registry as
    // it was.
    for (int i = 0; i < ncomp; i++)
        if (find_compressor(pc[i].compress_proto) != nullptr) return EEXIST;
    compressor_list list(ppp_compressors);
    for (int i = 0; i < ncomp; i++) {
        pc[i].comp_refcnt = 0;
        list.insert_head(&pc[i]);
    }
    return 0;
}

int ppp_unregister_compressor(struct compressor* pc, int ncomp) {
    (void)RUN_ONCE(&ppp_compressor_mtx_init, ppp_compressor_init);
    mutex_guard g(&ppp_compressors_mtx);
    for (int i = 0; i < ncomp; i++) {
        // Compares addresses and not just numbers, so a module cannot remove another's record of
        // the same option number. As in registration, nothing is unlinked until all records have
        // passed.
        if (find_compressor(pc[i].compress_proto) != &pc[i]) return ENOENT;
        // A unit that holds a reference may call through this record at any time, so it has to
        // stay registered until the last reference is released.
        if (pc[i].comp_refcnt != 0) return EBUSY;
    }
    for (int i = 0; i < ncomp; i++) compressor_list::remove(&pc[i]);
    return 0;
}

struct compressor* ppp_get_compressor(uint8_t ci) {
    (void)RUN_ONCE(&ppp_compressor_mtx_init, ppp_compressor_init);
    mutex_guard g(&ppp_compressors_mtx);
    struct compressor* cp = find_compressor(ci);
    // Counted under the same mutex as the search, so ppp_unregister_compressor cannot remove the
    // record between finding it and marking it in use.
    if (cp != nullptr) cp->comp_refcnt++;
    return cp;
}

void ppp_compressor_rele(struct compressor* cp) {
    mutex_guard g(&ppp_compressors_mtx);
    cp->comp_refcnt--;
}

// ---- Start-up and units.

void pppattach(int) {
    if (ttyldisc_attach(&ppp_disc) != 0) panic("pppattach");
    mutex_init(&ppp_list_lock, MUTEX_DEFAULT, SPL_NONE);
    unit_list(ppp_softc_list).init();
    if_clone_attach(&ppp_cloner);
    (void)RUN_ONCE(&ppp_compressor_mtx_init, ppp_compressor_init);
}

int ppp_clone_create(struct if_clone* ifc, int unit) {
    return ppp_create(ifc->ifc_name, unit) == nullptr ? EEXIST : 0;
}

int ppp_clone_destroy(struct ifnet* ifp) {
    auto* sc = static_cast<struct ppp_softc*>(ifp->if_softc);
    // A non-null sc_devp means that a line is attached to the unit; destroying it now would leave
    // the line half with a freed pointer.
    if (sc->sc_devp != nullptr) return EBUSY;
    {
        mutex_guard g(&ppp_list_lock);
        // Unlinked before the teardown so that pppalloc cannot pick up a unit that is on its way
        // out.
        unit_list::remove(sc);
    }
    bpf_detach(ifp);
    if_detach(ifp);
    callout_destroy(&sc->sc_timo_ch);
    // The ifnet is a member of the softc, so this releases the interface as well and ifp is
    // invalid afterwards. It therefore comes after the detach calls and the callout's destruction.
    kern_free(sc);
    return 0;
}

struct ppp_softc* pppalloc(int32_t pid) {
    struct ppp_softc* free_unit = nullptr;
    {
        mutex_guard g(&ppp_list_lock);
        for (struct ppp_softc* sc : unit_list(ppp_softc_list)) {
            // 0 is "no hand-over", never a match.
            if (sc->sc_xfer != 0 && sc->sc_xfer == pid) {
                // Cleared on pick-up so that one transfer request is honoured once. This return
                // skips all the setup below, which would wipe the negotiated state of a live unit.
                sc->sc_xfer = 0;
                return sc;  // handed over with its state
            }
            // Only remembered, not returned, because a unit handed over to this pid may still
            // follow later in the list and takes precedence.
            if (sc->sc_devp == nullptr && free_unit == nullptr) free_unit = sc;
        }
    }
    // Runs after the list lock has been dropped, since ppp_create takes it to link the new unit.
    struct ppp_softc* sc = free_unit != nullptr ? free_unit : ppp_create(ppp_cloner.ifc_name, -1);
    if (sc == nullptr) return nullptr;
    sc->sc_si = softint_establish(SOFTINT_NET, pppintr, sc);
    if (sc->sc_si == nullptr) {
        kern::printf("%s: unable to establish softintr\n", sc->sc_if.if_xname);
        return nullptr;
    }
    sc->sc_mru = PPP_MTU;
    sc->sc_flags = 0;
    sc->sc_relinq = nullptr;
    memset(&sc->sc_stats, 0, sizeof sc->sc_stats);
    // This allocation may fail without failing the unit. It then runs without VJ compression, and
    // the users of sc_comp test it for null.
    sc->sc_comp = static_cast<struct slcompress*>(kern_malloc(sizeof(struct slcompress), M_NONBLOCK));
    if (sc->sc_comp != nullptr) sl_compress_init(sc->sc_comp);
    sc->sc_xcomp = nullptr;
    sc->sc_xc_state = nullptr;
    sc->sc_rcomp = nullptr;
    sc->sc_rc_state = nullptr;
    // Both network protocols start out refused: pppoutput answers ENETDOWN for them until the
    // daemon sets another mode with PPPIOCSNPMODE.
    for (enum NPmode& mode : sc->sc_npmode) mode = NPMODE_ERROR;
    held_queue(sc->sc_npqueue, sc->sc_npqtail).init();
    // Idle times are measured from these two, so a new unit starts at 0 seconds idle.
    sc->sc_last_sent = sc->sc_last_recv = time_uptime;
    return sc;
}

void pppdealloc(struct ppp_softc* sc) {
    struct ifnet* ifp = &sc->sc_if;
    // Removed first, so that pppintr no longer runs on the queues and compressor states released
    // below.
    softint_disestablish(sc->sc_si);
    sc->sc_si = nullptr;
    if_down(ifp);
    ifp->if_flags &= ~(IFF_UP | IFF_RUNNING);
    // Must be null before the final ppp_clone_destroy, which returns EBUSY otherwise. That call
    // frees sc, so the caller's pointer is dead on return.
    sc->sc_devp = nullptr;
    sc->sc_xfer = 0;
    if_purge_queue(&sc->sc_rawq);
    if_purge_queue(&sc->sc_inq);
    if_purge_queue(&sc->sc_fastq);
    free_held(sc);
    ppp_ccp_closed(sc);
    filter_free(&sc->sc_pass_filt_in);
    filter_free(&sc->sc_pass_filt_out);
    filter_free(&sc->sc_active_filt_in);
    filter_free(&sc->sc_active_filt_out);
    kern_free(sc->sc_comp);
    sc->sc_comp = nullptr;
    (void)ppp_clone_destroy(ifp);
}

// ---- Interface hooks.

int pppoutput(struct ifnet* ifp, struct mbuf* m0, const struct sockaddr* dst, struct rtentry*) {
    auto* sc = static_cast<struct ppp_softc*>(ifp->if_softc);
    int error = 0;
    // Frames from the daemon arrive as AF_UNSPEC and may go out on a running line before the
    // interface is marked up, since the link has to be negotiated first.
    if (sc->sc_devp == nullptr || !(ifp->if_flags & IFF_RUNNING) ||
        (!(ifp->if_flags & IFF_UP) && dst->sa_family != AF_UNSPEC)) {
        error = ENETDOWN;
        goto bad;
    }
    {
        // Clears any mark left from earlier handling; output_header sets it again only for IPv4
        // packets that ask for low delay.
        m0->m_flags &= ~M_HIGHPRI;
        uint8_t hdr[PPP_HDRLEN];
        enum NPmode mode;
        error = output_header(sc, m0, dst, hdr, &mode);
        if (error != 0) goto bad;
        if (mode == NPMODE_ERROR) {
            error = ENETDOWN;
            goto bad;
        }
        // A drop is reported to the sender as success, whereas NPMODE_ERROR above gives ENETDOWN.
        if (mode == NPMODE_DROP) {
            m_freem(m0);
            return 0;
        }
        m0 = m_prepend_len(m0, PPP_HDRLEN, MBUF_NOWAIT);
        if (m0 == nullptr) return ENOBUFS;
        memcpy(mtod(m0, uint8_t*), hdr, PPP_HDRLEN);
        const int len = (m0->m_flags & M_PKTHDR) ? m0->m_pkthdr.pktlen : chain_length(m0);
        const int protocol = PPP_PROTOCOL(hdr);

        if (sc->sc_flags & SC_LOG_OUTPKT) {
            kern::printf("%s output: ", ifp->if_xname);
            pppdumpm(m0);
        }
        if ((protocol & 0x8000) == 0) {
            if (sc->sc_pass_filt_out.bf_insns != nullptr && !filter_passes(sc->sc_pass_filt_out, m0, len)) {
                // A packet stopped by the pass filter also returns 0, and it leaves before it can
                // refresh the idle time or reach BPF.
                m_freem(m0);
                return 0;
            }
            if (sc->sc_active_filt_out.bf_insns == nullptr || filter_passes(sc->sc_active_filt_out, m0, len))
                sc->sc_last_sent = time_uptime;
        }
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m0);

        splnet_scope s;
        if (mode == NPMODE_QUEUE) {
            held_queue(sc->sc_npqueue, sc->sc_npqtail).insert_tail(m0);
        } else {
            struct ifq* ifq = (m0->m_flags & M_HIGHPRI) ? &sc->sc_fastq : nullptr;
            // The queue counts if_oerrors itself and frees the packet.
            error = ifq_enqueue2(ifp, ifq, m0);
            if (error != 0) {
                sc->sc_stats.ppp_oerrors++;
                return error;
            }
            ppp_restart(sc);
        }
        // The interface counters move when a packet is queued or held; ppp_opackets moves in
        // ppp_dequeue, when the frame is taken for sending. The two can therefore differ while
        // packets wait.
        ifp->if_opackets++;
        ifp->if_obytes += static_cast<uint64_t>(len);
        return 0;
    }
bad:
    m_freem(m0);
    return error;
}

int pppsioctl(struct ifnet* ifp, u_long cmd, void* data) {
    auto* sc = static_cast<struct ppp_softc*>(ifp->if_softc);
    splnet_scope s;
    switch (cmd) {
    case SIOCSIFFLAGS: {
        const int error = ifioctl_common(ifp, cmd, data);
        // IFF_UP is taken back unless the interface is running, so an interface without a working
        // line cannot be brought up by the user.
        if (error == 0 && !(ifp->if_flags & IFF_RUNNING)) ifp->if_flags &= ~IFF_UP;
        return error;
    }
    case SIOCADDMULTI:
    case SIOCDELMULTI: {
        const auto* ifr = static_cast<const struct ifreq*>(data);
        if (ifr == nullptr) return EAFNOSUPPORT;
        const int af = ifr->ifr_addr.sa_family;
        return af == AF_INET || af == AF_INET6 ? 0 : EAFNOSUPPORT;
    }
    case SIOCINITIFADDR: {
        const int af = static_cast<const struct ifaddr*>(data)->ifa_addr->sa_family;
        return af == AF_INET || af == AF_INET6 ? 0 : EAFNOSUPPORT;
    }
    case SIOCGPPPSTATS: {
        struct ppp_stats* ps = &static_cast<struct ifpppstatsreq*>(data)->stats;
        memset(ps, 0, sizeof *ps);
        ps->p = sc->sc_stats;
        // Without VJ state the fields stay at the zeros written above, and the request still
        // succeeds.
        if (const struct slcompress* vj = sc->sc_comp) {
            ps->vj.vjs_packets = vj->sls_packets;
            ps->vj.vjs_compressed = vj->sls_compressed;
            ps->vj.vjs_searches = vj->sls_searches;
            ps->vj.vjs_misses = vj->sls_misses;
            ps->vj.vjs_uncompressedin = vj->sls_uncompressedin;
            ps->vj.vjs_compressedin = vj->sls_compressedin;
            ps->vj.vjs_errorin = vj->sls_errorin;
            ps->vj.vjs_tossed = vj->sls_tossed;
        }
        return 0;
    }
    case SIOCGPPPCSTATS: {
        struct ppp_comp_stats* pcs = &static_cast<struct ifpppcstatsreq*>(data)->stats;
        memset(pcs, 0, sizeof *pcs);
        if (sc->sc_xc_state != nullptr) sc->sc_xcomp->comp_stat(sc->sc_xc_state, &pcs->c);
        if (sc->sc_rc_state != nullptr) sc->sc_rcomp->decomp_stat(sc->sc_rc_state, &pcs->d);
        return 0;
    }
    default: {
        const int error = ifioctl_common(ifp, cmd, data);
        return error == ENETRESET ? 0 : error;
    }
    }
}

// ---- Used by the line half.

int pppioctl(struct ppp_softc* sc, u_long cmd, void* data, int, struct lwp* l) {
    const int req = ioctl_request(cmd);
    if (req >= 0 && kauth_authorize_network(l->l_cred, KAUTH_NETWORK_INTERFACE, req, &sc->sc_if,
                                            reinterpret_cast<void*>(cmd), nullptr) != 0)
        return EPERM;
    switch (cmd) {
    case FIONREAD:
        *static_cast<int*>(data) = sc->sc_inq.ifq_len;
        return 0;
    case PPPIOCGUNIT:
        *static_cast<int*>(data) = sc->sc_unit;
        return 0;
    case PPPIOCGFLAGS:
        *static_cast<int*>(data) = static_cast<int>(sc->sc_flags);
        return 0;
    case PPPIOCSFLAGS:
        return set_flags_ioctl(sc, *static_cast<int*>(data));
    case PPPIOCGMRU:
        *static_cast<int*>(data) = sc->sc_mru;
        return 0;
    case PPPIOCSMRU: {
        // Out of range: ignored, and still success.
        const int mru = *static_cast<int*>(data);
        if (mru >= PPP_MINMRU && mru <= PPP_MAXMRU) sc->sc_mru = static_cast<uint16_t>(mru);
        return 0;
    }
    case PPPIOCSMAXCID:
        return set_maxcid(sc, *static_cast<int*>(data));
    case PPPIOCXFERUNIT:
        // Marks the unit for the calling process: a later pppalloc with the same pid gets this
        // unit, with its state, rather than a fresh one.
        sc->sc_xfer = l->l_proc->p_pid;
        return 0;
    case PPPIOCSCOMPRESS:
        return set_compressor(sc, static_cast<const struct ppp_option_data*>(data));
    case PPPIOCGNPMODE:
    case PPPIOCSNPMODE:
        return npmode_ioctl(sc, cmd, static_cast<struct npioctl*>(data));
    case PPPIOCGIDLE: {
        auto* idle = static_cast<struct ppp_idle*>(data);
        const int64_t now = time_uptime;
        idle->xmit_idle = now - sc->sc_last_sent;
        idle->recv_idle = now - sc->sc_last_recv;
        return 0;
    }
    case PPPIOCGRAWIN:
        get_rawin(sc, static_cast<struct ppp_rawin*>(data));
        return 0;
    case PPPIOCSOACTIVE:
        return set_filter(&sc->sc_active_filt_out, static_cast<const struct bpf_filter_program*>(data));
    case PPPIOCSIACTIVE:
        return set_filter(&sc->sc_active_filt_in, static_cast<const struct bpf_filter_program*>(data));
    case PPPIOCSOPASS:
        return set_filter(&sc->sc_pass_filt_out, static_cast<const struct bpf_filter_program*>(data));
    case PPPIOCSIPASS:
        return set_filter(&sc->sc_pass_filt_in, static_cast<const struct bpf_filter_program*>(data));
    case PPPIOCSACTIVE:
    case PPPIOCSPASS:
        return EOPNOTSUPP;
    default:
        // Tells the caller that the command is not one of PPP's, so that it can be tried
        // elsewhere.
        return EPASSTHROUGH;
    }
}

struct mbuf* ppp_dequeue(struct ppp_softc* sc) {
    struct mbuf* m = take_next(sc);
    if (m == nullptr) return nullptr;
    sc->sc_stats.ppp_opackets++;
    uint8_t* cp = mtod(m, uint8_t*);
    // Read before either compressor runs, because m may point to another chain by the time the
    // address and control test below needs them.
    const uint8_t address = cp[0], control = cp[1];
    int protocol = PPP_PROTOCOL(cp);

    if (protocol == PPP_IP && (sc->sc_flags & SC_COMP_TCP) && sc->sc_comp != nullptr)
        protocol = vj_compress(sc, m);
    else if (protocol == PPP_CCP)
        ppp_ccp(sc, m, 0);
    // Packet compression runs after VJ, so its input already has the short header. ppp_inproc
    // undoes the two in the opposite order, and both sides must keep to this.
    if (sc->sc_xc_state != nullptr && (sc->sc_flags & SC_COMP_RUN)) m = packet_compress(sc, m, &protocol);

    // LCP frames always keep address and control.
    bool ac = true;
    // With address and control gone, the protocol field comes first on the line, where a value of
    // 0xff would look like an address byte; that protocol keeps the full header.
    if ((sc->sc_flags & SC_COMP_AC) && address == PPP_ALLSTATIONS && control == PPP_UI &&
        protocol != PPP_ALLSTATIONS && protocol != PPP_LCP) {
        trim_front(m, 2);
        ac = false;
    }
    // The high protocol byte is zero here and can go. If address and control are still present
    // they first move up one place: ff 03 00 21 becomes ff ff 03 21, and trimming one byte leaves
    // ff 03 21. If they were removed, 00 21 simply becomes 21.
    if ((sc->sc_flags & SC_COMP_PROT) && protocol < 0xff) {
        cp = mtod(m, uint8_t*);
        if (ac) {
            cp[2] = cp[1];
            cp[1] = cp[0];
        }
        trim_front(m, 1);
    }
    return m;
}

void ppppktin(struct ppp_softc* sc, struct mbuf* m, int lost) {
    splnet_scope s;
    // The mark travels with the frame instead of setting SC_VJ_RESET at once, because older frames
    // still waiting on sc_rawq arrived before the loss and must be decompressed with the state as
    // it is.
    if (lost) m->m_flags |= M_ERRMARK;
    if (IF_QFULL(&sc->sc_rawq)) {
        // Dropped here: the next frame must reset VJ as a lost one would.
        IF_DROP(&sc->sc_rawq);
        sc->sc_if.if_iqdrops++;
        m_freem(m);
        set_flags(sc, SC_VJ_RESET, 0);
        return;
    }
    if_enqueue_tail(&sc->sc_rawq, m);
    softint_schedule(sc->sc_si);
}

void ppp_restart(struct ppp_softc* sc) {
    splhigh_scope s;
    // Declares the line half ready for more output. sc_start is not called from here; pppintr
    // calls it once it sees the flag clear and finds something to send.
    sc->sc_flags &= ~SC_TBUSY;
    softint_schedule(sc->sc_si);
}

void pppintr(void* arg) {
    auto* sc = static_cast<struct ppp_softc*>(arg);
    struct ifnet* ifp = &sc->sc_if;
    mutex_enter(softnet_lock);
    if (!(sc->sc_flags & SC_TBUSY) &&
        (!IF_IS_EMPTY(&ifp->if_snd) || !IF_IS_EMPTY(&sc->sc_fastq) || sc->sc_outm != nullptr)) {
        // Set before sc_start is called, so that a ppp_restart made from within it leaves the flag
        // clear. Setting it afterwards would undo that and stall the output.
        set_flags(sc, SC_TBUSY, 0);
        if (sc->sc_start != nullptr) (*sc->sc_start)(sc);
    }
    for (;;) {
        struct mbuf* m;
        {
            // The raised level covers just the dequeue, so the line can add frames while one is
            // being processed, and this same loop picks them up.
            splnet_scope s;
            m = if_dequeue(&sc->sc_rawq);
        }
        if (m == nullptr) break;
        ppp_inproc(sc, m);
    }
    mutex_exit(softnet_lock);
}

void ppp_ccp(struct ppp_softc* sc, struct mbuf* m, int rcvd) {
    uint8_t* dp = mtod(m, uint8_t*) + PPP_HDRLEN;
    uint8_t* ep = mtod(m, uint8_t*) + m->m_len;
    // The CCP packet may follow the PPP header in the first mbuf or fill the second one when the
    // header stands alone. It must lie whole within that mbuf; otherwise the checks below ignore
    // it.
    if (m->m_len <= PPP_HDRLEN) {
        struct mbuf* mp = m->m_next;
        if (mp == nullptr) return;
        dp = mtod(mp, uint8_t*);
        ep = dp + mp->m_len;
    }
    if (ep - dp < CCP_HDRLEN) return;
    // Bytes 2 and 3 hold the CCP length, high byte first and with the 4-byte CCP header included:
    // 00 09 gives 9, which leaves 5 bytes of options.
    const int slen = (dp[2] << 8) | dp[3];
    if (slen > ep - dp) {
        if (sc->sc_flags & SC_DEBUG)
            kern::printf("if_ppp/ccp: not enough data in mbuf (%p+%x > %p+%x)\n", static_cast<void*>(dp), slen,
                         mtod(m, void*), m->m_len);
        return;
    }
    switch (dp[0]) {
    case CCP_CONFREQ:
    case CCP_TERMREQ:
    case CCP_TERMACK:
        // CCP is going down.
        if (sc->sc_flags & SC_CCP_UP) set_flags(sc, 0, SC_CCP_UP | SC_COMP_RUN | SC_DECOMP_RUN);
        break;
    case CCP_CONFACK:
        // Compression starts only while the daemon has CCP open and not yet up, so a repeated
        // acknowledgement does not initialise running states again.
        if (!(sc->sc_flags & SC_CCP_OPEN) || (sc->sc_flags & SC_CCP_UP)) break;
        // The first test makes sure that the first option's length byte exists before the second
        // reads it. With a 4-byte header and an option of length 3, slen must be at least 7.
        if (slen < CCP_HDRLEN + CCP_OPT_MINLEN || slen < dp[CCP_HDRLEN + 1] + CCP_HDRLEN) break;
        // The direction decides which side starts. An acknowledgement we send accepts the peer's
        // request and so starts our compressor; one we receive accepts our request and starts the
        // decompressor.
        if (!rcvd) {
            if (sc->sc_xc_state != nullptr &&
                sc->sc_xcomp->comp_init(sc->sc_xc_state, dp + CCP_HDRLEN, slen - CCP_HDRLEN, sc->sc_unit, 0,
                                        static_cast<int>(sc->sc_flags & SC_DEBUG)))
                set_flags(sc, SC_COMP_RUN, 0);
        } else {
            if (sc->sc_rc_state != nullptr &&
                sc->sc_rcomp->decomp_init(sc->sc_rc_state, dp + CCP_HDRLEN, slen - CCP_HDRLEN, sc->sc_unit, 0,
                                          sc->sc_mru, static_cast<int>(sc->sc_flags & SC_DEBUG)))
                set_flags(sc, SC_DECOMP_RUN, SC_DC_ERROR | SC_DC_FERROR);
        }
        break;
    case CCP_RESETACK:
        if (!(sc->sc_flags & SC_CCP_UP)) break;
        if (!rcvd) {
            if (sc->sc_xc_state != nullptr && (sc->sc_flags & SC_COMP_RUN)) sc->sc_xcomp->comp_reset(sc->sc_xc_state);
        } else if (sc->sc_rc_state != nullptr && (sc->sc_flags & SC_DECOMP_RUN)) {
            sc->sc_rcomp->decomp_reset(sc->sc_rc_state);
            // Only the recoverable error is lifted by a reset. SC_DC_FERROR stays set, and
            // decompression stays off, until a new decomp_init succeeds.
            set_flags(sc, 0, SC_DC_ERROR);
        }
        break;
    default:
        break;
    }
}

void ppp_ccp_closed(struct ppp_softc* sc) {
    splsoftnet_scope s;
    if (sc->sc_xc_state != nullptr) {
        // The state is freed before the record is released, because comp_free belongs to the
        // record's module and the reference is what keeps that record registered. Clearing both
        // pointers makes a second call do nothing.
        sc->sc_xcomp->comp_free(sc->sc_xc_state);
        ppp_compressor_rele(sc->sc_xcomp);
        sc->sc_xc_state = nullptr;
        sc->sc_xcomp = nullptr;
    }
    if (sc->sc_rc_state != nullptr) {
        sc->sc_rcomp->decomp_free(sc->sc_rc_state);
        ppp_compressor_rele(sc->sc_rcomp);
        sc->sc_rc_state = nullptr;
        sc->sc_rcomp = nullptr;
    }
}

void pppdumpm(struct mbuf* m0) {
    static const char digits[] = "0123456789abcdef";
    char buf[3 * 128 + 4];
    // Leaves room for what is written without a check. At n = 384 one more byte adds two digits,
    // making 386; then comes one space or one '>' at index 386, and the terminator takes index
    // 387, the last of the 388.
    const size_t used_max = sizeof buf - 4;
    size_t n = 0;
    // Past the PAP header of an Authenticate-Request lie a name and a
    // password: never printed.
    int budget = -1;
    uint8_t head[PPP_HDRLEN + 1];
    if (chain_length(m0) >= static_cast<int>(sizeof head)) {
        m_copydata(m0, 0, sizeof head, head);
        // Eight bytes are shown: the PPP header and PAP's code, identifier and length. A budget of
        // -1 sets no limit, and the loop stops as soon as the count reaches 0.
        if (PPP_PROTOCOL(head) == PPP_PAP && head[PPP_HDRLEN] == 1) budget = PPP_HDRLEN + 4;
    }
    struct mbuf* m = m0;
    for (; m != nullptr; m = m->m_next) {
        const uint8_t* p = mtod(m, const uint8_t*);
        for (int i = 0; i < m->m_len; i++) {
            if (n > used_max || budget == 0) goto done;
            buf[n++] = digits[p[i] >> 4];
            buf[n++] = digits[p[i] & 0xf];
            if (budget > 0) budget--;
        }
        if (m->m_next != nullptr) {
            if (n > used_max) goto done;
            buf[n++] = '|';
        } else {
            buf[n++] = ' ';
        }
    }
done:
    // m is still set only if the loop was left early, so the '>' tells the reader that the dump
    // was cut short.
    if (m != nullptr) buf[n++] = '>';
    buf[n] = '\0';
    kern::printf("%s\n", buf);
}
