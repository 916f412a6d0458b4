// The state device's records and the older layouts on the board, where the
// entry is the native 624-byte structure itself: an entry through its wire
// form into a save record and back, its log body at the table's offsets,
// and a 4.1.0 rule and state entry converted at odd buffer offsets (the
// conversions copy bytewise; ARMv4 would rotate a misaligned word load).

#include <stddef.h>

#include "lib/libkern/libkern.h"
#include "netinet/in.h"
#include "netinet/ip_fil.h"
#include "netinet/ip_fil_compat.h"
#include "netinet/ip_state.h"
#include "netinet/ip_state_ctl.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"

namespace {

alignas(8) ipf_state_entry entry;
alignas(8) ipf_state_entry back;
alignas(8) ipf_state_save rec;
alignas(8) uint8_t buf[2048];

uint32_t rd32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

void make_entry()
{
    libkern::memset(&entry, 0, sizeof entry);
    entry.is_p = IPPROTO_TCP;
    entry.is_v = 4;
    entry.is_src.i6[0] = htonl(0xc633640a);  // 198.51.100.10
    entry.is_dst.i6[0] = htonl(0xcb007101);  // 203.0.113.1
    entry.is_ps.is_ts.ts_sport = htons(40000);
    entry.is_ps.is_ts.ts_dport = htons(22);
    entry.is_ps.is_ts.ts_data[0].td_end = 0x11223344;
    entry.is_sti.qe_state[0] = IPF_TCPS_ESTABLISHED;
    entry.is_sti.qe_state[1] = IPF_TCPS_CLOSE_WAIT;
    entry.is_pkts[3] = 4;
    entry.is_icmppkts[3] = 1;
    entry.is_flags = SI_NEWFR | 0x21;
    entry.is_rulen = 7;
    entry.is_tag = 0x55;
    libkern::memcpy(entry.is_group, "web", 4);
    libkern::memcpy(entry.is_ifname[0], "le0", 4);
}

}  // namespace

KTEST_AT(state_ctl_board, entry_save_record_and_log_body, KTEST_POINT_ROOT) {
    KT_EXPECT_EQ(sizeof(ipf_state_entry), 624u);
    make_entry();
    libkern::memset(&rec, 0xAA, sizeof rec);
    ipf_state_to_wire(&entry, &rec.ips_is, nullptr);
    const auto* w = reinterpret_cast<const uint8_t*>(&rec);
    KT_EXPECT_EQ(w[8 + 272], IPPROTO_TCP);
    KT_EXPECT_EQ(w[8 + 312], 40000 >> 8);  // the port word keeps network order
    KT_EXPECT_EQ(w[8 + 313], 40000 & 0xff);
    KT_EXPECT_EQ(rd32(w + 8 + 320), 0x11223344u);
    KT_EXPECT_EQ(rd32(w + 8 + 204), static_cast<uint32_t>(IPF_TCPS_ESTABLISHED));
    KT_EXPECT_EQ(rd32(w + 68), 0u);  // no rule, no kernel address for a null caller
    KT_EXPECT_MEMEQ(w + 8 + 512, "web", 4);
    ipf_state_from_wire(&rec.ips_is, &back);
    KT_EXPECT_EQ(back.is_ps.is_ts.ts_sport, entry.is_ps.is_ts.ts_sport);
    KT_EXPECT_EQ(back.is_ps.is_ts.ts_data[0].td_end, 0x11223344u);
    KT_EXPECT_EQ(back.is_ref, 0);
    KT_EXPECT_TRUE(back.is_next == nullptr && back.is_rule == nullptr);

    ipf_state_logrec lr;
    ipf_state_logrec_fill(&entry, ISL_EXPIRE, &lr);
    const auto* l = reinterpret_cast<const uint8_t*>(&lr);
    KT_EXPECT_EQ(l[24], 5);  // packets + ICMP-error packets of index 3
    KT_EXPECT_EQ(l[100] | l[101] << 8, 0xffff);
    KT_EXPECT_EQ(l[102] << 8 | l[103], 40000);
    KT_EXPECT_EQ(l[104] << 8 | l[105], 22);
    KT_EXPECT_EQ(l[108], 0x21);
    KT_EXPECT_EQ(l[109], IPF_TCPS_ESTABLISHED);
    KT_EXPECT_EQ(l[110], IPF_TCPS_CLOSE_WAIT);
    KT_EXPECT_EQ(rd32(l + 112), 7u);
}

KTEST_AT(state_ctl_board, old_layouts_at_odd_offsets, KTEST_POINT_ROOT) {
    // A 4.1.0 rule at an odd offset: action 0, one 3-character name.
    uint8_t* old = buf + 1;
    libkern::memset(buf, 0, sizeof buf);
    old[120] = 0x40;  // action 0, old source negation
    old[148] = 4;
    libkern::memcpy(old + 204, "le0", 3);
    uint8_t* cur = buf + 403;
    KT_ASSERT_EQ(frentry_4_1_0_to_current(old, cur, 600, 600), 0);
    KT_EXPECT_EQ(rd32(cur + 160), 9u | 0x80);
    KT_EXPECT_EQ(cur[180], 2);
    KT_EXPECT_EQ(rd32(cur + 396), 4u);
    KT_EXPECT_MEMEQ(cur + 400, "le0", 4);
    uint8_t* again = buf + 1011;
    frentry_current_to_4_1_0(cur, 600, again);
    KT_EXPECT_MEMEQ(again, old, 400);

    // A state entry in the 520-byte layout.
    make_entry();
    ipf_state_entry_wire* wire = &rec.ips_is;
    ipf_state_to_wire(&entry, wire, nullptr);
    uint8_t* o = buf + 3;
    libkern::memset(buf, 0xAA, sizeof buf);
    ipstate_current_to_4_1_0(reinterpret_cast<const uint8_t*>(wire), o);
    KT_EXPECT_EQ(o[280], IPPROTO_TCP);
    KT_EXPECT_EQ(o[316] << 8 | o[317], 40000);
    KT_EXPECT_MEMEQ(o + 404, "web", 4);
    KT_EXPECT_MEMEQ(o + 452, "le0", 4);
    KT_EXPECT_EQ(o[519], 0);
    KT_EXPECT_EQ(o[520], 0xAA);
}
