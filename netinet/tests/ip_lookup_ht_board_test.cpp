// Hash tables and destination lists on the board, where sizes are 32 bits:
// the records come from a page lent to user mode through the real copyin,
// bucket counts at the edge of the address space are refused as
// allocation failures, the longest mask answers, and the keyed MD5
// policies choose the nodes python3's hashlib chose for the same seed and
// addresses (the table below).

#include "arch/arm/tests/user_window.h"
#include "lib/libkern/libkern.h"
#include "netinet/ip_dstlist.h"
#include "netinet/ip_fil.h"
#include "netinet/ip_htable.h"
#include "netinet/ip_lookup.h"
#include "netinet/ip_nat.h"  // IPLT_DSTLIST
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/lwp.h"
#include "sys/rwlock.h"

namespace {

using ktest_user::user_window;

// Page alignment also rounds the struct's size up to whole pages, so no other variable shares the
// memory that a user_window on upage exposes.
struct alignas(4096) user_page {
    ipf_htable_wire table;
    ipf_htable_entry_wire entry;
    ipf_dstlist_wire list;
    ipf_dest_wire dest;
};
user_page upage;

alignas(8) ipf_main_soft softc;

// Packs the four bytes with a first, then puts them in network order, so a4(10, 1, 0, 0) is
// 0x0a010000 before htonl and lies in memory as 0a 01 00 00. The casts come before the shifts
// because a uint8_t promotes to int, where 255 << 24 would overflow.
uint32_t a4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return htonl(uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | d);
}

// The memset clears iplo_arg and the tail of the name too. At most 15 characters are copied, so a
// longer name is cut short and the zeros behind it end the string.
ipf_lookup_op op_of(int type, const char* name, uint32_t size, const void* rec) {
    ipf_lookup_op op;
    libkern::memset(&op, 0, sizeof op);
    op.iplo_type = type;
    op.iplo_unit = 0;
    for (int i = 0; i < 15 && name[i] != '\0'; i++) op.iplo_name[i] = name[i];
    op.iplo_size = size;
    op.iplo_struct = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(rec));
    return op;
}

// The record is rebuilt in the shared page on each call, so nothing from an earlier request leaks
// into this one. Callers keep a user_window on upage alive around the call, because the record is
// fetched through iplo_struct.
int add_table(void* ctx, const char* name, uint32_t size) {
    libkern::memset(&upage.table, 0, sizeof upage.table);
    upage.table.iph_size = size;
    ipf_lookup_op op = op_of(IPLT_HASH, name, sizeof upage.table, &upage.table);
    return ipf_htable_table_add(&softc, ctx, &op);
}

// addr and mask are both in network order, as a4 returns them. Like add_table, this needs a live
// user_window and overwrites the previous record.
int add_entry(void* ctx, const char* name, uint32_t addr, uint32_t mask) {
    libkern::memset(&upage.entry, 0, sizeof upage.entry);
    upage.entry.ipe_family = AF_INET;
    upage.entry.ipe_addr[0] = addr;
    upage.entry.ipe_mask[0] = mask;
    ipf_lookup_op op = op_of(IPLT_HASH, name, sizeof upage.entry, &upage.entry);
    return ipf_htable_node_add(&softc, ctx, &op, 0);
}

}  // namespace

KTEST_AT(lookup_ht_board, tables_through_user_copies_with_32_bit_sizes, KTEST_POINT_ROOT) {
    KT_ASSERT_TRUE(curlwp != nullptr && curlwp->l_addr != nullptr);
    // Both cases share this static softc, so each starts by clearing it. The lock is set up
    // afterwards, since the memset would wipe an initialised one.
    libkern::memset(&softc, 0, sizeof softc);
    rw_init(&softc.lookup_lock);
    void* ctx = ipf_htable_soft_create(&softc);
    KT_ASSERT_TRUE(ctx != nullptr);
    KT_EXPECT_EQ(ipf_htable_soft_init(&softc, ctx), 0);
    {
        user_window w(&upage);
        KT_ASSERT_TRUE(w.ok());
        // 0x40000000 heads of 4 bytes wrap a 32-bit size; 0x3fffffff do
        // not, but no allocator has them.
        const uint32_t huge[] = {0xffffffffu, 0x80000000u, 0x40000000u, 0x3fffffffu};
        // With 4-byte heads, 0x80000000 and 0x40000000 both wrap to a size of 0, and 0xffffffff
        // wraps to 0xfffffffc. A wrapped size of 0 could pass as a tiny allocation while the table
        // believed it had a billion buckets.
        for (uint32_t n : huge) {
            // Cleared on each turn so that 30006 must come from this add and not from the one
            // before.
            softc.last_error = 0;
            KT_EXPECT_EQ(add_table(ctx, "big", n), ENOMEM);
            KT_EXPECT_EQ(softc.last_error, 30006);
        }
        // A refused add must leave no table behind under its name.
        KT_EXPECT_TRUE(ipf_htable_find(ctx, 0, "big") == nullptr);
        KT_ASSERT_EQ(add_table(ctx, "t", 3), 0);
        KT_EXPECT_EQ(add_entry(ctx, "t", a4(10, 0, 0, 0), a4(255, 0, 0, 0)), 0);
        KT_EXPECT_EQ(add_entry(ctx, "t", a4(10, 1, 0, 0), a4(255, 255, 0, 0)), 0);
        KT_EXPECT_EQ(add_entry(ctx, "t", a4(10, 1, 2, 3), a4(255, 255, 0, 0)), EEXIST);
    }
    ipf_htable* t = ipf_htable_find(ctx, 0, "t");
    KT_ASSERT_TRUE(t != nullptr);
    uint32_t in16 = a4(10, 1, 9, 9), in8 = a4(10, 200, 0, 1), out = a4(11, 0, 0, 1);
    KT_EXPECT_EQ(ipf_iphmfindip(&softc, t, 4, &in16, 60), 0);
    KT_EXPECT_EQ(ipf_iphmfindip(&softc, t, 4, &in8, 60), 0);
    KT_EXPECT_EQ(ipf_iphmfindip(&softc, t, 4, &out, 60), 1);
    ipf_htable_entry* e16 = ipf_iphmfind(t, in16);
    KT_ASSERT_TRUE(e16 != nullptr);
    KT_EXPECT_EQ(e16->ipe_mask.i6[0], a4(255, 255, 0, 0));
    // in16 was looked up twice, by ipf_iphmfindip and then by ipf_iphmfind, yet the count is 1, so
    // only one of the two calls counts a hit. The in8 probe matched the /8 entry and leaves this
    // count alone.
    KT_EXPECT_EQ(static_cast<uint32_t>(e16->ipe_hits), 1u);
    ipf_htable_soft_fini(&softc, ctx);
    ipf_htable_soft_destroy(&softc, ctx);
    // The lock goes last because the teardown calls above are still handed the softc that holds
    // it.
    rw_destroy(&softc.lookup_lock);
}

KTEST_AT(lookup_ht_board, hash_policies_choose_as_hashlib_did, KTEST_POINT_ROOT) {
    KT_ASSERT_TRUE(curlwp != nullptr && curlwp->l_addr != nullptr);
    libkern::memset(&softc, 0, sizeof softc);
    rw_init(&softc.lookup_lock);
    void* ctx = ipf_dstlist_soft_create(&softc);
    KT_ASSERT_TRUE(ctx != nullptr);
    // python3: md5(seed as stored, little-endian 0x10203040 [+ src 16] [+ dst 16]),
    // first 4 digest bytes big-endian, mod 3; src 10.0.0.i, dst 192.0.2.7i.
    const int policies[] = {IPLDP_HASHED, IPLDP_SRCHASH, IPLDP_DSTHASH};
    // Rows follow policies and columns follow i from 1 to 8. Each value is the index of a node in
    // the order of adding, so the order in which the nodes are added below matters.
    const int want[3][8] = {{2, 1, 1, 1, 0, 2, 0, 0}, {0, 2, 1, 2, 0, 2, 1, 1}, {1, 2, 1, 1, 0, 1, 0, 0}};
    const char* names[] = {"h4", "h5", "h6"};
    for (int p = 0; p < 3; p++) {
        {
            user_window w(&upage);
            KT_ASSERT_TRUE(w.ok());
            libkern::memset(&upage.list, 0, sizeof upage.list);
            upage.list.ipld_policy = policies[p];
            ipf_lookup_op op = op_of(IPLT_DSTLIST, names[p], sizeof upage.list, &upage.list);
            KT_ASSERT_EQ(ipf_dstlist_table_add(&softc, ctx, &op), 0);
            for (uint8_t i = 1; i <= 3; i++) {
                libkern::memset(&upage.dest, 0, sizeof upage.dest);
                // The shift binds tighter than the |, so the address family sits above the low
                // eight bits, which hold 8.
                upage.dest.fd_word = AF_INET << 8 | 8;
                upage.dest.fd_ip6[0] = a4(198, 51, 100, i);
                upage.dest.fd_name = -1;
                ipf_lookup_op nop = op_of(IPLT_DSTLIST, names[p], sizeof upage.dest, &upage.dest);
                KT_ASSERT_EQ(ipf_dstlist_node_add(&softc, ctx, &nop, 0), 0);
            }
        }
        auto* l = static_cast<ipf_dstlist*>(ipf_dstlist_table_find(ctx, 0, names[p]));
        KT_ASSERT_TRUE(l != nullptr);
        KT_EXPECT_EQ(l->ipld_nodes, 3);
        // The expected table holds for this seed alone, so the list's own seed is replaced before
        // the first selection.
        l->ipld_seed = 0x10203040u;
        for (int i = 1; i <= 8; i++) {
            ipf_pktinfo fin;
            libkern::memset(&fin, 0, sizeof fin);
            fin.pi_main_soft = &softc;
            fin.pi_family = AF_INET;
            fin.pi_src.i6[0] = a4(10, 0, 0, static_cast<uint8_t>(i));
            fin.pi_dst.i6[0] = a4(192, 0, 2, static_cast<uint8_t>(7 * i));
            uint32_t chosen = 0;
            KT_EXPECT_EQ(ipf_dstlist_select_node(&fin, l, &chosen, nullptr), 0);
            // Nodes were numbered from 1 and indexes start at 0, hence the + 1: want[0][0] is 2,
            // so the first packet under IPLDP_HASHED must go to 198.51.100.3.
            KT_EXPECT_EQ(chosen, a4(198, 51, 100, static_cast<uint8_t>(want[p][i - 1] + 1)));
        }
    }
    ipf_dstlist_soft_fini(&softc, ctx);
    ipf_dstlist_soft_destroy(&softc, ctx);
    rw_destroy(&softc.lookup_lock);
}
