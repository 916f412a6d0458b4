// PPP over Ethernet, client side (RFC 2516).  Discovery finds a
// concentrator and a session identifier; the engine (no framing, with
// keepalives) then runs over session frames.  Ethernet input queues both
// kinds of frame on ppoediscinq/ppoeinq and schedules pppoe_softintr.
//
// A reply is trusted only as far as this side can check it: a PADO must
// carry one of our Host-Uniq tokens, a PADS must also come from the
// concentrator the PADR went to while that PADR is outstanding, and PADT
// and session frames must come from the concentrator of the session.

#include "net/if_pppoe.h"

#include <machine/cpu.h>
#include <machine/intr.h>

#include "lib/libkern/libkern.h"
#include "net/bpf.h"
#include "net/if_ether.h"
#include "net/pfil.h"
#include "sys/cprng.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/intr.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sockio.h"
#include "sys/systm.h"
#include "sys/time.h"

#ifndef IFT_PPP
// Fallback for a build whose interface headers lack the constant; a definition already in place
// wins.
#define IFT_PPP 0x17
#endif

namespace {

constexpr int kDiscTimeout = 5;       // seconds, times (1 + retries)
constexpr int kDiscSlowTimeout = 60;  // seconds, once the quick PADIs are spent
// Counted in pppoe_timeout. Starting from a zero count, PADIs go out at 0, 5, 10 and 20 seconds;
// the timeout at 35 seconds raises the count to 4 and ends the quick phase.
constexpr int kPadiQuick = 4;
// Two PADRs per offer: one when the PADO arrives, one 5 seconds later. The timeout 10 seconds
// after that raises the count to 2 and discovery falls back to PADI.
constexpr int kPadrMax = 2;
constexpr int kQueueLimit = 256;
// 1500 - 6 = 1494 bytes. The request builders and set_name both measure against it, so a name that
// passes set_name may still be refused once the other tags are added.
constexpr int kEtherPayload = ETHERMTU - PPPOE_HEADER_LEN;  // largest discovery payload

}  // namespace

extern "C" {
struct ifq ppoediscinq;
struct ifq ppoeinq;
// Null until pppoeattach establishes the handler.
void* pppoe_softintr;
struct if_clone pppoe_cloner = IF_CLONE_INITIALIZER("pppoe", pppoe_clone_create, pppoe_clone_destroy);
}

namespace {

// Every PPPoE record, newest first.
struct pppoe_softc* pppoe_softc_list;
using softc_list = ilist<&pppoe_softc::sc_list>;
softc_list records() { return softc_list(pppoe_softc_list); }

// The network interface is embedded in the engine's record, which is embedded in the softc, so the
// three share one lifetime and one allocation.
struct ifnet* sc_ifp(struct pppoe_softc* sc) { return &sc->sc_sppp.pp_if; }
bool sc_debug(struct pppoe_softc* sc) { return sppp_debug(&sc->sc_sppp); }
const char* sc_name(struct pppoe_softc* sc) { return sc_ifp(sc)->if_xname; }

// While no concentrator is chosen, sc_dest holds the broadcast address, so that a PADI reaches any
// concentrator on the wire. The paths that give up on a concentrator come back through here.
void set_broadcast(struct pppoe_softc* sc) { libkern::memcpy(sc->sc_dest, etherbroadcastaddr, ETHER_ADDR_LEN); }

// Pointers and lengths are cleared together: pppoe_send_padr decides by the length alone whether
// to copy a tag, so a length left behind would make it read freed memory.
void free_cookies(struct pppoe_softc* sc) {
    kern_free(sc->sc_ac_cookie);
    sc->sc_ac_cookie = nullptr;
    sc->sc_ac_cookie_len = 0;
    kern_free(sc->sc_relay_sid);
    sc->sc_relay_sid = nullptr;
    sc->sc_relay_sid_len = 0;
}

// A random token no other record holds; 0 is never handed out.
uint32_t new_hunique() {
    // Starting t at 0 means that a generator call which delivers nothing looks like a zero token
    // and is simply tried again.
    for (;;) {
        uint32_t t = 0;
        (void)cprng_strong(kern_cprng, &t, sizeof(t), 0);
        if (t == 0) continue;
        bool taken = false;
        // Tokens must differ between records because pppoe_disc_input stops at the first record
        // whose token matches a reply.
        for (struct pppoe_softc* sc : records())
            if (sc->sc_hunique == t) taken = true;
        if (!taken) return t;
    }
}

// Writes type, length and value and returns the place for the next tag. A 3-byte value gives 2 + 2
// + 3 bytes, so the result is p + 7. With len 0 val is not read and may be null, which is how an
// unset service name becomes an empty Service-Name tag. The caller must have sized the buffer.
uint8_t* put_tag(uint8_t* p, uint16_t type, const void* val, size_t len) {
    be16enc(p, type);
    be16enc(p + 2, static_cast<uint16_t>(len));
    if (len != 0) libkern::memcpy(p + 4, val, len);
    return p + 4 + len;
}

// The length field counts what follows this header, not the header itself: a PADI with 12 bytes of
// tags carries 12 here and is 18 bytes long before the Ethernet header. Returns the place for the
// payload.
uint8_t* put_header(uint8_t* p, uint8_t code, uint16_t session, size_t len) {
    p[0] = PPPOE_VERTYPE;
    p[1] = code;
    be16enc(p + 2, session);
    be16enc(p + 4, static_cast<uint16_t>(len));
    return p + PPPOE_HEADER_LEN;
}

// A frame of len bytes with room for the Ethernet header in front.
struct mbuf* pppoe_get_mbuf(size_t len) {
    struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
    if (m == nullptr) return nullptr;
    // The test includes the Ethernet header because the data start is moved past that room below;
    // a frame that would fit only without it takes a cluster instead.
    if (len + ETHER_HDR_LEN > MHLEN) {
        m_clget(m, MBUF_NOWAIT);
        // m_clget reports failure only through the missing M_EXT flag. The header mbuf is still
        // owned here and has to be freed.
        if ((m->m_flags & M_EXT) == 0) {
            m_free(m);
            return nullptr;
        }
    }
    // Leaves 14 free bytes ahead of the data, so that the Ethernet header can be put in front
    // without another mbuf.
    m->m_data += ETHER_HDR_LEN;
    // The lengths are set before any byte is written, so the caller must fill exactly len bytes;
    // otherwise stale memory would go out on the wire.
    m->m_len = static_cast<int>(len);
    m->m_pkthdr.pktlen = static_cast<int>(len);
    m->m_pkthdr.rcvif = nullptr;
    return m;
}

// The Ethernet output routine's destination: an unspecified-family address
// whose data is the Ethernet header.
void ether_dst(struct sockaddr* dst, const uint8_t* dest, uint16_t etype) {
    libkern::memset(dst, 0, sizeof(*dst));
    dst->sa_len = sizeof(*dst);
    dst->sa_family = AF_UNSPEC;
    // The Ethernet header overlays sa_data: 6 + 6 + 2 = 14 bytes. The source address stays zero;
    // the caller supplies only destination and type.
    auto* eh = reinterpret_cast<struct ether_header*>(dst->sa_data);
    libkern::memcpy(eh->ether_dhost, dest, ETHER_ADDR_LEN);
    be16enc(&eh->ether_type, etype);
}

// Sends m to sc_dest and takes ownership of it, also on failure. The Ethernet type follows from
// sc_state, so a caller must move to the new state before it sends the request belonging to that
// state.
int pppoe_output(struct pppoe_softc* sc, struct mbuf* m) {
    struct ifnet* eth = sc->sc_eth_if;
    // No Ethernet interface is bound: PPPOE_SETDISC has not named one, or it was detached.
    // Discovery may still run its timer and gets EIO for each attempt.
    if (eth == nullptr) {
        m_freem(m);
        return EIO;
    }
    struct sockaddr dst;
    ether_dst(&dst, sc->sc_dest,
              sc->sc_state == PPPOE_STATE_SESSION ? ETHERTYPE_PPPOE : ETHERTYPE_PPPOEDISC);
    m->m_flags &= ~(M_BCAST | M_MCAST);
    sc_ifp(sc)->if_opackets++;
    return eth->if_output(eth, m, &dst, nullptr);
}

// An unset name counts as empty, which lets the length sums and put_tag handle both cases alike.
size_t name_len(const char* s) { return s != nullptr ? libkern::strlen(s) : 0; }

// Tags both requests end with.
uint8_t* put_tail(struct pppoe_softc* sc, uint8_t* p) {
    // The token goes out in host byte order and pppoe_disc_input copies it back the same way.
    // Peers return the bytes unchanged, so no swapping is needed.
    p = put_tag(p, PPPOE_TAG_HUNIQUE, &sc->sc_hunique, sizeof(sc->sc_hunique));
    // A payload above the standard PPPoE maximum has to be announced to the concentrator. The
    // condition must stay the same as in tail_len, or the reserved length and the written bytes
    // differ.
    if (sc_ifp(sc)->if_mtu > PPPOE_MAXMTU) {
        uint8_t mp[2];
        be16enc(mp, static_cast<uint16_t>(sc_ifp(sc)->if_mtu));
        p = put_tag(p, PPPOE_TAG_MAX_PAYLOAD, mp, sizeof(mp));
    }
    return p;
}

size_t tail_len(struct pppoe_softc* sc) {
    // 4 + 4 = 8 bytes for the token tag, and 4 + 2 more with the payload tag, 14 in all.
    return 4 + sizeof(sc->sc_hunique) + (sc_ifp(sc)->if_mtu > PPPOE_MAXMTU ? 4 + 2 : 0);
}

// Asks for a concentrator. The sum below must match the put_tag calls one for one: with no names
// set it is 4 + 0 + 8 = 12 bytes, with the service name "isp" 15. Errors are returned to the timer
// code, which logs them in debug mode and tries again later.
int pppoe_send_padi(struct pppoe_softc* sc) {
    if (sc->sc_state != PPPOE_STATE_INITIAL && sc->sc_state != PPPOE_STATE_PADI_SENT)
        panic("pppoe_send_padi in state %d", sc->sc_state);
    const size_t sname = name_len(sc->sc_service_name);
    const size_t acname = name_len(sc->sc_concentrator_name);
    const size_t len = 4 + sname + (sc->sc_concentrator_name != nullptr ? 4 + acname : 0) + tail_len(sc);
    // Names together longer than one Ethernet frame cannot be sent at all.
    if (len > static_cast<size_t>(kEtherPayload)) return EMSGSIZE;
    struct mbuf* m = pppoe_get_mbuf(PPPOE_HEADER_LEN + len);
    if (m == nullptr) return ENOBUFS;
    uint8_t* p = put_header(mtod(m, uint8_t*), PPPOE_CODE_PADI, 0, len);
    p = put_tag(p, PPPOE_TAG_SNAME, sc->sc_service_name, sname);
    // Service-Name is mandatory in a PADI even when empty; the concentrator name is sent only if
    // one was configured.
    if (sc->sc_concentrator_name != nullptr) p = put_tag(p, PPPOE_TAG_ACNAME, sc->sc_concentrator_name, acname);
    (void)put_tail(sc, p);
    return pppoe_output(sc, m);
}

int pppoe_send_padr(struct pppoe_softc* sc) {
    // The state must already be PADR_SENT, with sc_dest set to the concentrator that made the
    // offer, since pppoe_output sends there.
    if (sc->sc_state != PPPOE_STATE_PADR_SENT) return EIO;
    const size_t sname = name_len(sc->sc_service_name);
    size_t len = 4 + sname + tail_len(sc);
    // The cookie and the relay identifier go back byte for byte as the PADO brought them. An empty
    // one is left out, both from the sum here and from the frame below.
    if (sc->sc_ac_cookie_len != 0) len += 4 + sc->sc_ac_cookie_len;
    if (sc->sc_relay_sid_len != 0) len += 4 + sc->sc_relay_sid_len;
    if (len > static_cast<size_t>(kEtherPayload)) return EMSGSIZE;
    struct mbuf* m = pppoe_get_mbuf(PPPOE_HEADER_LEN + len);
    if (m == nullptr) return ENOBUFS;
    uint8_t* p = put_header(mtod(m, uint8_t*), PPPOE_CODE_PADR, 0, len);
    p = put_tag(p, PPPOE_TAG_SNAME, sc->sc_service_name, sname);
    if (sc->sc_ac_cookie_len != 0) p = put_tag(p, PPPOE_TAG_ACCOOKIE, sc->sc_ac_cookie, sc->sc_ac_cookie_len);
    if (sc->sc_relay_sid_len != 0) p = put_tag(p, PPPOE_TAG_RELAYSID, sc->sc_relay_sid, sc->sc_relay_sid_len);
    (void)put_tail(sc, p);
    return pppoe_output(sc, m);
}

// Straight to the Ethernet interface: a PADT is not PPPoE output.
void pppoe_send_padt(struct ifnet* eth, uint16_t session, const uint8_t* dest) {
    // The Ethernet interface may have been detached between scheduling the PADT and sending it.
    if (eth == nullptr) return;
    struct mbuf* m = pppoe_get_mbuf(PPPOE_HEADER_LEN);
    if (m == nullptr) return;
    (void)put_header(mtod(m, uint8_t*), PPPOE_CODE_PADT, session, 0);
    struct sockaddr dst;
    // Type and destination are given explicitly instead of being taken from a record, so the frame
    // does not depend on sc_state.
    ether_dst(&dst, dest, ETHERTYPE_PPPOEDISC);
    m->m_flags &= ~(M_BCAST | M_MCAST);
    (void)eth->if_output(eth, m, &dst, nullptr);
}

// Drops the session without telling the peer, for a PADT from the concentrator or a lost Ethernet
// interface. The timer is stopped first, not last: the down hook may lead to pppoe_tls, and a stop
// after it would cancel the new dial.
void pppoe_clear_softc(struct pppoe_softc* sc, const char* message) {
    callout_stop(&sc->sc_timeout);
    if (sc_debug(sc)) kern::printf("%s: session 0x%x terminated, %s\n", sc_name(sc), sc->sc_session, message);
    // Initial before the down hook, so that the link-finish it may cause
    // schedules no PADT.
    sc->sc_state = PPPOE_STATE_INITIAL;
    sc->sc_sppp.pp_down(&sc->sc_sppp);
    set_broadcast(sc);
    free_cookies(sc);
    sc->sc_session = 0;
}

// One callout drives the whole of discovery; sc_state says what its expiry means. INITIAL starts
// dialling, PADI_SENT and PADR_SENT mean that no usable answer came in time, and CLOSING sends the
// delayed PADT. Runs at splnet so that the state does not change under it.
void pppoe_timeout(void* arg) {
    auto* sc = static_cast<struct pppoe_softc*>(arg);
    const int s = splnet();
    switch (sc->sc_state) {
    case PPPOE_STATE_INITIAL: {
        // The state changes before the send because pppoe_send_padi panics in any state but
        // INITIAL and PADI_SENT. A failed send does not undo it: the timer below repeats the
        // request.
        sc->sc_state = PPPOE_STATE_PADI_SENT;
        sc->sc_padr_retried = 0;
        const int err = pppoe_send_padi(sc);
        if (err != 0 && sc_debug(sc)) kern::printf("%s: failed to send PADI, error=%d\n", sc_name(sc), err);
        callout_reset(&sc->sc_timeout, kDiscTimeout * hz, pppoe_timeout, sc);
        break;
    }
    case PPPOE_STATE_PADI_SENT: {
        // The wait is computed from the old count and grows by 5 seconds with each PADI: counts 0,
        // 1 and 2 give 5, 10 and 15 seconds.
        int wait = kDiscTimeout * hz * (1 + sc->sc_padi_retried);
        sc->sc_padi_retried++;
        if (sc->sc_padi_retried >= kPadiQuick) {
            // A dial-on-demand link gives up here, while a permanent one goes on asking once a
            // minute.
            if (sc_ifp(sc)->if_flags & IFF_AUTO) {
                kern::printf("%s: could not establish connection\n", sc_name(sc));
                // The state is CLOSING while the down hook runs, because pppoe_tls arms the timer
                // only in INITIAL. Set to INITIAL earlier, the hook could start the next dial at
                // once. The callout_stop afterwards cancels a timer the hooks may have armed.
                sc->sc_state = PPPOE_STATE_CLOSING;
                sc->sc_sppp.pp_down(&sc->sc_sppp);
                set_broadcast(sc);
                sc->sc_state = PPPOE_STATE_INITIAL;
                callout_stop(&sc->sc_timeout);
                break;
            }
            wait = kDiscSlowTimeout * hz;
        }
        const int err = pppoe_send_padi(sc);
        if (err != 0) {
            // A PADI that did not leave does not count as a try, so a local shortage of buffers
            // cannot use up the quick attempts.
            sc->sc_padi_retried--;
            if (sc_debug(sc)) kern::printf("%s: failed to transmit PADI, error=%d\n", sc_name(sc), err);
        }
        callout_reset(&sc->sc_timeout, wait, pppoe_timeout, sc);
        break;
    }
    case PPPOE_STATE_PADR_SENT: {
        sc->sc_padr_retried++;
        if (sc->sc_padr_retried >= kPadrMax) {
            // The chosen concentrator does not answer. The broadcast address has to be back before
            // the PADI is sent, or the new request would go to that one station only.
            set_broadcast(sc);
            sc->sc_state = PPPOE_STATE_PADI_SENT;
            sc->sc_padr_retried = 0;
            const int err = pppoe_send_padi(sc);
            if (err != 0 && sc_debug(sc)) kern::printf("%s: failed to send PADI, error=%d\n", sc_name(sc), err);
            callout_reset(&sc->sc_timeout, kDiscTimeout * hz * (1 + sc->sc_padi_retried), pppoe_timeout, sc);
            break;
        }
        const int err = pppoe_send_padr(sc);
        if (err != 0) {
            sc->sc_padr_retried--;
            if (sc_debug(sc)) kern::printf("%s: failed to send PADR, error=%d\n", sc_name(sc), err);
        }
        // After the first unanswered PADR the count is 1, which gives 5 * 2 = 10 seconds; after a
        // failed send it is back at 0 and the wait is 5.
        callout_reset(&sc->sc_timeout, kDiscTimeout * hz * (1 + sc->sc_padr_retried), pppoe_timeout, sc);
        break;
    }
    case PPPOE_STATE_CLOSING:
        if (sc_debug(sc)) kern::printf("%s: disconnecting\n", sc_name(sc));
        // The PADT needs the session identifier and the concentrator's address, so it goes before
        // both are reset below.
        pppoe_send_padt(sc->sc_eth_if, sc->sc_session, sc->sc_dest);
        sc->sc_state = PPPOE_STATE_INITIAL;
        set_broadcast(sc);
        free_cookies(sc);
        sc->sc_session = 0;
        // The hook comes last, with the record already back in its initial state: pppoe_tlf then
        // ignores a link-finish, and pppoe_tls may arm the timer for a new dial.
        sc->sc_sppp.pp_down(&sc->sc_sppp);
        break;
    default:  // a session needs no timer
        break;
    }
    splx(s);
}

// The engine asks for the link to come up; the dial itself is left to pppoe_timeout. Outside
// INITIAL a dial, a session or a close is already under way and the request is ignored.
void pppoe_tls(struct sppp* sp) {
    // The cast requires sc_sppp to be the first member of pppoe_softc.
    auto* sc = reinterpret_cast<struct pppoe_softc*>(sp);
    if (sc->sc_state != PPPOE_STATE_INITIAL) return;
    int delay = hz / 10;
    // The concentrator may have failed to reach its authentication server.
    if (sp->pp_phase == SPPP_PHASE_ESTABLISH && sp->pp_auth_failures > 0) {
        // 15 seconds for each failure, at most 60: one failure waits 15, three wait 45, four or
        // more wait 60. Without failures the dial starts after a tenth of a second.
        const int secs = 15 * sp->pp_auth_failures;
        delay = (secs > 60 ? 60 : secs) * hz;
    }
    callout_reset(&sc->sc_timeout, delay, pppoe_timeout, sc);
}

// Later than at once, so that the engine's Terminate-Ack leaves before the PADT.
void pppoe_tlf(struct sppp* sp) {
    auto* sc = reinterpret_cast<struct pppoe_softc*>(sp);
    // Before a session there is nothing to terminate. The test relies on the discovery states
    // being numbered below PPPOE_STATE_SESSION, as does the one in pppoe_start.
    if (sc->sc_state < PPPOE_STATE_SESSION) return;
    sc->sc_state = PPPOE_STATE_CLOSING;
    // A fiftieth of a second; the CLOSING case of pppoe_timeout then does the rest.
    callout_reset(&sc->sc_timeout, hz / 50, pppoe_timeout, sc);
}

// The session's record: session state, the same non-zero identifier, the
// receiving Ethernet interface and its concentrator as the sender.
struct pppoe_softc* find_session(uint16_t session, struct ifnet* rcvif, const uint8_t* src) {
    // Zero is the value of sc_session while there is no session, so it must not select a record.
    if (session == 0) return nullptr;
    for (struct pppoe_softc* sc : records()) {
        if (sc->sc_state == PPPOE_STATE_SESSION && sc->sc_session == session && sc->sc_eth_if == rcvif &&
            libkern::memcmp(sc->sc_dest, src, ETHER_ADDR_LEN) == 0)
            return sc;
    }
    return nullptr;
}

// A tag value as text, for a message; null when no memory.
char* tag_text(struct mbuf* m, int off, int len) {
    // The extra byte holds the NUL, since tag values carry none. The caller frees the result.
    auto* s = static_cast<char*>(kern_malloc(static_cast<size_t>(len) + 1, M_NONBLOCK));
    if (s == nullptr) return nullptr;
    m_copydata(m, off, len, s);
    s[len] = '\0';
    return s;
}

// Handles one discovery frame and frees it. The first pass walks the tags, finds the record
// through Host-Uniq and notes where the cookie and relay identifier lie; the second acts on the
// code. Nothing in the record changes before the whole tag list has passed its length checks.
void pppoe_disc_input(struct mbuf* m) {
    if (records().empty()) {
        m_freem(m);
        return;
    }
    if (m->m_len < ETHER_HDR_LEN) {
        m = m_pullup(m, ETHER_HDR_LEN);
        if (m == nullptr) return;
    }
    uint8_t src[ETHER_ADDR_LEN];
    libkern::memcpy(src, mtod(m, struct ether_header*)->ether_shost, ETHER_ADDR_LEN);
    // Read after the pullup, which may return a different mbuf.
    struct ifnet* rcvif = m->m_pkthdr.rcvif;
    const char* devname = "pppoe";
    struct pppoe_softc* sc = nullptr;
    // Offsets, not pointers, because a tag value may be spread over several mbufs. -1 means
    // absent, which keeps an empty tag distinct from a missing one.
    int cookie_off = -1, cookie_len = 0, relay_off = -1, relay_len = 0;

    int off = ETHER_HDR_LEN;
    if (m->m_pkthdr.pktlen - off <= PPPOE_HEADER_LEN) {
        kern::printf("pppoe: packet too short: %d\n", m->m_pkthdr.pktlen);
        m_freem(m);
        return;
    }
    uint8_t ph[PPPOE_HEADER_LEN];
    m_copydata(m, off, PPPOE_HEADER_LEN, ph);
    if (ph[0] != PPPOE_VERTYPE) {
        kern::printf("pppoe: unknown version/type packet: 0x%x\n", ph[0]);
        m_freem(m);
        return;
    }
    const uint8_t code = ph[1];
    const uint16_t session = be16dec(ph + 2);
    const int plen = be16dec(ph + 4);
    off += PPPOE_HEADER_LEN;
    // The length field comes from the peer; from here on the tag loop relies on the packet really
    // holding plen bytes.
    if (off + plen > m->m_pkthdr.pktlen) {
        kern::printf("pppoe: packet content does not fit: data available = %d, packet size = %u\n",
                     m->m_pkthdr.pktlen - ETHER_HDR_LEN - PPPOE_HEADER_LEN, static_cast<unsigned>(plen));
        m_freem(m);
        return;
    }
    // Cuts off Ethernet padding. A 60-byte frame with 12 bytes of tags ends at 14 + 6 + 12 = 32,
    // so m_adj gets -28 and trims from the tail.
    if (m->m_pkthdr.pktlen > off + plen) m_adj(m, off + plen - m->m_pkthdr.pktlen);

    const int end = off + plen;
    while (end - off >= 4) {
        uint8_t th[4];
        m_copydata(m, off, 4, th);
        const uint16_t tag = be16dec(th);
        const int len = be16dec(th + 2);
        // With 12 bytes left a value may take 8, the other 4 being the tag's own header. One bad
        // length discards the whole frame, since the following tags can no longer be located.
        if (len > end - off - 4) {
            kern::printf("pppoe: tag 0x%x len 0x%x is too long\n", tag, static_cast<unsigned>(len));
            m_freem(m);
            return;
        }
        const int voff = off + 4;
        // Moved on before the switch, so that a plain break is enough to go to the next tag.
        off = voff + len;
        const char* err_name = nullptr;
        switch (tag) {
        case PPPOE_TAG_EOL:
            off = end;
            break;
        case PPPOE_TAG_ACNAME:
            // Printed only if Host-Uniq came earlier in the frame; until then it is not known
            // whose answer this is.
            if (sc != nullptr && len > 0) {
                if (char* s = tag_text(m, voff, len)) {
                    kern::printf("%s: connected to %s\n", devname, s);
                    kern_free(s);
                }
            }
            break;
        case PPPOE_TAG_HUNIQUE: {
            // The first accepted token decides the record and later ones are ignored. Another
            // length cannot be a token of this side.
            if (sc != nullptr || len != sizeof(uint32_t)) break;
            uint32_t token;
            m_copydata(m, voff, len, &token);
            for (struct pppoe_softc* t : records()) {
                if (t->sc_hunique != token) continue;
                if (t->sc_state != PPPOE_STATE_PADI_SENT && t->sc_state != PPPOE_STATE_PADR_SENT) {
                    kern::printf("%s: host unique tag found, but it belongs to a connection in state %d\n",
                                 sc_name(t), t->sc_state);
                } else if (t->sc_eth_if != rcvif) {
                    kern::printf("%s: wrong interface, not accepting host unique\n", sc_name(t));
                } else {
                    sc = t;
                    devname = sc_name(t);
                }
                // Tokens are unique, so the search ends at the match even when the record is
                // refused. sc then stays null and the frame is treated as an answer to nobody.
                break;
            }
            break;
        }
        case PPPOE_TAG_ACCOOKIE:
            // The first cookie counts; repeated tags are skipped, as for the relay identifier
            // below.
            if (cookie_off < 0) {
                cookie_off = voff;
                cookie_len = len;
            }
            break;
        case PPPOE_TAG_RELAYSID:
            if (relay_off < 0) {
                relay_off = voff;
                relay_len = len;
            }
            break;
        case PPPOE_TAG_SNAME_ERR:
            err_name = "SERVICE NAME ERROR";
            break;
        case PPPOE_TAG_ACSYS_ERR:
            err_name = "AC SYSTEM ERROR";
            break;
        case PPPOE_TAG_GENERIC_ERR:
            err_name = "GENERIC ERROR";
            break;
        default:  // Service-Name, PPP-Max-Payload and unknown tags
            break;
        }
        if (err_name != nullptr) {
            char* s = len > 0 ? tag_text(m, voff, len) : nullptr;
            if (s != nullptr)
                kern::printf("%s: %s: %s\n", devname, err_name, s);
            else
                kern::printf("%s: %s\n", devname, err_name);
            kern_free(s);
            // A concentrator ending a session says why in an error tag;
            // the PADT must still end it.
            if (code != PPPOE_CODE_PADT) {
                // The record keeps its state and its timer, so an error answer has the same effect
                // as no answer: the request is repeated or discovery starts over.
                m_freem(m);
                return;
            }
        }
    }

    switch (code) {
    case PPPOE_CODE_PADI:
    case PPPOE_CODE_PADR:
        break;  // this side is no concentrator
    case PPPOE_CODE_PADO: {
        if (sc == nullptr) {
            kern::printf("pppoe: received PADO but could not find request for it\n");
            break;
        }
        // The first acceptable offer wins. It moves the record to PADR_SENT, so offers from other
        // concentrators that arrive later end here.
        if (sc->sc_state != PPPOE_STATE_PADI_SENT) {
            kern::printf("%s: received unexpected PADO\n", sc_name(sc));
            break;
        }
        if (cookie_off >= 0) {
            // The added byte keeps the request above zero for an empty cookie. The old value is
            // freed only once the new one is in hand, so a failed allocation leaves the record
            // consistent and still in PADI_SENT.
            auto* c = static_cast<uint8_t*>(kern_malloc(static_cast<size_t>(cookie_len) + 1, M_NONBLOCK));
            if (c == nullptr) {
                kern::printf("%s: FATAL: could not allocate memory for AC cookie\n", sc_name(sc));
                break;
            }
            m_copydata(m, cookie_off, cookie_len, c);
            kern_free(sc->sc_ac_cookie);
            sc->sc_ac_cookie = c;
            sc->sc_ac_cookie_len = static_cast<size_t>(cookie_len);
        }
        if (relay_off >= 0) {
            auto* r = static_cast<uint8_t*>(kern_malloc(static_cast<size_t>(relay_len) + 1, M_NONBLOCK));
            if (r == nullptr) {
                kern::printf("%s: FATAL: could not allocate memory for relay SID\n", sc_name(sc));
                break;
            }
            m_copydata(m, relay_off, relay_len, r);
            kern_free(sc->sc_relay_sid);
            sc->sc_relay_sid = r;
            sc->sc_relay_sid_len = static_cast<size_t>(relay_len);
        }
        // From here on requests go to this concentrator alone, and a PADS is compared with this
        // address. It must be set before pppoe_send_padr.
        libkern::memcpy(sc->sc_dest, src, ETHER_ADDR_LEN);
        callout_stop(&sc->sc_timeout);
        sc->sc_padr_retried = 0;
        sc->sc_state = PPPOE_STATE_PADR_SENT;
        const int err = pppoe_send_padr(sc);
        if (err != 0 && sc_debug(sc)) kern::printf("%s: failed to send PADR, error=%d\n", sc_name(sc), err);
        // Armed even if the send failed; the timeout then sends the PADR again.
        callout_reset(&sc->sc_timeout, kDiscTimeout * hz * (1 + sc->sc_padr_retried), pppoe_timeout, sc);
        break;
    }
    case PPPOE_CODE_PADS:
        if (sc == nullptr) break;
        // Only the answer to our outstanding PADR, from where it went.
        if (sc->sc_state != PPPOE_STATE_PADR_SENT ||
            libkern::memcmp(sc->sc_dest, src, ETHER_ADDR_LEN) != 0) {
            if (sc_debug(sc)) kern::printf("%s: received unexpected PADS\n", sc_name(sc));
            break;
        }
        // Identifier and state are in place before the up hook: the engine may send at once, and
        // pppoe_start discards output before SESSION and writes sc_session into each header.
        sc->sc_session = session;
        callout_stop(&sc->sc_timeout);
        if (sc_debug(sc)) kern::printf("%s: session 0x%x connected\n", sc_name(sc), session);
        sc->sc_state = PPPOE_STATE_SESSION;
        sc->sc_sppp.pp_up(&sc->sc_sppp);
        break;
    case PPPOE_CODE_PADT:
        // A PADT is matched by session, interface and sender instead of by Host-Uniq, so sc from
        // the tag pass is not used.
        if (auto* t = find_session(session, rcvif, src)) pppoe_clear_softc(t, "received PADT");
        break;
    default:
        kern::printf("%s: unknown code (0x%04x) session = 0x%04x\n", devname, code, session);
        break;
    }
    m_freem(m);
}

// Passes the PPP packet of one session frame to the engine. The mbuf goes either to sppp_input or
// back to the pool.
void pppoe_data_input(struct mbuf* m) {
    constexpr int kHeads = ETHER_HDR_LEN + PPPOE_HEADER_LEN;
    if (m->m_pkthdr.pktlen <= kHeads) {
        kern::printf("pppoe (data): dropping too short packet: %d bytes\n", m->m_pkthdr.pktlen - ETHER_HDR_LEN);
        m_freem(m);
        return;
    }
    // Both headers must be contiguous, as ph points straight into the mbuf once the Ethernet
    // header is cut off.
    if (m->m_len < kHeads) {
        m = m_pullup(m, kHeads);
        if (m == nullptr) {
            kern::printf("pppoe: could not get PPPoE header\n");
            return;
        }
    }
    uint8_t src[ETHER_ADDR_LEN];
    libkern::memcpy(src, mtod(m, struct ether_header*)->ether_shost, ETHER_ADDR_LEN);
    m_adj(m, ETHER_HDR_LEN);
    const uint8_t* ph = mtod(m, const uint8_t*);
    if (ph[0] != PPPOE_VERTYPE) {
        kern::printf("pppoe (data): unknown version/type packet: 0x%x\n", ph[0]);
        m_freem(m);
        return;
    }
    if (ph[1] != PPPOE_CODE_SESSION) {
        m_freem(m);
        return;
    }
    const uint16_t session = be16dec(ph + 2);
    const int plen = be16dec(ph + 4);
    struct pppoe_softc* sc = find_session(session, m->m_pkthdr.rcvif, src);
    if (sc == nullptr) {
        m_freem(m);
        return;
    }
    struct ifnet* ifp = sc_ifp(sc);
    // Tapped after the Ethernet header is gone but with the PPPoE header still present, the form
    // DLT_PPP_ETHER announces. pppoe_start taps output in the same form.
    if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
    m_adj(m, PPPOE_HEADER_LEN);
    if (m->m_pkthdr.pktlen < plen) {
        m_freem(m);
        return;
    }
    // The engine must see the packet as received on the PPP interface, not on the Ethernet below
    // it. find_session needed the old value, so the change comes after it.
    m->m_pkthdr.rcvif = ifp;
    ifp->if_ipackets++;
    sppp_input(ifp, m);
}

struct mbuf* dequeue(struct ifq* q) {
    // Ethernet input fills the queues at network interrupt level, so they are touched only with it
    // blocked; the packet itself is handled at normal level.
    const int s = splnet();
    struct mbuf* m = if_dequeue(q);
    splx(s);
    return m;
}

}  // namespace

extern "C" {

// The list and the queue limits are set up before the cloner is attached, since from then on
// interfaces can be created.
void pppoeattach(int) {
    records().init();
    ppoediscinq.ifq_maxlen = kQueueLimit;
    ppoeinq.ifq_maxlen = kQueueLimit;
    if_clone_attach(&pppoe_cloner);
    pppoe_softintr = softint_establish(SOFTINT_NET, pppoe_softintr_handler, nullptr);
}

int pppoe_clone_create(struct if_clone* ifc, int unit) {
    auto* sc = static_cast<struct pppoe_softc*>(kmem_zalloc(sizeof(struct pppoe_softc), KM_SLEEPOK));
    struct ifnet* ifp = sc_ifp(sc);
    if_initname(ifp, ifc->ifc_name, unit);
    // pppoe_start, pppoe_ioctl and pppoe_clone_destroy find the record through this pointer, so it
    // has to be set before if_attach makes the interface known.
    ifp->if_softc = sc;
    ifp->if_flags = IFF_POINTOPOINT | IFF_SIMPLEX | IFF_MULTICAST;
    ifp->if_type = IFT_PPP;
    ifp->if_snd.ifq_maxlen = ifqmaxlen;
    ifp->if_mtu = PPPOE_MAXMTU;
    ifp->if_hdrlen = ETHER_HDR_LEN + PPPOE_HEADER_LEN;
    // PPPoE replaces the HDLC-style framing, so the engine must not add its own; keepalives are
    // how it notices a dead peer.
    sc->sc_sppp.pp_flags |= PP_KEEPALIVE | PP_NOFRAMING;
    ifp->if_ioctl = pppoe_ioctl;
    ifp->if_start = pppoe_start;
    sc->sc_sppp.pp_tls = pppoe_tls;
    sc->sc_sppp.pp_tlf = pppoe_tlf;
    sc->sc_sppp.pp_framebytes = PPPOE_HEADER_LEN;
    set_broadcast(sc);
    callout_init(&sc->sc_timeout, 0);
    // Bound once here; the callout_reset calls repeat the same function and argument.
    callout_setfunc(&sc->sc_timeout, pppoe_timeout, sc);
    sc->sc_hunique = new_hunique();

    if_attach(ifp);
    sppp_attach(ifp);
    bpf_attach(ifp, DLT_PPP_ETHER, 0, &ifp->if_bpf);

    const int s = splnet();
    // The detach hook is registered while at least one record exists. The test must come before
    // the insertion, just as the one in pppoe_clone_destroy comes after the removal.
    if (records().empty()) (void)pfil_add_hook(pppoe_ifattach_hook, nullptr, PFIL_IFNET, if_pfil);
    records().insert_head(sc);
    splx(s);
    return 0;
}

// Tears down in reverse: first the timer, then the list entry through which input finds the
// record, then the interface layers, and the memory last. callout_halt also waits for a running
// pppoe_timeout, which still uses the record.
int pppoe_clone_destroy(struct ifnet* ifp) {
    auto* sc = static_cast<struct pppoe_softc*>(ifp->if_softc);
    (void)callout_halt(&sc->sc_timeout, nullptr);
    const int s = splnet();
    softc_list::remove(sc);
    if (records().empty())
        (void)pfil_remove_hook(pppoe_ifattach_hook, nullptr, PFIL_IFNET, if_pfil);
    splx(s);
    bpf_detach(ifp);
    sppp_detach(ifp);
    if_detach(ifp);
    kern_free(sc->sc_concentrator_name);
    kern_free(sc->sc_service_name);
    free_cookies(sc);
    callout_destroy(&sc->sc_timeout);
    kmem_free(sc, sizeof(*sc));
    return 0;
}

void pppoe_start(struct ifnet* ifp) {
    auto* sc = static_cast<struct pppoe_softc*>(ifp->if_softc);
    if (sppp_isempty(ifp)) return;
    // Without a session there is no identifier to send under. The packets are thrown away instead
    // of being kept for a later session.
    if (sc->sc_state < PPPOE_STATE_SESSION) {
        sppp_flush(ifp);
        return;
    }
    while (struct mbuf* m = sppp_dequeue(ifp)) {
        // Taken before the header is prepended, because the PPPoE length field leaves that header
        // out.
        const int len = m->m_pkthdr.pktlen;
        m = m_prepend_len(m, PPPOE_HEADER_LEN, MBUF_NOWAIT);
        // m_prepend has already freed the packet when it fails, so only the error is counted and
        // the next packet is tried.
        if (m == nullptr) {
            ifp->if_oerrors++;
            continue;
        }
        (void)put_header(mtod(m, uint8_t*), PPPOE_CODE_SESSION, sc->sc_session, static_cast<size_t>(len));
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
        (void)pppoe_output(sc, m);
    }
}

// Empties both queues, discovery first: a PADS queued together with the first session frames then
// opens the session before find_session looks for it. The loop ends after a pass that finds both
// queues empty, since frames may arrive while others are being handled.
void pppoe_softintr_handler(void*) {
    mutex_enter(softnet_lock);
    for (;;) {
        bool any = false;
        while (struct mbuf* m = dequeue(&ppoediscinq)) {
            any = true;
            pppoe_disc_input(m);
        }
        while (struct mbuf* m = dequeue(&ppoeinq)) {
            any = true;
            pppoe_data_input(m);
        }
        if (!any) break;
    }
    mutex_exit(softnet_lock);
}

int pppoe_ifattach_hook(void*, struct mbuf** mp, struct ifnet* ifp, int) {
    // For interface events the mbuf argument carries an event code, not a pointer, and must not be
    // dereferenced.
    if (reinterpret_cast<uintptr_t>(mp) != PFIL_IFNET_DETACH) return 0;
    const int s = splnet();
    // Several PPPoE interfaces may share one Ethernet interface, so the walk does not stop at the
    // first match.
    for (struct pppoe_softc* sc : records()) {
        if (sc->sc_eth_if != ifp) continue;
        struct ifnet* pifp = sc_ifp(sc);
        if (pifp->if_flags & IFF_UP) {
            pifp->if_flags &= static_cast<short>(~(IFF_UP | IFF_RUNNING));
            kern::printf("%s: ethernet interface detached, going down\n", pifp->if_xname);
        }
        // Cleared before the session is dropped, so that whatever the down hook causes to be sent
        // finds no interface and fails with EIO instead of using the departing one.
        sc->sc_eth_if = nullptr;
        pppoe_clear_softc(sc, "ethernet interface detached");
    }
    splx(s);
    return 0;
}

}  // extern "C"

namespace {

// A user string of exactly len bytes and its NUL, replacing *slot.
int set_name(const char* uptr, size_t len, char** slot) {
    // Longer than a discovery payload can carry: never sendable.
    if (len > static_cast<size_t>(kEtherPayload)) return EINVAL;
    // One more byte than len for the NUL.
    auto* p = static_cast<char*>(kern_malloc(len + 1, 0));
    if (p == nullptr) return ENOMEM;
    size_t copied = 0;
    const int err = copyinstr(uptr, p, len + 1, &copied);
    if (err != 0) {
        kern_free(p);
        return err;
    }
    // copyinstr counts the NUL. For len 5 a full string gives 6; a string that ends early gives
    // less and is refused, so the stored name is exactly as long as announced.
    if (copied != len + 1) {
        kern_free(p);
        return EINVAL;
    }
    // The old name goes only after the new one has been fully checked, so an error leaves the
    // setting as it was.
    kern_free(*slot);
    *slot = p;
    return 0;
}

}  // namespace

// Handles the discovery settings and watches flag and MTU changes; what it does not settle itself
// goes on to sppp_ioctl.
extern "C" int pppoe_ioctl(struct ifnet* ifp, u_long cmd, void* data) {
    auto* sc = static_cast<struct pppoe_softc*>(ifp->if_softc);
    switch (cmd) {
    case PPPOE_SETDISC: {
        auto* parms = static_cast<struct pppoe_disc_params*>(data);
        if (kauth_authorize_network(curlwp->l_cred, KAUTH_NETWORK_INTERFACE, KAUTH_REQ_NETWORK_INTERFACE_SETPRIV,
                                    ifp, reinterpret_cast<void*>(cmd), nullptr) != 0)
            return EPERM;
        // An empty interface name or a null name pointer means "leave as it is", so the three
        // settings can be changed separately. They are applied in order, and an error returns with
        // the earlier ones already in effect.
        if (parms->eth_ifname[0] != '\0') {
            // One byte longer than the field, because a name that fills all IFNAMSIZ bytes has no
            // NUL of its own.
            char name[IFNAMSIZ + 1];
            libkern::memcpy(name, parms->eth_ifname, IFNAMSIZ);
            name[IFNAMSIZ] = '\0';
            struct ifnet* eth = ifunit(name);
            // An unknown or non-Ethernet interface also removes the previous binding.
            if (eth == nullptr || eth->if_dlt != DLT_EN10MB) {
                sc->sc_eth_if = nullptr;
                return ENXIO;
            }
            // The PPP packet shares the Ethernet payload with the headers in front of it, so the
            // MTU shrinks by their size. On a link with a large MTU the result may exceed
            // PPPOE_MAXMTU, and put_tail then announces it.
            ifp->if_mtu = eth->if_mtu - PPPOE_OVERHEAD;
            sc->sc_eth_if = eth;
        }
        if (parms->ac_name != nullptr) {
            const int err = set_name(parms->ac_name, parms->ac_name_len, &sc->sc_concentrator_name);
            if (err != 0) return err;
        }
        if (parms->service_name != nullptr) {
            const int err = set_name(parms->service_name, parms->service_name_len, &sc->sc_service_name);
            if (err != 0) return err;
        }
        return 0;
    }
    case PPPOE_GETDISC: {
        auto* parms = static_cast<struct pppoe_disc_params*>(data);
        // Only the Ethernet interface's name is reported. The name pointers come back null and the
        // lengths zero.
        libkern::memset(parms, 0, sizeof(*parms));
        if (sc->sc_eth_if != nullptr) libkern::strlcpy(parms->ifname, sc->sc_eth_if->if_xname, IFNAMSIZ);
        return 0;
    }
    case PPPOE_GETSTATE: {
        auto* st = static_cast<struct pppoe_session_state*>(data);
        st->state = static_cast<uint32_t>(sc->sc_state);
        st->session_id = sc->sc_session;
        st->padi_retries = static_cast<uint32_t>(sc->sc_padi_retried);
        st->padr_retries = static_cast<uint32_t>(sc->sc_padr_retried);
        return 0;
    }
    case SIOCSIFFLAGS: {
        const auto* ifr = static_cast<const struct ifreq*>(data);
        // Down during discovery: no retry may bring the link back up.
        if ((ifr->ifr_flags & IFF_UP) == 0 &&
            (sc->sc_state == PPPOE_STATE_PADI_SENT || sc->sc_state == PPPOE_STATE_PADR_SENT)) {
            // The timer goes first, then the record returns to its starting point with both retry
            // counts at zero, so the next dial begins with the quick PADIs. Other states are left
            // to the engine, whose link-finish arrives in pppoe_tlf.
            callout_stop(&sc->sc_timeout);
            sc->sc_state = PPPOE_STATE_INITIAL;
            sc->sc_padi_retried = 0;
            sc->sc_padr_retried = 0;
            set_broadcast(sc);
        }
        return sppp_ioctl(ifp, cmd, data);
    }
    case SIOCSIFMTU: {
        const auto* ifr = static_cast<const struct ifreq*>(data);
        // With no Ethernet interface bound the standard PPPoE maximum applies. A bound one sets
        // the limit by its own MTU, which may permit more than that.
        const int limit = sc->sc_eth_if != nullptr ? static_cast<int>(sc->sc_eth_if->if_mtu) - PPPOE_OVERHEAD
                                                   : PPPOE_MAXMTU;
        if (ifr->ifr_mtu > limit) return EINVAL;
        return sppp_ioctl(ifp, cmd, data);
    }
    default:
        return sppp_ioctl(ifp, cmd, data);
    }
}
