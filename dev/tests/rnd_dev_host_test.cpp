// Host tests of the random devices through their file operations, on a
// fresh entropy subsystem per test: what reads give and when they refuse,
// how much a write or an add-data request credits, the source lists and
// the control request, stat, poll and the event filter.

#include <gtest/gtest.h>
#include <stdint.h>

#include <cstring>
#include <deque>
#include <vector>

#include "dev/rnd.h"
#include "host_kernel.h"
#include "kern/kern_rnd_internal.h"
#include "kern/tests/kauth_test_support.h"
#include "sys/cprng.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/eventvar.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/percpu.h"
#include "sys/proc.h"
#include "sys/poll.h"
#include "sys/pool.h"
#include "sys/rndpool.h"
#include "sys/uio.h"

#include <machine/cpu.h>

// The contexts' cache: null until the pseudo-device attaches.
extern pool_cache_t rnd_ctx_cache;

namespace {

// The device scope's answers, by action: allowed unless refused here.
bool deny_action[16];

// The bound keeps an action number past the end of deny_action from reading outside it; such
// actions are allowed.
int device_listener(kauth_cred_t, kauth_action_t action, void*, void*, void*, void*, void*) {
    if (action < 16 && deny_action[action]) return KAUTH_RESULT_DENY;
    return KAUTH_RESULT_ALLOW;
}

// Each test runs as a made-up lwp with its own credential, on a reset entropy subsystem whose
// count starts at zero. Files opened through open() are closed by TearDown, so a test may stop at
// a failed ASSERT without cleaning up.
class rnd_dev : public ::testing::Test {
protected:
    void SetUp() override {
        host::reset_machine_state();
        // Taken before ci_curlwp is replaced below, so that TearDown can put the real one back.
        saved_lwp = curlwp;
        me.l_proc = &proc0;
        kauth_test::scopes_up();
        me.l_cred = cred = kauth_cred_alloc();
        curcpu()->ci_curlwp = &me;
        // Per-CPU storage outlives a single test, so it is set up only when it is not there yet.
        if (percpu_offset_arena == nullptr) percpu_init();
        if (curcpu()->ci_data.cpu_percpu == nullptr) percpu_init_cpu(curcpu());
        rnd_reset_for_test();
        rnd_init();
        cprng_init();
        // The pseudo-device also stays attached from one test to the next, and so is attached only
        // once.
        if (!rnd_attached()) rndattach(1);
        // Refusals left by the previous test are dropped before the listener can answer from them.
        memset(deny_action, 0, sizeof deny_action);
        listener = kauth_listen_scope(KAUTH_SCOPE_DEVICE, device_listener, nullptr);
        // Comes after the initialisation, so that anything credited there does not show in a
        // test's counts.
        set_entropy(0);
    }
    void TearDown() override {
        // The files go first, while the test's lwp and credential are still current and the
        // entropy subsystem has not been reset.
        for (struct file& f : files) rnd_fileops.fo_close(&f);
        kauth_unlisten_scope(listener);
        // A test may have pointed this at its own seed, which must not stay in charge in the next
        // test.
        boot_rsp = nullptr;
        rnd_reset_for_test();
        curcpu()->ci_curlwp = saved_lwp;
        // Freed only once no current lwp refers to it.
        kauth_cred_free(cred);
    }

    static uint32_t entropy() {
        mutex_spin_enter(&rndpool_mtx);
        const uint32_t bits = rndpool_get_entropy_count(&rnd_pool);
        mutex_spin_exit(&rndpool_mtx);
        return bits;
    }
    static void set_entropy(uint32_t bits) {
        mutex_spin_enter(&rndpool_mtx);
        // Only the count changes; nothing is mixed into the pool, so its contents and cursor stay
        // as they were.
        rnd_pool.stats.curentropy = bits;
        mutex_spin_exit(&rndpool_mtx);
    }

    // An open file as rndopen would make it (the descriptor tables are not
    // involved in what these operations do).
    struct file* open(bool hard, uint32_t flags = FREAD | FWRITE) {
        files.emplace_back();
        struct file* fp = &files.back();
        memset(fp, 0, sizeof *fp);
        fp->f_ops = &rnd_fileops;
        fp->f_data = rnd_ctx_alloc(hard);
        fp->f_flag = flags;
        // The file carries the credential of the lwp made in SetUp, which is also what the stat
        // test reads the owner from.
        fp->f_cred = kauth_cred_get();
        return fp;
    }
    static struct rnd_ctx* ctx(struct file* fp) { return static_cast<struct rnd_ctx*>(fp->f_data); }

    // A transfer of len bytes through buf; the error, and *resid what was
    // left.
    static int io(struct file* fp, enum uio_rw rw, void* buf, size_t len, size_t* resid) {
        struct iovec iov = {buf, len};
        struct uio uio{};
        uio.uio_iov = &iov;
        uio.uio_iovcnt = 1;
        // The operation counts this down as it moves data, so 0 afterwards means a complete
        // transfer and len means that nothing moved.
        uio.uio_resid = len;
        uio.uio_rw = rw;
        uio_setup_sysspace(&uio);
        off_t off = 0;
        const int error = rw == UIO_READ ? fp->f_ops->fo_read(fp, &off, &uio, fp->f_cred, 0)
                                         : fp->f_ops->fo_write(fp, &off, &uio, fp->f_cred, 0);
        *resid = uio.uio_resid;
        return error;
    }

    static int ioctl(struct file* fp, unsigned long cmd, void* data) { return fp->f_ops->fo_ioctl(fp, cmd, data); }

    struct lwp me {};
    struct lwp* saved_lwp = nullptr;
    kauth_cred_t cred = nullptr;
    kauth_listener_t listener = nullptr;
    // Tests hold several pointers from open() at once; adding to the end of a deque leaves them
    // valid, where a vector could move the files.
    std::deque<struct file> files;  // stable addresses
};

TEST_F(rnd_dev, the_random_device_gives_16_bytes_per_full_seed_then_would_block) {
    set_entropy(RND_POOLBITS);
    // Without FNONBLOCK the second read would sleep for a seed that never comes, and the test
    // would hang.
    struct file* fp = open(true, FREAD | FNONBLOCK);
    uint8_t buf[100];
    size_t resid;
    ASSERT_EQ(io(fp, UIO_READ, buf, sizeof buf, &resid), 0);
    // 100 bytes were asked for and 84 are left: a short read, not an error.
    EXPECT_EQ(sizeof buf - resid, 16u);
    // The pool is empty now, so the next full seed does not come.
    set_entropy(0);
    EXPECT_EQ(io(fp, UIO_READ, buf, sizeof buf, &resid), EWOULDBLOCK);
    // The refused read leaves the count untouched, so a caller can retry with the same request.
    EXPECT_EQ(resid, sizeof buf);
    // Nothing asked, nothing refused.
    EXPECT_EQ(io(fp, UIO_READ, buf, 0, &resid), 0);
}

TEST_F(rnd_dev, urandom_reads_use_the_cpus_generator_up_to_16_bytes_and_never_block) {
    struct file* fp = open(false);
    std::vector<uint8_t> buf(2000, 0);
    size_t resid;
    ASSERT_EQ(io(fp, UIO_READ, buf.data(), 16, &resid), 0);
    EXPECT_EQ(resid, 0u);
    // A read of 16 bytes makes no generator for this open file; the 17-byte read below is the
    // first to need one.
    EXPECT_EQ(ctx(fp)->rc_cprng, nullptr);
    ASSERT_EQ(io(fp, UIO_READ, buf.data(), 17, &resid), 0);
    EXPECT_EQ(resid, 0u);
    EXPECT_NE(ctx(fp)->rc_cprng, nullptr);
    // 2000 bytes come whole (four 512-byte chunks), with no entropy at all.
    ASSERT_EQ(io(fp, UIO_READ, buf.data(), buf.size(), &resid), 0);
    EXPECT_EQ(resid, 0u);
    size_t zeros = 0;
    for (uint8_t b : buf) zeros += b == 0;
    // Random data should hold about 2000 / 256, or 8, zero bytes. The limit of 40 leaves room for
    // chance but still catches a chunk that was skipped, as the buffer began as zeros.
    EXPECT_LT(zeros, 40u);
}

TEST_F(rnd_dev, writes_credit_only_their_first_64_bytes_and_stop_past_512) {
    // Credit is 4 bits a byte: 40 bytes give 160 bits, and the first 512 of 600 bytes give 2048
    // while the other 88 give none. The 2000-byte write stops after 1024 and still returns 0, so a
    // caller has to look at the residual count.
    struct {
        size_t len;
        bool credit;
        uint32_t bits;
        size_t written;
    } const cases[] = {
        {2000, true, 2048, 1024},  // 512 credited with 2048 bits, 512 more with none
        {40, true, 160, 40},
        {40, false, 0, 40},
        {600, true, 2048, 600},
    };
    std::vector<uint8_t> data(2000, 0x5a);
    for (const auto& c : cases) {
        // The count is cleared for each row, as credits would otherwise add up from one row to the
        // next.
        set_entropy(0);
        // Refusing RND8 does not refuse the write: the 40 bytes are taken in full but count for no
        // entropy.
        deny_action[KAUTH_DEVICE_RND8] = !c.credit;
        struct file* fp = open(false);
        size_t resid;
        ASSERT_EQ(io(fp, UIO_WRITE, data.data(), c.len, &resid), 0) << c.len;
        EXPECT_EQ(c.len - resid, c.written) << c.len;
        EXPECT_EQ(entropy(), c.bits) << c.len << (c.credit ? " credited" : "");
    }
    // Without the add-data right nothing is mixed.
    deny_action[KAUTH_DEVICE_RND7] = true;
    // Mixing moves the cursor, so an unchanged value is the sign that the refused data did not
    // reach the pool. The last row left RND8 allowed, so the EPERM comes from RND7 alone.
    const uint32_t cursor = rnd_pool.cursor;
    size_t resid;
    EXPECT_EQ(io(open(false), UIO_WRITE, data.data(), 40, &resid), EPERM);
    EXPECT_EQ(rnd_pool.cursor, cursor);
}

// Sources newest first: c, b, a.
struct sources {
    // The sources live inside this object while the entropy code has them on its list, so the
    // destructor must detach them before the storage goes. It also runs when a failed ASSERT
    // leaves the test early.
    krndsource_t a{}, b{}, c{};
    int enables = 0;
    bool last_on = false;
    sources() {
        rnd_attach_source(&a, "disk-a", RND_TYPE_DISK, 0);
        rnd_attach_source(&b, "net-b", RND_TYPE_NET, 0);
        rnd_attach_source(&c, "net-c", RND_TYPE_NET, 0);
    }
    ~sources() {
        rnd_detach_source(&c);
        rnd_detach_source(&b);
        rnd_detach_source(&a);
    }
};

TEST_F(rnd_dev, list_requests_page_newest_first_and_refuse_more_than_ten) {
    sources s;
    struct file* fp = open(false);
    rndstat_t st{};
    // Ten is the most that one request may ask for, so 11 is the first count refused, while 0 is
    // valid and returns nothing.
    st.count = 11;
    EXPECT_EQ(ioctl(fp, RNDGETSRCNUM, &st), EINVAL);
    st.count = 0;
    EXPECT_EQ(ioctl(fp, RNDGETSRCNUM, &st), 0);
    EXPECT_EQ(st.count, 0u);
    // Start 1 skips the newest source, net-c. The count goes in as the number wanted and comes
    // back as the number filled in.
    st.start = 1;
    st.count = 10;
    ASSERT_EQ(ioctl(fp, RNDGETSRCNUM, &st), 0);
    // Only a lower bound, which leaves room for sources other than the three attached here.
    ASSERT_GE(st.count, 2u);
    EXPECT_STREQ(st.source[0].name, "net-b");
    EXPECT_STREQ(st.source[1].name, "disk-a");
    EXPECT_EQ(st.source[0].type, (uint32_t)RND_TYPE_NET);
    // The estimator list begins with the newest for start 0 and for 1.
    for (uint32_t start : {0u, 1u}) {
        // The numbering differs from RNDGETSRCNUM above, where start 1 already skipped net-c. A
        // caller that pages through this list from 0 to 1 would see the newest source twice.
        rndstat_est_t est{};
        est.start = start;
        est.count = 2;
        ASSERT_EQ(ioctl(fp, RNDGETESTNUM, &est), 0);
        EXPECT_EQ(est.count, 2u);
        EXPECT_STREQ(est.source[0].rt.name, "net-c") << start;
    }
    rndstat_name_t byname{};
    strcpy(byname.name, "disk-a");
    ASSERT_EQ(ioctl(fp, RNDGETSRCNAME, &byname), 0);
    EXPECT_EQ(byname.source.type, (uint32_t)RND_TYPE_DISK);
    strcpy(byname.name, "none");
    EXPECT_EQ(ioctl(fp, RNDGETSRCNAME, &byname), ENOENT);
    // Reading the sources needs right 9.
    deny_action[KAUTH_DEVICE_RND9] = true;
    // st still holds a valid start and count from the request above, so only the missing right can
    // make this fail.
    EXPECT_EQ(ioctl(fp, RNDGETSRCNUM, &st), EPERM);
}

// The callback gets no argument of the test's own, so it finds its counters through this pointer.
// It refers to a local of the test below and must be set before a source with the callback is
// switched.
sources* enabled_sources;
void count_enable(krndsource_t*, bool on) {
    enabled_sources->enables++;
    enabled_sources->last_on = on;
}

TEST_F(rnd_dev, control_by_type_switches_every_network_source_and_keeps_the_callback_bits) {
    sources s;
    enabled_sources = &s;
    s.b.enable = count_enable;
    // Callback and flag are set by hand after the attach, so the attach itself cannot add to the
    // count of calls.
    s.b.flags |= RND_FLAG_HASENABLE;
    struct file* fp = open(false);
    ASSERT_NE(s.b.flags & RND_FLAG_NO_COLLECT, 0u);  // network sources start off

    rndctl_t ctl{};
    strcpy(ctl.name, "no-such");
    ctl.type = RND_CTL_TYPE_BY_NAME;
    EXPECT_EQ(ioctl(fp, RNDCTL, &ctl), ENOENT);

    // Any type other than BY_NAME picks all sources of that type. The name is still no-such, so
    // success here shows that it is not looked at.
    ctl.type = RND_TYPE_NET;
    ctl.flags = RND_FLAG_HASCB;  // outside the mask: ignored
    // The mask names the bits to change and flags gives their new values. NO_COLLECT and
    // NO_ESTIMATE are in the mask but not in flags, so both are cleared, which turns collection
    // on.
    ctl.mask = RND_FLAG_NO_COLLECT | RND_FLAG_NO_ESTIMATE | RND_FLAG_HASENABLE;
    ASSERT_EQ(ioctl(fp, RNDCTL, &ctl), 0);
    for (krndsource_t* rs : {&s.b, &s.c}) EXPECT_EQ(rs->flags & (RND_FLAG_NO_COLLECT | RND_FLAG_NO_ESTIMATE), 0u);
    // HASENABLE was in the mask with a zero value too, yet it must survive: it records that the
    // source has a callback, which is not the caller's to change.
    EXPECT_NE(s.b.flags & RND_FLAG_HASENABLE, 0u);
    // One call for one switch from off to on; net-c changed as well but has no callback.
    EXPECT_EQ(s.enables, 1);
    EXPECT_TRUE(s.last_on);
    EXPECT_EQ(s.a.flags & RND_FLAG_NO_COLLECT, 0u);

    deny_action[KAUTH_DEVICE_RND10] = true;
    EXPECT_EQ(ioctl(fp, RNDCTL, &ctl), EPERM);
}

TEST_F(rnd_dev, add_data_credits_at_most_four_bits_a_byte_and_2048) {
    struct file* fp = open(false);
    // The credit is the smallest of the claim, 4 bits a byte and 2048: 100 bytes claiming 5000
    // bits get 400, the same bytes claiming 100 get 100. Length 513 is one past the longest
    // accepted, and without RND8 the data is taken for no credit.
    struct {
        uint32_t len, claimed;
        bool credit;
        int error;
        uint32_t bits;
    } const cases[] = {
        {100, 5000, true, 0, 400}, {100, 100, true, 0, 100}, {512, 5000, true, 0, 2048},
        {100, 100, false, 0, 0},   {513, 8, true, EINVAL, 0},
    };
    static rnddata_t d;
    for (const auto& c : cases) {
        set_entropy(0);
        deny_action[KAUTH_DEVICE_RND8] = !c.credit;
        d.len = c.len;
        d.entropy = c.claimed;
        EXPECT_EQ(ioctl(fp, RNDADDDATA, &d), c.error) << c.len << " " << c.claimed;
        EXPECT_EQ(entropy(), c.bits) << c.len << " " << c.claimed;
    }
    // A boot seed in charge: accepted and ignored.
    static rndsave_t seed;
    boot_rsp = &seed;
    set_entropy(0);
    d.len = 100;
    d.entropy = 100;
    deny_action[KAUTH_DEVICE_RND8] = false;
    EXPECT_EQ(ioctl(fp, RNDADDDATA, &d), 0);
    // The same request earned 100 bits in the table above, so a count of 0 shows that the data was
    // dropped although the call succeeded.
    EXPECT_EQ(entropy(), 0u);
    boot_rsp = nullptr;
    deny_action[KAUTH_DEVICE_RND7] = true;
    EXPECT_EQ(ioctl(fp, RNDADDDATA, &d), EPERM);
}

TEST_F(rnd_dev, counts_statistics_and_unknown_codes) {
    struct file* fp = open(false);
    set_entropy(123);
    uint32_t bits = 0;
    ASSERT_EQ(ioctl(fp, RNDGETENTCNT, &bits), 0);
    EXPECT_EQ(bits, 123u);
    rndpoolstat_t st{};
    ASSERT_EQ(ioctl(fp, RNDGETPOOLSTAT, &st), 0);
    EXPECT_EQ(st.poolsize, (uint32_t)RND_POOLWORDS);
    EXPECT_EQ(st.curentropy, 123u);
    int on = 1;
    EXPECT_EQ(ioctl(fp, FIONBIO, &on), 0);
    EXPECT_EQ(ioctl(fp, FIOASYNC, &on), 0);
    uint8_t junk[64] = {};
    EXPECT_EQ(ioctl(fp, 0xc03c526fu, junk), ENOTTY);  // neither a current nor a release-5.0 code
    EXPECT_EQ(ioctl(fp, 0x20005270u, junk), ENOTTY);
}

// Read by offset: the record is the 152-byte user format (the host's own
// struct stat has the same name here).
template <typename T> T field(const uint8_t* rec, size_t off) {
    T v;
    // Copied rather than read through a cast pointer, which would break the aliasing rules for a
    // byte buffer.
    memcpy(&v, rec + off, sizeof v);
    return v;
}

TEST_F(rnd_dev, stat_gives_the_device_number_mode_and_owner_only) {
    for (bool hard : {true, false}) {
        struct file* fp = open(hard);
        alignas(8) uint8_t rec[152];
        // Filled with ones so that a field the operation fails to write shows up in the count of
        // nonzero bytes below.
        memset(rec, 0xff, sizeof rec);
        ASSERT_EQ(fp->f_ops->fo_stat(fp, reinterpret_cast<struct stat*>(rec)), 0);
        // Major 52 in the bits above the low byte, minor in the low byte: 13312 for the random
        // device and 13313 for urandom.
        EXPECT_EQ(field<uint64_t>(rec, 40), 52u * 256u + (hard ? 0u : 1u));  // st_rdev
        // The type bits of a character device alone, with no permission bits.
        EXPECT_EQ(field<uint32_t>(rec, 8), 0x2000u);                         // st_mode
        EXPECT_EQ(field<uint32_t>(rec, 28), kauth_cred_geteuid(fp->f_cred));
        EXPECT_EQ(field<uint32_t>(rec, 32), kauth_cred_getegid(fp->f_cred));
        size_t nonzero = 0;
        // Skips the fields checked above, bytes 8 to 11, 28 to 35 and 40 to 47; the rest of the
        // record must have been cleared.
        for (size_t i = 0; i < sizeof rec; i++)
            if (!(i >= 8 && i < 12) && !(i >= 28 && i < 36) && !(i >= 40 && i < 48)) nonzero += rec[i] != 0;
        EXPECT_EQ(nonzero, 0u);
    }
}

TEST_F(rnd_dev, poll_and_the_read_filter_follow_the_seed_on_the_random_device) {
    struct file* urnd = open(false);
    EXPECT_EQ(urnd->f_ops->fo_poll(urnd, POLLIN | POLLOUT), POLLIN | POLLOUT);
    // Its read filter agrees with poll even before the seed.
    struct knote ukn{};
    ukn.kn_kevent.filter = EVFILT_READ;
    // This note has no queue: its filter is only called directly and is detached before anything
    // could activate it.
    ASSERT_EQ(urnd->f_ops->fo_kqfilter(urnd, &ukn), 0);
    EXPECT_EQ(ukn.kn_fop->f_event(&ukn, 0), 1);
    ukn.kn_fop->f_detach(&ukn);

    set_entropy(0);
    // Opened with the count at zero, so the new context cannot have been seeded already; writing
    // is ready regardless.
    struct file* fp = open(true);
    EXPECT_EQ(fp->f_ops->fo_poll(fp, POLLIN | POLLRDNORM | POLLOUT), POLLOUT);
    // The queue the note activates on when the seed arrives.
    struct kqueue kq{};
    // An empty tail queue has its last pointer aimed at its own head. Left null, the first note
    // queued would be stored through a null pointer.
    kq.kq_queue.tqh_last = &kq.kq_queue.tqh_first;
    mutex_init(&kq.kq_mutex, MUTEX_SPIN, SPL_SCHED);
    cv_init(&kq.kq_waitcv, "kqueue");
    selinit(&kq.kq_selinfo);
    struct knote kn{};
    kn.kn_kq = &kq;
    kn.kn_kevent.filter = EVFILT_WRITE;
    // The refused filter leaves the note unattached, so the same note can be used again for the
    // read filter below.
    EXPECT_EQ(fp->f_ops->fo_kqfilter(fp, &kn), EINVAL);
    kn.kn_kevent.filter = EVFILT_READ;
    ASSERT_EQ(fp->f_ops->fo_kqfilter(fp, &kn), 0);
    EXPECT_EQ(kn.kn_fop->f_event(&kn, 0), 0);

    // A full seed delivered makes both ready.
    set_entropy(RND_POOLBITS);
    // Raising the count alone tells no one; this call hands the seed to the waiting context, which
    // then activates the note.
    rnd_wakeup_readers();
    EXPECT_EQ(fp->f_ops->fo_poll(fp, POLLIN | POLLRDNORM), POLLIN | POLLRDNORM);
    EXPECT_EQ(kn.kn_fop->f_event(&kn, 0), 1);
    // The note reports how much a read could take.
    EXPECT_EQ(kn.kn_kevent.data, (int64_t)CPRNG_MAX_LEN);
    EXPECT_EQ(kq.kq_nqueued, 1);
    // The note must come off the device's list before it goes out of scope, and before the queue
    // and the lock it would be activated under are destroyed.
    kn.kn_fop->f_detach(&kn);
    seldestroy(&kq.kq_selinfo);
    cv_destroy(&kq.kq_waitcv);
    mutex_destroy(&kq.kq_mutex);
}

TEST_F(rnd_dev, only_minors_0_and_1_open) {
    // Only the low 8 bits of a minor sit in the low byte; the rest lie above the major number.
    // 0x100 therefore becomes 0x100000 with a low byte of 0, and a check of the low byte alone
    // would take it for minor 0.
    for (dev_t minor : {2u, 255u, 0x100u}) EXPECT_EQ(rndopen(52 * 256 + (minor & 0xff) + ((minor & ~0xffu) << 12), 0, 0, nullptr), ENXIO);
}

TEST_F(rnd_dev, opening_before_the_device_attaches_is_enxio) {
    const pool_cache_t attached = rnd_ctx_cache;
    rnd_ctx_cache = nullptr;
    EXPECT_EQ(rndopen(52 * 256 + RND_DEV_URANDOM, 0, 0, nullptr), ENXIO);
    // Contexts in later tests come from this cache, so the pointer has to go back.
    rnd_ctx_cache = attached;
}

}  // namespace
