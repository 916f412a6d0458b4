// The one periodic timer of all synchronous PPP interfaces: idle
// disconnect, LCP echo probes, and the Cisco HDLC keepalive protocol
// (the only thing Cisco mode negotiates).
//
// Everything here runs at network priority: the timer raises the level
// itself, Cisco input arrives from sppp_input already raised.
#include <stdint.h>
#include "lib/libkern/libkern.h"

#include "net/if.h"
#include "net/if_spppvar.h"
#include "sys/callout.h"
#include "sys/cprng.h"
#include "sys/mbuf.h"
#include "sys/systm.h"
#include "sys/time.h"

#include <machine/intr.h>

namespace {

// Cisco keepalive packet types.
constexpr uint32_t kCiscoAddrRequest = 0;
constexpr uint32_t kCiscoAddrReply = 1;
constexpr uint32_t kCiscoKeepaliveRequest = 2;

constexpr int kCiscoPacketLen = 18;  // after the 4-byte frame header
constexpr int kCiscoFrameLen = PPP_HEADER_LEN + kCiscoPacketLen;
constexpr uint32_t kCiscoLoopDetections = 3;  // consecutive own keepalives before the line counts as looped

void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t* p, uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v);
}

uint32_t get16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }

uint32_t get32(const uint8_t* p) { return get16(p) << 16 | get16(p + 2); }

// The link is dead: in PPP mode LCP is closed and parked in Stopped, where
// the peer or a new open restarts it; Cisco mode keeps probing.
void sppp_keepalive_dead(struct sppp* sp) {
    struct ifnet* ifp = &sp->pp_if;
    if_down(ifp);
    if_purge_queue(&sp->pp_cpq);
    if ((sp->pp_flags & PP_CISCO) != 0) return;
    kern::printf("%s: LCP keepalive timed out, going to restart the connection\n", ifp->if_xname);
    sp->pp_alivecnt = 0;
    sppp_close_event(&lcp, sp);
    callout_stop(&sp->ch[IDX_LCP]);
    sppp_cp_change_state(&lcp, sp, STATE_STOPPED);
    if (sp->pp_tlf != nullptr) sp->pp_tlf(sp);
}

void sppp_keepalive_one(struct sppp* sp, int64_t now) {
    struct ifnet* ifp = &sp->pp_if;
    const bool running = (ifp->if_flags & IFF_RUNNING) != 0;
    const bool cisco = (sp->pp_flags & PP_CISCO) != 0;

    if (sp->pp_idle_timeout != 0 && running && sp->pp_phase == SPPP_PHASE_NETWORK &&
        now - sp->pp_last_activity >= sp->pp_idle_timeout) {
        if (sppp_debug(sp))
            kern::printf("%s: no activity for %lu seconds\n", ifp->if_xname,
                   static_cast<unsigned long>(now - sp->pp_last_activity));
        sppp_close_event(&lcp, sp);
        return;
    }
    if ((sp->pp_flags & PP_KEEPALIVE) == 0 || !running) return;
    // Before LCP is up there is nobody to answer an echo.
    if (!cisco && sp->pp_phase < SPPP_PHASE_AUTHENTICATE) return;
    if (now - sp->pp_last_receive < sp->pp_max_noreceive) {
        sp->pp_alivecnt = 0;
        return;
    }
    if (sp->pp_alivecnt >= sp->pp_maxalive) {
        sppp_keepalive_dead(sp);
        if (!cisco) return;
    }
    if (sp->pp_alivecnt < sp->pp_maxalive) sp->pp_alivecnt++;

    if (cisco) {
        sp->pp_seq[IDX_LCP]++;
        sppp_cisco_send(sp, kCiscoKeepaliveRequest, static_cast<int32_t>(sp->pp_seq[IDX_LCP]),
                        static_cast<int32_t>(sp->pp_rseq[IDX_LCP]));
    } else if (sp->pp_phase >= SPPP_PHASE_AUTHENTICATE) {
        sp->lcp.echoid = static_cast<uint8_t>(++sp->pp_seq[IDX_LCP]);
        uint8_t magic[4];
        put32(magic, sp->lcp.magic);
        sppp_cp_send(sp, PPP_LCP, ECHO_REQ, sp->lcp.echoid, sizeof magic, magic);
    }
}

}  // namespace

extern "C" void sppp_keepalive(void* /*dummy*/) {
    const int s = splnet();
    const int64_t now = time_uptime;
    for (struct sppp* sp = spppq; sp != nullptr; sp = sp->pp_next) sppp_keepalive_one(sp, now);
    splx(s);
    callout_reset(&keepalive_ch, SPPP_KEEPALIVE_INTERVAL * hz, sppp_keepalive, nullptr);
}

extern "C" void sppp_cisco_send(struct sppp* sp, int type, int32_t par1, int32_t par2) {
    struct ifnet* ifp = &sp->pp_if;
    struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
    if (m == nullptr) return;

    const uint32_t ms = static_cast<uint32_t>(static_cast<uint64_t>(time_uptime) * 1000u);
    const uint32_t reliability = 0xffff;
    uint8_t* p = mtod(m, uint8_t*);
    p[0] = CISCO_MULTICAST;
    p[1] = 0;
    put16(p + 2, CISCO_KEEPALIVE);
    put32(p + 4, static_cast<uint32_t>(type));
    put32(p + 8, static_cast<uint32_t>(par1));
    put32(p + 12, static_cast<uint32_t>(par2));
    put16(p + 16, reliability);
    put16(p + 18, ms >> 16);
    put16(p + 20, ms & 0xffff);
    m->m_len = m->m_pkthdr.pktlen = kCiscoFrameLen;
    m->m_pkthdr.rcvif = nullptr;

    if (sppp_debug(sp))
        log(LOG_DEBUG, "%s: cisco output: <0x%x 0x%x 0x%x 0x%x 0x%x-0x%x>\n", ifp->if_xname,
            static_cast<unsigned>(type), static_cast<unsigned>(par1), static_cast<unsigned>(par2),
            static_cast<unsigned>(reliability), static_cast<unsigned>(ms >> 16), static_cast<unsigned>(ms & 0xffff));

    if (IF_QFULL(&sp->pp_cpq)) {
        IF_DROP(&ifp->if_snd);
        m_freem(m);
        ifp->if_oerrors++;
        return;
    }
    if_enqueue_tail(&sp->pp_cpq, m);
    if ((ifp->if_flags & IFF_OACTIVE) == 0) ifp->if_start(ifp);
    // m may be gone once the start routine ran.
    ifp->if_obytes += kCiscoFrameLen + sp->pp_framebytes;
}

extern "C" void sppp_cisco_input(struct sppp* sp, struct mbuf* m) {
    struct ifnet* ifp = &sp->pp_if;
    const int len = m->m_pkthdr.pktlen;
    if (len < kCiscoPacketLen) {
        if (sppp_debug(sp)) log(LOG_DEBUG, "%s: cisco invalid packet length: %d bytes\n", ifp->if_xname, len);
        return;
    }
    uint8_t pkt[kCiscoPacketLen];
    m_copydata(m, 0, kCiscoPacketLen, pkt);
    const uint32_t type = get32(pkt), par1 = get32(pkt + 4), par2 = get32(pkt + 8);
    if (sppp_debug(sp))
        log(LOG_DEBUG, "%s: cisco input: %d bytes <0x%x 0x%x 0x%x 0x%x 0x%x-0x%x>\n", ifp->if_xname, len,
            static_cast<unsigned>(type), static_cast<unsigned>(par1), static_cast<unsigned>(par2),
            static_cast<unsigned>(get16(pkt + 12)), static_cast<unsigned>(get16(pkt + 14)),
            static_cast<unsigned>(get16(pkt + 16)));

    switch (type) {
        case kCiscoAddrReply:
            break;
        case kCiscoKeepaliveRequest:
            sp->pp_alivecnt = 0;
            sp->pp_rseq[IDX_LCP] = par1;
            if (sp->pp_seq[IDX_LCP] == sp->pp_rseq[IDX_LCP]) {
                // Our own request came back.  A fresh random sequence tells
                // a real peer that happened to match from a looped line.
                if (++sp->pp_loopcnt >= kCiscoLoopDetections) {
                    kern::printf("%s: loopback\n", ifp->if_xname);
                    sp->pp_loopcnt = 0;
                    if ((ifp->if_flags & IFF_UP) != 0) {
                        if_down(ifp);
                        if_purge_queue(&sp->pp_cpq);
                    }
                }
                sp->pp_seq[IDX_LCP] = cprng_fast32();
            } else {
                sp->pp_loopcnt = 0;
                if ((ifp->if_flags & (IFF_UP | IFF_RUNNING)) == IFF_RUNNING) if_up(ifp);
            }
            break;
        case kCiscoAddrRequest: {
            uint32_t addr = 0, mask = 0;
            sppp_get_ip_addrs(sp, &addr, nullptr, &mask);
            if (addr != 0)
                sppp_cisco_send(sp, kCiscoAddrReply, static_cast<int32_t>(addr), static_cast<int32_t>(mask));
            break;
        }
        default:
            if (sppp_debug(sp)) addlog("%s: cisco unknown packet type: 0x%x\n", ifp->if_xname, static_cast<unsigned>(type));
            break;
    }
}
