// Hash tables and destination lists through the lookup device: changes
// need a descriptor open for writing and the firewall authorization, an
// anonymous table's name comes back in the request, rules resolve both
// kinds by name with the right match function, iteration tokens hold
// references that deleting the token gives back, and a flush of every
// type counts both kinds.
#include <sys/mman.h>

#include "netinet/tests/ip_lookup_ht_world.h"
#include "netinet/ip_dstlist.h"
#include "netinet/ip_htable.h"
#include "netinet/ip_nat.h"
#include "sys/file.h"

using namespace lookup_test;

namespace {

class LookupDevice : public World {
protected:
    // The defaults describe a caller with uid 0 and a descriptor open for both reading and
    // writing. The uid argument is separate from the credentials that as_user and as_root switch,
    // so a test that plays an ordinary user may have to change both.
    int ioctl(uint32_t cmd, void* data, int mode = FREAD | FWRITE, int uid = 0) {
        return ipf_lookup_ioctl(softc, data, cmd, mode, uid, curlwp);
    }
    // One iteration step of `type` in user memory; the record lands in out.
    int iter(int type, uint8_t what, const char* name, uint8_t* out, uint32_t* token_type) {
        auto* it = reinterpret_cast<ipf_lookup_iter*>(user_alloc(sizeof(ipf_lookup_iter)));
        // One record per call, so each successful step moves the token on by a single item.
        it->ili_nitems = 1;
        it->ili_key = IPFGENITER_LOOKUP;
        it->ili_type = static_cast<uint8_t>(type);
        it->ili_otype = what;
        it->ili_unit = 0;
        // user_alloc returns zeroed memory, so stopping one byte short of the field keeps the name
        // terminated.
        strncpy(it->ili_name, name, sizeof it->ili_name - 1);
        // ua keeps only the low 32 bits of the pointer, so out must come from user_alloc, which
        // maps below 4 GiB.
        it->ili_data = ua(out);
        ipf_obj obj{};
        obj.ipfo_rev = IPFILTER_VERSION;
        obj.ipfo_size = sizeof *it;
        obj.ipfo_ptr = ua(it);
        obj.ipfo_type = IPFOBJ_LOOKUPITER;
        *token_type = ipf_lookup_iter_tokentype(it);
        // FREAD is enough here: iterating changes no table, unlike the add requests, which are
        // refused without FWRITE.
        const int e = ioctl(IPFC_LOOKUP_ITER, &obj, FREAD);
        // The length mirrors user_alloc, which maps 4096 bytes more than it was asked for. The
        // token type was worked out beforehand because it is read from this record.
        munmap(it, sizeof(*it) + 4096);
        return e;
    }
};

TEST_F(LookupDevice, HashTablesAndListsAsUserAndRoot) {
    auto* trec = reinterpret_cast<ipf_htable_wire*>(user_alloc(sizeof(ipf_htable_wire)));
    trec->iph_size = 5;
    trec->iph_type = IPHASH_LOOKUP;
    auto* erec = reinterpret_cast<ipf_htable_entry_wire*>(user_alloc(sizeof(ipf_htable_entry_wire)));
    erec->ipe_family = AF_INET;
    erec->ipe_addr[0] = ip4("10.0.0.0");
    erec->ipe_mask[0] = ip4("255.0.0.0");
    auto* lrec = reinterpret_cast<ipf_dstlist_wire*>(user_alloc(sizeof(ipf_dstlist_wire)));
    lrec->ipld_policy = IPLDP_ROUNDROBIN;
    auto* nrec = reinterpret_cast<ipf_dest_wire*>(user_alloc(sizeof(ipf_dest_wire)));
    nrec->fd_word = AF_INET << 8 | 8;
    nrec->fd_ip6[0] = ip4("198.51.100.1");
    nrec->fd_name = -1;

    // The name is left empty because IPOOL_ANON has the kernel choose one and write it into this
    // very struct, which the loop below passes by pointer.
    ipf_lookup_op table = op_of(IPLT_HASH, 0, "", sizeof(*trec), trec);
    table.iplo_arg = IPOOL_ANON;
    ipf_lookup_op list = op_of(IPLT_DSTLIST, 0, "hops", sizeof(*lrec), lrec);
    struct {
        const char* what;
        ipf_lookup_op* op;
    } adds[] = {{"hash table", &table}, {"destination list", &list}};
    // Both refusals return EPERM, so last_error is what tells a missing authorization from a
    // descriptor not open for writing. The add that succeeds comes last.
    for (const auto& a : adds) {
        SCOPED_TRACE(a.what);
        as_user();
        EXPECT_EQ(ioctl(IPFC_LOOKUP_ADDTABLE, a.op), EPERM);
        EXPECT_EQ(softc->last_error, IPFL_ERR_NOAUTH);
        as_root();
        EXPECT_EQ(ioctl(IPFC_LOOKUP_ADDTABLE, a.op, FREAD), EPERM);
        EXPECT_EQ(softc->last_error, IPFL_ERR_NOWRITE);
        ASSERT_EQ(ioctl(IPFC_LOOKUP_ADDTABLE, a.op), 0);
    }
    EXPECT_STREQ(table.iplo_name, "2147483649") << "the chosen name comes back";

    // Built only now, since table.iplo_name holds the chosen name only after the add.
    ipf_lookup_op entry = op_of(IPLT_HASH, 0, table.iplo_name, sizeof(*erec), erec);
    ipf_lookup_op hop = op_of(IPLT_DSTLIST, 0, "hops", sizeof(*nrec), nrec);
    as_user();
    EXPECT_EQ(ioctl(IPFC_LOOKUP_ADDNODE, &entry, FREAD | FWRITE, 1000), EPERM);
    EXPECT_EQ(ioctl(IPFC_LOOKUP_ADDNODE, &hop, FREAD | FWRITE, 1000), EPERM);
    as_root();
    ASSERT_EQ(ioctl(IPFC_LOOKUP_ADDNODE, &entry), 0);
    ASSERT_EQ(ioctl(IPFC_LOOKUP_ADDNODE, &hop), 0);

    // Rules find both by name; a table's match function is the probe.
    ipf_lookupfunc_t fn = nullptr;
    void* t = ipf_lookup_res_name(softc, 0, IPLT_HASH, "2147483649", &fn);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(fn, ipf_iphmfindip);
    EXPECT_EQ(ipf_lookup_res_num(softc, 0, IPLT_HASH, 2147483649u, nullptr), t);
    EXPECT_EQ(ipf_lookup_find_htable(softc, 0, "2147483649"), t);
    // One reference is the table's own, and ipf_lookup_res_name and ipf_lookup_res_num took one
    // each. ipf_lookup_find_htable returned the same table without taking any.
    EXPECT_EQ(static_cast<ipf_htable*>(t)->iph_ref, 3);
    uint32_t a = ip4("10.2.3.4");
    EXPECT_EQ(fn(softc, t, 4, &a, 40), 0);
    void* l = ipf_lookup_res_name(softc, 0, IPLT_DSTLIST, "hops", &fn);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(fn(softc, l, 4, &a, 40), -1) << "a list matches no address";
    ipf_pktinfo fin{};
    fin.pi_main_soft = softc;
    fin.pi_family = AF_INET;
    uint32_t hopaddr = 0;
    // With a single node in the list, round robin can only give that one.
    EXPECT_EQ(ipf_dstlist_select_node(&fin, l, &hopaddr, nullptr), 0);
    EXPECT_EQ(hopaddr, ip4("198.51.100.1"));

    // Iteration holds what it stands on until its token goes.
    uint8_t* out = user_alloc(sizeof(ipf_htable_wire));
    // The token types are kept because IPFC_TOKEN_DEL names the token to delete by them.
    uint32_t tt = 0, lt = 0;
    ASSERT_EQ(iter(IPLT_HASH, IPFLOOKUPITER_LIST, "", out, &tt), 0);
    EXPECT_STREQ(reinterpret_cast<ipf_htable_wire*>(out)->iph_name, "2147483649");
    // The fourth reference belongs to the iteration token, which stands on this table.
    EXPECT_EQ(static_cast<ipf_htable*>(t)->iph_ref, 4);
    ASSERT_EQ(iter(IPLT_DSTLIST, IPFLOOKUPITER_NODE, "hops", out, &lt), 0);
    // One reference is the list's own and the other is the token's, here on the node and not on
    // the list.
    EXPECT_EQ(reinterpret_cast<ipf_dstlist_node_wire*>(out)->ipfd_ref, 2);
    EXPECT_EQ(ioctl(IPFC_TOKEN_DEL, &tt, FREAD), 0);
    EXPECT_EQ(ioctl(IPFC_TOKEN_DEL, &lt, FREAD), 0);
    EXPECT_EQ(static_cast<ipf_htable*>(t)->iph_ref, 3);
    EXPECT_EQ(static_cast<ipf_dstlist*>(l)->ipld_dests[0]->ipfd_ref, 1);

    // The rules let go; a flush of every type takes both.
    ipf_lookup_deref(softc, IPLT_HASH, t);
    // Two releases for the hash table, matching the lookups by name and by number; the list was
    // resolved once and is released once.
    ipf_lookup_deref(softc, IPLT_HASH, t);
    ipf_lookup_deref(softc, IPLT_DSTLIST, l);
    // Only the table's own reference is left, so the flush can free it. From there on t and l must
    // not be followed, and the last check goes by name instead.
    EXPECT_EQ(static_cast<ipf_htable*>(t)->iph_ref, 1);
    ipf_lookup_flush all{IPLT_ALL, IPL_LOGALL, 0, 0, {}};
    as_user();
    EXPECT_EQ(ioctl(IPFC_LOOKUP_FLUSH, &all), EPERM);
    as_root();
    ASSERT_EQ(ioctl(IPFC_LOOKUP_FLUSH, &all), 0);
    // One hash table and one destination list make two. Their entry and node are not counted.
    EXPECT_EQ(all.iplf_count, 2u);
    EXPECT_EQ(ipf_lookup_find_htable(softc, 0, "2147483649"), nullptr);
    for (void* p : {static_cast<void*>(trec), static_cast<void*>(erec), static_cast<void*>(lrec),
                    static_cast<void*>(nrec), static_cast<void*>(out)})
        munmap(p, 4096);
}

}  // namespace
