// A 4.1-series caller walking the rules device's rule iterator and the
// NAT device's session iterator over a whole filter instance: every item
// comes back in the caller's own layout and size, into buffers filled
// with 0xAA so a current-layout record (larger, fields elsewhere) shows.
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "kern/tests/kauth_test_support.h"
#include "netinet/ip_fil.h"
#include "netinet/ip_fil_obj.h"
#include "netinet/ip_fil_rule.h"
#include "netinet/ip_nat.h"
#include "netinet/ip_nat_rec.h"
#include "netinet/tests/inet_host_setup.h"
#include "sys/file.h"
#include "tests/host/host_threads.h"

namespace {

uint8_t* user_alloc(size_t n, uint8_t fill = 0)
{
    void* p = mmap(nullptr, n + 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    EXPECT_NE(p, MAP_FAILED);
    memset(p, fill, n + 4096);
    return static_cast<uint8_t*>(p);
}
uint32_t ua(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
uint32_t get32(const uint8_t* p, size_t o)
{
    uint32_t v;
    memcpy(&v, p + o, 4);
    return v;
}
void put32(uint8_t* p, size_t o, uint32_t v) { memcpy(p + o, &v, 4); }
void put16(uint8_t* p, size_t o, uint16_t v) { memcpy(p + o, &v, 2); }

ipf_obj header(int type, uint32_t rev, uint32_t size, const void* ptr)
{
    ipf_obj o{};
    o.ipfo_rev = rev;
    o.ipfo_size = size;
    o.ipfo_ptr = ua(ptr);
    o.ipfo_type = type;
    return o;
}

uint32_t ip4(const char* s)
{
    unsigned a, b, c, d;
    EXPECT_EQ(sscanf(s, "%u.%u.%u.%u", &a, &b, &c, &d), 4);
    return htonl(a << 24 | b << 16 | c << 8 | d);
}

bool all_aa(const uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] != 0xAA) return false;
    return true;
}

bool all_zero(const uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] != 0) return false;
    return true;
}

class CompatIter : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        host::threads_reset();
        inet_test::setup();
        kauth_test::models_down();
        secmodel_suser_init();
        secmodel_suser_start();
    }
    void SetUp() override
    {
        net_host_setup();
        root.emplace(kauth_test::kRoot);
        softc = ipf_create_all(nullptr);
        ASSERT_NE(softc, nullptr);
        ASSERT_EQ(ipf_init_all(softc), 0);
        softc->running = 1;
        softc->ticks = 1000;
    }
    void TearDown() override
    {
        ipf_token_flush(softc);
        (void)ipf_flush(softc, 0, 0x400c000);
        (void)ipf_flush(softc, 0, 0xc000);
        EXPECT_EQ(ipf_fini_all(softc), 0);
        ipf_destroy_all(softc);
        root.reset();
    }
    int rules_ioc(unsigned long cmd, void* data, int mode = FREAD | FWRITE)
    {
        return ipf_ipf_ioctl(softc, data, cmd, mode, 0, &ctx);
    }
    int nat_ioc(unsigned long cmd, void* data, int mode = FREAD | FWRITE)
    {
        return ipf_nat_ioctl(softc, data, cmd, mode, 0, &ctx);
    }

    std::optional<kauth_test::acting_as> root;
    ipf_main_soft* softc = nullptr;
    int ctx = 0;
};

// Offsets of the three old rule layouts (the ones the iterator's reader
// needs) and where the rule's data follows the record.  Iterators begin
// with 4.1.14, whose callers still use the 4.1.0 rule layout.
struct Layout {
    const char* name;
    uint32_t rev, load_rev;
    size_t size, data, dsize, type, flags, family, ifn0;
    uint32_t data_len;  // the old 152-byte match record, or the current one after a 4.1.34 rule
};
const Layout kLayouts[] = {
    {"4.1.0", 4011400, 4010000, 400, 92, 100, 116, 120, 148, 204, 152},
    {"4.1.16", 4011600, 4011600, 400, 100, 108, 120, 124, 152, 208, 152},
    {"4.1.34", 4013400, 4013400, 408, 108, 116, 128, 132, 160, 216, 176},
};

// A pass-in quick rule with a match record (version word and source
// ports), loaded by a 4.1.0 caller and read back by callers of every old
// layout: rule and data in that layout, the end as a zeroed old record.
TEST_F(CompatIter, RuleIteratorAnswersInTheCallersLayout)
{
    const Layout& in = kLayouts[0];
    std::vector<uint8_t> old(in.size, 0);
    put32(old.data(), in.type, 1);
    put32(old.data(), in.flags, FR_PASS | FR_QUICK | FR_INQUE);
    put32(old.data(), in.flags + 4, 55);  // log tag
    old[in.family] = 4;
    memcpy(old.data() + in.ifn0, "le0", 3);
    uint8_t* m = user_alloc(152);
    put32(m, 0, 0x45000006);  // version 4, protocol 6
    put32(m, 56, 0xf00000ff);
    put32(m, 120, 2);  // source port operator
    put16(m, 124, 8080);
    put16(m, 126, 8080);
    const std::vector<uint8_t> match(m, m + 152);
    put32(old.data(), in.data, ua(m));
    put32(old.data(), in.dsize, 152);
    uint8_t* u = user_alloc(in.size);
    memcpy(u, old.data(), in.size);
    ipf_obj lo = header(IPFOBJ_RULE, in.load_rev, static_cast<uint32_t>(in.size), u);
    ASSERT_EQ(rules_ioc(IPFC_RULE_ADD, &lo), 0) << softc->last_error;
    ASSERT_NE(softc->rules[0][0], nullptr);

    for (const Layout& L : kLayouts) {
        SCOPED_TRACE(L.name);
        auto* it = reinterpret_cast<ipf_ruleiter*>(user_alloc(sizeof(ipf_ruleiter)));
        uint8_t* out = user_alloc(2048, 0xAA);
        it->iri_nrules = 1;
        it->iri_rule = ua(out);
        ipf_obj o = header(IPFOBJ_RULEITER, L.rev, sizeof *it, it);
        ASSERT_EQ(rules_ioc(IPFC_RULE_ITER, &o, FREAD), 0) << softc->last_error;
        EXPECT_EQ(get32(out, L.type), 1u);
        // A loaded rule is marked copied, which the old numbering keeps in
        // its top bit.
        EXPECT_EQ(get32(out, L.flags), FR_PASS | FR_QUICK | FR_INQUE | 0x40000000u);
        EXPECT_EQ(get32(out, L.flags + 4), 55u);
        EXPECT_EQ(out[L.family], 4) << "the old family number";
        EXPECT_EQ(memcmp(out + L.ifn0, "le0\0", 4), 0);
        // The data right after the old record, pointed at by it.
        EXPECT_EQ(get32(out, L.data), ua(out) + L.size);
        EXPECT_EQ(get32(out, L.dsize), L.data_len);
        const uint8_t* d = out + L.size;
        if (L.data_len == 152) {
            EXPECT_EQ(memcmp(d, match.data(), 152), 0) << "the old match record as loaded";
        } else {
            EXPECT_EQ(get32(d, 0), 0x45000006u);
            EXPECT_EQ(get32(d, 64), 0xf00000ffu);
            EXPECT_EQ(get32(d, 140), 8080u);
        }
        EXPECT_TRUE(all_aa(d + L.data_len, 256)) << "written past the rule and its data";

        // The end: a zeroed record of the old size and nothing more.
        memset(out, 0xAA, 2048);
        ASSERT_EQ(rules_ioc(IPFC_RULE_ITER, &o, FREAD), 0);
        EXPECT_TRUE(all_zero(out, L.size));
        EXPECT_TRUE(all_aa(out + L.size, 256)) << "the end record is the old size";
        int t = IPFTOKEN_RULE;
        ASSERT_EQ(rules_ioc(IPFC_TOKEN_DEL, &t, FREAD), 0);
    }
}

// A session record as user space saves it (map: untranslated source
// 10.0.0.1:4000 becomes 192.0.2.1:6000 towards 198.51.100.7:53).
ipf_nat_session_wire session4()
{
    ipf_nat_session_wire w;
    memset(&w, 0, sizeof w);
    uint32_t a = ip4("10.0.0.1"), d = ip4("198.51.100.7"), n = ip4("192.0.2.1");
    memcpy(w.nat_osrc, &a, 4);
    memcpy(w.nat_odst, &d, 4);
    memcpy(w.nat_ndst, &d, 4);
    memcpy(w.nat_nsrc, &n, 4);
    w.nat_unold.nl_sport = htons(4000);
    w.nat_unold.nl_dport = htons(53);
    w.nat_unnew.nl_sport = htons(6000);
    w.nat_unnew.nl_dport = htons(53);
    w.nat_pr[0] = w.nat_pr[1] = IPPROTO_UDP;
    w.nat_v[0] = w.nat_v[1] = 4;
    w.nat_dir = NAT_OUTBOUND;
    w.nat_flags = IPN_UDP;
    return w;
}

// Each session size of the iterating versions: inside, outside and peer
// addresses and ports where the old layout has them, and the end as a
// zeroed old record.
TEST_F(CompatIter, NatSessionIteratorAnswersInTheCallersLayout)
{
    uint8_t* rec = user_alloc(NAT_SAVE_FIXED_SZ);
    auto* sr = reinterpret_cast<ipf_nat_save_record*>(rec);
    const ipf_nat_session_wire w = session4();
    memcpy(sr->ipn_nat, &w, sizeof w);
    const uint32_t total = NAT_SAVE_FIXED_SZ;
    memcpy(rec + nat_save_dsize_off(NAT_SAVE_RULE_SZ), &total, 4);
    sr->ipn_dsize = total;
    ipf_obj so = header(IPFOBJ_NATSAVE, IPFILTER_VERSION, NAT_SAVE_FIXED_SZ, rec);
    ASSERT_EQ(nat_ioc(IPFC_NAT_RESTORE, &so), 0) << softc->last_error;

    struct Case {
        uint32_t rev;
        size_t size;
    } cases[] = {{4011400, 344}, {4012500, 352}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rev);
        uint8_t* out = user_alloc(1024, 0xAA);
        auto* it = reinterpret_cast<struct ipf_genericiter*>(user_alloc(sizeof(struct ipf_genericiter)));
        *it = {IPFTOKEN_NATSESSION, 1, ua(out)};
        ipf_obj o = header(IPFOBJ_GENITER, c.rev, sizeof *it, it);
        ASSERT_EQ(nat_ioc(IPFC_NAT_ITER, &o, FREAD), 0) << softc->last_error;
        EXPECT_EQ(get32(out, 140), ip4("10.0.0.1")) << "inside: the untranslated source";
        EXPECT_EQ(get32(out, 156), ip4("192.0.2.1")) << "outside: the translated source";
        EXPECT_EQ(get32(out, 172), ip4("198.51.100.7")) << "peer: the destination";
        EXPECT_EQ(out[224] << 8 | out[225], 4000);
        EXPECT_EQ(out[226] << 8 | out[227], 6000);
        EXPECT_EQ(out[280], IPPROTO_UDP);
        EXPECT_EQ(get32(out, 284), static_cast<uint32_t>(NAT_OUTBOUND));
        EXPECT_TRUE(all_zero(out + 228, 50));
        EXPECT_TRUE(all_aa(out + c.size, 256)) << "written past the old session";

        memset(out, 0xAA, 1024);
        ASSERT_EQ(nat_ioc(IPFC_NAT_ITER, &o, FREAD), 0);
        EXPECT_TRUE(all_zero(out, c.size));
        EXPECT_TRUE(all_aa(out + c.size, 256)) << "the end record is the old size";
        int t = IPFTOKEN_NATSESSION;
        ASSERT_EQ(nat_ioc(IPFC_NAT_TOKEN_DEL, &t, FREAD), 0);
    }
}

// A map rule read back by a 4.1.14 caller: the 320-byte layout with the
// rule kind, line number and both address pairs where it has them.
TEST_F(CompatIter, NatRuleIteratorAnswersInTheCallersLayout)
{
    std::vector<uint8_t> bytes(IPF_NAT_RULE_NAMES_OFF + 8, 0);
    auto* r = reinterpret_cast<ipf_nat_rule_wire*>(bytes.data());
    r->in_size = static_cast<uint32_t>(bytes.size());
    r->in_redir = NAT_MAP;
    r->in_v[0] = r->in_v[1] = 4;
    r->in_ifnames[0] = r->in_ifnames[1] = -1;
    r->in_plabel = -1;
    r->in_flineno = 7;
    const uint32_t src = ip4("10.0.0.0"), nsrc = ip4("192.0.2.1"), m24 = htonl(0xffffff00u), m32 = 0xffffffffu;
    memcpy(r->in_osrc.na_addr, &src, 4);
    memcpy(r->in_osrc.na_mask, &m24, 4);
    memcpy(r->in_nsrc.na_addr, &nsrc, 4);
    memcpy(r->in_nsrc.na_mask, &m32, 4);
    uint8_t* u = user_alloc(bytes.size());
    memcpy(u, bytes.data(), bytes.size());
    ipf_obj ao = header(IPFOBJ_NATRULE, IPFILTER_VERSION, static_cast<uint32_t>(bytes.size()), u);
    ASSERT_EQ(nat_ioc(IPFC_NAT_ADD, &ao), 0) << softc->last_error;

    constexpr size_t kOld = 320;
    uint8_t* out = user_alloc(1024, 0xAA);
    auto* it = reinterpret_cast<struct ipf_genericiter*>(user_alloc(sizeof(struct ipf_genericiter)));
    *it = {IPFTOKEN_NATRULE, 1, ua(out)};
    ipf_obj o = header(IPFOBJ_GENITER, 4011400, sizeof *it, it);
    ASSERT_EQ(nat_ioc(IPFC_NAT_ITER, &o, FREAD), 0) << softc->last_error;
    EXPECT_EQ(get32(out, 120), static_cast<uint32_t>(NAT_MAP));
    EXPECT_EQ(get32(out, 96), 7u);
    EXPECT_EQ(out[102], 4);
    EXPECT_EQ(get32(out, 128), src) << "first pair: the untranslated source";
    EXPECT_EQ(get32(out, 144), m24);
    EXPECT_EQ(get32(out, 160), nsrc) << "second pair: the new source";
    EXPECT_TRUE(all_aa(out + kOld, 256)) << "written past the old rule";

    memset(out, 0xAA, 1024);
    ASSERT_EQ(nat_ioc(IPFC_NAT_ITER, &o, FREAD), 0);
    EXPECT_TRUE(all_zero(out, kOld));
    EXPECT_TRUE(all_aa(out + kOld, 256)) << "the end record is the old size";
}

}  // namespace
