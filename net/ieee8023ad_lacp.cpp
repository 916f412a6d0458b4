// LACP for the Ethernet aggregation type: the receive, periodic-transmit,
// selection, mux and transmit machines of IEEE 802.3ad, with the actor
// always active on the long timeout, no standby ports, and the aggregator
// of highest aggregate speed active; and the marker responder.
//
// Everything here runs under the aggregation's interrupt lock: the timer
// holds it around porttick and portstate, input and portfini take it.

#include "net/ieee8023ad.h"

#include <stdarg.h>

#include "lib/libkern/format.h"
#include "lib/libkern/libkern.h"
#include "net/if_dl.h"
#include "net/if_media.h"
#include "sys/clock_intr.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

extern "C" {

// Nonzero turns on the traces of lacp_dprintf and lacp_dump_lacpdu. The test sits inside those
// functions, so arguments such as format_lagid(...) are evaluated even when it is zero and must
// stay valid to evaluate.
int lacpdebug = 0;

// What lacp_sm_rx_timer assumes about the partner once the port has heard nothing through both
// timeouts. SYNC and COLLECTING are set, so the mux machine can still carry such a port up to
// distributing without any LACPDU arriving.
const struct lacp_peer_info lacp_partner_admin = {
    {{0xff, 0xff}, {0, 0, 0, 0, 0, 0}},
    {0, 0},
    {{0xff, 0xff}, {0, 0}},
    LACP_STATE_AGGREGATION | LACP_STATE_SYNC | LACP_STATE_COLLECTING | LACP_STATE_DISTRIBUTING,
    {0, 0, 0},
};

// Type and length pairs in the order the TLVs must appear, read by tlv_check. A length counts the
// two header bytes as well, since the walk adds it to the address of one header to reach the next.
// The {0, 0} entry ends the table and must also be matched in the frame.
const struct tlv_tmpl_entry lacp_info_tlv_template[] = {{1, 20}, {2, 20}, {3, 16}, {0, 0}};
const struct tlv_tmpl_entry marker_info_tlv_template[] = {{MARKER_TYPE_INFO, 16}, {0, 0}};
const struct tlv_tmpl_entry marker_response_tlv_template[] = {{MARKER_TYPE_RESPONSE, 16}, {0, 0}};

// Format for snprintb: the leading \20 asks for hexadecimal, then each name follows its bit
// number, counted from 1 and written in octal, so \10 is bit 8. A state of 0x05 shows ACTIVITY and
// AGGREGATION.
const char lacp_state_bits[] =
    "\20\1ACTIVITY\2TIMEOUT\3AGGREGATION\4SYNC\5COLLECTING\6DISTRIBUTING\7DEFAULTED\10EXPIRED";

}  // extern "C"

namespace {

using agg_list = itailq<&lacp_agg::la_q>;
using dist_list = itailq<&lacp_port::lp_dist_q>;
agg_list aggregators(struct lacp_softc* lsc) { return agg_list(lsc->lsc_aggregators); }
dist_list distributing(struct lacp_agg* la) { return dist_list(la->la_ports); }

// Length of a whole LACPDU with its Ethernet header. Both input routines demand exactly this
// packet length, marker frames included.
constexpr size_t kPduLen = sizeof(struct lacp_pdu);
constexpr uint32_t kMediaHalfDuplex = 0x00200000;

struct agr_state* port_sc(struct lacp_port* lp) { return ifp_to_agr(lp->lp_agrport->port_agrifp); }
struct lacp_softc* port_lsc(struct lacp_port* lp) { return agr_lacp(port_sc(lp)); }
struct ifnet* port_ifp(struct lacp_port* lp) { return lp->lp_agrport->port_ifp; }

// A null port is allowed and leaves out the interface name, for messages that concern the whole
// aggregation.
__attribute__((format(printf, 2, 3))) void lacp_dprintf(const struct lacp_port* lp, const char* fmt, ...) {
    if (lacpdebug == 0) return;
    if (lp != nullptr) kern::printf("%s: ", lp->lp_agrport->port_ifp->if_xname);
    va_list ap;
    va_start(ap, fmt);
    kern::vprintf(fmt, ap);
    va_end(ap);
}

// ---- Trace texts.
char* format_mac(const uint8_t* a, char* buf, size_t n) {
    kern::snprintf(buf, n, "%02X-%02X-%02X-%02X-%02X-%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
    return buf;
}
// Reads byte by byte, so the field needs no alignment and the host's byte order does not matter.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put_be16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
// Needs 23 bytes at most: four digits, a comma, 17 characters of address and the terminator.
// Callers here give 32.
char* format_systemid(const struct lacp_systemid* s, char* buf, size_t n) {
    char mac[20];
    kern::snprintf(buf, n, "%04X,%s", be16(s->lsi_prio), format_mac(s->lsi_mac, mac, sizeof(mac)));
    return buf;
}
char* format_portid(const struct lacp_portid* p, char* buf, size_t n) {
    kern::snprintf(buf, n, "%04X,%04X", be16(p->lpi_prio), be16(p->lpi_portno));
    return buf;
}
// The result has 39 characters (22 for the system, 4 for the key, 9 for the port, 4 of
// punctuation), so the 64-byte buffers of the callers hold it with its terminator.
char* format_peer(const struct lacp_peer_info* pi, char* buf, size_t n) {
    char s[32], p[16];
    kern::snprintf(buf, n, "(%s,%04X,%s)", format_systemid(&pi->lip_systemid, s, sizeof(s)), be16(pi->lip_key),
                   format_portid(&pi->lip_portid, p, sizeof(p)));
    return buf;
}
// Accepts null, which lacp_select_active_aggregator passes when there was or is no active
// aggregator. Two peers of 39 characters plus brackets and comma make 81, within the 160 bytes
// callers provide.
char* format_lagid(const struct lacp_agg* la, char* buf, size_t n) {
    if (la == nullptr) {
        kern::snprintf(buf, n, "(none)");
        return buf;
    }
    char a[64], p[64];
    kern::snprintf(buf, n, "[%s,%s]", format_peer(&la->la_actor, a, sizeof(a)),
                   format_peer(&la->la_partner, p, sizeof(p)));
    return buf;
}
char* format_state(uint8_t state, char* buf, size_t n) {
    (void)snprintb(buf, n, lacp_state_bits, state);
    return buf;
}

// One buffer serves all the lines because each printf has finished with it before the next one
// formats.
void lacp_dump_lacpdu(const struct lacp_pdu* du) {
    if (lacpdebug == 0) return;
    char b[64];
    kern::printf("actor=%s\n", format_peer(&du->ldu_actor, b, sizeof(b)));
    kern::printf("actor.state=%s\n", format_state(du->ldu_actor.lip_state, b, sizeof(b)));
    kern::printf("partner=%s\n", format_peer(&du->ldu_partner, b, sizeof(b)));
    kern::printf("partner.state=%s\n", format_state(du->ldu_partner.lip_state, b, sizeof(b)));
    kern::printf("maxdelay=%d\n", be16(du->ldu_collector.lci_maxdelay));
}

// ---- Comparisons over fixed prefixes of the peer information.
int lacp_compare_peerinfo(const struct lacp_peer_info* a, const struct lacp_peer_info* b) {
    return memcmp(a, b, offsetof(struct lacp_peer_info, lip_state));
}
int lacp_compare_systemid(const struct lacp_systemid* a, const struct lacp_systemid* b) {
    return memcmp(a, b, sizeof(*a));
}
// Leaves out the port identity on purpose: the links of one aggregation differ in their ports but
// share system and key at each end.
bool lacp_peerinfo_is_compatible(const struct lacp_peer_info* a, const struct lacp_peer_info* b) {
    return memcmp(&a->lip_systemid, &b->lip_systemid, sizeof(a->lip_systemid)) == 0 &&
           memcmp(a->lip_key, b->lip_key, sizeof(a->lip_key)) == 0;
}

// One active end is enough for LACPDUs to be exchanged. lacp_sm_tx and lacp_sm_ptx_tx_schedule
// both go silent when this is false.
bool is_active(const struct lacp_port* lp) {
    return (lp->lp_state & LACP_STATE_ACTIVITY) || (lp->lp_partner.lip_state & LACP_STATE_ACTIVITY);
}

void lacp_sm_mux(struct lacp_port* lp);
void lacp_select_active_aggregator(struct lacp_softc* lsc);

// ---- Collecting and distributing.
void lacp_suppress_distributing(struct lacp_softc* lsc) {
    lacp_dprintf(nullptr, "%s\n", "lacp_suppress_distributing");
    lsc->lsc_suppress_distributing = true;
    callout_schedule(&lsc->lsc_transit_callout, hz);
}

// The state bit is what the partner is told, the port flag is what the rest of the driver sees.
// The two change together here and in the three functions below.
void lacp_enable_collecting(struct lacp_port* lp) {
    lp->lp_state |= LACP_STATE_COLLECTING;
    lp->lp_agrport->port_flags |= AGRPORT_COLLECTING;
}
void lacp_disable_collecting(struct lacp_port* lp) {
    lp->lp_state &= static_cast<uint8_t>(~LACP_STATE_COLLECTING);
    lp->lp_agrport->port_flags &= ~AGRPORT_COLLECTING;
}

// Puts the port on its aggregator's list and may make that aggregator the active one. Needs
// lp_aggregator set, which holds from WAITING onward in the mux machine; a second call does
// nothing.
void lacp_enable_distributing(struct lacp_port* lp) {
    if (lp->lp_state & LACP_STATE_DISTRIBUTING) return;
    struct lacp_agg* la = lp->lp_aggregator;
    struct lacp_softc* lsc = port_lsc(lp);
    char buf[160];
    lacp_dprintf(lp, "enable distributing on aggregator %s, nports %d -> %d\n",
                 format_lagid(la, buf, sizeof(buf)), la->la_nports, la->la_nports + 1);
    // The list and la_nports must change together: ieee8023ad_select_tx_port walks the list by a
    // number reduced modulo the count.
    distributing(la).insert_head(lp);
    la->la_nports++;
    // A new member of the active aggregator changes the result of the modulo for existing flows,
    // hence the pause. If another aggregator is active, the pause comes from
    // lacp_select_active_aggregator, and only if the choice really changes.
    if (lsc->lsc_active_aggregator == la) lacp_suppress_distributing(lsc);
    lp->lp_state |= LACP_STATE_DISTRIBUTING;
    lp->lp_agrport->port_flags |= AGRPORT_DISTRIBUTING;
    if (lsc->lsc_active_aggregator != la) lacp_select_active_aggregator(lsc);
}

// Must run before lacp_unselect, since it needs lp_aggregator to take the port off the list.
// Calling it on a port that is not distributing is harmless.
void lacp_disable_distributing(struct lacp_port* lp) {
    if ((lp->lp_state & LACP_STATE_DISTRIBUTING) == 0) return;
    struct lacp_agg* la = lp->lp_aggregator;
    struct lacp_softc* lsc = port_lsc(lp);
    char buf[160];
    lacp_dprintf(lp, "disable distributing on aggregator %s, nports %d -> %d\n",
                 format_lagid(la, buf, sizeof(buf)), la->la_nports, la->la_nports - 1);
    distributing(la).remove(lp);
    la->la_nports--;
    // Armed here because the selection below arms it only when the active aggregator changes, and
    // losing one port of several may leave the same one in place.
    if (lsc->lsc_active_aggregator == la) lacp_suppress_distributing(lsc);
    lp->lp_state &= static_cast<uint8_t>(~LACP_STATE_DISTRIBUTING);
    lp->lp_agrport->port_flags &= ~AGRPORT_DISTRIBUTING;
    // The active aggregator just became slower or empty, so another may now win. Losing a port
    // from an inactive one cannot change the winner.
    if (lsc->lsc_active_aggregator == la) lacp_select_active_aggregator(lsc);
}

// Takes the aggregator with the highest speed of first port times number of ports: two links of 1
// Gbit/s count 2 Gbit/s and lose to a single one of 10 Gbit/s. Called when a port joins an
// inactive aggregator or leaves the active one.
void lacp_select_active_aggregator(struct lacp_softc* lsc) {
    lacp_dprintf(nullptr, "%s:\n", "lacp_select_active_aggregator");
    struct lacp_agg* old = lsc->lsc_active_aggregator;
    struct lacp_agg* best = nullptr;
    uint64_t best_speed = 0;
    char buf[160];
    for (struct lacp_agg* la : aggregators(lsc)) {
        // Aggregators that have ports selected but none distributing cannot carry traffic. The
        // check also guarantees that first() below finds a port.
        if (la->la_nports == 0) continue;
        struct lacp_port* first = distributing(la).first();
        // The first port speaks for all of them, because ports share an aggregator only with equal
        // keys and lacp_compose_key puts the media subtype into the key. The product is taken in
        // 64 bits.
        const uint64_t speed = ifmedia_baudrate(static_cast<int>(first->lp_media)) * static_cast<uint64_t>(la->la_nports);
        if (speed == 0) lacp_dprintf(nullptr, "speed 0? media=0x%x nports=%d\n", first->lp_media, la->la_nports);
        lacp_dprintf(nullptr, "%s, speed=%llu, nports=%d\n", format_lagid(la, buf, sizeof(buf)),
                     static_cast<unsigned long long>(speed), la->la_nports);
        // A tie keeps the active one in place, else the earlier one wins.
        if (best == nullptr || speed > best_speed || (speed == best_speed && la == old)) {
            best = la;
            best_speed = speed;
        }
    }
    if (best != old) {
        lacp_dprintf(nullptr, "active aggregator changed\n");
        lacp_dprintf(nullptr, "old %s\n", format_lagid(old, buf, sizeof(buf)));
    } else {
        lacp_dprintf(nullptr, "active aggregator not changed\n");
    }
    lacp_dprintf(nullptr, "new %s\n", format_lagid(best, buf, sizeof(buf)));
    if (best != old) {
        lsc->lsc_active_aggregator = best;
        // With no aggregator left there is nothing to hold back; the transmit path then finds a
        // null active aggregator and returns no port.
        if (best != nullptr) lacp_suppress_distributing(lsc);
    }
}

// ---- Selection.
void lacp_aggregator_addref(struct lacp_softc*, struct lacp_agg* la) {
    char buf[160];
    lacp_dprintf(nullptr, "%s: lagid=%s, refcnt %d -> %d\n", "lacp_aggregator_addref",
                 format_lagid(la, buf, sizeof(buf)), la->la_refcnt, la->la_refcnt + 1);
    la->la_refcnt++;
}
// Frees the aggregator with its last reference, so the caller must not touch la afterwards.
void lacp_aggregator_delref(struct lacp_softc* lsc, struct lacp_agg* la) {
    char buf[160];
    lacp_dprintf(nullptr, "%s: lagid=%s, refcnt %d -> %d\n", "lacp_aggregator_delref",
                 format_lagid(la, buf, sizeof(buf)), la->la_refcnt, la->la_refcnt - 1);
    if (--la->la_refcnt > 0) return;
    // The active aggregator has distributing ports, so it is never the
    // one freed here; clear it anyway rather than keep a dangling pointer.
    if (lsc->lsc_active_aggregator == la) lsc->lsc_active_aggregator = nullptr;
    aggregators(lsc).remove(la);
    kmem_free(la, sizeof(*la));
}

// The port's pointer is cleared before the reference goes, so it never refers to freed memory. The
// port must have left the distributing list and given back its la_pending count by now, because
// both are reached through the aggregator.
void lacp_unselect(struct lacp_port* lp) {
    struct lacp_agg* la = lp->lp_aggregator;
    if (la == nullptr) return;
    lp->lp_aggregator = nullptr;
    lacp_aggregator_delref(port_lsc(lp), la);
}

// Joining needs AGGREGATION on the port, on its partner and on the aggregator. A port that lacks
// it therefore gets an aggregator of its own, and nobody joins it later because la_actor keeps the
// bit from the creator.
bool aggregator_fits(const struct lacp_agg* la, const struct lacp_port* lp) {
    if ((lp->lp_state & LACP_STATE_AGGREGATION) == 0 || (lp->lp_partner.lip_state & LACP_STATE_AGGREGATION) == 0)
        return false;
    if ((la->la_actor.lip_state & LACP_STATE_AGGREGATION) == 0) return false;
    return lacp_peerinfo_is_compatible(&la->la_partner, &lp->lp_partner) &&
           lacp_peerinfo_is_compatible(&la->la_actor, &lp->lp_actor);
}

// Finds or creates an aggregator for a port that has none. A port that still holds one keeps it,
// even when marked unselected: the mux machine must first detach it, and a later tick comes back
// here to choose again.
void lacp_select(struct lacp_port* lp) {
    if (lp->lp_aggregator != nullptr) return;
    struct lacp_softc* lsc = port_lsc(lp);
    char buf[160];
    struct lacp_agg agid;
    memset(&agid, 0, sizeof(agid));
    // Copies only system and key, leaving port and state zero. This local record exists for the
    // trace alone.
    memcpy(&agid.la_actor, &lp->lp_actor, offsetof(struct lacp_peer_info, lip_portid));
    memcpy(&agid.la_partner, &lp->lp_partner, offsetof(struct lacp_peer_info, lip_portid));
    lacp_dprintf(lp, "port lagid=%s\n", format_lagid(&agid, buf, sizeof(buf)));

    struct lacp_agg* found = nullptr;
    for (struct lacp_agg* la : aggregators(lsc)) {
        if (aggregator_fits(la, lp)) {
            found = la;
            break;
        }
    }
    if (found != nullptr) {
        lacp_dprintf(lp, "compatible aggregator found\n");
        lacp_aggregator_addref(lsc, found);
    } else {
        // The interrupt lock is held, so the allocation may not sleep. On failure lp_selected
        // stays as it was and the next tick tries again.
        found = static_cast<struct lacp_agg*>(kmem_zalloc(sizeof(struct lacp_agg), KM_NONBLOCK));
        if (found == nullptr) {
            lacp_dprintf(lp, "aggregator creation failed\n");
            return;
        }
        found->la_refcnt = 1;
        distributing(found).init();
        memcpy(&found->la_partner, &lp->lp_partner, offsetof(struct lacp_peer_info, lip_portid));
        memcpy(&found->la_actor, &lp->lp_actor, offsetof(struct lacp_peer_info, lip_portid));
        // Only AGGREGATION is kept, the one actor state bit aggregator_fits looks at.
        found->la_actor.lip_state = lp->lp_state & LACP_STATE_AGGREGATION;
        aggregators(lsc).insert_tail(found);
        lacp_dprintf(lp, "aggregator created\n");
    }
    lacp_dprintf(lp, "aggregator lagid=%s\n", format_lagid(found, buf, sizeof(buf)));
    // Pointer and SELECTED are set together; lacp_sm_mux relies on this when it leaves DETACHED
    // and counts the port in la_pending.
    lp->lp_aggregator = found;
    lp->lp_selected = LACP_SELECTED;
}

// ---- Receive and periodic machines.
void lacp_sm_assert_ntt(struct lacp_port* lp) { lp->lp_flags |= LACP_PORT_NTT; }

// Reacts to the partner switching between long and short timeout. Clearing the periodic timer
// makes lacp_sm_ptx_tx_schedule load the new interval, and a partner that now wants the short one
// gets a LACPDU without waiting for it.
void lacp_sm_ptx_update_timeout(struct lacp_port* lp, uint8_t oldpstate) {
    if (((oldpstate ^ lp->lp_partner.lip_state) & LACP_STATE_TIMEOUT) == 0) return;
    lacp_dprintf(lp, "partner timeout changed\n");
    lp->lp_timer[LACP_TIMER_PERIODIC] = 0;
    if (lp->lp_partner.lip_state & LACP_STATE_TIMEOUT) lacp_sm_assert_ntt(lp);
}

// Unselects the port if the partner's identity or its AGGREGATION bit differs from what is on
// record. It compares with lp_partner, so callers run it before they overwrite that.
void lacp_sm_rx_update_selected_from_peerinfo(struct lacp_port* lp, const struct lacp_peer_info* info) {
    if (lacp_compare_peerinfo(&lp->lp_partner, info) != 0 ||
        ((lp->lp_partner.lip_state ^ info->lip_state) & LACP_STATE_AGGREGATION) != 0)
        lp->lp_selected = LACP_UNSELECTED;
}

// Entered at port start and when the partner falls silent. Without the partner's SYNC the mux
// machine drops back to ATTACHED, and the TIMEOUT bit makes the periodic machine pick the fast
// rate to find the partner again.
void lacp_sm_rx_set_expired(struct lacp_port* lp) {
    lp->lp_partner.lip_state &= static_cast<uint8_t>(~LACP_STATE_SYNC);
    lp->lp_partner.lip_state |= LACP_STATE_TIMEOUT;
    lp->lp_timer[LACP_TIMER_CURRENT_WHILE] = LACP_SHORT_TIMEOUT_TIME;
    lp->lp_state |= LACP_STATE_EXPIRED;
}

void lacp_sm_tx(struct lacp_port* lp);

// Takes in one LACPDU: compares it with the record, replaces the record, restarts the timeout and
// answers at once if the partner's view is stale. The mux machine is not run here; it sees the new
// partner state on the next tick. The caller holds the aggregation lock.
void lacp_sm_rx(struct lacp_port* lp, const struct lacp_pdu* du) {
    if ((lp->lp_state & LACP_STATE_AGGREGATION) == 0) return;
    // A frame carrying this port's own system identity, as from a link looped back to the same
    // port, is no partner.
    if (lacp_compare_systemid(&du->ldu_actor.lip_systemid, &lp->lp_actor.lip_systemid) == 0) return;

    lacp_sm_rx_update_selected_from_peerinfo(lp, &du->ldu_actor);

    // The partner half of the PDU is what the peer believes about this port. If identity or one of
    // these three bits is out of date, the peer needs a fresh LACPDU.
    if (lacp_compare_peerinfo(&lp->lp_actor, &du->ldu_partner) != 0 ||
        ((lp->lp_state ^ du->ldu_partner.lip_state) &
         (LACP_STATE_ACTIVITY | LACP_STATE_AGGREGATION | LACP_STATE_SYNC)) != 0) {
        lacp_dprintf(lp, "%s: assert ntt\n", "lacp_sm_rx_update_ntt");
        lacp_sm_assert_ntt(lp);
    }

    const uint8_t oldpstate = lp->lp_partner.lip_state;
    const bool active = (du->ldu_actor.lip_state & LACP_STATE_ACTIVITY) ||
                        ((lp->lp_state & LACP_STATE_ACTIVITY) && (du->ldu_partner.lip_state & LACP_STATE_ACTIVITY));
    // From here on lp_partner is the new record, so the old state had to be saved above for the
    // timeout comparison.
    lp->lp_partner = du->ldu_actor;
    const bool matched = ((lp->lp_state ^ du->ldu_partner.lip_state) & LACP_STATE_AGGREGATION) == 0 &&
                         lacp_compare_peerinfo(&lp->lp_actor, &du->ldu_partner) == 0;
    // The partner's SYNC survives only if an end is active and the PDU either describes this port
    // correctly or shows it without AGGREGATION. Once cleared, the mux machine cannot go past
    // ATTACHED.
    if (!(active && (matched || (du->ldu_partner.lip_state & LACP_STATE_AGGREGATION) == 0)))
        lp->lp_partner.lip_state &= static_cast<uint8_t>(~LACP_STATE_SYNC);
    lp->lp_state &= static_cast<uint8_t>(~LACP_STATE_DEFAULTED);
    if (lacpdebug) {
        char b[64];
        lacp_dprintf(lp, "old pstate %s\n", format_state(oldpstate, b, sizeof(b)));
        lacp_dprintf(lp, "new pstate %s\n", format_state(lp->lp_partner.lip_state, b, sizeof(b)));
    }
    lacp_sm_ptx_update_timeout(lp, oldpstate);

    // Restarted by each accepted LACPDU; when it runs out, lacp_sm_rx_timer takes over.
    lp->lp_timer[LACP_TIMER_CURRENT_WHILE] =
        (lp->lp_state & LACP_STATE_TIMEOUT) ? LACP_SHORT_TIMEOUT_TIME : LACP_LONG_TIMEOUT_TIME;
    lp->lp_state &= static_cast<uint8_t>(~LACP_STATE_EXPIRED);

    lacp_sm_tx(lp);
}

// Runs on two successive timeouts. The first marks the port EXPIRED and starts the short timer;
// the second replaces the silent partner by lacp_partner_admin. After that the timer stays at zero
// until a LACPDU arrives.
void lacp_sm_rx_timer(struct lacp_port* lp) {
    if ((lp->lp_state & LACP_STATE_EXPIRED) == 0) {
        lacp_dprintf(lp, "%s: CURRENT -> EXPIRED\n", "lacp_sm_rx_timer");
        lacp_sm_rx_set_expired(lp);
        return;
    }
    lacp_dprintf(lp, "%s: EXPIRED -> DEFAULTED\n", "lacp_sm_rx_timer");
    // Done before the record is replaced. A port that already had the default partner compares
    // equal and is not unselected.
    lacp_sm_rx_update_selected_from_peerinfo(lp, &lacp_partner_admin);
    const uint8_t oldpstate = lp->lp_partner.lip_state;
    lp->lp_partner = lacp_partner_admin;
    lp->lp_state |= LACP_STATE_DEFAULTED;
    lacp_sm_ptx_update_timeout(lp, oldpstate);
    lp->lp_state &= static_cast<uint8_t>(~LACP_STATE_EXPIRED);
}

void lacp_sm_ptx_timer(struct lacp_port* lp) { lacp_sm_assert_ntt(lp); }

// The port has waited its share. The aggregator is still there, because leaving WAITING for
// DETACHED clears this timer before giving it up.
void lacp_sm_mux_timer(struct lacp_port* lp) {
    struct lacp_agg* la = lp->lp_aggregator;
    char buf[160];
    lacp_dprintf(lp, "%s: aggregator %s, pending %d -> %d\n", "lacp_sm_mux_timer",
                 format_lagid(la, buf, sizeof(buf)), la->la_pending, la->la_pending - 1);
    la->la_pending--;
}

// Starts the periodic timer if it is not running, with the interval the partner's TIMEOUT bit asks
// for. A running timer is left alone; lacp_sm_ptx_update_timeout zeroes it when the interval must
// change.
void lacp_sm_ptx_tx_schedule(struct lacp_port* lp) {
    if (!is_active(lp)) {
        lp->lp_timer[LACP_TIMER_PERIODIC] = 0;
        return;
    }
    if (lp->lp_timer[LACP_TIMER_PERIODIC] != 0) return;
    lp->lp_timer[LACP_TIMER_PERIODIC] =
        (lp->lp_partner.lip_state & LACP_STATE_TIMEOUT) ? LACP_FAST_PERIODIC_TIME : LACP_SLOW_PERIODIC_TIME;
}

// Indexed by the LACP_TIMER_ constants, so the order here must follow their values.
void (*const lacp_timer_funcs[LACP_NTIMER])(struct lacp_port*) = {lacp_sm_rx_timer, lacp_sm_ptx_timer,
                                                                   lacp_sm_mux_timer};

// Counts each running timer down by one per tick; zero means stopped. A timer set to 3 fires on
// the third call.
void lacp_run_timers(struct lacp_port* lp) {
    for (int i = 0; i < LACP_NTIMER; i++) {
        if (lp->lp_timer[i] == 0) continue;
        if (--lp->lp_timer[i] <= 0) {
            // Zeroed before the handler runs, because a handler may start its own timer again, as
            // lacp_sm_rx_set_expired does.
            lp->lp_timer[i] = 0;
            lacp_timer_funcs[i](lp);
        }
    }
}

// ---- Mux machine.
void lacp_set_mux(struct lacp_port* lp, int nstate) {
    if (lp->lp_mux_state == nstate) return;
    lacp_dprintf(lp, "mux_state %d -> %d\n", lp->lp_mux_state, nstate);
    switch (nstate) {
        case LACP_MUX_DETACHED:
            // SYNC goes first, then distributing before collecting, then the aggregator. The last
            // step may free the aggregator, so everything that uses it comes before.
            lp->lp_state &= static_cast<uint8_t>(~LACP_STATE_SYNC);
            lacp_disable_distributing(lp);
            lacp_disable_collecting(lp);
            lacp_sm_assert_ntt(lp);
            // A nonzero timer means the port is still counted in la_pending. Once the timer has
            // fired, lacp_sm_mux_timer has already taken it out, and a second decrement would
            // upset the count.
            if (lp->lp_timer[LACP_TIMER_WAIT_WHILE] != 0) lp->lp_aggregator->la_pending--;
            lp->lp_timer[LACP_TIMER_WAIT_WHILE] = 0;
            lacp_unselect(lp);
            break;
        case LACP_MUX_WAITING:
            lp->lp_timer[LACP_TIMER_WAIT_WHILE] = LACP_AGGREGATE_WAIT_TIME;
            // Holds back every port waiting on this aggregator so that they attach together. If
            // two ports wait, the count is 2; the first timer makes it 1 and neither attaches, the
            // second makes it 0 and both can.
            lp->lp_aggregator->la_pending++;
            break;
        case LACP_MUX_ATTACHED:
            // Tells the partner that this end has settled on an aggregator. Collecting is switched
            // off as well, since this state is also entered when falling back from COLLECTING.
            lp->lp_state |= LACP_STATE_SYNC;
            lacp_disable_collecting(lp);
            lacp_sm_assert_ntt(lp);
            break;
        case LACP_MUX_COLLECTING:
            // Receiving opens before sending, and on the way down sending stops while receiving
            // continues, so frames the partner still sends are accepted.
            lacp_enable_collecting(lp);
            lacp_disable_distributing(lp);
            lacp_sm_assert_ntt(lp);
            break;
        case LACP_MUX_DISTRIBUTING:
            lacp_enable_distributing(lp);
            break;
        default:
            kern::panic("%s: unknown state", "lacp_sm_mux");
    }
    lp->lp_mux_state = nstate;
}

// Steps through the states until none changes. An unselected port that was distributing passes
// COLLECTING, ATTACHED and DETACHED in one call, so each state's actions are undone in order.
void lacp_sm_mux(struct lacp_port* lp) {
    // The inputs are read once. As they stay fixed during the loop, no pair of states can send the
    // port back and forth, and the loop ends.
    const int selected = lp->lp_selected;
    const bool p_sync = (lp->lp_partner.lip_state & LACP_STATE_SYNC) != 0;
    const bool p_collecting = (lp->lp_partner.lip_state & LACP_STATE_COLLECTING) != 0;
    for (;;) {
        int next = lp->lp_mux_state;
        switch (lp->lp_mux_state) {
            case LACP_MUX_DETACHED:
                if (selected != LACP_UNSELECTED) next = LACP_MUX_WAITING;
                break;
            case LACP_MUX_WAITING:
                // Entering WAITING has just raised la_pending, so the loop stops here and a later
                // tick moves the port on.
                if (selected == LACP_SELECTED && lp->lp_aggregator->la_pending == 0)
                    next = LACP_MUX_ATTACHED;
                else if (selected == LACP_UNSELECTED)
                    next = LACP_MUX_DETACHED;
                break;
            case LACP_MUX_ATTACHED:
                if (selected == LACP_SELECTED && p_sync)
                    next = LACP_MUX_COLLECTING;
                else if (selected != LACP_SELECTED)
                    next = LACP_MUX_DETACHED;
                break;
            case LACP_MUX_COLLECTING:
                if (selected == LACP_SELECTED && p_sync && p_collecting)
                    next = LACP_MUX_DISTRIBUTING;
                else if (selected != LACP_SELECTED || !p_sync)
                    next = LACP_MUX_ATTACHED;
                break;
            case LACP_MUX_DISTRIBUTING:
                if (selected != LACP_SELECTED || !p_sync || !p_collecting) next = LACP_MUX_COLLECTING;
                break;
            default:
                kern::panic("%s: unknown state", "lacp_sm_mux");
        }
        if (next == lp->lp_mux_state) break;
        lacp_set_mux(lp, next);
    }
}

// ---- Transmit machine.
void lacp_sm_tx(struct lacp_port* lp) {
    if ((lp->lp_state & LACP_STATE_AGGREGATION) == 0 || !is_active(lp)) lp->lp_flags &= ~LACP_PORT_NTT;
    if ((lp->lp_flags & LACP_PORT_NTT) == 0) return;
    const uint32_t now = static_cast<uint32_t>(hardclock_ticks);
    // Limits sending to about three frames a second: with hz at 100, a difference of 33 ticks
    // still waits and 34 sends. The unsigned subtraction survives a wrap of the counter, as 0x20
    // minus 0xfffffff0 gives 48.
    if (now - lp->lp_last_lacpdu_sent <= static_cast<uint32_t>(hz / 3)) return;
    // Noted before the attempt, so failures are held to the same rate. The request is cleared only
    // on success and is thus retried.
    lp->lp_last_lacpdu_sent = now;
    const int error = lacp_xmit_lacpdu(lp);
    if (error == 0)
        lp->lp_flags &= ~LACP_PORT_NTT;
    else
        lacp_dprintf(lp, "lacpdu transmit failure, error %d\n", error);
}

bool is_slowprotocols_group(const uint8_t* a) {
    return memcmp(a, ethermulticastaddr_slowprotocols, ETHER_ADDR_LEN) == 0;
}

// Expects a zeroed record. The port starts without AGGREGATION; ieee8023ad_lacp_portstate adds the
// bit once it sees suitable media.
void lacp_portinit(struct agr_port* port) {
    auto* lp = port_lacp(port);
    struct ifnet* ifp = port->port_ifp;
    lp->lp_agrport = port;
    put_be16(lp->lp_actor.lip_systemid.lsi_prio, 0x8000);
    memcpy(lp->lp_actor.lip_systemid.lsi_mac, CLLADDR(ifp->if_sadl), ETHER_ADDR_LEN);
    put_be16(lp->lp_actor.lip_portid.lpi_prio, 0x8000);
    put_be16(lp->lp_actor.lip_portid.lpi_portno, ifp->if_index);
    lp->lp_aggregator = nullptr;
    lp->lp_state = LACP_STATE_ACTIVITY;
    lp->lp_media = port->port_media;
    // The key is computed from the state, the media and the port pointer, so those are set above.
    put_be16(lp->lp_key, lacp_compose_key(lp));
    lacp_sm_rx_set_expired(lp);
}

}  // namespace

extern "C" {

// Ports with equal keys may share an aggregator. An aggregatable port combines media subtype and
// aggregation index: subtype 6 on index 3 gives 6 | 96 = 102. Without AGGREGATION the port's own
// index with the top bit set is used, which the shifted index, at most 0x7fe0, never reaches.
uint16_t lacp_compose_key(struct lacp_port* lp) {
    if ((lp->lp_state & LACP_STATE_AGGREGATION) == 0)
        return static_cast<uint16_t>(port_ifp(lp)->if_index | 0x8000);
    const uint16_t subtype = static_cast<uint16_t>(lp->lp_media & IFM_TMASK);
    const uint16_t index = static_cast<uint16_t>(lp->lp_agrport->port_agrifp->if_index & 0x3ff);
    return static_cast<uint16_t>(subtype | index << 5);
}

void ieee8023ad_ctor(struct agr_state* sc) {
    struct lacp_softc* lsc = agr_lacp(sc);
    aggregators(lsc).init();
    lsc->lsc_active_aggregator = nullptr;
    lsc->lsc_suppress_distributing = false;
    callout_init(&lsc->lsc_transit_callout, 0);
    callout_setfunc(&lsc->lsc_transit_callout, lacp_transit_expire, sc);
}

// Halting waits for a running lacp_transit_expire, which takes the aggregation lock, so the caller
// must not hold that lock. Destroying the callout is allowed only after this.
void ieee8023ad_dtor(struct agr_state* sc) {
    struct lacp_softc* lsc = agr_lacp(sc);
    lacp_dprintf(nullptr, "%s\n", "ieee8023ad_dtor");
    (void)callout_halt(&lsc->lsc_transit_callout, nullptr);
    callout_destroy(&lsc->lsc_transit_callout);
}

void ieee8023ad_portinit(struct agr_port* port) {
    memset(port_lacp(port), 0, sizeof(struct lacp_port));
    lacp_portinit(port);
}

// Takes the port out of the shared structures while the lock keeps the timer and input away.
void ieee8023ad_portfini(struct agr_port* port) {
    struct agr_state* sc = ifp_to_agr(port->port_agrifp);
    struct lacp_port* lp = port_lacp(port);
    agr_lock(sc);
    lacp_dprintf(lp, "portfini\n");
    // The pending count is given back before the timers are cleared, since the timer's value tells
    // whether the port is counted.
    if (lp->lp_timer[LACP_TIMER_WAIT_WHILE] != 0 && lp->lp_aggregator != nullptr) lp->lp_aggregator->la_pending--;
    for (int i = 0; i < LACP_NTIMER; i++) lp->lp_timer[i] = 0;
    if (lp->lp_aggregator != nullptr) {
        lacp_disable_distributing(lp);
        lacp_unselect(lp);
    }
    agr_unlock(sc);
}

// One tick of a port. The order matters: expired timers change the inputs, selection supplies the
// aggregator the mux machine needs, the mux machine may request a LACPDU, transmit sends it, and
// the periodic timer is loaded last with the partner's current wish.
void ieee8023ad_lacp_porttick(struct agr_state*, struct agr_port* port) {
    struct lacp_port* lp = port_lacp(port);
    lacp_run_timers(lp);
    lacp_select(lp);
    lacp_sm_mux(lp);
    lacp_sm_tx(lp);
    lacp_sm_ptx_tx_schedule(lp);
}

// Takes over new media. If AGGREGATION or the key changes, the port is only marked unselected: the
// next tick's mux run detaches it, and the tick after that finds it a new aggregator.
void ieee8023ad_lacp_portstate(struct agr_port* port) {
    struct lacp_port* lp = port_lacp(port);
    lacp_dprintf(lp, "media changed 0x%x -> 0x%x\n", lp->lp_media, static_cast<unsigned int>(port->port_media));
    const uint8_t oldstate = lp->lp_state;
    const uint16_t oldkey = be16(lp->lp_key);
    lp->lp_media = port->port_media;
    // Half-duplex links may not aggregate, so such a port ends up alone.
    if (lp->lp_media & kMediaHalfDuplex)
        lp->lp_state &= static_cast<uint8_t>(~LACP_STATE_AGGREGATION);
    else
        lp->lp_state |= LACP_STATE_AGGREGATION;
    put_be16(lp->lp_key, lacp_compose_key(lp));
    if (oldstate != lp->lp_state || oldkey != be16(lp->lp_key)) {
        lacp_dprintf(lp, "-> UNSELECTED\n");
        lp->lp_selected = LACP_UNSELECTED;
    }
}

// Picks the port for one outgoing frame. Null means it cannot go out now; the mbuf is not freed
// here.
struct agr_port* ieee8023ad_select_tx_port(struct agr_state* sc, struct mbuf* m) {
    struct lacp_softc* lsc = agr_lacp(sc);
    struct ifnet* ifp = agr_ifp(sc);
    // With IFF_LINK0 frames go round robin and keep no order between links anyway, so the pause is
    // skipped.
    if (lsc->lsc_suppress_distributing && (ifp->if_flags & IFF_LINK0) == 0) {
        lacp_dprintf(nullptr, "%s: waiting transit\n", "ieee8023ad_select_tx_port");
        ifp->if_collisions++;
        return nullptr;
    }
    struct lacp_agg* la = lsc->lsc_active_aggregator;
    if (la == nullptr || la->la_nports == 0) {
        lacp_dprintf(nullptr, "%s: no active aggregator\n", "ieee8023ad_select_tx_port");
        return nullptr;
    }
    uint32_t h;
    if (ifp->if_flags & IFF_LINK0)
        h = sc->sc_rr_counter++;
    else
        h = sc->sc_iftop->iftop_hashmbuf(sc, m);
    // Turns the hash into a position in the list: 7 with three ports gives 1, the second port. A
    // flow with a constant hash stays on its link while the list stays the same.
    h %= static_cast<uint32_t>(la->la_nports);
    struct lacp_port* lp = distributing(la).first();
    while (h-- > 0) lp = lp->lp_dist_q.tqe_next;
    return lp->lp_agrport;
}

// Runs from the callout one second after the last change of the distributing ports.
void lacp_transit_expire(void* arg) {
    auto* sc = static_cast<struct agr_state*>(arg);
    agr_lock(sc);
    lacp_dprintf(nullptr, "%s\n", "lacp_transit_expire");
    agr_lacp(sc)->lsc_suppress_distributing = false;
    agr_unlock(sc);
}

// Walks the TLVs of a frame alongside a template and returns 0 if they agree, else EINVAL. Lengths
// must match exactly; types are compared only with check_type set.
int tlv_check(const void* p, size_t size, const struct tlvhdr* tlv, const struct tlv_tmpl_entry* tmpl,
              bool check_type) {
    const auto* base = static_cast<const uint8_t*>(p);
    const auto* cur = reinterpret_cast<const uint8_t*>(tlv);
    for (;; tmpl++) {
        // Checked for each header before it is read. As the walk has by then moved past the
        // previous TLV, this also proves that one's body lies within the frame.
        if (cur < base || static_cast<size_t>(cur - base) + sizeof(struct tlvhdr) > size) return EINVAL;
        const uint8_t type = cur[0];
        const uint8_t length = cur[1];
        if (check_type && type != tmpl->tmpl_type) return EINVAL;
        if (length != tmpl->tmpl_length) return EINVAL;
        // A terminator of length 0 ends the walk; it cannot advance.
        if (tmpl->tmpl_type == 0 && tmpl->tmpl_length == 0) break;
        cur += length;
    }
    return 0;
}

int lacp_xmit_lacpdu(struct lacp_port* lp) {
    struct agr_port* port = lp->lp_agrport;
    // IFF_LINK1 turns LACP off. Returning 0 makes lacp_sm_tx drop the request instead of repeating
    // it.
    if (port->port_agrifp->if_flags & IFF_LINK1) return 0;
    struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
    if (m == nullptr) return ENOMEM;
    m->m_len = m->m_pkthdr.pktlen = static_cast<int>(kPduLen);
    auto* du = mtod(m, struct lacp_pdu*);
    // Clears the reserved and padding bytes and the collector's delay, none of which are set
    // below.
    memset(du, 0, kPduLen);
    memcpy(du->ldu_eh.ether_dhost, ethermulticastaddr_slowprotocols, ETHER_ADDR_LEN);
    // The port's own original address is the source, not one shared by the aggregation.
    memcpy(du->ldu_eh.ether_shost, port->port_origlladdr, ETHER_ADDR_LEN);
    put_be16(reinterpret_cast<uint8_t*>(&du->ldu_eh.ether_type), ETHERTYPE_SLOWPROTOCOLS);
    du->ldu_sph_subtype = SLOWPROTOCOLS_SUBTYPE_LACP;
    du->ldu_sph_version = 1;
    du->ldu_tlv_actor = {1, 20};
    du->ldu_actor = lp->lp_actor;
    du->ldu_tlv_partner = {2, 20};
    du->ldu_partner = lp->lp_partner;
    du->ldu_tlv_collector = {3, 16};
    du->ldu_tlv_term = {0, 0};
    m->m_flags |= M_MCAST;
    lacp_dprintf(lp, "lacpdu transmit\n");
    // Dumped before sending, because the mbuf belongs to agr_xmit_frame afterwards.
    lacp_dump_lacpdu(du);
    return agr_xmit_frame(port->port_ifp, m);
}

// Consumes the mbuf on every path. The cheap checks on flags and length come first, then the
// header is made contiguous so it can be read through a pointer.
int ieee8023ad_lacp_input(struct ifnet* ifp, struct mbuf* m) {
    struct agr_port* port = ifp_to_port(ifp);
    struct agr_state* sc = ifp_to_agr(port->port_agrifp);
    if ((port->port_flags & AGRPORT_DETACHING) || (port->port_agrifp->if_flags & IFF_LINK1) ||
        m->m_pkthdr.pktlen != static_cast<int>(kPduLen) || (m->m_flags & M_MCAST) == 0) {
        m_freem(m);
        return EINVAL;
    }
    // m_pullup frees the chain when it fails, so nothing is left to free here.
    if (m->m_len < static_cast<int>(kPduLen) && (m = m_pullup(m, kPduLen)) == nullptr) return ENOMEM;
    auto* du = mtod(m, const struct lacp_pdu*);
    if (!is_slowprotocols_group(du->ldu_eh.ether_dhost) ||
        tlv_check(du, kPduLen, &du->ldu_tlv_actor, lacp_info_tlv_template, false) != 0) {
        m_freem(m);
        return EINVAL;
    }
    agr_lock(sc);
    lacp_dprintf(port_lacp(port), "lacpdu receive\n");
    lacp_dump_lacpdu(du);
    lacp_sm_rx(port_lacp(port), du);
    agr_unlock(sc);
    // Freed only now because du points into it; lacp_sm_rx has copied what it keeps.
    m_freem(m);
    return 0;
}

// Answers a marker by turning the received frame into the response. It touches no LACP state and
// therefore takes no lock.
int ieee8023ad_marker_input(struct ifnet* ifp, struct mbuf* m) {
    struct agr_port* port = ifp_to_port(ifp);
    if ((port->port_flags & AGRPORT_DETACHING) || m->m_pkthdr.pktlen != static_cast<int>(kPduLen) ||
        (m->m_flags & M_MCAST) == 0) {
        m_freem(m);
        return EINVAL;
    }
    if (m->m_len < static_cast<int>(kPduLen) && (m = m_pullup(m, kPduLen)) == nullptr) return ENOMEM;
    auto* mdu = mtod(m, struct lacp_marker_pdu*);
    if (!is_slowprotocols_group(mdu->mdu_eh.ether_dhost) || mdu->mdu_sph_version != 1) {
        m_freem(m);
        return EINVAL;
    }
    switch (mdu->mdu_tlv.tlv_type) {
        case MARKER_TYPE_INFO:
            if (tlv_check(mdu, kPduLen, &mdu->mdu_tlv, marker_info_tlv_template, true) != 0) break;
            // Only the type and the addresses change; the rest goes back as it came, which lets
            // the sender match the answer to its marker.
            mdu->mdu_tlv.tlv_type = MARKER_TYPE_RESPONSE;
            memcpy(mdu->mdu_eh.ether_dhost, ethermulticastaddr_slowprotocols, ETHER_ADDR_LEN);
            memcpy(mdu->mdu_eh.ether_shost, port->port_origlladdr, ETHER_ADDR_LEN);
            return agr_xmit_frame(port->port_ifp, m);
        case MARKER_TYPE_RESPONSE:
            // No marker is ever sent from here: a response answers nothing.
            (void)tlv_check(mdu, kPduLen, &mdu->mdu_tlv, marker_response_tlv_template, true);
            break;
        default:
            break;
    }
    m_freem(m);
    return EINVAL;
}

}  // extern "C"
