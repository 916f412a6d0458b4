// The crypto framework on the board, with its real thread, soft interrupt
// and allocator: a request through the software driver completing from
// "cryptoret", and a driver that answers ERESTART held back until it
// unblocks, then served by the dispatch soft interrupt.

#include "kern/tests/ktest_cpu.h"
#include "lib/libkern/libkern.h"
#include "opencrypto/cryptosoft.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/lwp.h"

namespace {

// Sends one request through the software driver and one through a deliberately busy driver,
// checking in which context each completes. Both use note as their callback, which records the
// running lwp and then sets done, the flag the tests poll while yielding. Each test clears done
// before dispatching, as completion may come at any moment after that. The busy driver keeps its
// own counters, from which the second test learns whether it was reached and from where.
volatile bool done;
struct lwp* done_in;

int note(struct cryptop*) {
    // Written before done, so that a test seeing done set finds the lwp already recorded.
    done_in = curlwp;
    done = true;
    return 0;
}

// Answers ERESTART until released, then completes at once.
struct busy_driver {
    int32_t id;
    // Counts down, one per ERESTART answer; calls counts just the requests that get past it.
    int restarts;
    int calls;
    bool in_softint;
};
constinit busy_driver busy = {-1, 0, 0, false};

int busy_newsession(void*, uint32_t* lid, struct cryptoinit*) {
    *lid = 1;
    return 0;
}
int busy_freesession(void*, uint64_t) { return 0; }
int busy_process(void*, struct cryptop* crp, int) {
    if (busy.restarts > 0) {
        busy.restarts--;
        return ERESTART;
    }
    busy.calls++;
    // Recorded before crypto_done, which runs note and so may let the waiting test go on.
    busy.in_softint = cpu_softintr_p();
    crypto_done(crp);
    return 0;
}

}  // namespace

KTEST(opencrypto, software_request_completes_through_cryptoret) {
    ktest_cpu::fixture f;
    // A negative id means the software driver has not been set up yet; it is started once.
    if (swcr_id < 0) swcr_init();
    KT_ASSERT_GE(swcr_id, 0);
    struct cryptoinit cri = {};
    cri.cri_alg = CRYPTO_SHA1;
    uint64_t sid = 0;
    KT_ASSERT_EQ(crypto_newsession(&sid, &cri, -1), 0);
    // The upper half of a session id is the driver's id.
    KT_EXPECT_EQ(static_cast<int32_t>(sid >> 32), swcr_id);
    // Three message bytes followed by room for the 20-byte digest, which crd_inject = 3 places
    // right behind them.
    uint8_t buf[3 + 20] = {'a', 'b', 'c'};
    struct cryptop* crp = crypto_getreq(1);
    KT_ASSERT_TRUE(crp != nullptr);
    crp->crp_sid = sid;
    crp->crp_buf = buf;
    crp->crp_ilen = sizeof buf;
    crp->crp_callback = note;
    crp->crp_desc->crd_alg = CRYPTO_SHA1;
    crp->crp_desc->crd_len = 3;
    crp->crp_desc->crd_inject = 3;
    done = false;
    // CRYPTO_F_CBIMM is not set, so the completed request passes through the return queue to the
    // thread.
    KT_EXPECT_EQ(crypto_dispatch(crp), 0);
    KT_EXPECT_TRUE(ktest_cpu::yield_until(done));
    KT_EXPECT_STREQ(done_in != nullptr ? done_in->l_name : nullptr, "cryptoret");
    KT_EXPECT_EQ(crp->crp_etype, 0);
    // The flag has to be gone by now, as crypto_freereq panics on a request still on the return
    // queue.
    KT_EXPECT_EQ(crp->crp_flags & CRYPTO_F_ONRETQ, 0);
    static const uint8_t sha1_abc[20] = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                                         0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
    KT_EXPECT_MEMEQ(buf + 3, sha1_abc, 20);
    crypto_freereq(crp);
    KT_EXPECT_EQ(crypto_freesession(sid), 0);
}

KTEST(opencrypto, erestart_blocks_until_unblock_then_the_soft_interrupt_serves) {
    ktest_cpu::fixture f;
    busy.id = crypto_get_driverid(0);
    KT_ASSERT_GE(busy.id, 0);
    KT_ASSERT_EQ(crypto_register(busy.id, CRYPTO_CAMELLIA_CBC, 0, 0, busy_newsession, busy_freesession,
                                 busy_process, nullptr),
                 0);
    struct cryptoinit cri = {};
    cri.cri_alg = CRYPTO_CAMELLIA_CBC;
    uint64_t sid = 0;
    // The 1 asks for a hardware driver, which the busy driver counts as, being registered without
    // the software flag.
    KT_ASSERT_EQ(crypto_newsession(&sid, &cri, 1), 0);
    KT_EXPECT_EQ(static_cast<int32_t>(sid >> 32), busy.id);
    struct cryptop* crp = crypto_getreq(1);
    KT_ASSERT_TRUE(crp != nullptr);
    crp->crp_sid = sid;
    // Makes crypto_done call note directly, within the context the driver was called from.
    crp->crp_flags = CRYPTO_F_CBIMM;
    crp->crp_callback = note;
    crp->crp_desc->crd_alg = CRYPTO_CAMELLIA_CBC;
    // One refusal: the dispatch below uses it up, so the next call of the driver succeeds.
    busy.restarts = 1;
    busy.calls = 0;
    done = false;
    KT_EXPECT_EQ(crypto_dispatch(crp), 0);
    KT_EXPECT_EQ(crp_q.tqh_first, crp);
    KT_EXPECT_EQ(crypto_drivers[busy.id].cc_qblocked, 1);
    // Blocked: the thread and the soft interrupt leave it alone.
    for (int i = 0; i < 50; i++) yield();
    KT_EXPECT_EQ(busy.calls, 0);
    KT_EXPECT_EQ(crypto_unblock(busy.id, CRYPTO_SYMQ), 0);
    KT_EXPECT_TRUE(ktest_cpu::yield_until(done));
    KT_EXPECT_EQ(busy.calls, 1);
    KT_EXPECT_TRUE(busy.in_softint);
    KT_EXPECT_EQ(crp_q.tqh_first, static_cast<struct cryptop*>(nullptr));
    crypto_freereq(crp);
    KT_EXPECT_EQ(crypto_freesession(sid), 0);
    KT_EXPECT_EQ(crypto_unregister_all(busy.id), 0);
}
