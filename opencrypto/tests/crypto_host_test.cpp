// The crypto framework with fake drivers: the driver table, session
// placement by the hard argument and the chain, dispatch, ERESTART
// blocking, batching, unregistering with sessions left, migration of a
// gone driver's requests, key requests and the completion paths.

#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "host_kernel.h"
#include "host_kthread.h"
#include "host_threads.h"
#include "opencrypto/crypto_seam.h"
#include "opencrypto/cryptodev.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "kern/tests/sysctl_test_support.h"
#include "sys/kthread.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

namespace {

// A driver whose routines record what reaches them.
struct fake {
    int32_t id = -1;
    // When nonzero, fake_newsession returns it after counting the call, and no local id is used
    // up.
    int newsession_error = 0;
    // The low half of a session id; a driver's first session is 100, the next 101.
    uint32_t next_lid = 100;
    int process_result = 0;  // 0: complete at once; otherwise returned
    int restarts = 0;        // answer ERESTART this many times first
    int kprocess_result = 0;
    // The full 64-bit session ids handed to fake_freesession, driver id included.
    std::vector<uint64_t> freed;
    std::vector<std::pair<struct cryptop*, int>> processed;  // request, hint
    std::vector<struct cryptkop*> kprocessed;
    int newsessions = 0;
};

// On entry lid holds the driver's id, and on return the driver's own number for the session. The
// framework joins the two into the session id that callers see.
int fake_newsession(void* arg, uint32_t* lid, struct cryptoinit*) {
    auto* f = static_cast<fake*>(arg);
    f->newsessions++;
    EXPECT_EQ(*lid, static_cast<uint32_t>(f->id));
    if (f->newsession_error != 0) return f->newsession_error;
    *lid = f->next_lid++;
    return 0;
}
int fake_freesession(void* arg, uint64_t sid) {
    static_cast<fake*>(arg)->freed.push_back(sid);
    return 0;
}
// A request answered with ERESTART is not recorded, so processed lists the accepted ones in order.
// With process_result set, the request is recorded but crypto_done is not called, leaving it with
// whoever dispatched it.
int fake_process(void* arg, struct cryptop* crp, int hint) {
    auto* f = static_cast<fake*>(arg);
    if (f->restarts > 0) {
        f->restarts--;
        return ERESTART;
    }
    f->processed.push_back({crp, hint});
    if (f->process_result != 0) return f->process_result;
    crypto_done(crp);
    return 0;
}
int fake_kprocess(void* arg, struct cryptkop* krp, int) {
    auto* f = static_cast<fake*>(arg);
    f->kprocessed.push_back(krp);
    // As in fake_process, an error return leaves completion to the caller of this routine.
    if (f->kprocess_result != 0) return f->kprocess_result;
    crypto_kdone(krp);
    return 0;
}

// Reserves an id and registers the algorithms with f as the routines' argument, so f has to
// outlive the calls made to its driver. A failed ASSERT here ends just this helper, not the test
// that called it.
void attach(fake& f, uint32_t flags, std::initializer_list<int> algs) {
    f.id = crypto_get_driverid(flags);
    ASSERT_GE(f.id, 0);
    for (int alg : algs)
        ASSERT_EQ(crypto_register(f.id, alg, 0, 0, fake_newsession, fake_freesession, fake_process, &f), 0);
}

// Requests whose callback has run. TearDown frees whatever is listed, so a test that frees a
// completed request itself must also clear the list.
std::vector<struct cryptop*> completed;
int record_done(struct cryptop* crp) {
    completed.push_back(crp);
    return 0;
}
// Key requests are locals of the tests, so nothing frees the entries of this list.
std::vector<struct cryptkop*> kcompleted;
int record_kdone(struct cryptkop* krp) {
    kcompleted.push_back(krp);
    return 0;
}

// The chain link is stored as a bare pointer, so next must stay alive while the result is in use.
struct cryptoinit ini(int alg, struct cryptoinit* next = nullptr) {
    struct cryptoinit c = {};
    c.cri_alg = alg;
    c.cri_next = next;
    return c;
}

// A one-descriptor request for a session, completing at once.
struct cryptop* request(uint64_t sid, int alg, int flags = CRYPTO_F_CBIMM) {
    struct cryptop* crp = crypto_getreq(1);
    EXPECT_NE(crp, nullptr);
    crp->crp_sid = sid;
    crp->crp_flags = flags;
    // From its callback on, the request belongs to completed; one that never completes has to be
    // freed by its test.
    crp->crp_callback = record_done;
    crp->crp_desc->crd_alg = alg;
    return crp;
}

uint32_t hid(uint64_t sid) { return static_cast<uint32_t>(sid >> 32); }

// Starts each test from an empty driver table, so ids count from 0 again, and with soft interrupts
// that stay pending until the test runs them. That lets a test look at the queues between a
// dispatch and its service.
class Crypto : public ::testing::Test {
protected:
    void SetUp() override {
        crypto_test_reset();
        host::softints_enable(true);
        completed.clear();
        kcompleted.clear();
    }
    void TearDown() override {
        for (struct cryptop* crp : completed) {
            // A request may still be on the return queue when a test ends, and crypto_freereq
            // panics while this flag is set. The queue itself is started afresh by the next SetUp.
            crp->crp_flags &= ~CRYPTO_F_ONRETQ;
            crypto_freereq(crp);
        }
    }
};

// The table begins with 4 entries, ids 0 to 3, and the fifth reservation doubles it to 8.
TEST_F(Crypto, FifthDriverIdDoublesTheTable) {
    for (int i = 0; i < 4; i++) EXPECT_EQ(crypto_get_driverid(i == 0 ? CRYPTOCAP_F_SOFTWARE : 0), i);
    EXPECT_EQ(crypto_drivers_num, 4);
    EXPECT_EQ(crypto_get_driverid(0), 4);
    EXPECT_EQ(crypto_drivers_num, 8);
    // Earlier ids keep their reservations.
    EXPECT_EQ(crypto_drivers[0].cc_sessions, 1u);
    EXPECT_EQ(crypto_drivers[0].cc_flags, CRYPTOCAP_F_SOFTWARE);
    // A reserved entry shows one session before any exists, which marks it as taken; the untouched
    // entry 5 shows 0.
    EXPECT_EQ(crypto_drivers[4].cc_sessions, 1u);
    EXPECT_EQ(crypto_drivers[5].cc_sessions, 0u);
    // Registration checks the id against the table size, not for a reservation: 7 is the last
    // entry of 8 and passes, while 8 is refused.
    EXPECT_EQ(crypto_register(7, CRYPTO_AES_CBC, 0, 0, fake_newsession, fake_freesession, fake_process, nullptr), 0);
    EXPECT_EQ(crypto_register(8, CRYPTO_AES_CBC, 0, 0, fake_newsession, fake_freesession, fake_process, nullptr),
              EINVAL);
}

// The hard argument picks the kind of driver: 1 takes hardware, -1 software, and 0 accepts either.
TEST_F(Crypto, HardArgumentWithOneSoftwareDriver) {
    fake soft;
    attach(soft, CRYPTOCAP_F_SOFTWARE, {CRYPTO_AES_CBC});
    struct cryptoinit c = ini(CRYPTO_AES_CBC);
    const struct {
        int hard;
        int error;
    } cases[] = {{1, EINVAL}, {0, 0}, {-1, 0}};
    for (const auto& t : cases) {
        uint64_t sid = 0;
        EXPECT_EQ(crypto_newsession(&sid, &c, t.hard), t.error) << "hard " << t.hard;
        if (t.error == 0) {
            EXPECT_EQ(hid(sid), static_cast<uint32_t>(soft.id)) << "hard " << t.hard;
        }
    }
    // Two sessions were opened, for 0 and -1. The reservation's count of 1 is no longer included.
    EXPECT_EQ(crypto_drivers[soft.id].cc_sessions, 2u);
    // A hardware driver is skipped by -1 and taken by 1.
    fake hard;
    attach(hard, 0, {CRYPTO_AES_CBC});
    uint64_t sid = 0;
    ASSERT_EQ(crypto_newsession(&sid, &c, 1), 0);
    EXPECT_EQ(hid(sid), static_cast<uint32_t>(hard.id));
    ASSERT_EQ(crypto_newsession(&sid, &c, -1), 0);
    EXPECT_EQ(hid(sid), static_cast<uint32_t>(soft.id));
}

// A driver must have each algorithm of the chain: a has the cipher but not the MAC and is passed
// over without being asked, so b, the next in id order, gets the session.
TEST_F(Crypto, ChainGoesToTheFirstDriverHavingAllOfIt) {
    fake a, b, c;
    attach(a, 0, {CRYPTO_AES_CBC});
    attach(b, 0, {CRYPTO_AES_CBC, CRYPTO_SHA1_HMAC});
    attach(c, 0, {CRYPTO_AES_CBC, CRYPTO_SHA1_HMAC});
    struct cryptoinit mac = ini(CRYPTO_SHA1_HMAC);
    struct cryptoinit chain = ini(CRYPTO_AES_CBC, &mac);
    uint64_t sid = 0;
    ASSERT_EQ(crypto_newsession(&sid, &chain, 0), 0);
    EXPECT_EQ(hid(sid), static_cast<uint32_t>(b.id));
    // The low half is b's first local id.
    EXPECT_EQ(static_cast<uint32_t>(sid), 100u);
    EXPECT_EQ(a.newsessions, 0);
    // The first qualifying driver's refusal is the answer.
    b.newsession_error = ENOMEM;
    // The error is returned as it is, without trying c, although c has both algorithms too.
    EXPECT_EQ(crypto_newsession(&sid, &chain, 0), ENOMEM);
    EXPECT_EQ(c.newsessions, 0);
    // The refused session is not counted; the 1 is the session opened before.
    EXPECT_EQ(crypto_drivers[b.id].cc_sessions, 1u);
    // An algorithm nobody has, or a number outside the space.
    struct cryptoinit odd = ini(CRYPTO_CAMELLIA_CBC);
    EXPECT_EQ(crypto_newsession(&sid, &odd, 0), EINVAL);
    odd.cri_alg = 99;
    EXPECT_EQ(crypto_newsession(&sid, &odd, 0), EINVAL);
}

TEST_F(Crypto, ErestartRequeuesFirstAndBlocksUntilUnblock) {
    fake f;
    attach(f, 0, {CRYPTO_AES_CBC});
    struct cryptoinit c = ini(CRYPTO_AES_CBC);
    uint64_t sid;
    ASSERT_EQ(crypto_newsession(&sid, &c, 0), 0);
    f.restarts = 1;
    struct cryptop* first = request(sid, CRYPTO_AES_CBC);
    EXPECT_EQ(crypto_dispatch(first), 0);
    // The request went back to the head of the queue, and the dispatch still reported 0, since the
    // request is merely delayed.
    EXPECT_EQ(crp_q.tqh_first, first);
    EXPECT_EQ(crypto_drivers[f.id].cc_qblocked, 1);
    EXPECT_EQ(cryptostats.cs_blocks, 1u);
    struct cryptop* second = request(sid, CRYPTO_AES_CBC);
    // With the driver blocked, the second request is queued behind the first and the driver is not
    // called.
    EXPECT_EQ(crypto_dispatch(second), 0);
    EXPECT_EQ(crp_q.tqh_first, first);
    // Neither the soft interrupt nor another dispatch reaches the driver.
    cryptointr(nullptr);
    EXPECT_TRUE(f.processed.empty());
    // This releases the key queue alone, so the symmetric queue stays blocked and no soft
    // interrupt is scheduled.
    EXPECT_EQ(crypto_unblock(f.id, CRYPTO_ASYMQ), 0);
    EXPECT_EQ(host::softints_pending(), 0);
    EXPECT_EQ(crypto_unblock(f.id, CRYPTO_SYMQ), 0);
    EXPECT_EQ(host::softints_pending(), 1);
    host::softints_run();
    ASSERT_EQ(f.processed.size(), 2u);
    // The driver sees the requests in the order they were dispatched, in spite of the refusal in
    // between.
    EXPECT_EQ(f.processed[0].first, first);
    EXPECT_EQ(f.processed[1].first, second);
    EXPECT_EQ(completed, (std::vector<struct cryptop*>{first, second}));
    EXPECT_EQ(crp_q.tqh_first, nullptr);
    // An id equal to the table size is the first one out of range.
    EXPECT_EQ(crypto_unblock(crypto_drivers_num, CRYPTO_SYMQ), EINVAL);
}

// CRYPTO_F_BATCH makes the dispatch queue the request and schedule the soft interrupt in place of
// calling the driver, so several can collect before one run serves them.
TEST_F(Crypto, BatchedRequestsGoOutTogetherWithTheHint) {
    fake f;
    attach(f, 0, {CRYPTO_AES_CBC});
    struct cryptoinit c = ini(CRYPTO_AES_CBC);
    uint64_t sid;
    ASSERT_EQ(crypto_newsession(&sid, &c, 0), 0);
    struct cryptop* a = request(sid, CRYPTO_AES_CBC, CRYPTO_F_CBIMM | CRYPTO_F_BATCH);
    struct cryptop* b = request(sid, CRYPTO_AES_CBC, CRYPTO_F_CBIMM | CRYPTO_F_BATCH);
    EXPECT_EQ(crypto_dispatch(a), 0);
    EXPECT_EQ(host::softints_pending(), 1);
    EXPECT_EQ(crypto_dispatch(b), 0);
    EXPECT_TRUE(f.processed.empty());
    host::softints_run();
    ASSERT_EQ(f.processed.size(), 2u);
    // The hint of 1 tells the driver that another request for it follows at once; the last of the
    // batch gets 0.
    EXPECT_EQ(f.processed[0], std::make_pair(a, 1));
    EXPECT_EQ(f.processed[1], std::make_pair(b, 0));
    EXPECT_EQ(cryptostats.cs_ops, 2u);
}

// Removing a driver's last algorithm cannot free its entry while sessions still name it by id. The
// entry is kept for clean-up with its session count, and becomes free when that count falls to 0.
TEST_F(Crypto, UnregisterWithTwoSessionsFreedByTheSecondFree) {
    fake f;
    attach(f, 0, {CRYPTO_AES_CBC, CRYPTO_SHA1_HMAC});
    struct cryptoinit c = ini(CRYPTO_AES_CBC);
    uint64_t s1, s2;
    ASSERT_EQ(crypto_newsession(&s1, &c, 0), 0);
    ASSERT_EQ(crypto_newsession(&s2, &c, 0), 0);
    EXPECT_EQ(crypto_unregister(f.id, CRYPTO_AES_CBC), 0);
    EXPECT_EQ(crypto_unregister(f.id, CRYPTO_AES_CBC), EINVAL);
    // One algorithm is still registered, so the driver's routines stay in place.
    EXPECT_NE(crypto_drivers[f.id].cc_process, nullptr);
    // This was the last algorithm: the routines are dropped, and the flags are replaced by the
    // clean-up mark.
    EXPECT_EQ(crypto_unregister(f.id, CRYPTO_SHA1_HMAC), 0);
    const struct crypto_driver& cap = crypto_drivers[f.id];
    EXPECT_EQ(cap.cc_flags, CRYPTOCAP_F_CLEANUP);
    EXPECT_EQ(cap.cc_sessions, 2u);
    EXPECT_EQ(cap.cc_process, nullptr);
    // Pending clean-up: not handed out, no new sessions.
    EXPECT_NE(crypto_get_driverid(0), f.id);
    uint64_t s3;
    EXPECT_EQ(crypto_newsession(&s3, &c, 0), EINVAL);
    EXPECT_EQ(crypto_freesession(s1), 0);
    EXPECT_EQ(crypto_drivers[f.id].cc_flags, CRYPTOCAP_F_CLEANUP);
    EXPECT_EQ(crypto_freesession(s2), 0);
    EXPECT_EQ(crypto_drivers[f.id].cc_flags, 0);
    EXPECT_EQ(crypto_drivers[f.id].cc_sessions, 0u);
    // The driver is gone, so its own freesession is never reached.
    EXPECT_TRUE(f.freed.empty());
    // The lowest free entry is handed out, which is this one again.
    EXPECT_EQ(crypto_get_driverid(0), f.id);
}

// A request for a driver that has left is not run elsewhere by itself. The framework opens a
// session on another driver, stores its id in crp_sid and completes the request with EAGAIN, so
// that the caller can submit it again.
TEST_F(Crypto, GoneDriversRequestMigratesWithEagain) {
    fake old, repl;
    attach(old, 0, {CRYPTO_AES_CBC});
    struct cryptoinit c = ini(CRYPTO_AES_CBC);
    uint64_t sid;
    ASSERT_EQ(crypto_newsession(&sid, &c, 0), 0);
    // Attached before the old driver leaves, so it gets an entry of its own and migration has
    // somewhere to go.
    attach(repl, 0, {CRYPTO_AES_CBC});
    ASSERT_EQ(crypto_unregister_all(old.id), 0);
    // Straight from dispatch, and through the soft interrupt.
    for (int flags : {CRYPTO_F_CBIMM, CRYPTO_F_CBIMM | CRYPTO_F_BATCH}) {
        SCOPED_TRACE(flags);
        completed.clear();
        struct cryptop* crp = request(sid, CRYPTO_AES_CBC, flags);
        EXPECT_EQ(crypto_dispatch(crp), 0);
        // Needed for the batched round; in the direct round the request has already completed by
        // now.
        host::softints_run();
        ASSERT_EQ(completed.size(), 1u);
        EXPECT_EQ(crp->crp_etype, EAGAIN);
        EXPECT_EQ(hid(crp->crp_sid), static_cast<uint32_t>(repl.id));
        EXPECT_TRUE(repl.processed.empty());
        // Freed here, so the list is cleared below to keep TearDown from freeing it a second time.
        crypto_freereq(crp);
        completed.clear();
    }
    // The old session went with the first migration: the record is free.
    EXPECT_EQ(crypto_drivers[old.id].cc_flags, 0);
    EXPECT_EQ(crypto_drivers[old.id].cc_sessions, 0u);
    // Both rounds used the old session id, and each migration opened a new session.
    EXPECT_EQ(repl.newsessions, 2);
    // A driver id beyond the table waits on the queue, unannounced, and
    // the next soft interrupt moves it.
    struct cryptop* crp = request(uint64_t{200} << 32, CRYPTO_AES_CBC);
    // The id 200 lies outside the 4-entry table. The dispatch returns 0 all the same, and the
    // outcome shows up in crp_etype later.
    EXPECT_EQ(crypto_dispatch(crp), 0);
    EXPECT_EQ(host::softints_pending(), 0);
    EXPECT_EQ(crp_q.tqh_first, crp);
    cryptointr(nullptr);
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(crp->crp_etype, EAGAIN);
    EXPECT_EQ(hid(crp->crp_sid), static_cast<uint32_t>(repl.id));
}

TEST_F(Crypto, DispatchRefusals) {
    fake f;
    attach(f, 0, {CRYPTO_AES_CBC});
    struct cryptoinit c = ini(CRYPTO_AES_CBC);
    uint64_t sid;
    ASSERT_EQ(crypto_newsession(&sid, &c, 0), 0);
    struct cryptop* crp = request(sid, CRYPTO_AES_CBC);
    crp->crp_callback = nullptr;
    // Without a callback there is no way to report completion, so the dispatch itself returns the
    // error and the request stays with the caller.
    EXPECT_EQ(crypto_dispatch(crp), EINVAL);
    crypto_freereq(crp);
    // No descriptors: completed with EINVAL.
    crp = crypto_getreq(0);
    ASSERT_NE(crp, nullptr);
    crp->crp_sid = sid;
    crp->crp_flags = CRYPTO_F_CBIMM;
    crp->crp_callback = record_done;
    // Here the dispatch succeeds and the error travels in crp_etype, as the request has a callback
    // to deliver it.
    EXPECT_EQ(crypto_dispatch(crp), 0);
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(crp->crp_etype, EINVAL);
    // Two requests have been refused by now, but one error is counted.
    EXPECT_EQ(cryptostats.cs_errs, 1u);
    // Any other error of the driver is the dispatch's result.
    f.process_result = EIO;
    struct cryptop* r2 = request(sid, CRYPTO_AES_CBC);
    EXPECT_EQ(crypto_dispatch(r2), EIO);
    // The request never completed and so is not in the list TearDown works through.
    crypto_freereq(r2);
}

// Three ways out of crypto_done, chosen by the request's flags: with none, the return queue and
// its thread; with CRYPTO_F_USER, a mark on the request and no queue. CRYPTO_F_CBIMM, an immediate
// callback, is what the other tests use.
TEST_F(Crypto, CompletionPaths) {
    fake f;
    attach(f, 0, {CRYPTO_AES_CBC});
    struct cryptoinit c = ini(CRYPTO_AES_CBC);
    uint64_t sid;
    ASSERT_EQ(crypto_newsession(&sid, &c, 0), 0);
    // Through "cryptoret".
    struct cryptop* a = request(sid, CRYPTO_AES_CBC, 0);
    struct cryptop* b = request(sid, CRYPTO_AES_CBC, 0);
    EXPECT_EQ(crypto_dispatch(a), 0);
    EXPECT_EQ(crypto_dispatch(b), 0);
    // The thread does not run until host::run_ready, so both requests are done but still wait on
    // the return queue.
    EXPECT_TRUE(completed.empty());
    EXPECT_EQ(a->crp_flags & (CRYPTO_F_DONE | CRYPTO_F_ONRETQ), CRYPTO_F_DONE | CRYPTO_F_ONRETQ);
    HOST_EXPECT_PANIC(crypto_freereq(a), "crypto_freereq() freeing crp on RETQ");
    // The device takes one off before the thread reaches it.
    mutex_spin_enter(&crypto_ret_q_mtx);
    EXPECT_EQ(crypto_ret_q_remove(b), 1);
    // A second removal finds nothing and returns 0, which tells a caller whether it or the thread
    // got the request.
    EXPECT_EQ(crypto_ret_q_remove(b), 0);
    mutex_spin_exit(&crypto_ret_q_mtx);
    EXPECT_EQ(b->crp_flags & CRYPTO_F_ONRETQ, 0);
    host::run_ready();
    // Taking b off the queue also cancelled its callback, so b is freed by hand below.
    EXPECT_EQ(completed, std::vector<struct cryptop*>{a});
    EXPECT_EQ(a->crp_flags & CRYPTO_F_ONRETQ, 0);
    crypto_freereq(b);
    bool named = false;
    // The thread must have been created as MP-safe and with no priority of its own asked for.
    for (const auto& k : host::kthreads_created)
        if (k.name == "cryptoret" && (k.flags & KTHREAD_MPSAFE) != 0 && k.pri == PRI_NONE) named = true;
    EXPECT_TRUE(named);
    // The ioctl thread's request: done, never queued.
    struct cryptop* u = request(sid, CRYPTO_AES_CBC, CRYPTO_F_USER);
    // No callback runs for such a request, so the test frees it itself.
    EXPECT_EQ(crypto_dispatch(u), 0);
    EXPECT_EQ(u->crp_flags & (CRYPTO_F_DONE | CRYPTO_F_ONRETQ), CRYPTO_F_DONE);
    EXPECT_EQ(crp_ret_q.tqh_first, nullptr);
    crypto_freereq(u);
}

TEST_F(Crypto, KeyRequests) {
    // Nobody does key operations: ENODEV, completed.
    fake soft;
    attach(soft, CRYPTOCAP_F_SOFTWARE, {CRYPTO_AES_CBC});
    ASSERT_EQ(crypto_kregister(soft.id, CRK_MOD_EXP, 0, fake_kprocess, &soft), 0);
    EXPECT_EQ(crypto_kregister(soft.id, CRK_ALGORITHM_MAX + 1, 0, fake_kprocess, &soft), EINVAL);
    struct cryptkop k = {};
    k.krp_op = CRK_MOD_EXP;
    k.krp_flags = CRYPTO_F_CBIMM;
    k.krp_callback = record_kdone;
    // Keeps software drivers from being chosen for key operations, which leaves none here although
    // one is registered.
    crypto_devallowsoft = 0;
    // For key requests a lack of drivers is reported through krp_status and the callback, not by
    // the dispatch's result.
    EXPECT_EQ(crypto_kdispatch(&k), 0);
    EXPECT_EQ(k.krp_status, ENODEV);
    EXPECT_EQ(kcompleted.size(), 1u);
    int feat = -1;
    EXPECT_EQ(crypto_getfeat(&feat), 0);
    // The software driver's operation is left out of the report under the same switch.
    EXPECT_EQ(feat, 0);
    crypto_devallowsoft = 1;
    // The record is used again, so the flags and status of its earlier completion have to be
    // cleared.
    k = {};
    k.krp_op = CRK_MOD_EXP;
    k.krp_flags = CRYPTO_F_CBIMM;
    k.krp_callback = record_kdone;
    soft.kprocess_result = EIO;
    // Unlike a symmetric request, whose driver error the dispatch returns, a key request is
    // completed with the error in krp_status and the dispatch gives 0.
    EXPECT_EQ(crypto_kdispatch(&k), 0);
    EXPECT_EQ(soft.kprocessed.size(), 1u);
    EXPECT_EQ(k.krp_hid, static_cast<uint32_t>(soft.id));
    EXPECT_EQ(k.krp_status, EIO);
    // One for ENODEV and one for EIO.
    EXPECT_EQ(cryptostats.cs_kerrs, 2u);
    // Through "cryptoret".
    soft.kprocess_result = 0;
    k = {};
    k.krp_op = CRK_MOD_EXP;
    k.krp_callback = record_kdone;
    kcompleted.clear();
    // Without CRYPTO_F_CBIMM the completed request waits on the return queue until the thread
    // runs.
    EXPECT_EQ(crypto_kdispatch(&k), 0);
    EXPECT_EQ(k.krp_flags & CRYPTO_F_ONRETQ, CRYPTO_F_ONRETQ);
    host::run_ready();
    EXPECT_EQ(kcompleted, std::vector<struct cryptkop*>{&k});
}

TEST_F(Crypto, FeatureReport) {
    fake hw, soft;
    attach(hw, 0, {CRYPTO_AES_CBC});
    attach(soft, CRYPTOCAP_F_SOFTWARE, {CRYPTO_AES_CBC});
    ASSERT_EQ(crypto_kregister(hw.id, CRK_MOD, 0, fake_kprocess, &hw), 0);
    int feat = -1;
    EXPECT_EQ(crypto_getfeat(&feat), 0);
    EXPECT_EQ(feat, 0);  // operation 10 is never reported
    ASSERT_EQ(crypto_kregister(hw.id, CRK_MOD_EXP, 0, fake_kprocess, &hw), 0);
    ASSERT_EQ(crypto_kregister(soft.id, CRK_DSA_VERIFY, 0, fake_kprocess, &soft), 0);
    // The report has one bit for each key operation. With both switches on, 0x9 is 0x1 from the
    // hardware driver plus 0x8 from the software driver. Turning software off leaves 0x1, and
    // turning user access off leaves 0 whatever the drivers offer.
    const struct {
        int userasym, allowsoft, feat;
    } cases[] = {{1, 1, 0x9}, {1, 0, 0x1}, {0, 1, 0}};
    for (const auto& t : cases) {
        crypto_userasymcrypto = t.userasym;
        crypto_devallowsoft = t.allowsoft;
        EXPECT_EQ(crypto_getfeat(&feat), 0);
        EXPECT_EQ(feat, t.feat) << t.userasym << " " << t.allowsoft;
    }
}

TEST_F(Crypto, TableRefusalsAndFreesession) {
    uint64_t sid;
    struct cryptoinit c = ini(CRYPTO_AES_CBC);
    // Before the framework has a table.
    EXPECT_EQ(crypto_newsession(&sid, &c, 0), EINVAL);
    EXPECT_EQ(crypto_freesession(0), EINVAL);
    EXPECT_EQ(crypto_unblock(0, CRYPTO_SYMQ), EINVAL);
    fake f;
    attach(f, 0, {CRYPTO_AES_CBC});
    // The calls are made while this table is being built, from top to bottom; the loop afterwards
    // only compares results. Driver id 4 is the first past the 4-entry table, and the algorithm
    // numbers lie one step outside the accepted range at either end.
    const struct {
        int rc;
        int want;
    } cases[] = {
        {crypto_register(f.id, 0, 0, 0, fake_newsession, fake_freesession, fake_process, &f), EINVAL},
        {crypto_register(f.id, CRYPTO_ALGORITHM_MAX + 1, 0, 0, fake_newsession, fake_freesession, fake_process,
                         &f),
         EINVAL},
        {crypto_unregister(f.id, CRYPTO_ARC4), EINVAL},
        {crypto_unregister(4, CRYPTO_AES_CBC), EINVAL},
        {crypto_unregister_all(4), EINVAL},
        {crypto_kregister(4, 0, 0, fake_kprocess, &f), EINVAL},
        {crypto_freesession(uint64_t{4} << 32), ENOENT},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) EXPECT_EQ(cases[i].rc, cases[i].want) << i;
    ASSERT_EQ(crypto_newsession(&sid, &c, 0), 0);
    EXPECT_EQ(crypto_freesession(sid), 0);
    // The driver is given the whole session id, not just its own half.
    EXPECT_EQ(f.freed, std::vector<uint64_t>{sid});
    // The descriptors of a request, zeroed.
    struct cryptop* crp = crypto_getreq(3);
    ASSERT_NE(crp, nullptr);
    int n = 0;
    // Walks the chain to its end, so a missing or surplus descriptor shows in n.
    for (struct cryptodesc* d = crp->crp_desc; d != nullptr; d = d->crd_next, n++) EXPECT_EQ(d->crd_alg, 0);
    EXPECT_EQ(n, 3);
    crypto_freereq(crp);
    // A null request is accepted and ignored.
    crypto_freereq(nullptr);
}

TEST_F(Crypto, VerboseBootPrintsRegistrations) {
    boothowto |= AB_VERBOSE;
    struct consdev* saved = cn_tab;
    // Sends kernel messages to a buffer that console_take empties; taking it once before the test
    // starts drops earlier output.
    cn_tab = &host::capture_cons;
    (void)host::console_take();
    fake f;
    attach(f, CRYPTOCAP_F_SOFTWARE, {CRYPTO_AES_CBC});
    ASSERT_EQ(crypto_kregister(f.id, CRK_MOD_EXP, 0, fake_kprocess, &f), 0);
    // The text is compared exactly, including the two spaces before flags in the key line.
    EXPECT_EQ(host::console_take(),
              "crypto: assign driver 0, flags 2\n"
              "crypto: driver 0 registers alg 11 flags 0 maxoplen 0\n"
              "crypto: driver 0 registers key alg 0  flags 0\n");
    cn_tab = saved;
}

}  // namespace

extern "C" void sysctl_opencrypto_setup(struct sysctllog**);

namespace {

TEST(CryptoSysctl, SwitchesAreWritableIntsUnderKern) {
    // The base nodes have to exist first, since the switches are created below one of them.
    sysctl_basenode_init();
    sysctl_opencrypto_setup(nullptr);
    const struct {
        const char* name;
        int* var;
        const char* desc;
    } cases[] = {
        {"usercrypto", &crypto_usercrypto, "Enable/disable user-mode access to crypto support"},
        {"userasymcrypto", &crypto_userasymcrypto, "Enable/disable user-mode access to asymmetric crypto support"},
        {"cryptodevallowsoft", &crypto_devallowsoft, "Enable/disable use of software asymmetric crypto support"},
    };
    // The path of the kern node, under which each switch is looked up by name to learn its number.
    const int kern[1] = {1};
    for (const auto& c : cases) {
        const int num = sysctl_test::child_number(kern, 1, c.name);
        ASSERT_GE(num, 0) << c.name;
        const int path[2] = {1, num};
        const struct sysctlnode* node = nullptr;
        int found = 0;
        sysctl_lock(false);
        ASSERT_EQ(sysctl_locate(nullptr, path, 2, &node, &found), 0) << c.name;
        sysctl_unlock();
        EXPECT_EQ(SYSCTL_TYPE(node->sysctl_flags), unsigned{SYSCTL_T_INT}) << c.name;
        EXPECT_EQ(SYSCTL_FLAGS(node->sysctl_flags) & (SYSCTL_F_READWRITE | SYSCTL_F_PERMANENT),
                  SYSCTL_F_READWRITE | SYSCTL_F_PERMANENT)
            << c.name;
        EXPECT_STREQ(node->sysctl_desc, c.desc);
        // Starts at a value none of the switches should have, so a read that stores nothing is
        // noticed.
        int v = -1;
        size_t len = sizeof v;
        ASSERT_EQ(old_sysctl(const_cast<int*>(path), 2, &v, &len, nullptr, 0, nullptr), 0) << c.name;
        EXPECT_EQ(v, *c.var) << c.name;
        int zero = 0;
        len = sizeof v;
        // Writing 0 through the node must change the framework's own variable, which shows that
        // the node refers to it and not to a copy.
        EXPECT_EQ(old_sysctl(const_cast<int*>(path), 2, &v, &len, &zero, sizeof zero, nullptr), 0) << c.name;
        EXPECT_EQ(*c.var, 0) << c.name;
        *c.var = 1;
    }
}

}  // namespace

// The allocations and the thread the framework's start-up takes, made to
// fail on request.
namespace {
size_t kmem_fail_size;  // the next non-waiting allocation of this size fails
int kthread_fail;       // the next thread creation returns this
}  // namespace

extern "C" void* __real_kmem_zalloc(size_t size, int flags);
// The linker's wrap option routes calls of kmem_zalloc here and makes the actual function
// reachable under the __real_ name.
extern "C" void* __wrap_kmem_zalloc(size_t size, int flags) {
    if (size == kmem_fail_size && (flags & KM_NONBLOCK) != 0) {
        // Disarmed as it fires, so one allocation fails and a retry of the same size goes through.
        kmem_fail_size = 0;
        return nullptr;
    }
    return __real_kmem_zalloc(size, flags);
}
extern "C" int __real_kthread_create(pri_t, int, struct cpu_info*, void (*)(void*), void*, struct lwp**,
                                     const char*, ...);
// Fails once with the chosen error, or passes the call on. The variable arguments cannot be
// forwarded as they are, so the name is formatted here, cut to 31 characters if longer.
extern "C" int __wrap_kthread_create(pri_t pri, int flags, struct cpu_info* ci, void (*func)(void*), void* arg,
                                     struct lwp** lp, const char* fmt, ...) {
    if (kthread_fail != 0) {
        const int e = kthread_fail;
        kthread_fail = 0;
        return e;
    }
    char name[32];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(name, sizeof name, fmt, ap);
    va_end(ap);
    // Passed through "%s" so that a percent sign in the finished name is not read as a format
    // again.
    return __real_kthread_create(pri, flags, ci, func, arg, lp, "%s", name);
}

namespace {

// Adds console capture to the base fixture, for tests that check the messages of a failed start.
class CryptoStart : public Crypto {
protected:
    void SetUp() override {
        Crypto::SetUp();
        saved_ = cn_tab;
        cn_tab = &host::capture_cons;
        (void)host::console_take();
    }
    void TearDown() override {
        cn_tab = saved_;
        // Clears a failure that was armed but never met, which would otherwise hit a later test.
        kmem_fail_size = 0;
        kthread_fail = 0;
        Crypto::TearDown();
    }
    struct consdev* saved_ = nullptr;
};

TEST_F(CryptoStart, NoDriverTable) {
    // The size of the first table, 4 entries, so the framework's start-up fails on this
    // allocation.
    kmem_fail_size = 4 * sizeof(struct crypto_driver);
    EXPECT_EQ(crypto_get_driverid(0), -1);
    // The start-up reports its own failure, and then the id request that triggered it reports that
    // it has no table to use.
    EXPECT_EQ(host::console_take(), "crypto_init: cannot malloc driver table\ncrypto: driver count wraparound!\n");
    EXPECT_EQ(crypto_drivers, nullptr);
    EXPECT_EQ(crypto_drivers_num, 0);
}

TEST_F(CryptoStart, NoCryptoretThreadLeavesNoTable) {
    kthread_fail = ENOMEM;
    EXPECT_EQ(crypto_get_driverid(0), -1);
    // ENOMEM is the 12 in the text; that message has no newline, so the next one follows directly.
    EXPECT_EQ(host::console_take(),
              "crypto_init: cannot start cryptoret thread; error 12crypto: driver count wraparound!\n");
    // The table is allocated as part of the same start-up and must not remain when the thread is
    // lacking, or later calls would accept work that nothing completes.
    EXPECT_EQ(crypto_drivers, nullptr);
    EXPECT_EQ(crypto_drivers_num, 0);
    uint64_t sid;
    struct cryptoinit c = ini(CRYPTO_AES_CBC);
    EXPECT_EQ(crypto_newsession(&sid, &c, 0), EINVAL);
    EXPECT_EQ(crypto_register(0, CRYPTO_AES_CBC, 0, 0, fake_newsession, fake_freesession, fake_process, nullptr),
              EINVAL);
}

TEST_F(CryptoStart, NoRoomToDoubleKeepsTheTable) {
    for (int i = 0; i < 4; i++) ASSERT_EQ(crypto_get_driverid(0), i);
    struct crypto_driver* table = crypto_drivers;
    // The size of the doubled table, which the fifth reservation asks for.
    kmem_fail_size = 8 * sizeof(struct crypto_driver);
    EXPECT_EQ(crypto_get_driverid(0), -1);
    EXPECT_EQ(host::console_take(), "crypto: no space to expand driver table!\n");
    // The same pointer and size as before: the old table is given up only once a new one exists.
    EXPECT_EQ(crypto_drivers, table);
    EXPECT_EQ(crypto_drivers_num, 4);
    // The failure was for one allocation, so the second attempt doubles the table and gets the id
    // the first was refused.
    EXPECT_EQ(crypto_get_driverid(0), 4);
}

}  // namespace

namespace {

// The key queue has a blocked mark of its own, apart from the one ERESTART sets for symmetric
// requests. While it is set, a dispatched key request stays on crp_kq, and neither the dispatch
// nor the soft interrupt calls the driver.
TEST_F(Crypto, KeyQueueWaitsWhileMarkedBlocked) {
    fake f;
    attach(f, 0, {CRYPTO_AES_CBC});
    ASSERT_EQ(crypto_kregister(f.id, CRK_MOD_EXP, 0, fake_kprocess, &f), 0);
    // The framework never sets the mark; a driver's own state may.
    crypto_drivers[f.id].cc_kqblocked = 1;
    struct cryptkop k = {};
    k.krp_op = CRK_MOD_EXP;
    k.krp_hid = static_cast<uint32_t>(f.id);
    k.krp_callback = record_kdone;
    EXPECT_EQ(crypto_kdispatch(&k), 0);
    EXPECT_EQ(crp_kq.tqh_first, &k);
    cryptointr(nullptr);
    EXPECT_TRUE(f.kprocessed.empty());
    // The counterpart of the symmetric case: unblocking the key queue clears its mark and
    // schedules the soft interrupt.
    EXPECT_EQ(crypto_unblock(f.id, CRYPTO_ASYMQ), 0);
    EXPECT_EQ(host::softints_pending(), 1);
    host::softints_run();
    ASSERT_EQ(f.kprocessed.size(), 1u);
    EXPECT_EQ(crp_kq.tqh_first, nullptr);
    // Done, on the return queue; the device may take it off first.
    EXPECT_EQ(k.krp_flags & (CRYPTO_F_DONE | CRYPTO_F_ONRETQ), CRYPTO_F_DONE | CRYPTO_F_ONRETQ);
    mutex_spin_enter(&crypto_ret_q_mtx);
    // As for symmetric requests, 1 means the caller took it off and 0 that it was no longer there.
    EXPECT_EQ(crypto_ret_kq_remove(&k), 1);
    EXPECT_EQ(crypto_ret_kq_remove(&k), 0);
    mutex_spin_exit(&crypto_ret_q_mtx);
    EXPECT_EQ(k.krp_flags & CRYPTO_F_ONRETQ, 0);
    host::run_ready();
    // The thread finds an empty queue, so the callback of the removed request never runs.
    EXPECT_TRUE(kcompleted.empty());
}

}  // namespace
