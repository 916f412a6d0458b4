// The puffs message layer over a real putter channel: a request thread
// enqueues and waits, the test plays the server through the channel file
// (reading request frames, writing responses), and signals, server death
// and the old layout are driven from the test.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <deque>
#include <iterator>
#include <random>
#include <string>
#include <set>
#include <vector>

#include <machine/cpu.h>

#include "fs/puffs/puffs_msgif_seam.h"
#include "fs/puffs/puffs_sys.h"
#include "fs/putter/tests/puffs_sop_fake.h"
#include "fs/putter/tests/putter_test_env.h"
#include "host_threads.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/namei.h"
#include "sys/sched.h"
#include "sys/signalvar.h"

extern "C" int (*sleepq_signal_hook)(struct lwp* l);

namespace {

// Signals posted to one thread by the test; masked ones stay pending.
std::set<int> sigs_pending;
struct lwp* sigs_lwp;

bool sig_deliverable(struct lwp* l, int sig) {
    return l == sigs_lwp && sigs_pending.count(sig) != 0 && !sigismember_k(l_sigmask_of(l), sig);
}

int test_signal_result(struct lwp* l) {
    for (int sig : sigs_pending)
        if (sig_deliverable(l, sig)) return EINTR;
    return 0;
}

}  // namespace

extern "C" int sigispending(struct lwp* l, int signo) {
    if (signo != 0) return sig_deliverable(l, signo) ? signo : 0;
    for (int sig : sigs_pending)
        if (sig_deliverable(l, sig)) return sig;
    return 0;
}

namespace {

using putter_test::Channels;

using parkq = itailq<&puffs_msgpark::park_entries>;

struct Msgif : Channels {
    struct puffs_mountinfo* pmp = nullptr;
    struct file* fp = nullptr;

    void SetUp() override {
        Channels::SetUp();
        static bool once;
        if (!once) {
            once = true;
            puffs_msgif_init();
        }
        if (tp.p_lock == nullptr) tp.p_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
        pmp = static_cast<struct puffs_mountinfo*>(kmem_zalloc(sizeof *pmp, KM_SLEEPOK));
        mutex_init(&pmp->pmp_lock, MUTEX_DEFAULT, SPL_NONE);
        mutex_init(&pmp->pmp_sopmtx, MUTEX_DEFAULT, SPL_NONE);
        cv_init(&pmp->pmp_msg_waiter_cv, "puffsget");
        cv_init(&pmp->pmp_refcount_cv, "puffsref");
        cv_init(&pmp->pmp_unmounting_cv, "puffsum");
        cv_init(&pmp->pmp_sopcv, "puffsop");
        ihead_init(pmp->pmp_msg_touser);
        ihead_init(pmp->pmp_msg_replywait);
        ihead_init(pmp->pmp_sopfastreqs);
        ihead_init(pmp->pmp_sopnodereqs);
        pmp->pmp_msg_maxsize = 131072;
        pmp->pmp_status = PUFFS_RUNNING;
        fp = open_channel();
        pmp->pmp_pi = putter_attach(tp.p_pid, 3, pmp, &puffs_putter);
        ASSERT_NE(pmp->pmp_pi, nullptr);
        fp->f_flag |= FNONBLOCK;  // the test's own thread never sleeps as the server
        sigs_pending.clear();
        sigs_lwp = nullptr;
        sleepq_signal_hook = test_signal_result;
        puffs_sop_fake_requests.clear();
        parks_before = puffs_msgif_parks_outstanding();
    }
    unsigned parks_before = 0;
    void TearDown() override {
        sleepq_signal_hook = nullptr;
        // As unmount leaves it: the server dead, the channel detached and
        // every message record freed, a half-read frame's too.
        {
            mutex_guard g(&pmp->pmp_lock);
            puffs_userdead(pmp);
        }
        putter_detach(pmp->pmp_pi);
        host::run_all();
        EXPECT_EQ(puffs_msgif_parks_outstanding(), parks_before);
        EXPECT_EQ(pmp->pmp_refcount, 0u);
        kmem_free(pmp, sizeof *pmp);
        Channels::TearDown();
    }

    // The next frame the server reads, whole (empty when none waits).
    std::vector<uint8_t> next_frame() {
        std::vector<uint8_t> got;
        const int error = rd(fp, 200000, &got);
        if (error == EWOULDBLOCK) return {};
        EXPECT_EQ(error, 0);
        return got;
    }
    static const struct puffs_msghdr* hdr(const std::vector<uint8_t>& f) {
        return reinterpret_cast<const struct puffs_msghdr*>(f.data());
    }
    // A response to a request frame: its header with the result and hints,
    // len bytes in all (the rest of the request's bytes kept).
    static std::vector<uint8_t> response(const std::vector<uint8_t>& req, int rv, size_t len, uint32_t hints = 0) {
        std::vector<uint8_t> r(len, 0);
        memcpy(r.data(), req.data(), std::min(len, req.size()));
        auto* h = reinterpret_cast<struct puffs_msghdr*>(r.data());
        h->pmh_framelen = len;
        h->pmh_rv = rv;
        h->pmh_hints = hints;
        h->pmh_class = static_cast<uint16_t>((h->pmh_class & PUFFSOP_OPCMASK) | CLASS_RESPONSE);
        return r;
    }
    size_t replywait_count() {
        mutex_guard g(&pmp->pmp_lock);
        size_t n = 0;
        for (struct puffs_msgpark* p : parkq(pmp->pmp_msg_replywait)) {
            (void)p;
            n++;
        }
        return n;
    }
    size_t touser_count() { return puffs_msgif_waitcount(pmp); }

    // Delivers a posted signal to a thread the way signal posting wakes an
    // interruptible sleeper.
    static void post_signal(struct lwp* l, int sig) {
        sigs_lwp = l;
        sigs_pending.insert(sig);
        lwp_lock(l);
        l->l_flag |= LW_PENDSIG;
        if (l->l_stat == LSSLEEP && (l->l_flag & LW_SINTR))
            setrunnable(l);
        else
            lwp_unlock(l);
    }
};

// One request made by a thread of the test process: its buffer after the
// wait, and the result.
struct request {
    Msgif* t;
    int opclass;
    int type;
    size_t len;
    struct puffs_pnode* pn1 = nullptr;
    struct puffs_pnode* pn2 = nullptr;
    void (*fill)(uint8_t* mem) = nullptr;
    parkdone_fn done = nullptr;
    int result = -1;
    std::vector<uint8_t> buf = {};
    struct lwp* l = nullptr;
};

void request_run(void* arg) {
    auto* r = static_cast<request*>(arg);
    fd_test::as_lwp_of lwp(&r->t->tp);
    r->l = curlwp;
    struct puffs_msgpark* park;
    void* mem;
    ASSERT_EQ(puffs_msgmem_alloc(r->len, &park, &mem, 1), 0);
    memset(mem, 0, r->len);
    if (r->fill != nullptr) r->fill(static_cast<uint8_t*>(mem));
    puffs_msg_setinfo(park, r->opclass, r->type, 42);
    if (r->done != nullptr) puffs_msg_setcall(park, r->done, r);
    puffs_msg_enqueue(r->t->pmp, park);
    r->result = puffs_msg_wait2(r->t->pmp, park, r->pn1, r->pn2);
    const auto* b = static_cast<const uint8_t*>(mem);
    r->buf.assign(b, b + r->len);
    puffs_msgmem_release(park);
}

int callbacks;
int callback_rv;
void count_callback(struct puffs_mountinfo*, struct puffs_msghdr* preq, void*) {
    callbacks++;
    callback_rv = preq->pmh_rv;
}

struct lwp* start_request(request* r) {
    struct lwp* l = host::thread_start("request", request_run, r, 50);
    host::run_ready();
    return l;
}

TEST_F(Msgif, ARequestBeforeStartFailsWithENXIO) {
    {
        mutex_guard g(&pmp->pmp_lock);
        pmp->pmp_status = PUFFS_MOUNTING;
    }
    request r{this, PUFFSOP_VN, PUFFS_VN_GETATTR, sizeof(struct puffs_vnmsg_getattr)};
    start_request(&r);
    host::run_all();
    EXPECT_EQ(r.result, ENXIO);
    EXPECT_EQ(touser_count(), 0u);
    std::vector<uint8_t> got;
    EXPECT_EQ(rd(fp, 100, &got), ENXIO);  // and the server reads nothing
}

// Requests carry their id, class, type, cookie, buffer length and caller;
// responses in any order reach their own waiter with their hints.
TEST_F(Msgif, ResponsesFindTheirRequestsById) {
    struct puffs_pnode pn1 = {}, pn2 = {};
    mutex_init(&pn1.pn_mtx, MUTEX_DEFAULT, SPL_NONE);
    mutex_init(&pn2.pn_mtx, MUTEX_DEFAULT, SPL_NONE);
    request a{this, PUFFSOP_VN, PUFFS_VN_GETATTR, 312, &pn1, &pn2};
    request b{this, PUFFSOP_VFS, PUFFS_VFS_SYNC, 136};
    start_request(&a);
    start_request(&b);
    EXPECT_EQ(touser_count(), 2u);
    const std::vector<uint8_t> fa = next_frame();
    const std::vector<uint8_t> fb = next_frame();
    ASSERT_EQ(fa.size(), 312u);
    ASSERT_EQ(fb.size(), 136u);
    EXPECT_EQ(hdr(fa)->pmh_framelen, 312u);
    EXPECT_EQ(hdr(fa)->pmh_buflen, 312u);
    EXPECT_EQ(hdr(fa)->pmh_class, PUFFSOP_VN);
    EXPECT_EQ(hdr(fa)->pmh_type, PUFFS_VN_GETATTR);
    EXPECT_EQ(hdr(fa)->pmh_cookie, 42u);
    EXPECT_EQ(hdr(fa)->pmh_pid, tp.p_pid);
    EXPECT_EQ(hdr(fa)->pmh_lid, a.l->l_lid);
    EXPECT_NE(hdr(fa)->pmh_id, hdr(fb)->pmh_id);
    EXPECT_EQ(replywait_count(), 2u);
    // An id nobody waits for is dropped; the write itself succeeds.
    std::vector<uint8_t> stray = response(fa, 0, 312);
    reinterpret_cast<struct puffs_msghdr*>(stray.data())->pmh_id = 999;
    EXPECT_EQ(wr(fp, stray), 0);
    EXPECT_EQ(replywait_count(), 2u);
    std::vector<uint8_t> rb = response(fb, 7, 136);
    rb[132] = 0x5a;
    EXPECT_EQ(wr(fp, rb), 0);
    EXPECT_EQ(wr(fp, response(fa, 0, 312, HINT_INACTIVE_1 | HINT_NOREF_2)), 0);
    host::run_all();
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(b.result, 7);
    EXPECT_EQ(b.buf[132], 0x5a);  // the response's bytes reached the buffer
    EXPECT_EQ(pn1.pn_stat, PN_NEEDINACT);
    EXPECT_EQ(pn2.pn_stat, PN_UNREFERENCED);
    EXPECT_EQ(replywait_count(), 0u);
    mutex_destroy(&pn1.pn_mtx);
    mutex_destroy(&pn2.pn_mtx);
}

TEST_F(Msgif, AResponseLongerThanTheBufferIsAProtocolError) {
    request r{this, PUFFSOP_VN, PUFFS_VN_GETATTR, 312};
    start_request(&r);
    const std::vector<uint8_t> f = next_frame();
    ASSERT_EQ(wr(fp, response(f, 0, 316)), 0);
    host::run_all();
    EXPECT_EQ(r.result, EPROTO);
    EXPECT_EQ(replywait_count(), 0u);
}

// A frame too short for a header is answered with EINVAL: the bytes the
// server sent, zero after them.
TEST_F(Msgif, AShortFrameIsAnsweredWithItsBytesEchoed) {
    std::vector<uint8_t> f = putter_test::frame(20);
    ASSERT_EQ(wr(fp, f), 0);
    const std::vector<uint8_t> ans = next_frame();
    ASSERT_EQ(ans.size(), 48u);
    EXPECT_EQ(hdr(ans)->pmh_framelen, 48u);
    EXPECT_EQ(0, memcmp(ans.data() + 8, f.data() + 8, 12));  // id and cookie
    EXPECT_EQ(hdr(ans)->pmh_class, CLASS_RESPONSE | CLASS_NOREPLY);
    EXPECT_EQ(hdr(ans)->pmh_type, 0);
    EXPECT_EQ(hdr(ans)->pmh_rv, EINVAL);
    EXPECT_EQ(hdr(ans)->pmh_hints, 0u);
    EXPECT_EQ(touser_count(), 0u);  // answered without a reply, and gone once read
}

TEST_F(Msgif, ServerRequestsOfUnusedClassesAreRefused) {
    for (uint16_t cls : {0, 3, 4, 6}) {
        std::vector<uint8_t> f(48, 0);
        auto* h = reinterpret_cast<struct puffs_msghdr*>(f.data());
        h->pmh_framelen = 48;
        h->pmh_id = 100 + cls;
        h->pmh_class = cls;
        h->pmh_type = 9;
        ASSERT_EQ(wr(fp, f), 0);
        const std::vector<uint8_t> ans = next_frame();
        ASSERT_EQ(ans.size(), 48u) << cls;
        EXPECT_EQ(hdr(ans)->pmh_id, 100u + cls);
        EXPECT_EQ(hdr(ans)->pmh_class, cls | CLASS_RESPONSE | CLASS_NOREPLY);
        EXPECT_EQ(hdr(ans)->pmh_type, 9);
        EXPECT_EQ(hdr(ans)->pmh_rv, EOPNOTSUPP);
    }
    // Flush and unmount requests go on to the sop thread as written.
    for (uint16_t cls : {5, 7}) {
        std::vector<uint8_t> f(72, 0);
        auto* h = reinterpret_cast<struct puffs_msghdr*>(f.data());
        h->pmh_framelen = 72;
        h->pmh_class = cls;
        ASSERT_EQ(wr(fp, f), 0);
    }
    ASSERT_EQ(puffs_sop_fake_requests.size(), 2u);
    EXPECT_EQ(puffs_sop_fake_requests[0].size(), 72u);
    EXPECT_EQ(next_frame().size(), 0u);
}

// SIGINT ends the wait and the late response is dropped; SIGALRM is
// blocked for the wait and the request completes.
TEST_F(Msgif, OnlyTerminationSignalsEndAWait) {
    request r{this, PUFFSOP_VN, PUFFS_VN_GETATTR, 312};
    struct lwp* l = start_request(&r);
    const std::vector<uint8_t> f = next_frame();
    post_signal(l, SIGALRM);
    host::run_ready();
    EXPECT_EQ(r.result, -1);  // still waiting
    ASSERT_EQ(wr(fp, response(f, 0, 312)), 0);
    host::run_all();
    EXPECT_EQ(r.result, 0);

    sigs_pending.clear();
    request s{this, PUFFSOP_VN, PUFFS_VN_GETATTR, 312};
    l = start_request(&s);
    const std::vector<uint8_t> g = next_frame();
    post_signal(l, SIGINT);
    host::run_all();
    EXPECT_EQ(s.result, EINTR);
    EXPECT_EQ(replywait_count(), 1u);  // read by the server: kept, abandoned
    ASSERT_EQ(wr(fp, response(g, 0, 312)), 0);
    EXPECT_EQ(replywait_count(), 0u);
}

TEST_F(Msgif, ARequestAbandonedBeforeTheServerReadsItIsTakenBack) {
    request r{this, PUFFSOP_VN, PUFFS_VN_GETATTR, 312};
    struct lwp* l = start_request(&r);
    post_signal(l, SIGHUP);
    host::run_all();
    EXPECT_EQ(r.result, EINTR);
    EXPECT_EQ(touser_count(), 0u);
    EXPECT_TRUE(next_frame().empty());
}

void sigterm_pending(uint8_t*) {
    sigs_lwp = curlwp;
    sigs_pending.insert(SIGTERM);
}

// With SIGTERM already pending nothing that wants a reply is sent, except
// that an inactive request goes without waiting.
TEST_F(Msgif, APendingTerminationSignalStopsRequestsButNotInactive) {
    request r{this, PUFFSOP_VN, PUFFS_VN_GETATTR, 312};
    r.fill = sigterm_pending;
    start_request(&r);
    host::run_all();
    EXPECT_EQ(r.result, EINTR);
    EXPECT_EQ(touser_count(), 0u);

    request in{this, PUFFSOP_VN, PUFFS_VN_INACTIVE, 48};
    in.fill = sigterm_pending;
    start_request(&in);
    host::run_all();
    EXPECT_EQ(in.result, 0);
    const std::vector<uint8_t> f = next_frame();
    ASSERT_EQ(f.size(), 48u);
    EXPECT_EQ(hdr(f)->pmh_class, PUFFSOP_VN | CLASS_NOREPLY);
    EXPECT_EQ(hdr(f)->pmh_type, PUFFS_VN_INACTIVE);
    EXPECT_EQ(replywait_count(), 0u);  // read and forgotten
}

// The server's death ends every wait with ENXIO, queued or read, runs the
// completion routines with ENXIO and turns readers away.
TEST_F(Msgif, ServerDeathFailsEveryWaiter) {
    std::vector<request> reqs;
    reqs.reserve(10);
    for (int i = 0; i < 10; i++) reqs.push_back(request{this, PUFFSOP_VN, PUFFS_VN_GETATTR, 312});
    for (request& r : reqs) start_request(&r);
    request cb{this, PUFFSOP_VN, PUFFS_VN_READ, 152};
    cb.done = count_callback;
    start_request(&cb);
    EXPECT_EQ(cb.result, 0);  // a completion routine's request is not waited for
    for (int i = 0; i < 4; i++) EXPECT_EQ(next_frame().size(), 312u);  // four read, the rest queued
    callbacks = 0;
    {
        mutex_guard g(&pmp->pmp_lock);
        puffs_userdead(pmp);
    }
    host::run_all();
    for (const request& r : reqs) EXPECT_EQ(r.result, ENXIO);
    EXPECT_EQ(callbacks, 1);
    EXPECT_EQ(callback_rv, ENXIO);
    EXPECT_EQ(touser_count(), 0u);
    EXPECT_EQ(replywait_count(), 0u);
    std::vector<uint8_t> got;
    EXPECT_EQ(rd(fp, 100, &got), ENXIO);
}

// A frame the server was still reading when it died does not keep its
// waiter (nor an unmount waiting for that waiter) until the server reads
// on; finishing it later completes nothing twice.
TEST_F(Msgif, AFrameHalfReadAtDeathFailsItsWaiterAtOnce) {
    request r{this, PUFFSOP_VN, PUFFS_VN_GETATTR, 312};
    start_request(&r);
    request cb{this, PUFFSOP_VN, PUFFS_VN_READ, 152};
    cb.done = count_callback;
    start_request(&cb);
    std::vector<uint8_t> part;
    ASSERT_EQ(rd(fp, 100, &part), 0);
    callbacks = 0;
    {
        mutex_guard g(&pmp->pmp_lock);
        puffs_userdead(pmp);
    }
    host::run_all();
    EXPECT_EQ(r.result, ENXIO);
    EXPECT_EQ(callbacks, 1);  // the queued one
    ASSERT_EQ(rd(fp, 300, &part), 0);
    EXPECT_EQ(part.size(), 212u);
    EXPECT_EQ(replywait_count(), 0u);
    EXPECT_EQ(callbacks, 1);

    // The same for a completion routine's frame.
    {
        mutex_guard g(&pmp->pmp_lock);
        pmp->pmp_status = PUFFS_RUNNING;
    }
    request cb2{this, PUFFSOP_VN, PUFFS_VN_READ, 152};
    cb2.done = count_callback;
    start_request(&cb2);
    ASSERT_EQ(rd(fp, 10, &part), 0);
    {
        mutex_guard g(&pmp->pmp_lock);
        puffs_userdead(pmp);
    }
    EXPECT_EQ(callbacks, 2);
    EXPECT_EQ(callback_rv, ENXIO);
    ASSERT_EQ(rd(fp, 300, &part), 0);
    EXPECT_EQ(callbacks, 2);
}

struct closer {
    struct puffs_mountinfo* pmp;
    int rv = 99;
};
void closer_run(void* arg) {
    auto* c = static_cast<closer*>(arg);
    c->rv = puffs_msgif_close(c->pmp);
}

// A close while an unmount is talking to the server waits for it and
// asks the device to come again.
TEST_F(Msgif, CloseDuringAnUnmountWaitsAndRestarts) {
    {
        mutex_guard g(&pmp->pmp_lock);
        pmp->pmp_unmounting = 1;
    }
    closer c{pmp};
    host::thread_start("closer", closer_run, &c, 50);
    host::run_ready();
    EXPECT_EQ(c.rv, 99);
    {
        mutex_guard g(&pmp->pmp_lock);
        EXPECT_EQ(pmp->pmp_status, PUFFS_DYING);
        pmp->pmp_unmounting = 0;
        cv_broadcast(&pmp->pmp_unmounting_cv);
    }
    host::run_all();
    EXPECT_EQ(c.rv, PUTTER_CLOSE_RESTART);
}

// ---- the old layout

void fill_lookup(uint8_t* mem) {
    auto* m = reinterpret_cast<struct puffs_vnmsg_lookup*>(mem);
    strlcpy(m->pvnr_cn.pkcn_name, "a", sizeof m->pvnr_cn.pkcn_name);
    m->pvnr_cn.pkcn_namelen = 1;
    m->pvnr_cn_cred.pkcr_type = CRED_USER;
    m->pvnr_cn_cred.pkcr_uuc.cr_uid = 1001;
    memset(&m->pvnr_va, 0xab, sizeof m->pvnr_va);
}

TEST_F(Msgif, AnOldServerSeesTheOldLookupAndAnswersIntoTheNativeOne) {
    pmp->pmp_docompat = 1;
    request r{this, PUFFSOP_VN, PUFFS_VN_LOOKUP, sizeof(struct puffs_vnmsg_lookup)};
    r.fill = fill_lookup;
    start_request(&r);
    const std::vector<uint8_t> f = next_frame();
    ASSERT_EQ(f.size(), 1200u);
    EXPECT_EQ(hdr(f)->pmh_buflen, 1200u);
    EXPECT_STREQ(reinterpret_cast<const char*>(f.data() + 48 + 8), "a");
    uint32_t word;
    memcpy(&word, f.data() + 48 + 1032, 4);
    EXPECT_EQ(word, 1u);
    memcpy(&word, f.data() + 1088 + 4, 4);
    EXPECT_EQ(word, 1001u);
    EXPECT_EQ(f[1088 + 80], CRED_USER);
    std::vector<uint8_t> ans = response(f, 0, 1200);
    const uint32_t cookie = 77, vtype = VDIR, rdev = 0xfffffff0u;
    const int64_t size = 0x123456789ll;
    memcpy(ans.data() + 1172, &cookie, 4);
    memcpy(ans.data() + 1176, &vtype, 4);
    memcpy(ans.data() + 1184, &size, 8);
    memcpy(ans.data() + 1192, &rdev, 4);
    ASSERT_EQ(wr(fp, ans), 0);
    host::run_all();
    ASSERT_EQ(r.result, 0);
    const auto* n = reinterpret_cast<const struct puffs_vnmsg_lookup*>(r.buf.data());
    EXPECT_EQ(n->pvnr_newnode, 77u);
    EXPECT_EQ(n->pvnr_vtype, VDIR);
    EXPECT_EQ(n->pvnr_size, size);
    EXPECT_EQ(n->pvnr_rdev, 0xfffffff0ull);
    // No attributes travel back in the old layout.
    std::vector<uint8_t> pattern(sizeof n->pvnr_va, 0xab);
    EXPECT_EQ(0, memcmp(&n->pvnr_va, pattern.data(), pattern.size()));
}

void fill_setattr(uint8_t* mem) {
    auto* m = reinterpret_cast<struct puffs_vnmsg_setattr*>(mem);
    m->pvnr_va.va_mtime.tv_sec = (1ll << 32) + 5;
    m->pvnr_va.va_mtime.tv_nsec = 9;
    m->pvnr_va.va_rdev = 0x1234567890ull;
    m->pvnr_va.va_fsid = 0xaaaabbbbccccull;
    m->pvnr_va.va_flags = 0x11;
    m->pvnr_va.va_vaflags = 0x1;
    m->pvnr_va.va_size = 1000;
}

TEST_F(Msgif, OldAttributesCarryTheLowWordsAndComeBackSignExtended) {
    pmp->pmp_docompat = 1;
    request s{this, PUFFSOP_VN, PUFFS_VN_SETATTR, 312};
    s.fill = fill_setattr;
    start_request(&s);
    std::vector<uint8_t> f = next_frame();
    ASSERT_EQ(f.size(), 248u);
    struct vattr50 old;
    memcpy(&old, f.data() + 136, sizeof old);
    EXPECT_EQ(old.va_mtime.tv_sec, 5);
    EXPECT_EQ(old.va_mtime.tv_nsec, 9);
    EXPECT_EQ(old.va_rdev, 0x34567890u);
    EXPECT_EQ(old.va_fsid, 0xbbbbccccu);
    EXPECT_EQ(old.va_size, 1000u);
    EXPECT_EQ(old.va_flags, 0x11u);
    EXPECT_EQ(old.va_vaflags, 0x1u);
    ASSERT_EQ(wr(fp, response(f, 0, 248)), 0);
    host::run_all();
    EXPECT_EQ(s.result, 0);

    request g{this, PUFFSOP_VN, PUFFS_VN_GETATTR, 312};
    start_request(&g);
    f = next_frame();
    ASSERT_EQ(f.size(), 248u);
    std::vector<uint8_t> ans = response(f, 0, 248);
    struct vattr50 back = {};
    back.va_type = VREG;
    back.va_mtime.tv_sec = static_cast<int32_t>(0x80000000u);
    back.va_rdev = 0xfffffff0u;
    back.va_fsid = 0x80000001u;
    back.va_vaflags = 0x1;
    memcpy(ans.data() + 136, &back, sizeof back);
    ASSERT_EQ(wr(fp, ans), 0);
    host::run_all();
    ASSERT_EQ(g.result, 0);
    const auto* n = reinterpret_cast<const struct puffs_vnmsg_getattr*>(g.buf.data());
    EXPECT_EQ(n->pvnr_va.va_type, VREG);
    EXPECT_EQ(n->pvnr_va.va_mtime.tv_sec, -2147483648ll);
    EXPECT_EQ(n->pvnr_va.va_rdev, 0xfffffff0ull);
    EXPECT_EQ(n->pvnr_va.va_fsid, 0x80000001ull);
    EXPECT_EQ(n->pvnr_va.va_vaflags, 0x1u);
}

void fill_read(uint8_t* mem) {
    auto* m = reinterpret_cast<struct puffs_vnmsg_read*>(mem);
    m->pvnr_offset = 4096;
    m->pvnr_resid = 100;
    m->pvnr_ioflag = 3;
}

TEST_F(Msgif, UnconvertedRequestsGoAsTheyAre) {
    for (int compat : {0, 1}) {
        pmp->pmp_docompat = static_cast<uint8_t>(compat);
        request r{this, PUFFSOP_VN, PUFFS_VN_READ, 152 + 100};
        r.fill = fill_read;
        start_request(&r);
        const std::vector<uint8_t> f = next_frame();
        ASSERT_EQ(f.size(), 252u) << compat;
        EXPECT_EQ(hdr(f)->pmh_buflen, 252u);
        int64_t off;
        memcpy(&off, f.data() + 136, 8);
        EXPECT_EQ(off, 4096);
        std::vector<uint8_t> ans = response(f, 0, 252);
        ans[200] = 0x77;
        ASSERT_EQ(wr(fp, ans), 0);
        host::run_all();
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.buf[200], 0x77);
    }
}

}  // namespace

namespace {

TEST_F(Msgif, CredentialsAndNamesIntoTheirRecords) {
    struct row {
        kauth_cred_t cred;
        uint8_t type, internal;
    };
    const row rows[] = {
        {NOCRED, CRED_INTERNAL, CRED_NONE},
        {KAUTH_CRED_NONE, CRED_INTERNAL, CRED_NONE},
        {PUFFS_FSCRED, CRED_INTERNAL, CRED_FILESYSTEM},
        {cred, CRED_USER, 0},
    };
    for (const row& r : rows) {
        struct puffs_credrec pcr;
        memset(&pcr, 0xff, sizeof pcr);
        puffs_credcvt(&pcr, r.cred);
        EXPECT_EQ(pcr.pkcr_type, r.type);
        EXPECT_EQ(pcr.pkcr_internal, r.internal);
        EXPECT_EQ(pcr.pkcr_pad[0] | pcr.pkcr_pad[1], 0);
        if (r.type == CRED_INTERNAL) {
            EXPECT_EQ(pcr.pkcr_uuc.cr_uid, 0u);
        }
    }
    // A component alone, or with the full-path flag the rest of the path;
    // the length is the component's either way.
    char path[] = "dir/sub/leaf";
    struct componentname cn = {};
    cn.op = NL_OP_CREATE;
    cn.flags = 0x1234;
    cn.cred = cred;
    cn.name = path + 4;
    cn.namelen = 3;
    for (int full : {0, 1}) {
        struct puffs_namerec pkcn;
        struct puffs_credrec pcr;
        memset(&pkcn, 0xff, sizeof pkcn);
        puffs_makecn(&pkcn, &pcr, &cn, full);
        EXPECT_STREQ(pkcn.pkcn_name, full ? "sub/leaf" : "sub");
        EXPECT_EQ(pkcn.pkcn_namelen, 3u);
        EXPECT_EQ(pkcn.pkcn_nameiop, static_cast<uint32_t>(NL_OP_CREATE));
        EXPECT_EQ(pkcn.pkcn_flags, 0x1234u);
        EXPECT_EQ(pkcn.pkcn_consume, 0u);
        EXPECT_EQ(pcr.pkcr_type, CRED_USER);
        EXPECT_EQ(pcr.pkcr_uuc.cr_uid, 1001u);
    }
}

}  // namespace

namespace {

TEST_F(Msgif, ErrorReportsAreSentWithoutAReply) {
    std::string text(300, 'x');
    puffs_senderr(pmp, ERRKIND_READDIR, E2BIG, text.c_str(), 17);
    const std::vector<uint8_t> f = next_frame();
    ASSERT_EQ(f.size(), sizeof(struct puffs_errmsg));
    const auto* pem = reinterpret_cast<const struct puffs_errmsg*>(f.data());
    EXPECT_EQ(pem->pem_hdr.pmh_class, PUFFSOP_ERROR | CLASS_NOREPLY);
    EXPECT_EQ(pem->pem_hdr.pmh_type, ERRKIND_READDIR);
    EXPECT_EQ(pem->pem_hdr.pmh_cookie, 17u);
    EXPECT_EQ(pem->pem_hdr.pmh_id, 0u);
    EXPECT_EQ(pem->pem_error, E2BIG);
    EXPECT_EQ(strlen(pem->pem_str), 255u);
    EXPECT_EQ(replywait_count(), 0u);
}

void fill_fhtonode(uint8_t* mem) {
    auto* m = reinterpret_cast<struct puffs_vfsmsg_fhtonode*>(mem);
    m->pvfsr_dsize = 8;
    memcpy(mem + sizeof *m, "handle!!", 8);
}

TEST_F(Msgif, AnOldServerGetsTheOldFileHandleLayout) {
    pmp->pmp_docompat = 1;
    // Room for 16 bytes of handle, 8 of them given: the old buffer keeps
    // the room.
    request r{this, PUFFSOP_VFS, PUFFS_VFS_FHTOVP, sizeof(struct puffs_vfsmsg_fhtonode) + 16};
    r.fill = fill_fhtonode;
    start_request(&r);
    const std::vector<uint8_t> f = next_frame();
    ASSERT_EQ(f.size(), 88u);  // 72 + 16
    EXPECT_EQ(hdr(f)->pmh_buflen, 88u);
    uint32_t dsize;
    memcpy(&dsize, f.data() + 68, 4);
    EXPECT_EQ(dsize, 8u);
    EXPECT_EQ(0, memcmp(f.data() + 72, "handle!!", 8));
    std::vector<uint8_t> ans = response(f, 0, 88);
    const uint32_t cookie = 5, vtype = VREG, rdev = 0x80000000u;
    const int64_t size = -1;
    memcpy(ans.data() + 48, &cookie, 4);
    memcpy(ans.data() + 52, &vtype, 4);
    memcpy(ans.data() + 56, &size, 8);
    memcpy(ans.data() + 64, &rdev, 4);
    ASSERT_EQ(wr(fp, ans), 0);
    host::run_all();
    ASSERT_EQ(r.result, 0);
    const auto* n = reinterpret_cast<const struct puffs_vfsmsg_fhtonode*>(r.buf.data());
    EXPECT_EQ(n->pvfsr_fhcookie, 5u);
    EXPECT_EQ(n->pvfsr_vtype, VREG);
    EXPECT_EQ(n->pvfsr_size, -1);
    EXPECT_EQ(n->pvfsr_rdev, 0x80000000ull);
}

// A hostile server: seeded, bounded mutations of the frames it reads
// (lengths, classes, ids, types, hints), written back while requests wait.
// Nothing panics, every wait ends at the server's death, and every
// message record is freed.
TEST_F(Msgif, AHostileServerBreaksNothing) {
    // PUFFS_FUZZ_SEED replays another run.
    const char* const env = getenv("PUFFS_FUZZ_SEED");
    const unsigned seed = env != nullptr ? static_cast<unsigned>(strtoul(env, nullptr, 10)) : 9401;
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    pmp->pmp_docompat = 1;  // the conversions see the garbage too
    const unsigned before = puffs_msgif_parks_outstanding();
    const struct {
        int cls, type;
        size_t len;
    } kinds[] = {{PUFFSOP_VN, PUFFS_VN_GETATTR, 312},  {PUFFSOP_VN, PUFFS_VN_LOOKUP, 1392},
                 {PUFFSOP_VN, PUFFS_VN_SETATTR, 312},  {PUFFSOP_VN, PUFFS_VN_READ, 252},
                 {PUFFSOP_VN, PUFFS_VN_CREATE, 1376},  {PUFFSOP_VFS, PUFFS_VFS_STATVFS, 2280},
                 {PUFFSOP_VN, PUFFS_VN_SYMLINK, 2400}, {PUFFSOP_VFS, PUFFS_VFS_FHTOVP, 80}};
    std::deque<request> reqs;
    std::vector<std::vector<uint8_t>> seen;
    for (int step = 0; step < 400; step++) {
        if (reqs.size() < 40 && rng() % 4 == 0) {
            const auto& k = kinds[rng() % std::size(kinds)];
            reqs.push_back(request{this, k.cls, k.type, k.len});
            if (rng() % 5 == 0) reqs.back().done = count_callback;
            start_request(&reqs.back());
            continue;
        }
        if (rng() % 3 == 0) {
            std::vector<uint8_t> got;
            const int error = rd(fp, 1 + rng() % 3000, &got);
            ASSERT_TRUE(error == 0 || error == EWOULDBLOCK) << error;
            if (error == 0 && got.size() >= 48) seen.push_back(got);
            continue;
        }
        std::vector<uint8_t> f = seen.empty() ? putter_test::frame(48) : seen[rng() % seen.size()];
        f.resize(8 + rng() % 2500, static_cast<uint8_t>(rng()));
        auto* h = reinterpret_cast<struct puffs_msghdr*>(f.data());
        if (f.size() >= 48) {
            if (rng() % 2) h->pmh_class = static_cast<uint16_t>(rng());
            if (rng() % 3 == 0) h->pmh_id += rng() % 3 - 1;
            if (rng() % 3 == 0) h->pmh_type = static_cast<uint16_t>(rng() % 80);
            h->pmh_hints = static_cast<uint32_t>(rng());
            h->pmh_rv = static_cast<int32_t>(rng());
        }
        h->pmh_framelen = rng() % 8 == 0 ? rng() : f.size();
        const int error = wr(fp, f);
        ASSERT_TRUE(error == 0 || error == EINVAL) << error;
        host::run_ready();
    }
    {
        mutex_guard g(&pmp->pmp_lock);
        puffs_userdead(pmp);
    }
    host::run_all();
    for (const request& r : reqs) EXPECT_NE(r.result, -1);
    // A frame the server was in the middle of is finished (and freed).
    std::vector<uint8_t> rest;
    while (rd(fp, 4096, &rest) == 0 && !rest.empty()) {
    }
    EXPECT_EQ(puffs_msgif_parks_outstanding(), before);
}

}  // namespace

namespace {

struct delta_request {
    Msgif* t;
    int result = -1;
    std::vector<uint8_t> buf = {};
};

void delta_run(void* arg) {
    auto* r = static_cast<delta_request*>(arg);
    fd_test::as_lwp_of lwp(&r->t->tp);
    struct puffs_msgpark* park;
    void* mem;
    ASSERT_EQ(puffs_msgmem_alloc(1000, &park, &mem, 1), 0);
    puffs_msg_setinfo(park, PUFFSOP_VN, PUFFS_VN_READDIR, 3);
    puffs_msg_setdelta(park, 1000 - 160);
    puffs_msg_enqueue(r->t->pmp, park);
    r->result = puffs_msg_wait(r->t->pmp, park);
    const auto* b = static_cast<const uint8_t*>(mem);
    r->buf.assign(b, b + 1000);
    puffs_msgmem_release(park);
}

// A request may send less than its buffer: the server reads the fixed
// part, and may answer with the whole buffer.
TEST_F(Msgif, ARequestSendsItsCopyLengthAndTakesItsBufferBack) {
    delta_request r{this};
    host::thread_start("delta", delta_run, &r, 50);
    host::run_ready();
    const std::vector<uint8_t> f = next_frame();
    ASSERT_EQ(f.size(), 160u);
    EXPECT_EQ(hdr(f)->pmh_framelen, 160u);
    EXPECT_EQ(hdr(f)->pmh_buflen, 1000u);
    std::vector<uint8_t> ans = response(f, 0, 1000);
    ans[999] = 0x42;
    ASSERT_EQ(wr(fp, ans), 0);
    host::run_all();
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.buf[999], 0x42);
}

}  // namespace

namespace {

// A frame the server could not take whole (its channel closed mid-frame)
// fails its request with that error: a waiter wakes, and a completion
// routine runs, so an asynchronous buffer is not left pending.
TEST_F(Msgif, AFrameTheServerNeverGotFailsItsRequest) {
    request w{this, PUFFSOP_VN, PUFFS_VN_GETATTR, 312};
    start_request(&w);
    request cb{this, PUFFSOP_VN, PUFFS_VN_READ, 152};
    cb.done = count_callback;
    start_request(&cb);
    callbacks = 0;
    for (int i = 0; i < 2; i++) {
        uint8_t* data;
        size_t len;
        void* cookie;
        ASSERT_EQ(puffs_msgif_getout(pmp, 0, 1, &data, &len, &cookie), 0);
        puffs_msgif_releaseout(pmp, cookie, ENXIO);
    }
    host::run_all();
    EXPECT_EQ(w.result, ENXIO);
    EXPECT_EQ(callbacks, 1);
    EXPECT_EQ(callback_rv, ENXIO);
    EXPECT_EQ(replywait_count(), 0u);
}

}  // namespace

namespace {

// The server stops in the middle of a frame and the mount goes: the
// record of that frame is freed with the channel's detach (TearDown checks
// every record came back).
TEST_F(Msgif, AFrameLeftHalfReadIsFreedAtDetach) {
    request r{this, PUFFSOP_VN, PUFFS_VN_GETATTR, 312};
    start_request(&r);
    std::vector<uint8_t> part;
    ASSERT_EQ(rd(fp, 10, &part), 0);
    {
        mutex_guard g(&pmp->pmp_lock);
        puffs_userdead(pmp);
    }
    host::run_all();
    EXPECT_EQ(r.result, ENXIO);
    EXPECT_EQ(puffs_msgif_parks_outstanding(), parks_before + 1);  // the reader's
}

}  // namespace
