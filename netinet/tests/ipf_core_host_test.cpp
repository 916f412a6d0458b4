// The filter instance: module life-cycle orders and their unwinding, the
// tuneables through their control commands, timeouts applied to queues,
// the timeout queues and their early flush, netmask sets, the slow timer,
// the status record and what it shows of kernel addresses.
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kern/tests/kauth_test_support.h"
#include "lib/libkern/libkern.h"
#include "netinet/ip_fil.h"
#include "netinet/ip_fil_obj.h"
#include "netinet/ip_fil_rule.h"
#include "netinet/tests/inet_host_setup.h"
#include "netinet/tests/ipf_core_doubles.h"
#include "sys/errno.h"
#include "sys/ilist.h"

using ipf_test::calls;
using Calls = std::vector<std::string>;

namespace {

// Gives each test a loaded filter and an instance with freshly initialised queue tables. A test
// that destroys the instance itself must set softc to null, or TearDown would destroy it a second
// time.
struct Instance : public ::testing::Test {
    alignas(8) static inline ipf_main_soft storage;
    ipf_main_soft* softc = nullptr;
    void SetUp() override {
        inet_test::setup();
        ipf_test::reset();
        ASSERT_EQ(ipf_main_load(), 0);
        softc = ipf_main_soft_create(&storage);
        ASSERT_NE(softc, nullptr);
        // The starting lifetimes differ by queue and by table, so a later check can tell an
        // untouched queue from a changed one and a state queue from a NAT one.
        for (int i = 0; i < IPF_TCP_NSTATES; i++) {
            ipf_queue_init(&ipf_test::state_tcp[i], 1000 + i);
            ipf_queue_init(&ipf_test::nat_tcp[i], 2000 + i);
        }
        // Drops what loading and creating recorded, so that a test sees just its own calls.
        calls.clear();
    }
    // A test that puts a local entry on one of these queues must take it off before returning,
    // since the entry is gone by the time this runs.
    void TearDown() override {
        for (int i = 0; i < IPF_TCP_NSTATES; i++) {
            ipf_queue_destroy(&ipf_test::state_tcp[i]);
            ipf_queue_destroy(&ipf_test::nat_tcp[i]);
        }
        if (softc != nullptr) ipf_main_soft_destroy(softc);
    }
    int tune(u_long cmd, ipf_tunerec* rec) { return ipf_ipftune(softc, cmd, rec); }
    // The record starts zeroed, so its cookie is 0 and the row is looked up by name; strlcpy cuts
    // an overlong name but keeps it terminated.
    static ipf_tunerec named(const char* name, uint32_t value = 0) {
        ipf_tunerec r{};
        strlcpy(r.tr_name, name, sizeof r.tr_name);
        r.tr_value = value;
        return r;
    }
};

TEST_F(Instance, CreatesEveryModuleInOrderAndUnwindsAFailureInDestroyOrder) {
    // The fixture's own instance goes first, so that its destroy calls stay apart from those of
    // s2; the list is still compared from empty, as the doubles record them.
    ipf_main_soft_destroy(softc);
    softc = nullptr;
    static ipf_main_soft s2;
    ipf_main_soft* c = ipf_create_all(&s2);
    ASSERT_EQ(c, &s2);
    EXPECT_EQ(calls, (Calls{"log_create", "lookup_create", "sync_create", "state_create", "nat_create", "frag_create",
                            "auth_create", "proxy_create"}));
    EXPECT_EQ(c->dynamic, 0);
    calls.clear();
    ipf_destroy_all(c);
    // Not a plain reversal of creation: state to proxy go in the order they were made, then sync,
    // lookup and log in reverse.
    EXPECT_EQ(calls, (Calls{"state_destroy", "nat_destroy", "frag_destroy", "auth_destroy", "proxy_destroy",
                            "sync_destroy", "lookup_destroy", "log_destroy"}));

    // NAT fails: what was made goes again, newest module first by the
    // destroy order, and nothing after NAT is created.
    calls.clear();
    ipf_test::fail_at = "nat_create";
    EXPECT_EQ(ipf_create_all(&s2), nullptr);
    // No "nat_destroy" here: the create that failed returned null, so there is no NAT context to
    // destroy, nor one for frag, auth and proxy.
    EXPECT_EQ(calls, (Calls{"log_create", "lookup_create", "sync_create", "state_create", "nat_create", "state_destroy",
                            "sync_destroy", "lookup_destroy", "log_destroy"}));

    // Allocated by the instance when no storage is given, and freed by it.
    ipf_test::fail_at.clear();
    ipf_main_soft* d = ipf_create_all(nullptr);
    ASSERT_NE(d, nullptr);
    // The dynamic mark tells an instance that owns its memory from one in the caller's storage,
    // which had 0 above.
    EXPECT_EQ(d->dynamic, 1);
    ipf_destroy_all(d);
}

// A failed init is not unwound by ipf_init_all: the expected list ends with the failing step and
// holds no fini calls. The flushes follow a complete fini, so a failing "frag_fini" leaves them
// out.
TEST_F(Instance, InitAndFiniRunInTheirOrdersAndStopAtTheFirstFailure) {
    struct Case {
        const char* fail;
        bool init;
        int rc;
        Calls want;
    } cases[] = {
        {"", true, 0,
         {"log_init", "lookup_init", "sync_init", "state_init", "nat_init", "frag_init", "auth_init", "proxy_init"}},
        {"sync_init", true, -1, {"log_init", "lookup_init", "sync_init"}},
        {"", false, 0,
         {"proxy_fini", "auth_fini", "frag_fini", "nat_fini", "state_fini", "sync_fini", "lookup_fini", "log_fini",
          "flush 0 67158016", "flush 0 49152", "flush 7 67158016", "flush 7 49152"}},
        {"frag_fini", false, -1, {"proxy_fini", "auth_fini", "frag_fini"}},
    };
    // The cases share one instance and run in turn, so the call list and the failing step are set
    // anew for each.
    for (const Case& c : cases) {
        calls.clear();
        ipf_test::fail_at = c.fail;
        EXPECT_EQ(c.init ? ipf_init_all(softc) : ipf_fini_all(softc), c.rc) << c.fail;
        EXPECT_EQ(calls, c.want) << c.fail;
    }
}

TEST_F(Instance, FiniDropsOneReferenceOfEveryToken) {
    ipf_token t[2]{};
    itailq<&ipf_token::ipt_next, &ipf_token::ipt_pnext> q(softc->tokens_head, softc->tokens_tail);
    // Two tokens cover both outcomes: the count of 2 falls to 1 and the token stays, while the
    // count of 1 falls to 0 and the token leaves the list.
    t[0].ipt_ref = 2;
    t[1].ipt_ref = 1;
    q.insert_tail(&t[0]);
    q.insert_tail(&t[1]);
    ASSERT_EQ(ipf_fini_all(softc), 0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "token_deref"), 2);
    EXPECT_EQ(t[0].ipt_ref, 1);
    EXPECT_EQ(q.first(), &t[0]);
    // With t[1] removed from the end, the tail must have moved back to t[0]; first and last are
    // then the same token.
    EXPECT_EQ(q.last(), &t[0]);
    // The tokens are locals, so the survivor has to leave the instance's list before the function
    // returns.
    q.remove(&t[0]);
}

TEST_F(Instance, LoadAndUnloadInTheirOrders) {
    calls.clear();
    EXPECT_EQ(ipf_load_all(), 0);
    EXPECT_EQ(calls, (Calls{"state_load", "nat_load", "frag_load", "auth_load", "proxy_load"}));
    calls.clear();
    EXPECT_EQ(ipf_unload_all(), 0);
    EXPECT_EQ(calls, (Calls{"proxy_unload", "auth_unload", "frag_unload", "nat_unload", "state_unload"}));
    calls.clear();
    ipf_test::fail_at = "nat_load";
    EXPECT_EQ(ipf_load_all(), -1);
    // The failing load ends the run and the state module stays loaded, as no unload is recorded.
    EXPECT_EQ(calls, (Calls{"state_load", "nat_load"}));
    // Each table maps a query type to its reply type, such as echo request 8 to echo reply 0, and
    // holds -1 for a type without one. Since 0 is a real reply type, it cannot serve as the "none"
    // value.
    EXPECT_EQ(icmpreplytype4[8], 0);
    EXPECT_EQ(icmpreplytype4[13], 14);
    EXPECT_EQ(icmpreplytype4[3], -1);
    EXPECT_EQ(icmpreplytype6[128], 129);
    EXPECT_EQ(icmpreplytype6[139], 140);
    EXPECT_EQ(icmpreplytype6[201], -1);
}

// The cases depend on their order: setting "min_ttl" to 1 returns the old 4, and the get after it
// reads the 1 just stored.
TEST_F(Instance, TuneablesGetAndSetAsTheTableSays) {
    struct Case {
        const char* name;
        u_long cmd;
        uint32_t value;
        int error;
        int last_error;
        // A successful set hands back the previous value, while a refused one leaves the value
        // that was sent, such as 2 for "control_forwarding".
        uint32_t got;  // value in the record afterwards
    } cases[] = {
        {"min_ttl", IPF_TUNE_GET, 0, 0, 0, 4},
        {"icmp_minfragmtu", IPF_TUNE_GET, 0, 0, 0, 68},
        {"default_pass", IPF_TUNE_GET, 0, 0, 0, 0x8000002},
        {"tcp_idle_timeout", IPF_TUNE_GET, 0, 0, 0, 864000},
        {"min_ttl", IPF_TUNE_SET, 4, EINVAL, 79, 4},   // above the row's maximum of 1
        {"min_ttl", IPF_TUNE_SET, 1, 0, 0, 4},         // the previous value comes back
        {"min_ttl", IPF_TUNE_GET, 0, 0, 0, 1},
        {"tcp_timeout", IPF_TUNE_SET, 0, EINVAL, 79, 0},  // below the minimum of 1
        {"control_forwarding", IPF_TUNE_SET, 2, EINVAL, 79, 2},
        {"active", IPF_TUNE_SET, 0, EPERM, 78, 0},     // shown read-only, so not written
        {"no_such_row", IPF_TUNE_GET, 0, ESRCH, 77, 0},
        {"", IPF_TUNE_SET, 0, ESRCH, 77, 0},
        {"min_ttl", 90, 0, EINVAL, 80, 0},
    };
    for (const Case& c : cases) {
        // Cleared so that a code left by the case before cannot pass for this one's.
        softc->last_error = 0;
        ipf_tunerec r = named(c.name, c.value);
        EXPECT_EQ(tune(c.cmd, &r), c.error) << c.name << " " << c.cmd;
        EXPECT_EQ(softc->last_error, c.last_error) << c.name;
        EXPECT_EQ(r.tr_value, c.got) << c.name;
    }
    // The record alone does not prove a refusal had no effect, so the instance's fields are read
    // directly: the accepted 1 is in place and the refused 2 is not.
    EXPECT_EQ(softc->min_ttl, 1u);
    EXPECT_EQ(softc->control_forwarding, 0u);

    // A get names the row by its cookie afterwards, and the cookie alone finds it.
    ipf_tunerec r = named("chksrc");
    ASSERT_EQ(tune(IPF_TUNE_GET, &r), 0);
    EXPECT_EQ(r.tr_min, 0u);
    EXPECT_EQ(r.tr_max, 1u);
    EXPECT_EQ(r.tr_size, 4u);
    ASSERT_NE(r.tr_cookie, 0u);
    // The name stays empty here, so the cookie is the one thing that identifies the row.
    ipf_tunerec byc{};
    byc.tr_cookie = r.tr_cookie;
    byc.tr_value = 1;
    ASSERT_EQ(tune(IPF_TUNE_SET, &byc), 0);
    EXPECT_EQ(softc->chksrc, 1u);
}

TEST_F(Instance, TimeoutRowsSetTheQueuesInSecondsAndKeepShowingTheirTicks) {
    // "tcp_timeout" is the TCP queues 0, 3 and 7 of both the state and the
    // NAT tables; an entry already on queue 3 keeps the time it has lived.
    ipf_queueentry e{};
    softc->ticks = 10;
    ipf_queueappend(softc->ticks, &e, &ipf_test::state_tcp[3], &e);
    // Expiry is the tick of the append plus the queue's lifetime: 10 + 1000 + 3.
    ASSERT_EQ(e.qe_die, 10u + 1003u);

    ipf_tunerec r = named("tcp_timeout", 100);
    ASSERT_EQ(tune(IPF_TUNE_SET, &r), 0);
    EXPECT_EQ(calls, (Calls{"state_settimeout:tcp_timeout", "nat_settimeout:tcp_timeout"}));
    for (int i = 0; i < IPF_TCP_NSTATES; i++) {
        const bool set = i == 0 || i == 3 || i == 7;
        // Two ticks make a second, so 100 seconds become 200 ticks; the other queues keep their
        // starting lifetimes.
        EXPECT_EQ(ipf_test::state_tcp[i].tq_ttl, set ? 200u : 1000u + i) << i;
        EXPECT_EQ(ipf_test::nat_tcp[i].tq_ttl, set ? 200u : 2000u + i) << i;
    }
    // The entry moves by the change in lifetime, 200 - 1003 = -803, which takes it from 1013 to
    // 210.
    EXPECT_EQ(e.qe_die, 10u + 200u);

    ipf_tunerec g = named("tcp_timeout");
    ASSERT_EQ(tune(IPF_TUNE_GET, &g), 0);
    // The set went to the modules' queues and not to the row's own field, so a get still shows 480
    // ticks, which is 240 seconds.
    EXPECT_EQ(g.tr_value, 480u);
    EXPECT_EQ(softc->tcp_timeout, 480u);

    // A module refusing the value makes the set fail.
    ipf_test::fail_at = "state_settimeout";
    r = named("tcp_closed", 30);
    // The setter's -1 reaches the caller as EINVAL.
    EXPECT_EQ(tune(IPF_TUNE_SET, &r), EINVAL);
    ipf_deletequeueentry(&e);
}

TEST_F(Instance, SettimeoutTcpMapsNamesToQueues) {
    // Some names share a queue: "tcp_idle_timeout" and "tcp_established" both mean queue 4,
    // "tcp_closed" and "tcp_half_closed" both queue 11. Only "tcp_timeout" sets several at once.
    struct Case {
        const char* name;
        std::vector<int> queues;
    } cases[] = {
        {"tcp_idle_timeout", {4}}, {"tcp_established", {4}}, {"tcp_close_wait", {5}}, {"tcp_last_ack", {8}},
        {"tcp_timeout", {0, 3, 7}}, {"tcp_listen", {0}},     {"tcp_half_established", {3}}, {"tcp_closing", {7}},
        {"tcp_syn_received", {2}}, {"tcp_syn_sent", {1}},     {"tcp_closed", {11}},        {"tcp_half_closed", {11}},
        {"tcp_time_wait", {10}},
    };
    ipf_timeoutqueue t[IPF_TCP_NSTATES];
    for (const Case& c : cases) {
        // Begun again for each name, so a queue set by the previous one cannot count as a hit; the
        // lifetime of 1 is easily told from 50 seconds, or 100 ticks.
        for (auto& q : t) ipf_queue_init(&q, 1);
        ipf_tuneable row{};
        row.tu_name = c.name;
        EXPECT_EQ(ipf_settimeout_tcp(&row, 50, t), 0) << c.name;
        for (int i = 0; i < IPF_TCP_NSTATES; i++) {
            const bool set = std::find(c.queues.begin(), c.queues.end(), i) != c.queues.end();
            EXPECT_EQ(t[i].tq_ttl, set ? 100u : 1u) << c.name << " queue " << i;
        }
        for (auto& q : t) ipf_queue_destroy(&q);
    }
    ipf_tuneable row{};
    row.tu_name = "tcp_bogus";
    // An unknown name is refused even though it has the "tcp_" prefix that the doubles use to pick
    // this function.
    EXPECT_EQ(ipf_settimeout_tcp(&row, 50, t), -1);
}

TEST_F(Instance, ApplyTimeoutMovesExpiryByTheChangeOfLifetime) {
    // Shortening a timeout brings expiry forward, lengthening delays it.
    ipf_timeoutqueue q;
    ipf_queue_init(&q, 100);
    ipf_queueentry e[2]{};
    ipf_queueappend(5, &e[0], &q, nullptr);
    ipf_queueappend(9, &e[1], &q, nullptr);
    // The entries start out expiring at 105 and 109. Going from 100 to 60 ticks takes 40 off each,
    // giving 65 and 69, so their order on the queue holds.
    ipf_apply_timeout(&q, 30);
    EXPECT_EQ(q.tq_ttl, 60u);
    EXPECT_EQ(e[0].qe_die, 65u);
    EXPECT_EQ(e[1].qe_die, 69u);
    ipf_apply_timeout(&q, 200);
    EXPECT_EQ(q.tq_ttl, 400u);
    // From 60 to 400 ticks adds 340: 65 becomes 405.
    EXPECT_EQ(e[0].qe_die, 405u);
    ipf_deletequeueentry(&e[0]);
    ipf_deletequeueentry(&e[1]);
    ipf_queue_destroy(&q);
}

TEST_F(Instance, RowsWithFlag2RefuseChangesOnlyWhileRunning) {
    // One field for each width a row can have here. Rows and fields are static because the
    // instance links the rows and writes through their addresses.
    static struct {
        uint32_t size4;
        uint16_t size2;
        uint8_t size1;
    } mod;
    static ipf_tuneable rows[] = {
        {{0}, "test_locked", 0, 100, 4, IPFT_WRDISABLED, nullptr, nullptr},
        {{0}, "test_short", 0, 0xffff, 2, 0, nullptr, nullptr},
        {{0}, "test_byte", 0, 0xff, 1, 0, nullptr, nullptr},
        IPF_TUNE_END,
    };
    rows[0].tu_target.addr = &mod.size4;
    rows[1].tu_target.addr = &mod.size2;
    rows[2].tu_target.addr = &mod.size1;
    ASSERT_EQ(ipf_tune_add_array(softc, rows), 0);

    softc->running = 1;
    ipf_tunerec r = named("test_locked", 5);
    EXPECT_EQ(tune(IPF_TUNE_SET, &r), EBUSY);
    EXPECT_EQ(softc->last_error, 78);
    // A value of -1 does not count as running, so the same set that was refused with 1 now goes
    // through.
    softc->running = -1;
    r = named("test_locked", 5);
    EXPECT_EQ(tune(IPF_TUNE_SET, &r), 0);
    EXPECT_EQ(mod.size4, 5u);
    r = named("test_short", 0x1234);
    EXPECT_EQ(tune(IPF_TUNE_SET, &r), 0);
    r = named("test_byte", 0xab);
    EXPECT_EQ(tune(IPF_TUNE_SET, &r), 0);
    // Each value fills its field's width, so a store or a load of the wrong size would show as a
    // different number.
    EXPECT_EQ(mod.size2, 0x1234);
    EXPECT_EQ(mod.size1, 0xab);
    r = named("test_short");
    ASSERT_EQ(tune(IPF_TUNE_GET, &r), 0);
    EXPECT_EQ(r.tr_value, 0x1234u);
    EXPECT_EQ(r.tr_size, 2u);

    // Adding a name already there fails, and a failed array adds nothing.
    softc->last_error = 0;
    EXPECT_EQ(ipf_tune_add(softc, &rows[0]), EEXIST);
    EXPECT_EQ(softc->last_error, 74);
    EXPECT_EQ(ipf_tune_del_array(softc, rows), 0);
    // The array removal has already taken this row out, so deleting it singly finds nothing.
    EXPECT_EQ(ipf_tune_del(softc, &rows[0]), ESRCH);
    EXPECT_EQ(softc->last_error, 75);
    static ipf_tuneable clash[] = {
        {{0}, "test_new", 0, 1, 4, 0, nullptr, nullptr},
        {{0}, "chksrc", 0, 1, 4, 0, nullptr, nullptr},
        IPF_TUNE_END,
    };
    clash[0].tu_target.addr = &mod.size4;
    clash[1].tu_target.addr = &mod.size4;
    // "test_new" comes first and could be added, then "chksrc" collides with a built-in row. The
    // array add must take the first row out again, which the lookup below confirms.
    EXPECT_EQ(ipf_tune_add_array(softc, clash), EEXIST);
    EXPECT_EQ(ipf_tune_findbyname(softc, "test_new"), nullptr);
}

TEST_F(Instance, GetNextWalksEveryRowAcrossArrays) {
    static uint32_t v = 9;
    static ipf_tuneable extra[] = {
        {{0}, "extra_a", 0, 10, 4, 0, nullptr, nullptr},
        {{0}, "extra_b", 0, 10, 4, IPFT_RDONLY, nullptr, nullptr},
        IPF_TUNE_END,
    };
    extra[0].tu_target.addr = &v;
    extra[1].tu_target.addr = &v;
    ASSERT_EQ(ipf_tune_array_link(softc, extra), 0);
    std::vector<std::string> names;
    // A zeroed record starts the walk at the first row. Each answer leaves a cookie in the same
    // record that leads to the next row, so the record must not be cleared in between.
    ipf_tunerec r{};
    // The bound ends the test if the cookie never comes back as 0.
    for (int guard = 0; guard < 100; guard++) {
        ASSERT_EQ(tune(IPF_TUNE_GETNEXT, &r), 0);
        names.push_back(r.tr_name);
        // A cookie of 0 marks the last row, whose name and value are already filled in, so the
        // name is stored before the loop ends.
        if (r.tr_cookie == 0) break;
    }
    // The 22 rows of the main table, at positions 0 to 21, and the two of the linked array.
    ASSERT_EQ(names.size(), 24u) << ::testing::PrintToString(names);
    EXPECT_EQ(names.front(), "ipf_flags");
    EXPECT_EQ(names[21], "ip_timeout");
    EXPECT_EQ(names[22], "extra_a");
    EXPECT_EQ(names[23], "extra_b");
    // The record still holds the last row visited, "extra_b", with its flags and value.
    EXPECT_EQ(r.tr_flags, static_cast<uint32_t>(IPFT_RDONLY));
    EXPECT_EQ(r.tr_value, 9u);

    // Unlinking cuts the array out; the main rows stay linked to each other.
    ASSERT_EQ(ipf_tune_array_unlink(softc, extra), 0);
    EXPECT_EQ(ipf_tune_array_unlink(softc, extra), -1);
    EXPECT_EQ(ipf_tune_findbyname(softc, "extra_a"), nullptr);
    EXPECT_NE(ipf_tune_findbyname(softc, "ip_timeout"), nullptr);
}

// ---- Timeout queues.

TEST_F(Instance, AddTimeoutQueueSharesAQueueOfTheSameLifetime) {
    ipf_timeoutqueue* list = nullptr;
    ipf_timeoutqueue* a = ipf_addtimeoutqueue(softc, &list, 30);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->tq_ttl, 60u);
    EXPECT_EQ(a->tq_flags, static_cast<u_int>(IPF_TQ_USER));
    // A new queue starts with two references, whereas finding an existing one adds a single
    // reference, as the count of 1 further down shows.
    EXPECT_EQ(a->tq_ref, 2);
    EXPECT_EQ(softc->user_queues, 1);
    EXPECT_EQ(ipf_deletetimeoutqueue(a), 1);
    // Dropping the last reference only marks the queue for deletion. It stays on the list, so
    // asking for 30 seconds again finds it, clears the mark and returns the same pointer.
    EXPECT_EQ(ipf_deletetimeoutqueue(a), 0);
    EXPECT_EQ(a->tq_flags, static_cast<u_int>(IPF_TQ_USER | IPF_TQ_DELETE));
    EXPECT_EQ(ipf_addtimeoutqueue(softc, &list, 30), a);
    EXPECT_EQ(a->tq_ref, 1);
    EXPECT_EQ(a->tq_flags, static_cast<u_int>(IPF_TQ_USER));
    ipf_timeoutqueue* b = ipf_addtimeoutqueue(softc, &list, 45);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(list, b);  // newest first
    EXPECT_EQ(softc->user_queues, 2);

    // Still referenced: kept.  Unreferenced and marked: freed.
    ipf_freetimeoutqueue(softc, a);
    EXPECT_EQ(softc->user_queues, 2);
    // The count goes from 1 to 0 and the mark is set, so the next free releases the queue, where
    // the one before did nothing.
    EXPECT_EQ(ipf_deletetimeoutqueue(a), 0);
    ipf_freetimeoutqueue(softc, a);
    EXPECT_EQ(softc->user_queues, 1);
    EXPECT_EQ(list, b);
    // The freed queue came after b in the list, so b must now be the end of it.
    EXPECT_EQ(b->tq_next, nullptr);
    (void)ipf_deletetimeoutqueue(b);
    (void)ipf_deletetimeoutqueue(b);
    // As a new queue b held two references, and both have to be dropped before this can release
    // it.
    ipf_freetimeoutqueue(softc, b);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(softc->user_queues, 0);
}

TEST_F(Instance, EntriesMoveRenewAndLeaveTheirQueues) {
    ipf_timeoutqueue q1, q2;
    ipf_queue_init(&q1, 10);
    ipf_queue_init(&q2, 50);
    ipf_queueentry e[3]{};
    for (auto& x : e) ipf_queueappend(100, &x, &q1, &x);
    // The queue counts one reference for each entry on it, which is why moves and deletions below
    // change tq_ref.
    EXPECT_EQ(q1.tq_ref, 3);
    EXPECT_EQ(q1.tq_head, &e[0]);

    // Renewed on the same queue: to the tail with a new expiry; the same tick twice does nothing.
    ipf_movequeue(105, &e[0], &q1, &q1);
    EXPECT_EQ(e[0].qe_die, 115u);
    EXPECT_EQ(e[0].qe_touched, 105u);
    EXPECT_EQ(q1.tq_head, &e[1]);
    // Renewal keeps the queue sorted by expiry: the entries left at 110 come first, the renewed
    // one at 115 goes behind them.
    EXPECT_EQ(e[2].qe_next, &e[0]);
    ipf_movequeue(105, &e[1], &q1, &q1);
    ipf_movequeue(105, &e[1], &q1, &q1);
    EXPECT_EQ(q1.tq_head, &e[2]);

    // To another queue: the old one drops a reference, the new one gains one.
    ipf_movequeue(107, &e[2], &q1, &q2);
    EXPECT_EQ(e[2].qe_queue, &q2);
    // The new expiry uses the lifetime of the queue moved to: 107 + 50.
    EXPECT_EQ(e[2].qe_die, 157u);
    EXPECT_EQ(q1.tq_ref, 2);
    EXPECT_EQ(q2.tq_ref, 1);
    EXPECT_EQ(q1.tq_head, &e[0]);

    ipf_queuefront(&e[1]);
    EXPECT_EQ(q1.tq_head, &e[1]);
    ipf_queueback(120, &e[1]);
    EXPECT_EQ(q1.tq_head, &e[0]);
    // Going to the back also renews the entry, 120 + 10, so the tail still has the latest expiry.
    EXPECT_EQ(e[1].qe_die, 130u);

    for (auto& x : e) ipf_deletequeueentry(&x);
    EXPECT_EQ(q1.tq_ref, 0);
    EXPECT_EQ(q2.tq_ref, 0);
    EXPECT_EQ(q1.tq_head, nullptr);
    // The tail of an empty queue points at its own head field, so an append can write through it
    // without a special case.
    EXPECT_EQ(q1.tq_tail, &q1.tq_head);
    EXPECT_EQ(e[0].qe_queue, nullptr);
    ipf_queue_destroy(&q1);
    ipf_queue_destroy(&q2);
}

// A table of entries for the early flush; deleting one unlinks it.
struct FlushTable {
    ipf_timeoutqueue tcp[IPF_TCP_NSTATES];
    ipf_timeoutqueue* user = nullptr;
    std::vector<ipf_queueentry> e;
    u_int inuse = 0;
    // The delete callback gets just the instance and the entry's parent, so it reaches the table
    // through this pointer. One table may be in use at a time; the constructor points it at the
    // newest and clears the order.
    static inline FlushTable* self;
    static inline std::vector<u_int> order;  // last-move ticks, in deletion order
    explicit FlushTable(size_t n) : e(n) {
        for (int i = 0; i < IPF_TCP_NSTATES; i++) {
            ipf_queue_init(&tcp[i], 100);
            // The flush is given the first queue, and the rest are chained from it by tq_next.
            if (i > 0) tcp[i - 1].tq_next = &tcp[i];
        }
        self = this;
        order.clear();
    }
    ~FlushTable() {
        // The entries leave before the queues are destroyed. Ones the flush already took are
        // passed again, which relies on deleting an entry that is on no queue having no effect.
        for (auto& x : e) ipf_deletequeueentry(&x);
        for (auto& q : tcp) ipf_queue_destroy(&q);
    }
    // A queue passed in q takes precedence over the index, which is how entries reach a user
    // queue. The touched tick sets the entry's age.
    void put(size_t i, int queue, u_int touched, ipf_timeoutqueue* q = nullptr) {
        ipf_queueappend(touched, &e[i], q != nullptr ? q : &tcp[queue], &e[i]);
        inuse++;
    }
    static int del(ipf_main_soft*, void* parent) {
        // The parent is the entry itself, as put() passes the same address for both.
        auto* x = static_cast<ipf_queueentry*>(parent);
        order.push_back(x->qe_touched);
        ipf_deletequeueentry(x);
        // The flush watches this count to know when to stop, so the callback must lower it for
        // each entry it removes.
        self->inuse--;
        return 0;
    }
    int flush(ipf_main_soft* softc, u_int size, u_int lowater) {
        return ipf_queueflush(softc, del, tcp, user, &inuse, size, lowater);
    }
};

TEST_F(Instance, EarlyFlushTakesClosedThenTimeWaitThenTheOldest) {
    // Young instance: only closed and time-wait entries go, however full.
    {
        FlushTable t(4);
        softc->ticks = 50;
        t.put(0, 11, 1);
        t.put(1, 10, 2);
        t.put(2, 4, 3);
        t.put(3, 4, 4);
        // The mark of 10% is not reached with two of four entries left, yet the two on queue 4
        // stay because the instance is only 50 ticks old.
        EXPECT_EQ(t.flush(softc, 4, 10), 2);
        EXPECT_EQ(t.inuse, 2u);
        EXPECT_EQ(FlushTable::order, (std::vector<u_int>{1, 2}));
    }
    // Closed entries alone bring it down: time-wait stays.
    {
        FlushTable t(3);
        softc->ticks = 50;
        t.put(0, 11, 1);
        t.put(1, 10, 2);
        t.put(2, 4, 3);
        // Removing the closed entry leaves 2 of 3, about 67% and under the mark of 70%, so the
        // flush stops before it gets to queue 10.
        EXPECT_EQ(t.flush(softc, 3, 70), 1);
        EXPECT_EQ(t.inuse, 2u);
    }
}

TEST_F(Instance, EarlyFlushAgesOutInShrinkingSteps) {
    // At tick 10000 the step is 30 minutes and the window 7200 ticks, then
    // 3600, then 30-second steps down to 60 ticks: entries younger than 60
    // ticks stay, and the oldest always go first, across all queues.
    {
        FlushTable t(9);
        softc->ticks = 10000;
        ipf_timeoutqueue uq;
        ipf_queue_init(&uq, 120);
        t.user = &uq;
        // Spread over two built-in queues and a user queue, each in the
        // order its entries were touched.
        const std::vector<u_int> touched = {100, 2800, 2801, 6400, 6459, 6460, 9940, 9941, 9999};
        // Positions 0, 3 and 6 go to queue 1, positions 1, 4 and 7 to queue 4, and the rest to the
        // user queue; each queue thus receives its entries oldest first.
        for (size_t i = 0; i < touched.size(); i++) t.put(i, i % 3 == 0 ? 1 : 4, touched[i], i % 3 == 2 ? &uq : nullptr);
        EXPECT_EQ(t.flush(softc, 100, 0), 7);
        std::vector<u_int> left;
        for (auto& x : t.e)
            if (x.qe_queue != nullptr) left.push_back(x.qe_touched);
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<u_int>{9941, 9999}));
        // Pass by pass, queue by queue: up to tick 2800, then 6400, then 60
        // ticks more each pass.
        EXPECT_EQ(FlushTable::order, (std::vector<u_int>{100, 2800, 6400, 2801, 6459, 6460, 9940}));
        // The user queue is declared after the table and so dies before it, which means entries
        // still on it must leave here and not in the table's destructor.
        for (auto& x : t.e) ipf_deletequeueentry(&x);
        ipf_queue_destroy(&uq);
    }
    {
        // Each pass takes what is older than its cutoff; a low-water mark of
        // 60% of 10 stops after the three oldest.
        FlushTable t(9);
        softc->ticks = 10000;
        const std::vector<u_int> sorted = {100, 2800, 2801, 6400, 6459, 6460, 9940, 9941, 9999};
        for (size_t i = 0; i < sorted.size(); i++) t.put(i, 4, sorted[i]);
        // The mark is 6 entries. The first pass takes 100 and 2800 and leaves 7; the second takes
        // 2801 and stops at 6, although 6400 is within its cutoff too.
        EXPECT_EQ(t.flush(softc, 10, 60), 3);
        EXPECT_EQ(FlushTable::order, (std::vector<u_int>{100, 2800, 2801}));
    }
    {
        // Above 18 hours: 12-hour steps in a 96-hour window.
        FlushTable t(3);
        // This is about 97 hours at two ticks a second. The 96-hour window starts at 700000 -
        // 691200 = 8800, which takes in tick 1000; the last 12-hour step reaches 700000 - 86400 =
        // 613600, which takes in 610000. The entry 10 ticks old stays.
        softc->ticks = 700000;
        t.put(0, 4, 1000);           // older than the 96 hours
        t.put(1, 4, 700000 - 90000); // older than 12 hours
        t.put(2, 4, 699990);
        EXPECT_EQ(t.flush(softc, 3, 0), 2);
        EXPECT_EQ(FlushTable::order, (std::vector<u_int>{1000, 610000}));
    }
}

// ---- Netmask sets.

TEST_F(Instance, MaskSetsKeepTheLongestFirstAndCountUses) {
    ipf_inet_maskset s{};
    for (int b : {24, 16, 24, 32, 0}) ipf_inet_mask_add(b, &s);
    // Five adds give four masks, because the second 24 only raises that length's count. Length 0
    // is a mask of its own.
    ASSERT_EQ(s.ms_nmasks, 4);
    EXPECT_EQ(s.ms_masks[0], 0xffffffffu);
    EXPECT_EQ(s.ms_masks[1], 0xffffff00u);
    EXPECT_EQ(s.ms_masks[2], 0xffff0000u);
    EXPECT_EQ(s.ms_masks[3], 0u);
    EXPECT_EQ(s.ms_count[24], 2);
    ipf_inet_mask_del(24, &s);
    EXPECT_EQ(s.ms_nmasks, 4);
    ipf_inet_mask_del(24, &s);
    ASSERT_EQ(s.ms_nmasks, 3);
    // The first removal of 24 lowered its count to 1 and kept the mask; the second took it out,
    // and the shorter masks moved up one place.
    EXPECT_EQ(s.ms_masks[1], 0xffff0000u);
    ipf_inet_mask_del(8, &s);  // never added: nothing changes
    EXPECT_EQ(s.ms_nmasks, 3);

    ipf_inet6_maskset s6{};
    // Sets bits from the top of each byte, in network order: 48 fills bytes 0 to 5 with 0xff and
    // leaves the others 0.
    auto mask = [](int bits) {
        ipf_addr m{};
        for (int i = 0; i < bits; i++) m.bytes[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
        return m;
    };
    for (int b : {64, 128, 48, 64}) {
        ipf_addr m = mask(b);
        ipf_inet6_mask_add(b, &m, &s6);
    }
    ASSERT_EQ(s6.ms_nmasks, 3);
    EXPECT_EQ(count6bits(s6.ms_masks[0].i6), 128);
    EXPECT_EQ(count6bits(s6.ms_masks[1].i6), 64);
    EXPECT_EQ(count6bits(s6.ms_masks[2].i6), 48);
    ipf_addr m128 = mask(128);
    ipf_inet6_mask_del(128, &m128, &s6);
    ASSERT_EQ(s6.ms_nmasks, 2);
    // With the longest mask gone, the next longest takes the first place.
    EXPECT_EQ(count6bits(s6.ms_masks[0].i6), 64);
}

TEST_F(Instance, SmallHelpers) {
    EXPECT_EQ(count4bits(htonl(0xffffff00u)), 24);
    EXPECT_EQ(count4bits(htonl(0xffffffffu)), 32);
    EXPECT_EQ(count4bits(0), 0);
    // Bits with a gap between them are no prefix and give -1, which keeps them apart from the
    // valid length 0.
    EXPECT_EQ(count4bits(htonl(0xff00ff00u)), -1);
    const char buf[] = "USER anonymous\r\n";
    // The arguments are pattern, buffer, pattern length and buffer length; the terminating zero is
    // left out, so the length is 16.
    EXPECT_EQ(memstr("anon", buf, 4, sizeof buf - 1), buf + 5);
    EXPECT_EQ(memstr("\r\n", buf, 2, 15), nullptr);  // the match would end past the length
    EXPECT_EQ(memstr("toolongpattern!!!!", buf, 18, sizeof buf - 1), nullptr);

    // Echo request stored; the reply matches reversed with the same identifier.
    const uint8_t reply[8] = {0, 0, 0, 0, 0x12, 0x34, 0, 1};
    uint16_t id;
    // Copied as raw bytes, so the identifier stays in network order, just as it lies in the
    // packet.
    memcpy(&id, reply + 4, 2);
    EXPECT_TRUE(ipf_matchicmpqueryreply(4, 8, id, reply, 1));
    EXPECT_FALSE(ipf_matchicmpqueryreply(4, 8, static_cast<uint16_t>(id + 1), reply, 1));
    // Without reversal the packet must have the stored type itself, and an echo reply, type 0, is
    // not type 8. The request of type 128 below does match that way.
    EXPECT_FALSE(ipf_matchicmpqueryreply(4, 8, id, reply, 0));
    const uint8_t req6[8] = {128, 0, 0, 0, 0, 7, 0, 0};
    EXPECT_TRUE(ipf_matchicmpqueryreply(6, 128, 0, req6, 0));
    EXPECT_FALSE(ipf_matchicmpqueryreply(5, 128, 0, req6, 0));
    EXPECT_FALSE(ipf_matchicmpqueryreply(4, 200, 0, reply, 1));  // no reply type known
}

// ---- Timer and status.

TEST_F(Instance, SlowTimerRunsEachExpiryInOrderThenTicks) {
    ipf_rule r[3]{};
    r[0].fr_die = 5;
    r[1].fr_die = 6;
    r[2].fr_die = 9;
    ilist<&ipf_rule::fr_dnext, &ipf_rule::fr_pdnext> l(softc->expiring[0]);
    // Inserted last to first, so the list runs in order of expiry: 5, 6, 9.
    l.insert_head(&r[2]);
    l.insert_head(&r[1]);
    l.insert_head(&r[0]);
    softc->ticks = 6;
    ipf_slowtimer(softc);
    // At tick 6 the rules due at 5 and 6 are deleted, between the lookup and sync steps; the one
    // due at 9 becomes the head.
    EXPECT_EQ(calls, (Calls{"token_expire", "frag_expire", "state_expire", "nat_expire", "auth_expire",
                            "lookup_expire", "rule_delete", "rule_delete", "sync_expire"}));
    // The tick is advanced after the expiries, so they all ran with the value 6.
    EXPECT_EQ(softc->ticks, 7u);
    EXPECT_EQ(softc->expiring[0], &r[2]);
    calls.clear();
    ipf_slowtimer(softc);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "rule_delete"), 0);
    // The rule is a local and must leave the instance's list before the function ends.
    l.remove(&r[2]);
}

TEST_F(Instance, StatusRecordFillsItsFieldsAndKeepsTheReservedOnes) {
    softc->stats[0].st_pass = 11;
    softc->stats[1].st_blocked[3] = 5;
    softc->ticks = 1234;
    softc->running = 1;
    softc->active = 1;
    softc->fastroute_ok = 2;
    softc->ht_max_hits = 4;
    ipf_rule fake{};
    softc->rules[1][0] = &fake;
    // Only the address matters here, so the rule stands in for a group that is not read as one.
    softc->groups[3][1] = reinterpret_cast<ipf_group*>(&fake);

    struct Case {
        uid_t uid;
        bool addresses;
    } cases[] = {{1000, false}, {0, true}};
    for (const Case& c : cases) {
        ipf_statrec rec;
        // A fill that is neither 0 nor -1 lets the checks tell fields that were written as 0 or -1
        // from the reserved ones, which must be left as they came.
        memset(&rec, 0xab, sizeof rec);
        kauth_cred_t cred = kauth_test::cred_of(c.uid);
        ipf_getstat(softc, cred, &rec, 5010200);
        kauth_cred_free(cred);
        EXPECT_EQ(rec.sr_stats[0].st_pass, 11u);
        EXPECT_EQ(rec.sr_stats[1].st_blocked[3], 5u);
        // The record has 32-bit fields, so a 64-bit host address is expected cut to its low half;
        // uid 1000 gets 0 in its place.
        const uint32_t want = c.addresses ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&fake)) : 0;
        EXPECT_EQ(rec.sr_rules[1][0], want) << c.uid;
        EXPECT_EQ(rec.sr_groups[3][1], want) << c.uid;
        EXPECT_EQ(rec.sr_rules[0][0], 0u);
        EXPECT_EQ(rec.sr_reserved640, 0xababababu);
        for (uint32_t w : rec.sr_reserved752) EXPECT_EQ(w, 0xababababu);
        for (uint32_t w : rec.sr_minus1) EXPECT_EQ(w, 0xffffffffu);
        EXPECT_EQ(rec.sr_fastroute_ok, 2u);
        EXPECT_EQ(rec.sr_log_ok, ipf_test::log_ok);
        EXPECT_EQ(rec.sr_log_fail, ipf_test::log_fail);
        EXPECT_EQ(rec.sr_ht_max_hits, 4u);
        EXPECT_EQ(rec.sr_ticks, 1234u);
        EXPECT_EQ(rec.sr_default_pass, 0x8000002u);
        EXPECT_EQ(rec.sr_active, 1u);
        EXPECT_EQ(rec.sr_running, 1);
        EXPECT_EQ(rec.sr_one, 1u);
        EXPECT_EQ(rec.sr_features, 0x14eu);
        // The text follows the version number passed in: 5010200 gives 5.1.2, and 5010000 in the
        // last call gives 5.1.0.
        EXPECT_STREQ(rec.sr_version, "IP Filter: v5.1.2");
        EXPECT_EQ(rec.sr_version[31], 0);
    }
    ipf_statrec rec{};
    ASSERT_EQ(ipf_zerostats(softc, nullptr, &rec, 5010000), 0);
    // The record holds the counters as they were before clearing, so the caller loses none of what
    // is reset.
    EXPECT_EQ(rec.sr_stats[0].st_pass, 11u);
    EXPECT_EQ(softc->stats[0].st_pass, 0u);
    EXPECT_EQ(softc->stats[1].st_blocked[3], 0u);
    EXPECT_STREQ(rec.sr_version, "IP Filter: v5.1.0");
}

TEST_F(Instance, DescriptionExportShowsPointersOnlyToThePrivileged) {
    ipf_pktinfo pi{};
    pi.pi_main_soft = softc;
    pi.pi_flx = PI_TCPUDP | PI_SHORT;
    pi.pi_data[0] = 80;
    pi.pi_dlen = 77;
    pi.pi_off = 1480;
    pi.pi_cksum = -1;
    // The name fills its field with no terminator, so the check on byte 15 shows that the export
    // copies the full width and does not treat it as a string.
    memset(pi.pi_group, 'g', sizeof pi.pi_group);
    for (uid_t uid : {1000u, 0u}) {
        kauth_cred_t cred = kauth_test::cred_of(uid);
        ipf_pktinfo_rec out;
        // Filled with junk first, so that a field expected to be 0 has to have been written.
        memset(&out, 0xcc, sizeof out);
        ipf_pktinfo_export(cred, &pi, &out);
        kauth_cred_free(cred);
        EXPECT_EQ(out.pr_main_soft, uid == 0 ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(softc)) : 0u);
        EXPECT_EQ(out.pr_m, 0u);
        EXPECT_EQ(out.pr_flx, PI_TCPUDP | PI_SHORT);
        EXPECT_EQ(out.pr_data[0], 80u);
        EXPECT_EQ(out.pr_dlen, 77u);
        EXPECT_EQ(out.pr_off, 1480);
        EXPECT_EQ(out.pr_cksum, -1);
        EXPECT_EQ(out.pr_zero64, 0u);
        EXPECT_EQ(out.pr_group[15], 'g');
    }
    // No credential at all is treated as unprivileged, and the address comes out as 0.
    EXPECT_EQ(ipf_kaddr_out(nullptr, softc), 0u);
}

TEST_F(Instance, NextIpidCountsUp) {
    ipid = 0xfffe;
    // The current value is returned and then advanced, so the first result is the 0xfffe just
    // stored and the third has wrapped to 0.
    EXPECT_EQ(ipf_nextipid(softc), 0xfffe);
    EXPECT_EQ(ipf_nextipid(softc), 0xffff);
    EXPECT_EQ(ipf_nextipid(softc), 0);
}

}  // namespace
