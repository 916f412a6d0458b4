// The state device's commands over a whole filter instance with its state
// table: write and authorization checks with their last errors,
// save and restore of a live TCP entry (hostile records too), removal,
// iteration with its references, removal by match expression, bucket
// lengths, and the log body of an entry.
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kern/kern_malloc_fault.h"
#include "kern/tests/kauth_test_support.h"
#include "netinet/ip_fil.h"
#include "netinet/ip_fil_obj.h"
#include "netinet/ip_fil_rule.h"
#include "netinet/ip_log.h"
#include "netinet/ip_state.h"
#include "netinet/ip_state_ctl.h"
#include "netinet/tests/inet_host_setup.h"
#include "sys/file.h"
#include "sys/kmem.h"
#include "sys/mutex.h"
#include "sys/rwlock.h"
#include "tests/host/host_threads.h"

// Every state log body handed to the log.
static std::vector<std::vector<uint8_t>> g_statelog;
extern "C" int __real__Z13ipf_log_itemsP13ipf_main_softiP11ipf_pktinfoPPvPmPii(ipf_main_soft*, int, ipf_pktinfo*,
                                                                                 void**, size_t*, int*, int);
extern "C" int __wrap__Z13ipf_log_itemsP13ipf_main_softiP11ipf_pktinfoPPvPmPii(ipf_main_soft* softc, int unit,
                                                                                 ipf_pktinfo* fin, void** items,
                                                                                 size_t* lens, int* types, int n)
{
    if (unit == IPL_LOGSTATE && n == 1 && types[0] == 0) {
        const auto* p = static_cast<const uint8_t*>(items[0]);
        g_statelog.emplace_back(p, p + lens[0]);
    }
    return __real__Z13ipf_log_itemsP13ipf_main_softiP11ipf_pktinfoPPvPmPii(softc, unit, fin, items, lens, types, n);
}

namespace {

uint8_t* user_alloc(size_t n)
{
    void* p = mmap(nullptr, n + 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    EXPECT_NE(p, MAP_FAILED);
    memset(p, 0, n + 4096);
    return static_cast<uint8_t*>(p);
}
uint32_t ua(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

ipf_obj header(int type, uint32_t size, const void* ptr)
{
    ipf_obj o{};
    o.ipfo_rev = IPFILTER_VERSION;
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

// 2001:db8::<last>
void ip6(ipf_addr* out, uint8_t last)
{
    memset(out, 0, sizeof *out);
    const uint8_t head[4] = {0x20, 0x01, 0x0d, 0xb8};
    memcpy(out, head, 4);
    reinterpret_cast<uint8_t*>(out)[15] = last;
}

constexpr int RW = FREAD | FWRITE;

class StateCtl : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        host::threads_reset();
        inet_test::setup();
        kauth_test::models_down();
        secmodel_suser_init();
        secmodel_suser_start();
        // The table's per-bucket seeds come from the fast generator.
        static bool once;
        if (!once) {
            once = true;
            net_host_random();
        }
    }
    void SetUp() override
    {
        net_host_setup();
        g_statelog.clear();
        who.set(kauth_test::kRoot);
        softc = ipf_create_all(nullptr);
        ASSERT_NE(softc, nullptr);
        ASSERT_EQ(ipf_init_all(softc), 0);
        softc->running = 1;
        softc->ticks = 1000;
        softs = ipf_state_softc(softc);
    }
    void TearDown() override
    {
        ipf_token_flush(softc);
        EXPECT_EQ(ipf_fini_all(softc), 0);
        for (ipf_rule* fr : rules) {
            ipf_rule* p = fr;
            (void)ipf_derefrule(softc, &p);
        }
        ipf_destroy_all(softc);
        who.set(kauth_test::kRoot);
    }

    // The events of the state log records written so far.
    std::vector<int> events() const
    {
        std::vector<int> v;
        for (const auto& b : g_statelog) v.push_back(b[100] | b[101] << 8);
        return v;
    }
    void clear()
    {
        rw_guard g(&softc->state_table_lock, RW_WRITER);
        (void)ipf_state_flush(softc, 0, 0);
    }

    int ioc(uint32_t cmd, void* data, int mode = RW) { return ipf_state_ioctl(softc, data, cmd, mode, 0, &ctx); }

    // A rule held by the test (one reference), with names.
    ipf_rule* rule(const std::string& names, int32_t ifname0, int32_t group)
    {
        ipf_rule* fr = ipf_rule_alloc(static_cast<int32_t>(names.size()));
        ipf_mutex_init(&fr->fr_lock);
        memcpy(fr->fr_names, names.data(), names.size());
        fr->fr_ifnames[0] = ifname0;
        fr->fr_group = group;
        fr->fr_flags = FR_PASS | FR_KEEPSTATE | FR_COPIED;
        fr->fr_family = AF_INET;
        fr->fr_ref = 1;
        fr->fr_size = static_cast<int32_t>(sizeof(ipf_rule_wire)) + static_cast<int32_t>(names.size());
        rules.push_back(fr);
        return fr;
    }

    // A live entry through the table's own insertion.
    ipf_state_entry* entry(uint8_t p, const char* src, uint16_t sport, const char* dst, uint16_t dport,
                           ipf_rule* fr = nullptr, uint32_t flags = 0, int v = 4)
    {
        auto* is = static_cast<ipf_state_entry*>(kmem_intr_zalloc(sizeof(ipf_state_entry), KM_NONBLOCK));
        ipf_mutex_init(&is->is_lock);
        is->is_ref = 1;
        is->is_p = p;
        is->is_v = static_cast<uint8_t>(v);
        is->is_family = v == 4 ? AF_INET : AF_INET6;
        if (v == 4) {
            is->is_src.in4.s_addr = ip4(src);
            is->is_dst.in4.s_addr = ip4(dst);
        } else {
            ip6(&is->is_src, static_cast<uint8_t>(src[strlen(src) - 1] - '0'));
            ip6(&is->is_dst, static_cast<uint8_t>(dst[strlen(dst) - 1] - '0'));
        }
        is->is_ps.is_ts.ts_sport = htons(sport);
        is->is_ps.is_ts.ts_dport = htons(dport);
        is->is_rule = fr;
        is->is_flags = flags;
        is->is_rulen = 12;
        is->is_pkts[0] = 5;
        is->is_pkts[3] = 2;
        is->is_icmppkts[3] = 1;
        is->is_sti.qe_state[0] = is->is_sti.qe_state[1] = IPF_TCPS_ESTABLISHED;
        is->is_dif.fd_name = is->is_tifs[0].fd_name = is->is_tifs[1].fd_name = -1;
        memcpy(is->is_group, "web", 3);
        memcpy(is->is_ifname[0], "lo0", 3);
        rw_guard g(&softc->state_table_lock, RW_READER);
        EXPECT_EQ(ipf_state_insert(softc, is, 0), 0);
        return is;
    }

    int count() const
    {
        int n = 0;
        for (ipf_state_entry* is = softs->ipf_state_list; is != nullptr; is = is->is_next) n++;
        return n;
    }

    // The three entries the match tests remove from: TCP to port 80, UDP to
    // 5353 idle for 500 ticks, IPv6 UDP to 53.
    void match_entries()
    {
        clear();
        entry(IPPROTO_TCP, "198.51.100.1", 1025, "203.0.113.5", 80);
        entry(IPPROTO_UDP, "198.51.100.2", 53, "203.0.113.6", 5353)->is_sti.qe_touched = softc->ticks - 500;
        entry(IPPROTO_UDP, "2001:db8::1", 5000, "2001:db8::2", 53, nullptr, 0, 6);
    }

    // Flush by a match array of ITEMS (the length word and end marker
    // added): the count the command stores back.
    int match_flush(const std::vector<uint32_t>& items)
    {
        std::vector<uint32_t> a{0};
        a.insert(a.end(), items.begin(), items.end());
        a.push_back(IPF_EXP_END);
        a[0] = static_cast<uint32_t>(a.size());
        uint8_t* u = user_alloc(a.size() * 4);
        memcpy(u, a.data(), a.size() * 4);
        ipf_obj o = header(IPFOBJ_MATCHARRAY, static_cast<uint32_t>(a.size() * 4), u);
        EXPECT_EQ(ioc(IPFC_STATE_MATCHFLUSH, &o), 0);
        uint32_t n;
        memcpy(&n, reinterpret_cast<uint8_t*>(&o) + 16, 4);
        return static_cast<int>(n);
    }

    int set_lock(int v)
    {
        int x = v;
        return ioc(IPFC_STATE_LOCK, &x);
    }

    // One getent into a save record at `u` with cursor `next`.
    int getent(uint8_t* u, uint32_t next, int mode = FREAD)
    {
        reinterpret_cast<ipf_state_save*>(u)->ips_next = next;
        ipf_obj o = header(IPFOBJ_STATESAVE, sizeof(ipf_state_save), u);
        return ioc(IPFC_STATE_GETENT, &o, mode);
    }
    int putent(uint8_t* u, int mode = RW)
    {
        ipf_obj o = header(IPFOBJ_STATESAVE, sizeof(ipf_state_save), u);
        return ioc(IPFC_STATE_PUTENT, &o, mode);
    }

    ipf_main_soft* softc = nullptr;
    ipf_state_soft* softs = nullptr;
    std::vector<ipf_rule*> rules;
    kauth_test::actor who;
    char ctx = 0;
};

// Write open and authorization, and the commands' own refusals.
TEST_F(StateCtl, PermissionsAndRefusals)
{
    struct Case {
        const char* name;
        uint32_t cmd;
        uid_t uid;
        int mode;
        bool lock;
        int error, last;
    } cases[] = {
        {"flush, read-only", IPFC_STATE_FLUSH, 0, FREAD, false, EPERM, 100003},
        {"flush6, read-only", IPFC_STATE_FLUSH6, 0, FREAD, false, EPERM, 100003},
        {"flush, writable user", IPFC_STATE_FLUSH, 1000, RW, false, EPERM, 100002},
        {"setlog, read-only", IPFC_STATE_SETLOG, 0, FREAD, false, EPERM, 100010},
        {"lock, read-only", IPFC_STATE_LOCK, 0, FREAD, false, EPERM, 100014},
        {"log clear, read-only", IPFC_STATE_LOG_CLEAR, 0, FREAD, false, EPERM, 100008},
        {"remove, read-only", IPFC_STATE_REMOVE, 0, FREAD, false, EPERM, 100004},
        {"remove, writable user", IPFC_STATE_REMOVE, 1000, RW, false, EPERM, 100002},
        {"match flush, read-only", IPFC_STATE_MATCHFLUSH, 0, FREAD, false, EPERM, 100005},
        {"match flush, writable user", IPFC_STATE_MATCHFLUSH, 1000, RW, false, EPERM, 100002},
        {"putent, unlocked", IPFC_STATE_PUTENT, 0, RW, false, EACCES, 100015},
        {"putent, read-only", IPFC_STATE_PUTENT, 0, FREAD, true, EPERM, 100009},
        {"getent, unlocked", IPFC_STATE_GETENT, 0, FREAD, false, EACCES, 100016},
        {"inline bucket lengths", IPFC_STATE_BUCKETS_INLINE, 0, FREAD, false, EINVAL, 100020},
        {"unknown", 0xc0347299u, 0, FREAD, false, EINVAL, 100020},
    };
    entry(IPPROTO_TCP, "198.51.100.1", 1025, "203.0.113.5", 80);
    uint8_t* u = user_alloc(4096);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        softs->ipf_state_lock = c.lock ? 1 : 0;
        who.set(c.uid);
        softc->last_error = 0;
        // The argument area the command would read: an object header, or an int.
        ipf_obj o = header(IPFOBJ_STATE, 624, u);
        EXPECT_EQ(ipf_state_ioctl(softc, &o, c.cmd, c.mode, 0, &ctx), c.error);
        EXPECT_EQ(softc->last_error, c.last);
    }
    who.set(kauth_test::kRoot);
    EXPECT_EQ(count(), 1);  // nothing refused changed the table
    int which = 0;
    EXPECT_EQ(ioc(IPFC_STATE_FLUSH, &which), 0);
    EXPECT_EQ(which, 1);
    EXPECT_EQ(count(), 0);
}

TEST_F(StateCtl, FlushGoesByVersionAndCountsBack)
{
    entry(IPPROTO_UDP, "198.51.100.1", 53, "203.0.113.5", 53);
    entry(IPPROTO_UDP, "2001:db8::1", 53, "2001:db8::2", 53, nullptr, 0, 6);
    int which = 0;
    EXPECT_EQ(ioc(IPFC_STATE_FLUSH6, &which), 0);
    EXPECT_EQ(which, 1);
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(softs->ipf_state_list->is_v, 4);
}

TEST_F(StateCtl, LockAndLoggingSwitches)
{
    int v = 1;
    ASSERT_EQ(ioc(IPFC_STATE_LOCK, &v), 0);
    EXPECT_EQ(v, 0);  // the old value comes back
    EXPECT_EQ(softs->ipf_state_lock, 1u);
    v = 0;
    ASSERT_EQ(ioc(IPFC_STATE_SETLOG, &v), 0);
    v = 7;
    ASSERT_EQ(ioc(IPFC_STATE_GETLOG, &v, FREAD), 0);
    EXPECT_EQ(v, 0);
}

// A live TCP entry with a rule that travels with it: read, the table
// emptied, restored; nothing of the saved copy's kernel state comes back.
TEST_F(StateCtl, SaveAndRestoreALiveTcpEntry)
{
    // Names: "lo0\0web\0" fills the 8 bytes the record carries.
    ipf_rule* fr = rule(std::string("lo0\0web\0", 8), 0, 4);
    ipf_state_entry* is = entry(IPPROTO_TCP, "198.51.100.10", 40000, "203.0.113.1", 22, fr, SI_NEWFR);
    is->is_ps.is_ts.ts_data[0].td_end = 0x1000;
    is->is_ps.is_ts.ts_data[1].td_maxwin = 65535;
    ASSERT_EQ(set_lock(1), 0);

    uint8_t* u = user_alloc(sizeof(ipf_state_save));
    ASSERT_EQ(getent(u, 0), 0);
    auto* rec = reinterpret_cast<ipf_state_save*>(u);
    EXPECT_EQ(rec->ips_next, 0u);  // the only entry
    EXPECT_EQ(rec->ips_is.is_p, IPPROTO_TCP);
    EXPECT_NE(rec->ips_is.is_rule, 0u);  // root sees it
    EXPECT_EQ(rec->ips_fr.fr_namelen, 8);
    EXPECT_EQ(memcmp(rec->ips_fr.fr_names, "lo0\0web\0", 8), 0);
    // The saved copy's links and count: what a hostile or stale record has.
    rec->ips_is.is_ref = 99;
    rec->ips_is.is_next = 0xdeadbeef;
    rec->ips_is.is_sti.qe_next = 0xdeadbeef;

    int which = 0;
    ASSERT_EQ(ioc(IPFC_STATE_FLUSH, &which), 0);
    ASSERT_EQ(count(), 0);

    ASSERT_EQ(putent(u), 0);
    ASSERT_EQ(count(), 1);
    ipf_state_entry* r = softs->ipf_state_list;
    EXPECT_EQ(r->is_ref, 1);
    EXPECT_EQ(r->is_sti.qe_parent, r);
    EXPECT_EQ(r->is_sti.qe_next, nullptr);
    EXPECT_EQ(r->is_ps.is_ts.ts_data[0].td_end, 0x1000u);
    EXPECT_EQ(r->is_ps.is_ts.ts_sport, htons(40000));
    ASSERT_NE(r->is_rule, nullptr);
    EXPECT_NE(r->is_rule, fr);  // a private copy
    EXPECT_EQ(r->is_rule->fr_ref, 1);
    EXPECT_EQ(r->is_rule->fr_data, nullptr);
    EXPECT_STREQ(ipf_rule_name(r->is_rule, r->is_rule->fr_group), "web");
    EXPECT_STREQ(ipf_rule_name(r->is_rule, r->is_rule->fr_ifnames[0]), "lo0");
    EXPECT_NE(r->is_rule->fr_ifas[0], nullptr);  // lo0 resolved
    // The record went back naming the new rule.
    EXPECT_EQ(rec->ips_is.is_rule, ipf_kaddr_out(kauth_cred_get(), r->is_rule));
}

// 5.3: name offsets of a travelling rule stay inside its 408 bytes.
TEST_F(StateCtl, RestoredRuleNamesAreBoundedByTheRecord)
{
    ipf_rule* fr = rule("lo0", 0, -1);
    entry(IPPROTO_UDP, "198.51.100.10", 5000, "203.0.113.1", 53, fr, SI_NEWFR);
    ASSERT_EQ(set_lock(1), 0);
    uint8_t* u = user_alloc(sizeof(ipf_state_save));
    ASSERT_EQ(getent(u, 0), 0);
    auto* rec = reinterpret_cast<ipf_state_save*>(u);
    rec->ips_fr.fr_group = 6000;       // far past the record
    rec->ips_fr.fr_ifnames[1] = 7;     // the last byte of the names
    rec->ips_fr.fr_tifs[0].fd_name = 8;
    rec->ips_fr.fr_namelen = 4000;     // claims more than the record holds
    int which = 0;
    ASSERT_EQ(ioc(IPFC_STATE_FLUSH, &which), 0);
    ASSERT_EQ(putent(u), 0);
    const ipf_rule* r = softs->ipf_state_list->is_rule;
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->fr_namelen, 0);
    EXPECT_EQ(r->fr_group, -1);
    EXPECT_EQ(r->fr_ifnames[1], -1);
    EXPECT_EQ(r->fr_tifs[0].fd_name, -1);
}

// A travelling rule that cannot be allocated: nothing is restored and
// nothing kept.
TEST_F(StateCtl, RestoreWithoutMemoryForItsRule)
{
    ipf_rule* fr = rule("lo0", 0, -1);
    entry(IPPROTO_UDP, "198.51.100.10", 5000, "203.0.113.1", 53, fr, SI_NEWFR);
    ASSERT_EQ(set_lock(1), 0);
    uint8_t* u = user_alloc(sizeof(ipf_state_save));
    ASSERT_EQ(getent(u, 0), 0);
    const uint32_t active = softs->ipf_state_stats.iss_active;
    kern_malloc_fail_after = 0;
    EXPECT_EQ(putent(u), ENOMEM);
    kern_malloc_fail_after = -1;
    EXPECT_EQ(softc->last_error, 100024);
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(softs->ipf_state_stats.iss_active, active);
}

// Without the flag the saved rule is a live entry's rule: shared when one
// still holds it, refused (and nothing kept) when none does.
TEST_F(StateCtl, RestoreSharesALiveRuleOrRefuses)
{
    ipf_rule* fr = rule("", -1, -1);
    entry(IPPROTO_UDP, "198.51.100.10", 5000, "203.0.113.1", 53, fr);
    ASSERT_EQ(set_lock(1), 0);
    uint8_t* u = user_alloc(sizeof(ipf_state_save));
    ASSERT_EQ(getent(u, 0), 0);
    ASSERT_EQ(putent(u), 0);
    EXPECT_EQ(count(), 2);
    EXPECT_EQ(softs->ipf_state_list->is_rule, fr);
    EXPECT_EQ(fr->fr_ref, 3);  // the test's and both entries'

    auto* rec = reinterpret_cast<ipf_state_save*>(u);
    rec->ips_is.is_rule ^= 0x10;  // a rule no entry holds
    EXPECT_EQ(putent(u), ESRCH);
    EXPECT_EQ(softc->last_error, 100033);
    EXPECT_EQ(count(), 2);
    EXPECT_EQ(fr->fr_ref, 3);
}

TEST_F(StateCtl, GetentCursors)
{
    ASSERT_EQ(set_lock(1), 0);
    uint8_t* u = user_alloc(sizeof(ipf_state_save));
    EXPECT_EQ(getent(u, 0), ENOENT);
    EXPECT_EQ(softc->last_error, 100021);
    ipf_state_entry* a = entry(IPPROTO_UDP, "198.51.100.1", 1, "203.0.113.1", 2);
    ipf_state_entry* b = entry(IPPROTO_UDP, "198.51.100.2", 1, "203.0.113.1", 2);
    ASSERT_EQ(getent(u, 0), 0);
    auto* rec = reinterpret_cast<ipf_state_save*>(u);
    EXPECT_EQ(rec->ips_next, ipf_kaddr_out(kauth_cred_get(), a));  // b is the head
    EXPECT_EQ(memcmp(rec->ips_is.is_src, &b->is_src, 4), 0);
    ASSERT_EQ(getent(u, rec->ips_next), 0);
    EXPECT_EQ(rec->ips_next, 0u);
    EXPECT_EQ(memcmp(rec->ips_is.is_src, &a->is_src, 4), 0);
    // A cursor naming an entry that has gone.
    EXPECT_EQ(getent(u, 0x12345678), ESRCH);
    EXPECT_EQ(softc->last_error, 100022);

    // 5.4: an ordinary user reads no kernel address.
    who.set(kauth_test::kUser);
    ASSERT_EQ(getent(u, 0), 0);
    EXPECT_EQ(rec->ips_next, 0u);
    EXPECT_EQ(rec->ips_is.is_ifp[0], 0u);
}

TEST_F(StateCtl, RemoveTheEntryNamed)
{
    entry(IPPROTO_TCP, "198.51.100.1", 1025, "203.0.113.5", 80);
    ipf_state_entry* b = entry(IPPROTO_TCP, "198.51.100.1", 1026, "203.0.113.5", 80);
    uint8_t* u = user_alloc(624);
    auto* w = reinterpret_cast<ipf_state_entry_wire*>(u);
    ipf_state_to_wire(b, w, nullptr);
    ipf_obj o = header(IPFOBJ_STATE, 624, u);
    ASSERT_EQ(ioc(IPFC_STATE_REMOVE, &o), 0);
    EXPECT_EQ(count(), 1);
    ASSERT_FALSE(events().empty());
    EXPECT_EQ(events().back(), ISL_REMOVE);
    EXPECT_EQ(ntohs(static_cast<uint16_t>(softs->ipf_state_list->is_ps.is_ts.ts_sport)), 1025);
    // Freed between two calls: not found.
    EXPECT_EQ(ioc(IPFC_STATE_REMOVE, &o), ESRCH);
    EXPECT_EQ(softc->last_error, 100001);
    // An unreadable object.
    ipf_obj bad = header(IPFOBJ_STATE, 624, reinterpret_cast<void*>(16));
    EXPECT_EQ(ioc(IPFC_STATE_REMOVE, &bad), EFAULT);
}

TEST_F(StateCtl, IterationHoldsOneEntryAtATime)
{
    ipf_state_entry* e[3];
    for (int i = 0; i < 3; i++) e[i] = entry(IPPROTO_UDP, "198.51.100.1", static_cast<uint16_t>(100 + i), "203.0.113.5", 53);
    uint8_t* u = user_alloc(624);
    struct ipf_genericiter it{IPFTOKEN_STATE, 1, ua(u)};
    uint8_t* iu = user_alloc(sizeof it);
    memcpy(iu, &it, sizeof it);
    ipf_obj o = header(IPFOBJ_GENITER, sizeof it, iu);
    std::vector<uint16_t> seen;
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(ioc(IPFC_STATE_ITER, &o, FREAD), 0);
        auto* w = reinterpret_cast<ipf_state_entry_wire*>(u);
        uint32_t sport;
        memcpy(&sport, w->is_ps, 4);
        seen.push_back(ntohs(static_cast<uint16_t>(sport)));
        // Only the entry the token stands on carries its reference.
        int held = 0;
        for (ipf_state_entry* x : e) held += x->is_ref - 1;
        EXPECT_EQ(held, 1);
    }
    EXPECT_EQ(seen, (std::vector<uint16_t>{102, 101, 100}));
    // The walk is complete: the token is not found again.
    EXPECT_EQ(ioc(IPFC_STATE_ITER, &o, FREAD), ESRCH);
    EXPECT_EQ(softc->last_error, 100018);
    int type = IPFTOKEN_STATE;
    EXPECT_EQ(ioc(IPFC_STATE_TOKEN_DEL, &type, FREAD), 0);
    for (ipf_state_entry* x : e) EXPECT_EQ(x->is_ref, 1);

    struct Case {
        uint32_t type, nitems, data;
        int error, last;
    } cases[] = {
        {IPFTOKEN_STATE, 1, 0, EFAULT, 100026},
        {IPFTOKEN_STATE, 0, ua(u), ENOSPC, 100027},
        {IPFTOKEN_NATSESSION, 1, ua(u), EINVAL, 100028},
    };
    for (const Case& c : cases) {
        struct ipf_genericiter bad{c.type, c.nitems, c.data};
        memcpy(iu, &bad, sizeof bad);
        EXPECT_EQ(ioc(IPFC_STATE_ITER, &o, FREAD), c.error);
        EXPECT_EQ(softc->last_error, c.last);
    }
}

// A caller of the 4.1 series reads entries and statistics in its own
// layouts: 520-byte entries below 4.1.16, 96-byte statistics from 4.1.21.
// (Older iterator records themselves are refused: there were none.)
TEST_F(StateCtl, OlderCallersReadTheirLayouts)
{
    entry(IPPROTO_TCP, "198.51.100.7", 1025, "203.0.113.5", 80);
    uint8_t* u = user_alloc(624);
    memset(u, 0xAA, 624);
    struct ipf_genericiter it{IPFTOKEN_STATE, 1, ua(u)};
    uint8_t* iu = user_alloc(sizeof it);
    memcpy(iu, &it, sizeof it);
    ipf_obj o = header(IPFOBJ_GENITER, sizeof it, iu);
    o.ipfo_rev = 4011400;  // iterators begin with 4.1.14
    ASSERT_EQ(ioc(IPFC_STATE_ITER, &o, FREAD), 0);
    EXPECT_EQ(memcmp(u + 244, &softs->ipf_state_list->is_src, 4), 0);  // 236 + 8
    EXPECT_EQ(u[280], IPPROTO_TCP);                                      // 272 + 8
    EXPECT_EQ(u[316] << 8 | u[317], 1025);                               // 308 + 8, network order
    EXPECT_EQ(u[520], 0xAA);

    uint8_t* st = user_alloc(96);
    memset(st, 0xAA, 128);
    ipf_obj so = header(IPFOBJ_STATESTAT, 96, st);
    so.ipfo_rev = 4012100;
    ASSERT_EQ(ioc(IPFC_STATE_STATS, &so, FREAD), 0);
    uint32_t active, max;
    memcpy(&active, st + 40, 4);
    memcpy(&max, st + 76, 4);
    EXPECT_EQ(active, 1u);
    EXPECT_EQ(max, 4013u);
    EXPECT_EQ(st[96], 0xAA);
}

// Removal by expression: ports, addresses, negation, and the idle and
// TCP-state items (which hold for the entries whose protocol they name).
TEST_F(StateCtl, MatchFlush)
{
    struct Case {
        const char* name;
        std::vector<uint32_t> items;  // without the length word and the end marker
        int removed;
    } cases[] = {
        {"tcp port 80", {IPF_EXP_TCP_PORT, 0, 1, 2, 80}, 1},
        {"udp sport 53", {IPF_EXP_UDP_SPORT, 0, 1, 2, 53}, 1},
        {"not protocol 6", {IPF_EXP_IP_PR, 1, 1, 2, 6}, 2},
        {"ipv4 dst 203.0.113.0/24", {IPF_EXP_IP_DSTADDR, 0, 1, 3, ip4("203.0.113.0"), ip4("255.255.255.0")}, 2},
        {"ipv6 src", {IPF_EXP_IP6_SRCADDR, 0, 1, 9, 0xb80d0120, 0, 0, 0x01000000, 0xffffffff, 0xffffffff,
                      0xffffffff, 0xffffffff}, 1},
        {"idle over 100 ticks", {IPF_EXP_STATE_IDLE_GT, 0, 1, 2, 100}, 1},
        {"tcp state established", {IPF_EXP_STATE_TCP_STATE, 0, 1, 2, IPF_TCPS_ESTABLISHED}, 1},
        {"tcp state closed", {IPF_EXP_STATE_TCP_STATE, 0, 1, 2, IPF_TCPS_CLOSED}, 0},
        {"port 80 and src port 1025", {IPF_EXP_TCP_PORT, 0, 1, 2, 80, IPF_EXP_TCP_SPORT, 0, 1, 2, 1025}, 1},
        {"port 80 and src port 1", {IPF_EXP_TCP_PORT, 0, 1, 2, 80, IPF_EXP_TCP_SPORT, 0, 1, 2, 1}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        match_entries();
        g_statelog.clear();
        EXPECT_EQ(match_flush(c.items), c.removed);
        EXPECT_EQ(count(), 3 - c.removed);
        EXPECT_EQ(events(), std::vector<int>(static_cast<size_t>(c.removed), ISL_FLUSH));
    }
}

// A negate word turns its item's result only: an item whose protocol is not
// the entry's still ends the walk with no match, and a negated item after a
// true one decides as its inverse.  The survivors are named by destination
// port, so a count that comes out right by accident does not pass.
TEST_F(StateCtl, MatchFlushNegatedItems)
{
    struct Case {
        const char* name;
        std::vector<uint32_t> items;
        std::vector<uint16_t> left;  // destination ports of the entries kept, ascending
    } cases[] = {
        // Of another protocol the UDP entries stay, however negated.
        {"not tcp port 80", {IPF_EXP_TCP_PORT, 1, 1, 2, 80}, {53, 80, 5353}},
        {"not udp port 9", {IPF_EXP_UDP_PORT, 1, 1, 2, 9}, {80}},
        // The IPv4 test is false for the IPv6 entry, so its negation holds.
        {"udp and not ipv4 dst 203.0.113.0/24",
         {IPF_EXP_IP_PR, 0, 1, 2, IPPROTO_UDP, IPF_EXP_IP_DSTADDR, 1, 1, 3, ip4("203.0.113.0"), ip4("255.255.255.0")},
         {80, 5353}},
        {"not idle over 100 and not protocol 17",
         {IPF_EXP_STATE_IDLE_GT, 1, 1, 2, 100, IPF_EXP_IP_PR, 1, 1, 2, IPPROTO_UDP}, {53, 5353}},
        // The TCP-state item's protocol is the low byte of 0x106.
        {"not tcp state closed", {IPF_EXP_STATE_TCP_STATE, 1, 1, 2, IPF_TCPS_CLOSED}, {53, 5353}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        match_entries();
        EXPECT_EQ(match_flush(c.items), static_cast<int>(3 - c.left.size()));
        std::vector<uint16_t> left;
        for (ipf_state_entry* is = softs->ipf_state_list; is != nullptr; is = is->is_next)
            left.push_back(ntohs(static_cast<uint16_t>(is->is_ps.is_ts.ts_dport)));
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, c.left);
    }
}

TEST_F(StateCtl, BucketLengthsThroughTheTableCommand)
{
    entry(IPPROTO_UDP, "198.51.100.1", 1, "203.0.113.1", 2);
    entry(IPPROTO_UDP, "198.51.100.2", 1, "203.0.113.1", 2);
    const uint32_t n = softs->ipf_state_size;
    uint32_t* out = reinterpret_cast<uint32_t*>(user_alloc(4 * n + 64));
    for (uint32_t i = 0; i < n + 16; i++) out[i] = 0xaaaaaaaa;
    ipf_state_table_req req{1, ua(out)};
    uint8_t* ru = user_alloc(sizeof req);
    memcpy(ru, &req, sizeof req);
    ipf_obj o = header(IPFOBJ_LOOKUPREF, sizeof req, ru);
    ASSERT_EQ(ioc(IPFC_STATE_TABLE, &o, FREAD), 0);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < n; i++) {
        EXPECT_EQ(out[i], softs->ipf_state_bucketlen[i]) << i;
        sum += out[i];
    }
    EXPECT_EQ(sum, 2u);
    EXPECT_EQ(out[n], 0xaaaaaaaau);
    req = {2, ua(out)};
    memcpy(ru, &req, sizeof req);
    EXPECT_EQ(ioc(IPFC_STATE_TABLE, &o, FREAD), EINVAL);
    EXPECT_EQ(softc->last_error, 100031);
    req = {1, 16};
    memcpy(ru, &req, sizeof req);
    EXPECT_EQ(ioc(IPFC_STATE_TABLE, &o, FREAD), EFAULT);
    EXPECT_EQ(softc->last_error, 100032);
}

// 5.4: the statistics' pointer slots are for callers who may see them.
TEST_F(StateCtl, StatisticsPointersOnlyForThePrivileged)
{
    entry(IPPROTO_UDP, "198.51.100.1", 1, "203.0.113.1", 2);
    uint8_t* u = user_alloc(sizeof(ipf_state_statistics));
    ipf_obj o = header(IPFOBJ_STATESTAT, sizeof(ipf_state_statistics), u);
    auto* st = reinterpret_cast<ipf_state_statistics*>(u);
    ASSERT_EQ(ioc(IPFC_STATE_STATS, &o, FREAD), 0);
    EXPECT_NE(st->iss_list, 0u);
    EXPECT_NE(st->iss_tcptab, 0u);
    EXPECT_EQ(st->iss_state_max, 4013u);
    EXPECT_EQ(st->iss_ticks, 1000u);
    who.set(kauth_test::kUser);
    ASSERT_EQ(ioc(IPFC_STATE_STATS, &o, FREAD), 0);
    EXPECT_EQ(st->iss_list, 0u);
    EXPECT_EQ(st->iss_tcptab, 0u);
    EXPECT_EQ(st->iss_bucketlen, 0u);
    EXPECT_EQ(st->iss_active, 1u);
}

// The log body at its offsets, as a reader decodes it.
TEST_F(StateCtl, LogBody)
{
    ipf_state_entry* t = entry(IPPROTO_TCP, "198.51.100.10", 40000, "203.0.113.1", 22, nullptr, 0x4300);
    t->is_tag = 0x77;
    t->is_sti.qe_state[1] = IPF_TCPS_CLOSE_WAIT;
    ipf_state_entry* i = entry(IPPROTO_ICMP, "198.51.100.10", 0, "203.0.113.1", 0);
    i->is_ps.is_ics.ici_type = 8;
    i->is_ps.is_ics.ici_id = htons(0x1234);
    g_statelog.clear();
    const uint32_t ok = softs->ipf_state_stats.iss_log_ok;
    ipf_state_log(softc, t, ISL_EXPIRE);
    ipf_state_log(softc, i, ISL_NEW);
    ASSERT_EQ(g_statelog.size(), 2u);
    const std::vector<uint8_t>& b = g_statelog[0];
    ASSERT_EQ(b.size(), 136u);
    uint64_t pk;
    memcpy(&pk, b.data() + 24, 8);
    EXPECT_EQ(pk, 3u);  // packets + ICMP-error packets of index 3
    EXPECT_EQ(memcmp(b.data() + 64, &t->is_src, 16), 0);
    EXPECT_EQ(b[96], 0x77);
    EXPECT_EQ(b[100] | b[101] << 8, 0xffff);
    EXPECT_EQ(b[102] << 8 | b[103], 40000);  // network order
    EXPECT_EQ(b[104] << 8 | b[105], 22);
    EXPECT_EQ(b[106], 4);
    EXPECT_EQ(b[107], IPPROTO_TCP);
    EXPECT_EQ(b[108], 0x00);  // low byte of 0x4300
    EXPECT_EQ(b[109], IPF_TCPS_ESTABLISHED);
    EXPECT_EQ(b[110], IPF_TCPS_CLOSE_WAIT);
    EXPECT_EQ(b[112], 12);
    EXPECT_STREQ(reinterpret_cast<const char*>(b.data() + 116), "web");
    // The tool that reads the log from the layout's table agrees.
    std::string cmd = std::string(STATE_CTL_PYTHON) + " " + STATE_CTL_FWREC + " decode state_log ";
    for (uint8_t x : b) {
        char h[3];
        snprintf(h, sizeof h, "%02x", x);
        cmd += h;
    }
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char chunk[256];
    while (fgets(chunk, sizeof chunk, p) != nullptr) out += chunk;
    EXPECT_EQ(pclose(p), 0) << cmd;
    for (const char* want : {"\"sport\": 40000", "\"dport\": 22", "\"event_name\": \"expire\"", "\"group\": \"web\"",
                             "\"src\": \"198.51.100.10\"", "\"dst\": \"203.0.113.1\"", "\"rulen\": 12", "\"logtag\": 119"})
        EXPECT_NE(out.find(want), std::string::npos) << want << " in " << out;

    const std::vector<uint8_t>& c = g_statelog[1];
    EXPECT_EQ(c[102], 8);
    EXPECT_EQ(c[103], 0);
    EXPECT_EQ(c[109], 0);  // no TCP states for ICMP
    EXPECT_EQ(softs->ipf_state_stats.iss_log_ok, ok + 2);
}

}  // namespace
