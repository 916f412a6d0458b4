// State log records: one 136-byte body per event of an entry, into log
// minor 2.
#include "lib/libkern/libkern.h"
#include "netinet/in.h"
#include "netinet/ip_fil_obj.h"
#include "netinet/ip_log.h"
#include "netinet/ip_state_ctl.h"

// Turns a state entry into a fixed-size record and passes it to the log device as a single item,
// counting the outcome. Filling and sending are separate steps: the record is built complete on
// the sender's stack, and the log call gets only its address and size.
void ipf_state_logrec_fill(const ipf_state_entry* is, unsigned int why, ipf_state_logrec* out)
{
    // Clearing first keeps old stack bytes out of the log: ipf_state_log passes an uninitialised
    // record, and isl_ps and isl_state stay unset for some protocols.
    libkern::memset(out, 0, sizeof *out);
    for (int i = 0; i < 4; i++) {
        out->isl_pkts[i] = is->is_pkts[i] + is->is_icmppkts[i];
        out->isl_bytes[i] = is->is_bytes[i];
    }
    libkern::memcpy(out->isl_src, &is->is_src, 16);
    libkern::memcpy(out->isl_dst, &is->is_dst, 16);
    out->isl_tag = is->is_tag;
    out->isl_type = static_cast<uint16_t>(why);
    switch (is->is_p) {
    case IPPROTO_TCP:
    case IPPROTO_UDP:
        // The entry keeps each port as its network-order 16 bits.
        out->isl_ps[0] = static_cast<uint16_t>(is->is_ps.is_ts.ts_sport);
        out->isl_ps[1] = static_cast<uint16_t>(is->is_ps.is_ts.ts_dport);
        break;
    case IPPROTO_ICMP:
    case IPPROTO_ICMPV6:
        // Only the first byte of the port pair is used here; the other three stay zero.
        reinterpret_cast<uint8_t*>(out->isl_ps)[0] = is->is_ps.is_ics.ici_type;
        break;
    default:
        break;
    }
    out->isl_v = is->is_v;
    out->isl_p = is->is_p;
    // Only the low eight flag bits are kept: 0x1234 would be logged as 0x34.
    out->isl_flags = static_cast<uint8_t>(is->is_flags & 0xff);
    if (is->is_p == IPPROTO_TCP) {
        out->isl_state[0] = static_cast<uint8_t>(is->is_sti.qe_state[0]);
        out->isl_state[1] = static_cast<uint8_t>(is->is_sti.qe_state[1]);
    }
    out->isl_rulen = is->is_rulen;
    libkern::memcpy(out->isl_group, is->is_group, sizeof out->isl_group);
}

void ipf_state_log(ipf_main_soft* softc, ipf_state_entry* is, unsigned int why)
{
    ipf_state_soft* softs = ipf_state_softc(softc);
    ipf_state_logrec rec;
    ipf_state_logrec_fill(is, why, &rec);
    void* items[1] = {&rec};
    size_t lens[1] = {sizeof rec};
    int types[1] = {0};
    // A failed log write only raises a counter; the caller is not told.
    if (ipf_log_items(softc, IPL_LOGSTATE, nullptr, items, lens, types, 1) == 0)
        softs->ipf_state_stats.iss_log_ok++;
    else
        softs->ipf_state_stats.iss_log_fail++;
}
