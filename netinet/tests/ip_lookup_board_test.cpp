// Address pools on the board: the kernel's own pool and node structures
// have the 32-bit layout of their records there (pointers are 4 bytes),
// the radix tree answers as a brute-force longest-prefix list does under a
// seeded run of inserts and deletes, and a pool resolved by name answers
// searches through the function rule loading stores.
#include <stddef.h>

#include "lib/libkern/libkern.h"
#include "netinet/ip_fil.h"
#include "netinet/ip_pool.h"
#include "sys/ktest.h"

void* ipf_rx_zalloc(size_t size);
void ipf_rx_free(void* p, size_t size);

namespace {

// Assembles the bytes explicitly, so the result is in network order whatever the byte order of the
// machine.
uint32_t net32(uint32_t h) {
    const uint8_t b[4] = {uint8_t(h >> 24), uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h)};
    uint32_t v;
    libkern::memcpy(&v, b, 4);
    return v;
}

uint32_t next_random(uint32_t* s) {
    *s = *s * 1103515245u + 12345u;
    // Drops the low eight bits, which vary least in a generator of this kind, and leaves a 24-bit
    // number.
    return *s >> 8;
}

ipf_addr_key key4(uint32_t a) {
    ipf_addr_key k;
    // Cleared first so that bytes beyond the one address word do not differ between keys.
    libkern::memset(&k, 0, sizeof k);
    k.adf_len = IPF_KEY_LEN_INET;
    k.adf_family = IPF_KEY_FAMILY_INET;
    k.adf_addr[0] = net32(a);
    return k;
}
// Zero is handled apart because shifting a 32-bit value by 32 is undefined; 24 gives 0xffffff00.
uint32_t mask_of(int bits) { return bits == 0 ? 0 : ~0u << (32 - bits); }

// The tree is given the addresses of nodes, addr and mask, so a live entry must not be moved or
// changed until it has been deleted from the tree.
struct Entry {
    ipf_rx_node nodes[2];
    ipf_addr_key addr, mask;
    int bits;
    bool live;
};

constexpr int kEntries = 96;
Entry entries[kEntries];

// The entry whose prefix is the longest covering `a`, by looking at all.
const Entry* brute(uint32_t a) {
    const Entry* best = nullptr;
    for (const Entry& e : entries) {
        if (!e.live) continue;
        // Both sides are in network order, so the probe is masked in host order first and then
        // converted by key4.
        if (key4(a & mask_of(e.bits)).adf_addr[0] != e.addr.adf_addr[0]) continue;
        if (best == nullptr || e.bits > best->bits) best = &e;
    }
    return best;
}

}  // namespace

KTEST(lookup_board, records_have_their_board_layout) {
    KT_EXPECT_EQ(sizeof(ipf_rx_node), 64u);
    KT_EXPECT_EQ(sizeof(ipf_pool), 60u);
    KT_EXPECT_EQ(offsetof(ipf_pool, ipo_hits), 28u);
    KT_EXPECT_EQ(offsetof(ipf_pool, ipo_name), 44u);
    KT_EXPECT_EQ(sizeof(ipf_pool_node), 240u);
    // Two 64-byte tree nodes come first, which puts the address at 128.
    KT_EXPECT_EQ(offsetof(ipf_pool_node, ipn_addr), 128u);
    KT_EXPECT_EQ(offsetof(ipf_pool_node, ipn_info), 172u);
    KT_EXPECT_EQ(offsetof(ipf_pool_node, ipn_hits), 200u);
    KT_EXPECT_EQ(offsetof(ipf_pool_node, ipn_die), 216u);
    KT_EXPECT_EQ(offsetof(ipf_pool_node, ipn_owner), 236u);
}

KTEST(lookup_board, radix_against_a_list) {
    ipf_rx_support* ctx = ipf_rx_create();
    KT_ASSERT_TRUE(ctx != nullptr);
    ipf_rx_head* head = nullptr;
    KT_ASSERT_EQ(ipf_rx_inithead(ctx, &head), 0);
    // A fixed seed makes every run take the same steps, so a mismatch can be repeated.
    uint32_t seed = 99;
    int mismatches = 0;
    for (int step = 0; step < 600; step++) {
        Entry& e = entries[next_random(&seed) % kEntries];
        if (e.live) {
            KT_EXPECT_EQ(ipf_rx_delete(head, &e.addr, &e.mask), &e.nodes[0]);
            e.live = false;
        } else {
            static const uint32_t bases[] = {0x0a000000u, 0xc6336400u, 0xcb007100u};
            // Gives lengths from 0 to 32, so the default route and single hosts both occur.
            e.bits = static_cast<int>(next_random(&seed) % 33);
            // Changes only the low 16 bits of one of three bases, which makes nested and equal
            // prefixes likely.
            const uint32_t a = (bases[next_random(&seed) % 3] ^ (next_random(&seed) & 0xffffu)) & mask_of(e.bits);
            e.addr = key4(a);
            e.mask = key4(mask_of(e.bits));
            bool dup = false;
            // The same prefix and length may be live once; the tree is expected to refuse a second
            // one with null, and that entry then stays free.
            for (const Entry& o : entries) dup |= o.live && o.bits == e.bits && o.addr.adf_addr[0] == e.addr.adf_addr[0];
            ipf_rx_node* got = ipf_rx_addroute(head, &e.addr, &e.mask, e.nodes);
            KT_EXPECT_EQ(got == nullptr, dup);
            e.live = got != nullptr;
        }
        for (int i = 0; i < 8; i++) {
            // Odd probes keep to 17 random bits around the first base, where many prefixes lie;
            // even ones range over the whole address space.
            const uint32_t probe = (i & 1) ? 0x0a000000u ^ (next_random(&seed) & 0x1ffffu) : next_random(&seed) << 8;
            ipf_addr_key k = key4(probe);
            const Entry* want = brute(probe);
            mismatches += ipf_rx_match(head, &k) != (want == nullptr ? nullptr : &want->nodes[0]);
        }
    }
    KT_EXPECT_EQ(mismatches, 0);
    for (Entry& e : entries) {
        if (!e.live) continue;
        KT_EXPECT_EQ(ipf_rx_delete(head, &e.addr, &e.mask), &e.nodes[0]);
        e.live = false;
    }
    ipf_rx_freehead(head);
    ipf_rx_destroy(ctx);
}

KTEST(lookup_board, pool_by_name_answers_searches) {
    static ipf_main_soft storage;
    ipf_main_soft* softc = ipf_create_all(&storage);
    KT_ASSERT_TRUE(softc != nullptr);
    KT_ASSERT_EQ(ipf_init_all(softc), 0);
    auto* softp = static_cast<ipf_pool_softc*>(ipf_lookup_backend_soft(softc, IPLT_POOL));
    KT_ASSERT_TRUE(softp != nullptr);
    ipf_lookup_op op;
    libkern::memset(&op, 0, sizeof op);
    op.iplo_type = IPLT_POOL;
    // The count of 3 includes the terminating zero.
    libkern::memcpy(op.iplo_name, "42", 3);
    KT_ASSERT_EQ(ipf_pool_table_add(softc, softp, &op), 0);
    auto* ipo = static_cast<ipf_pool*>(ipf_pool_find(softp, 0, "42"));
    KT_ASSERT_TRUE(ipo != nullptr);
    // 198.51.100.0/24 matching, 198.51.100.64/26 an exception inside it.
    const struct {
        uint32_t a;
        int bits, info;
    } nodes[] = {{0xc6336400u, 24, 0}, {0xc6336440u, 26, 1}};
    for (const auto& n : nodes) {
        // Comes from the radix allocator because the nodes are left for ipf_pool_table_del to
        // release.
        auto* x = static_cast<ipf_pool_node*>(ipf_rx_zalloc(sizeof(ipf_pool_node)));
        KT_ASSERT_TRUE(x != nullptr);
        x->ipn_addr = key4(n.a);
        x->ipn_mask = key4(mask_of(n.bits));
        x->ipn_info = n.info;
        x->ipn_owner = ipo;
        x->ipn_ref = 1;
        KT_ASSERT_TRUE(ipf_rx_addroute(ipo->ipo_head, &x->ipn_addr, &x->ipn_mask, x->ipn_nodes) != nullptr);
        // ipo_tail holds the address of the last next pointer. Saving it in ipn_pnext lets a node
        // unlink itself without walking the list.
        x->ipn_pnext = ipo->ipo_tail;
        *ipo->ipo_tail = x;
        ipo->ipo_tail = &x->ipn_next;
        // Kept in step by hand, since the node bypasses the pool's own insert; the count must fall
        // back to zero at the end.
        softp->ipls_nodes++;
    }
    ipf_lookupfunc_t fn = nullptr;
    void* p = ipf_lookup_res_num(softc, 0, IPLT_POOL, 42, &fn);
    KT_ASSERT_TRUE(p == ipo);
    KT_ASSERT_TRUE(fn == &ipf_pool_search);
    // A search answers 0 for a match and 1 for none. Host 65 lies in the /26 exception (64 to 127)
    // and gives 1, host 128 is past it and matches the /24, and the last address is in no node.
    const struct {
        uint32_t a;
        int want;
    } rows[] = {{0xc6336401u, 0}, {0xc6336441u, 1}, {0xc6336480u, 0}, {0xcb007101u, 1}};
    for (const auto& r : rows) {
        uint32_t a = net32(r.a);
        KT_EXPECT_EQ(fn(softc, p, 4, &a, 60), r.want);
    }
    // The list's first node is the /24. It answered two of the searches at 60 bytes each; the one
    // for host 65 went to the /26.
    KT_EXPECT_EQ(ipo->ipo_list->ipn_bytes, 120u);
    // Gives back the pool obtained by ipf_lookup_res_num before the table is deleted, so the
    // counts below can reach zero.
    ipf_lookup_deref(softc, IPLT_POOL, p);
    KT_EXPECT_EQ(ipf_pool_table_del(softc, softp, &op), 0);
    KT_EXPECT_EQ(softp->ipls_nodes, 0u);
    KT_EXPECT_EQ(softp->ipls_pools, 0u);
    softc->running = -1;
    KT_EXPECT_EQ(ipf_fini_all(softc), 0);
    ipf_destroy_all(softc);
}
