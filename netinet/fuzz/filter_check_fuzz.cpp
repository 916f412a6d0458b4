// libFuzzer target: packets through the filter's per-packet check against
// rule lists the input builds through the real rule records (type-1
// rules with ports and flags, match arrays, groups, skips, decapsulation,
// quick, log and keep-state bits), with the modules around the check
// answering as the input says (netinet/tests/ip_fil_test_world.cpp).  After
// every input the rules are flushed, no rule or group may remain, and the
// mbuf and cluster counts must be back where they started.
//
// Input: byte 0 the module answers (bit 0 state creation works, 1 logging
// fails, 2 the authorization queue takes packets, 3 inbound NAT fails,
// 4 update_ipid, 5 outbound, 6 log everything, 7 outbound NAT fails);
// byte 1 the number of rules (low 4 bits); 12 bytes a rule; then the
// packet, starting at its IP header.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "net/tests/net_host_setup.h"
#include "netinet/ip.h"
#include "netinet/ip_fil.h"
#include "netinet/ip_fil_rule.h"
#include "netinet/tests/ip_fil_test_world.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "netinet/fuzz/fuzz_no_rtsock.h"

using namespace filter_test;

namespace {

constexpr size_t RULE_BYTES = 12;

ipf_rule* rule_from(const uint8_t* r, int index, const std::string& group) {
    RuleSpec s;
    s.flags = (r[0] & 0x0f) | FR_INQUE | FR_OUTQUE;
    if (r[0] & 0x10)
        s.flags |= FR_LOG;
    if (r[0] & 0x20)
        s.flags |= FR_QUICK;
    if (r[0] & 0x40)
        s.flags |= FR_KEEPSTATE;
    if (r[0] & 0x80)
        s.flags |= FR_LOGORBLOCK;
    s.flags |= static_cast<uint32_t>(r[1] & 0x3) << 12;  // reply bits
    if (r[1] & 0x04)
        s.flags |= FR_FASTROUTE;
    if (r[1] & 0x08)
        s.flags |= FR_KEEPFRAG;
    if (r[1] & 0x10)
        s.flags |= FR_NOTSRCIP;
    if (r[1] & 0x20)
        s.flags |= FR_NOTDSTIP;
    if (r[1] & 0x40)
        s.head = "g" + std::to_string(index);
    s.group = group;
    switch (r[2] & 3) {
    case 0:
        s.type = FR_T_IPF;
        break;
    case 1:
        s.type = FR_T_IPFEXPR;
        break;
    default:
        s.type = r[2] >> 4;  // other types match everything (type 3 without the built-in bit too)
        if (s.type == FR_T_IPF || s.type == FR_T_IPFEXPR || s.type == FR_T_BPFOPC)
            s.type = 0;
        break;
    }
    s.proto = r[3];
    uint32_t hi = static_cast<uint32_t>(r[10]) * 256;
    s.sport = {static_cast<uint32_t>(r[4] % 10), static_cast<uint32_t>(r[5] << 8 | r[6]), 0};
    s.sport.hi = s.sport.lo + hi;
    s.dport = {static_cast<uint32_t>(r[7] % 10), static_cast<uint32_t>(r[8] << 8 | r[9]), 0};
    s.dport.hi = s.dport.lo + hi;
    s.tcpfmask = r[11] & 0x3f;
    s.tcpf = static_cast<uint8_t>((r[11] >> 2) & s.tcpfmask);
    s.icmp = (r[2] & 0x4) ? (static_cast<uint32_t>(r[3]) << 16) | 0xff : 0;
    s.arg = r[10] & 7;
    s.icode = r[5];
    ipf_rule* fr = make_rule(s);
    if (s.type == FR_T_IPFEXPR) {
        // A small array from the rule's own bytes: protocol, then a port.
        uint32_t a[] = {12, IPF_EXP_IP_PR, static_cast<uint32_t>(r[1] & 1), 1, 2, r[3],
                        (r[2] & 8) ? IPF_EXP_TCP_DPORT : IPF_EXP_UDP_SPORT, 0, 1, 2,
                        static_cast<uint32_t>(r[8] << 8 | r[9]), IPF_EXP_END};
        if (ipf_matcharray_verify(a, sizeof(a)) != 0)
            abort();
        fr->fr_data = kern_malloc(sizeof(a), M_NONBLOCK);
        memcpy(fr->fr_data, a, sizeof(a));
        fr->fr_dsize = sizeof(a);
        fr->fr_family = (r[2] & 0x10) ? 24 : 2;
    }
    return fr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    net_host_setup();
    reset_world();
    ipf_main_soft* softc = instance();
    const unsigned nmb = pool_cache_outstanding(mb_cache), ncl = pool_cache_outstanding(mcl_cache);

    const uint8_t cfg = data[0];
    World& w = world();
    w.state_add_result = (cfg & 0x01) ? 0 : -1;
    w.log_result = (cfg & 0x02) ? -1 : 0;
    w.auth_new_result = (cfg & 0x04) ? 1 : 0;
    w.nat_in_result = (cfg & 0x08) ? -1 : 0;
    w.nat_out_result = (cfg & 0x80) ? -1 : 0;
    softc->update_ipid = (cfg & 0x10) ? 1 : 0;
    const int out = (cfg & 0x20) ? 1 : 0;
    softc->flags = (cfg & 0x40) ? IPF_FLAG_LOGMASK : 0;

    size_t nrules = data[1] & 0x0f;
    size_t at = 2;
    ipf_group* group = nullptr;
    std::string gname;
    for (size_t i = 0; i < nrules && at + RULE_BYTES <= size; i++, at += RULE_BYTES) {
        const uint8_t* r = data + at;
        bool in_group = (r[1] & 0x80) && group != nullptr;
        ipf_rule* fr = rule_from(r, static_cast<int>(i), in_group ? gname : std::string());
        if (in_group)
            add_to_group(group, fr);
        else
            append(&softc->rules[out][0], fr);
        if (r[1] & 0x40) {
            gname = "g" + std::to_string(i);
            group = head_group(softc, fr, gname);
        }
    }

    const uint8_t* pkt = data + at;
    size_t len = size - at;
    if (len >= 20 && len <= 4000) {
        int v = pkt[0] >> 4;
        int hlen = v == 6 ? 40 : (pkt[0] & 0xf) * 4;
        if ((v == 4 || v == 6) && hlen >= 20 && static_cast<size_t>(hlen) <= len) {
            Bytes b(pkt, pkt + len);
            struct mbuf* m = packet(b);
            struct mbuf* mp = m;
            int error = ipf_check(softc, mtod(m, void*), hlen, nullptr, out, &mp);
            if (error != 0 && mp != nullptr)
                abort();  // a blocked packet must have been freed
            if (mp != nullptr)
                m_freem(mp);
        }
    }

    clear_rules(softc);
    for (auto& dir : softc->rules)
        for (ipf_rule* head : dir)
            if (head != nullptr)
                abort();
    for (auto& unit : softc->groups)
        for (ipf_group* g : unit)
            if (g != nullptr)
                abort();
    if (pool_cache_outstanding(mb_cache) != nmb || pool_cache_outstanding(mcl_cache) != ncl)
        abort();
    return 0;
}
