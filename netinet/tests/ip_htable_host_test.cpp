// Lookup hash tables over a whole filter instance: longest-mask-first
// probes in address tables of several bucket counts, group maps into the
// rule groups, anonymous names, bucket counts the board could not hold,
// every request's refusals with its last error, deletion with revival,
// expiry in filter ticks, flushes, and iteration as root and as an
// ordinary user (kernel addresses shown to root only).
#include <sys/mman.h>

#include <functional>
#include <optional>
#include <vector>

#include "netinet/tests/ip_lookup_ht_world.h"
#include "netinet/ip_fil_rule.h"
#include "netinet/ip_htable.h"

using namespace lookup_test;

namespace {

// Each test drives one table context, made fresh on top of the filter instance that World
// supplies, by filling a user-side record, wrapping it in a lookup request and calling the
// request's function directly. The helpers share one table record and one entry record, so each
// call overwrites what the last one left there. Results are checked three ways: the returned
// error, the last error kept in softc, and the counters and lists in ctx. Those per-unit arrays
// are indexed by unit plus one, so unit 0 is slot 1 and unit 2 is slot 3.
class Htable : public World {
protected:
    void SetUp() override {
        // World has to be up first, because creating and initialising the table context both take
        // its softc.
        World::SetUp();
        ctx = static_cast<ipf_htable_softc*>(ipf_htable_soft_create(softc));
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(ipf_htable_soft_init(softc, ctx), 0);
        rec = reinterpret_cast<ipf_htable_wire*>(user_alloc(sizeof(ipf_htable_wire)));
        ent = reinterpret_cast<ipf_htable_entry_wire*>(user_alloc(sizeof(ipf_htable_entry_wire)));
    }
    void TearDown() override {
        // Several tests end with tables and entries still in ctx, so fini runs on a populated
        // context. It must come before destroy, and both before World::TearDown, since they still
        // use softc.
        ipf_htable_soft_fini(softc, ctx);
        ipf_htable_soft_destroy(softc, ctx);
        munmap(rec, sizeof(*rec) + 4096);
        munmap(ent, sizeof(*ent) + 4096);
        World::TearDown();
    }

    // Writes the unit into both the record and the request, because a request whose two units
    // differ is refused. The arg value carries the direction flags of a group map or the request
    // for an anonymous name. The request is copied to out even on failure, and for an anonymous
    // table that copy is where the chosen name is read.
    int add_table(const char* name, uint32_t size = 7, uint32_t type = IPHASH_LOOKUP, int unit = 0,
                  uint32_t arg = 0, uint32_t flags = 0, ipf_lookup_op* out = nullptr) {
        memset(rec, 0, sizeof(*rec));
        rec->iph_size = size;
        rec->iph_unit = unit;
        rec->iph_type = type;
        rec->iph_flags = flags;
        ipf_lookup_op op = op_of(IPLT_HASH, unit, name, sizeof(*rec), rec);
        op.iplo_arg = arg;
        int e = ipf_htable_table_add(softc, ctx, &op);
        if (out != nullptr) *out = op;
        return e;
    }
    // The request holds the address of ent, not its contents, so ent must be filled before the
    // call that uses it. One request can be sent again after ent is refilled.
    ipf_lookup_op entry_op(const char* table, int unit = 0) {
        return op_of(IPLT_HASH, unit, table, sizeof(*ent), ent);
    }
    // The address is stored as given, without applying the mask, so tests can pass host bits and
    // leave the masking to the table code. An expire of 0 means the entry has no lifetime.
    void fill4(const char* addr, const char* mask, uint32_t expire = 0, const char* group = "") {
        memset(ent, 0, sizeof(*ent));
        ent->ipe_family = AF_INET;
        ent->ipe_addr[0] = ip4(addr);
        ent->ipe_mask[0] = ip4(mask);
        ent->ipe_die = expire;
        strncpy(ent->ipe_group, group, 15);
    }
    void fill6(const ipf_addr& a, int bits) {
        memset(ent, 0, sizeof(*ent));
        ent->ipe_family = AF_INET6;
        ipf_addr m = mask6(bits);
        memcpy(ent->ipe_addr, a.i6, 16);
        memcpy(ent->ipe_mask, m.i6, 16);
    }
    int add4(const char* table, const char* addr, const char* mask, uint32_t expire = 0, const char* group = "",
             int uid = 0) {
        fill4(addr, mask, expire, group);
        ipf_lookup_op op = entry_op(table);
        return ipf_htable_node_add(softc, ctx, &op, uid);
    }
    int del4(const char* table, const char* addr, const char* mask, int uid = 0) {
        fill4(addr, mask);
        ipf_lookup_op op = entry_op(table);
        return ipf_htable_node_del(softc, ctx, &op, uid);
    }
    // Finds live tables only: one that was deleted but is still referenced gives null here, while
    // ipf_htable_exists still returns it.
    ipf_htable* table(const char* name, int unit = 0) { return ipf_htable_find(ctx, unit, name); }
    // Returns 0 when some entry contains the address and 1 when none does; the function beneath
    // gives -1 for a null table or address. The byte count is added to the entry that answered.
    int find4(ipf_htable* t, const char* a, uint32_t bytes = 60) {
        uint32_t x = ip4(a);
        return ipf_iphmfindip(softc, t, 4, &x, bytes);
    }
    // Looks up one exact address and mask pair, not the longest match, and leaves the hit counters
    // alone, so a test can fetch an entry and then count lookups against it. Gives null when the
    // entry is absent.
    ipf_htable_entry* entry4(ipf_htable* t, const char* addr, const char* mask) {
        ipf_htable_entry k{};
        k.ipe_family = AF_INET;
        k.ipe_addr.i6[0] = ip4(addr);
        k.ipe_mask.i6[0] = ip4(mask);
        return ipf_htent_find(t, &k);
    }

    ipf_htable_softc* ctx = nullptr;
    ipf_htable_wire* rec = nullptr;
    ipf_htable_entry_wire* ent = nullptr;
};

// The longest containing entry answers, whatever the bucket count (one
// bucket puts every entry on one chain).
TEST_F(Htable, LongestMaskAnswersFirst) {
    // Every round reuses the name "t", so the table has to be deleted at the end of the round or
    // the next add would fail with EEXIST.
    for (uint32_t size : {1u, 2u, 7u, 1021u}) {
        SCOPED_TRACE(size);
        ASSERT_EQ(add_table("t", size), 0);
        ipf_htable* t = table("t");
        ASSERT_NE(t, nullptr);
        // Added shortest first, so insertion order cannot be what wins.
        ASSERT_EQ(add4("t", "10.0.0.0", "255.0.0.0"), 0);
        ASSERT_EQ(add4("t", "10.1.0.0", "255.255.0.0"), 0);
        ASSERT_EQ(add4("t", "10.1.2.3", "255.255.255.255"), 0);
        struct {
            const char* addr;
            int result;
            const char* net;
            const char* mask;
        } rows[] = {
            {"10.1.2.3", 0, "10.1.2.3", "255.255.255.255"},
            {"10.1.2.4", 0, "10.1.0.0", "255.255.0.0"},
            {"10.2.3.4", 0, "10.0.0.0", "255.0.0.0"},
            {"11.0.0.1", 1, nullptr, nullptr},
            {"9.255.255.255", 1, nullptr, nullptr},
        };
        for (const auto& r : rows) {
            SCOPED_TRACE(r.addr);
            ipf_htable_entry* hit = r.net != nullptr ? entry4(t, r.net, r.mask) : nullptr;
            const uint64_t hits = hit != nullptr ? hit->ipe_hits : 0;
            const uint64_t bytes = hit != nullptr ? hit->ipe_bytes : 0;
            EXPECT_EQ(find4(t, r.addr, 84), r.result);
            if (hit != nullptr) {
                EXPECT_EQ(hit->ipe_hits, hits + 1);
                EXPECT_EQ(hit->ipe_bytes, bytes + 84);
            }
        }
        // Deleting the /16 leaves the /8 answering for its addresses.
        ASSERT_EQ(del4("t", "10.1.0.0", "255.255.0.0"), 0);
        ipf_htable_entry* eight = entry4(t, "10.0.0.0", "255.0.0.0");
        const uint64_t h = eight->ipe_hits;
        EXPECT_EQ(find4(t, "10.1.2.4"), 0);
        EXPECT_EQ(eight->ipe_hits, h + 1);
        // A table is deleted by unit and name, so the request carries no record. Two entries are
        // still in it, and the node count falling to 0 shows that they go with the table.
        ipf_lookup_op del = op_of(IPLT_HASH, 0, "t", 0, nullptr);
        ASSERT_EQ(ipf_htable_table_del(softc, ctx, &del), 0);
        EXPECT_EQ(ctx->ipf_nhtables[1], 0u);
        EXPECT_EQ(ctx->ipf_nhtnodes[1], 0u);
    }
}

// One table holds entries of both families, and the hit count of the /48 tells its answers from
// those of the /32 around it.
TEST_F(Htable, Ipv6LongestMaskAndOtherVersions) {
    ASSERT_EQ(add_table("six", 5), 0);
    ipf_htable* t = table("six");
    const ipf_addr net32 = ip6({0x2001, 0xdb8});
    const ipf_addr net48 = ip6({0x2001, 0xdb8, 1});
    fill6(net32, 32);
    ipf_lookup_op op = entry_op("six");
    ASSERT_EQ(ipf_htable_node_add(softc, ctx, &op, 0), 0);
    fill6(net48, 48);
    ASSERT_EQ(ipf_htable_node_add(softc, ctx, &op, 0), 0);
    // This rewrites the shared ent as an IPv4 record, which is harmless because both IPv6 entries
    // have already been added.
    ASSERT_EQ(add4("six", "10.0.0.0", "255.0.0.0"), 0);

    ipf_htable_entry k{};
    k.ipe_family = AF_INET6;
    k.ipe_addr = net48;
    k.ipe_mask = mask6(48);
    ipf_htable_entry* e48 = ipf_htent_find(t, &k);
    ASSERT_NE(e48, nullptr);
    ipf_addr in48 = ip6({0x2001, 0xdb8, 1, 0, 0, 0, 0, 5});
    ipf_addr in32 = ip6({0x2001, 0xdb8, 2, 0, 0, 0, 0, 5});
    ipf_addr out = ip6({0x2001, 0xdb9});
    EXPECT_EQ(ipf_iphmfindip(softc, t, 6, &in48, 100), 0);
    EXPECT_EQ(e48->ipe_hits, 1u);
    EXPECT_EQ(ipf_iphmfindip(softc, t, 6, &in32, 100), 0);
    // The count stays at 1, so the second address, which differs from the /48 in its third group,
    // was answered by the /32.
    EXPECT_EQ(e48->ipe_hits, 1u);
    EXPECT_EQ(ipf_iphmfindip(softc, t, 6, &out, 100), 1);
    // An IPv4 address whose bits an IPv6 entry would hold is not matched by it.
    uint32_t v4 = net32.i6[0];
    EXPECT_EQ(ipf_iphmfindip(softc, t, 4, &v4, 0), 1);
    uint32_t ten = ip4("10.9.9.9");
    EXPECT_EQ(ipf_iphmfindip(softc, t, 5, &ten, 0), 1);
    EXPECT_EQ(ipf_iphmfindip(softc, t, 4, &ten, 0), 0);
    EXPECT_EQ(ipf_iphmfindip(softc, nullptr, 4, &ten, 0), -1);
    EXPECT_EQ(ipf_iphmfindip(softc, t, 4, nullptr, 0), -1);
}

// A group map sends an address to the group its entry names; the entry
// holds that group, and deleting the entry lets it go.
TEST_F(Htable, GroupMapEntriesNameRuleGroups) {
    // The direction travels in the request's argument, not in the record's flags; the table's own
    // flags and then its groups take it over.
    ASSERT_EQ(add_table("gm", 3, IPHASH_GROUPMAP, 0, 0, FR_INQUE), 0);
    ipf_htable* t = table("gm");
    EXPECT_EQ(ipf_htable_flags(t) & FR_INOUT, FR_INQUE);
    ASSERT_EQ(add4("gm", "192.168.0.0", "255.255.0.0", 0, "100"), 0);
    // An entry that could not have its group is refused, not kept pointing nowhere.
    EXPECT_EQ(add4("gm", "172.16.0.0", "255.240.0.0", 0, ""), EINVAL);
    EXPECT_EQ(softc->last_error, IPHT_ERR_ENTRY_GROUP);
    EXPECT_EQ(ctx->ipf_nhtnodes[1], 1u);
    ASSERT_EQ(add4("gm", "192.168.5.0", "255.255.255.0", 0, "200"), 0);
    // The first address is in both networks and must get the /24's group "200"; the second is only
    // in the /16 and gets "100"; the third is in neither and gets null.
    uint32_t a = ip4("192.168.5.5"), b = ip4("192.168.6.1"), c = ip4("10.0.0.1");
    ipf_group* g200 = ipf_iphmfindgroup(softc, t, &a);
    ipf_group* g100 = ipf_iphmfindgroup(softc, t, &b);
    ASSERT_NE(g200, nullptr);
    ASSERT_NE(g100, nullptr);
    EXPECT_STREQ(g200->fg_name, "200");
    EXPECT_STREQ(g100->fg_name, "100");
    EXPECT_EQ(g100->fg_flags, FR_INQUE);
    EXPECT_EQ(ipf_iphmfindgroup(softc, t, &c), nullptr);
    EXPECT_EQ(ipf_iphmfindgroup(softc, nullptr, &a), nullptr);
    // The group is the filter's own, in unit 0 of the active set.
    ipf_group** gp = &softc->groups[0][softc->active];
    bool listed = false;
    for (ipf_group* g = *gp; g != nullptr; g = g->fg_next) listed |= g == g100;
    EXPECT_TRUE(listed);
    ASSERT_EQ(del4("gm", "192.168.0.0", "255.255.0.0"), 0);
    // The entry held the last reference to group "100", so g100 may point to freed memory by now.
    // The list is therefore searched by name and not by pointer.
    for (ipf_group* g = *gp; g != nullptr; g = g->fg_next) EXPECT_STRNE(g->fg_name, "100");
    EXPECT_EQ(ipf_iphmfindgroup(softc, t, &b), nullptr);
    // An address table keeps no group even when the record names one.
    ASSERT_EQ(add_table("plain"), 0);
    ASSERT_EQ(add4("plain", "10.0.0.0", "255.0.0.0", 0, "300"), 0);
    ipf_htable_entry* e = entry4(table("plain"), "10.0.0.0", "255.0.0.0");
    EXPECT_EQ(e->ipe_group, nullptr);
    EXPECT_EQ(e->ipe_group_name[0], '\0');
}

// The names are decimal numbers counting up from 2147483649, which is 2^31 + 1. The scan takes the
// lowest one free in the unit, and the caller learns it from the request's name field.
TEST_F(Htable, AnonymousTablesTakeTheFirstFreeNumber) {
    ipf_lookup_op a, b, c;
    ASSERT_EQ(add_table("", 3, IPHASH_LOOKUP, 0, IPOOL_ANON, 0, &a), 0);
    ASSERT_EQ(add_table("", 3, IPHASH_LOOKUP, 0, IPOOL_ANON, 0, &b), 0);
    EXPECT_STREQ(a.iplo_name, "2147483649");
    EXPECT_STREQ(b.iplo_name, "2147483650");
    ipf_htable* ta = table("2147483649");
    ASSERT_NE(ta, nullptr);
    // The caller asked for an anonymous table through the argument alone; the stored type gains
    // the IPHASH_ANON bit.
    EXPECT_EQ(ta->iph_type, IPHASH_LOOKUP | IPHASH_ANON);
    // Another unit has its own numbers.
    ASSERT_EQ(add_table("", 3, IPHASH_LOOKUP, 1, IPOOL_ANON, 0, &c), 0);
    EXPECT_STREQ(c.iplo_name, "2147483649");
    // A freed number is taken again.
    ipf_lookup_op del = op_of(IPLT_HASH, 0, "2147483649", 0, nullptr);
    ASSERT_EQ(ipf_htable_table_del(softc, ctx, &del), 0);
    ASSERT_EQ(add_table("", 3, IPHASH_LOOKUP, 0, IPOOL_ANON, 0, &a), 0);
    EXPECT_STREQ(a.iplo_name, "2147483649");
    // A user's name in the number range is one the scan steps over.
    ASSERT_EQ(add_table("2147483651"), 0);
    ASSERT_EQ(add_table("", 3, IPHASH_LOOKUP, 0, IPOOL_ANON, 0, &a), 0);
    EXPECT_STREQ(a.iplo_name, "2147483652");
}

// Bucket counts whose array the board's 32-bit sizes cannot hold are
// allocation failures; nothing is left behind.
TEST_F(Htable, BucketCountsThatOverflowAreRefused) {
    // With four-byte bucket pointers, 0x40000000 buckets need 0x100000000 bytes, one more than a
    // 32-bit size can express, so this is the smallest count that overflows. Zero is refused as an
    // invalid argument and does not count as an allocation failure. The last row shows that the
    // name is still free after the refusals.
    struct {
        uint32_t size;
        int error;
        int last;
    } rows[] = {
        {0, EINVAL, 30025},
        {0x40000000u, ENOMEM, 30006},
        {0x80000000u, ENOMEM, 30006},
        {0xffffffffu, ENOMEM, 30006},
        {1, 0, 0},
    };
    uint32_t nomem = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.size);
        // Success leaves last_error as it was, so it is cleared for the final row, which expects
        // 0.
        softc->last_error = 0;
        EXPECT_EQ(add_table("big", r.size), r.error);
        EXPECT_EQ(softc->last_error, r.last);
        if (r.error == ENOMEM) nomem++;
        EXPECT_EQ(ctx->ipht_nomem[1], nomem);
        EXPECT_EQ(ctx->ipf_nhtables[1], r.error == 0 ? 1u : 0u);
        EXPECT_EQ(table("big") != nullptr, r.error == 0);
    }
}

TEST_F(Htable, AllocationFailuresLeaveNothing) {
    struct {
        size_t size;
        int last;
    } rows[] = {
        {sizeof(ipf_htable_wire), 30002},      // the copy of the record
        {sizeof(ipf_htable), 30002},           // the table
        {5 * sizeof(ipf_htable_entry*), 30006},  // its buckets
    };
    for (const auto& r : rows) {
        // The allocation to fail is picked by its exact size, so each row relies on no earlier
        // allocation in the add having that same size. The bucket row's 5 must match the bucket
        // count passed to add_table.
        fail_size = r.size;
        EXPECT_EQ(add_table("t", 5), ENOMEM);
        EXPECT_EQ(softc->last_error, r.last);
        EXPECT_EQ(table("t"), nullptr);
        EXPECT_EQ(ctx->ipf_nhtables[1], 0u);
    }
    // SIZE_MAX matches no real request and so turns the failures off.
    fail_size = SIZE_MAX;
    ASSERT_EQ(add_table("t", 5), 0);
    fail_size = sizeof(ipf_htable_entry);
    EXPECT_EQ(add4("t", "10.0.0.0", "255.0.0.0"), ENOMEM);
    EXPECT_EQ(ctx->ipf_nhtnodes[1], 0u);
    EXPECT_EQ(table("t")->iph_list, nullptr);
    // Three failed table adds and one failed entry add share this counter.
    EXPECT_EQ(ctx->ipht_nomem[1], 4u);
    fail_size = SIZE_MAX;
    EXPECT_EQ(add4("t", "10.0.0.0", "255.0.0.0"), 0);
}

// Each request's refusals, with the last error each stores.
TEST_F(Htable, RequestRefusals) {
    // The rows run against this one table and its one entry, which belongs to user 1000, and they
    // count on every refusal leaving both in place.
    ASSERT_EQ(add_table("t"), 0);
    ASSERT_EQ(add4("t", "10.1.0.0", "255.255.0.0", 0, "", 1000), 0);
    struct Row {
        const char* what;
        int error;
        int last;
        std::function<int()> run;
    };
    Row rows[] = {
        {"table: wrong size", EINVAL, 30024, [&] {
             ipf_lookup_op op = op_of(IPLT_HASH, 0, "u", sizeof(*rec) - 1, rec);
             return ipf_htable_table_add(softc, ctx, &op);
         }},
        {"table: record unreadable", EFAULT, 30003, [&] {
             ipf_lookup_op op = op_of(IPLT_HASH, 0, "u", sizeof(*rec), rec);
             op.iplo_struct = kBadUser;
             return ipf_htable_table_add(softc, ctx, &op);
         }},
        {"table: units differ", EINVAL, 30005, [&] {
             // The record is filled by hand because add_table would put the same unit in both
             // places; here the record says 3 and the request 0.
             memset(rec, 0, sizeof(*rec));
             rec->iph_size = 7;
             rec->iph_unit = 3;
             ipf_lookup_op op = op_of(IPLT_HASH, 0, "u", sizeof(*rec), rec);
             return ipf_htable_table_add(softc, ctx, &op);
         }},
        {"table: name taken", EEXIST, 30017, [&] { return add_table("t"); }},
        {"table del: none", ESRCH, 30007, [&] {
             ipf_lookup_op op = op_of(IPLT_HASH, 0, "nosuch", 0, nullptr);
             return ipf_htable_table_del(softc, ctx, &op);
         }},
        {"entry: wrong size", EINVAL, 30018, [&] {
             ipf_lookup_op op = entry_op("t");
             op.iplo_size = 116;
             return ipf_htable_node_add(softc, ctx, &op, 0);
         }},
        {"entry: record unreadable", EFAULT, 30019, [&] {
             ipf_lookup_op op = entry_op("t");
             op.iplo_struct = kBadUser;
             return ipf_htable_node_add(softc, ctx, &op, 0);
         }},
        {"entry: no table", ESRCH, 30020, [&] { return add4("nosuch", "10.0.0.0", "255.0.0.0"); }},
        {"entry: masked key exists", EEXIST, 30021, [&] { return add4("t", "10.1.2.3", "255.255.0.0"); }},
        {"entry: mask with holes", EINVAL, IPHT_ERR_ENTRY_MASK, [&] { return add4("t", "10.0.0.0", "255.0.255.0"); }},
        {"entry: IPv6 mask with holes", EINVAL, IPHT_ERR_ENTRY_MASK, [&] {
             fill6(ip6({0x2001}), 32);
             // A 32-bit mask fills only word 0. Setting word 2 as well leaves word 1 as a gap, so
             // the ones are no longer contiguous.
             ent->ipe_mask[2] = 0xffffffffu;
             ipf_lookup_op op = entry_op("t");
             return ipf_htable_node_add(softc, ctx, &op, 0);
         }},
        {"entry: unknown family", EINVAL, IPHT_ERR_ENTRY_MASK, [&] {
             fill4("10.0.0.0", "255.0.0.0");
             ent->ipe_family = 7;
             ipf_lookup_op op = entry_op("t");
             return ipf_htable_node_add(softc, ctx, &op, 0);
         }},
        {"entry del: wrong size", EINVAL, 30014, [&] {
             ipf_lookup_op op = entry_op("t");
             op.iplo_size = 124;
             return ipf_htable_node_del(softc, ctx, &op, 0);
         }},
        {"entry del: record unreadable", EFAULT, 30015, [&] {
             ipf_lookup_op op = entry_op("t");
             op.iplo_struct = kBadUser;
             return ipf_htable_node_del(softc, ctx, &op, 0);
         }},
        {"entry del: no table", ESRCH, 30016, [&] { return del4("nosuch", "10.1.0.0", "255.255.0.0"); }},
        {"entry del: no entry", ESRCH, 30022, [&] { return del4("t", "10.1.0.0", "255.255.255.0"); }},
        {"entry del: another user's", EACCES, 30023, [&] { return del4("t", "10.1.0.0", "255.255.0.0", 1001); }},
        {"statistics: wrong size", EINVAL, 30001, [&] {
             ipf_lookup_op op = op_of(IPLT_HASH, 0, "", 76, rec);
             return ipf_htable_stats_get(softc, ctx, &op);
         }},
        {"statistics: unwritable", EFAULT, 30013, [&] {
             ipf_lookup_op op = op_of(IPLT_HASH, 0, "", sizeof(ipf_htable_statistics), nullptr);
             op.iplo_struct = kBadUser;
             return ipf_htable_stats_get(softc, ctx, &op);
         }},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Neighbouring rows can expect the same code, so a value left from the row before could
        // hide an error that was never stored.
        softc->last_error = 0;
        EXPECT_EQ(r.run(), r.error);
        EXPECT_EQ(softc->last_error, r.last);
        // A refusal changes nothing.
        EXPECT_EQ(ctx->ipf_nhtables[1], 1u);
        EXPECT_EQ(ctx->ipf_nhtnodes[1], 1u);
    }
    // The owner and root may delete the entry.
    EXPECT_EQ(del4("t", "10.1.0.0", "255.255.0.0", 1000), 0);
    ASSERT_EQ(add4("t", "10.1.0.0", "255.255.0.0", 0, "", 1000), 0);
    EXPECT_EQ(del4("t", "10.1.9.9", "255.255.0.0", 0), 0);
    EXPECT_EQ(ctx->ipf_nhtnodes[1], 0u);
}

// Deleting a table that a rule holds empties and hides it; adding the
// name again revives the same table; the rule's last reference frees it.
TEST_F(Htable, DeletedTablesAreHiddenAndRevived) {
    ASSERT_EQ(add_table("r"), 0);
    ASSERT_EQ(add4("r", "10.0.0.0", "255.0.0.0"), 0);
    auto* held = static_cast<ipf_htable*>(ipf_htable_select_add_ref(ctx, 0, "r"));
    ASSERT_NE(held, nullptr);
    // One reference is the table's own and the other was taken by the select call, standing in for
    // a rule.
    EXPECT_EQ(held->iph_ref, 2);
    ipf_lookup_op del = op_of(IPLT_HASH, 0, "r", 0, nullptr);
    ASSERT_EQ(ipf_htable_table_del(softc, ctx, &del), 0);
    EXPECT_EQ(table("r"), nullptr);
    EXPECT_EQ(ipf_htable_exists(ctx, 0, "r"), held);
    EXPECT_EQ(held->iph_list, nullptr);
    // The held pointer stays usable after the deletion: a lookup through it simply misses, because
    // the entries are gone.
    EXPECT_EQ(find4(held, "10.1.1.1"), 1);
    EXPECT_EQ(ctx->ipf_nhtnodes[1], 0u);
    EXPECT_EQ(ipf_htable_table_del(softc, ctx, &del), ESRCH);

    // Adding the name succeeds where a live table would give EEXIST. The same object comes back
    // with two references as before, and the table is not counted a second time.
    ASSERT_EQ(add_table("r"), 0);
    EXPECT_EQ(table("r"), held);
    EXPECT_EQ(held->iph_ref, 2);
    EXPECT_EQ(ctx->ipf_nhtables[1], 1u);
    // Deleted again and the rule lets go: the table is freed (the
    // sanitizer sees any use after that).
    ASSERT_EQ(ipf_htable_table_del(softc, ctx, &del), 0);
    EXPECT_EQ(ipf_htable_deref(softc, ctx, held), 0);
    EXPECT_EQ(ctx->ipf_nhtables[1], 0u);
    EXPECT_EQ(ipf_htable_exists(ctx, 0, "r"), nullptr);
    EXPECT_EQ(ctx->ipf_htables[1], nullptr);
}

// The steps fit a clock starting at 1000 with two ticks for each unit of lifetime: 10 ends at 1000
// + 20 = 1020, 20 at 1040 and 30 at 1060. The entries are added out of expiry order, and each must
// survive the tick before its own.
TEST_F(Htable, EntriesExpireAtTheirTick) {
    ASSERT_EQ(add_table("x"), 0);
    ASSERT_EQ(add4("x", "10.0.0.0", "255.0.0.0", 30), 0);
    ASSERT_EQ(add4("x", "10.1.0.0", "255.255.0.0", 10), 0);
    ASSERT_EQ(add4("x", "10.2.0.0", "255.255.0.0", 0), 0);
    ASSERT_EQ(add4("x", "10.3.0.0", "255.255.0.0", 20), 0);
    ipf_htable* t = table("x");
    struct {
        u_int at;
        const char* gone;
        uint32_t left;
    } steps[] = {
        {1019, nullptr, 4}, {1020, "10.1.0.0", 3}, {1039, nullptr, 3}, {1040, "10.3.0.0", 2},
        {1059, nullptr, 2}, {1060, "10.0.0.0", 1}, {5000, nullptr, 1},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.at);
        softc->ticks = s.at;
        ipf_htable_expire(softc, ctx);
        EXPECT_EQ(ctx->ipf_nhtnodes[1], s.left);
        if (s.gone != nullptr) {
            EXPECT_EQ(entry4(t, s.gone, s.gone[3] == '0' ? "255.0.0.0" : "255.255.0.0"), nullptr);
        }
    }
    EXPECT_NE(entry4(t, "10.2.0.0", "255.255.0.0"), nullptr);
    // The entry with no lifetime is still in the table but was not on the expiry list, so the list
    // ends empty.
    EXPECT_EQ(ctx->ipf_node_explist, nullptr);
}

TEST_F(Htable, FlushRemovesEveryTableOfTheUnits) {
    ASSERT_EQ(add_table("a", 3, IPHASH_LOOKUP, 0), 0);
    ASSERT_EQ(add_table("b", 3, IPHASH_LOOKUP, 0), 0);
    ASSERT_EQ(add_table("c", 3, IPHASH_LOOKUP, 2), 0);
    ASSERT_EQ(add4("a", "10.0.0.0", "255.0.0.0"), 0);
    auto* held = static_cast<ipf_htable*>(ipf_htable_select_add_ref(ctx, 0, "b"));
    ipf_lookup_flush f{};
    f.iplf_type = IPLT_HASH;
    f.iplf_unit = 0;
    // "b" is still referenced: off its list, kept for the rule.
    EXPECT_EQ(ipf_htable_flush(softc, ctx, &f), 1u);
    EXPECT_EQ(ctx->ipf_htables[1], nullptr);
    EXPECT_NE(ctx->ipf_htables[3], nullptr);
    EXPECT_EQ(ctx->ipf_nhtnodes[1], 0u);
    EXPECT_EQ(held->iph_flags & IPHASH_DELETE, IPHASH_DELETE);
    // Dropping the rule's reference releases "b" itself, so the flush of all units that follows
    // has only "c" left to count.
    EXPECT_EQ(ipf_htable_deref(softc, ctx, held), 0);
    f.iplf_unit = IPL_LOGALL;
    EXPECT_EQ(ipf_htable_flush(softc, ctx, &f), 1u);
    for (uint32_t n : ctx->ipf_nhtables) EXPECT_EQ(n, 0u);
}

// Tables and entries one per call; kernel addresses only for root; an
// entry deleted while an iterator holds it ends the walk safely.
TEST_F(Htable, IterationShowsKernelAddressesOnlyToRoot) {
    ASSERT_EQ(add_table("one"), 0);
    ASSERT_EQ(add_table("two"), 0);
    ASSERT_EQ(add4("two", "10.0.0.0", "255.0.0.0"), 0);
    ASSERT_EQ(add4("two", "10.1.0.0", "255.255.0.0"), 0);
    ASSERT_EQ(add4("two", "10.2.0.0", "255.255.0.0"), 0);
    // This one buffer receives table records, entry records and statistics in turn, so each result
    // must be read or copied before the next call overwrites it.
    auto* out = user_alloc(sizeof(ipf_htable_wire));
    for (bool privileged : {true, false}) {
        SCOPED_TRACE(privileged);
        if (!privileged) as_user();
        ipf_token tok{};
        ipf_lookup_iter it{};
        it.ili_key = IPFGENITER_LOOKUP;
        it.ili_type = IPLT_HASH;
        it.ili_otype = IPFLOOKUPITER_LIST;
        it.ili_unit = 0;
        it.ili_data = ua(out);
        std::vector<std::string> names;
        // Tables come newest first, one for each call. The third call returns a blank record,
        // which is how the caller learns that the list has ended.
        for (int i = 0; i < 3; i++) {
            ASSERT_EQ(ipf_htable_iter_next(softc, ctx, &tok, &it), 0);
            auto* w = reinterpret_cast<ipf_htable_wire*>(out);
            names.emplace_back(w->iph_name);
            // Only the first record is checked for addresses: "two" has "one" after it, whereas
            // the last table's next pointer would be zero even for root.
            if (i == 0) {
                EXPECT_EQ(w->iph_table != 0, privileged);
                EXPECT_EQ(w->iph_next != 0, privileged);
                EXPECT_EQ(w->iph_size, 7u);
            }
        }
        EXPECT_EQ(names, (std::vector<std::string>{"two", "one", ""}));
        EXPECT_EQ(tok.ipt_complete, 1);
        EXPECT_EQ(tok.ipt_data, nullptr);
        // The iterator takes a reference on the table it stands on; a count of 1 shows that it was
        // given back when the walk moved past.
        EXPECT_EQ(table("one")->iph_ref, 1);

        // Entries, in insertion order.
        ipf_token etok{};
        it.ili_otype = IPFLOOKUPITER_NODE;
        strcpy(it.ili_name, "two");
        auto* e = reinterpret_cast<ipf_htable_entry_wire*>(out);
        ASSERT_EQ(ipf_htable_iter_next(softc, ctx, &etok, &it), 0);
        // 10.0.0.0/8 first, then (after the first round put it back last) the /16s.
        const uint32_t first = privileged ? ip4("10.0.0.0") : ip4("10.1.0.0");
        EXPECT_EQ(e->ipe_addr[0], first);
        EXPECT_EQ(e->ipe_owner != 0, privileged);
        EXPECT_EQ(e->ipe_ref, 2);
        // The held entry goes from its table: the walk ends there, and
        // the entry is freed with the token's reference.
        auto* held = static_cast<ipf_htable_entry*>(etok.ipt_data);
        // The address to delete is already a number, so the record is cleared through fill4 and
        // its two words are then set directly.
        fill4("0.0.0.0", "0.0.0.0");
        ent->ipe_addr[0] = first;
        ent->ipe_mask[0] = privileged ? ip4("255.0.0.0") : ip4("255.255.0.0");
        ipf_lookup_op dop = entry_op("two");
        ASSERT_EQ(ipf_htable_node_del(softc, ctx, &dop, 0), 0);
        EXPECT_EQ(held->ipe_ref, 1);
        // The entry has left its table but is still counted, because the token's reference keeps
        // it allocated. The next iteration call drops that reference, returns a blank record and
        // brings the count to 2.
        EXPECT_EQ(ctx->ipf_nhtnodes[1], 3u);
        ASSERT_EQ(ipf_htable_iter_next(softc, ctx, &etok, &it), 0);
        EXPECT_EQ(e->ipe_family, 0);
        EXPECT_EQ(ctx->ipf_nhtnodes[1], 2u);
        // Puts the deleted entry back at the end of the list, restoring the three entries that the
        // next round and the statistics check expect. It is also why the second round starts at
        // 10.1.0.0.
        ASSERT_EQ(add4("two", privileged ? "10.0.0.0" : "10.1.0.0", privileged ? "255.0.0.0" : "255.255.0.0"), 0);
        as_root();
    }
    // The statistics record, for both kinds of caller.
    auto* st = reinterpret_cast<ipf_htable_statistics*>(out);
    ipf_lookup_op op = op_of(IPLT_HASH, 0, "", sizeof(*st), st);
    ASSERT_EQ(ipf_htable_stats_get(softc, ctx, &op), 0);
    EXPECT_EQ(st->iphs_numtables, 2u);
    EXPECT_EQ(st->iphs_numnodes, 3u);
    EXPECT_NE(st->iphs_tables, 0u);
    as_user();
    ASSERT_EQ(ipf_htable_stats_get(softc, ctx, &op), 0);
    EXPECT_EQ(st->iphs_tables, 0u);
    as_root();
    // Refusals of iteration.
    ipf_token tok{};
    ipf_lookup_iter it{};
    it.ili_key = IPFGENITER_LOOKUP;
    it.ili_otype = IPFLOOKUPITER_NODE;
    strcpy(it.ili_name, "nosuch");
    it.ili_data = ua(out);
    EXPECT_EQ(ipf_htable_iter_next(softc, ctx, &tok, &it), ESRCH);
    EXPECT_EQ(softc->last_error, 30009);
    it.ili_otype = 2;
    EXPECT_EQ(ipf_htable_iter_next(softc, ctx, &tok, &it), EINVAL);
    EXPECT_EQ(softc->last_error, 30010);
    it.ili_otype = IPFLOOKUPITER_LIST;
    it.ili_data = kBadUser;
    // The copy out fails after the token has already moved to the first table, so the token still
    // owns a reference that must be dropped by hand.
    EXPECT_EQ(ipf_htable_iter_next(softc, ctx, &tok, &it), EFAULT);
    EXPECT_EQ(softc->last_error, 30011);
    // The token holds the first table; dropping it gives the reference back.
    ASSERT_NE(tok.ipt_data, nullptr);
    EXPECT_EQ(ipf_htable_iter_deref(softc, ctx, IPFLOOKUPITER_LIST, 0, tok.ipt_data), 0);
    EXPECT_EQ(ipf_htable_iter_deref(softc, ctx, IPFLOOKUPITER_LIST, 0, nullptr), EFAULT);
    // Unit 8 is out of range and is refused. The pointer passed here is still valid, because the
    // listed table keeps its own reference after the token's was returned.
    EXPECT_EQ(ipf_htable_iter_deref(softc, ctx, IPFLOOKUPITER_LIST, 8, tok.ipt_data), EINVAL);
    munmap(out, sizeof(ipf_htable_wire) + 4096);
}

}  // namespace
